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

// Given in seconds because pylo_radio_send, pylo_write_raw and await() take seconds; the constants
// ending in Ms go to calls that take milliseconds, so the two kinds must not be swapped.
constexpr int SendSeconds = 10;
constexpr int AnswerSeconds = 10;
// Bounds just the first block request of a chip image. The wait for the chip's bootloader to start
// and the requests after the first block use the longer limit below.
constexpr int FirstBlockSeconds = 20;
constexpr int LongWaitSeconds = 300;
// A long wait looks for a stop request at least this often.
constexpr int ReadSliceMs = 1000;
constexpr int PassThroughMs = 7000;
constexpr int AppUpgradeCommandMs = 8000;
constexpr int SecondRadioCommandMs = 5000;
// Used in several places: after a restart line, before and after a script's download, and after
// the module has been sent into its bootloader.
constexpr int ScriptPauseMs = 2000;
// A storage script waits this long before its first line. Through the controller the shorter
// bracket pause comes on top, so about 10 seconds pass before anything is read or written.
constexpr int StorageSettleMs = 9000;
constexpr int StorageBracketPauseMs = 1000;
constexpr int ReconnectTries = 5;
constexpr int ReconnectPauseMs = 2000;
// Room for one cell's bytes when a script saves it. The length reported back is held to this size
// before the bytes are copied.
constexpr int StorageReadCapacity = 64;

// Two tries at most. The second result is the one returned, so 0 means that one of them succeeded,
// and a failure code is that of the last try.
int passThroughOnWithRetry(PyloCommsThread& w)
{
    if (w.pylo_passthrough_on(w.deviceHandle, PassThroughMs) == 0)
        return 0;
    return w.pylo_passthrough_on(w.deviceHandle, PassThroughMs);
}

// Shared by the write-back and the single-cell write, so both report a failed cell with the same
// cause, for example "storage cell 12 write not confirmed".
QString cellNotWritten(quint16 cell)
{
    return QStringLiteral("storage cell %1 write not confirmed").arg(cell);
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
    // `total` is the byte count that progress is scaled to and `fileId` the request bit it is
    // reported under. The worker is held by reference and must outlive the run; the entry points
    // below meet this by using each run as a temporary within one call.
    RadioUpgradeRun(PyloCommsThread& worker, qint64 total, int fileId)
        : w(worker), m_total(total), m_fileId(fileId)
    {
    }

    StepOutcome appDownload(const QByteArray& text);
    StepOutcome appScriptController(const QByteArray& image, const QString& script);
    StepOutcome appScriptRadio(const QByteArray& image, const QString& script);
    StepOutcome storageScript(const QString& script);
    StepOutcome storageScriptViaController(const QString& script);
    StepOutcome chipImage(const QByteArray& image);

private:
    // NoAnswer covers a passed deadline, a failed transfer and an answer the scanner rejects.
    // StopRequested is kept apart so that a caller can report a stopping worker instead of a
    // silent radio.
    enum Await { Answered, NoAnswer, StopRequested };

    // What a script's lines hand on to each other and to the caller: runLine fills it in,
    // runScript leaves its loop once `ended` is set, and the script routines build their outcome
    // from it afterwards.
    struct ScriptRun {
        ScriptKind kind = ScriptKind::Storage;
        // Set by the two application script routines before the script runs. The argument is true
        // when a script line asks for the download and false when the routine makes it after a
        // script that had no such line.
        std::function<StepOutcome(bool fromLine)> download;
        // Cell number to the bytes read from it. It lasts for one script run, so a write-back can
        // restore only what the same script read earlier.
        QMap<quint16, QByteArray> saved;
        StepOutcome last;        // of the last device operation
        // Set even when the download failed, so that the routine after the script does not start a
        // second one.
        bool downloaded = false;
        StepOutcome downloadResult;
        bool ended = false;      // the script may not go on
        // Means something only once `ended` is set.
        StepOutcome endResult;
    };

    void progress(int perMille);
    // The window cancels by clearing the pending upgrades, so an empty mask in the middle of a run
    // means it is no longer wanted. This is separate from stopPending(), which concerns the whole
    // worker.
    bool cancelled() const { return w.pendingUpgradeMask() == 0; }
    int send(quint8 command, const QByteArray& payload = QByteArray());
    Await await(quint8 echo, quint8* out, int* length, int seconds);
    StepOutcome stopped(const char* where);
    // The end of an exchange that was not answered: a stop, or `what` not answered.
    StepOutcome unanswered(Await how, const char* where, const QString& what);
    // A pass-through command's result.
    static StepOutcome passThrough(const char* what, int rc);

    StepOutcome startFirmwareUpdate();
    StepOutcome sendHexLines(const QByteArray& text, int from, int base, int span);
    StepOutcome refuseBootloaderRefresh(int versionA, int versionB);
    StepOutcome refreshBootloader(const QByteArray& copy, int side);
    bool reconnectAfterBootloaderEntry(const FollowedUnit& module);

    void runScript(const QString& script, ScriptRun& run);
    void runLine(const QString& line, ScriptRun& run);
    void failLine(const ScriptRun& run, const QString& operation);
    StepOutcome withRetry(const ScriptRun& run, const QString& operation, const QString& cause,
                          const std::function<int()>& call);

    StepOutcome chipFail(const char* line, const QString& cause, const char* debugText = nullptr);
    Await awaitBlockRequest(int seconds, int* bytes);
    StepOutcome sendChipPart(const QByteArray& image, qint64 offset, qint64 length, int base, int span,
                             const char* part, const char* recvLine, const char* recvDebug, const char* sendLine);

    PyloCommsThread& w;
    qint64 m_total;
    int m_fileId;
    // No real per-mille value, so the first progress(0) is reported and not taken for a repeat.
    int m_perMille = -1;
};

// Turns a per-mille step into bytes of the total: at 350 with a total of 200000, it reports 70000.
// A repeated value is dropped, so a download with thousands of records gives at most about one
// signal per step instead of one per record.
void RadioUpgradeRun::progress(int perMille)
{
    if (perMille == m_perMille)
        return;
    m_perMille = perMille;
    emit w.upgradeProgess(m_total * perMille / 1000, m_total, m_fileId);
}

// Only sends; a non-zero result means the frame did not go out. Whoever needs the radio's answer
// calls await() with the same command code, or with the code of the answer expected.
int RadioUpgradeRun::send(quint8 command, const QByteArray& payload)
{
    QByteArray frame = buildRadioFrame(command, payload);
    return w.pylo_radio_send(w.deviceHandle, radioFrameBytes(frame), SendSeconds);
}

// The answer echoing `echo`, read in slices so that a stop request ends even the
// longest wait. `out` gets at most *length bytes, and *length the bytes copied.
RadioUpgradeRun::Await RadioUpgradeRun::await(quint8 echo, quint8* out, int* length, int seconds)
{
    // One scanner serves the whole wait, so an answer spread over several reads is still put
    // together. Creating it inside the loop would lose the part already received.
    RadioAnswerScanner scanner(echo);
    // Fixed once for the whole wait, so time-outs of single slices and incomplete answers do not
    // extend it. With 10 seconds asked there are about ten slices of 1000 ms, and with 300 ms left
    // the last read is cut to 300 ms.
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
        // Only this slice is over, not the wait: going round again checks for a stop request first
        // and then the deadline.
        if (rc == UsbErrorTimeout)
            continue;
        // Any other USB error ends the wait at once. The caller sees it as a missing answer and
        // cannot tell the two apart.
        if (rc != 0)
            return NoAnswer;
        switch (scanner.feed(read, got)) {
        case RadioAnswerScanner::NeedMore:
            continue;
        case RadioAnswerScanner::Answer: {
            const QByteArray payload = scanner.payload();
            // A null or negative length gives no room, so nothing is copied; callers that only
            // need to know that the answer arrived pass null for both.
            const int capacity = length ? qMax(*length, 0) : 0;
            const int n = qMin(payload.size(), capacity);
            if (out && n > 0)
                std::memcpy(out, payload.constData(), size_t(n));
            // Written only when an answer arrived. After NoAnswer or StopRequested the caller's
            // value is still the capacity it passed in, so it must not be read as a byte count.
            if (length)
                *length = n;
            return Answered;
        }
        default:
            return NoAnswer;
        }
    }
}

// A stop travels back as an ordinary failed outcome, so callers need no third case; only the
// cause, such as "stopped (erase)", shows the difference.
StepOutcome RadioUpgradeRun::stopped(const char* where)
{
    qCDebug(lcUpgrade).noquote() << QStringLiteral("Radio upgrade stopped (%1)").arg(QLatin1String(where));
    return StepOutcome::failed(QStringLiteral("stopped (%1)").arg(QLatin1String(where)));
}

// Call it only when the answer did not come, since anything other than a stop is turned into "not
// answered".
StepOutcome RadioUpgradeRun::unanswered(Await how, const char* where, const QString& what)
{
    return how == StopRequested ? stopped(where) : StepOutcome::failed(what + QStringLiteral(" not answered"));
}

// Keeps the exchange's result code in the outcome beside the text, so the caller can still see
// which failure it was.
StepOutcome RadioUpgradeRun::passThrough(const char* what, int rc)
{
    return rc == 0 ? StepOutcome::done()
                   : StepOutcome::failed(PyloCommsThread::exchangeFailure(QLatin1String(what), rc), rc);
}

// ---- application download ----

// 0x8C, and the erase-done answer unless it came in the same packet.
StepOutcome RadioUpgradeRun::startFirmwareUpdate()
{
    // Two answers are needed before any record may be sent: the echo of the start command and the
    // report that the erase is done. Each has its own ten seconds, so the step can take about
    // twenty before it fails.
    if (send(RadioBootloaderStart) != 0)
        return StepOutcome::failed(QStringLiteral("firmware update start not sent"));
    quint8 answer[RadioAnswerCapacity];
    int length = sizeof answer;
    const Await started = await(RadioBootloaderStart, answer, &length, AnswerSeconds);
    if (started == StopRequested)
        return stopped("firmware update start");
    if (started != Answered) {
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_BL_FWU_START";
        return StepOutcome::failed(QStringLiteral("firmware update start not answered"));
    }
    // await() has set the length to the payload bytes copied. A payload of four with the
    // erase-done code at index 1 already carries the second answer; waiting for it again would run
    // into the time-out and fail a good start.
    if (length == 4 && answer[1] == RadioEraseDone)
        return StepOutcome::done();
    const Await erased = await(RadioEraseDone, nullptr, nullptr, AnswerSeconds);
    if (erased == StopRequested)
        return stopped("erase");
    if (erased != Answered) {
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_BL_ERASE_DONE";
        return StepOutcome::failed(QStringLiteral("erase not confirmed"));
    }
    return StepOutcome::done();
}

// Records from offset `from` to the end-of-file record or the end of the text, one
// answered 0x8E frame per data record; progress runs from `base` over `span` per mille.
StepOutcome RadioUpgradeRun::sendHexLines(const QByteArray& text, int from, int base, int span)
{
    const qint64 size = text.size();
    int pos = from;
    while (pos < text.size()) {
        // Records are split at line feeds only, so a carriage return before one stays in the
        // record handed on. A last line without a line feed runs to the end of the text.
        const int lf = text.indexOf('\n', pos);
        const int end = lf < 0 ? text.size() : lf;
        // Negative means refused or not sent, 0 means a frame went out and must be answered, and 1
        // is the end-of-file record. Another positive result needs no answer, and the loop simply
        // moves to the next line.
        const int result = w.pylo_send_hex_record(text.mid(pos, end - pos));
        if (result < 0) {
            qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE record at offset %1 refused or not sent (%2)")
                                      .arg(pos)
                                      .arg(result);
            return StepOutcome::failed(
                QStringLiteral("record at offset %1 refused or not sent (%2)").arg(pos).arg(result));
        }
        // The next record waits until this one is echoed, so one frame at most is under way and a
        // failure can be tied to its offset in the text.
        if (result == 0) {
            const Await answer = await(RadioHexRecord, nullptr, nullptr, AnswerSeconds);
            if (answer == StopRequested)
                return stopped("records");
            if (answer != Answered) {
                qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE FAILED TO RECV record at offset %1").arg(pos);
                return StepOutcome::failed(QStringLiteral("record at offset %1 not answered").arg(pos));
            }
        }
        if (result == 1)
            return StepOutcome::done();
        // Steps over the line feed. Without one the position becomes the text size, which ends the
        // loop.
        pos = lf < 0 ? text.size() : lf + 1;
        // Looked at after each record, once its answer is in, so a cancelled download does not
        // leave an exchange half done. The offset reported is that of the next record.
        if (cancelled())
            return StepOutcome::failed(QStringLiteral("cancelled at offset %1").arg(pos));
        if (w.stopPending())
            return stopped("records");
        // With base 400 and span 550, offset 500 of 1000 gives 400 + 275 = 675. The product is
        // made in 64 bits: 550 times an offset of 4000000 is 2200000000, which no longer fits a
        // 32-bit int.
        progress(int(base + span * qint64(pos) / qMax<qint64>(size, 1)));
    }
    return StepOutcome::done();
}

// Without a real bootloader to write, the module keeps the one it has: nothing is
// erased or written, and a restart takes it back to the application it still holds.
StepOutcome RadioUpgradeRun::refuseBootloaderRefresh(int versionA, int versionB)
{
    // The middle part is shown as "x" because only the first and third bytes of the version answer
    // are kept: 1 and 4 give "1.x.4".
    const QString version = QStringLiteral("%1.x.%2").arg(versionA).arg(versionB);
    emit w.sendDebugOutput(QStringLiteral("Upgrade Status - This edition cannot refresh this unit's radio "
                                          "bootloader (version %1), which the radio application needs; "
                                          "nothing was written to the radio\n")
                               .arg(version));
    qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE refused: radio bootloader %1 needs a refresh and this "
                                         "build has no radio bootloader image")
                              .arg(version);
    // The result is not looked at, because the outcome is a failure in either case and its cause
    // should remain the missing image.
    w.pylo_mirano_system_restart(w.deviceHandle, false);
    return StepOutcome::failed(
        QStringLiteral("radio bootloader %1 needs a refresh this build has no image for").arg(version));
}

// Must follow a confirmed startFirmwareUpdate(), since it begins with records at once. It sends
// the bootloader image, closes the download, restarts the module and then starts a second update,
// which leaves the radio where appDownload needs it for the application's records.
StepOutcome RadioUpgradeRun::refreshBootloader(const QByteArray& copy, int side)
{
    // The image's first line is not sent; the records begin after its line feed. If there is no
    // line feed at all, the start offset equals the size and no record goes out.
    const int firstLf = copy.indexOf('\n');
    qCDebug(lcUpgrade) << "APP UPGRADE refreshing the radio bootloader for side" << side;
    // Each download starts without the upper address of the one before.
    resetHexUpperAddress();
    const StepOutcome records = sendHexLines(copy, firstLf < 0 ? copy.size() : firstLf + 1, 200, 100);
    if (!records.ok())
        return records;
    if (send(RadioRecordsEnd) != 0)
        return StepOutcome::failed(QStringLiteral("records end not sent"));
    const Await ended = await(RadioRecordsEnd, nullptr, nullptr, AnswerSeconds);
    if (ended != Answered)
        return unanswered(ended, "bootloader end", QStringLiteral("records end"));
    progress(350);
    if (w.pylo_mirano_system_restart(w.deviceHandle, false) != 0)
        return StepOutcome::failed(QStringLiteral("restart failed"));
    // The value is not used further. The exchange is made to see that the module answers again
    // after its restart, before a new update is started on it.
    int newSide = 0;
    if (w.pylo_get_side(&newSide) != 0)
        return StepOutcome::failed(QStringLiteral("side not answered after the restart"));
    // The first start was used up by the bootloader's own records and the restart, so the
    // application needs its own start and erase.
    const StepOutcome started = startFirmwareUpdate();
    if (!started.ok())
        return started;
    progress(400);
    return StepOutcome::done();
}

// For a directly attached module only. `module` must have been noted before the bootloader entry
// was sent. The old link is dropped first, then the module is looked for with a limited number of
// tries; false means it was not found again.
bool RadioUpgradeRun::reconnectAfterBootloaderEntry(const FollowedUnit& module)
{
    qCDebug(lcUpgrade) << "disconnectFromMirano";
    if (w.isConnected())
        w.dropRadioLink(true, true);
    qCDebug(lcUpgrade) << "connectingToMirano";
    if (!w.reconnectRestartedRadio(module, ReconnectTries, ReconnectPauseMs))
        return false;
    qCDebug(lcUpgrade) << "connectToMirano";
    return true;
}

// Needs a link that reaches the radio, directly or with the controller's pass-through on. Up to
// 100 per mille it checks the image and enters the bootloader, up to 200 it reads the version and
// erases, up to 400 it refreshes the bootloader if needed, and up to 950 it sends the records.
// Closing the download and the restart make up the rest.
StepOutcome RadioUpgradeRun::appDownload(const QByteArray& text)
{
    progress(0);
    // A damaged image is refused before the radio leaves its application.
    int badLine = 0;
    HexLineFault fault = HexLineFault::None;
    if (!hexTextIsSound(text, &badLine, &fault)) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("APP UPGRADE image refused: line %1 is not a sound record (%2)")
                                  .arg(badLine)
                                  .arg(hexLineFaultText(fault));
        return StepOutcome::failed(QStringLiteral("image refused: line %1 is not a sound record (%2)")
                                       .arg(badLine)
                                       .arg(hexLineFaultText(fault)));
    }

    // These models get a storage restore first. They are not asked for their side or bootloader
    // version later on, so a bootloader refresh is not considered for them.
    const bool api = modelFeatures(w.modelInfo().model).apiRadio;
    if (api) {
        if (send(RadioApiStorageRestore) != 0)
            return StepOutcome::failed(QStringLiteral("storage restore not sent"));
        const Await restored = await(RadioApiStorageRestore, nullptr, nullptr, AnswerSeconds);
        if (restored == StopRequested)
            return stopped("storage restore");
        // A missing answer is only logged and the download goes on, whereas a command that could
        // not be sent, or a stop, ends it.
        if (restored != Answered)
            qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV VQ_PLMX_API_CMD_STORAGE_RESTORE";
    }

    w.pylo_debug_set(w.deviceHandle, false);
    w.pylo_clear_cmd();

    qCDebug(lcUpgrade) << "EXEC_BOOTLOADER";
    // A directly attached module leaves USB for its bootloader, which does not say its
    // side: only its place tells it.
    const bool direct = w.usbCommsMode() == UsbCommsRadio;
    // Taken before the entry command goes out, because the module may be gone from USB right after
    // it. Through the controller the USB link stays as it is, and the empty value is not used.
    const FollowedUnit module = direct ? w.followLinkedUnit(UnitRole::RadioModule) : FollowedUnit();
    if (send(RadioEnterBootloader) != 0)
        return StepOutcome::failed(QStringLiteral("bootloader entry not sent"));
    const Await entered = await(RadioEnterBootloader, nullptr, nullptr, AnswerSeconds);
    if (entered == StopRequested)
        return stopped("bootloader entry");
    // Not fatal by itself: the exchanges that follow in the bootloader have to be answered, and
    // the download fails there if they are not.
    if (entered != Answered)
        qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV EXEC_BOOTLOADER";
    progress(100);

    if (direct && !reconnectAfterBootloaderEntry(module))
        return StepOutcome::failed(QStringLiteral("not back after entering its bootloader"));
    if (!w.sleepUnlessStopped(ScriptPauseMs))
        return stopped("bootloader start");

    int side = 0;
    int versionA = 0;
    int versionB = 0;
    if (!api) {
        // The side is asked for twice at most, with the link cleared before each try, so that one
        // stray answer left from the switch to the bootloader does not end the upgrade.
        w.pylo_clear_cmd();
        if (w.pylo_get_side(&side) != 0) {
            w.pylo_clear_cmd();
            if (w.pylo_get_side(&side) != 0) {
                qCDebug(lcUpgrade) << "pylo_get_side fail";
                return StepOutcome::failed(QStringLiteral("side not answered"));
            }
        }
        if (send(RadioBootloaderVersion) != 0)
            return StepOutcome::failed(QStringLiteral("bootloader version not sent"));
        quint8 version[RadioAnswerCapacity];
        int length = sizeof version;
        const Await answered = await(RadioBootloaderVersion, version, &length, AnswerSeconds);
        if (answered == StopRequested)
            return stopped("bootloader version");
        if (answered != Answered) {
            qCDebug(lcUpgrade) << "APP UPGRADE FAILED TO RECV BOOTLOADER VERSION";
            return StepOutcome::failed(QStringLiteral("bootloader version not answered"));
        }
        // A shorter answer leaves both numbers at 0, which the test below takes as needing a
        // refresh. By that test 1.x.9 and 2.x.5 need one, while 2.x.6 does not: the first number
        // must be above 1 and the last above 5.
        if (length >= 3) {
            versionA = version[0];
            versionB = version[2];
        }
    }

    // Decided before the erase, so a refresh this build cannot make leaves the radio whole.
    const bool refresh = !api && (versionA <= 1 || versionB <= 5);
    QByteArray bootloader;
    if (refresh) {
        // Fetched while nothing has been erased yet, because an empty image leads to the refusal.
        // The side answered above picks which image is used.
        bootloader = radioBootloaderImageFor(side == SideRx);
        if (bootloader.isEmpty())
            return refuseBootloaderRefresh(versionA, versionB);
    }

    // The first step that erases. The checks that can refuse the image or the bootloader version
    // stand above it and must stay there, or a refusal would leave the radio without its
    // application.
    const StepOutcome started = startFirmwareUpdate();
    if (!started.ok())
        return started;
    progress(200);

    if (refresh) {
        const StepOutcome refreshed = refreshBootloader(bootloader, side);
        if (!refreshed.ok())
            return refreshed.within(QStringLiteral("bootloader refresh"));
    }

    // In Intel HEX an extended address record holds for the records after it until another one
    // replaces it. One left from the bootloader image or an earlier download would shift the
    // application's first records to wrong addresses.
    resetHexUpperAddress();
    const StepOutcome records = sendHexLines(text, 0, 400, 550);
    if (!records.ok())
        return records;

    // Sent in this order, each answered before the next goes out. The names serve for the failure
    // text, such as "application end not sent".
    static const struct {
        quint8 command;
        const char* what;
    } ends[] = {{RadioRecordsEnd, "records end"}, {RadioAppEnd, "application end"}};
    for (const auto& end : ends) {
        if (send(end.command) != 0)
            return StepOutcome::failed(QLatin1String(end.what) + QStringLiteral(" not sent"));
        const Await answer = await(end.command, nullptr, nullptr, AnswerSeconds);
        if (answer != Answered)
            return unanswered(answer, "download end", QLatin1String(end.what));
    }
    if (w.pylo_mirano_system_restart(w.deviceHandle, true) != 0)
        return StepOutcome::failed(QStringLiteral("restart failed"));
    // The full total is reported only after the restart succeeded; the records alone end at 950
    // per mille.
    emit w.upgradeProgess(m_total, m_total, m_fileId);
    return StepOutcome::done();
}

// ---- upgrade scripts ----

void RadioUpgradeRun::failLine(const ScriptRun& run, const QString& operation)
{
    // Only tells the window, in the wording that belongs to the script's kind. Whether the script
    // goes on is decided by the caller.
    emit w.sendDebugOutput(scriptFailureLine(run.kind, operation));
}

// One try, and one more after a failure line; a second failure gives the line again
// and fails with `cause`.
StepOutcome RadioUpgradeRun::withRetry(const ScriptRun& run, const QString& operation, const QString& cause,
                                       const std::function<int()>& call)
{
    int rc = call();
    if (rc != 0) {
        failLine(run, operation);
        rc = call();
        if (rc != 0)
            failLine(run, operation);
    }
    // The code is that of the second try. A success there counts as done, although the failure
    // line of the first try has already been shown.
    return rc == 0 ? StepOutcome::done() : StepOutcome::failed(cause, rc);
}

// Carries out one line and leaves its outcome in `run`: restores, restarts and cell operations go
// into `last`, a download into its own result. A failed line does not stop the script by itself;
// only setting `ended` does.
void RadioUpgradeRun::runLine(const QString& line, ScriptRun& run)
{
    const ScriptStatement statement = parseScriptLine(line, run.kind);
    switch (statement.action) {
    case ScriptStatement::Nothing:
        return;
    case ScriptStatement::Restore:
        run.last = withRetry(run, QStringLiteral("pylo_storage_restore"), QStringLiteral("storage restore not confirmed"),
                             [&] { return w.pylo_storage_restore(); });
        return;
    case ScriptStatement::Restart: {
        // All three must hold: the line allows it, the model has the feature, and the system is of
        // the Windows 8 family. Otherwise the restart is made with false.
        const bool announce = statement.restartMayAnnounce && modelFeatures(w.modelInfo().model).cableReplugRestart
                              && isWindows8Family();
        const int rc = w.pylo_mirano_system_restart(w.deviceHandle, announce);
        run.last = rc == 0 ? StepOutcome::done() : StepOutcome::failed(QStringLiteral("restart failed"), rc);
        if (rc != 0)
            failLine(run, QStringLiteral("pylo_mirano_system_restart"));
        // A module that did not come back leaves nothing to run the rest of the script on.
        if (rc != 0 && w.usbCommsMode() != UsbCommsController && !w.isConnected()) {
            run.ended = true;
            run.endResult = StepOutcome::failed(QStringLiteral("the radio module did not come back after its restart"), rc);
            return;
        }
        // Returning early is enough here: runScript looks for the stop request before the next
        // line and once more after the last.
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
            // A read that succeeded but gave no bytes is tried again too, though without a failure
            // line. If the second read is empty as well, the cell counts as read but nothing is
            // saved for it.
            if (rc != 0 || length <= 0) {
                length = sizeof bytes;
                rc = w.pylo_storage_get(cell, bytes, &length);
                if (rc != 0)
                    failLine(run, operation);
            }
            run.last = rc == 0 ? StepOutcome::done()
                               : StepOutcome::failed(QStringLiteral("storage cell %1 not read").arg(cell), rc);
            // Holds the reported length within the buffer before it is used for the copy: 80 would
            // become 64, and a negative length 0.
            length = qBound(0, length, int(sizeof bytes));
            // Only a good read replaces what is saved, so a later failed read of the same cell
            // keeps the bytes from the earlier one.
            if (rc == 0 && length > 0)
                run.saved.insert(cell, QByteArray(reinterpret_cast<const char*>(bytes), length));
        }
        return;
    case ScriptStatement::WriteBack:
        for (quint16 cell : statement.cells) {
            // A cell that was not read, or was read empty, is left alone, so the write-back cannot
            // replace its content with nothing. The last outcome stays unchanged as well.
            if (!run.saved.contains(cell))
                continue;
            const QByteArray bytes = run.saved.value(cell);
            run.last = withRetry(run, QStringLiteral("pylo_storage_set(%1)").arg(cell), cellNotWritten(cell), [&] {
                return w.pylo_storage_set(cell, reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
            });
        }
        return;
    case ScriptStatement::UpgradeApp:
        // Marked before the call, so the download counts as made whatever comes of it.
        run.downloaded = true;
        run.downloadResult = run.download(true);
        if (!run.downloadResult.ok()) {
            failLine(run, QStringLiteral("pylo_update_app_array"));
            // Without the link there is nothing left to run the script on.
            if (statement.endsWhenLinkLost && !w.isConnected()) {
                run.ended = true;
                run.endResult = StepOutcome::failed(run.downloadResult.cause);
            }
        }
        return;
    case ScriptStatement::WriteCell: {
        // Uses just the first cell, so the parser must supply at least one for this action;
        // first() may not be called on an empty list.
        const quint16 cell = statement.cells.first();
        const QByteArray& bytes = statement.bytes;
        run.last = withRetry(run, QStringLiteral("pylo_storage_set(%1)").arg(cell), cellNotWritten(cell), [&] {
            return w.pylo_storage_set(cell, reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
        });
        return;
    }
    }
}

// Runs the lines in order until one ends the script or a stop is requested. Callers must look at
// `ended` first: when it is set, `endResult` says why and the remaining lines were not run.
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
        // Only storage scripts report progress by line and look for a cancel between lines. In the
        // application scripts the download does both itself.
        if (run.kind == ScriptKind::Storage) {
            if (cancelled()) {
                run.ended = true;
                run.endResult = StepOutcome::failed(QStringLiteral("cancelled after line %1").arg(i + 1));
                return;
            }
            // After line index i of n it reports i/n of the text: with 1000 characters and 4
            // lines, the second line gives 250. The full length is therefore not reached here; the
            // storage routines report it at the end.
            emit w.upgradeProgess(length * i / lines.size(), length, UpgradeRequestBits::Storage);
        }
    }
    // Catches a stop that came during the last line, for example one that cut its pause short; the
    // loop would otherwise end as if the script had run through.
    if (w.stopPending()) {
        run.ended = true;
        run.endResult = stopped("script");
    }
}

// The script's lines are meant for the radio, so pass-through is on around them. It is switched
// off for the one command to the controller inside the download, on again for the records, and off
// at the end whatever happened.
StepOutcome RadioUpgradeRun::appScriptController(const QByteArray& image, const QString& script)
{
    const StepOutcome on = passThrough("pass-through on", w.pylo_passthrough_on(w.deviceHandle, PassThroughMs));
    if (!on.ok())
        return on;

    ScriptRun run;
    run.kind = ScriptKind::AppController;
    // The controller is told of the download with its pass-through off.
    run.download = [&](bool) {
        passThroughOffWithRetry(w);
        w.pylo_send_cmd(w.deviceHandle, CmdRadioAppUpgrade, nullptr, 0, nullptr, nullptr, AppUpgradeCommandMs);
        if (!w.sleepUnlessStopped(ScriptPauseMs))
            return stopped("download");
        // Back on before the download, because its frames must reach the radio and not the
        // controller.
        passThroughOnWithRetry(w);
        const StepOutcome downloaded = appDownload(image);
        w.sleepUnlessStopped(ScriptPauseMs);
        w.pylo_clear_cmd();
        return downloaded;
    };
    runScript(script, run);
    // A script without an upgrade line still gets its download, after its last line. One that was
    // ended early does not, since the link may be gone or the worker stopping.
    if (!run.downloaded && !run.ended) {
        run.downloadResult = run.download(false);
        if (!run.downloadResult.ok())
            failLine(run, QStringLiteral("pylo_update_app_array"));
    }

    // Reached after failures too, so a failed script or download does not leave the controller
    // passing everything through. Switching off is tried a second time after clearing the link
    // again.
    w.pylo_clear_cmd();
    int off = w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
    if (off != 0) {
        w.pylo_clear_cmd();
        off = w.pylo_passthrough_off(w.deviceHandle, PassThroughMs);
    }
    // The earliest reason wins: why the script ended, then the download's failure, and the
    // pass-through result only when both were fine.
    if (run.ended && !run.endResult.ok())
        return run.endResult;
    if (!run.downloadResult.ok())
        return run.downloadResult;
    return passThrough("pass-through off", off);
}

StepOutcome RadioUpgradeRun::appScriptRadio(const QByteArray& image, const QString& script)
{
    ScriptRun run;
    run.kind = ScriptKind::AppRadio;
    run.download = [&](bool fromLine) {
        if (!w.sleepUnlessStopped(ScriptPauseMs))
            return stopped("download");
        const StepOutcome downloaded = appDownload(image);
        w.sleepUnlessStopped(ScriptPauseMs);
        // Cleared only when more script lines may follow; the download made after the script has
        // no line behind it.
        if (fromLine)
            w.pylo_clear_cmd();
        return downloaded;
    };
    runScript(script, run);
    // Must come before the check for a missing download, or a stopped script or a lost module
    // would still be followed by one.
    if (run.ended)
        return run.endResult;
    if (!run.downloaded) {
        run.downloadResult = run.download(false);
        if (!run.downloadResult.ok())
            failLine(run, QStringLiteral("pylo_update_app_array"));
    }
    return run.downloadResult;
}

StepOutcome RadioUpgradeRun::storageScript(const QString& script)
{
    // Measured on the converted text, as runScript does, so that the total stays the same in all
    // the progress signals of the run.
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
    // The outcome of the last device operation. Failures of earlier lines show only in the failure
    // lines given to the window.
    return run.last;
}

StepOutcome RadioUpgradeRun::storageScriptViaController(const QString& script)
{
    const qint64 length = scriptText(script).size();
    emit w.upgradeProgess(0, length, UpgradeRequestBits::Storage);
    if (!w.sleepUnlessStopped(StorageBracketPauseMs))
        return stopped("storage script");
    const StepOutcome on = passThrough("pass-through on", w.pylo_passthrough_on(w.deviceHandle, PassThroughMs));
    if (!on.ok())
        return on;
    const StepOutcome result = storageScript(script);
    // Switched off whether or not the script succeeded, so the result is kept until after it. A
    // failure here is returned in place of the script's own result, because the controller may
    // still be passing through.
    const StepOutcome off = passThrough("pass-through off", w.pylo_passthrough_off(w.deviceHandle, PassThroughMs));
    if (!off.ok())
        return off;
    emit w.upgradeProgess(length, length, UpgradeRequestBits::Storage);
    return result;
}

// ---- radio chip image ----

StepOutcome RadioUpgradeRun::chipFail(const char* line, const QString& cause, const char* debugText)
{
    // `line` must end with a line feed: the window gets it as it is, while the log gets it with
    // the last character cut off, unless a separate debug text is given.
    const QString text = QString::fromLatin1(line);
    emit w.sendDebugOutput(text);
    qCDebug(lcUpgrade).noquote() << (debugText ? QString::fromLatin1(debugText) : text.chopped(1));
    return StepOutcome::failed(cause);
}

// A block request names the bytes wanted; none, or a frame too short to say, is no request.
RadioUpgradeRun::Await RadioUpgradeRun::awaitBlockRequest(int seconds, int* bytes)
{
    quint8 answer[RadioAnswerCapacity];
    int length = sizeof answer;
    const Await result = await(RadioBlockRequest, answer, &length, seconds);
    // The caller's byte count is set only when a usable request arrived and is untouched
    // otherwise.
    if (result != Answered)
        return result;
    // The size is little-endian: bytes 0x00 and 0x04 ask for 1024. Two bytes allow 65535 at most,
    // which the callers cut to what is left to send.
    const int wanted = length >= 2 ? answer[0] | (answer[1] << 8) : 0;
    if (wanted <= 0) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("MAC block request without a size (%1 payload bytes)").arg(length);
        return NoAnswer;
    }
    *bytes = wanted;
    return Answered;
}

// The chip's bootloader sets the pace: each round waits for a request, sends at most that many
// bytes and moves on, until the part is used up. The offset and length must lie within the image,
// which readChipImageParts checks before any part is sent.
StepOutcome RadioUpgradeRun::sendChipPart(const QByteArray& image, qint64 offset, qint64 length, int base,
                                          int span, const char* part, const char* recvLine, const char* recvDebug,
                                          const char* sendLine)
{
    const QString at = QStringLiteral("%1 at byte %2").arg(QLatin1String(part));
    qint64 sent = 0;
    while (sent < length) {
        int wanted = 0;
        const Await request = awaitBlockRequest(LongWaitSeconds, &wanted);
        if (request == StopRequested)
            return stopped("MAC blocks");
        if (request != Answered)
            return chipFail(recvLine, QStringLiteral("block request for the ") + at.arg(sent) + QStringLiteral(" not answered"),
                            recvDebug);
        // Never beyond the part's end, whatever the bootloader asks for.
        const int chunk = int(qMin<qint64>(wanted, length - sent));
        // `offset` is where the part's data begins in the image, and `sent` counts from there.
        const auto* data = reinterpret_cast<const quint8*>(image.constData() + offset + sent);
        if (w.pylo_write_raw(data, chunk, SendSeconds) != 0)
            return chipFail(sendLine, QStringLiteral("block of the ") + at.arg(sent) + QStringLiteral(" not sent"));
        sent += chunk;
        if (cancelled())
            return StepOutcome::failed(QStringLiteral("cancelled in the ") + at.arg(sent));
        // With base 300 and span 600, 500 of 1000 bytes give 600 per mille. The length cannot be 0
        // here, as the loop would not have been entered.
        progress(int(base + span * sent / length));
    }
    return StepOutcome::done();
}

// Sends the image in the order the chip's bootloader pulls it: the start payload, a first block,
// the part common to both sides, then the part for this side, and last a restart. Progress runs
// from 50 once the bootloader has started, over 100 to 300 and 300 to 900 for the parts, to the
// full total after the restart.
StepOutcome RadioUpgradeRun::chipImage(const QByteArray& image)
{
    progress(0);
    w.pylo_debug_set(w.deviceHandle, false);
    w.pylo_clear_cmd();

    const int model = w.modelInfo().model;
    int side = 0;
    if (modelFeatures(model).apiRadio)
        side = sideOfModel(model);
    else if (w.pylo_get_side(&side) != 0)
        return StepOutcome::failed(QStringLiteral("side not answered"));
    emit w.sendDebugOutput(QStringLiteral("MAC side is %1\n").arg(side));

    ChipImageParts parts;
    // Settled before the start command, so an image whose lengths do not add up is refused while
    // the radio still runs undisturbed. The offsets used below rely on this check.
    const ChipImageFault fault = readChipImageParts(image, &parts);
    if (fault != ChipImageFault::None) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("MAC image refused: its part lengths do not fit its size %1 (%2)")
                                  .arg(image.size())
                                  .arg(chipImageFaultText(fault));
        return StepOutcome::failed(QStringLiteral("image refused: its part lengths do not fit its size %1 (%2)")
                                       .arg(image.size())
                                       .arg(chipImageFaultText(fault)));
    }
    // An index into the part arrays. It goes into the start payload and later selects the data
    // sent, so both must use the same value.
    const int sidePart = chipSidePart(side);

    const QByteArray start = chipStartPayload(image, parts, sidePart, w.usbCommsMode() == UsbCommsRadio);
    if (send(RadioChipImageStart, start) != 0)
        return chipFail("Failing in MAC start cmd send\n", QStringLiteral("start not sent"));

    const Await started = await(RadioChipBootloaderStarted, nullptr, nullptr, LongWaitSeconds);
    if (started == StopRequested)
        return stopped("MAC bootloader start");
    if (started != Answered)
        return chipFail("Failing in Bootloader started cmd recv\n", QStringLiteral("bootloader start not answered"));
    progress(50);

    int wanted = 0;
    const Await first = awaitBlockRequest(FirstBlockSeconds, &wanted);
    if (first == StopRequested)
        return stopped("MAC first block");
    if (first != Answered)
        return chipFail("Failing in received data cmd recv\n", QStringLiteral("first block request not answered"));
    // The first block starts at part 3's header and is as long as asked, within the image.
    const int firstBytes = int(qMin<qint64>(wanted, image.size() - parts.header[2]));
    // This block is bounded by the end of the image and not of the part: with the header at 100 in
    // an image of 500 bytes, a request for 1024 sends 400.
    if (w.pylo_write_raw(reinterpret_cast<const quint8*>(image.constData() + parts.header[2]), firstBytes,
                         SendSeconds)
        != 0)
        return chipFail("Failing in daemon data cmd send\n", QStringLiteral("first block not sent"));

    if (parts.length[2] > 0) {
        const StepOutcome sent = sendChipPart(image, parts.data[2], parts.length[2], 100, 200, "first part",
                                              "Failing in  do recv\n", "Failing in first loop recv",
                                              "Failing in first loop send\n");
        if (!sent.ok())
            return sent;
    }
    qCDebug(lcUpgrade) << "Done with first while loop!";

    if (parts.length[sidePart] > 0) {
        const StepOutcome sent = sendChipPart(image, parts.data[sidePart], parts.length[sidePart], 300, 600,
                                              "side part", "Failing in second loop recv\n", nullptr,
                                              "Failing in second loop send\n");
        if (!sent.ok())
            return sent;
    }
    qCDebug(lcUpgrade) << "Done with second while loop!";

    progress(900);
    if (w.pylo_mirano_system_restart(w.deviceHandle, true) != 0)
        return chipFail("Failing in system restart\n", QStringLiteral("restart failed"));
    emit w.upgradeProgess(m_total, m_total, m_fileId);
    return StepOutcome::done();
}

// ---- the worker's entry points ----

StepOutcome PyloCommsThread::pylo_update_app_array(const QByteArray& text)
{
    // A fresh run for each call, so its progress starts again from nothing and the text's size is
    // the total that the signals count towards.
    return RadioUpgradeRun(*this, text.size(), UpgradeRequestBits::App).appDownload(text);
}

StepOutcome PyloCommsThread::runAppScriptController(const QByteArray& image, const QString& script)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::App).appScriptController(image, script);
}

StepOutcome PyloCommsThread::runAppScriptRadio(const QByteArray& image, const QString& script)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::App).appScriptRadio(image, script);
}

StepOutcome PyloCommsThread::runStorageScript(const QString& script)
{
    // The total stays 0 because storage scripts do not use the run's per-mille progress; they
    // report the script's own length directly.
    return RadioUpgradeRun(*this, 0, UpgradeRequestBits::Storage).storageScript(script);
}

StepOutcome PyloCommsThread::pylo_update_storage(const QString& script)
{
    return RadioUpgradeRun(*this, 0, UpgradeRequestBits::Storage).storageScriptViaController(script);
}

StepOutcome PyloCommsThread::pylo_update_mac_array(const QByteArray& image)
{
    return RadioUpgradeRun(*this, image.size(), UpgradeRequestBits::Mac).chipImage(image);
}

StepOutcome PyloCommsThread::pylo_update_mac_array_via_controller(const QByteArray& image)
{
    const int on = pylo_passthrough_on(deviceHandle, PassThroughMs);
    if (on != 0)
        return StepOutcome::failed(exchangeFailure(QStringLiteral("pass-through on"), on), on);
    pylo_clear_cmd();
    const StepOutcome result = pylo_update_mac_array(image);
    qCDebug(lcUpgrade) << "pylo_update_mac_array_via_controller: chip image result" << result.code;
    // Switched off even when the chip image failed. That failure is then returned first, and the
    // result of switching off matters only after a good upgrade.
    const int off = pylo_passthrough_off(deviceHandle, PassThroughMs);
    if (!result.ok())
        return result;
    return off == 0 ? StepOutcome::done()
                    : StepOutcome::failed(exchangeFailure(QStringLiteral("pass-through off"), off), off);
}

StepOutcome PyloCommsThread::pylo_update_dual(const QString& path)
{
    // The library's reader must not hold the IN endpoint while the upgrade runs.
    if (linklib::persistentOpen())
        setLibrarySession(deviceHandle, false);

    // Called on both ways out once the session has been closed, so the trace comes back after a
    // failure too. The wish and the link state are read together under the lock, and the session
    // is opened after it is released, so the window is not held up meanwhile.
    const auto reopenWhenWanted = [this] {
        bool wanted;
        {
            QMutexLocker lock(&mutex);
            wanted = traceSessionWanted && connected;
        }
        if (wanted && !linklib::persistentOpen())
            setLibrarySession(deviceHandle, true);
    };
    // A library without this entry gives -1, which counts as not ready.
    const auto waitReady = [this] {
        auto& entry = linkLibrary().waitReady;
        return entry ? entry(deviceHandle) : -1;
    };

    // Stays a success unless a step below fails. After the start command the radio may be ready at
    // once; if not, the upgrade command is sent and readiness is awaited a second time, and only
    // then is the upgrade given up.
    StepOutcome ready;
    int result = pylo_send_cmd(deviceHandle, CmdSecondRadioUpgradeStart, nullptr, 0, nullptr, nullptr,
                               SecondRadioCommandMs);
    if (result != 0) {
        ready = StepOutcome::failed(exchangeFailure(QStringLiteral("upgrade start"), result), result);
    } else if (waitReady() != 0) {
        result = pylo_send_cmd(deviceHandle, CmdSecondRadioUpgrade, nullptr, 0, nullptr, nullptr,
                               SecondRadioCommandMs);
        if (result != 0)
            ready = StepOutcome::failed(exchangeFailure(QStringLiteral("upgrade command"), result), result);
        else if ((result = waitReady()) != 0)
            ready = StepOutcome::failed(QStringLiteral("radio not ready for its upgrade (result %1)").arg(result), result);
    }
    if (!ready.ok()) {
        reopenWhenWanted();
        return ready;
    }

    // Copied under the lock, since the window may change the names. They are kept in local arrays
    // because the library gets bare pointers, which must stay valid until its upgrade returns.
    QByteArray app, mac;
    {
        QMutexLocker lock(&mutex);
        app = appTraceFile.toUtf8();
        mac = macTraceFile.toUtf8();
    }
    const QByteArray file = path.toUtf8();
    auto& upgrade = linkLibrary().mrnFirmwareUpgrade;
    result = upgrade ? upgrade(deviceHandle, file.constData(), app.constData(), mac.constData()) : -1;
    // Sent whether the upgrade worked or not, and before the trace session is opened again. Its
    // own result is not looked at, so the outcome remains that of the upgrade.
    pylo_send_cmd(deviceHandle, CmdSecondRadioUpgradeEnd, nullptr, 0, nullptr, nullptr, SecondRadioCommandMs);
    reopenWhenWanted();
    if (!upgrade)
        return StepOutcome::failed(QStringLiteral("the link library has no upgrade"), result);
    return result == 0 ? StepOutcome::done()
                       : StepOutcome::failed(QStringLiteral("library upgrade failed (result %1)").arg(result), result);
}

// Takes the mutex because the image may be replaced from the window; without an image the size is
// 0.
qint64 PyloCommsThread::dualImageSize() const
{
    QMutexLocker lock(&mutex);
    return dualImage ? dualImage->size() : 0;
}

int PyloCommsThread::reportProgress(qint64 done, qint64 total, int fileId)
{
    // The counts go out as they are, without the per-mille scaling of the upgrade runs.
    emit upgradeProgess(done, total, fileId);
    return 0;
}
