// The real window on a simulated second-generation receiver, for the end-to-end run
// under a real X server: waits for the unit, then saves each visible tab as a PNG.

#include "simbus.h"
#include "ui_updatesdialog.h"
#include "updatesdialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();

    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    {
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        settings.setValue(QStringLiteral("Settings/EnableAnalytics"), false);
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

    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.comms.sharedMemoryKey = QStringLiteral("FernwheelE2E-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    int rc = 0;
    {
        updatesdialog window(env, nullptr);
        window.show();
        Ui_updatesdialog* ui = window.form();

        QElapsedTimer timer;
        timer.start();
        while (ui->serialNumLabel->text() != QLatin1String("95200008 B") && timer.elapsed() < 30000) {
            app.processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        if (ui->serialNumLabel->text() != QLatin1String("95200008 B")) {
            std::fprintf(stderr, "the unit never appeared (serial label: %s)\n", qPrintable(ui->serialNumLabel->text()));
            rc = 1;
        }
        for (int i = 0; rc == 0 && i < ui->pyloOptionsTabs->count(); ++i) {
            ui->pyloOptionsTabs->setCurrentIndex(i);
            for (int n = 0; n < 20; ++n)
                app.processEvents(QEventLoop::AllEvents, 10);
            const QString name = ui->pyloOptionsTabs->tabText(i).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
            const QString path = outDir + QStringLiteral("/window-%1.png").arg(name);
            const QPixmap shot = window.screen()->grabWindow(window.winId());
            if (shot.isNull() || !shot.save(path)) {
                std::fprintf(stderr, "could not save %s\n", qPrintable(path));
                rc = 1;
            } else {
                std::printf("saved %s\n", qPrintable(path));
            }
        }
    }
    return rc;
}
