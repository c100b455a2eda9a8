// The controller link's settings requests, served in a fixed order, the restarts
// that apply them, and TCP command execution.

#include "commslog.h"
#include "linklibrary.h"
#include "platform.h"
#include "presetflash.h"
#include "pylocommsthread.h"
#include "pyloids.h"
#include "pylomodels.h"

#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>

namespace {

// Settings requests arrive as bits, and controllerRequests walks the settings table once per call,
// handing each row to serveSetting. A row either has a serve step that answers for itself or a
// write step whose outcome serveSetting turns into the answer, a cleared read flag, a restart
// through applySetting and a follow-up step. Write steps that need a requested value copy it from
// the shared members under the mutex and release the lock before they talk to the unit. TCP
// commands use a request bit too: takeTcpRequest copies the request and clears the bit, then
// executeTcpCommand or refuseTcpCommand replies through sendCmdResponse.
const QString DeviceName = QStringLiteral("Vantrel device");

const QByteArray ExecutionFailedLine = QByteArrayLiteral("Error Executing cmd\n");
const QByteArray ExecutionFailed = QByteArrayLiteral("Error Executing cmd");
const QByteArray NotRecognized = QByteArrayLiteral("Command Not Recognized");

// The library reads a definition file only when it opens; one that does not is no file.
bool traceDefinitionFound(const QString& path)
{
    const QFileInfo file(path);
    return !path.isEmpty() && file.isFile() && file.isReadable();
}

// Class 0x10 needs no unit: its answer is the same whether or not one is attached.
QByteArray statusClassAnswer(const quint8* request, int length)
{
    // Only a second byte of 1 has an answer: 10 01 gives the three bytes 10 01 00. Another second
    // byte, or a request of one byte, gives an empty array.
    return length > 1 && request[1] == 1 ? QByteArray::fromHex("100100") : QByteArray();
}

// What a client gets for a request of its class that could not be carried out.
QByteArray tcpFailure(const quint8* request, int length)
{
    // An empty request maps to -1, which matches no class, so the first byte is not read and the
    // client gets the "not recognized" text.
    switch (length > 0 ? request[0] : -1) {
    case 0x10: return statusClassAnswer(request, length);
    case 0x11: return ExecutionFailedLine;
    case 0x12: return ExecutionFailed;
    default: return NotRecognized;
    }
}

QString apiWrite(int id)
{
    return QStringLiteral("API id %1 write").arg(id);
}

QString storageWrite(quint16 cell)
{
    // The width of 2 is a minimum: cell 5 reads 0x05, and a cell above 0xFF still shows all its
    // digits.
    return QStringLiteral("storage cell 0x%1 write").arg(cell, 2, 16, QLatin1Char('0'));
}

const QString ChipTraceLevelWrite = QStringLiteral("chip trace level write");

// Tracing goes through the link library's session; a unit without it has none.
const QString NoTraceSession = QStringLiteral("not available on this unit");

} // namespace

// Turns a link library result into an outcome. An empty outcome means success; a code without
// wording of its own keeps its number in the cause, so the status log still tells such failures
// apart.
PyloCommsThread::SettingOutcome PyloCommsThread::libraryWritten(int result, const QString& what)
{
    switch (result) {
    case 0: return {};
    case linklib::Refused: return {false, what + QStringLiteral(" refused")};
    case linklib::TimedOut: return {false, what + QStringLiteral(" not answered")};
    case linklib::Aborted: return {false, what + QStringLiteral(" stopped")};
    case linklib::NotWritten: return {false, what + QStringLiteral(" not sent")};
    case linklib::NoConnection: return {false, what + QStringLiteral(" not sent: no connection to the chip")};
    default: return {false, what + QStringLiteral(" failed (result %1)").arg(result)};
    }
}

// Has the unit take a written setting into use. Nothing here is reported: a restart
// usually ends the link, which the next pass notices.
void PyloCommsThread::applySetting(AppliedItem item)
{
    const LinkSnapshot link = linkSnapshot();
    const int model = link.model;
    const int sideNow = link.side;
    const ModelFeatures features = modelFeatures(model, sideNow);
    const bool api = features.apiRadio;
    enum Action { Nothing, Command39, Restart, RestartWithNotice, Command21 };
    Action action = Nothing;

    // Only region and name have a rule of their own on a library radio. Its other items fall
    // through to the general rules below, so a change there reaches library units as well.
    if (features.libraryRadio && item == AppliedRegion)
        action = features.regionAppliedByUpgradeEnd ? Command21 : Command39;
    else if (features.libraryRadio && item == AppliedName)
        action = Command39;
    else {
        // On a receiver, region and channels share one rule that does not look at the API radio
        // flag. The video restart is preferred; the restart with notice needs both the cable
        // replug feature and a Windows 8 family system.
        const bool rxRegionRule = sideNow == SideRx && (item == AppliedRegion || item == AppliedChannels);
        if (rxRegionRule) {
            action = features.rxAppliesByVideoRestart                 ? Command39
                : (features.cableReplugRestart && isWindows8Family()) ? RestartWithNotice
                                                                      : Restart;
        } else if (item == AppliedRegion || item == AppliedChannels) {
            // The receiver was dealt with above, so a side other than the transmitter here is an
            // unknown one and nothing is restarted. On a transmitter with an API radio and neither
            // restart feature, region and channels both give Command39; without an API radio both
            // give Restart.
            if (sideNow != SideTx)
                action = Nothing;
            else if (item == AppliedRegion)
                action = (api && !features.restartAppliesRegionAndModes) ? Command39 : Restart;
            else
                action = (!api || features.restartAppliesNameAndChannels) ? Restart : Command39;
        } else if (item == AppliedName) {
            // Without an API radio a new name needs no restart of either kind.
            action = !api ? Nothing : features.restartAppliesNameAndChannels ? Restart : Command39;
        } else if (item == AppliedQuality) {
            action = (api && !features.restartAppliesRegionAndModes) ? Command39 : Restart;
        } else if (item == AppliedBroadcast) {
            // Unlike quality, broadcast does not ask for an API radio: without the restart feature
            // it gives Command39 on either kind of unit.
            action = features.restartAppliesRegionAndModes ? Restart : Command39;
        }
    }

    switch (action) {
    case Nothing:
        break;
    case Command39:
        pylo_video_restart(link.handle);
        break;
    case Restart:
        pylo_mirano_system_restart_via_controller(link.handle, false);
        break;
    case RestartWithNotice:
        pylo_mirano_system_restart_via_controller(link.handle, true);
        break;
    case Command21:
        pylo_upgrade_end();
        break;
    }
}

// Sends one API write by the road the model needs: straight to the link library or through the
// controller. Both return 0 on success. Handle and model are read under one lock so that they
// belong together, and callers release the mutex before calling because it is taken here.
int PyloCommsThread::radioApiSet(int id, const quint8* data, int n)
{
    UsbDeviceHandle* handle;
    int model;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
        model = deviceModel.model;
    }
    if (modelFeatures(model).libraryRadio)
        return pylo_library_api_set(handle, id, data, n);
    return pylo_api_set_via_controller(handle, id, data, n);
}

// A library radio gets the region alone, a unit without an API radio gets a storage cell, and the
// remaining units get the region followed by band, channel option and channel list. Only the
// region write decides the outcome; the results of the writes after it are ignored.
PyloCommsThread::SettingOutcome PyloCommsThread::writeRegion(const RequestPass&, const SettingRow&)
{
    int model, sideNow;
    quint8 region, optionRead;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
        sideNow = sideValue;
        region = regionRequest;
        optionRead = channelOptionValue;
    }
    const ModelFeatures features = modelFeatures(model);
    // This test has to come before the API radio test, or a model with both features would also be
    // sent the band and channel writes.
    if (features.libraryRadio)
        return confirmed(radioApiSet(RadioApiId::RegionSet, &region, 1) == 0, apiWrite(RadioApiId::RegionSet));
    if (!features.apiRadio)
        return confirmed(pylo_storage_set_via_controller(StorageCell::Region, &region, 1) == 0,
                         storageWrite(StorageCell::Region));

    if (radioApiSet(RadioApiId::RegionSet, &region, 1) != 0)
        return confirmed(false, apiWrite(RadioApiId::RegionSet));
    // The band and channel plan follow the region; the unit takes what it can.
    const quint8 band = region == 15 ? (sideNow == SideTx ? 0x5A : 0x78) : (sideNow == SideTx ? 0xB4 : 0xC8);
    {
        QMutexLocker lock(&mutex);
        // The band is stored before it is sent and stays stored even if the unit does not take it.
        regionBandValue = band;
    }
    radioApiSet(RadioApiId::RegionBandSet, &band, 1);
    if (sideNow == SideTx) {
        const quint8 option = 0;
        {
            QMutexLocker lock(&mutex);
            // The request is reset to 0 even when nothing is sent below, so a later writeChannels
            // compares the unit's option with 0 and not with a choice made for the old region.
            channelOptionRequest = option;
        }
        if (optionRead != 0)
            radioApiSet(RadioApiId::ChannelOptionSet, &option, 1);
    }
    // These are the same three bytes that writeChannels sends for an empty list. The count of 2
    // stored below leaves out the leading 0x01.
    quint8 list[3] = {0x01, 0xFF, 0xFF};
    {
        QMutexLocker lock(&mutex);
        std::memcpy(channelListRequest, list, sizeof list);
        channelCount = 2;
        channelListRead = false;
    }
    radioApiSet(RadioApiId::ChannelListSet, list, 3);
    return {};
}

// A unit without an API radio gets a fixed block in the storage cell of its side. Otherwise the
// list is sent with a leading 0x01, after the channel option where that has changed.
PyloCommsThread::SettingOutcome PyloCommsThread::writeChannels(const RequestPass&, const SettingRow&)
{
    int model, sideNow, count;
    quint8 list[52];
    quint8 optionWanted, optionRead;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
        sideNow = sideValue;
        // The limit is 51 because the list moves up one place for its leading byte: 51 + 1 fills
        // the 52-byte buffer exactly. A negative count becomes 0.
        count = qBound(0, int(channelCount), 51);
        std::memcpy(list, channelListRequest, sizeof list);
        optionWanted = channelOptionRequest;
        optionRead = channelOptionValue;
    }
    if (!modelFeatures(model).apiRadio) {
        // The cell depends on the side, so with an unknown side the step fails before anything is
        // written.
        if (sideNow != SideTx && sideNow != SideRx)
            return {false, QStringLiteral("the unit's side is not known")};
        const quint16 cell = sideNow == SideTx ? StorageCell::TxChannels : StorageCell::RxChannels;
        // The cell takes 28 bytes whatever the channel count is.
        return confirmed(pylo_storage_set_via_controller(cell, list, 28) == 0, storageWrite(cell));
    }

    if (count == 0) {
        list[1] = list[2] = 0xFF;
        count = 2;
    } else {
        // Source and target overlap, which memmove allows and memcpy does not. Three channels A B
        // C become 01 A B C, sent as four bytes.
        std::memmove(list + 1, list, size_t(count));
    }
    list[0] = 0x01;
    // The option goes out only when it differs from the value last read, and its result does not
    // affect the outcome.
    if (optionRead != optionWanted)
        radioApiSet(RadioApiId::ChannelOptionSet, &optionWanted, 1);
    const bool ok = radioApiSet(RadioApiId::ChannelListSet, list, count + 1) == 0;
    QMutexLocker lock(&mutex);
    // The list as sent and its count are stored whether or not the unit confirmed them, and the
    // cleared read flag has the unit's own list read again.
    std::memcpy(channelListRequest, list, sizeof list);
    channelCount = qint8(count);
    channelListRead = false;
    return confirmed(ok, apiWrite(RadioApiId::ChannelListSet));
}

// The name has at most 29 characters and a terminator. Each of the three kinds of unit takes it in
// a different form and length.
PyloCommsThread::SettingOutcome PyloCommsThread::writeOsdName(const RequestPass&, const SettingRow&)
{
    int model;
    char name[30];
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
        std::memcpy(name, osdNameRequest, sizeof name);
    }
    // The copied buffer need not hold a terminator, so one is forced into its last byte before the
    // length is measured.
    name[29] = 0;
    const int length = int(strnlen(name, 29));
    const ModelFeatures features = modelFeatures(model);
    const QString apiName = apiWrite(RadioApiId::OsdNameSet);
    if (features.libraryRadio) {
        if (length == 0) {
            // A library radio is sent an empty name as the bytes FF 00, not as a lone terminator.
            const quint8 empty[2] = {0xFF, 0x00};
            return confirmed(radioApiSet(RadioApiId::OsdNameSet, empty, 2) == 0, apiName);
        }
        // The terminator is sent too: a name of four characters goes out as five bytes.
        return confirmed(radioApiSet(RadioApiId::OsdNameSet, reinterpret_cast<const quint8*>(name), length + 1) == 0,
                         apiName);
    }
    // This road sends ten bytes whatever the length, so only the first ten characters of a longer
    // name reach the unit.
    if (features.apiRadio)
        return confirmed(radioApiSet(RadioApiId::OsdNameSet, reinterpret_cast<const quint8*>(name), 10) == 0, apiName);
    return confirmed(pylo_set_osd_name_via_controller(name, length) == 0, QStringLiteral("radio command 0x1c"));
}

// Serves one request of the table when it is due on this link. A failure whose step
// knows why is named in the status log; a success clears the read flag (so the next
// pass reads the new value), is applied and changes what else it changes.
void PyloCommsThread::serveSetting(const SettingRow& row, const RequestPass& pass)
{
    if (!settingDue(row.bit))
        return;
    // A serve step gets none of the handling below: it has to answer its request, and clear its
    // bit where that is wanted, by itself.
    if (row.controller.serve) {
        (this->*row.controller.serve)();
        return;
    }
    const SettingOutcome outcome = (this->*row.controller.write)(pass, row);
    if (!outcome.ok) {
        // Steps that return only a bool leave the cause empty, so their failure is answered
        // without a line that names it.
        if (row.name && !outcome.cause.isEmpty())
            failSetting(row.bit, QLatin1String(row.name) + QStringLiteral(": ") + outcome.cause);
        else
            answerSetting(row.bit, false);
        return;
    }
    // The answer is given before the setting is applied, so it does not depend on a link that the
    // restart may end.
    answerSetting(row.bit, true);
    if (row.members.readFlag) {
        QMutexLocker lock(&mutex);
        this->*row.members.readFlag = false;
    }
    if (row.controller.apply != NoApply)
        applySetting(AppliedItem(row.controller.apply));
    if (row.controller.after)
        (this->*row.controller.after)();
}

void PyloCommsThread::controllerRequests()
{
    int model;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
    }
    const ModelFeatures features = modelFeatures(model);
    const RequestPass pass{features.libraryRadio, features.apiRadio};

    // Collects the bits of the table's rows, due or not. With rows for bits 1 and 4 it ends as 5,
    // so a request on bit 2 lies in its complement and is refused.
    quint64 served = 0;
    for (const SettingRow& row : settingRows()) {
        served |= row.bit;
        serveSetting(row, pass);
    }
    // A bit without a row would wait for good; one with a row that is still set
    // came too late for its turn or waits on purpose (the wired-pairing watch).
    refuseSettings(~served);
}

// A new region empties the wired pairing list.
void PyloCommsThread::emptyPairingList()
{
    {
        QMutexLocker lock(&mutex);
        if (pairingDevices)
            pairingDevices->clear();
    }
    // Emitted after the lock is released, so that a directly connected slot may take the mutex. It
    // goes out even when there is no list to clear.
    emit wiredPairingStatus(-1, false, 0);
}

PyloCommsThread::SettingOutcome PyloCommsThread::enterBleDfuMode(const RequestPass&, const SettingRow&)
{
    // Only success or failure is known here. The cause stays empty, so serveSetting reports a
    // failure without a reason, as it does for the other steps that return a bare comparison.
    return {pylo_ble_dfu_mode() == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeUserSignature(const RequestPass&, const SettingRow&)
{
    quint8 signature[5];
    {
        QMutexLocker lock(&mutex);
        std::memcpy(signature, userSignature, sizeof signature);
    }
    return {pylo_set_user_signature(signature) == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeHardwareRevision(const RequestPass&, const SettingRow&)
{
    char text[5];
    {
        QMutexLocker lock(&mutex);
        // The terminator goes into the shared member itself, under the lock, which limits the text
        // to four characters for the copy and for later readers.
        hardwareRevision[4] = 0;
        std::memcpy(text, hardwareRevision, sizeof text);
    }
    // The unit's answer to this one is not consulted.
    pylo_set_hardware_revision(text);
    return {true};
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeQualityMode(const RequestPass& pass, const SettingRow&)
{
    quint8 mode;
    {
        QMutexLocker lock(&mutex);
        mode = qualityModeRequest;
    }
    return pass.api ? confirmed(radioApiSet(RadioApiId::QualityModeSet, &mode, 1) == 0, apiWrite(RadioApiId::QualityModeSet))
                    : confirmed(pylo_storage_set_via_controller(StorageCell::QualityMode, &mode, 1) == 0,
                                storageWrite(StorageCell::QualityMode));
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeBroadcastMode(const RequestPass&, const SettingRow&)
{
    quint8 mode;
    {
        QMutexLocker lock(&mutex);
        mode = broadcastModeRequest;
    }
    return confirmed(radioApiSet(RadioApiId::BroadcastModeSet, &mode, 1) == 0, apiWrite(RadioApiId::BroadcastModeSet));
}

void PyloCommsThread::forgetChannelOption()
{
    QMutexLocker lock(&mutex);
    // Only the flag is dropped. The old value stays, and writeRegion and writeChannels go on
    // comparing with it until the option is read again.
    channelOptionRead = false;
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendIrKey(const RequestPass&, const SettingRow&)
{
    quint8 key;
    {
        QMutexLocker lock(&mutex);
        key = irKeyRequest;
    }
    return {pylo_send_ir_key_via_controller(key) == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendTextCommand(const RequestPass&, const SettingRow&)
{
    QString text;
    {
        QMutexLocker lock(&mutex);
        text = textCommand;
    }
    return {sendMessageController(text) == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::startRegistration(const RequestPass& pass, const SettingRow&)
{
    return {pass.library ? pylo_wireless_pair_mode() == 0 : pylo_start_pairing_via_controller() == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::startScanForTx(const RequestPass&, const SettingRow&)
{
    return {pylo_scan_for_tx_via_controller() == 0};
}

PyloCommsThread::SettingOutcome PyloCommsThread::selectTransmitter(const RequestPass&, const SettingRow&)
{
    return {pylo_select_tx_via_controller() == 0};
}

// A bad area is answered by its own bit, so the window can offer to rebuild it.
void PyloCommsThread::servePresetsRead()
{
    using namespace SettingRequestBits;
    emit sendDebugOutput(QStringLiteral("Upgrade Status - Reading Flash Filesystem\n"));
    const int rc = pylo_presets_read(clearedPresetImage());
    if (rc == 0) {
        answerSetting(PresetsRead, true);
        return;
    }
    // Results -1 to -3 each have an answer bit, so -2 gives PresetsReadBadHeaderSum. Other
    // failures are answered with the request's own bit.
    const quint64 answer = rc == -1 ? PresetsReadBadMarker
        : rc == -2                  ? PresetsReadBadHeaderSum
        : rc == -3                  ? PresetsReadBadEntrySum
                                    : PresetsRead;
    {
        QMutexLocker lock(&mutex);
        // The answer may carry a different bit from the request, so the request's bit is cleared
        // here; left set, it would still be pending on the next pass.
        settingRequests &= ~quint64(PresetsRead);
    }
    answerSetting(answer, false);
}

PyloCommsThread::SettingOutcome PyloCommsThread::writePresets(const RequestPass&, const SettingRow&)
{
    emit sendDebugOutput(QStringLiteral("Upgrade Status - Writing Flash Filesystem\n"));
    PresetFlashImage* image;
    {
        QMutexLocker lock(&mutex);
        // The lock covers only the pointer, not the image behind it, so the image must stay alive
        // and unchanged until the write returns. The same holds in uploadLut.
        image = presetImage;
    }
    return {pylo_presets_write(image) == 0};
}

bool PyloCommsThread::sendStatusCommand(const char* line, quint8 command)
{
    // The line is emitted before the exchange, so it appears even when the command then fails.
    emit sendDebugOutput(QString::fromLatin1(line));
    return pylo_status_command(deviceHandle, command, 1000) == 0;
}

PyloCommsThread::SettingOutcome PyloCommsThread::enableLut(const RequestPass&, const SettingRow&)
{
    return {sendStatusCommand("Upgrade Status - Enabling LUT\n", CmdLutOn)};
}

PyloCommsThread::SettingOutcome PyloCommsThread::disableLut(const RequestPass&, const SettingRow&)
{
    return {sendStatusCommand("Upgrade Status - Disabling LUT\n", CmdLutOff)};
}

PyloCommsThread::SettingOutcome PyloCommsThread::showSplitScreen(const RequestPass&, const SettingRow&)
{
    return {sendStatusCommand("Upgrade Status - Set Split Screen\n", CmdSplitScreen)};
}

PyloCommsThread::SettingOutcome PyloCommsThread::uploadLut(const RequestPass&, const SettingRow&)
{
    emit sendDebugOutput(QStringLiteral("Upgrade Status - Uploading 3D LUT to %1\n").arg(DeviceName));
    PresetFlashImage* image;
    {
        QMutexLocker lock(&mutex);
        image = presetImage;
    }
    return {pylo_lut_upload(image) == 0};
}

// A refusal, an answer without its status and none at all each say so.
PyloCommsThread::SettingOutcome PyloCommsThread::unpairAllUnits(const RequestPass&, const SettingRow& row)
{
    QString cause;
    if (pylo_unpair_all(&cause) == 0)
        return {true};
    // The row's name is added here for the debug log only. The cause is returned without it,
    // because serveSetting puts the name in front itself.
    qCDebug(lcPairing).noquote() << QLatin1String(row.name) + QStringLiteral(": ") + cause;
    return {false, cause};
}

// The pairing answers for itself, by wiredPairingStatus.
void PyloCommsThread::serveWiredPairing()
{
    int mode;
    {
        QMutexLocker lock(&mutex);
        mode = wiredPairingRequest;
    }
    wiredPairingStep(mode);
    // Cleared after the step, so an abort raised while it ran does not carry over into the next
    // one.
    pairingAbort.store(false);
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeTraceLevel(const RequestPass& pass, const SettingRow&)
{
    emit sendDebugOutput(QStringLiteral("Setting Status - Set Trace Level in %1\n").arg(DeviceName));
    if (!pass.library)
        return {false, NoTraceSession};
    quint8 level;
    {
        QMutexLocker lock(&mutex);
        level = traceLevelRequest;
    }
    // One more try when the first fails; the second's answer is the cause.
    int result = radioApiSet(RadioApiId::TraceLevelSet, &level, 1);
    if (result != 0)
        result = radioApiSet(RadioApiId::TraceLevelSet, &level, 1);
    return libraryWritten(result, ChipTraceLevelWrite);
}

// Turning tracing on sets the level, opens the session and only then marks it as wanted, so a
// failure on the way leaves the mark as it was. Turning it off drops the mark first, closes the
// session and writes the off level last.
PyloCommsThread::SettingOutcome PyloCommsThread::setTraceMode(const RequestPass& pass, const SettingRow&)
{
    emit sendDebugOutput(QStringLiteral("Setting Status - Set Trace Mode in %1\n").arg(DeviceName));
    if (!pass.library)
        return {false, NoTraceSession};
    bool on;
    quint8 level;
    UsbDeviceHandle* handle;
    QString appFile, macFile;
    {
        QMutexLocker lock(&mutex);
        on = traceOnRequest;
        level = traceLevelRequest;
        handle = deviceHandle;
        appFile = appTraceFile;
        macFile = macTraceFile;
    }
    if (on) {
        // A chip that does not take the level will not trace either: no session for it.
        const SettingOutcome levelTaken = libraryWritten(radioApiSet(RadioApiId::TraceLevelSet, &level, 1),
                                                         ChipTraceLevelWrite);
        if (!levelTaken.ok)
            return levelTaken;
        // Only an open session stops the information pass; a failed one must not. The
        // controller was told a session begins, so it is told it ended: a failed start
        // leaves nothing open.
        const int opened = setLibrarySession(handle, true);
        if (opened != 0) {
            setLibrarySession(handle, false);
            return {false, QStringLiteral("trace session did not open (result %1)").arg(opened)};
        }
        {
            QMutexLocker lock(&mutex);
            traceSessionWanted = true;
        }
        linklib::restartTraceClock();
        // One readable definition file is enough. With neither, tracing still starts and the step
        // succeeds; the user is only warned.
        if (!traceDefinitionFound(appFile) && !traceDefinitionFound(macFile))
            emit sendDebugOutput(QStringLiteral("Setting Status - No trace definition files found: trace lines "
                                                "cannot be decoded without them.\n"));
        return {true};
    }
    {
        QMutexLocker lock(&mutex);
        // Dropped before the session closes, so the mark does not stand for a session this step
        // has already closed.
        traceSessionWanted = false;
    }
    setLibrarySession(handle, false);
    // The requested level is not used when turning off. If this write fails the step fails, but
    // the session is closed by then.
    const quint8 off = 3;
    return libraryWritten(radioApiSet(RadioApiId::TraceLevelSet, &off, 1), ChipTraceLevelWrite);
}

// Test, copy and clear happen under one lock, so a request is taken once and one that arrives
// later is not wiped by the clear.
bool PyloCommsThread::takeTcpRequest(TcpRequest& out)
{
    QMutexLocker lock(&mutex);
    if (!(settingRequests & SettingRequestBits::TcpCommand))
        return false;
    std::memcpy(out.bytes, tcpRequest, sizeof out.bytes);
    // The stored length is limited to the buffer, so callers may index up to it without checking
    // again.
    out.length = qBound(0, int(tcpRequestLength), int(sizeof out.bytes));
    out.socket = tcpSocket;
    // The cast comes before the complement so that the mask is 64 bits wide whatever the enum's
    // own type, and the other requests keep their bits.
    settingRequests &= ~quint64(SettingRequestBits::TcpCommand);
    return true;
}

// Runs one pending request according to its first byte. Each request taken gets exactly one reply
// to the socket it came from, even if that reply is a failure text or empty.
void PyloCommsThread::executeTcpCommand()
{
    TcpRequest pending;
    if (!takeTcpRequest(pending))
        return;
    const quint8* const request = pending.bytes;
    const int length = pending.length;
    UsbDeviceHandle* const handle = linkSnapshot().handle;

    QByteArray response;
    switch (length > 0 ? request[0] : -1) {
    case 0x10:
        response = statusClassAnswer(request, length);
        break;
    case 0x11: {
        quint8 answer[64];
        int answerLength = sizeof answer;
        // The payload starts at the fourth byte and is cut to 125 bytes: a request of 8 bytes
        // passes 5. With two or three bytes the command is sent without a payload.
        const int n = length > 3 ? qMin(length - 3, 125) : 0;
        if (length >= 2
            && pylo_send_cmd(handle, request[1], request + 3, n, answer, &answerLength, 7000) == 0) {
            response.append(char(0x11));
            response.append(char(request[1]));
            response.append(char(0x00));
            // The call sets the answer length, so it is held to the 64 bytes of the buffer before
            // the copy.
            response.append(reinterpret_cast<const char*>(answer), qBound(0, answerLength, 64));
        } else {
            response = ExecutionFailedLine;
        }
        break;
    }
    case 0x12: {
        const bool write = length >= 3 && (request[2] & 0x80);
        // The top bit of the third byte selects a write, and its other seven bits are the high
        // part of the id. The request 12 34 81 is a write to id 0x34 + 256 * 1 = 308.
        const int id = length >= 3 ? request[1] + 256 * (request[2] & 0x7F) : 0;
        const int n = length > 3 ? length - 3 : 0;
        quint8 answer[64];
        int answerLength = sizeof answer;
        // Starts as a failure, so a request too short to hold an id gets the failure text without
        // anything being sent.
        int rc = -1;
        if (length >= 3) {
            rc = write ? pylo_library_api_set(handle, id, request + 3, n)
                       : pylo_library_api_get(handle, id, request + 3, n, answer, &answerLength);
        }
        if (rc == 0) {
            response.append(char(0x12));
            response.append(char(request[1]));
            response.append(char(request[2] & 0x7F));
            // A read returns its data after the three header bytes. A write, or a read without
            // data, ends in a single 0x00 instead, so a successful reply has at least four bytes.
            if (!write && answerLength > 0)
                response.append(reinterpret_cast<const char*>(answer), qBound(0, answerLength, 64));
            else
                response.append(char(0x00));
        } else {
            response = ExecutionFailed;
        }
        break;
    }
    default:
        response = NotRecognized;
        break;
    }
    emit sendCmdResponse(pending.socket, response);
}

// Takes the request just as executeTcpCommand does, so its bit is cleared and the client gets an
// answer in the form of its class. With nothing pending it does nothing.
void PyloCommsThread::refuseTcpCommand()
{
    TcpRequest pending;
    if (takeTcpRequest(pending))
        emit sendCmdResponse(pending.socket, tcpFailure(pending.bytes, pending.length));
}
