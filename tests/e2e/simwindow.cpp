// The real window on a simulated second-generation receiver, for the end-to-end run
// under a real X server with a window manager: the first-start consent dialog must
// stay in front of the window when the window is clicked, and the window must take
// clicks once the dialog is answered; then each visible tab is saved as a PNG, and
// each settings dialog, opened through its button on a unit of its generation.

#include "analyticsacceptdialog.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "ownstampkey.h"
#include "pylocommsthread.h"
#include "simbus.h"
#include "ui_updatesdialog.h"
#include "updatesdialog.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Counts the pointer presses the X server delivers to one window, core or XInput 2.
class PressCounter : public QAbstractNativeEventFilter
{
public:
    quint32 window = 0;
    int presses = 0;

    bool nativeEventFilter(const QByteArray& eventType, void* message, long*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* bytes = static_cast<const quint8*>(message);
        const quint8 type = bytes[0] & 0x7f;
        quint32 target = 0;
        quint16 xiType = 0;
        std::memcpy(&xiType, bytes + 8, sizeof xiType);
        if (type == 4)  // ButtonPress
            std::memcpy(&target, bytes + 12, sizeof target);
        else if (type == 35 && xiType == 4)  // GenericEvent: XI_ButtonPress
            std::memcpy(&target, bytes + 24, sizeof target);
        if (target != 0 && target == window)
            ++presses;
        return false;
    }
};

bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// A real click through the X server, so the window manager sees it as the user's.
bool clickAt(const QPoint& global)
{
    const int rc = QProcess::execute(QStringLiteral("xdotool"),
                                     {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                                      QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")});
    if (rc != 0)
        std::fprintf(stderr, "xdotool failed (%d)\n", rc);
    return rc == 0;
}

// Whether the screen shows the dialog itself where it stands, not a window over it.
bool shownOnTop(QWidget* dialog)
{
    const QImage own = dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect place(dialog->mapToGlobal(QPoint(0, 0)), dialog->size());
    const QImage screen = dialog->screen()->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    if (screen.size() != own.size())
        return false;
    qint64 same = 0;
    for (int y = 0; y < own.height(); ++y) {
        for (int x = 0; x < own.width(); ++x)
            same += own.pixel(x, y) == screen.pixel(x, y);
    }
    return same * 10 >= qint64(own.width()) * own.height() * 9;
}

bool saveScreen(QScreen* screen, const QString& path)
{
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("saved %s\n", qPrintable(path));
    return true;
}

// The frame as the window manager last set it. QWidget::frameGeometry() keeps what Qt
// read at the widget's last move or resize: read before a slow manager framed the
// window, it stays frameless for good, since a frame that leaves the window where it
// stands brings no move. The window's handle reads the manager's frame extents again
// whenever they change.
QRect managerFrame(QWidget* widget)
{
    QWindow* handle = widget->windowHandle();
    return handle ? handle->frameGeometry() : widget->geometry();
}

bool framed(QWidget* widget)
{
    return widget->windowHandle() && !widget->windowHandle()->frameMargins().isNull();
}

bool fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    return false;
}

// First start: the consent dialog is up, window-modal over the window.
bool consentStaysInFront(updatesdialog& window, const QString& outDir, PressCounter& presses)
{
    auto* consent = window.findChild<analyticsacceptDialog*>();
    if (!consent)
        return fail("no consent dialog");
    // Framed by the window manager and on the screen, both of them.
    if (!waitUntil([&] {
            return consent->isVisible() && consent->windowHandle() && consent->windowHandle()->isExposed()
                && window.windowHandle()->isExposed() && framed(&window) && framed(consent) && shownOnTop(consent);
        }, 20000)) {
        std::fprintf(stderr, "visible %d exposed %d/%d framed %d/%d on top %d\n", consent->isVisible(),
                     consent->windowHandle() && consent->windowHandle()->isExposed(), window.windowHandle()->isExposed(),
                     framed(&window), framed(consent), shownOnTop(consent));
        saveScreen(window.screen(), outDir + QStringLiteral("/consent-never-in-front.png"));
        return fail("the consent dialog never showed framed in front of the window");
    }
    bool ok = saveScreen(window.screen(), outDir + QStringLiteral("/consent-before-click.png"));

    // A click on the window beside the dialog.
    QPoint spot;
    for (const QPoint& p : {QPoint(30, 30), QPoint(window.width() - 30, 30), QPoint(30, window.height() - 30)}) {
        if (!managerFrame(consent).contains(window.mapToGlobal(p))) {
            spot = window.mapToGlobal(p);
            break;
        }
    }
    presses.window = quint32(window.winId());
    presses.presses = 0;
    if (spot.isNull() || !clickAt(spot))
        return fail("could not click on the window");
    // The manager acts on a press before it lets the window have it.
    if (!waitUntil([&] { return presses.presses > 0; }, 10000))
        return fail("the click never reached the window");
    QApplication::processEvents();
    ok = saveScreen(window.screen(), outDir + QStringLiteral("/consent-after-click.png")) && ok;
    if (!consent->isVisible() || !shownOnTop(consent))
        ok = fail("the consent dialog went behind the window at a click on the window");

    // Consent is given, not presumed: the box starts unticked, and a click ticks it.
    auto* box = consent->findChild<QCheckBox*>(QStringLiteral("analyticscheckBox"));
    if (box->isChecked())
        ok = fail("the consent box started ticked");
    if (!clickAt(box->mapToGlobal(QPoint(8, box->height() / 2))) || !waitUntil([&] { return box->isChecked(); }, 10000))
        return fail("the consent box could not be ticked");

    // Its Ok button answers it.
    QPushButton* apply = consent->findChild<QPushButton*>(QStringLiteral("analyticsapplyButton"));
    if (!clickAt(apply->mapToGlobal(apply->rect().center()))
        || !waitUntil([&] { return !consent->isVisible(); }, 10000))
        return fail("the consent dialog's Ok button could not be clicked");
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    if (settings.value(QStringLiteral("Settings/EnableAnalytics")).toString() != QLatin1String("1"))
        ok = fail("the consent was not stored");

    // The window takes clicks again.
    QTabWidget* tabs = window.form()->pyloOptionsTabs;
    const int target = tabs->count() - 1;
    const QRect tab = tabs->tabBar()->tabRect(target);
    if (!clickAt(tabs->tabBar()->mapToGlobal(tab.center())) || !waitUntil([&] { return tabs->currentIndex() == target; }, 10000))
        ok = fail("the window ignored a click after the consent dialog closed");
    return ok;
}

// Opens a dialog with `open`, saves it with its frame once the screen shows it, then
// cancels it. A message box in its place (a failed check) is answered and reported.
bool saveDialog(const char* className, const QString& path, const std::function<void()>& open)
{
    bool saved = false;
    int settled = 0;
    QRect lastFrame;
    QString refusal;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            refusal = box->text();
            box->accept();
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog || std::strcmp(dialog->metaObject()->className(), className) != 0)
            return;
        // On the screen and left so for some frames; with its frame where the manager
        // reports it soon enough (a frame that reads as 1 x 1: the form alone then).
        const QRect reported = managerFrame(dialog);
        const QRect frame = reported.contains(dialog->geometry()) ? reported : dialog->geometry();
        const bool shown = dialog->windowHandle() && dialog->windowHandle()->isExposed() && dialog->width() > 1
            && dialog->height() > 1;
        const bool framed = frame != dialog->geometry();
        if (!shown || frame != lastFrame)
            settled = 0;
        lastFrame = frame;
        if ((!shown || ++settled < 20 || (!framed && settled < 150)) && waited.elapsed() < 20000)
            return;
        const QPixmap shot = dialog->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        saved = shown && shot.size() == frame.size() && shot.save(path);
        if (!saved)
            std::fprintf(stderr, "%s: exposed %d, frame %d,%d %dx%d, form %d,%d %dx%d, shot %dx%d, after %lld ms\n",
                         className, dialog->windowHandle() && dialog->windowHandle()->isExposed(), frame.x(),
                         frame.y(), frame.width(), frame.height(), dialog->x(), dialog->y(), dialog->width(),
                         dialog->height(), shot.width(), shot.height(), waited.elapsed());
        dialog->reject();
    });
    poll.start(10);
    open();
    poll.stop();
    if (!saved) {
        std::fprintf(stderr, "%s was not saved%s%s\n", className, refusal.isEmpty() ? "" : ": ", qPrintable(refusal));
        return false;
    }
    std::printf("saved %s\n", qPrintable(path));
    return true;
}

// Replaces the unit on the bus with `serial`, made ready by `prepare` before it is
// plugged, and waits until the window shows it and the worker has read `known`.
sim::SimUnit* swapUnit(sim::SimBus& bus, sim::SimUnit* old, quint32 serial, quint8 revision,
                       const std::function<void(sim::SimUnit*)>& prepare, updatesdialog& window,
                       const QList<int (PyloCommsThread::*)(quint8*) const>& known)
{
    if (old)
        old->unplug();
    sim::SimUnit* unit = bus.addController(serial, revision);
    unit->unplug();
    prepare(unit);
    unit->plug();
    const QString label = QStringLiteral("%1 %2").arg(serial, 8, 10, QLatin1Char('0')).arg(QChar('A' + revision - 1));
    PyloCommsThread* comms = window.worker();
    const bool ready = waitUntil([&] {
        if (window.form()->serialNumLabel->text() != label)
            return false;
        for (auto getter : known) {
            quint8 read = 0;
            (comms->*getter)(&read);
            if (!read)
                return false;
        }
        return true;
    }, 30000);
    if (!ready) {
        std::fprintf(stderr, "unit %u not ready (serial label: %s)\n", serial,
                     qPrintable(window.form()->serialNumLabel->text()));
        return nullptr;
    }
    return unit;
}

// The settings dialogs, each through its button where the unit shows it.
bool saveSettingsDialogs(updatesdialog& window, sim::SimBus& bus, sim::SimUnit* unit, Clock* clock,
                         const QString& outDir)
{
    Ui_updatesdialog* ui = window.form();
    ui->pyloOptionsTabs->setCurrentWidget(ui->settingsTab);
    bool ok = true;
    auto shoot = [&](const char* className, const char* file, QPushButton* button) {
        const QString path = outDir + QStringLiteral("/dialog-%1.png").arg(QLatin1String(file));
        if (!button->isVisible()) {
            std::fprintf(stderr, "%s is not shown for %s\n", qPrintable(button->objectName()), className);
            ok = false;
            return;
        }
        ok = saveDialog(className, path, [&] { button->click(); }) && ok;
    };
    auto shootSlot = [&](const char* className, const char* file, const char* slot) {
        const QString path = outDir + QStringLiteral("/dialog-%1.png").arg(QLatin1String(file));
        ok = saveDialog(className, path, [&] { QMetaObject::invokeMethod(&window, slot); }) && ok;
    };

    // Second generation transmitter.
    unit = swapUnit(bus, unit, 951u * 100000u + 11, 1, [](sim::SimUnit*) {}, window,
                    {&PyloCommsThread::regionKnown, &PyloCommsThread::osdNameKnown,
                     &PyloCommsThread::highQualityModeKnown, &PyloCommsThread::channelListKnown});
    if (!unit)
        return false;
    shoot("Configuration", "region", ui->selectRegionButton);
    // No model of this generation shows the fan button; its slot opens the dialog.
    if (ui->selectFanModeButton->isVisible())
        shoot("FanControlDialog", "fan-mode", ui->selectFanModeButton);
    else
        shootSlot("FanControlDialog", "fan-mode", "on_selectFanModeButton_clicked");
    shootSlot("AudioPhaseControlDialog", "audio-phase", "on_setAudioPhaseButton_clicked");
    shoot("osdnamedialog", "name", ui->setTxNameButton);
    shoot("highqualitymodedialog", "quality", ui->setHighQualityModeButton);
    shoot("ConfigFreqChannelsDialog", "channels-second-gen", ui->selectFreqChannelsButton);

    // Third generation transmitter, one that offers 20 MHz channels: at 40 MHz, then at 20.
    for (const int bandwidth : {0, 1}) {
        unit = swapUnit(bus, unit, 986u * 100000u + 12 + quint32(bandwidth), 1,
                        [&](sim::SimUnit* u) {
                            sim::RadioState radio = u->radioState();
                            radio.api[93] = QByteArray(1, char(bandwidth));
                            u->setRadioState(radio);
                        },
                        window,
                        {&PyloCommsThread::regionKnown, &PyloCommsThread::highQualityModeKnown,
                         &PyloCommsThread::broadcastModeKnown, &PyloCommsThread::channelListKnown});
        if (!unit)
            return false;
        if (bandwidth == 0) {
            shoot("apiconfiguration", "region-api", ui->selectRegionButton);
            shoot("apihighqualitymodedialog", "quality-api", ui->setHighQualityModeButton);
            shoot("uplinkmodedialog", "broadcast", ui->setBroadcastModeButton);
            shoot("ConfigFreqChannelsDialog", "channels-third-gen-40mhz", ui->selectFreqChannelsButton);
        } else {
            shoot("ConfigFreqChannelsDialog", "channels-third-gen-20mhz", ui->selectFreqChannelsButton);
        }
    }

    // A library model transmitter, its radio reached through the real link library.
    setUsbTransport(&bus);
    ostraEventManager().setAbortLatch(false);
    ostraDeviceType.store(0);
    bindLinkLibrary(clock);
    unit = swapUnit(bus, unit, 2521u * 100000u + 14, 1,
                    [](sim::SimUnit* u) {
                        u->chip().setSide(1);
                        u->chip().setMrnVersion(QByteArray::fromHex("04010900"));
                        u->chip().setValue(87, QByteArray(1, char(10)));
                    },
                    window, {&PyloCommsThread::regionKnown});
    if (!unit)
        return false;
    shoot("ostraconfiguration", "region-library", ui->selectRegionButton);
    return ok;
}

// Each tab of the window, in turn, as the user sees it.
bool saveTabs(QApplication& app, updatesdialog& window, const QString& outDir)
{
    Ui_updatesdialog* ui = window.form();
    bool ok = true;
    for (int i = 0; ok && i < ui->pyloOptionsTabs->count(); ++i) {
        ui->pyloOptionsTabs->setCurrentIndex(i);
        for (int n = 0; n < 20; ++n)
            app.processEvents(QEventLoop::AllEvents, 10);
        const QString name = ui->pyloOptionsTabs->tabText(i).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString path = outDir + QStringLiteral("/window-%1.png").arg(name);
        const QPixmap shot = window.screen()->grabWindow(window.winId());
        if (shot.isNull() || !shot.save(path)) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(path));
            ok = false;
        } else {
            std::printf("saved %s\n", qPrintable(path));
        }
    }
    return ok;
}

bool saveWirelessPairing(QApplication& app, updatesdialog& window, const QString& outDir)
{
    Ui_updatesdialog* ui = window.form();
    bool ok = true;
    ui->pyloOptionsTabs->setCurrentIndex(0);
    ui->pairingStackedWidget->setCurrentIndex(10);
    emit ui->usbConnectAndPowerLabel_gen2->linkActivated(QString());
    emit ui->usbConnectAndPowerLabel_gen3->linkActivated(QString());
    for (int n = 0; n < 20; ++n)
        app.processEvents(QEventLoop::AllEvents, 10);
    const QPair<QWidget*, QString> shots[] = {
        {&window, QStringLiteral("pairing-wireless")},
        {window.findChild<QDialog*>(QStringLiteral("gen2PairInstructionsDialog")), QStringLiteral("gen2-pair-instructions")},
        {window.findChild<QDialog*>(QStringLiteral("gen3PairInstructionsDialog")), QStringLiteral("gen3-pair-instructions")}};
    for (const auto& shot : shots) {
        const QString path = outDir + QStringLiteral("/%1.png").arg(shot.second);
        if (!shot.first || !shot.first->isVisible() || !shot.first->grab().save(path)) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(path));
            ok = false;
        } else {
            std::printf("saved %s\n", qPrintable(path));
        }
    }
    return ok;
}

bool saveWiredPairing(QApplication& app, const UpdatesDialogEnvironment& env, const QString& outDir)
{
    bool ok = true;
    sim::FastClock pairingClock(20.0);
    sim::SimBus pairingBus(&pairingClock);
    sim::SimUnit* tx = pairingBus.addController(986u * 100000u + 5);
    sim::RadioState txRadio = tx->radioState();
    txRadio.registrationStatuses = {1};  // asks for its peer until the run ends
    tx->setRadioState(txRadio);
    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelE2EPairing-"));
    UpdatesDialogEnvironment pairingEnv = env;
    pairingEnv.comms.usb = &pairingBus;
    pairingEnv.comms.clock = &pairingClock;
    pairingEnv.comms.sharedMemoryKey = stampKey.key();
    updatesdialog window(pairingEnv, nullptr);
    window.show();
    Ui_updatesdialog* ui = window.form();
    if (!waitUntil([&] { return ui->pairingStackedWidget->currentIndex() == 8; }, 30000)) {
        std::fprintf(stderr, "the transmitter never showed its pairing page\n");
        ok = false;
    } else {
        ui->pyloOptionsTabs->setCurrentIndex(0);
        ui->wiredPairingModeButton->click();
        for (quint32 serial : {987u * 100000u + 7, 987u * 100000u + 8}) {
            sim::SimUnit* rx = pairingBus.addController(serial);
            sim::RadioState radio = rx->radioState();
            radio.registrationStatuses = {1};  // asks for its peer until the run ends
            rx->setRadioState(radio);
        }
        if (!waitUntil([&] { return ui->connectedDevicesTableWidget->rowCount() == 3 && ui->startWiredPairingButton->isEnabled(); }, 30000)) {
            std::fprintf(stderr, "the wired-pairing table never listed three units\n");
            ok = false;
        } else {
            for (int n = 0; n < 20; ++n)
                app.processEvents(QEventLoop::AllEvents, 10);
            ok = saveScreen(window.screen(), outDir + QStringLiteral("/wired-pairing-table.png")) && ok;
            ui->startWiredPairingButton->click();
            QProgressDialog* dialog = nullptr;
            waitUntil([&] {
                for (QProgressDialog* d : window.findChildren<QProgressDialog*>())
                    if (d->isVisible())
                        dialog = d;
                return dialog && dialog->windowHandle() && dialog->windowHandle()->isExposed();
            }, 30000);
            for (int n = 0; n < 20; ++n)
                app.processEvents(QEventLoop::AllEvents, 10);
            ok = saveScreen(window.screen(), outDir + QStringLiteral("/wired-pairing-run.png")) && ok;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    PressCounter presses;
    app.installNativeEventFilter(&presses);

    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    {
        // No consent stored: the first start asks for it.
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        settings.remove(QStringLiteral("Settings/EnableAnalytics"));
        // No network here: the update index is a closed local port.
        QSettings window(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
        window.setValue(QStringLiteral("Settings/UpdateIndexUrl"), QStringLiteral("http://127.0.0.1:1/json/?v=2"));
    }

    sim::FastClock clock(20.0);
    sim::SimBus bus(&clock);
    sim::SimUnit* unit = bus.addController(952u * 100000u + 8, 2);  // a receiver
    sim::RadioState radio = unit->radioState();
    radio.side = 2;
    radio.storage[1] = QByteArray(1, char(3));
    unit->setRadioState(radio);

    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelE2E-"));
    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.comms.sharedMemoryKey = stampKey.key();
    int rc = 0;
    {
        // As the program's entry point does.
        updatesdialog window(env, nullptr);
        window.show();
        Ui_updatesdialog* ui = window.form();

        if (!consentStaysInFront(window, outDir, presses))
            rc = 1;

        if (!waitUntil([&] { return ui->serialNumLabel->text() == QLatin1String("95200008 B"); }, 30000)) {
            std::fprintf(stderr, "the unit never appeared (serial label: %s)\n", qPrintable(ui->serialNumLabel->text()));
            rc = 1;
        }
        // Its tab is hidden at start; the console's command puts it back.
        window.showScreenControlsTab(true);
        if (rc == 0 && !saveTabs(app, window, outDir))
            rc = 1;
        if (rc == 0 && !saveSettingsDialogs(window, bus, unit, &clock, outDir))
            rc = 1;


        // Wireless pairing: the steps page and the two pairing-instruction dialogs.
        if (rc == 0 && !saveWirelessPairing(app, window, outDir))
            rc = 1;
    }
    // The library goes after the window that used it.
    resetLinkLibrary();
    ostraSetClock(nullptr);
    setUsbTransport(nullptr);


    // Wired pairing: a third-generation transmitter with two receivers plugged in
    // while the page watches, then the pairing dialog of a run that keeps going.
    if (rc == 0 && !saveWiredPairing(app, env, outDir))
        rc = 1;
    return rc;
}
