// Radio firmware upgrades: the application's Intel HEX download with its upgrade
// scripts and the radio bootloader refresh, storage scripts, the radio chip image
// that the chip's bootloader pulls block by block, and the library radio's ".mrn"
// upgrade.

#include "controllerframe.h"
#include "linklibrary.h"
#include "platform.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "radiobootloaderimages.h"
#include "radiochipimage.h"
#include "radioframe.h"
#include "radioscript.h"
#include "commslog.h"

#include <QMap>
#include <QMutexLocker>

#include <cstring>

namespace {

constexpr int SendSeconds = 10;
constexpr int AnswerSeconds = 10;
constexpr int FirstBlockSeconds = 20;
constexpr int LongWaitSeconds = 300;
// A long wait looks for a stop request at least this often.
constexpr int ReadSliceMs = 1000;
constexpr int PassThroughMs = 7000;
constexpr int AppUpgradeCommandMs = 8000;
constexpr int SecondRadioCommandMs = 5000;
constexpr int ScriptPauseMs = 2000;
constexpr int StorageSettleMs = 9000;
constexpr int StorageBracketPauseMs = 1000;
constexpr int ReconnectTries = 5;
constexpr int ReconnectPauseMs = 2000;
constexpr int StorageReadCapacity = 64;

int passThroughOnWithRetry(PyloCommsThread& w)
{
    if (w.pylo_passthrough_on(w.deviceHandle, PassThroughMs) == 0)
        return 0;
    return w.pylo_passthrough_on(w.deviceHandle, PassThroughMs);
}

int passThroughOffWithRetry(PyloCommsThread& w)
{
    if (w.pylo_passthrough_off(w.deviceHandle, PassThroughMs) == 0)
        return 0;
    return w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
}

} // namespace

// One run of a radio upgrade routine: its progress, its answers and the checks for a
// cancelled upgrade or a stopping worker.
class RadioUpgradeRun
{
public:
    RadioUpgradeRun(PyloCommsThread& worker, qint64 total, int fileId)
        : w(worker), m_total(total), m_fileId(fileId)
    {
    }

    int appDownload(const QByteArray& text);
    int appScriptController(const QByteArray& image, const QString& script);
    int appScriptRadio(const QByteArray& image, const QString& script);
    int storageScript(const QString& script);
    int storageScriptViaController(const QString& script);
    int chipImage(const QByteArray& image);

private:
    enum Await { Answered, NoAnswer, StopRequested };

    struct ScriptRun {
        ScriptKind kind = ScriptKind::Storage;
        std::function<int(bool fromLine)> download;
        QMap<quint16, QByteArray> saved;
        int last = 0;            // outcome of the last device operation
        bool downloaded = false;
        int downloadResult = 0;
        bool ended = false;      // the script may not go on
        int endResult = 0;
    };

    void progress(int perMille);
    bool cancelled() const { return w.pendingUpgradeMask() == 0; }
    int send(quint8 command, const QByteArray& payload = QByteArray());
    Await await(quint8 echo, quint8* out, int* length, int seconds);
    int stopped(const char* where);

    int startFirmwareUpdate();
    int sendHexLines(const QByteArray& text, int from, int base, int span);
    int refuseBootloaderRefresh(int versionA, int versionB);
    int refreshBootloader(const QByteArray& copy, int side);
    bool reconnectAfterBootloaderEntry();

    void runScript(const QString& script, ScriptRun& run);
    void runLine(const QString& line, ScriptRun& run);
    void failLine(const ScriptRun& run, const QString& operation);
    int withRetry(const ScriptRun& run, const QString& operation, const std::function<int()>& call);

    int chipFail(const char* line, const char* debugText = nullptr);
    Await awaitBlockRequest(int seconds, int* bytes);
    int sendChipPart(const QByteArray& image, qint64 offset, qint64 length, int base, int span,
                     const char* recvLine, const char* recvDebug, const char* sendLine);

    PyloCommsThread& w;
    qint64 m_total;
    int m_fileId;
    int m_perMille = -1;
};

void RadioUpgradeRun::progress(int perMille)
{
    if (perMille == m_perMille)
        return;
    m_perMille = perMille;
    emit w.upgradeProgess(m_total * perMille / 1000, m_total, m_fileId);
}

int RadioUpgradeRun::send(quint8 command, const QByteArray& payload)
{
    QByteArray frame = buildRadioFrame(command, payload);
    return w.pylo_radio_send(w.deviceHandle, radioFrameBytes(frame), SendSeconds);
}

// The answer echoing `echo`, read in slices so that a stop request ends even the
// longest wait. `out` gets at most *length bytes, and *length the bytes copied.
RadioUpgradeRun::Await RadioUpgradeRun::await(quint8 echo, quint8* out, int* length, int seconds)
{
    RadioAnswerScanner scanner(echo);
    const qint64 deadline = w.m_clock->steadyMs() + qint64(seconds) * 1000;
    quint8 read[RadioAnswerCapacity];
    for (;;) {
        if (w.stopPending())
            return StopRequested;
        const qint64 left = deadline - w.m_clock->steadyMs();
        if (left <= 0)
            return NoAnswer;
        int got = 0;
        const int rc = w.m_usb->bulkTransfer(w.deviceHandle, UsbEndpointIn, read, sizeof read, &got,
                                             unsigned(qMin<qint64>(left, ReadSliceMs)));
        if (rc == UsbErrorTimeout)
            continue;
        if (rc != 0)
            return NoAnswer;
        switch (scanner.feed(read, got)) {
        case RadioAnswerScanner::NeedMore:
            continue;
        case RadioAnswerScanner::Answer: {
            const QByteArray payload = scanner.payload();
            const int capacity = length ? qMax(*length, 0) : 0;
            const int n = qMin(payload.size(), capacity);
            if (out && n > 0)
                std::memcpy(out, payload.constData(), size_t(n));
            if (length)
                *length = n;
            return Answered;
        }
        default:
            return NoAnswer;
        }
    }
}

int RadioUpgradeRun::stopped(const char* where)
{
    qCDebug(lcUpgrade).noquote() << QStringLiteral("Radio upgrade stopped (%1)").arg(QLatin1String(where));
    return 1;
}

// ---- application download ----

// 0x8C, and the erase-done answer unless it came in the same packet.
int RadioUpgradeRun::startFirmwareUpdate()
{
    if (send(RadioBootloaderStart) != 0)
        return 1;
    quint8 answer[RadioAnswerCapacity];
    int length = sizeof answer;
    const Await started = await(RadioBootloaderStart, answer, &length, AnswerSeconds);
    if (started == StopRequested)
        return stopped("firmware update start");
    if (started != Answered) {
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_BL_FWU_START";
        return 1;
    }
    if (length == 4 && answer[1] == RadioEraseDone)
        return 0;
    const Await erased = await(RadioEraseDone, nullptr, nullptr, AnswerSeconds);
    if (erased == StopRequested)
        return stopped("erase");
    if (erased != Answered) {
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_BL_ERASE_DONE";
        return 1;
    }
    return 0;
}

// Records from offset `from` to the end-of-file record or the end of the text, one
// answered 0x8E frame per data record; progress runs from `base` over `span` per mille.
int RadioUpgradeRun::sendHexLines(const QByteArray& text, int from, int base, int span)
{
    const qint64 size = text.size();
    int pos = from;
    while (pos < text.size()) {
        const int lf = text.indexOf('\n', pos);
        const int end = lf < 0 ? text.size() : lf;
        const int result = w.pylo_send_hex_record(text.mid(pos, end - pos));
        if (result < 0) {
            qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE record at offset %1 refused or not sent (%2)")
                                      .arg(pos)
                                      .arg(result);
            return 1;
        }
        if (result == 0) {
            const Await answer = await(RadioHexRecord, nullptr, nullptr, AnswerSeconds);
            if (answer == StopRequested)
                return stopped("records");
            if (answer != Answered) {
                qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE FAILED TO RECV record at offset %1").arg(pos);
                return 1;
            }
        }
        if (result == 1)
            return 0;
        pos = lf < 0 ? text.size() : lf + 1;
        if (cancelled())
            return 1;
        if (w.stopPending())
            return stopped("records");
        progress(int(base + span * qint64(pos) / qMax<qint64>(size, 1)));
    }
    return 0;
}

// Without a real bootloader to write, the module keeps the one it has: nothing is
// erased or written, and a restart takes it back to the application it still holds.
int RadioUpgradeRun::refuseBootloaderRefresh(int versionA, int versionB)
{
    const QString version = QStringLiteral("%1.x.%2").arg(versionA).arg(versionB);
    emit w.sendDebugOutput(QStringLiteral("Upgrade Status - This edition cannot refresh this unit's radio "
                                          "bootloader (version %1), which the radio application needs; "
                                          "nothing was written to the radio\n")
                               .arg(version));
    qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE refused: radio bootloader %1 needs a refresh and this "
                                         "build has no radio bootloader image")
                              .arg(version);
    w.pylo_mirano_system_restart(w.deviceHandle, false);
    return 1;
}

int RadioUpgradeRun::refreshBootloader(const QByteArray& copy, int side)
{
    const int firstLf = copy.indexOf('\n');
    qCDebug(lcUpgrade) << "APP UPGRADE refreshing the radio bootloader for side" << side;
    // Each download starts without the upper address of the one before.
    resetHexUpperAddress();
    if (sendHexLines(copy, firstLf < 0 ? copy.size() : firstLf + 1, 200, 100) != 0)
        return 1;
    if (send(RadioRecordsEnd) != 0)
        return 1;
    const Await ended = await(RadioRecordsEnd, nullptr, nullptr, AnswerSeconds);
    if (ended != Answered)
        return ended == StopRequested ? stopped("bootloader end") : 1;
    progress(350);
    if (w.pylo_mirano_system_restart(w.deviceHandle, false) != 0)
        return 1;
    int newSide = 0;
    if (w.pylo_get_side(&newSide) != 0)
        return 1;
    if (startFirmwareUpdate() != 0)
        return 1;
    progress(400);
    return 0;
}

// A directly attached module leaves USB to enter its bootloader.
bool RadioUpgradeRun::reconnectAfterBootloaderEntry()
{
    qCDebug(lcUpgrade) << "disconnectFromMirano";
    if (w.isConnected())
        w.dropRadioLink(true, true);
    for (int attempt = 0; attempt < ReconnectTries; ++attempt) {
        if (!w.sleepUnlessStopped(ReconnectPauseMs))
            return false;
        qCDebug(lcUpgrade) << "connectingToMirano";
        if (w.connectRadioLink(true)) {
            qCDebug(lcUpgrade) << "connectToMirano";
            return true;
        }
    }
    return false;
}

int RadioUpgradeRun::appDownload(const QByteArray& text)
{
    progress(0);
    // A damaged image is refused before the radio leaves its application.
    int badLine = 0;
    HexLineFault fault = HexLineFault::None;
    if (!hexTextIsSound(text, &badLine, &fault)) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE image refused: line %1 is not a sound record (%2)")
                                  .arg(badLine)
                                  .arg(hexLineFaultText(fault));
        return 1;
    }

    const bool api = modelFeatures(w.modelInfo().model).apiRadio;
    if (api) {
        if (send(RadioApiStorageRestore) != 0)
            return 1;
        const Await restored = await(RadioApiStorageRestore, nullptr, nullptr, AnswerSeconds);
        if (restored == StopRequested)
            return stopped("storage restore");
        if (restored != Answered)
            qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_STORAGE_RESTORE";
    }

    w.pylo_debug_set(w.deviceHandle, false);
    w.pylo_clear_cmd();

    qCDebug(lcUpgrade) << "EXEC_BOOTLOADER";
    if (send(RadioEnterBootloader) != 0)
        return 1;
    const Await entered = await(RadioEnterBootloader, nullptr, nullptr, AnswerSeconds);
    if (entered == StopRequested)
        return stopped("bootloader entry");
    if (entered != Answered)
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV EXEC_BOOTLOADER";
    progress(100);

    if (w.usbCommsMode() == UsbCommsRadio && !reconnectAfterBootloaderEntry())
        return 1;
    if (!w.sleepUnlessStopped(ScriptPauseMs))
        return stopped("bootloader start");

    int side = 0;
    int versionA = 0;
    int versionB = 0;
    if (!api) {
        w.pylo_clear_cmd();
        if (w.pylo_get_side(&side) != 0) {
            w.pylo_clear_cmd();
            if (w.pylo_get_side(&side) != 0) {
                qCDebug(lcUpgrade) << "pylo_get_side fail";
                return 1;
            }
        }
        if (send(RadioBootloaderVersion) != 0)
            return 1;
        quint8 version[RadioAnswerCapacity];
        int length = sizeof version;
        const Await answered = await(RadioBootloaderVersion, version, &length, AnswerSeconds);
        if (answered == StopRequested)
            return stopped("bootloader version");
        if (answered != Answered) {
            qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV BOOTLOADER VERSION";
            return 1;
        }
        if (length >= 3) {
            versionA = version[0];
            versionB = version[2];
        }
    }

    // Decided before the erase, so a refresh this build cannot make leaves the radio whole.
    const bool refresh = !api && (versionA <= 1 || versionB <= 5);
    QByteArray bootloader;
    if (refresh) {
        bootloader = radioBootloaderImageFor(side == SideRx);
        if (bootloader.isEmpty())
            return refuseBootloaderRefresh(versionA, versionB);
    }

    if (startFirmwareUpdate() != 0)
        return 1;
    progress(200);

    if (refresh && refreshBootloader(bootloader, side) != 0)
        return 1;

    resetHexUpperAddress();
    if (sendHexLines(text, 0, 400, 550) != 0)
        return 1;

    for (quint8 command : {RadioRecordsEnd, RadioAppEnd}) {
        if (send(command) != 0)
            return 1;
        const Await answer = await(command, nullptr, nullptr, AnswerSeconds);
        if (answer != Answered)
            return answer == StopRequested ? stopped("download end") : 1;
    }
    if (w.pylo_mirano_system_restart(w.deviceHandle, true) != 0)
        return 1;
    emit w.upgradeProgess(m_total, m_total, m_fileId);
    return 0;
}

// ---- upgrade scripts ----

void RadioUpgradeRun::failLine(const ScriptRun& run, const QString& operation)
{
    emit w.sendDebugOutput(scriptFailureLine(run.kind, operation));
    w.noteStepCause(QLatin1Char('"') + operation + QStringLiteral("\" failed"));
}

// One try, and one more after a failure line; a second failure gives the line again.
int RadioUpgradeRun::withRetry(const ScriptRun& run, const QString& operation,
                               const std::function<int()>& call)
{
    int rc = call();
    if (rc != 0) {
        failLine(run, operation);
        rc = call();
        if (rc != 0)
            failLine(run, operation);
        else
            w.noteStepCause(QString());  // the second try mended it
    }
    return rc;
}

void RadioUpgradeRun::runLine(const QString& line, ScriptRun& run)
{
    const ScriptStatement statement = parseScriptLine(line, run.kind);
    switch (statement.action) {
    case ScriptStatement::Nothing:
        return;
    case ScriptStatement::Restore:
        run.last =
            withRetry(run, QStringLiteral("pylo_storage_restore"), [&] { return w.pylo_storage_restore(); });
        return;
    case ScriptStatement::Restart: {
        const bool announce = statement.restartMayAnnounce && modelFeatures(w.modelInfo().model).cableReplugRestart
                              && isWindows8Family();
        run.last = w.pylo_mirano_system_restart(w.deviceHandle, announce);
        if (run.last != 0)
            failLine(run, QStringLiteral("pylo_mirano_system_restart"));
        if (!w.sleepUnlessStopped(ScriptPauseMs))
            return;
        if (statement.drainAfterRestart)
            w.pylo_clear_cmd();
        return;
    }
    case ScriptStatement::ReadCells:
        for (quint16 cell : statement.cells) {
            const QString operation = QStringLiteral("pylo_storage_get(%1)").arg(cell);
            quint8 bytes[StorageReadCapacity];
            int length = sizeof bytes;
            int rc = w.pylo_storage_get(cell, bytes, &length);
            if (rc != 0)
                failLine(run, operation);
            if (rc != 0 || length <= 0) {
                length = sizeof bytes;
                rc = w.pylo_storage_get(cell, bytes, &length);
                if (rc != 0)
                    failLine(run, operation);
            }
            run.last = rc;
            length = qBound(0, length, int(sizeof bytes));
            if (rc == 0 && length > 0)
                run.saved.insert(cell, QByteArray(reinterpret_cast<const char*>(bytes), length));
        }
        return;
    case ScriptStatement::WriteBack:
        for (quint16 cell : statement.cells) {
            if (!run.saved.contains(cell))
                continue;
            const QByteArray bytes = run.saved.value(cell);
            run.last = withRetry(run, QStringLiteral("pylo_storage_set(%1)").arg(cell), [&] {
                return w.pylo_storage_set(cell, reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
            });
        }
        return;
    case ScriptStatement::UpgradeApp:
        run.downloaded = true;
        run.downloadResult = run.download(true);
        if (run.downloadResult != 0) {
            failLine(run, QStringLiteral("pylo_update_app_array"));
            // Without the link there is nothing left to run the script on.
            if (statement.endsWhenLinkLost && !w.isConnected()) {
                run.ended = true;
                run.endResult = 1;
            }
        }
        return;
    case ScriptStatement::WriteCell: {
        const quint16 cell = statement.cells.first();
        const QByteArray& bytes = statement.bytes;
        run.last = withRetry(run, QStringLiteral("pylo_storage_set(%1)").arg(cell), [&] {
            return w.pylo_storage_set(cell, reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
        });
        return;
    }
    }
}

void RadioUpgradeRun::runScript(const QString& script, ScriptRun& run)
{
    const QString text = scriptText(script);
    const QStringList lines = scriptLines(text);
    const qint64 length = text.size();
    for (int i = 0; i < lines.size(); ++i) {
        if (w.stopPending()) {
            run.ended = true;
            run.endResult = stopped("script");
            return;
        }
        runLine(lines.at(i), run);
        if (run.ended)
            return;
        if (run.kind == ScriptKind::Storage) {
            if (cancelled()) {
                run.ended = true;
                run.endResult = 1;
                return;
            }
            emit w.upgradeProgess(length * i / lines.size(), length, UpgradeRequestBits::Storage);
        }
    }
    if (w.stopPending()) {
        run.ended = true;
        run.endResult = stopped("script");
    }
}

int RadioUpgradeRun::appScriptController(const QByteArray& image, const QString& script)
{
    const int on = w.pylo_passthrough_on(w.deviceHandle, PassThroughMs);
    if (on != 0)
        return on;

    ScriptRun run;
    run.kind = ScriptKind::AppController;
    // The controller is told of the download with its pass-through off.
    run.download = [&](bool) {
        passThroughOffWithRetry(w);
        w.pylo_send_cmd(w.deviceHandle, CmdRadioAppUpgrade, nullptr, 0, nullptr, nullptr, AppUpgradeCommandMs);
        if (!w.sleepUnlessStopped(ScriptPauseMs))
            return stopped("download");
        passThroughOnWithRetry(w);
        const int rc = appDownload(image);
        w.sleepUnlessStopped(ScriptPauseMs);
        w.pylo_clear_cmd();
        return rc;
    };
    runScript(script, run);
    if (!run.downloaded && !run.ended) {
        run.downloadResult = run.download(false);
        if (run.downloadResult != 0)
            failLine(run, QStringLiteral("pylo_update_app_array"));
    }

    w.pylo_clear_cmd();
    int off = w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
    if (off != 0) {
        w.pylo_clear_cmd();
        off = w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
    }
    if (run.ended && run.endResult != 0)
        return run.endResult;
    if (run.downloadResult != 0)
        return run.downloadResult;
    return off;
}

int RadioUpgradeRun::appScriptRadio(const QByteArray& image, const QString& script)
{
    ScriptRun run;
    run.kind = ScriptKind::AppRadio;
    run.download = [&](bool fromLine) {
        if (!w.sleepUnlessStopped(ScriptPauseMs))
            return stopped("download");
        const int rc = appDownload(image);
        w.sleepUnlessStopped(ScriptPauseMs);
        if (fromLine)
            w.pylo_clear_cmd();
        return rc;
    };
    runScript(script, run);
    if (run.ended)
        return run.endResult;
    if (!run.downloaded) {
        run.downloadResult = run.download(false);
        if (run.downloadResult != 0)
            failLine(run, QStringLiteral("pylo_update_app_array"));
    }
    return run.downloadResult;
}

int RadioUpgradeRun::storageScript(const QString& script)
{
    const qint64 length = scriptText(script).size();
    emit w.upgradeProgess(0, length, UpgradeRequestBits::Storage);
    if (!w.sleepUnlessStopped(StorageSettleMs))
        return stopped("storage script");
    w.pylo_clear_cmd();

    ScriptRun run;
    run.kind = ScriptKind::Storage;
    runScript(script, run);
    if (run.ended)
        return run.endResult;
    emit w.upgradeProgess(length, length, UpgradeRequestBits::Storage);
    return run.last;
}

int RadioUpgradeRun::storageScriptViaController(const QString& script)
{
    const qint64 length = scriptText(script).size();
    emit w.upgradeProgess(0, length, UpgradeRequestBits::Storage);
    if (!w.sleepUnlessStopped(StorageBracketPauseMs))
        return stopped("storage script");
    const int on = w.pylo_passthrough_on(w.deviceHandle, PassThroughMs);
    if (on != 0)
        return on;
    const int result = storageScript(script);
    const int off = w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
    if (off != 0)
        return off;
    emit w.upgradeProgess(length, length, UpgradeRequestBits::Storage);
    return result;
}

// ---- radio chip image ----

int RadioUpgradeRun::chipFail(const char* line, const char* debugText)
{
    const QString text = QString::fromLatin1(line);
    emit w.sendDebugOutput(text);
    qCDebug(lcUpgrade).noquote() << (debugText ? QString::fromLatin1(debugText) : text.chopped(1));
    return 1;
}

// A block request names the bytes wanted; none, or a frame too short to say, is no request.
RadioUpgradeRun::Await RadioUpgradeRun::awaitBlockRequest(int seconds, int* bytes)
{
    quint8 answer[RadioAnswerCapacity];
    int length = sizeof answer;
    const Await result = await(RadioBlockRequest, answer, &length, seconds);
    if (result != Answered)
        return result;
    const int wanted = length >= 2 ? answer[0] | (answer[1] << 8) : 0;
    if (wanted <= 0) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("MAC block request without a size (%1 payload bytes)").arg(length);
        return NoAnswer;
    }
    *bytes = wanted;
    return Answered;
}

int RadioUpgradeRun::sendChipPart(const QByteArray& image, qint64 offset, qint64 length, int base,
                                  int span, const char* recvLine, const char* recvDebug,
                                  const char* sendLine)
{
    qint64 sent = 0;
    while (sent < length) {
        int wanted = 0;
        const Await request = awaitBlockRequest(LongWaitSeconds, &wanted);
        if (request == StopRequested)
            return stopped("MAC blocks");
        if (request != Answered)
            return chipFail(recvLine, recvDebug);
        // Never beyond the part's end, whatever the bootloader asks for.
        const int chunk = int(qMin<qint64>(wanted, length - sent));
        const auto* data = reinterpret_cast<const quint8*>(image.constData() + offset + sent);
        if (w.pylo_write_raw(data, chunk, SendSeconds) != 0)
            return chipFail(sendLine);
        sent += chunk;
        if (cancelled())
            return 1;
        progress(int(base + span * sent / length));
    }
    return 0;
}

int RadioUpgradeRun::chipImage(const QByteArray& image)
{
    progress(0);
    w.pylo_debug_set(w.deviceHandle, false);
    w.pylo_clear_cmd();

    const int model = w.modelInfo().model;
    int side = 0;
    if (modelFeatures(model).apiRadio)
        side = sideOfModel(model);
    else if (w.pylo_get_side(&side) != 0)
        return 1;
    emit w.sendDebugOutput(QStringLiteral("MAC side is %1\n").arg(side));

    ChipImageParts parts;
    const ChipImageFault fault = readChipImageParts(image, &parts);
    if (fault != ChipImageFault::None) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("MAC image refused: its part lengths do not fit its size %1 (%2)")
                                  .arg(image.size())
                                  .arg(chipImageFaultText(fault));
        return 1;
    }
    const int sidePart = chipSidePart(side);

    const QByteArray start = chipStartPayload(image, parts, sidePart, w.usbCommsMode() == UsbCommsRadio);
    if (send(RadioChipImageStart, start) != 0)
        return chipFail("Failing in MAC start cmd send\n");

    const Await started = await(RadioChipBootloaderStarted, nullptr, nullptr, LongWaitSeconds);
    if (started == StopRequested)
        return stopped("MAC bootloader start");
    if (started != Answered)
        return chipFail("Failing in Bootloader started cmd recv\n");
    progress(50);

    int wanted = 0;
    const Await first = awaitBlockRequest(FirstBlockSeconds, &wanted);
    if (first == StopRequested)
        return stopped("MAC first block");
    if (first != Answered)
        return chipFail("Failing in received data cmd recv\n");
    // The first block starts at part 3's header and is as long as asked, within the image.
    const int firstBytes = int(qMin<qint64>(wanted, image.size() - parts.header[2]));
    if (w.pylo_write_raw(reinterpret_cast<const quint8*>(image.constData() + parts.header[2]), firstBytes,
                         SendSeconds)
        != 0)
        return chipFail("Failing in daemon data cmd send\n");

    if (parts.length[2] > 0) {
        const int rc = sendChipPart(image, parts.data[2], parts.length[2], 100, 200, "Failing in  do recv\n",
                                    "Failing in first loop recv", "Failing in first loop send\n");
        if (rc != 0)
            return rc;
    }
    qCDebug(lcUpgrade) << "Done with first while loop!";

    if (parts.length[sidePart] > 0) {
        const int rc = sendChipPart(image, parts.data[sidePart], parts.length[sidePart], 300, 600,
                                    "Failing in second loop recv\n", nullptr, "Failing in second loop send\n");
        if (rc != 0)
            return rc;
    }
    qCDebug(lcUpgrade) << "Done with second while loop!";

    progress(900);
    if (w.pylo_mirano_system_restart(w.deviceHandle, true) != 0)
        return chipFail("Failing in system restart\n");
    emit w.upgradeProgess(m_total, m_total, m_fileId);
    return 0;
}

// ---- the worker's entry points ----

int PyloCommsThread::pylo_update_app_array(const QByteArray& text)
{
    return RadioUpgradeRun(*this, text.size(), UpgradeRequestBits::App).appDownload(text);
}

int PyloCommsThread::runAppScriptController(const QByteArray& image, const QString& script)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::App).appScriptController(image, script);
}

int PyloCommsThread::runAppScriptRadio(const QByteArray& image, const QString& script)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::App).appScriptRadio(image, script);
}

int PyloCommsThread::runStorageScript(const QString& script)
{
    return RadioUpgradeRun(*this, 0, UpgradeRequestBits::Storage).storageScript(script);
}

int PyloCommsThread::pylo_update_storage(const QString& script)
{
    return RadioUpgradeRun(*this, 0, UpgradeRequestBits::Storage).storageScriptViaController(script);
}

int PyloCommsThread::pylo_update_mac_array(const QByteArray& image)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::Mac).chipImage(image);
}

int PyloCommsThread::pylo_update_mac_array_via_controller(const QByteArray& image)
{
    const int on = pylo_passthrough_on(deviceHandle, PassThroughMs);
    if (on != 0)
        return on;
    pylo_clear_cmd();
    const int result = pylo_update_mac_array(image);
    qCDebug(lcUpgrade) << "pylo_update_mac_array_via_controller: chip image result" << result;
    const int off = pylo_passthrough_off(deviceHandle, PassThroughMs);
    return result != 0 ? result : off;
}

int PyloCommsThread::pylo_update_dual(const QString& path)
{
    // The library's reader must not hold the IN endpoint while the upgrade runs.
    if (linklib::persistentOpen())
        setLibrarySession(deviceHandle, false);

    const auto reopenWhenWanted = [this] {
        bool wanted;
        {
            QMutexLocker lock(&mutex);
            wanted = traceSessionWanted && connected;
        }
        if (wanted && !linklib::persistentOpen())
            setLibrarySession(deviceHandle, true);
    };
    const auto waitReady = [this] {
        auto& entry = linkLibrary().waitReady;
        return entry ? entry(deviceHandle) : -1;
    };

    int result = pylo_send_cmd(deviceHandle, CmdSecondRadioUpgradeStart, nullptr, 0, nullptr, nullptr,
                               SecondRadioCommandMs);
    if (result == 0 && waitReady() != 0) {
        result = pylo_send_cmd(deviceHandle, CmdSecondRadioUpgrade, nullptr, 0, nullptr, nullptr,
                               SecondRadioCommandMs);
        if (result == 0)
            result = waitReady();
    }
    if (result != 0) {
        reopenWhenWanted();
        return result;
    }

    QByteArray app, mac;
    {
        QMutexLocker lock(&mutex);
        app = appTraceFile.toUtf8();
        mac = macTraceFile.toUtf8();
    }
    const QByteArray file = path.toUtf8();
    auto& upgrade = linkLibrary().mrnFirmwareUpgrade;
    result = upgrade ? upgrade(deviceHandle, file.constData(), app.constData(), mac.constData()) : -1;
    pylo_send_cmd(deviceHandle, CmdSecondRadioUpgradeEnd, nullptr, 0, nullptr, nullptr, SecondRadioCommandMs);
    reopenWhenWanted();
    return result;
}

qint64 PyloCommsThread::dualImageSize() const
{
    QMutexLocker lock(&mutex);
    return dualImage ? dualImage->size() : 0;
}

int PyloCommsThread::reportProgress(qint64 done, qint64 total, int fileId)
{
    emit upgradeProgess(done, total, fileId);
    return 0;
}
