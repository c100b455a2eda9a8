// The developer console's text commands on the two links. The parser decides what a
// line asks for; here it is carried out on the unit and reported in the status log.
// Every request ends as served: what the unit answered is only in the log lines.

#include "consolecommand.h"
#include "linklibrary.h"
#include "pyloids.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "radioframe.h"
#include "commslog.h"

#include <QMutexLocker>

#include <cstring>

namespace {

// Each timeout covers one exchange, not a whole request: an rx2tx read of four cells that each run
// out their 20 seconds takes about 80.
constexpr int ControllerCellTimeoutMs = 20000;   // command 6
constexpr int StorageCommitTimeoutMs = 20000;    // command 8
constexpr int ConsoleDataTimeoutMs = 2000;       // commands 26 and 27
constexpr int PairingDataTimeoutMs = 1000;       // command 115
constexpr int VideoRestartTimeoutMs = 1000;      // command 39
constexpr int CellAnswerCapacity = 64;           // command 6 answers
constexpr int RadioAnswerBuffer = 128;           // radio and API answers
// Applies to the radio link; a name read through the controller gets a single attempt.
constexpr int NameReadTries = 4;
// A library command carries at most this many data bytes.
constexpr int LibraryDataLimit = 247;
// What a radio frame has room for next to a cell number or an API header.
constexpr int StorageDataLimit = RadioMaxPayload - 2;
constexpr int ApiDataLimit = RadioMaxPayload - 3;
// Library models wrap API data behind a five-byte header on the pass-through.
constexpr int LibraryWrapHeader = 5;

// The prefix in first precedes the first value and commas separate the rest, so an empty answer
// prints nothing at all: bytes 7 and 10 with " = " give " = 7,10", while n = 0 gives an empty
// string.
QString decimalValues(const quint8* data, int n, const char* first)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += (i == 0 ? QString::fromLatin1(first) : QStringLiteral(",")) + QString::number(data[i]);
    return out;
}

// Values are two-digit lowercase hex with a leading zero, so 10 and 255 give " = 0a,ff". As with
// the decimal form, no bytes means no " = " either.
QString hexValues(const quint8* data, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += (i == 0 ? QStringLiteral(" = ") : QStringLiteral(",")) + QStringLiteral("%1").arg(data[i], 2, 16, QLatin1Char('0'));
    return out;
}

// A view, not a copy: the array must stay alive and unmodified while the pointer is in use.
const quint8* u8(const QByteArray& a)
{
    return reinterpret_cast<const quint8*>(a.constData());
}

// Carries out one console line and is then discarded. The constructor parses the text and takes
// its copies of the worker's state, run() picks the handler, and the handler exchanges data
// through the worker and logs the result. The controller flag picks the link wherever a handler
// has a path for both.
class ConsoleRun
{
public:
    // The lock lasts for the constructor body alone. Handle and model are read under it together
    // so they belong to the same device, and it is released before run() starts exchanges that can
    // take many seconds.
    ConsoleRun(PyloCommsThread* worker, const QString& text, bool controllerLink)
        : w(worker), command(parseConsoleCommand(text)), controller(controllerLink)
    {
        QMutexLocker lock(&w->mutex);
        handle = w->deviceHandle;
        model = w->deviceModel.model;
    }

    void run();

private:
    void log(const QString& text) { emit w->sendDebugOutput(text); }
    QString quoted(const QString& what) const { return QStringLiteral("Send Message - \"%1\": ").arg(what); }
    void lineText(const char* tail) { log(quoted(command.line) + QLatin1String(tail)); }
    void unrecognized() { lineText("Unrecognized request!\n"); }
    // Takes the mutex for this one read, so it must not be called with the lock already held
    // unless the mutex is recursive.
    bool stopping() const
    {
        QMutexLocker lock(&w->mutex);
        return w->stopRequested;
    }
    bool library() const { return modelFeatures(model).libraryRadio; }
    bool api() const { return modelFeatures(model).apiRadio; }
    bool transmitter() const { return sideOfModel(model) == SideTx; }
    // Zero means success. An empty payload goes out as a null pointer with length 0. When an
    // answer is wanted, answerLength must hold the buffer's capacity on entry and holds the
    // received count afterwards; a caller that leaves both out learns just the return code.
    int controllerCommand(quint8 cmd, const QByteArray& payload, int timeoutMs, quint8* answer = nullptr,
                          int* answerLength = nullptr)
    {
        return w->pylo_send_cmd(handle, cmd, payload.isEmpty() ? nullptr : payload.constData(), payload.size(),
                                answer, answerLength, timeoutMs);
    }

    void side();
    void restore();
    void traceSwitch(bool on);
    void restart();
    void readRange();
    void storage();
    void rx2tx();
    void apiCmd();
    void macCmd();
    void fpgaReset();
    void osdName();

    // On entry length is the capacity of out, on success the number of bytes read; zero is
    // returned for success on both links.
    int storageGet(quint16 cell, quint8* out, int* length)
    {
        return controller ? w->pylo_storage_get_via_controller(cell, out, length) : w->pylo_storage_get(cell, out, length);
    }

    PyloCommsThread* w;
    // Stays constant for the whole run, because handlers keep references to its bytes and pass
    // pointers into them to the send calls.
    const ConsoleCommand command;
    const bool controller;
    // For the calls that take a handle; the side, storage and OSD name calls go by the worker
    // alone.
    UsbDeviceHandle* handle = nullptr;
    int model = 0;
};

void ConsoleRun::run()
{
    // A RangeNotNumber result ends here without a log line; other parse failures are logged as
    // unrecognized.
    if (!command.ok()) {
        if (command.result != ConsoleParseResult::RangeNotNumber)
            unrecognized();
        return;
    }
    // This check must come before the dispatch: the trace, rx2tx, API, MAC and FPGA handlers have
    // no radio path and talk to the controller whatever the link. A keyword refused here gets the
    // same text as an unknown one.
    if (!controller && !consoleKeywordOnRadioLink(command.keyword)) {
        unrecognized();
        return;
    }
    // There is no default case, so a compiler with switch warnings on can point out a new keyword
    // that has no handler.
    switch (command.keyword) {
    case ConsoleKeyword::MiranoSide: side(); break;
    case ConsoleKeyword::StorageRestore: restore(); break;
    case ConsoleKeyword::TraceOff: traceSwitch(false); break;
    case ConsoleKeyword::TraceOn: traceSwitch(true); break;
    case ConsoleKeyword::MiranoRestart: restart(); break;
    case ConsoleKeyword::StorageReadRange: readRange(); break;
    case ConsoleKeyword::Storage: storage(); break;
    case ConsoleKeyword::StorageRx2Tx: rx2tx(); break;
    case ConsoleKeyword::ApiCmd: apiCmd(); break;
    case ConsoleKeyword::MacCmd: macCmd(); break;
    case ConsoleKeyword::FpgaReset: fpgaReset(); break;
    case ConsoleKeyword::OsdName: osdName(); break;
    case ConsoleKeyword::Unrecognized: unrecognized(); break;
    }
}

void ConsoleRun::side()
{
    int value = 0;
    int rc = 0;
    // For an API model on the controller link the side follows from the model number. Nothing is
    // sent, and rc stays 0, so the result is logged as a successful response.
    if (controller && api())
        value = sideOfModel(model);
    else
        rc = controller ? w->pylo_get_side_via_controller(&value) : w->pylo_get_side(&value);
    const QString head = quoted(QStringLiteral("miranoside"));
    if (rc != 0)
        log(head + QStringLiteral("failed to respond!\n"));
    else if (value == SideTx)
        log(head + QStringLiteral("successful response = TX\n"));
    else if (value == SideRx)
        log(head + QStringLiteral("successful response = RX\n"));
    else
        log(head + QStringLiteral("successful response = UNKNOWN\n"));
}

void ConsoleRun::restore()
{
    int rc;
    if (controller) {
        qCDebug(lcConsole) << "storagerestore start";
        rc = w->pylo_storage_restore_via_controller();
        qCDebug(lcConsole) << "storagerestore end";
    } else {
        rc = w->pylo_storage_restore();
    }
    log(quoted(QStringLiteral("storagerestore"))
        + (rc == 0 ? QStringLiteral("successful response\n") : QStringLiteral("failed to respond!\n")));
}

void ConsoleRun::traceSwitch(bool on)
{
    const char* name = on ? "traceon" : "traceoff";
    qCDebug(lcConsole) << (on ? "traceon start" : "traceoff start");
    // One frame: the console needs the result of one switch, not a burst.
    const int rc = w->pylo_debug_set_repeated_via_controller(handle, on, 0);
    qCDebug(lcConsole) << (on ? "traceon end" : "traceoff end");
    log(quoted(QLatin1String(name))
        + (rc == 0 ? QStringLiteral("successful response\n") : QStringLiteral("failed to respond!\n")));
}

void ConsoleRun::restart()
{
    const int rc = controller ? w->pylo_mirano_system_restart_via_controller(handle, false)
                              : w->pylo_mirano_system_restart(handle, false);
    log(quoted(QStringLiteral("miranorestart"))
        + (rc == 0 ? QStringLiteral("successful response\n") : QStringLiteral("failed to respond!\n")));
}

// A cell that fails is logged and the loop goes on to the next. A cell that answers with no bytes
// gets no line, and the closing "finished!" is printed even when a stop cut the range short.
void ConsoleRun::readRange()
{
    lineText("starting...\n\n");
    // Both ends are included. The counter is an int because a 16-bit one would wrap from 65535 to
    // 0 and never pass a last cell of 65535. If first is above last, just the start and finish
    // lines appear.
    for (int cell = command.first; cell <= command.last; ++cell) {
        // A long range must not hold up a closing window.
        if (stopping())
            break;
        quint8 answer[RadioAnswerBuffer];
        // Set afresh for each cell, since the previous read left its own count in it.
        int length = sizeof answer;
        if (storageGet(quint16(cell), answer, &length) != 0)
            log(QStringLiteral(" - Cell %1 = failed to read\n").arg(cell));
        else if (length > 0)
            log(QStringLiteral(" - Cell %1 = ").arg(cell) + decimalValues(answer, length, "") + QStringLiteral("\n"));
    }
    log(QStringLiteral("\n") + quoted(command.line) + QStringLiteral("finished!\n"));
}

// Reads report one line per target, labelled with the cell number, and a failure does not stop the
// remaining targets. A write has one target and is reported under the line as typed.
void ConsoleRun::storage()
{
    if (!command.write) {
        for (quint16 cell : command.targets) {
            quint8 answer[RadioAnswerBuffer];
            int length = sizeof answer;
            const QString head = quoted(QStringLiteral("storage %1").arg(cell));
            if (storageGet(cell, answer, &length) != 0)
                log(head + QStringLiteral("failed to respond!\n"));
            else
                log(head + QStringLiteral("successful response") + decimalValues(answer, length, " = ")
                    + QStringLiteral("\n"));
        }
        return;
    }
    const quint16 cell = command.target;
    const QByteArray& data = command.bytes;
    // More than a frame holds would be cut: refuse it rather than write part of it.
    int rc = 1;
    if (data.size() <= StorageDataLimit)
        rc = controller ? w->pylo_storage_set_via_controller(cell, u8(data), data.size())
                        : w->pylo_storage_set(cell, u8(data), data.size());
    lineText(rc == 0 ? "successful response\n" : "failed to respond!\n");
    // On a transmitter, writing the channel or region cell through the controller is followed by
    // this extra command, with up to 20 seconds to complete. Its result is not used: the log line
    // above already gives the outcome of the write.
    if (controller && (cell == StorageCell::TxChannels || cell == StorageCell::Region) && transmitter())
        controllerCommand(CmdConsoleRead, QByteArray::fromHex("0800"), StorageCommitTimeoutMs);
}

// Reaches cells with the controller's console write command instead of the storage calls. Reading
// and writing both use that command and differ in the leading payload bytes.
void ConsoleRun::rx2tx()
{
    if (!command.write) {
        for (quint16 cell : command.targets) {
            // The cell number goes in the third byte: cell 44 is asked for with 02 00 2c 01 00.
            // The fixed parts are built from hex because a plain string literal would end at its
            // first zero byte.
            const QByteArray payload = QByteArray::fromHex("0200") + char(cell & 0xFF) + QByteArray::fromHex("0100");
            quint8 answer[CellAnswerCapacity];
            int length = sizeof answer;
            const QString head = quoted(QStringLiteral("storage %1").arg(cell));
            if (controllerCommand(CmdConsoleWrite, payload, ControllerCellTimeoutMs, answer, &length) != 0)
                log(head + QStringLiteral("failed to respond!\n"));
            else
                log(head + QStringLiteral("successful response") + decimalValues(answer, length, " = ")
                    + QStringLiteral("\n"));
        }
        return;
    }
    const QByteArray& data = command.bytes;
    // The count travels in one byte.
    if (data.size() > 255) {
        lineText("failed to respond!\n");
        return;
    }
    // The layout is 01 01, cell, count, data: writing 7 and 9 to cell 5 sends 01 01 05 02 07 09.
    QByteArray payload = QByteArray::fromHex("0101");
    payload.append(char(command.target & 0xFF)).append(char(data.size())).append(data);
    quint8 answer[CellAnswerCapacity];
    int length = sizeof answer;
    if (controllerCommand(CmdConsoleWrite, payload, ControllerCellTimeoutMs, answer, &length) != 0) {
        lineText("failed to respond!\n");
        return;
    }
    // The write counts as done when the answer begins with the bytes that were sent. The length
    // test comes first so that the comparison stays within what was received; a shorter or
    // different answer is logged with the cell's reported contents.
    if (length >= data.size() && std::memcmp(answer, data.constData(), size_t(data.size())) == 0) {
        lineText("successful response\n");
        return;
    }
    log(QStringLiteral("Send Message - Wrong response! Data in Cell %1:").arg(command.target)
        + decimalValues(answer, length, " ") + QStringLiteral("\n"));
}

// Library models and the others take different routes to the radio, and on library models a few
// ids bypass the general API call for a controller command of their own.
void ConsoleRun::apiCmd()
{
    const int id = command.target;
    if (!command.write) {
        quint8 answer[RadioAnswerBuffer];
        int length = sizeof answer;
        const quint8 request = command.requestByte;
        const int n = command.hasRequestByte ? 1 : 0;
        int rc;
        // Must stand before the general library branch, which would otherwise take id 0 as well.
        // With a request byte, id 0 does go to the general call.
        if (library() && n == 0 && id == 0)
            rc = controllerCommand(CmdConsoleFetch, QByteArray(), ConsoleDataTimeoutMs, answer, &length);
        else if (library())
            rc = w->pylo_library_api_get(handle, id, n ? &request : nullptr, n, answer, &length);
        else
            rc = w->pylo_api_get_via_controller(handle, id, n ? &request : nullptr, n, answer, &length);
        const QString head = quoted(QStringLiteral("apicmd %1").arg(id));
        if (rc != 0)
            log(head + QStringLiteral("failed to respond!\n"));
        else
            log(head + QStringLiteral("successful response") + hexValues(answer, length) + QStringLiteral("\n"));
        return;
    }
    const QByteArray& data = command.bytes;
    // Starts as a failure so that data too long for the non-library route, which no branch below
    // sends, is reported as not applied.
    int rc = 1;
    // The special commands carry the data without the id, so 1300 and 1301 produce the same frame.
    // They need at least one byte: an empty write to these ids or to id 0 falls through to the
    // general library call.
    if (library()) {
        if (data.size() > LibraryDataLimit)
            rc = 1;  // refused before a byte is sent
        else if (!data.isEmpty() && (id == 1300 || id == 1301))
            rc = controllerCommand(CmdWiredPairSetData, data, PairingDataTimeoutMs);
        else if (!data.isEmpty() && id == 0)
            rc = controllerCommand(CmdConsoleData, data, ConsoleDataTimeoutMs);
        else
            rc = w->pylo_library_api_set(handle, id, u8(data), data.size());
    } else if (data.size() <= ApiDataLimit) {
        rc = w->pylo_api_set_via_controller(handle, id, u8(data), data.size());
    }
    lineText(rc == 0 ? "successful response\n" : "failed to apply!\n");
    // These four settings are followed by a video processor restart on models without the library
    // radio. The log line is already out, so the restart's own result is not shown.
    const bool applies = id == RadioApiId::RegionSet || id == RadioApiId::ChannelOptionSet
                         || id == RadioApiId::RegionBandSet || id == RadioApiId::ChannelListSet;
    if (applies && !library())
        controllerCommand(CmdVideoProcessorRestart, QByteArray(), VideoRestartTimeoutMs);
}

// Shares the API pass-through with the non-library side of apiCmd, but prints answers in decimal
// and labels reads "apicmd". Models without the library radio get a success line with no value,
// and nothing is sent to them.
void ConsoleRun::macCmd()
{
    if (!command.write) {
        for (quint16 id : command.targets) {
            const QString head = quoted(QStringLiteral("apicmd %1").arg(id));
            if (!library()) {
                log(head + QStringLiteral("successful response\n"));
                continue;
            }
            quint8 answer[RadioAnswerBuffer];
            int length = sizeof answer;
            if (w->pylo_api_get_via_controller(handle, id, nullptr, 0, answer, &length) != 0)
                log(head + QStringLiteral("failed to respond!\n"));
            else
                log(head + QStringLiteral("successful response") + decimalValues(answer, length, " = ")
                    + QStringLiteral("\n"));
        }
        return;
    }
    if (!library()) {
        lineText("successful response\n");
        return;
    }
    const QByteArray& data = command.bytes;
    int rc = 1;
    // The wrapper takes five bytes from the API limit, leaving RadioMaxPayload - 3 - 5 =
    // RadioMaxPayload - 8 for data. Longer data is not sent and is logged as not applied.
    if (data.size() <= ApiDataLimit - LibraryWrapHeader)
        rc = w->pylo_api_set_via_controller(handle, command.target, u8(data), data.size());
    lineText(rc == 0 ? "successful response\n" : "failed to apply!\n");
    // Unlike apiCmd, the restart here does not depend on the id.
    controllerCommand(CmdVideoProcessorRestart, QByteArray(), VideoRestartTimeoutMs);
}

void ConsoleRun::fpgaReset()
{
    const QString head = quoted(QStringLiteral("fpgareset"));
    // The model test comes first, so a unit without the library radio is sent nothing and the
    // request is logged as failed.
    if (library() && controllerCommand(CmdVideoProcessorRestart, QByteArray(), VideoRestartTimeoutMs) == 0)
        log(head + QStringLiteral("successful response"));
    else
        log(head + QStringLiteral("failed to respond!\n"));
}

void ConsoleRun::osdName()
{
    // Through the controller the name is handled for transmitters alone; over the radio link the
    // side is not checked.
    if (controller && !transmitter()) {
        lineText("failed to respond!\n");
        return;
    }
    if (command.write) {
        QByteArray name = command.osdName.left(OsdNameSize);
        // The send calls are told to take OsdNameSize bytes, so a shorter array would be read past
        // its end. A 5-byte name gets 25 zero bytes; a full 30-byte name gets none and so has no
        // terminator.
        name.append(QByteArray(OsdNameSize - name.size(), '\0'));
        int rc;
        if (!controller) {
            rc = w->pylo_set_osd_name(name.constData(), OsdNameSize);
        } else if (api()) {
            rc = w->pylo_api_set_via_controller(handle, RadioApiId::OsdNameSet, u8(name), OsdNameSize);
            // Restarts the video processor after an accepted name only; the line logged below
            // still reports the name write, not the restart.
            if (rc == 0)
                controllerCommand(CmdVideoProcessorRestart, QByteArray(), VideoRestartTimeoutMs);
        } else {
            rc = w->pylo_set_osd_name_via_controller(name.constData(), OsdNameSize);
        }
        lineText(rc == 0 ? "successful response\n" : "failed to respond!\n");
        return;
    }
    quint8 name[OsdNameSize] = {};
    int length = OsdNameSize;
    // Nonzero at the start so that the retry loop on the radio link is entered.
    int rc = 1;
    if (controller && api()) {
        rc = w->pylo_api_get_via_controller(handle, RadioApiId::OsdNameGet, nullptr, 0, name, &length);
    } else if (controller) {
        rc = w->pylo_get_osd_name_via_controller(name, &length);
    } else {
        // Stops at the first success, or after four failures with the last error in rc. The
        // capacity is restored before each try because a failed one may have changed it.
        for (int attempt = 0; attempt < NameReadTries && rc != 0; ++attempt) {
            length = OsdNameSize;
            rc = w->pylo_get_osd_name(name, &length);
        }
    }
    if (rc != 0) {
        lineText("failed to respond!\n");
        return;
    }
    QString text = quoted(command.line) + QStringLiteral("successful response");
    // An empty answer is still a success, logged without a value. Otherwise the text ends at the
    // first NUL: "CAM" followed by 27 zero bytes prints three characters.
    if (length > 0) {
        // The buffer need not hold a NUL: print its 30 bytes at most.
        const int shown = int(qstrnlen(reinterpret_cast<const char*>(name), size_t(qMin(length, OsdNameSize))));
        text += QStringLiteral(" = ") + QString::fromUtf8(reinterpret_cast<const char*>(name), shown);
    }
    log(text + QStringLiteral("\n"));
}

} // namespace

// The temporary object does all its work inside this statement, so the call returns after the last
// exchange and keeps its thread busy until then.
int PyloCommsThread::sendMessageController(const QString& text)
{
    ConsoleRun(this, text, true).run();
    return 0;
}

// Differs from the controller entry point in the flag alone, which also narrows the keywords that
// run() accepts.
int PyloCommsThread::sendMessageRadio(const QString& text)
{
    ConsoleRun(this, text, false).run();
    return 0;
}
