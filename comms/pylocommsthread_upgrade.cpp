// The upgrade batch on the controller link and on the direct radio link, the DFU
// route and the reconnects between components.

#include "pylocommsthread.h"

#include "linklibrary.h"
#include "platform.h"
#include "pylomodels.h"

#include <QMutexLocker>
#include <QTemporaryFile>

namespace {

constexpr int ReconnectTriesBetweenComponents = 9;
constexpr int ReconnectTriesAfterDfu = 5;

// The script text goes up to its first NUL byte.
QString scriptText(const QByteArray* script)
{
    if (!script)
        return QString();
    const int end = script->indexOf('\0');
    return QString::fromLatin1(end < 0 ? *script : script->left(end));
}

// The first of `mask` in the order the batch of that link serves its components.
quint64 nextInBatch(quint64 mask, bool controllerLink)
{
    using namespace UpgradeRequestBits;
    static const quint64 controllerOrder[] = {XmegaDfu, Xmega, Fpga, Fx3, App, Mac, Dual, Storage};
    static const quint64 radioOrder[] = {App, Mac, Storage, Xmega, Fpga, Fx3, Dual};
    if (controllerLink) {
        for (quint64 bit : controllerOrder) {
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

int PyloCommsThread::runDfuUpgrade()
{
    const QByteArray image = upgradeImage(&PyloCommsThread::xmegaImage);
    emit sendDebugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    QTemporaryFile file;
    if (!file.open()) {
        emit sendDebugOutput(QStringLiteral("Failed to open QTemporaryFile\n"));
        return 1;
    }
    // The tool reads the file itself: it must be whole and on disk first.
    if (file.write(image) != image.size() || !file.flush()) {
        emit sendDebugOutput(QStringLiteral("Failed to write QTemporaryFile\n"));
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
    if (runDfuUpgrade() != 0) {
        answerUpgrade(XmegaDfu, false);
        return false;
    }
    answerUpgrade(XmegaDfu, true);
    // On the radio link the controller was not in upgrade mode before.
    return reconnectAfterRestart(ReconnectTriesAfterDfu, mode == UsbCommsController);
}

bool PyloCommsThread::reconnectAfterRestart(int tries, bool beginUpgrade)
{
    for (int i = 0; i < tries; ++i) {
        if (!sleepUnlessStopped(2000))
            break;
        if (connectControllerLink(true)) {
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

// One component: its status line, its routine and its answer; a success marks what
// it changed on the unit as unread.
bool PyloCommsThread::serveUpgrade(quint64 bit, const char* line, const std::function<int()>& routine,
                                   bool PyloCommsThread::*unread)
{
    emit sendDebugOutput(QLatin1String(line));
    const bool ok = routine() == 0;
    answerUpgrade(bit, ok);
    if (ok && unread) {
        QMutexLocker lock(&mutex);
        this->*unread = false;
    }
    return ok;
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

void PyloCommsThread::controllerUpgradeBatch()
{
    using namespace UpgradeRequestBits;
    if (pendingUpgradeMask() != 0) {
        bool broken = false;
        pylo_upgrade_begin();

        if (upgradePending(XmegaDfu))
            broken = !serveDfuUpgrade(UsbCommsController);

        if (!broken && upgradePending(Xmega)) {
            const QByteArray image = upgradeImage(&PyloCommsThread::xmegaImage);
            closeLibrarySessionIfOpen();
            const bool ok = serveUpgrade(Xmega, "Upgrade Status - starting XMega upgrade\n",
                                         [&] { return pylo_update_xmega(image); }, &PyloCommsThread::controllerVersionRead);
            broken = !ok;
            if (ok) {
                if (anyUpgradePending(Fpga | Fx3 | App | Mac | Storage | Dual)) {
                    pylo_upgrade_end();
                    dropControllerLinkIfConnected(true, true);
                    broken = !reconnectAfterRestart(ReconnectTriesBetweenComponents, true);
                }
            }
            reopenLibrarySessionIfWanted();
        }

        if (!broken && upgradePending(Fpga)) {
            const QByteArray image = upgradeImage(&PyloCommsThread::fpgaImage);
            closeLibrarySessionIfOpen();
            emit sendDebugOutput(QStringLiteral("Upgrade Status - starting FPGA upgrade\n"));
            const bool ok = pylo_update_fpga(image) == 0;
            // Another instance must leave the unit alone while it restarts, whatever happened.
            writeSharedStamp(quint32(m_clock->utcSeconds()));
            sleepUnlessStopped(2000);
            if (!ok) {
                {
                    QMutexLocker lock(&mutex);
                    videoProcessorUpgraded = false;
                }
                answerUpgrade(Fpga, false);
                broken = true;
            } else {
                answerUpgrade(Fpga, true);
                {
                    QMutexLocker lock(&mutex);
                    videoProcessorVersionRead = false;
                }
                if (anyUpgradePending(Fx3 | App | Mac | Storage | Dual)) {
                    pylo_upgrade_end();
                    dropControllerLinkIfConnected(true, true);
                    broken = !reconnectAfterRestart(ReconnectTriesBetweenComponents, true);
                }
                QMutexLocker lock(&mutex);
                videoProcessorUpgraded = true;
            }
            reopenLibrarySessionIfWanted();
        }

        if (!broken && upgradePending(Fx3)) {
            const QByteArray image = upgradeImage(&PyloCommsThread::fx3Image);
            broken = !serveUpgrade(Fx3, "Upgrade Status - starting FX3 upgrade\n",
                                   [&] { return pylo_update_fx3(image); }, &PyloCommsThread::usbDriverVersionRead);
        }
        if (!broken && upgradePending(App)) {
            const QByteArray image = upgradeImage(&PyloCommsThread::appImage);
            const QString script = upgradeScript(&PyloCommsThread::appScript);
            int model;
            {
                QMutexLocker lock(&mutex);
                model = deviceModel.model;
            }
            broken = !serveUpgrade(App, "Upgrade Status - starting APP upgrade\n", [&] {
                if (modelFeatures(model).pausesBeforeAppUpgrade)
                    sleepUnlessStopped(2000);
                return runAppScriptController(image, script);
            }, &PyloCommsThread::radioVersionRead);
        }
        if (!broken && upgradePending(Mac)) {
            const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
            broken = !serveUpgrade(Mac, "Upgrade Status - starting MAC upgrade\n", [&] {
                sleepUnlessStopped(5000);
                return pylo_update_mac_array_via_controller(image);
            }, &PyloCommsThread::radioInfoRead);
        }
        if (!broken && upgradePending(Dual)) {
            QString path;
            {
                QMutexLocker lock(&mutex);
                path = dualImagePath;
            }
            broken = !serveUpgrade(Dual, "Upgrade Status - starting Mirano Dual upgrade\n",
                                   [&] { return pylo_update_dual(path); }, &PyloCommsThread::radioVersionRead);
        }
        if (!broken && upgradePending(Storage)) {
            const QString script = upgradeScript(&PyloCommsThread::storageScript);
            broken = !serveUpgrade(Storage, "Upgrade Status - starting Storage upgrade\n",
                                   [&] { return pylo_update_storage(script); });
        }

        if (!broken) {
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

void PyloCommsThread::radioUpgradeBatch()
{
    using namespace UpgradeRequestBits;
    const quint64 pending = pendingUpgradeMask();
    if (pending == 0)
        return;
    // Components of the controller cannot be written through the radio module alone;
    // the first of them ends the batch.
    const auto refuseControllerComponents = [this] {
        for (quint64 bit : {Xmega, Fpga, Fx3, Dual}) {
            if (upgradePending(bit)) {
                answerUpgrade(bit, false);
                return;
            }
        }
    };
    if (!(pending & (XmegaDfu | App | Mac | Storage))) {
        refuseControllerComponents();
        return;
    }
    bool broken = false;

    if (upgradePending(XmegaDfu)) {
        broken = !serveDfuUpgrade(UsbCommsRadio);
        // The next pass connects afresh and reports the controller link.
        if (!broken)
            dropControllerLink(false, false);
    }

    if (!broken && upgradePending(App)) {
        const QByteArray image = upgradeImage(&PyloCommsThread::appImage);
        const QString script = upgradeScript(&PyloCommsThread::appScript);
        broken = !serveUpgrade(App, "Upgrade Status - starting APP upgrade\n",
                               [&] { return runAppScriptRadio(image, script); }, &PyloCommsThread::radioVersionRead);
    }
    if (!broken && upgradePending(Mac)) {
        const QByteArray image = upgradeImage(&PyloCommsThread::macImage);
        broken = !serveUpgrade(Mac, "Upgrade Status - starting MAC upgrade\n", [&] {
            sleepUnlessStopped(5000);
            return pylo_update_mac_array(image);
        }, &PyloCommsThread::radioInfoRead);
    }
    if (!broken && upgradePending(Storage)) {
        const QString script = upgradeScript(&PyloCommsThread::storageScript);
        broken = !serveUpgrade(Storage, "Upgrade Status - starting Storage upgrade\n",
                               [&] { return runStorageScript(script); });
    }

    if (broken)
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
