/*
 * Runs the update window inside a test process, with nobody at the screen. WindowTestScope first
 * diverts the home folder, settings, current folder and web links to itself; WindowHarness then
 * builds the window on its own bus and clock. DialogAnswerer looks for modal dialogs on a timer
 * and answers them as the test has set it up. HeldFileReads and HeldReadClock stand in for file
 * reads and their time bounds, so a test decides when a read ends or a bound falls due;
 * holdFileReads() has to come before make() or start(). The free functions supply dialog answers
 * and awkward files.
 */
#include "windowharness.h"

#include "firmwarepackageinfo.h"
#include "sharedstamp.h"
#include "ui_updatesdialog.h"
#include "windowfont.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

DialogAnswerer::DialogAnswerer()
{
    // exec() blocks the test's code but runs an event loop; this timer fires in it, which is how a
    // dialog gets its answer.
    connect(&m_timer, &QTimer::timeout, this, &DialogAnswerer::poll);
    m_timer.start(5);
}

void DialogAnswerer::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    // A busy dialog shown while a box runs is the newest modal window, yet the box
    // under it still takes its click, as a user would give it.
    if (qobject_cast<QProgressDialog*>(modal)) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(window) && window->isVisible()) {
                modal = window;
                break;
            }
        }
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // A test's own function takes over the questions. True means it has answered, and the box
        // is noted; after false the box stays open, is not noted, and is offered again at the next
        // look.
        if (onQuestion && box->icon() == QMessageBox::Question) {
            if (onQuestion(box))
                boxes.append({QStringLiteral("question"), box->windowTitle(), box->text()});
            return;
        }
        const bool enter = enterOnQuestions && box->icon() == QMessageBox::Question && m_entered != box;
        static const QMap<int, QString> kinds{{QMessageBox::Information, "information"},
                                               {QMessageBox::Warning, "warning"},
                                               {QMessageBox::Question, "question"},
                                               {QMessageBox::Critical, "critical"}};
        // Noted before it is answered. A question that Enter leaves open is therefore noted twice,
        // the second time by the look that answers it as any other.
        boxes.append({kinds.value(box->icon(), "other"), box->windowTitle(), box->text()});
        if (enter) {
            // As the box's window hands it on: to the button that has the focus, or to
            // the box, which gives it to its default button. (Not through the window
            // itself: that runs the event loop here, where a box it opens would wait
            // for this poll.) A box that Enter leaves open is answered as any other at
            // the next look.
            m_entered = box;
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
            return;
        }
        if (box->icon() == QMessageBox::Question && questionButton != QMessageBox::NoButton) {
            if (QAbstractButton* button = box->button(questionButton)) {
                button->click();
                return;
            }
        }
        box->accept();
        return;
    }
    // Progress dialogs are shown, not run; the test drives them itself.
    if (qobject_cast<QProgressDialog*>(modal))
        return;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        // Only dialogs that run their own loop are ours to answer.
        dialogClasses.append(QString::fromLatin1(dialog->metaObject()->className()));
        onDialog(dialog);
    }
}

// Builds a function for onDialog that fills in a dialog and then confirms or cancels it. The
// action is copied, but okRefused must outlive the function. A widget name that is not found ends
// the test run through qFatal(), so a misspelt name cannot pass for a step that was done.
std::function<void(QDialog*)> DialogAnswerer::act(const DialogAction& action, int* okRefused)
{
    return [action, okRefused](QDialog* dialog) {
        for (auto it = action.choose.begin(); it != action.choose.end(); ++it) {
            auto* box = dialog->findChild<QComboBox*>(it.key());
            if (!box)
                qFatal("no list %s", qPrintable(it.key()));
            // A negative index leaves the choice alone and merely asks that the list exists.
            if (it.value() >= 0)
                box->setCurrentIndex(it.value());
        }
        for (auto it = action.type.begin(); it != action.type.end(); ++it) {
            auto* edit = dialog->findChild<QLineEdit*>(it.key());
            if (!edit)
                qFatal("no edit %s", qPrintable(it.key()));
            edit->setText(it.value());
        }
        for (const QString& name : action.click) {
            auto* button = dialog->findChild<QAbstractButton*>(name);
            if (!button)
                qFatal("no button %s", qPrintable(name));
            button->click();
        }
        // The tick boxes of the channel table, row by row.
        QList<QCheckBox*> boxes;
        if (auto* table = dialog->findChild<QTableWidget*>()) {
            for (int row = 0; row < table->rowCount(); ++row) {
                QWidget* cell = table->cellWidget(row, 1);
                if (QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr)
                    boxes.append(box);
            }
        }
        if (action.tickAll)
            for (QCheckBox* box : boxes)
                box->setChecked(true);
        // Unticking comes after tickAll, so a test can choose all but some. The numbers count tick
        // boxes found, which differ from table rows when a row has none.
        for (int row : action.untick) {
            if (row < 0 || row >= boxes.size())
                qFatal("no tick box in row %d", row);
            boxes.at(row)->setChecked(false);
        }
        auto* apply = dialog->findChild<QPushButton*>(QStringLiteral("applyButton"));
        auto* close = dialog->findChild<QPushButton*>(QStringLiteral("closeButton"));
        if (!apply || !close)
            qFatal("dialog %s has no OK and Cancel", dialog->metaObject()->className());
        if (!action.ok) {
            close->click();
            return;
        }
        // click() does nothing on a disabled button and the dialog would stay open, so the refusal
        // is counted and the dialog cancelled.
        if (!apply->isEnabled()) {
            if (okRefused)
                ++*okRefused;
            close->click();
            return;
        }
        apply->click();
    };
}

namespace {
QStringList* urlSink = nullptr;

class UrlRecorder : public QObject
{
    Q_OBJECT

public slots:
    void open(const QUrl& url)
    {
        if (urlSink)
            urlSink->append(url.toString());
    }
};
UrlRecorder* urlRecorder = nullptr;
} // namespace

// HOME is changed before the caches are cleared, because the cache location follows it. The old
// HOME and current folder are kept for the destructor to put back.
WindowTestScope::WindowTestScope()
{
    QStandardPaths::setTestModeEnabled(true);
    m_oldHome = qgetenv("HOME");
    const QString home = m_dir.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    clearPackageCaches();
    // The paths hold for QSettings objects made from now on, so the scope has to exist before the
    // first of them.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + "/settings");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path() + "/settings");
    m_oldCurrent = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    // One recorder serves the whole process and stays registered after a scope ends; urlSink
    // decides which scope's list it writes to, and null makes it drop the link.
    if (!urlRecorder)
        urlRecorder = new UrlRecorder;
    urlSink = &openedUrls;
    QDesktopServices::setUrlHandler("http", urlRecorder, "open");
    QDesktopServices::setUrlHandler("https", urlRecorder, "open");
}

// The cache folder lives under the scope's own home; cleared all the same so a test
// starts without a package.
void WindowTestScope::clearPackageCaches()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    for (const char* folder : {"pylo_fw", "pylo-4k_fw"})
        QDir(cache + QLatin1Char('/') + QLatin1String(folder)).removeRecursively();
}

WindowTestScope::~WindowTestScope()
{
    // Has to come before HOME is put back: afterwards the cache location would be the user's own,
    // and that folder would be deleted.
    clearPackageCaches();
    qputenv("HOME", m_oldHome);
    urlSink = nullptr;
    QDir::setCurrent(m_oldCurrent);
}

WindowHarness::WindowHarness(bool consentStored)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    // The stored answer is a no. With consentStored the key exists and is false; without it the
    // key is absent, as if the question had not been answered.
    if (consentStored)
        settings.setValue(QStringLiteral("EnableAnalytics"), false);
    else
        settings.remove(QStringLiteral("EnableAnalytics"));
}

WindowHarness::~WindowHarness()
{
    // A test that failed while holding the clock must not leave the worker asleep for good.
    clock.release();
    window.reset();
    for (const QString& key : qAsConst(m_stampKeys))
        QFile::remove(SharedStamp::pathFor(key));
}

void WindowHarness::start(const QString& updateIndexUrl)
{
    make(updateIndexUrl);
    window->show();
}

void WindowHarness::make(const QString& updateIndexUrl)
{
    {
        // The block ends the QSettings object, which writes its values out before the window is
        // built.
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
        settings.setValue(QStringLiteral("Settings/UpdateIndexUrl"), updateIndexUrl);
        settings.setValue(QStringLiteral("Settings/DownloadsPageUrl"), QStringLiteral("http://127.0.0.1:1/pages/downloads#vireo"));
    }
    // One window per process in the product; each test starts from a fresh record.
    firmwarePackageInfo() = FirmwarePackageInfo();
    UpdatesDialogEnvironment env;
    env.comms.usb = &bus;
    env.comms.clock = &clock;
    env.comms.sharedMemoryKey = QStringLiteral("FernwheelWindowTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_stampKeys.append(env.comms.sharedMemoryKey);
    env.defaultLutFolder = defaultLutFolder.isEmpty() ? scope.path() + QStringLiteral("/defaultLUTs") : defaultLutFolder;
    // These are copied into the window's environment, so a change to either after make() does not
    // reach a window already built.
    env.readFile = readFile;
    env.startReadBound = startReadBound;
    useWindowFontFamily();  // as main() does
    window.reset(new updatesdialog(env, nullptr));
}

void WindowHarness::holdFileReads()
{
    readFile = heldReads.reader();
    startReadBound = readClock.starter();
}

bool WindowHarness::live()
{
    bool ran = false;
    QTimer::singleShot(0, window.get(), [&ran] { ran = true; });
    return waitFor([&] { return ran; });
}

bool WindowHarness::readsReturned()
{
    // A thread posts what it found before it counts itself out.
    if (!waitFor([&] { return window->fileReader()->threadsInRead() == 0; }))
        return false;
    // With the count at zero the results are already in the event queue, and this pass hands them
    // to the window.
    QCoreApplication::processEvents();
    return true;
}

QProgressDialog* WindowHarness::readingNote() const
{
    return window->findChild<QProgressDialog*>(QStringLiteral("fileReadNote"));
}

bool WindowHarness::readingNoteShown() const
{
    QProgressDialog* note = readingNote();
    return note && note->isVisible();
}

// Turns the event loop until the condition holds. The limit is real time, not the harness's clock,
// and is tested after the condition, so one that comes true in the last turn still counts. The
// short sleep leaves time to other threads.
bool WindowHarness::waitFor(const std::function<bool()>& done, int realTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > realTimeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void WindowHarness::showTraceLog()
{
    Ui_updatesdialog* ui = window->form();
    window->showLogsTab(true);
    ui->pyloOptionsTabs->setCurrentWidget(ui->logsTab);
    ui->traceLogPrintCheckBox->setChecked(true);
}

QString WindowHarness::statusLog() const
{
    return window->form()->debugOutputTextBrowser->toPlainText();
}

// Shared between HeldFileReads and the functions reader() gives out, so a thread still inside one
// keeps it alive. The mutex guards all of it. reads is not shortened: its size is the number of
// reads begun, and returned catches up with it once none is under way.
struct HeldFileReads::State {
    struct Read {
        QString path;
        bool released = false;
        bool given = false;  // ends with `result`, not with what the file system says
        FileReadResult result;
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Read>> reads;
    int returned = 0;
    bool onGuiThread = false;
    bool closing = false;
};

HeldFileReads::HeldFileReads() : m_state(std::make_shared<State>()) {}

HeldFileReads::~HeldFileReads()
{
    // wait_for() gives the lock up while it waits, and the readers need it to count themselves
    // out.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->closing = true;
    m_state->changed.notify_all();
    // The window's threads return at once now; a test must not leave them for the next.
    if (!m_state->changed.wait_for(lock, std::chrono::seconds(60),
                                   [this] { return m_state->returned == int(m_state->reads.size()); }))
        qFatal("a held file read did not return");
}

FileReadFunction HeldFileReads::reader() const
{
    const std::shared_ptr<State> state = m_state;
    return [state](const QString& path, qint64 cap) {
        // A read on the GUI thread is not held: that thread also runs the test, which could then
        // not call release(). It is let through and remembered for cameOnGuiThread().
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            auto read = std::make_shared<State::Read>();
            read->path = path;
            read->released = true;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->onGuiThread = true;
            state->reads.push_back(read);
            ++state->returned;
            return readFileUpTo(path, cap);
        }
        auto read = std::make_shared<State::Read>();
        read->path = path;
        std::unique_lock<std::mutex> lock(state->mutex);
        state->reads.push_back(read);
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return read->released || state->closing; });
        FileReadResult result{FileRead::Missing, {}, -1};
        if (read->released) {
            if (read->given) {
                result = read->result;
            } else {
                // The real read may take long or block, so the lock is open meanwhile and the test
                // can still ask for counts or release others.
                lock.unlock();
                result = readFileUpTo(path, cap);
                lock.lock();
            }
        }
        ++state->returned;
        state->changed.notify_all();
        return result;
    };
}

int HeldFileReads::started() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return int(m_state->reads.size());
}

QStringList HeldFileReads::paths() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    QStringList paths;
    for (const auto& read : m_state->reads)
        paths << read->path;
    return paths;
}

bool HeldFileReads::cameOnGuiThread() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->onGuiThread;
}

bool HeldFileReads::release()
{
    return release(nullptr);
}

bool HeldFileReads::release(const FileReadResult& result)
{
    return release(&result);
}

// Lets go the oldest read still held, one for each call: with reads a and b held, the first call
// frees a, the second b, and a third returns false. The reading thread wakes later, so returned()
// may lag behind.
bool HeldFileReads::release(const FileReadResult* result)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (const auto& read : m_state->reads) {
        if (read->released)
            continue;
        read->released = true;
        if (result) {
            read->given = true;
            read->result = *result;
        }
        m_state->changed.notify_all();
        return true;
    }
    return false;
}

int HeldFileReads::returned() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->returned;
}

FileReadBoundStarter HeldReadClock::starter()
{
    // The clock itself is captured and must outlive whoever holds this function. The caller gets
    // the handle; advance() passes over a bound whose handle tests null.
    return [this](int ms, std::function<void()> due) {
        auto* handle = new QObject;
        m_bounds.push_back({m_now + ms, std::move(due), handle});
        return handle;
    };
}

// Moves the time in one jump, then runs what is due, earliest first: from 0, advance(100) runs a
// bound at 50 before one at 100. A bound of 10 ms started meanwhile falls due at 110 and waits for
// a later call; one of 0 ms still runs in this one.
void HeldReadClock::advance(qint64 ms)
{
    m_now += ms;
    for (;;) {
        // A bound may start others, or end them, as it runs.
        int next = -1;
        for (int i = 0; i < int(m_bounds.size()); ++i) {
            const Bound& bound = m_bounds[size_t(i)];
            if (bound.fire && bound.handle && bound.due <= m_now && (next < 0 || bound.due < m_bounds[size_t(next)].due))
                next = i;
        }
        if (next < 0)
            return;
        // Taken out and cleared before the call, so the bound cannot run twice. The call may add
        // to m_bounds and move its elements, so no reference into it is used afterwards.
        const std::function<void()> fire = std::move(m_bounds[size_t(next)].fire);
        m_bounds[size_t(next)].fire = nullptr;
        fire();
    }
}

FileReadFunction cutShortOnceOpened(const QString& path, qint64 size)
{
    return [path, size](const QString& read, qint64 cap) {
        FileReadSteps steps;
        // The comparison is on the exact path text; reads of other files go through with no hook
        // set.
        if (read == path) {
            steps.opened = [path, size] {
                if (::truncate(QFile::encodeName(path).constData(), off_t(size)) != 0)
                    qFatal("cannot cut %s short", qPrintable(path));
            };
        }
        return readFileUpTo(read, cap, steps);
    };
}

std::function<void(QDialog*)> answerTextInput(const QString& text, std::function<void(QDialog*)> other,
                                              QStringList* shown)
{
    return [text, other, shown](QDialog* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        if (!input) {
            if (other)
                other(dialog);
            else
                dialog->reject();
            return;
        }
        if (shown)
            shown->append(input->textValue());
        // A null string means cancel. An empty string that is not null is typed in and accepted as
        // an empty answer.
        if (text.isNull()) {
            input->reject();
            return;
        }
        input->setTextValue(text);
        input->accept();
    };
}

void addOddFileRows()
{
    QTest::addColumn<int>("odd");
    QTest::addColumn<QString>("reason");
    for (const OddFileCase& odd : OddFileCases)
        QTest::newRow(odd.name) << int(odd.kind) << QString::fromLatin1(odd.reason);
}

bool putOddFile(OddFile kind, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // remove() takes away a file or link but not a folder. A folder already at the path makes the
    // creation below fail, and the function returns false.
    QFile::remove(path);
    const QByteArray name = QFile::encodeName(path);
    switch (kind) {
    case OddFile::Fifo: return ::mkfifo(name.constData(), 0600) == 0;
    case OddFile::Directory: return QDir().mkdir(path);
    case OddFile::Device: return QFile::link(QStringLiteral("/dev/zero"), path);
    case OddFile::Unreadable: return QFile::link(QStringLiteral("/proc/self/mem"), path);
    case OddFile::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(name.size()) >= sizeof address.sun_path)
            return false;
        memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket file stays once its descriptor is closed.
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound;
    }
    }
    return false;
}

std::function<void(QDialog*)> pickOddFile(const QString& path, OddFile kind)
{
    return [path, kind](QDialog* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files) {
            dialog->reject();
            return;
        }
        files->selectFile(path);
        // Called through the QDialog pointer because QFileDialog makes accept() protected. The odd
        // file is put in place after it, so that the dialog's own check meets the file as it was.
        // exec() returns once this function has ended, so its caller finds the odd file there.
        dialog->accept();
        if (!putOddFile(kind, path))
            qFatal("cannot put an odd file at %s", qPrintable(path));
    };
}

#include "windowharness.moc"
