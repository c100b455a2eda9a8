// The upgrade batch on the controller link and on the direct radio link, the DFU
// route and the reconnects between components.

#include "pylocommsthread.h"

#include "commslog.h"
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
constexpr char ControllerStep[] = "Controller";
constexpr char VideoProcessorStep[] = "Video processor";
constexpr char UsbDriverStep[] = "USB driver";
constexpr char RadioAppStep[] = "Radio 1";
constexpr char RadioChipStep[] = "Radio 2";
constexpr char DualRadioStep[] = "Radio";
constexpr char StorageStep[] = "Storage";

// The script text goes up to its first NUL byte.
QString scriptText(const QByteArray* script)
{
    if (!script)
        return QString();
    const int end = script->indexOf('\0');
    return QString::fromLatin1(end < 0 ? *script : script->left(end));
}

template <typename Steps>
constexpr quint64 bitsOf(const Steps& steps)
{
    quint64 bits = 0;
    for (const auto& step : steps)
        bits |= step.bit;
    return bits;
}

// The first row of `steps` whose bit is in `mask` (0: none).
template <typename Steps>
quint64 firstOf(quint64 mask, const Steps& steps)
{
    for (const auto& step : steps) {
        if (mask & step.bit)
            return step.bit;
    }
    return 0;
}

// Every row is one component, and none twice. (That each has its name and routine is
// left to the tests: under the sanitizers the compiler cannot compare their addresses
// while compiling.)
template <typename Steps>
constexpr bool oneComponentEach(const Steps& steps)
{
    quint64 seen = 0;
    for (const auto& step : steps) {
        if (step.bit == 0 || (step.bit & (step.bit - 1)) != 0 || (seen & step.bit))
            return false;
        seen |= step.bit;
    }
    return true;
}

} // namespace

using T = PyloCommsThread;
using namespace UpgradeRequestBits;

constexpr PyloCommsThread::UpgradeStep PyloCommsThread::ControllerSteps[] = {
    UpgradeStep::served(XmegaDfu, DfuStepName, &T::serveDfuOnController),
    UpgradeStep::sends(Xmega, ControllerStep, "Upgrade Status - starting XMega upgrade\n", &T::sendControllerImage)
        .marksUnread(&T::controllerVersionRead)
        .restartsBeforeLater()
        .closesLibrarySession(),
    UpgradeStep::sends(Fpga, VideoProcessorStep, "Upgrade Status - starting FPGA upgrade\n", &T::sendVideoProcessorImage)
        .marksUnread(&T::videoProcessorVersionRead)
        .restartsBeforeLater()
        .closesLibrarySession()
        .marksDone(&T::videoProcessorUpgraded),
    UpgradeStep::sends(Fx3, UsbDriverStep, "Upgrade Status - starting FX3 upgrade\n", &T::sendUsbDriverImage)
        .marksUnread(&T::usbDriverVersionRead),
    UpgradeStep::sends(App, RadioAppStep, "Upgrade Status - starting APP upgrade\n", &T::sendRadioAppByController)
        .marksUnread(&T::radioVersionRead),
    UpgradeStep::sends(Mac, RadioChipStep, "Upgrade Status - starting MAC upgrade\n", &T::sendRadioChipByController)
        .marksUnread(&T::radioInfoRead),
    UpgradeStep::sends(Dual, DualRadioStep, "Upgrade Status - starting Mirano Dual upgrade\n", &T::sendDualRadio)
        .marksUnread(&T::radioVersionRead),
    UpgradeStep::sends(Storage, StorageStep, "Upgrade Status - starting Storage upgrade\n", &T::sendStorageByController),
};

constexpr PyloCommsThread::UpgradeStep PyloCommsThread::RadioSteps[] = {
    UpgradeStep::served(XmegaDfu, DfuStepName, &T::serveDfuOnRadio),
    UpgradeStep::sends(App, RadioAppStep, "Upgrade Status - starting APP upgrade\n", &T::sendRadioAppDirect)
        .marksUnread(&T::radioVersionRead),
    UpgradeStep::sends(Mac, RadioChipStep, "Upgrade Status - starting MAC upgrade\n", &T::sendRadioChipDirect)
        .marksUnread(&T::radioInfoRead),
    UpgradeStep::sends(Storage, StorageStep, "Upgrade Status - starting Storage upgrade\n", &T::sendStorageDirect),
};

// Before a batch, so that a bit no batch takes does not start an upgrade.
void PyloCommsThread::refuseUnbatchedUpgrades()
{
    static_assert(oneComponentEach(ControllerSteps) && oneComponentEach(RadioSteps),
                  "an upgrade row that is not one component, or a component in two rows");
    static_assert((bitsOf(RadioSteps) & ~bitsOf(ControllerSteps)) == 0,
                  "a component of the radio link's batch that the controller link's does not take");
    refuseUpgrades(~bitsOf(ControllerSteps));
}

// On the radio link the components it cannot write come after its own, in the
// controller link's order: the first of them ends that batch.
quint64 PyloCommsThread::nextInBatch(quint64 mask, bool controllerLink)
{
    quint64 next = controllerLink ? 0 : firstOf(mask, RadioSteps);
    if (!next)
        next = firstOf(mask, ControllerSteps);
    return next ? next : mask;
}

StepOutcome PyloCommsThread::runDfuUpgrade(const UsbDeviceDescriptor& bootloader)
{
    const QByteArray image = upgradeImage(&PyloCommsThread::xmegaImage);
    qCDebug(lcUpgrade).noquote() << QStringLiteral("%1: dfu-programmer on the bootloader at %2, %3 bytes")
                                        .arg(QLatin1String(DfuStepName), usbPlaceText(bootloader))
                                        .arg(image.size());
    emit sendDebugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    QTemporaryFile file;
    if (!file.open()) {
        emit sendDebugOutput(QStringLiteral("Failed to open QTemporaryFile\n"));
        return StepOutcome::failed(QStringLiteral("the image file could not be made"));
    }
    // The tool reads the file itself: it must be whole and on disk first.
    if (file.write(image) != image.size() || !file.flush()) {
        emit sendDebugOutput(QStringLiteral("Failed to write QTemporaryFile\n"));
        return StepOutcome::failed(QStringLiteral("the image file could not be written"));
    }
    file.close();
    emit upgradeProgess(0, image.size(), UpgradeRequestBits::XmegaDfu);
    // The tool is told which bootloader: the one it finds first may be another unit's.
    const QString device = bootloader.deviceAddress != 0
        ? QStringLiteral("%1,%2").arg(bootloader.busNumber).arg(bootloader.deviceAddress)
        : QString();
    const StepOutcome flashed = runDfuProgrammer(file.fileName(), device);
    if (!flashed.ok())
        return flashed;
    emit upgradeProgess(image.size(), image.size(), UpgradeRequestBits::XmegaDfu);
    return StepOutcome::done();
}

// Waits for the controller's DFU bootloader with the open link dropped quietly. The
// bootloaders already on the bus are noted before the user is asked to restart the unit.
bool PyloCommsThread::awaitDfuBootloaderFrom(int mode, UsbDeviceDescriptor* found)
{
    const FollowedUnit unit = followLinkedUnit(UnitRole::Bootloader);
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
    return waitForDfuBootloader(unit, mode, found);
}

// The bootloader wait, the tool and the reconnect to the restarted controller; false
// when the batch cannot go on (its answer is sent).
bool PyloCommsThread::serveDfuUpgrade(int mode)
{
    UsbDeviceDescriptor bootloader;
    if (!awaitDfuBootloaderFrom(mode, &bootloader))
        return false;
    // The controller it starts as is the one that comes back where it sat; another
    // unit's bootloader beside it is no controller.
    FollowedUnit unit = followLinkedUnit(UnitRole::Controller);
    unit.sat = bootloader;
    unit.satKnown = true;
    const StepOutcome outcome = runDfuUpgrade(bootloader);
    if (!outcome.ok()) {
        failUpgrade(XmegaDfu, outcome.within(QLatin1String(DfuStepName)).cause);
        return false;
    }
    answerUpgrade(XmegaDfu, true);
    // On the radio link the controller was not in upgrade mode before.
    return reconnectAfterRestart(unit, ReconnectTriesAfterDfu, mode == UsbCommsController, DfuStepName);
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

void PyloCommsThread::failReconnect(const QString& cause, int mode)
{
    qCDebug(lcUpgrade).noquote() << QStringLiteral("batch ended, the unit not linked again: ") + cause;
    {
        QMutexLocker lock(&mutex);
        upgradeRequests = 0;
        // Not found again: whatever comes next is another link, perhaps another unit.
        forgetLinkedUnit();
    }
    m_linkDeviceKnown = false;
    m_lossUnreported = false;
    emit upgradeStepFailed(int(UpgradeRequestBits::ReconnectFailed), cause);
    reportUpgrade(false, UpgradeRequestBits::ReconnectFailed);
    emit connectionChange(false, mode);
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

// One component: its status line, what it sends and its answer; a success marks what
// it changed on the unit as unread and restarts the unit when later components need it.
bool PyloCommsThread::runUpgradeStep(const UpgradeStep& step, quint64 later)
{
    qCDebug(lcUpgrade).noquote()
        << QStringLiteral("%1: start, %2 bytes").arg(QLatin1String(step.name)).arg(upgradeSize(step.bit));
    if (step.serve)
        return (this->*step.serve)();
    if (step.closesSession)
        closeLibrarySessionIfOpen();
    emit sendDebugOutput(QLatin1String(step.line));
    const StepOutcome outcome = (this->*step.send)();
    bool unbroken = outcome.ok();
    if (!unbroken && m_lossUnreported) {
        // The routine restarted the unit and it did not come back.
        failReconnect(outcome.within(QLatin1String(step.name)).cause, usbCommsMode());
    } else if (!unbroken) {
        failUpgrade(step.bit, outcome.within(QLatin1String(step.name)).cause);
    } else {
        answerUpgrade(step.bit, true);
        if (step.unread) {
            QMutexLocker lock(&mutex);
            this->*step.unread = false;
        }
        if (step.restartsUnit && anyUpgradePending(later)) {
            const FollowedUnit unit = followLinkedUnit(UnitRole::Controller);
            pylo_upgrade_end();
            dropControllerLinkIfConnected(true, true);
            unbroken = reconnectAfterRestart(unit, ReconnectTriesBetweenComponents, true, step.name);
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
    for (size_t i = 0; i < N; ++i) {
        quint64 later = 0;
        for (size_t j = i + 1; j < N; ++j)
            later |= steps[j].bit;
        if (upgradePending(steps[i].bit) && !runUpgradeStep(steps[i], later))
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
    if (cancelled) {
        const quint64 next = nextInBatch(cancelled, controllerLink);
        qCDebug(lcUpgrade).noquote() << QStringLiteral("cancel answered for ") + upgradeNames(next);
        emit upgradeFinished(false, int(next & 0xFFFFFFFFu));
    }
}

StepOutcome PyloCommsThread::sendControllerImage()
{
    return pylo_update_xmega(upgradeImage(&PyloCommsThread::xmegaImage));
}

// Another instance must leave the unit alone while it restarts, whatever happened.
StepOutcome PyloCommsThread::sendVideoProcessorImage()
{
    const StepOutcome outcome = pylo_update_fpga(upgradeImage(&PyloCommsThread::fpgaImage));
    writeSharedStamp(quint32(m_clock->utcSeconds()));
    sleepUnlessStopped(2000);
    if (!outcome.ok()) {
        QMutexLocker lock(&mutex);
        videoProcessorUpgraded = false;
    }
    return outcome;
}

StepOutcome PyloCommsThread::sendUsbDriverImage()
{
    return pylo_update_fx3(upgradeImage(&PyloCommsThread::fx3Image));
}

StepOutcome PyloCommsThread::sendRadioAppByController()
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

StepOutcome PyloCommsThread::sendRadioChipByController()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
    sleepUnlessStopped(5000);
    return pylo_update_mac_array_via_controller(image);
}

StepOutcome PyloCommsThread::sendDualRadio()
{
    QString path;
    {
        QMutexLocker lock(&mutex);
        path = dualImagePath;
    }
    return pylo_update_dual(path);
}

StepOutcome PyloCommsThread::sendStorageByController()
{
    return pylo_update_storage(upgradeScript(&PyloCommsThread::storageScript));
}

void PyloCommsThread::controllerUpgradeBatch()
{
    // Checked once, as the batch begins: the restarts inside it step the link number.
    if (upgradesDue()) {
        qCDebug(lcUpgrade).noquote() << QStringLiteral("batch begins on the controller link: ")
                + upgradeNames(pendingUpgradeMask());
        pylo_upgrade_begin();
        const bool whole = runUpgradeSteps(ControllerSteps);
        qCDebug(lcUpgrade) << (whole ? "batch ended: every component done" : "batch ended early");
        if (whole) {
            writeSharedStamp(quint32(m_clock->utcSeconds()));
            if (linklib::persistentOpen()) {
                setLibrarySession(deviceHandle, false);
                QMutexLocker lock(&mutex);
                traceSessionWanted = false;
            }
            pylo_upgrade_end();
        }
    }

    // One area check for each batch that wrote the video processor. A batch that ends
    // early keeps the unit on this link, so the mark is spent here: else every pass
    // checks the area again, over the defaults the window is writing.
    QMutexLocker lock(&mutex);
    if (upgradeRequests == 0 && videoProcessorUpgraded) {
        presetCheckPending = true;
        videoProcessorUpgraded = false;
    }
}

StepOutcome PyloCommsThread::sendRadioAppDirect()
{
    return runAppScriptRadio(upgradeImage(&PyloCommsThread::appImage), upgradeScript(&PyloCommsThread::appScript));
}

StepOutcome PyloCommsThread::sendRadioChipDirect()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
    sleepUnlessStopped(5000);
    return pylo_update_mac_array(image);
}

StepOutcome PyloCommsThread::sendStorageDirect()
{
    return runStorageScript(upgradeScript(&PyloCommsThread::storageScript));
}

void PyloCommsThread::radioUpgradeBatch()
{
    // Checked once, as the batch begins: the reconnects inside it step the link number.
    if (!upgradesDue())
        return;
    // Components of the controller cannot be written through the radio module alone;
    // the first of them ends the batch.
    const auto refuseControllerComponents = [this] {
        const quint64 pending = pendingUpgradeMask() & ~bitsOf(RadioSteps);
        for (const UpgradeStep& step : ControllerSteps) {
            if (pending & step.bit) {
                failUpgrade(step.bit, QLatin1String(step.name) + QStringLiteral(": needs the controller link"));
                return;
            }
        }
    };
    if (!(pendingUpgradeMask() & bitsOf(RadioSteps))) {
        refuseControllerComponents();
        return;
    }
    qCDebug(lcUpgrade).noquote() << QStringLiteral("batch begins on the radio link: ")
            + upgradeNames(pendingUpgradeMask());
    const bool whole = runUpgradeSteps(RadioSteps);
    qCDebug(lcUpgrade) << (whole ? "batch ended: every radio link component done" : "batch ended early");
    if (!whole)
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

// "Controller, Video processor": the rows' names in batch order; a bit no row has, in hex.
QString PyloCommsThread::upgradeNames(quint64 bits)
{
    QStringList names;
    quint64 rest = bits;
    for (const UpgradeStep& step : ControllerSteps) {
        if (bits & step.bit)
            names << QLatin1String(step.name);
        rest &= ~step.bit;
    }
    if (rest)
        names << QStringLiteral("0x%1").arg(rest, 0, 16);
    return names.join(QStringLiteral(", "));
}

// The bytes a component sends: its image, or its script.
qint64 PyloCommsThread::upgradeSize(quint64 bit) const
{
    struct Source {
        quint64 bit;
        QByteArray* PyloCommsThread::*bytes;
    };
    static constexpr Source sources[] = {
        {XmegaDfu, &T::xmegaImage}, {Xmega, &T::xmegaImage}, {Fpga, &T::fpgaImage},
        {Fx3, &T::fx3Image},        {App, &T::appImage},     {Mac, &T::macImage},
        {Dual, &T::dualImage},      {Storage, &T::storageScript},
    };
    QMutexLocker lock(&mutex);
    for (const Source& source : sources) {
        if (source.bit == bit)
            return this->*source.bytes ? (this->*source.bytes)->size() : 0;
    }
    return 0;
}
