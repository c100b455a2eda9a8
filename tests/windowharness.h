#pragma once

#include "filereader.h"
#include "simbus.h"
#include "updatesdialog.h"

#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

// Answers the modal boxes and dialogs the window opens, and remembers what they said.
class DialogAnswerer : public QObject
{
    Q_OBJECT

public:
    DialogAnswerer();

    struct Box {
        QString kind;  // "information", "warning", "question", "critical"
        QString title;
        QString text;
    };
    QList<Box> boxes;

    // Called for a modal dialog that is not a message box; it must close it.
    std::function<void(QDialog*)> onDialog = [](QDialog* d) { d->reject(); };
    QStringList dialogClasses;
    // The button a question box is answered with; none accepts it as it stands.
    QMessageBox::StandardButton questionButton = QMessageBox::NoButton;
    // Question boxes get the Enter key instead, as from a user who presses it at once:
    // it answers with the button the box made the default.
    bool enterOnQuestions = false;
    // Answers question boxes instead, at each look while one is open: true when it
    // answered (the box is recorded), false to look again.
    std::function<bool(QMessageBox*)> onQuestion;

    // What to do in a dialog before it closes, for onDialog. Lists and edits are
    // found by object name; a list's index -1 leaves it as it is.
    struct DialogAction {
        QMap<QString, int> choose;         // combo box -> index
        QMap<QString, QString> type;       // line edit -> text
        QStringList click;                 // buttons (radio or push) clicked in order
        QList<int> untick;                 // rows of the channel table to untick
        bool tickAll = false;              // tick every box first
        bool ok = true;                    // OK (the apply button) or Cancel
    };
    // Carries out `action` and closes with OK or Cancel. Where OK is disabled the
    // dialog is cancelled instead and `okRefused` counts it.
    static std::function<void(QDialog*)> act(const DialogAction& action, int* okRefused = nullptr);
    // Stops looking: a benchmark whose window opens no dialog measures the window alone.
    void stop() { m_timer.stop(); }

private:
    void poll();
    QTimer m_timer;
    QPointer<QMessageBox> m_entered;  // the question box Enter was pressed in
};

// Counts how often a widget it filters is shown.
class ShowCounter : public QObject
{
public:
    int shown = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shown;
        return false;
    }
};

// Settings, home (so caches and data files), working folder and browser of their own
// for each test, so test programs that run at once never share a cached package.
class WindowTestScope
{
public:
    WindowTestScope();
    ~WindowTestScope();
    QString path() const { return m_dir.path(); }
    static void clearPackageCaches();
    QStringList openedUrls;

private:
    QTemporaryDir m_dir;
    QString m_oldCurrent;
    QByteArray m_oldHome;
};

// Stands in for the window's file reads: each waits on the thread the window gave it
// until the test ends it, with what the file system says or with an outcome of the
// test's choosing. Whatever is still held when this goes ends unread.
class HeldFileReads
{
public:
    HeldFileReads();
    ~HeldFileReads();
    HeldFileReads(const HeldFileReads&) = delete;
    HeldFileReads& operator=(const HeldFileReads&) = delete;

    FileReadFunction reader() const;
    // Reads begun so far, in order; each read's path.
    int started() const;
    QStringList paths() const;
    // A read asked for on the GUI thread is not held (that would hold the test too): it
    // counts as begun, reads at once, and this says it came.
    bool cameOnGuiThread() const;
    // Ends the oldest read still held, as the file system answers it or with `result`;
    // false when none is held.
    bool release();
    bool release(const FileReadResult& result);
    // Reads that have returned to the window's reader.
    int returned() const;

private:
    struct State;
    bool release(const FileReadResult* result);
    std::shared_ptr<State> m_state;
};

// A clock for the window's read bounds that stands still until the test moves it.
class HeldReadClock
{
public:
    FileReadBoundStarter starter();
    // Runs, in their order, the bounds whose time has come and that are still wanted.
    void advance(qint64 ms);

private:
    struct Bound {
        qint64 due;
        std::function<void()> fire;
        QPointer<QObject> handle;
    };
    qint64 m_now = 0;
    std::vector<Bound> m_bounds;
};

// Reads as the file system does, but cuts the file at `path` to `size` bytes once it is
// open for the read.
FileReadFunction cutShortOnceOpened(const QString& path, qint64 size);

// The real window with the real worker on the simulated bus and a fast clock.
class WindowHarness
{
public:
    explicit WindowHarness(bool consentStored = true);
    ~WindowHarness();

    // The update index: a closed local port unless a test serves one.
    void start(const QString& updateIndexUrl = QStringLiteral("http://127.0.0.1:1/json/?v=2"));
    // Makes the window as start() does, without showing it.
    void make(const QString& updateIndexUrl = QStringLiteral("http://127.0.0.1:1/json/?v=2"));
    static bool waitFor(const std::function<bool()>& done, int realTimeoutMs = 60000);
    QString statusLog() const;
    // Brings the Logs tab up with "Print in Trace Log" on, as a user watching the trace does.
    void showTraceLog();

    WindowTestScope scope;
    sim::FastClock clock{20.0};
    sim::SimBus bus{&clock};
    DialogAnswerer answerer;
    // The default LUT folder the window is given; empty: an empty folder of the test's own.
    QString defaultLutFolder;
    // How the window reads files and times their reads; empty: as the product does.
    FileReadFunction readFile;
    FileReadBoundStarter startReadBound;
    // Before make(): every file read is held, and its bounds run on readClock.
    void holdFileReads();
    // The window's event loop turns: a call posted now is made.
    bool live();
    // Every thread the window's file reads left has returned, and what each posted has
    // been delivered.
    bool readsReturned();
    // The window's note of a file read that takes a while, once it has been made.
    QProgressDialog* readingNote() const;
    bool readingNoteShown() const;
    HeldFileReads heldReads;
    HeldReadClock readClock;
    std::unique_ptr<updatesdialog> window;

private:
    QStringList m_stampKeys;  // each window's own, their files removed at the end
};

// For DialogAnswerer::onDialog: types `text` into the next text input dialog and presses
// OK (a null text cancels it); `shown`, when given, gets the text the dialog opened with.
// Every other dialog goes to `other`, or is rejected.
std::function<void(QDialog*)> answerTextInput(const QString& text, std::function<void(QDialog*)> other = {},
                                              QStringList* shown = nullptr);

// What a chosen or cached file may be in place of a regular file with bytes to read.
enum class OddFile { Fifo, Directory, Device, Unreadable, Socket };
// Puts `kind` at `path` in place of whatever is there: a FIFO nobody writes to, a
// directory, a link to /dev/zero, a link to /proc/self/mem (a regular file whose read
// fails) or a bound local socket.
bool putOddFile(OddFile kind, const QString& path);
// The kinds a window test meets, with the status log's word on each.
struct OddFileCase {
    const char* name;
    OddFile kind;
    const char* reason;
};
constexpr OddFileCase OddFileCases[] = {
    {"FIFO with no writer", OddFile::Fifo, "not a regular file"},
    {"directory", OddFile::Directory, "not a regular file"},
    {"device", OddFile::Device, "not a regular file"},
    {"opens but cannot be read", OddFile::Unreadable, "cannot be read"},
};
// The cases as a test's rows: columns "odd" (an OddFile) and "reason".
void addOddFileRows();
// For DialogAnswerer::onDialog: picks the regular file at `path` in the next file dialog
// and, once the dialog has taken it, puts `kind` there in its place, so the window meets
// it whatever the dialog makes of one. Every other dialog is rejected.
std::function<void(QDialog*)> pickOddFile(const QString& path, OddFile kind);
