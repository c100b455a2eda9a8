// Start-up of the window against a bare 650 x 609 QDialog with the same window flags.
// Prints figures; it is not a test.
//   bench_startup [runs]    default 15 starts of each, after one warm-up of each
// Each start is a fresh process (this program with "child window" or "child bare"):
// the window as main() makes it, the dialog in the same program. Two measures: from
// starting the process to the first paint, and from main() to the first paint (without
// the loader), and the CPU each start took until then, which a busy machine changes
// much less. Then, in one process, where the window's own time goes: the form alone
// (setupUi on a plain dialog), shown and not, against the whole window on a simulated
// bus with no unit. Run it with QT_QPA_PLATFORM=offscreen, under xvfb-run, and under
// an X server without GLX (xvfb-run -s "-extension GLX"); each has a target of its own
// for the CPU ratio to the bare dialog.
//   bench_startup child gl        says whether OpenGL comes through GLX here
//   bench_startup child dump FOLDER   grabs of every page and the font and colours
//                                          of every widget, to compare two builds' looks

#include "ownstampkey.h"
#include "simbus.h"
#include "ui_updatesdialog.h"
#include "host/linkbinding.h"
#include "updatesdialog.h"
#include "windowfont.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QProcess>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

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
// `after` runs once the window has gone.
double timeToPaint(const std::function<std::unique_ptr<QWidget>()>& make, const std::function<void()>& after)
{
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QWidget> window = make();
    FirstPaint paint(window.get());
    window->show();
    const bool painted = paint.wait();
    const double ms = timer.nsecsElapsed() / 1e6;
    window.reset();
    after();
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

// One start in this process, as main() starts the program; prints the milliseconds
// from main() to the first paint.
int childStart(int argc, char* argv[], const QElapsedTimer& sinceMain)
{
    QApplication app(argc, argv);
    const double appMs = sinceMain.nsecsElapsed() / 1e6;
    const bool window = qstrcmp(argv[2], "window") == 0;
    std::unique_ptr<QWidget> shown;
    if (window) {
        bindLinkLibrary();
        useWindowFontFamily();
        shown.reset(new updatesdialog);
        if ((shown->windowFlags() & Qt::WindowType_Mask) != Qt::Window)
            shown->setWindowFlags(Flags);  // where main() set them after the window was built
    } else {
        shown.reset(new QDialog);
        shown->resize(650, 609);
        shown->setWindowFlags(Flags);
    }
    const double builtMs = sinceMain.nsecsElapsed() / 1e6;
    FirstPaint paint(shown.get());
    shown->show();
    if (!paint.wait())
        return 1;
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    std::printf("painted %.2f application %.2f built %.2f cpu %.2f\n", sinceMain.nsecsElapsed() / 1e6, appMs, builtMs,
                double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6);
    std::fflush(stdout);
    return 0;
}

// The window's own time, in one process that has started already.
int childPhases(int argc, char* argv[], int runs)
{
    QApplication app(argc, argv);
    useWindowFontFamily();
    QTemporaryDir scratch;
    sim::FastClock clock(20.0);
    sim::SimBus bus(&clock);
    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelBench-"));  // one stamp for every window in turn
    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.comms.sharedMemoryKey = stampKey.key();
    env.defaultLutFolder = scratch.path() + QStringLiteral("/defaultLUTs");

    auto makeBare = []() -> std::unique_ptr<QWidget> {
        auto dialog = std::make_unique<QDialog>();
        dialog->resize(650, 609);
        dialog->setWindowFlags(Flags);
        return dialog;
    };
    auto makeWindow = [&]() -> std::unique_ptr<QWidget> {
        auto window = std::make_unique<updatesdialog>(env, nullptr);
        if ((window->windowFlags() & Qt::WindowType_Mask) != Qt::Window)
            window->setWindowFlags(Flags);
        return window;
    };
    std::unique_ptr<Ui_updatesdialog> form;
    auto makeForm = [&]() -> std::unique_ptr<QWidget> {
        auto dialog = std::make_unique<QDialog>();
        dialog->setWindowFlags(Flags);
        form = std::make_unique<Ui_updatesdialog>();
        form->setupUi(dialog.get());
        return dialog;
    };
    auto dropForm = [&] { form.reset(); };

    // Warm-up: fonts, resources, style and the platform's first window.
    const std::function<std::unique_ptr<QWidget>()> makers[] = {makeBare, makeWindow, makeForm};
    for (const auto& make : makers) {
        if (timeToPaint(make, dropForm) < 0) {
            std::fprintf(stderr, "a window never painted\n");
            return 1;
        }
    }

    QList<double> bare, window, shownForm, setupOnly;
    for (int i = 0; i < runs; ++i) {
        bare.append(timeToPaint(makeBare, dropForm));
        window.append(timeToPaint(makeWindow, dropForm));
        shownForm.append(timeToPaint(makeForm, dropForm));
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<QWidget> plain = makeForm();
        setupOnly.append(timer.nsecsElapsed() / 1e6);
        plain.reset();
        dropForm();
        if (bare.last() < 0 || window.last() < 0 || shownForm.last() < 0) {
            std::fprintf(stderr, "a window never painted\n");
            return 1;
        }
    }
    std::printf("in one process, %d runs of each:\n", runs);
    print("bare dialog, built to first paint", bare);
    print("main window, built to first paint", window);
    print("its form alone, built to first paint", shownForm);
    print("its form alone, setupUi only", setupOnly);
    return 0;
}

// For a one-off check that a change keeps the look: writes grabs of every page and
// the font and colours of every widget into `folder`.
int childDump(int argc, char* argv[], const QString& folder)
{
    QApplication app(argc, argv);
    sim::FastClock clock(20.0);
    sim::SimBus bus(&clock);
    const sim::OwnStampKey stampKey(QStringLiteral("FernwheelBench-"));
    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.comms.sharedMemoryKey = stampKey.key();
    useWindowFontFamily();
    updatesdialog window(env, nullptr);
    Ui_updatesdialog* ui = window.form();
    window.showScreenControlsTab(true);
    window.showLogsTab(true);
    window.showColorProcessingTab(true);
    FirstPaint paint(&window);
    window.show();
    if (!paint.wait())
        return 1;
    int shot = 0;
    auto save = [&] { window.grab().save(QStringLiteral("%1/shot%2.png").arg(folder).arg(shot++, 2, 10, QLatin1Char('0'))); };
    save();
    for (int tab = 0; tab < ui->pyloOptionsTabs->count(); ++tab) {
        ui->pyloOptionsTabs->setCurrentIndex(tab);
        save();
    }
    for (QStackedWidget* stack : {ui->pairingStackedWidget, ui->upgradeStackedWidget}) {
        QWidget* page = stack->parentWidget();
        while (page && ui->pyloOptionsTabs->indexOf(page) < 0)
            page = page->parentWidget();
        ui->pyloOptionsTabs->setCurrentWidget(page);
        for (int i = 0; i < stack->count(); ++i) {
            stack->setCurrentIndex(i);
            save();
        }
    }
    // Windows of its own that the window's style reaches: its dialogs, a message box,
    // context menus and a list's popup.
    window.makeEveryDialog();
    new QMessageBox(QMessageBox::Warning, QStringLiteral("Status"), QStringLiteral("Error - text"), QMessageBox::Ok,
                    &window);
    ui->loadLutFilenameLineEdit->createStandardContextMenu();
    ui->logTextBrowser->createStandardContextMenu();
    ui->s1_modelComboBox->view()->window()->ensurePolished();
    QFile looks(folder + QStringLiteral("/looks.txt"));
    if (!looks.open(QIODevice::WriteOnly))
        return 1;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        widget->ensurePolished();
        QString colours;
        for (int role = 0; role < QPalette::NColorRoles; ++role)
            colours += widget->palette().color(QPalette::ColorRole(role)).name(QColor::HexArgb);
        looks.write(QStringLiteral("%1 %2: %3 %4\n")
                        .arg(QLatin1String(widget->metaObject()->className()), widget->objectName(),
                             widget->font().toString(), colours)
                        .toUtf8());
    }
    return 0;
}

// Which OpenGL the platform gives a window: "glx", "egl" (X without GLX falls back
// to it), another name, or "none".
int childGl(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QOpenGLContext context;
    if (!context.create()) {
        std::printf("gl none\n");
        return 0;
    }
    const QByteArray type = context.nativeHandle().typeName();
    std::printf("gl %s\n", type == "QGLXNativeContext" ? "glx" : type == "QEGLNativeContext" ? "egl" : type.constData());
    return 0;
}

// The CPU ratio each platform is held to: what any Qt window pays there differs, and
// so does what the window adds to it.
struct PlatformTarget {
    const char* name;
    double cpuRatio;
};

PlatformTarget platformTarget(const QByteArray& platform, const QByteArray& gl)
{
    if (platform == "offscreen")
        return {"offscreen", 2.0};
    if (platform.startsWith("xcb"))
        return gl == "glx" ? PlatformTarget{"X server with GLX", 1.3} : PlatformTarget{"X server without GLX", 1.5};
    return {nullptr, 0};
}

QByteArray glOfThisPlatform()
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("child"), QStringLiteral("gl")});
    if (!process.waitForFinished(60000))
        return "unknown";
    const QByteArray out = process.readAllStandardOutput().trimmed();
    return out.startsWith("gl ") ? out.mid(3) : QByteArray("unknown");
}

struct Start {
    double processMs = -1;  // from starting the process
    double mainMs = -1;     // from its main()
    double builtMs = -1;    // from the application made to the window built
    double cpuMs = -1;      // CPU of the process, all threads, from its start to the first paint
};

Start startOne(const QString& what)
{
    Start start;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("child"), what});
    QByteArray out;
    while (timer.elapsed() < 60000 && (process.state() != QProcess::NotRunning || process.bytesAvailable())) {
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
        const int at = out.indexOf("painted ");
        if (at >= 0 && out.indexOf('\n', at) > 0) {
            start.processMs = timer.nsecsElapsed() / 1e6;
            const QList<QByteArray> words = out.mid(at, out.indexOf('\n', at) - at).split(' ');
            start.mainMs = words.value(1).toDouble();
            start.builtMs = words.value(5).toDouble() - words.value(3).toDouble();
            start.cpuMs = words.value(7).toDouble();
            break;
        }
    }
    if (!process.waitForFinished(30000))
        process.kill();
    process.waitForFinished(5000);
    return start;
}

} // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    if (argc >= 3 && qstrcmp(argv[1], "child") == 0) {
        if (qstrcmp(argv[2], "dump") == 0 && argc > 3)
            return childDump(argc, argv, QString::fromLocal8Bit(argv[3]));
        if (qstrcmp(argv[2], "gl") == 0)
            return childGl(argc, argv);
        if (qstrcmp(argv[2], "phases") == 0)
            return childPhases(argc, argv, argc > 3 ? std::max(1, atoi(argv[3])) : 15);
        return childStart(argc, argv, sinceMain);
    }

    // Settings and caches of a scratch home, for this program and its children.
    QTemporaryDir home;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        qputenv(name, QFile::encodeName(home.path() + QLatin1Char('/') + QLatin1String(name)));
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    {
        // Consent already answered, as on every start after the first; the update check
        // fails at once instead of going out.
        QSettings manager(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
        manager.setValue(QStringLiteral("Settings/EnableAnalytics"), false);
        QSettings own(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
        own.setValue(QStringLiteral("Settings/UpdateIndexUrl"), QStringLiteral("http://127.0.0.1:1/index.json"));
    }
    QDir::setCurrent(home.path());

    QList<double> windowProcess, windowMain, windowBuilt, windowCpu, bareProcess, bareMain, bareCpu, pairedCpu;
    for (int i = -1; i < runs; ++i) {  // run -1 warms the file cache
        const Start w = startOne(QStringLiteral("window"));
        const Start b = startOne(QStringLiteral("bare"));
        if (w.processMs < 0 || b.processMs < 0) {
            std::fprintf(stderr, "a start did not paint\n");
            return 1;
        }
        if (i < 0)
            continue;
        windowProcess.append(w.processMs);
        windowMain.append(w.mainMs);
        windowBuilt.append(w.builtMs);
        windowCpu.append(w.cpuMs);
        bareCpu.append(b.cpuMs);
        bareProcess.append(b.processMs);
        bareMain.append(b.mainMs);
        pairedCpu.append(w.cpuMs / b.cpuMs);
    }
    const QByteArray platform = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM")
                                : qEnvironmentVariableIsSet("DISPLAY")      ? QByteArray("xcb on ") + qgetenv("DISPLAY")
                                                                            : QByteArray("default");
    const QByteArray gl = glOfThisPlatform();
    std::printf("platform %s, OpenGL %s, %d starts of each\n", platform.constData(), gl.constData(), runs);
    print("window, process start to first paint", windowProcess);
    print("bare dialog, process start to first paint", bareProcess);
    print("window, main() to first paint", windowMain);
    print("bare dialog, main() to first paint", bareMain);
    print("window, of that its constructor", windowBuilt);
    // CPU hardly depends on how busy the machine is; the times above do.
    print("window, CPU to first paint", windowCpu);
    print("bare dialog, CPU to first paint", bareCpu);
    std::printf("ratio to the bare dialog, from process start: %.2f\n", median(windowProcess) / median(bareProcess));
    std::printf("ratio to the bare dialog, from main(): %.2f\n", median(windowMain) / median(bareMain));
    std::printf("ratio to the bare dialog, CPU: %.2f\n", median(windowCpu) / median(bareCpu));
    // Each window start against the bare start right after it, so that both saw the
    // same machine.
    const double paired = median(pairedCpu);
    const PlatformTarget target = platformTarget(platform, gl);
    if (target.name)
        std::printf("ratio to the bare dialog, CPU, median of the paired starts: %.2f (target for %s at most %.2f: %s)\n",
                    paired, target.name, target.cpuRatio, paired <= target.cpuRatio ? "met" : "missed");
    else
        std::printf("ratio to the bare dialog, CPU, median of the paired starts: %.2f (no target for this platform)\n",
                    paired);
    std::fflush(stdout);

    QProcess phases;
    phases.setProcessChannelMode(QProcess::ForwardedChannels);
    phases.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("child"), QStringLiteral("phases"), QString::number(runs)});
    phases.waitForFinished(300000);
    return phases.exitCode();
}
