// Component images written through the controller's own commands: the controller
// (atxmega), the video processor (FPGA) and the USB driver chip (FX3); and the
// controller in its DFU bootloader, flashed by the external dfu-programmer tool.

#include "controllerframe.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "shippedfolder.h"
#include "commslog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>

#include <functional>

namespace {

constexpr int PieceSize = 57;
constexpr int WidePieceSize = 121;        // controller image of models 914 and 915
constexpr qint64 PaddedImageSize = 65536;  // the controller checks its whole 64 KiB

constexpr int ControllerStartMs = 8000;
constexpr int ControllerDataMs = 3000;
constexpr int ControllerEndMs = 2000;
constexpr int VideoStartMs = 90000;        // covers the erase
constexpr int VideoDataMs = 3000;
constexpr int VideoEndMs = 2000;
constexpr int UsbDriverStartMs = 60000;
constexpr int UsbDriverDataMs = 2000;
constexpr int UsbDriverEndMs = 1000;

constexpr int ControllerReports = 200;
constexpr int VideoReports = 1000;
constexpr int UsbDriverReports = 200;
constexpr quint32 VideoTimerSteps = 375;
constexpr qint32 UsbDriverTimerSteps = 60;

constexpr int DfuPollMs = 50;
constexpr int DfuPauseBeforeStartMs = 1000;
constexpr int DfuKillWaitMs = 5000;
const char DfuTarget[] = "atxmega128a4u";

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR. By table:
// bit by bit, the checksum of a 128 KiB image took as long as sending it.
struct Crc16ArcTable {
    quint16 entries[256];
    constexpr Crc16ArcTable() : entries()
    {
        for (int i = 0; i < 256; ++i) {
            quint16 crc = quint16(i);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
            entries[i] = crc;
        }
    }
};
constexpr Crc16ArcTable Crc16Arc;

quint16 crc16ArcByte(quint16 crc, quint8 byte)
{
    return quint16((crc >> 8) ^ Crc16Arc.entries[(crc ^ byte) & 0xFF]);
}

quint16 controllerImageCrc(const QByteArray& image, bool padded)
{
    quint16 crc = 0;
    for (char byte : image)
        crc = crc16ArcByte(crc, quint8(byte));
    // The controller checks what its flash will hold: unwritten bytes read 0xFF.
    if (padded) {
        for (qint64 i = image.size(); i < PaddedImageSize; ++i)
            crc = crc16ArcByte(crc, 0xFF);
    }
    return crc;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
    return out;
}

// Progress marks: a report after the piece at p once p has passed the mark, which
// then moves one step on. 64-bit, so large images cannot overflow.
class ReportMarks
{
public:
    explicit ReportMarks(qint64 step) : m_step(step), m_mark(step) {}
    bool passed(qint64 p)
    {
        if (p <= m_mark)
            return false;
        m_mark += m_step;
        return true;
    }

private:
    qint64 m_step;
    qint64 m_mark;
};

// One run of the DFU tool, waited for in short slices so a stop request or a hang
// ends it.
class DfuToolRun
{
public:
    enum Outcome { Exited, FailedToStart, Crashed, TimedOut, Stopped };

    DfuToolRun(const QString& program, const QStringList& arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QIODevice::ReadOnly);
    }

    ~DfuToolRun() { end(); }

    Outcome wait(int timeoutMs, const std::function<bool()>& stopRequested)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        if (!m_process.waitForStarted(qMax(timeoutMs, 1)))
            return m_process.state() == QProcess::NotRunning ? FailedToStart : kill(TimedOut);
        for (;;) {
            if (m_process.waitForFinished(DfuPollMs) || m_process.state() == QProcess::NotRunning)
                break;
            if (stopRequested())
                return kill(Stopped);
            if (elapsed.elapsed() >= timeoutMs)
                return kill(TimedOut);
        }
        if (m_process.exitStatus() == QProcess::CrashExit)
            return Crashed;
        m_exitCode = m_process.exitCode();
        return Exited;
    }

    int exitCode() const { return m_exitCode; }
    QString output() { return QString::fromLocal8Bit(m_process.readAll()).trimmed(); }

private:
    Outcome kill(Outcome outcome)
    {
        end();
        return outcome;
    }

    void end()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(DfuKillWaitMs);
        }
    }

    QProcess m_process;
    int m_exitCode = -1;
};

QString pieceAt(qint64 offset)
{
    return QStringLiteral("piece at 0x%1").arg(offset, 6, 16, QLatin1Char('0'));
}

QString outcomeText(DfuToolRun::Outcome outcome)
{
    switch (outcome) {
    case DfuToolRun::FailedToStart: return QStringLiteral("dfu-programmer did not start\n");
    case DfuToolRun::Crashed: return QStringLiteral("dfu-programmer crashed\n");
    case DfuToolRun::TimedOut: return QStringLiteral("dfu-programmer did not finish in time\n");
    case DfuToolRun::Stopped: return QStringLiteral("dfu-programmer stopped\n");
    case DfuToolRun::Exited: break;
    }
    return QString();
}

// A run of the tool that failed, with the step it was given.
QString toolFailure(DfuToolRun::Outcome outcome, int exitCode, const QStringList& arguments)
{
    const QString text = outcome == DfuToolRun::Exited ? QStringLiteral("dfu-programmer exited with %1").arg(exitCode)
                                                       : outcomeText(outcome).trimmed();
    return text + QStringLiteral(" (") + arguments.value(1) + QLatin1Char(')');
}

} // namespace

StepOutcome PyloCommsThread::pylo_update_xmega(const QByteArray& image)
{
    UsbDeviceHandle* handle;
    int model;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
        model = deviceModel.model;
    }
    const qint64 length = image.size();
    // Nothing to write: starting would only leave the controller waiting for an image.
    if (length == 0)
        return StepOutcome::failed(QStringLiteral("no image to write"));

    emit upgradeProgess(0, 0, UpgradeRequestBits::Xmega);

    const quint16 crc = controllerImageCrc(image, !modelFeatures(model).unpaddedControllerImage);
    const quint8 crcBytes[2] = {quint8(crc >> 8), quint8(crc)};
    quint8 answer[WidePieceSize];
    int answerLength = 1;
    int rc = pylo_send_cmd(handle, CmdControllerImageStart, crcBytes, 2, answer, &answerLength,
                           ControllerStartMs);
    if (rc != 0)
        return StepOutcome::failed(exchangeFailure(QStringLiteral("start"), rc), rc);

    const int pieceSize = modelFeatures(model).widePieceControllerImage ? WidePieceSize : PieceSize;
    const quint8* data = reinterpret_cast<const quint8*>(image.constData());
    ReportMarks marks(length / ControllerReports);
    for (qint64 p = 0; p < length; p += pieceSize) {
        const int size = int(qMin<qint64>(pieceSize, length - p));
        answerLength = pieceSize;
        rc = pylo_send_cmd(handle, CmdControllerImageData, data + p, size, answer, &answerLength,
                           ControllerDataMs);
        if (rc != 0)
            return StepOutcome::failed(exchangeFailure(pieceAt(p), rc), rc);
        if (marks.passed(p))
            emit upgradeProgess(p, length, UpgradeRequestBits::Xmega);
    }

    // No answer is expected from a controller that restarts at once; a refusal is
    // the controller saying the image did not check out.
    quint8 status = 0;
    answerLength = 1;
    rc = pylo_send_cmd(handle, CmdControllerImageEnd, nullptr, 0, &status, &answerLength,
                       ControllerEndMs);
    if (rc == 0 && answerLength >= 1 && status != 0)
        return StepOutcome::failed(refusal(QStringLiteral("end"), status));

    emit upgradeProgess(length, length, UpgradeRequestBits::Xmega);
    return StepOutcome::done();
}

StepOutcome PyloCommsThread::pylo_update_fpga(const QByteArray& image)
{
    const qint64 n = trimTrailingFF(reinterpret_cast<const quint8*>(image.constData()), image.size());
    TimedImage how;
    how.fileId = UpgradeRequestBits::Fpga;
    how.start = CmdVideoProcessorImageStart;
    how.data = CmdVideoProcessorImageData;
    how.end = CmdVideoProcessorImageEnd;
    how.startMs = VideoStartMs;
    how.dataMs = VideoDataMs;
    how.endMs = VideoEndMs;
    how.announcedTotal = n;
    how.timerTotal = qint32(n);
    how.timerStepSize = qint32(quint32(n) / VideoTimerSteps);
    how.reportStep = n / VideoReports;
    how.examineAnswers = true;
    how.startStep = "erase";
    StepOutcome outcome = sendTimedImage(image, how);
    if (!outcome.ok())
        outcome.code = 1;
    return outcome;
}

StepOutcome PyloCommsThread::pylo_update_fx3(const QByteArray& image)
{
    const qint64 length = image.size();
    TimedImage how;
    how.fileId = UpgradeRequestBits::Fx3;
    how.start = CmdUsbDriverImageStart;
    how.data = CmdUsbDriverImageData;
    how.end = CmdUsbDriverImageEnd;
    how.startMs = UsbDriverStartMs;
    how.dataMs = UsbDriverDataMs;
    how.endMs = UsbDriverEndMs;
    // The first report, the timer and the marks run against the untrimmed length.
    how.announcedTotal = length;
    how.timerTotal = qint32(length);
    how.timerStepSize = qint32(length) / UsbDriverTimerSteps;
    how.reportStep = length / UsbDriverReports;
    // The chip's answers mean nothing, except a refusal of the whole image at its end.
    how.examineAnswers = false;
    return sendTimedImage(image, how);
}

// The video processor and USB driver images: a long start command covered by the
// window's timer progress, the pieces without trailing blank blocks, and an end command.
// Transport errors come back as they are, refusals and cancels as 1.
StepOutcome PyloCommsThread::sendTimedImage(const QByteArray& image, const TimedImage& how)
{
    if (image.isEmpty())
        return StepOutcome::failed(QStringLiteral("no image to write"));
    UsbDeviceHandle* handle;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
    }
    const quint8* data = reinterpret_cast<const quint8*>(image.constData());
    const qint64 n = trimTrailingFF(data, image.size());
    auto outcomeOf = [&](const QString& what, int rc, int answerLength, quint8 status) {
        if (rc != 0)
            return StepOutcome::failed(exchangeFailure(what, rc), rc);
        if (!how.examineAnswers || (answerLength >= 1 && status == 0))
            return StepOutcome::done();
        return StepOutcome::failed(answerLength < 1 ? what + QStringLiteral(" answered empty") : refusal(what, status));
    };
    emit upgradeProgess(0, how.announcedTotal, how.fileId);

    {
        QMutexLocker lock(&mutex);
        timerSteps = 0;
        timerTotal = how.timerTotal;
        timerStepSize = how.timerStepSize;
    }
    emit upgradeProgressByTimer(true, how.fileId);
    const QByteArray announced = bigEndian32(quint32(n));
    quint8 status = 0;
    int answerLength = 1;
    int rc = pylo_send_cmd(handle, how.start, announced.constData(), 4, &status, &answerLength, how.startMs);
    emit upgradeProgressByTimer(false, how.fileId);
    qint64 base;
    {
        QMutexLocker lock(&mutex);
        base = qint64(timerSteps) * timerStepSize;
    }
    // The timer stops short of its total, which may be the untrimmed length.
    base = qBound<qint64>(0, base, n);
    const StepOutcome started = outcomeOf(QLatin1String(how.startStep), rc, answerLength, status);
    if (!started.ok())
        return started;

    ReportMarks marks(how.reportStep);
    for (qint64 p = 0; p < n; p += PieceSize) {
        // A cancel, or a stop asked for during the long start command or since.
        {
            QMutexLocker lock(&mutex);
            if (upgradeRequests == 0 || stopRequested)
                return StepOutcome::failed(QLatin1String(stopRequested ? "stopped" : "cancelled")
                                           + QStringLiteral(" at 0x%1").arg(p, 6, 16, QLatin1Char('0')));
        }
        const int size = int(qMin<qint64>(PieceSize, n - p));
        answerLength = 1;
        rc = pylo_send_cmd(handle, how.data, data + p, size, &status, &answerLength, how.dataMs);
        const StepOutcome sent = outcomeOf(pieceAt(p), rc, answerLength, status);
        if (!sent.ok())
            return sent;
        if (marks.passed(p))
            emit upgradeProgess(base + p * (n - base) / n, n, how.fileId);
    }

    status = 0;
    answerLength = 1;
    rc = pylo_send_cmd(handle, how.end, nullptr, 0, &status, &answerLength, how.endMs);
    const StepOutcome ended = outcomeOf(QStringLiteral("end"), rc, answerLength, status);
    if (!ended.ok())
        return ended;
    // The chip refusing the image it was given is not a success.
    if (answerLength >= 1 && status != 0)
        return StepOutcome::failed(refusal(QStringLiteral("end"), status));

    emit upgradeProgess(n, n, how.fileId);
    return StepOutcome::done();
}

StepOutcome PyloCommsThread::runDfuProgrammer(const QString& imagePath, const QString& bootloader)
{
    const QString folder = shippedFolder(QCoreApplication::applicationDirPath(), QStringLiteral("utils"));
    qCDebug(lcUpgrade).noquote() << QStringLiteral("utils path=") + folder;
    const QString program =
        QDir::toNativeSeparators(QFileInfo(folder + QStringLiteral("/dfu-programmer")).absoluteFilePath());
    qCDebug(lcUpgrade).noquote() << QStringLiteral("dfu-programmer absolute file location=") + program;
    if (!QFileInfo(program).isFile()) {
        emit sendDebugOutput(QStringLiteral("dfup_dir does not exist\ndfup_abs_filename=") + program
                             + QLatin1Char('\n'));
        return StepOutcome::failed(QStringLiteral("dfu-programmer not found"));
    }
    // Erasing first and then finding no image would leave the controller empty.
    if (!QFileInfo(imagePath).isFile()) {
        emit sendDebugOutput(QStringLiteral("dfu-programmer image not found: ") + imagePath
                             + QLatin1Char('\n'));
        return StepOutcome::failed(QStringLiteral("the image file is gone"));
    }

    const int timeoutMs = dfuToolTimeoutMs;
    const auto stop = [this] { return stopPending(); };
    const QString target = bootloader.isEmpty() ? QString::fromLatin1(DfuTarget)
                                                 : QString::fromLatin1(DfuTarget) + QLatin1Char(':') + bootloader;
    // Runs one step of the tool. Its own words go to the debug log.
    const auto step = [&](const QStringList& arguments, const QString& line, bool exitCodeCounts) {
        DfuToolRun run(program, arguments);
        emit sendDebugOutput(line);
        const DfuToolRun::Outcome outcome = run.wait(timeoutMs, stop);
        const QString output = run.output();
        if (!output.isEmpty())
            qCDebug(lcUpgrade).noquote() << output;
        if (outcome != DfuToolRun::Exited)
            emit sendDebugOutput(outcomeText(outcome));
        if (outcome == DfuToolRun::Exited && (run.exitCode() == 0 || !exitCodeCounts))
            return StepOutcome::done();
        return StepOutcome::failed(toolFailure(outcome, run.exitCode(), arguments));
    };

    const StepOutcome erased = step({target, QStringLiteral("erase")}, QStringLiteral("Erasing Controller\n"), true);
    if (!erased.ok())
        return erased;

    const StepOutcome flashed = step({target, QStringLiteral("flash"), QStringLiteral("--suppress-bootloader-mem"),
                                      QDir::toNativeSeparators(imagePath)},
                                     QStringLiteral("Flashing Controller\n"), true);
    if (!flashed.ok()) {
        qCDebug(lcUpgrade) << "Upgrade Failed!";
        return flashed;
    }

    if (!sleepUnlessStopped(DfuPauseBeforeStartMs))
        return StepOutcome::failed(QStringLiteral("stopped"));
    // The controller may leave its bootloader before the tool can say so: the exit
    // code of this step means nothing, but a tool that never ran or never ended does.
    return step({target, QStringLiteral("start")}, QStringLiteral("Starting Controller\n"), false);
}
