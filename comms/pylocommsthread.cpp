#include "pylocommsthread.h"

#include "commslog.h"
#include "linklibrary.h"
#include "sharedstamp.h"

#include <QEventLoop>
#include <QMetaType>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QtAlgorithms>

#include <cstring>

PyloCommsThread* commsThreadInstance = nullptr;

namespace {

void registerSignalTypes()
{
    static const bool done = [] {
        qRegisterMetaType<qlonglong>("qlonglong");
        qRegisterMetaType<QTcpSocket*>("QTcpSocket*");
        qRegisterMetaType<QPointer<QTcpSocket>>("QPointer<QTcpSocket>");
        qRegisterMetaType<QByteArray>("QByteArray");
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace

PyloCommsThread::PyloCommsThread(QObject* parent)
    : QObject(parent)
{
    init(PyloCommsEnvironment());
}

PyloCommsThread::PyloCommsThread(const PyloCommsEnvironment& environment, QObject* parent)
    : QObject(parent)
{
    init(environment);
}

void PyloCommsThread::init(const PyloCommsEnvironment& environment)
{
    registerSignalTypes();
    m_usb = environment.usb ? environment.usb : usbTransport();
    m_clock = environment.clock ? environment.clock : Clock::system();

    sharedStamp = std::make_unique<SharedStamp>(environment.sharedMemoryKey, m_clock);
}

PyloCommsThread::~PyloCommsThread() = default;

quint32 PyloCommsThread::readSharedStamp()
{
    return sharedStamp->read();
}

void PyloCommsThread::writeSharedStamp(quint32 utcSeconds)
{
    sharedStamp->write(utcSeconds);
}

// ---- start and stop ----

void PyloCommsThread::startThread()
{
    {
        QMutexLocker lock(&mutex);
        running = true;
        stopRequested = false;
    }
    linklib::abortWaits(false);
    emit threadStartRequested();
}

void PyloCommsThread::stopThread()
{
    {
        QMutexLocker lock(&mutex);
        if (running)
            stopRequested = true;
    }
    // Wake the idle wait, and end any library wait, so closing the window does not wait for them.
    linklib::abortWaits(true);
    wake();
}

bool PyloCommsThread::stopPending() const
{
    QMutexLocker lock(&mutex);
    return stopRequested;
}

void PyloCommsThread::wake()
{
    {
        QMutexLocker lock(&mutex);
        m_wakePending = true;
        requestCondition.wakeAll();
    }
    emit killTaskWait();
}

bool PyloCommsThread::waitForRequest(int ms)
{
    QMutexLocker lock(&mutex);
    // A wake that came while the worker was busy is served now, not 2 s later.
    if (!m_wakePending && !stopRequested) {
        const qint64 deadline = m_clock->steadyMs() + ms;
        qint64 left = ms;
        while (!m_wakePending && !stopRequested && left > 0) {
            m_clock->wait(requestCondition, mutex, left);
            left = deadline - m_clock->steadyMs();
        }
    }
    const bool woken = m_wakePending;
    m_wakePending = false;
    return woken;
}

bool PyloCommsThread::sleepUnlessStopped(qint64 ms)
{
    const qint64 deadline = m_clock->steadyMs() + ms;
    for (;;) {
        if (stopPending())
            return false;
        const qint64 left = deadline - m_clock->steadyMs();
        if (left <= 0)
            return true;
        m_clock->sleepMs(qMin<qint64>(left, 100));
    }
}

// ---- request setters ----

template <class Store>
void PyloCommsThread::request(quint64& mask, quint64 bit, Store&& store)
{
    {
        QMutexLocker lock(&mutex);
        store();
        mask |= bit;
    }
    wake();
}

void PyloCommsThread::request(quint64& mask, quint64 bit)
{
    request(mask, bit, [] {});
}

template <class Store>
void PyloCommsThread::requestSetting(quint64 bit, quint32 link, Store&& store)
{
    request(settingRequests, bit, [&] {
        store();
        m_settingLinks[qCountTrailingZeroBits(bit)] = link;
    });
}

void PyloCommsThread::requestSetting(quint64 bit, quint32 link)
{
    requestSetting(bit, link, [] {});
}

void PyloCommsThread::requestRegion(const quint8* code, quint32 link)
{
    requestSetting(SettingRequestBits::Region, link, [&] { regionRequest = code ? *code : 0; });
}

void PyloCommsThread::requestOsdName(const char* name, quint32 link)
{
    requestSetting(SettingRequestBits::OsdName, link, [&] {
        std::memset(osdNameRequest, 0, sizeof osdNameRequest);
        if (name)
            std::strncpy(osdNameRequest, name, sizeof osdNameRequest - 1);
    });
}

void PyloCommsThread::requestChannels(const quint8 list[52], quint32 link)
{
    requestSetting(SettingRequestBits::Channels, link,
                   [&] { std::memcpy(channelListRequest, list, sizeof channelListRequest); });
}

void PyloCommsThread::requestChannelsEx(const quint8 list[52], const quint8* count,
                                        const quint8* option, quint32 link)
{
    requestSetting(SettingRequestBits::Channels, link, [&] {
        std::memcpy(channelListRequest, list, sizeof channelListRequest);
        // The list shares its buffer with a leading byte when sent: 51 bytes at most.
        channelCount = qint8(qMin<int>(count ? *count : 0, 51));
        channelOptionRequest = option ? *option : 0;
    });
}

void PyloCommsThread::requestIrKey(char key, quint32 link)
{
    requestSetting(SettingRequestBits::IrKey, link, [&] { irKeyRequest = quint8(key); });
}

bool PyloCommsThread::requestSendMessage(const QString& text, quint32 link)
{
    requestSetting(SettingRequestBits::SendMessage, link, [&] { textCommand = text; });
    return true;
}

void PyloCommsThread::requestFanMode(const quint8* mode, quint32 link)
{
    requestSetting(SettingRequestBits::FanMode, link, [&] { fanModeRequest = mode ? *mode : 0; });
}

void PyloCommsThread::requestStartRegistration(quint32 link)
{
    requestSetting(SettingRequestBits::StartRegistration, link);
}

void PyloCommsThread::requestScanForTx(quint32 link) { requestSetting(SettingRequestBits::ScanForTx, link); }
void PyloCommsThread::requestSelectTx(quint32 link) { requestSetting(SettingRequestBits::SelectTx, link); }

void PyloCommsThread::requestAudioPhase(const quint8* phase, quint32 link)
{
    requestSetting(SettingRequestBits::AudioPhase, link, [&] { audioPhaseRequest = phase ? *phase : 0; });
}

void PyloCommsThread::requestUserSignature(const quint8 signature[5], quint32 link)
{
    requestSetting(SettingRequestBits::UserSignature, link,
                   [&] { std::memcpy(userSignature, signature, sizeof userSignature); });
}

void PyloCommsThread::requestHardwareRevision(const char* text, quint32 link)
{
    requestSetting(SettingRequestBits::HardwareRevision, link, [&] {
        std::memset(hardwareRevision, 0, sizeof hardwareRevision);
        if (text)
            std::strncpy(hardwareRevision, text, sizeof hardwareRevision - 1);
    });
}

void PyloCommsThread::requestPresetsWrite(PresetFlashImage* image, quint32 link)
{
    requestSetting(SettingRequestBits::PresetsWrite, link, [&] { presetImage = image; });
}

void PyloCommsThread::requestPresetsRead() { request(settingRequests, SettingRequestBits::PresetsRead); }
void PyloCommsThread::requestLutOn(quint32 link) { requestSetting(SettingRequestBits::LutOn, link); }
void PyloCommsThread::requestLutOff(quint32 link) { requestSetting(SettingRequestBits::LutOff, link); }
void PyloCommsThread::requestSplitScreen(quint32 link) { requestSetting(SettingRequestBits::SplitScreen, link); }

void PyloCommsThread::requestLutUpload(PresetFlashImage* image, quint32 link)
{
    requestSetting(SettingRequestBits::LutUpload, link, [&] { presetImage = image; });
}

void PyloCommsThread::requestHighQualityMode(const quint8* mode, quint32 link)
{
    requestSetting(SettingRequestBits::HighQualityMode, link, [&] { qualityModeRequest = mode ? *mode : 0; });
}

void PyloCommsThread::requestBroadcastMode(const quint8* mode, quint32 link)
{
    requestSetting(SettingRequestBits::BroadcastMode, link, [&] { broadcastModeRequest = mode ? *mode : 0; });
}

void PyloCommsThread::requestSettingValue(quint64 bit, quint8 value, quint32 link)
{
    const SettingRow* row = settingRow(bit);
    if (!row || !row->members.requested)
        return;
    requestSetting(bit, link, [&] { this->*row->members.requested = value; });
}

void PyloCommsThread::requestWiredPairing(char mode, quint32 link)
{
    requestSetting(SettingRequestBits::WiredPairing, link, [&] {
        wiredPairingRequest = qint8(mode);
        wiredPairingRunDone = false;
    });
}

void PyloCommsThread::requestTraceLevel(char level)
{
    request(settingRequests, SettingRequestBits::TraceLevel, [&] { traceLevelRequest = quint8(level); });
}

void PyloCommsThread::requestTraceMode(bool on)
{
    request(settingRequests, SettingRequestBits::TraceMode, [&] { traceOnRequest = on; });
}

void PyloCommsThread::requestUnpairAll(quint32 link) { requestSetting(SettingRequestBits::UnpairAll, link); }

void PyloCommsThread::requestTcpCommand(QTcpSocket* socket, const void* data, quint16 length, quint32 link)
{
    requestSetting(SettingRequestBits::TcpCommand, link, [&] {
        tcpSocket = socket;
        tcpRequestLength = data ? qMin<quint16>(length, sizeof tcpRequest) : 0;
        std::memset(tcpRequest, 0, sizeof tcpRequest);
        if (tcpRequestLength)
            std::memcpy(tcpRequest, data, tcpRequestLength);
    });
}

void PyloCommsThread::requestBleDfuMode(quint32 link) { requestSetting(SettingRequestBits::BleDfuMode, link); }

template <class Store>
void PyloCommsThread::requestUpgrade(quint64 bit, quint32 link, Store&& store)
{
    request(upgradeRequests, bit, [&] {
        store();
        m_upgradeLinks[qCountTrailingZeroBits(bit)] = link;
    });
}

void PyloCommsThread::requestXmegaUpgrade(QByteArray* image, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Xmega, link, [&] { xmegaImage = image; });
}

void PyloCommsThread::requestFpgaUpgrade(QByteArray* image, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Fpga, link, [&] { fpgaImage = image; });
}

void PyloCommsThread::requestFx3Upgrade(QByteArray* image, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Fx3, link, [&] { fx3Image = image; });
}

void PyloCommsThread::requestAppUpgrade(QByteArray* image, QByteArray* script, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::App, link, [&] {
        appImage = image;
        appScript = script;
    });
}

void PyloCommsThread::requestMacUpgrade(QByteArray* image, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Mac, link, [&] { macImage = image; });
}

void PyloCommsThread::requestStorageUpgrade(QByteArray* script, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Storage, link, [&] { storageScript = script; });
}

void PyloCommsThread::requestXmegaDfuUpgrade(QByteArray* image, quint32 link)
{
    // The controller image has one slot for both routes.
    requestUpgrade(UpgradeRequestBits::XmegaDfu, link, [&] { xmegaImage = image; });
}

void PyloCommsThread::requestDualUpgrade(const QString& path, QByteArray* image, quint32 link)
{
    requestUpgrade(UpgradeRequestBits::Dual, link, [&] {
        dualImagePath = path;
        dualImage = image;
    });
}

void PyloCommsThread::setAppTraceFile(const QString& path)
{
    {
        QMutexLocker lock(&mutex);
        appTraceFile = path;
    }
    wake();
}

void PyloCommsThread::setMacTraceFile(const QString& path)
{
    {
        QMutexLocker lock(&mutex);
        macTraceFile = path;
    }
    wake();
}

void PyloCommsThread::cancelWiredPairing()
{
    pairingAbort.store(true);
}

void PyloCommsThread::clearUpgradeRequests()
{
    QMutexLocker lock(&mutex);
    cancelledUpgrades |= upgradeRequests;
    upgradeRequests = 0;
}

bool PyloCommsThread::setModelInfo(const PyloModelInfo* info, bool known, quint32 link)
{
    QMutexLocker lock(&mutex);
    // A model chosen for a unit that has gone is not the next unit's.
    if (link != AnyLink && link != currentLink())
        return false;
    if (known && info)
        deviceModel = *info;
    // Withdrawing the window's model brings back the unit's own identity.
    if (modelFromWindow && !(known && info))
        identityRead = false;
    modelFromWindow = known && info;
    return true;
}

bool PyloCommsThread::firstGenQuestion() const
{
    QMutexLocker lock(&mutex);
    return firstGenQuestionFlag;
}

void PyloCommsThread::setFirstGenQuestion(bool raised)
{
    QMutexLocker lock(&mutex);
    firstGenQuestionFlag = raised;
}

void PyloCommsThread::setPresetImage(PresetFlashImage* image)
{
    QMutexLocker lock(&mutex);
    presetImage = image;
}

void PyloCommsThread::setPairingDevices(QList<ConnectedDevice>* devices)
{
    QMutexLocker lock(&mutex);
    pairingDevices = devices;
}

// ---- getters: every one under the mutex, the worker writes these on its own thread ----

bool PyloCommsThread::isRunning() const
{
    QMutexLocker lock(&mutex);
    return running;
}

bool PyloCommsThread::isConnected() const
{
    QMutexLocker lock(&mutex);
    return connected;
}

int PyloCommsThread::usbCommsMode() const
{
    QMutexLocker lock(&mutex);
    return commsMode;
}

quint32 PyloCommsThread::pendingUpgrades() const
{
    QMutexLocker lock(&mutex);
    return quint32(upgradeRequests & 0xFFFFFFFFu);
}

quint32 PyloCommsThread::linkNumber() const
{
    QMutexLocker lock(&mutex);
    return currentLink();
}

quint32 PyloCommsThread::currentLink() const
{
    // The bootloader is a unit too: the controller route's image is chosen for it.
    const bool linked = connected || commsMode == UsbCommsBootloader;
    return linked ? m_link : m_link | UnlinkedBit;
}

void PyloCommsThread::endBootloaderLink()
{
    {
        QMutexLocker lock(&mutex);
        if (commsMode != UsbCommsBootloader)
            return;
        ++m_link;
        forgetLinkedUnit();
        commsMode = UsbCommsNone;
    }
    qCDebug(lcUsb).noquote() << QStringLiteral("link dropped: controller bootloader at %1 (mode %2), reported")
                                    .arg(m_linkDeviceKnown ? usbPlaceText(m_linkDevice) : QStringLiteral("?"))
                                    .arg(int(UsbCommsBootloader));
    m_linkDeviceKnown = false;
    emit connectionChange(false, UsbCommsBootloader);
    failPendingRequests();
}

PyloModelInfo PyloCommsThread::modelInfo() const
{
    QMutexLocker lock(&mutex);
    return deviceModel;
}

int PyloCommsThread::side() const
{
    QMutexLocker lock(&mutex);
    return sideValue;
}

quint16 PyloCommsThread::controllerVersion() const
{
    QMutexLocker lock(&mutex);
    return quint16(controllerVer[0] | (controllerVer[1] << 8));
}

QByteArray PyloCommsThread::videoProcessorVersion() const
{
    QMutexLocker lock(&mutex);
    return QByteArray(reinterpret_cast<const char*>(videoProcessorVer), 3);
}

QByteArray PyloCommsThread::usbDriverVersion() const
{
    QMutexLocker lock(&mutex);
    return QByteArray(reinterpret_cast<const char*>(usbDriverVer), 3);
}

QByteArray PyloCommsThread::radioInfo() const
{
    QMutexLocker lock(&mutex);
    QByteArray info(reinterpret_cast<const char*>(radioVer), 3);
    info.append(reinterpret_cast<const char*>(radioInfoBlock), 4);
    return info;
}

bool PyloCommsThread::radioVersionKnown() const
{
    QMutexLocker lock(&mutex);
    return radioVersionRead;
}

quint16 PyloCommsThread::bleVersion() const
{
    QMutexLocker lock(&mutex);
    return quint16(bleVer[0] | (bleVer[1] << 8));
}

namespace {
int putByte(quint8* out, quint8 value)
{
    if (out)
        *out = value;
    return 1;
}
} // namespace

int PyloCommsThread::regionKnown(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, regionRead);
}

int PyloCommsThread::regionCode(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, regionValue);
}

int PyloCommsThread::channelOption(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, channelOptionValue);
}

int PyloCommsThread::channelListKnown(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, channelListRead);
}

int PyloCommsThread::channelList(quint8 out[52], quint8* count) const
{
    QMutexLocker lock(&mutex);
    if (out)
        std::memcpy(out, channelListValue, sizeof channelListValue);
    return putByte(count, quint8(qBound<int>(0, channelCount, 52)));
}

int PyloCommsThread::osdNameKnown(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, osdNameRead);
}

int PyloCommsThread::osdName(char out[30]) const
{
    QMutexLocker lock(&mutex);
    if (out)
        std::memcpy(out, osdNameBuffer, sizeof osdNameBuffer);
    return 1;
}

int PyloCommsThread::fanMode(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, fanModeValue);
}

int PyloCommsThread::audioPhase(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, audioPhaseValue);
}

int PyloCommsThread::highQualityMode(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, qualityModeValue);
}

int PyloCommsThread::broadcastMode(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, broadcastModeValue);
}

int PyloCommsThread::highQualityModeKnown(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, qualityModeRead);
}

int PyloCommsThread::broadcastModeKnown(quint8* out) const
{
    QMutexLocker lock(&mutex);
    return putByte(out, broadcastModeRead);
}

int PyloCommsThread::wiredPairingMode(int* out) const
{
    QMutexLocker lock(&mutex);
    if (out)
        *out = wiredPairingRequest;
    return 1;
}

void PyloCommsThread::timerProgress(qint32* steps, qint32* stepSize, qint32* total) const
{
    QMutexLocker lock(&mutex);
    if (steps)
        *steps = timerSteps;
    if (stepSize)
        *stepSize = timerStepSize;
    if (total)
        *total = timerTotal;
}

bool PyloCommsThread::stepTimerProgress(qint32* value, qint32* total)
{
    QMutexLocker lock(&mutex);
    const qint32 next = timerStepSize * (timerSteps + 1);
    // One step short of the total: the command's own end brings the rest.
    if (next >= timerTotal)
        return false;
    ++timerSteps;
    *value = next;
    *total = timerTotal;
    return true;
}

PyloCommsThread::LinkSnapshot PyloCommsThread::linkSnapshot() const
{
    QMutexLocker lock(&mutex);
    LinkSnapshot link;
    link.handle = deviceHandle;
    link.model = deviceModel.model;
    link.side = sideValue;
    link.identityRead = identityRead;
    link.radioVersionRead = radioVersionRead;
    link.osdNameRead = osdNameRead;
    link.qualityModeRead = qualityModeRead;
    link.broadcastModeRead = broadcastModeRead;
    link.radioInfoRead = radioInfoRead;
    link.lutSizeRead = lutSizeRead;
    std::memcpy(link.controllerVer, controllerVer, sizeof link.controllerVer);
    std::memcpy(link.videoProcessorVer, videoProcessorVer, sizeof link.videoProcessorVer);
    return link;
}

// ---- answers ----

bool PyloCommsThread::settingPending(quint64 bit) const
{
    QMutexLocker lock(&mutex);
    return settingRequests & bit;
}

bool PyloCommsThread::settingDue(quint64 bit)
{
    {
        QMutexLocker lock(&mutex);
        if (!(settingRequests & bit))
            return false;
        const quint32 link = m_settingLinks[qCountTrailingZeroBits(bit)];
        if (link == AnyLink || link == m_link)
            return true;
    }
    // The window says why nothing was sent; a TCP client hears on its socket, and a
    // wired-pairing watch or run ends.
    if (bit != SettingRequestBits::TcpCommand)
        emit settingRefusedForUnit(qlonglong(bit));
    refuseSettings(bit);
    return false;
}

bool PyloCommsThread::upgradesDue()
{
    quint64 refused = 0;
    {
        QMutexLocker lock(&mutex);
        for (int i = 0; i < 32; ++i) {
            const quint32 link = m_upgradeLinks[i];
            if ((upgradeRequests & (quint64(1) << i)) && link != AnyLink && link != m_link)
                refused = upgradeRequests;
        }
        if (!refused)
            return upgradeRequests != 0;
        upgradeRequests = 0;
    }
    qCDebug(lcUpgrade).noquote() << QStringLiteral("batch refused, chosen for another link: ") + upgradeNames(refused);
    emit upgradeStepFailed(int(refused & 0xFFFFFFFFu),
                           QStringLiteral("Upgrade: not chosen for the unit now linked; nothing was written"));
    reportUpgrade(false, refused);
    return false;
}

quint64 PyloCommsThread::pendingSettings() const
{
    QMutexLocker lock(&mutex);
    return settingRequests;
}

quint64 PyloCommsThread::pendingUpgradeMask() const
{
    QMutexLocker lock(&mutex);
    return upgradeRequests;
}

bool PyloCommsThread::upgradePending(quint64 bit) const
{
    QMutexLocker lock(&mutex);
    return upgradeRequests & bit;
}

void PyloCommsThread::answerSetting(quint64 bit, bool ok)
{
    {
        QMutexLocker lock(&mutex);
        if (ok)
            settingRequests &= ~bit;
        else
            // A failure drops the other pending requests, but not the wired-pairing
            // watch or a TCP command: those have their own answers.
            settingRequests &= ~bit
                & (SettingRequestBits::WiredPairing | SettingRequestBits::TcpCommand);
    }
    emit setFinished(ok, qlonglong(bit));
}

void PyloCommsThread::answerUpgrade(quint64 bit, bool ok)
{
    if (ok)
        qCDebug(lcUpgrade).noquote() << upgradeNames(bit) + QStringLiteral(": done");
    {
        QMutexLocker lock(&mutex);
        if (ok)
            upgradeRequests &= ~bit;
        else
            upgradeRequests = 0;
    }
    reportUpgrade(ok, bit);
}

void PyloCommsThread::failSetting(quint64 bit, const QString& failure)
{
    emit settingStepFailed(qlonglong(bit), failure);
    answerSetting(bit, false);
}

void PyloCommsThread::failUpgrade(quint64 bit, const QString& failure)
{
    qCDebug(lcUpgrade).noquote() << QStringLiteral("failed: ") + failure;
    emit upgradeStepFailed(int(bit & 0xFFFFFFFFu), failure);
    answerUpgrade(bit, false);
}

QString PyloCommsThread::exchangeFailure(const QString& what, int rc)
{
    switch (rc) {
    case 1:
    case UsbErrorTimeout: return what + QStringLiteral(" not answered");
    case UsbErrorNoDevice: return what + QStringLiteral(" lost: the unit is gone");
    case UsbErrorInterrupted: return what + QStringLiteral(" stopped");
    default: return what + QStringLiteral(" failed (USB error %1)").arg(rc);
    }
}

QString PyloCommsThread::refusal(const QString& what, quint8 status)
{
    return what + QStringLiteral(" refused (status 0x%1)").arg(status, 2, 16, QLatin1Char('0'));
}

// Every upgrade answer goes out here, so a cancel knows whether one covered it.
void PyloCommsThread::reportUpgrade(bool ok, quint64 bits)
{
    {
        QMutexLocker lock(&mutex);
        cancelledUpgrades = 0;
    }
    emit upgradeFinished(ok, int(bits & 0xFFFFFFFFu));
}

void PyloCommsThread::failAllUpgrades()
{
    quint64 mask;
    {
        QMutexLocker lock(&mutex);
        mask = upgradeRequests;
        upgradeRequests = 0;
    }
    if (mask) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("dropped with the link: ") + upgradeNames(mask);
        reportUpgrade(false, mask);
    }
}

void PyloCommsThread::clearReadFlags()
{
    QMutexLocker lock(&mutex);
    clearSettingReadFlags();
    controllerVersionRead = usbDriverVersionRead = videoProcessorVersionRead = false;
    sideRead = radioVersionRead = radioInfoRead = false;
    channelOptionRead = bleVersionRead = false;
    identityRead = false;
    firstGenQuestionFlag = false;
    videoProcessorUpgraded = false;
    lutSizeRead = false;
}

void PyloCommsThread::forgetLinkedUnit()
{
    // The unit is looked for again by the serial it reported, never by one the window
    // made up for the model it named.
    const quint32 reported = modelFromWindow ? m_linkSerial : deviceModel.serial;
    if (reported != 0)
        m_reconnectSerial = reported;
    deviceModel = PyloModelInfo();
    modelFromWindow = false;
    std::memset(controllerVer, 0, sizeof controllerVer);
    std::memset(videoProcessorVer, 0, sizeof videoProcessorVer);
    std::memset(usbDriverVer, 0, sizeof usbDriverVer);
    std::memset(bleVer, 0, sizeof bleVer);
    std::memset(radioVer, 0, sizeof radioVer);
    std::memset(radioInfoBlock, 0, sizeof radioInfoBlock);
}
