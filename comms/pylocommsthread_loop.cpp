// The polling loop: start, the connect pass, the direct radio pass and the end.

#include "linklibrary.h"
#include "platform.h"
#include "pylocommsthread.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "commslog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace {
constexpr int IdleWaitMs = 2000;
}

void PyloCommsThread::threadTask()
{
    if (!taskStart())
        return;
    while (taskPass()) {
    }
    taskEnd();
}

bool PyloCommsThread::taskStart()
{
    waitLoop = std::make_unique<QEventLoop>();
    connect(this, &PyloCommsThread::killTaskWait, waitLoop.get(), &QEventLoop::quit);

    QThread* thread = QThread::currentThread();
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || thread != app->thread())
        thread->setPriority(QThread::HighestPriority);

    const int initialised = m_usb->init();
    m_usbInitialised = initialised == 0;
    if (!m_usbInitialised) {
        qCWarning(lcUsb) << "Error initializing USB library";
        // Otherwise the window looks as if no unit were plugged in.
        emit sendDebugOutput(QStringLiteral("Connection Status - USB cannot be used: %1. No unit can be found.\n")
                                 .arg(m_usb->resultText(initialised)));
        taskEnd();
        return false;
    }
    return true;
}

bool PyloCommsThread::taskPass()
{
    if (stopPending())
        return false;
    waitForRequest(IdleWaitMs);
    if (stopPending())
        return false;

    bool isLinked;
    int mode;
    {
        QMutexLocker lock(&mutex);
        isLinked = connected;
        mode = commsMode;
    }
    if (!isLinked) {
        reportUnreportedLoss();
        connectPass();
    }
    else if (mode == UsbCommsRadio)
        radioPass();
    else
        controllerPass();
    answerUnheardCancel();
    return true;
}

void PyloCommsThread::taskEnd()
{
    if (m_usbInitialised) {
        if (isConnected()) {
            // Give up the interface this link claimed.
            if (usbCommsMode() == UsbCommsRadio)
                dropRadioLink(false, false);
            else
                dropControllerLink(false, false);
        }
        // Never leave the library's reader running past the worker.
        if (linklib::persistentOpen())
            linklib::setPersistentHandle(deviceHandle, false, nullptr, nullptr);
        m_usb->exit();
        m_usbInitialised = false;
    }

    if (waitLoop)
        disconnect(this, &PyloCommsThread::killTaskWait, waitLoop.get(), &QEventLoop::quit);
    {
        QMutexLocker lock(&mutex);
        running = false;
    }
    emit threadStopped();
    waitLoop.reset();
}

// Answers every pending settings bit with its failure: nothing on this link can serve
// them, and the window must not be left waiting.
void PyloCommsThread::refuseSettings(quint64 bits)
{
    // A TCP client is answered on its socket, not through the settings answer.
    if (bits & SettingRequestBits::TcpCommand)
        refuseTcpCommand();
    quint64 refused;
    {
        QMutexLocker lock(&mutex);
        refused = settingRequests & bits & ~quint64(SettingRequestBits::TcpCommand);
        settingRequests &= ~refused;
        if (refused & SettingRequestBits::WiredPairing)
            wiredPairingRequest = 0;
    }
    for (int i = 0; i < 64; ++i) {
        const quint64 bit = quint64(1) << i;
        if (refused & bit)
            emit setFinished(false, qlonglong(bit));
    }
}

// The same for upgrade bits; the bits not refused stay pending.
void PyloCommsThread::refuseUpgrades(quint64 bits)
{
    quint64 refused;
    {
        QMutexLocker lock(&mutex);
        refused = upgradeRequests & bits & 0xFFFFFFFFu;
        upgradeRequests &= ~refused;
    }
    if (refused)
        qCDebug(lcUpgrade).noquote() << QStringLiteral("not served on this link: ") + upgradeNames(refused);
    for (int i = 0; i < 32; ++i) {
        const quint64 bit = quint64(1) << i;
        if (refused & bit)
            reportUpgrade(false, bit);
    }
}

// ---- connect pass ----

// Only the link's own bootloader: another plugged in its stead is a new link, and what
// was chosen for the first is not for it.
bool PyloCommsThread::holdBootloaderLink(const QList<UsbDeviceDescriptor>& bootloaders)
{
    int mode;
    {
        QMutexLocker lock(&mutex);
        mode = commsMode;
    }
    if (mode == UsbCommsBootloader && m_linkDeviceKnown) {
        for (const UsbDeviceDescriptor& desc : bootloaders) {
            if (sameUsbInstance(desc, m_linkDevice))
                return true;
        }
    }
    // The linked one is gone: its link ends as any loss does, before another is linked.
    if (mode == UsbCommsBootloader)
        endBootloaderLink();
    if (bootloaders.size() != 1) {
        if (m_bootloadersSaid != bootloaders.size()) {
            m_bootloadersSaid = bootloaders.size();
            emit sendDebugOutput(QStringLiteral("Connection Status - %1 units are in their bootloader; "
                                                "leave one plugged in to upgrade it\n")
                                     .arg(bootloaders.size()));
        }
        return false;
    }
    m_bootloadersSaid = 0;
    m_linkDevice = bootloaders.first();
    m_linkDeviceKnown = true;
    qCDebug(lcUsb).noquote() << QStringLiteral("linked controller bootloader at %1").arg(usbPlaceText(m_linkDevice));
    {
        QMutexLocker lock(&mutex);
        commsMode = UsbCommsBootloader;
    }
    emit connectionChange(true, UsbCommsBootloader);
    return true;
}

void PyloCommsThread::reportUnreportedLoss()
{
    if (!m_lossUnreported)
        return;
    m_lossUnreported = false;
    m_linkDeviceKnown = false;
    int mode;
    {
        QMutexLocker lock(&mutex);
        forgetLinkedUnit();
        mode = commsMode;
    }
    qCDebug(lcUsb) << "link lost: the unit did not come back after a quiet drop; mode" << mode << "reported now";
    emit connectionChange(false, mode);
    failPendingRequests();
}

void PyloCommsThread::connectPass()
{
    {
        QMutexLocker lock(&mutex);
        radioVersionFailures = 0;
    }

    // One listing serves the idle pass; the bus is listed again only after an attempt
    // on a controller, which takes long enough for the bus to change.
    BusSurvey bus = surveyBus();
    // An upgrade chosen for a unit in its bootloader is for that unit only. (The
    // bootloader answers the controller's test too.)
    if (!bus.dfuBootloader || bus.radioModule) {
        endBootloaderLink();
        m_bootloadersSaid = 0;
    }
    if (connectControllerLink(false, bus.controller))
        return;
    if (bus.controller)
        bus = surveyBus();

    if (bus.radioModule) {
        // A controller route asked for now is served by the radio link's own pass, which
        // gives up the link for the wait and flashes only the bootloader the unit becomes.
        connectRadioLink(false);
        return;
    }

    if (bus.dfuBootloader && holdBootloaderLink(bus.bootloaders)) {
        if (upgradePending(UpgradeRequestBits::XmegaDfu) && upgradesDue()) {
            const StepOutcome outcome = runDfuUpgrade(m_linkDevice);
            if (outcome.ok())
                answerUpgrade(UpgradeRequestBits::XmegaDfu, true);
            else
                failUpgrade(UpgradeRequestBits::XmegaDfu, outcome.within(QLatin1String(DfuStepName)).cause);
        }
        // Only the DFU tool talks to a unit in its bootloader.
        refuseUpgrades(~quint64(UpgradeRequestBits::XmegaDfu));
        refuseSettings(~quint64(0));
        return;
    }

    failAllUpgrades();
    refuseSettings(~quint64(0));
    bool report;
    {
        QMutexLocker lock(&mutex);
        report = commsMode != UsbCommsNone;
        commsMode = UsbCommsNone;
    }
    if (report)
        emit connectionChange(false, UsbCommsNone);
}

// ---- direct radio link (mode 2) ----

void PyloCommsThread::radioPass()
{
    // This link's module: another module on the bus is another link.
    auto present = [this] {
        if (linkDevicePresent())
            return true;
        dropRadioLink(false, false);
        return false;
    };
    if (!present())
        return;

    quint64 bits = 0;
    bool wasSideRead, versionKnown;
    {
        QMutexLocker lock(&mutex);
        wasSideRead = sideRead;
        versionKnown = radioVersionRead;
    }

    bool sideOk = wasSideRead;
    if (!wasSideRead) {
        int s = 0;
        if (pylo_get_side(&s) == 0) {
            QMutexLocker lock(&mutex);
            sideValue = s;
            sideOk = true;
        }
    }
    bool readRest = !versionKnown;
    if (sideOk) {
        {
            QMutexLocker lock(&mutex);
            sideRead = true;
        }
        if (versionKnown)
            emit deviceInfoChanged(qlonglong(DeviceInfoBits::Side));
        else
            bits = DeviceInfoBits::Side;
    }

    if (readRest) {
        quint8 version[3] = {};
        int length = 3;
        if (pylo_get_version(deviceHandle, version, &length) != 0) {
            if (bits)
                emit deviceInfoChanged(qlonglong(bits));
        } else {
            int model, sideNow;
            bool listRead, regRead, infoRead;
            {
                QMutexLocker lock(&mutex);
                std::copy(version, version + 3, radioVer);
                radioVersionRead = true;
                model = deviceModel.model;
                sideNow = sideValue;
                listRead = channelListRead;
                regRead = regionRead;
                infoRead = radioInfoRead;
            }
            bits |= DeviceInfoBits::RadioVersion;
            if (version[0] != 0) {
                if (modelFeatures(model).readsChannelCell && !listRead) {
                    if (!present())
                        return;
                    const quint8 cell = sideNow == SideTx ? StorageCell::TxChannels : StorageCell::RxChannels;
                    quint8 list[28] = {};
                    int n = sizeof list;
                    if ((sideNow == SideTx || sideNow == SideRx) && pylo_storage_get(cell, list, &n) == 0) {
                        QMutexLocker lock(&mutex);
                        const int copied = qBound(0, n, int(sizeof list));
                        std::copy(list, list + copied, channelListValue);
                        channelListRead = true;
                        bits |= DeviceInfoBits::Channels | DeviceInfoBits::RadioVersion;
                    }
                }
                if (!regRead) {
                    if (!present())
                        return;
                    quint8 region = 0;
                    int n = 1;
                    // An empty answer holds no region.
                    if (pylo_storage_get(StorageCell::Region, &region, &n) == 0 && n >= 1) {
                        QMutexLocker lock(&mutex);
                        regionValue = region;
                        regionRead = true;
                        bits |= DeviceInfoBits::Region;
                    }
                }
                if (!infoRead) {
                    if (!present())
                        return;
                    quint8 block[3] = {};
                    int n = 3;
                    if (pylo_get_info_block(block, &n, false) == 0) {
                        QMutexLocker lock(&mutex);
                        std::copy(block, block + 3, radioInfoBlock);
                        radioInfoBlock[3] = 0xFF;
                        radioInfoRead = true;
                        bits |= DeviceInfoBits::RadioInfo;
                    }
                }
            }
            emit deviceInfoChanged(qlonglong(bits));
        }
    }

    serveRadioSettings();
    refuseUnbatchedUpgrades();
    radioUpgradeBatch();
}

// Applies a region or channel change on the direct radio link; its result is not reported.
void PyloCommsThread::applyOnRadioLink()
{
    int sideNow, model;
    {
        QMutexLocker lock(&mutex);
        sideNow = sideValue;
        model = deviceModel.model;
    }
    if (sideNow == SideTx)
        pylo_mirano_system_restart_via_controller(deviceHandle, false);
    else if (sideNow == SideRx && modelFeatures(model).rxAppliesByVideoRestart)
        pylo_video_restart(deviceHandle);
    else if (sideNow == SideRx)
        pylo_mirano_system_restart_via_controller(deviceHandle, modelFeatures(model).cableReplugRestart && isWindows8Family());
}

// Each row answered by its outcome; a refused one fails the other pending requests.
void PyloCommsThread::serveRadioSettings()
{
    for (const SettingRow& row : settingRows())
        serveRadioSetting(row);
    // Everything else needs the controller; say so now rather than never.
    refuseSettings(~quint64(0));
}

void PyloCommsThread::serveRadioSetting(const SettingRow& row)
{
    if (!row.radio.send) {
        if (row.radio.needsController && settingPending(row.bit)) {
            emit settingStepFailed(qlonglong(row.bit), QLatin1String(row.name)
                                       + QStringLiteral(": needs the controller link"));
            refuseSettings(row.bit);
        }
        return;
    }
    // Each of them writes to the unit: one chosen on another link is refused.
    if (!settingDue(row.bit))
        return;
    const SettingOutcome outcome = (this->*row.radio.send)(row);
    if (!outcome.ok) {
        failSetting(row.bit, QLatin1String(row.name) + QStringLiteral(": ") + outcome.cause);
        return;
    }
    answerSetting(row.bit, true);
    if (row.members.readFlag) {
        QMutexLocker lock(&mutex);
        this->*row.members.readFlag = false;
    }
    if (row.radio.applies)
        applyOnRadioLink();
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioRegion(const SettingRow&)
{
    quint8 code;
    {
        QMutexLocker lock(&mutex);
        code = regionRequest;
    }
    return confirmed(pylo_storage_set(StorageCell::Region, &code, 1) == 0,
                     QStringLiteral("storage cell 0x%1 write").arg(int(StorageCell::Region), 2, 16, QLatin1Char('0')));
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioChannels(const SettingRow&)
{
    int sideNow;
    quint8 list[28];
    {
        QMutexLocker lock(&mutex);
        sideNow = sideValue;
        std::copy(channelListRequest, channelListRequest + 28, list);
    }
    if (sideNow != SideTx && sideNow != SideRx)
        return {false, QStringLiteral("the unit's side is not known")};
    const quint16 cell = sideNow == SideTx ? StorageCell::TxChannels : StorageCell::RxChannels;
    return confirmed(pylo_storage_set(cell, list, 28) == 0,
                     QStringLiteral("storage cell 0x%1 write").arg(cell, 2, 16, QLatin1Char('0')));
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioIrKey(const SettingRow&)
{
    quint8 key;
    {
        QMutexLocker lock(&mutex);
        key = irKeyRequest;
    }
    return confirmed(pylo_send_ir_key(key) == 0, QStringLiteral("radio command 0x20"));
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioTextCommand(const SettingRow&)
{
    QString text;
    {
        QMutexLocker lock(&mutex);
        text = textCommand;
    }
    return confirmed(sendMessageRadio(text) == 0, QStringLiteral("text command"));
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioPairMode(const SettingRow&)
{
    return confirmed(pylo_start_pairing() == 0, QStringLiteral("radio command 0x2a"));
}

PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioScanForTx(const SettingRow&)
{
    return confirmed(pylo_scan_for_tx() == 0, QStringLiteral("infrared key sequence"));
}

// The unit's answers to these are not consulted.
PyloCommsThread::SettingOutcome PyloCommsThread::sendRadioSelectTx(const SettingRow&)
{
    pylo_send_ir_key(8);
    pylo_send_ir_key(8);
    return {};
}

// ---- controller link (mode 1) ----

void PyloCommsThread::controllerPass()
{
    serveWiredPairingEnd();
    bool sessionWanted;
    {
        QMutexLocker lock(&mutex);
        sessionWanted = traceSessionWanted;
    }
    if (sessionWanted && linklib::persistentOpen()) {
        if (!traceLinkHolds())
            return;
    } else {
        if (!controllerInfoPass())
            return;
        // A new link while the user still traces: the session opens on it again.
        if (sessionWanted)
            reopenTraceSession();
    }
    controllerRequests();
    refuseUnbatchedUpgrades();
    controllerUpgradeBatch();
}

// The library's reader holds the IN endpoint, so there is no ping: the bus and the
// reader tell whether the unit is still there. A unit that went and came back is a
// new link; its old handle reads nothing.
bool PyloCommsThread::traceLinkHolds()
{
    if (!stillPresent())
        return false;
    if (!linklib::persistentLost())
        return true;
    dropControllerLink(false, false);
    return false;
}

// As a trace start does it: the unit is given the trace level, then the session opens.
// Either failing ends tracing, and the window hears it as a failed trace request.
void PyloCommsThread::reopenTraceSession()
{
    UsbDeviceHandle* handle;
    int model;
    quint8 level;
    {
        QMutexLocker lock(&mutex);
        handle = deviceHandle;
        model = deviceModel.model;
        level = traceLevelRequest;
    }
    // Wanted still: a library unit linked later traces again.
    if (!handle || !modelFeatures(model).libraryRadio)
        return;
    QString said;
    if (radioApiSet(RadioApiId::TraceLevelSet, &level, 1) != 0) {
        // A chip that does not take the level will not trace: no session for it.
        said = QStringLiteral("Setting Status - Tracing stopped: Vantrel device did not take the trace level.\n");
    } else if (setLibrarySession(handle, true) == 0) {
        return;
    } else {
        // The controller was told a session begins; it is told it ended.
        setLibrarySession(handle, false);
        said = QStringLiteral("Setting Status - Tracing stopped: the trace session did not open again.\n");
    }
    // A wait ended by closing the program is no answer of the unit's.
    if (stopPending())
        return;
    // Not tried again on every pass.
    {
        QMutexLocker lock(&mutex);
        traceSessionWanted = false;
    }
    emit sendDebugOutput(said);
    emit setFinished(false, qlonglong(SettingRequestBits::TraceMode));
}
