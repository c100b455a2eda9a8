// The upgrade batch on the controller link and on the direct radio link, the DFU
// route and the reconnects between components.

#include "pylocommsthread.h"

#include "linklibrary.h"
#include "platform.h"
#include "pylomodels.h"

#include <QMutexLocker>
#include <QStringList>
#include <QTemporaryFile>

namespace {

constexpr int ReconnectTriesBetweenComponents = 9;
constexpr int ReconnectTriesAfterDfu = 5;

// The components' names in a failure line.
const char ControllerStep[] = "Controller";
const char VideoProcessorStep[] = "Video processor";
const char UsbDriverStep[] = "USB driver";
const char RadioAppStep[] = "Radio 1";
const char RadioChipStep[] = "Radio 2";
const char DualRadioStep[] = "Radio";
const char StorageStep[] = "Storage";

// The script text goes up to its first NUL byte.
QString scriptText(const QByteArray* script)
{
    if (!script)
        return QString();
    const int end = script->indexOf('\0');
    return QString::fromLatin1(end < 0 ? *script : script->left(end));
}

// The first of `mask` in the order the batch of that link serves its components.
// Every component an upgrade batch takes, in the controller link's order.
constexpr quint64 ControllerOrder[] = {UpgradeRequestBits::XmegaDfu, UpgradeRequestBits::Xmega,
                                       UpgradeRequestBits::Fpga,     UpgradeRequestBits::Fx3,
                                       UpgradeRequestBits::App,      UpgradeRequestBits::Mac,
                                       UpgradeRequestBits::Dual,     UpgradeRequestBits::Storage};

quint64 nextInBatch(quint64 mask, bool controllerLink)
{
    using namespace UpgradeRequestBits;
    static const quint64 radioOrder[] = {App, Mac, Storage, Xmega, Fpga, Fx3, Dual};
    if (controllerLink) {
        for (quint64 bit : ControllerOrder) {
            if (mask & bit)
                return bit;
        }
    } else {
        for (quint64 bit : radioOrder) {
            if (mask & bit)
                return bit;
        }
    }
    return mask;
}

} // namespace

// Before a batch, so that a bit no batch takes does not start an upgrade.
void PyloCommsThread::refuseUnbatchedUpgrades()
{
    quint64 batched = 0;
    for (quint64 bit : ControllerOrder)
        batched |= bit;
    refuseUpgrades(~batched);
}

int PyloCommsThread::runDfuUpgrade()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::xmegaImage);
    emit sendDebugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    QTemporaryFile file;
    if (!file.open()) {
        emit sendDebugOutput(QStringLiteral("Failed to open QTemporaryFile\n"));
        noteStepCause(QStringLiteral("the image file could not be made"));
        return 1;
    }
    // The tool reads the file itself: it must be whole and on disk first.
    if (file.write(image) != image.size() || !file.flush()) {
        emit sendDebugOutput(QStringLiteral("Failed to write QTemporaryFile\n"));
        noteStepCause(QStringLiteral("the image file could not be written"));
        return 1;
    }
    file.close();
    emit upgradeProgess(0, image.size(), UpgradeRequestBits::XmegaDfu);
    if (runDfuProgrammer(file.fileName()) != 0)
        return 1;
    emit upgradeProgess(image.size(), image.size(), UpgradeRequestBits::XmegaDfu);
    return 0;
}

// Waits for the controller's DFU bootloader with the open link dropped quietly.
bool PyloCommsThread::awaitDfuBootloaderFrom(int mode)
{
    qlonglong size;
    {
        QMutexLocker lock(&mutex);
        size = xmegaImage ? xmegaImage->size() : 0;
    }
    emit upgradeProgess(-1, size, UpgradeRequestBits::XmegaDfu);
    if (mode == UsbCommsRadio)
        dropRadioLinkIfConnected(true, true);
    else
        dropControllerLinkIfConnected(true, true);
    return waitForDfuBootloader();
}

// The bootloader wait, the tool and the reconnect to the restarted controller; false
// when the batch cannot go on (its answer is sent).
bool PyloCommsThread::serveDfuUpgrade(int mode)
{
    using namespace UpgradeRequestBits;
    if (!awaitDfuBootloaderFrom(mode))
        return false;
    m_stepCause.clear();
    const int rc = runDfuUpgrade();
    if (rc != 0) {
        failUpgrade(XmegaDfu, stepFailure(DfuStepName, rc));
        return false;
    }
    answerUpgrade(XmegaDfu, true);
    // On the radio link the controller was not in upgrade mode before.
    return reconnectAfterRestart(ReconnectTriesAfterDfu, mode == UsbCommsController, DfuStepName);
}

bool PyloCommsThread::serveDfuOnController()
{
    return serveDfuUpgrade(UsbCommsController);
}

// The next pass connects afresh and reports the controller link.
bool PyloCommsThread::serveDfuOnRadio()
{
    if (!serveDfuUpgrade(UsbCommsRadio))
        return false;
    dropControllerLink(false, false);
    return true;
}

// Every try looks for the unit the batch began on: its next image is for it alone.
bool PyloCommsThread::reconnectAfterRestart(int tries, bool beginUpgrade, const char* after)
{
    const quint32 serial = m_linkSerial;
    QList<quint32> others;
    bool crowded = false;
    for (int i = 0; i < tries; ++i) {
        if (!sleepUnlessStopped(2000))
            break;
        if (connectBatchUnit(serial, &others, &crowded)) {
            if (beginUpgrade)
                pylo_upgrade_begin();
            return true;
        }
    }
    {
        QMutexLocker lock(&mutex);
        upgradeRequests = 0;
        // Not found again: whatever comes next is another link, perhaps another unit.
        forgetLinkedUnit();
    }
    QStringList answered;
    for (quint32 other : others)
        answered << QString::number(other);
    if (!answered.isEmpty())
        emit sendDebugOutput(QStringLiteral("Upgrade Status - unit %1 did not come back after its restart; "
                                            "unit %2 answered instead and was left alone\n")
                                 .arg(serial)
                                 .arg(answered.join(QStringLiteral(", "))));
    else if (crowded)
        emit sendDebugOutput(QStringLiteral("Upgrade Status - the unit did not come back after its restart "
                                            "as the only controller on the bus; none was taken\n"));
    emit upgradeStepFailed(int(UpgradeRequestBits::ReconnectFailed),
                           QStringLiteral("%1: not back after its restart (%2 tries)")
                               .arg(QLatin1String(after)).arg(tries));
    reportUpgrade(false, UpgradeRequestBits::ReconnectFailed);
    emit connectionChange(false, UsbCommsController);
    return false;
}

QByteArray PyloCommsThread::upgradeImage(QByteArray* PyloCommsThread::*image) const
{
    QMutexLocker lock(&mutex);
    return this->*image ? *(this->*image) : QByteArray();
}

QString PyloCommsThread::upgradeScript(QByteArray* PyloCommsThread::*script) const
{
    QMutexLocker lock(&mutex);
    return scriptText(this->*script);
}

void PyloCommsThread::noteStepCause(const QString& cause)
{
    m_stepCause = cause;
}

QString PyloCommsThread::stepFailure(const char* name, int rc)
{
    QString cause = m_stepCause;
    if (cause.isEmpty())
        cause = rc < 0 ? exchangeFailure(QStringLiteral("transfer"), rc) : QStringLiteral("failed (result %1)").arg(rc);
    m_stepCause.clear();
    return QLatin1String(name) + QStringLiteral(": ") + cause;
}

// One component: its status line, what it sends and its answer; a success marks what
// it changed on the unit as unread and restarts the unit when later components need it.
bool PyloCommsThread::runUpgradeStep(const UpgradeStep& step)
{
    if (step.serve)
        return (this->*step.serve)();
    if (step.closesSession)
        closeLibrarySessionIfOpen();
    m_stepCause.clear();
    emit sendDebugOutput(QLatin1String(step.line));
    const int rc = (this->*step.send)();
    bool unbroken = rc == 0;
    if (!unbroken) {
        failUpgrade(step.bit, stepFailure(step.name, rc));
    } else {
        answerUpgrade(step.bit, true);
        if (step.unread) {
            QMutexLocker lock(&mutex);
            this->*step.unread = false;
        }
        if (step.restartBefore && anyUpgradePending(step.restartBefore)) {
            pylo_upgrade_end();
            dropControllerLinkIfConnected(true, true);
            unbroken = reconnectAfterRestart(ReconnectTriesBetweenComponents, true, step.name);
        }
        if (step.done) {
            QMutexLocker lock(&mutex);
            this->*step.done = true;
        }
    }
    if (step.closesSession)
        reopenLibrarySessionIfWanted();
    return unbroken;
}

// The pending steps in their order; false when one broke the batch.
template <size_t N>
bool PyloCommsThread::runUpgradeSteps(const UpgradeStep (&steps)[N])
{
    for (const UpgradeStep& step : steps) {
        if (upgradePending(step.bit) && !runUpgradeStep(step))
            return false;
    }
    return true;
}

bool PyloCommsThread::anyUpgradePending(quint64 bits) const
{
    return (pendingUpgradeMask() & bits) != 0;
}

void PyloCommsThread::closeLibrarySessionIfOpen()
{
    if (linklib::persistentOpen())
        setLibrarySession(deviceHandle, false);
}

void PyloCommsThread::reopenLibrarySessionIfWanted()
{
    bool wanted;
    {
        QMutexLocker lock(&mutex);
        wanted = traceSessionWanted && connected;
    }
    if (wanted && !linklib::persistentOpen())
        setLibrarySession(deviceHandle, true);
}

// A cancel that found no routine to stop (the unit was restarting between components,
// or the batch had not begun) is answered for the component that was to run next, so
// the window hears the batch end.
void PyloCommsThread::answerUnheardCancel()
{
    quint64 cancelled;
    bool controllerLink;
    {
        QMutexLocker lock(&mutex);
        cancelled = cancelledUpgrades;
        cancelledUpgrades = 0;
        controllerLink = commsMode != UsbCommsRadio;
    }
    if (cancelled)
        emit upgradeFinished(false, int(nextInBatch(cancelled, controllerLink) & 0xFFFFFFFFu));
}

int PyloCommsThread::sendControllerImage()
{
    return pylo_update_xmega(upgradeImage(&PyloCommsThread::xmegaImage));
}

// Another instance must leave the unit alone while it restarts, whatever happened.
int PyloCommsThread::sendVideoProcessorImage()
{
    const int rc = pylo_update_fpga(upgradeImage(&PyloCommsThread::fpgaImage));
    writeSharedStamp(quint32(m_clock->utcSeconds()));
    sleepUnlessStopped(2000);
    if (rc != 0) {
        QMutexLocker lock(&mutex);
        videoProcessorUpgraded = false;
    }
    return rc;
}

int PyloCommsThread::sendUsbDriverImage()
{
    return pylo_update_fx3(upgradeImage(&PyloCommsThread::fx3Image));
}

int PyloCommsThread::sendRadioAppByController()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::appImage);
    const QString script = upgradeScript(&PyloCommsThread::appScript);
    int model;
    {
        QMutexLocker lock(&mutex);
        model = deviceModel.model;
    }
    if (modelFeatures(model).pausesBeforeAppUpgrade)
        sleepUnlessStopped(2000);
    return runAppScriptController(image, script);
}

int PyloCommsThread::sendRadioChipByController()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
    sleepUnlessStopped(5000);
    return pylo_update_mac_array_via_controller(image);
}

int PyloCommsThread::sendDualRadio()
{
    QString path;
    {
        QMutexLocker lock(&mutex);
        path = dualImagePath;
    }
    return pylo_update_dual(path);
}

int PyloCommsThread::sendStorageByController()
{
    return pylo_update_storage(upgradeScript(&PyloCommsThread::storageScript));
}

void PyloCommsThread::controllerUpgradeBatch()
{
    using namespace UpgradeRequestBits;
    using T = PyloCommsThread;
    static const UpgradeStep steps[] = {
        {XmegaDfu, DfuStepName, nullptr, nullptr, nullptr, 0, false, nullptr, &T::serveDfuOnController},
        {Xmega, ControllerStep, "Upgrade Status - starting XMega upgrade\n", &T::sendControllerImage,
         &T::controllerVersionRead, Fpga | Fx3 | App | Mac | Storage | Dual, true},
        {Fpga, VideoProcessorStep, "Upgrade Status - starting FPGA upgrade\n", &T::sendVideoProcessorImage,
         &T::videoProcessorVersionRead, Fx3 | App | Mac | Storage | Dual, true, &T::videoProcessorUpgraded},
        {Fx3, UsbDriverStep, "Upgrade Status - starting FX3 upgrade\n", &T::sendUsbDriverImage,
         &T::usbDriverVersionRead},
        {App, RadioAppStep, "Upgrade Status - starting APP upgrade\n", &T::sendRadioAppByController,
         &T::radioVersionRead},
        {Mac, RadioChipStep, "Upgrade Status - starting MAC upgrade\n", &T::sendRadioChipByController,
         &T::radioInfoRead},
        {Dual, DualRadioStep, "Upgrade Status - starting Mirano Dual upgrade\n", &T::sendDualRadio,
         &T::radioVersionRead},
        {Storage, StorageStep, "Upgrade Status - starting Storage upgrade\n", &T::sendStorageByController},
    };
    // Checked once, as the batch begins: the restarts inside it step the link number.
    if (upgradesDue()) {
        pylo_upgrade_begin();
        if (runUpgradeSteps(steps)) {
            writeSharedStamp(quint32(m_clock->utcSeconds()));
            if (linklib::persistentOpen()) {
                setLibrarySession(deviceHandle, false);
                QMutexLocker lock(&mutex);
                traceSessionWanted = false;
            }
            pylo_upgrade_end();
        }
    }

    QMutexLocker lock(&mutex);
    if (upgradeRequests == 0 && videoProcessorUpgraded)
        presetCheckPending = true;
}

int PyloCommsThread::sendRadioAppDirect()
{
    return runAppScriptRadio(upgradeImage(&PyloCommsThread::appImage), upgradeScript(&PyloCommsThread::appScript));
}

int PyloCommsThread::sendRadioChipDirect()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
    sleepUnlessStopped(5000);
    return pylo_update_mac_array(image);
}

int PyloCommsThread::sendStorageDirect()
{
    return runStorageScript(upgradeScript(&PyloCommsThread::storageScript));
}

void PyloCommsThread::radioUpgradeBatch()
{
    using namespace UpgradeRequestBits;
    // Checked once, as the batch begins: the reconnects inside it step the link number.
    if (!upgradesDue())
        return;
    const quint64 pending = pendingUpgradeMask();
    // Components of the controller cannot be written through the radio module alone;
    // the first of them ends the batch.
    const auto refuseControllerComponents = [this] {
        static const struct {
            quint64 bit;
            const char* name;
        } parts[] = {{Xmega, ControllerStep}, {Fpga, VideoProcessorStep}, {Fx3, UsbDriverStep}, {Dual, DualRadioStep}};
        for (const auto& part : parts) {
            if (upgradePending(part.bit)) {
                failUpgrade(part.bit, QLatin1String(part.name) + QStringLiteral(": needs the controller link"));
                return;
            }
        }
    };
    if (!(pending & (XmegaDfu | App | Mac | Storage))) {
        refuseControllerComponents();
        return;
    }
    using T = PyloCommsThread;
    static const UpgradeStep steps[] = {
        {XmegaDfu, DfuStepName, nullptr, nullptr, nullptr, 0, false, nullptr, &T::serveDfuOnRadio},
        {App, RadioAppStep, "Upgrade Status - starting APP upgrade\n", &T::sendRadioAppDirect, &T::radioVersionRead},
        {Mac, RadioChipStep, "Upgrade Status - starting MAC upgrade\n", &T::sendRadioChipDirect, &T::radioInfoRead},
        {Storage, StorageStep, "Upgrade Status - starting Storage upgrade\n", &T::sendStorageDirect},
    };
    if (!runUpgradeSteps(steps))
        return;
    bool linked;
    int model;
    {
        QMutexLocker lock(&mutex);
        linked = connected;
        model = deviceModel.model;
        // The link is gone: say so as the loop does when the bus is empty.
        if (!linked)
            commsMode = UsbCommsNone;
    }
    if (!linked)
        emit connectionChange(false, UsbCommsNone);
    else if (!(modelFeatures(model).cableReplugRestart && isWindows8Family()))
        pylo_mirano_system_restart(deviceHandle, false);
    refuseControllerComponents();
}

quint32 PyloCommsThread::pendingUpgradeLink() const
{
    QMutexLocker lock(&mutex);
    quint32 shared = AnyLink;
    for (int i = 0; i < 32; ++i) {
        if (!(upgradeRequests & (quint64(1) << i)))
            continue;
        if (shared != AnyLink && m_upgradeLinks[i] != shared)
            return AnyLink;
        shared = m_upgradeLinks[i];
    }
    return shared;
}
