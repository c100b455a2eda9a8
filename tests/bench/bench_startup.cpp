// How long the window takes to be built, shown and painted, against a bare 650 x 609
// QDialog with the same window flags, in one process (the window on a simulated bus
// with no unit, so no USB is touched). Prints figures; it is not a test.
//   bench_startup_map [runs]     default 15 runs of each, after one warm-up of each
// Run it under xvfb-run for an X server and with QT_QPA_PLATFORM=offscreen; both count.
// Beside the ratio it prints where the window's time goes: the form alone (setupUi
// on a plain dialog), and the form shown and painted.

#include "simbus.h"
#include "ui_updatesdialog.h"
#include "updatesdialog.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr Qt::WindowFlags Flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                                  | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;

// Runs the event loop until `window` has painted once (or 30 s have gone).
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget* window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }
    bool wait()
    {
        if (!m_painted) {
            QTimer::singleShot(30000, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        m_window->removeEventFilter(this);
        return m_painted;
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == m_window && event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            m_loop.quit();
        }
        return false;
    }

private:
    QWidget* m_window;
    QEventLoop m_loop;
    bool m_painted = false;
};

// Milliseconds from construction to the first paint; -1 if it never painted.
double timeToPaint(const std::function<QWidget*()>& make, const std::function<void(QWidget*)>& destroy)
{
    QElapsedTimer timer;
    timer.start();
    QWidget* window = make();
    FirstPaint paint(window);
    window->show();
    const bool painted = paint.wait();
    const double ms = timer.nsecsElapsed() / 1e6;
    destroy(window);
    // Leave nothing of this run pending for the next one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return painted ? ms : -1;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void print(const char* what, const QList<double>& values)
{
    std::printf("%-44s median %7.1f ms   min %7.1f   max %7.1f\n", what, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir scratch;
    qputenv("HOME", QFile::encodeName(scratch.path()));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path() + QStringLiteral("/settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch.path() + QStringLiteral("/settings"));
    QDir::setCurrent(scratch.path());
    {
        // Consent already answered, as on every start after the first; the update check
        // fails at once instead of going out.
        QSettings manager(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        manager.setValue(QStringLiteral("Settings/EnableAnalytics"), false);
        QSettings own(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
        own.setValue(QStringLiteral("Settings/UpdateIndexUrl"), QStringLiteral("http://127.0.0.1:1/index.json"));
    }

    sim::FastClock clock(20.0);
    sim::SimBus bus(&clock);
    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.defaultLutFolder = scratch.path() + QStringLiteral("/defaultLUTs");

    auto makeBare = [] {
        auto* dialog = new QDialog;
        dialog->resize(650, 609);
        dialog->setWindowFlags(Flags);
        return static_cast<QWidget*>(dialog);
    };
    auto makeWindow = [&] {
        env.comms.sharedMemoryKey = QStringLiteral("FernwheelBench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto* window = new updatesdialog(env, nullptr);
        // The flags the program runs with, wherever they are set (a window that set them
        // itself is left alone).
        if (window->windowFlags() != Flags)
            window->setWindowFlags(Flags);
        return static_cast<QWidget*>(window);
    };
    Ui_updatesdialog* form = nullptr;
    auto makeForm = [&] {
        auto* dialog = new QDialog;
        dialog->setWindowFlags(Flags);
        form = new Ui_updatesdialog;
        form->setupUi(dialog);
        return static_cast<QWidget*>(dialog);
    };
    auto destroy = [&](QWidget* w) {
        delete w;
        delete form;
        form = nullptr;
    };

    // Warm-up: fonts, resources, style and the platform's first window.
    const std::function<QWidget*()> makers[] = {makeBare, makeWindow, makeForm};
    for (const auto& make : makers) {
        if (timeToPaint(make, destroy) < 0) {
            std::fprintf(stderr, "a window never painted\n");
            return 1;
        }
    }

    QList<double> bare, window, shownForm, setupOnly;
    for (int i = 0; i < runs; ++i) {
        bare.append(timeToPaint(makeBare, destroy));
        window.append(timeToPaint(makeWindow, destroy));
        shownForm.append(timeToPaint(makeForm, destroy));
        QElapsedTimer timer;
        timer.start();
        QWidget* plain = makeForm();
        setupOnly.append(timer.nsecsElapsed() / 1e6);
        destroy(plain);
        if (bare.last() < 0 || window.last() < 0 || shownForm.last() < 0) {
            std::fprintf(stderr, "a window never painted\n");
            return 1;
        }
    }

    std::printf("platform %s, %d runs of each\n", qPrintable(QGuiApplication::platformName()), runs);
    print("bare 650 x 609 dialog, built to first paint", bare);
    print("main window, built to first paint", window);
    print("its form alone, built to first paint", shownForm);
    print("its form alone, setupUi only", setupOnly);
    const double ratio = median(window) / median(bare);
    std::printf("ratio of the window to the bare dialog: %.2f (target at most 1.50: %s)\n", ratio,
                ratio <= 1.5 ? "met" : "missed");
    std::printf("ratio of the form alone to the bare dialog: %.2f\n", median(shownForm) / median(bare));
    return 0;
}
