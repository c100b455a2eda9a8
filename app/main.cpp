#include "host/linkbinding.h"
#include "logoutput.h"
#include "sharedstamp.h"
#include "updatesdialog.h"
#include "windowfont.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QIcon>

#include <cstdio>

namespace {

QString versionText()
{
    QFile file(QStringLiteral(":/myresources/VERSION_VIREO"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// --help and --version are answered on the terminal, before anything needs a display.
// Gives the exit code when one of them was asked for, -1 when the window is to start.
int answerOnTerminal(int argc, char* argv[])
{
    QCoreApplication core(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Looks after a Pylo wireless HD-video unit plugged in over USB."));
    // Not addHelpOption(): its --help-all needs process(), which refuses the toolkit's options.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    // Other options are the toolkit's (-platform, -style, ...): the window takes them.
    parser.parse(core.arguments());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("Fernwheel %s\n", qPrintable(versionText()));
        return 0;
    }
    return -1;
}

// Without a session's runtime folder the toolkit warns each time it is asked for one, and
// both the toolkit's start and the stamp ask. Asked once, here, and the answer named in the
// environment, so every later ask has it.
void settleRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const QString folder = SharedStamp::runtimeFolder();
    if (!folder.isEmpty())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
}

} // namespace

int main(int argc, char* argv[])
{
    if (const int exitCode = answerOnTerminal(argc, argv); exitCode >= 0)
        return exitCode;

    settleRuntimeFolder();  // before the toolkit's own ask, and while no other thread runs
    QApplication app(argc, argv);
    LogOutput::install();
    useWindowFontFamily();
    // The same icon as the menu entry that cmake --install adds.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/Images/vireo_icon.png")));
    // The worker reaches the wireless chip of the newest models through the library.
    bindLinkLibrary();
    int result;
    {
        updatesdialog window;
        window.show();
        result = app.exec();
    }
    return result;
}
