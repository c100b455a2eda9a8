// The controller, video processor and USB driver image routines against the
// simulated unit, run on the worker's own thread, and the DFU route through a
// stand-in for the dfu-programmer tool.

#include "controllerframe.h"
#include "dfustandin.h"
#include "workerharness.h"

#include <QLoggingCategory>
#include <QtTest>

using namespace sim;

namespace {

// Serials are the model times 100000 plus this tail, so model 951 becomes 95100017 and model 2521
// becomes 252100017.
constexpr quint32 SerialTail = 17;

// The tests' own name for the image under test. It is a plain enum so it can be a test column; the
// helpers below turn it into the simulator's component, the id carried by the progress signals and
// the command numbers.
enum Component { Controller, VideoProcessor, UsbDriver };

ImageComponent simComponent(Component c)
{
    return c == Controller ? ImageComponent::Controller
        : c == VideoProcessor ? ImageComponent::VideoProcessor
                              : ImageComponent::UsbDriver;
}

// The ids are single bits, 1, 2 and 4, and are compared with the id that arrives in the progress
// signals.
int fileIdOf(Component c)
{
    return c == Controller ? 1 : c == VideoProcessor ? 2 : 4;
}

// The data command is the anchor from which start and end are derived as its neighbours: for the
// video processor 34 is data, 33 start and 35 end. A component whose three commands were not
// consecutive would need its own mapping.
int dataCommandOf(Component c)
{
    return c == Controller ? CmdControllerImageData
        : c == VideoProcessor ? CmdVideoProcessorImageData
                              : CmdUsbDriverImageData;
}

int startCommandOf(Component c) { return dataCommandOf(c) - 1; }
int endCommandOf(Component c) { return dataCommandOf(c) + 1; }

// Random bytes with no 0xFF at all, then `blankTail` bytes of 0xFF.
QByteArray imageOf(int size, int blankTail = 0, quint32 seed = 7)
{
    // The fixed seed gives the same image on each run. bounded(0xFF) yields 0 to 254, so the run
    // of 0xFF at the end is exactly blankTail bytes long and the expected trimmed lengths can be
    // computed from it.
    QRandomGenerator random(seed);
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char(random.bounded(0xFF));
    // qMax keeps the index from going negative when the blank tail is longer than the image; the
    // image is then blank throughout.
    for (int i = qMax(0, size - blankTail); i < size; ++i)
        image[i] = char(0xFF);
    return image;
}

// CRC-16/ARC, bit by bit.
quint16 arc(quint16 crc, const QByteArray& bytes)
{
    // The running value comes in as a parameter, so a checksum can be carried on over a second
    // buffer: arc(arc(0, a), b) equals the checksum of a followed by b. controllerImage uses this
    // to add the 0xFF fill.
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

// The payloads of the frames of `command` the unit received.
QList<QByteArray> payloadsOf(SimUnit* unit, int command)
{
    QList<QByteArray> out;
    // The command is byte 2, the payload starts at byte 5 and two bytes follow it, hence the 7
    // taken off. A frame of 64 bytes gives a payload of 57.
    for (const QByteArray& frame : unit->frames()) {
        if (quint8(frame.at(2)) == command)
            out << frame.mid(5, frame.size() - 7);
    }
    return out;
}

// Lets `after` frames of the command through and then answers one with this status. With after =
// 10 the eleventh piece is the refused one, which is why that row of unitAnswers expects 11 data
// frames.
CommandRule statusRule(quint8 value, int after = 0)
{
    CommandRule rule;
    rule.kind = CommandRule::Status;
    rule.status = value;
    rule.after = after;
    rule.times = 1;
    return rule;
}

// The same one-shot rule for kinds that carry no status, such as silence or unplugging. With after
// = 3 the fourth frame is the one affected.
CommandRule kindRule(CommandRule::Kind kind, int after = 0)
{
    CommandRule rule;
    rule.kind = kind;
    rule.after = after;
    rule.times = 1;
    return rule;
}

// The two progress signals in the order the window gets them.
struct ProgressEntry {
    // Tells which signal the entry came from. For a timer entry timerStart has a meaning and done
    // and total stay 0; for a progress entry it is the other way round.
    bool timer = false;
    bool timerStart = false;
    qint64 done = 0;
    qint64 total = 0;
    int fileId = 0;
};

// The signals are emitted in the worker's thread while this object lives in the test's, so Qt
// queues them and the entries are appended when the test's thread handles its events. That is why
// the list needs no mutex, and why ImageRun::finish must process events before the list is read.
class ProgressLog : public QObject
{
public:
    explicit ProgressLog(PyloCommsThread* worker)
    {
        connect(worker, &PyloCommsThread::upgradeProgess, this, [this](qlonglong done, qlonglong total, int id) {
            entries.append({false, false, done, total, id});
        });
        connect(worker, &PyloCommsThread::upgradeProgressByTimer, this, [this](bool start, int id) {
            entries.append({true, start, 0, 0, id});
        });
    }
    QList<ProgressEntry> entries;
};

// Debug lines with the clock time they were sent at, taken in the worker's thread.
class DebugLog : public QObject
{
public:
    // The direct connection makes the clock reading that of the emission, not of a later delivery.
    // It also means the lists are written in the worker's thread and read in the test's, so each
    // access takes the mutex. The clock must outlive this object.
    DebugLog(PyloCommsThread* worker, Clock* clock)
    {
        connect(worker, &PyloCommsThread::sendDebugOutput, this, [this, clock](const QString& text) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(text);
            m_times.append(clock->steadyMs());
        }, Qt::DirectConnection);
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // Gives the time of the first line equal to `line`, or -1 when there is none. Text and time
    // are appended under one lock, so the same index fits both lists.
    qint64 timeOf(const QString& line) const
    {
        QMutexLocker lock(&m_mutex);
        const int i = m_lines.indexOf(line);
        return i < 0 ? -1 : m_times.at(i);
    }
    // Matches a whole line, not a part of one, so callers must include the trailing newline the
    // worker sends.
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
    QList<qint64> m_times;
};

// The Qt debug log while one of these lives, from every thread; the lines still go
// on to the handler before it.
class QtDebugCapture
{
public:
    // The lock is held across the installation, so a message from another thread that already
    // reaches handle() waits until s_active and s_previous are both set.
    QtDebugCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_active = this;
        s_previous = qInstallMessageHandler(&QtDebugCapture::handle);
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
    // The earlier handler is put back first. A call still inside handle() then either records its
    // line before s_active is cleared or finds it null and just forwards the text.
    ~QtDebugCapture()
    {
        qInstallMessageHandler(s_previous);
        QMutexLocker lock(&s_mutex);
        s_active = nullptr;
    }
    // Not copyable, because s_active points at the one living capture and the destructor restores
    // the handler; a copy would restore it twice.
    QtDebugCapture(const QtDebugCapture&) = delete;
    QtDebugCapture& operator=(const QtDebugCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return m_lines;
    }

private:
    // Records debug messages only, but forwards messages of every type. The earlier handler is
    // copied under the lock and called after its release, so a handler that is slow or logs
    // something itself cannot block on this mutex.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler previous;
        {
            QMutexLocker lock(&s_mutex);
            if (s_active && type == QtDebugMsg)
                s_active->m_lines.append(text);
            previous = s_previous;
        }
        if (previous)
            previous(type, context, text);
    }

    // A Qt message handler is a plain function with no user data, so it reaches the capture
    // through these statics. The mutex guards them and the active capture's m_lines.
    static QMutex s_mutex;
    static QtDebugCapture* s_active;
    static QtMessageHandler s_previous;
    QStringList m_lines;
};

QMutex QtDebugCapture::s_mutex;
QtDebugCapture* QtDebugCapture::s_active = nullptr;
QtMessageHandler QtDebugCapture::s_previous = nullptr;

// A worker beside one simulated unit of `model`, running one image routine.
struct ImageRun {
    // The unit goes on the bus before any routine starts, and both initialisers use h, so h has to
    // stay the first member declared.
    explicit ImageRun(int model)
        : unit(h.bus.addController(quint32(model) * 100000u + SerialTail))
        , progress(h.worker.get())
    {
    }

    // Sets the component's upgrade bit, as the window does, and starts the routine.
    void start(Component c, const QByteArray& bytes)
    {
        // The bytes are copied into the member because the request takes its address and the
        // routine reads it in the worker's thread after start() has returned; callers may pass a
        // temporary.
        image = bytes;
        // The request comes before the routine starts, because the video processor and USB driver
        // routines stop between pieces once the requests are cleared.
        PyloCommsThread* w = h.worker.get();
        switch (c) {
        case Controller: w->requestXmegaUpgrade(&image); break;
        case VideoProcessor: w->requestFpgaUpgrade(&image); break;
        case UsbDriver: w->requestFx3Upgrade(&image); break;
        }
        // The routine's code comes back through h.routineResult(), which finish() returns. The -1
        // at the end is reached only by a value outside the enum.
        h.startRoutine([w, c, this] {
            switch (c) {
            case Controller: return w->pylo_update_xmega(image).code;
            case VideoProcessor: return w->pylo_update_fpga(image).code;
            case UsbDriver: return w->pylo_update_fx3(image).code;
            }
            return -1;
        });
    }

    // For tests with nothing to do while the image is being sent. Those that tick the timer or
    // cancel halfway call start() and finish() themselves.
    int run(Component c, const QByteArray& bytes)
    {
        start(c, bytes);
        return finish();
    }

    // Returns the routine's code, or RoutineNotRun - 1 when it did not end in time, so that a hang
    // can be told from a routine that was not run.
    int finish()
    {
        // Only a hang guard: a 3 MiB image under the sanitizers on a busy machine takes minutes.
        if (!h.waitForRoutine(600000))
            return WorkerHarness::RoutineNotRun - 1;
        // The worker is stopped first so it emits nothing more; processing the events then
        // delivers the progress signals still queued for `progress`. Without it the final report
        // could be missing from the entries.
        h.stop();
        QCoreApplication::processEvents();
        return h.routineResult();
    }

    // Counts the pieces the unit received, including one it refused or left unanswered.
    int dataFrames(Component c) const { return unit->commands().count(dataCommandOf(c)); }

    // Declaration order matters here: h is built first and destroyed last, so the worker and bus
    // are there for as long as `unit` and `progress` refer to them.
    WorkerHarness h;
    SimUnit* unit;
    ProgressLog progress;
    QByteArray image;
};

// What the window's one-second timer does on each tick.
void windowTimerTick(PyloCommsThread* worker)
{
    // The step fields are shared with the worker's thread, hence its mutex. A step is counted only
    // while the next position stays below the total: for 200000 bytes the step is 533, and 375
    // steps give 199875 while 376 would give 200408, so further ticks change nothing. The product
    // is taken in 64 bits so it cannot overflow.
    QMutexLocker lock(worker->sharedMutex());
    const qint64 value = qint64(worker->timerStepSize) * (worker->timerSteps + 1);
    if (value < worker->timerTotal)
        ++worker->timerSteps;
}


// A worker with no unit, running the DFU routine on its thread.
struct DfuRun {
    // The log keeps the address of the harness's clock, so h must be declared before it.
    explicit DfuRun(double speedup = 20.0) : h(speedup), log(h.worker.get(), &h.clock) {}

    void start(const QString& imagePath)
    {
        // The path is captured by value, as the routine runs in the worker's thread after this
        // function has returned.
        PyloCommsThread* w = h.worker.get();
        h.startRoutine([w, imagePath] { return w->runDfuProgrammer(imagePath).code; }, false);
    }

    // No events need processing here, unlike in ImageRun::finish, because DebugLog is filled
    // directly in the worker's thread.
    int finish(int realTimeoutMs = 20000)
    {
        if (!h.waitForRoutine(realTimeoutMs))
            return WorkerHarness::RoutineNotRun - 1;
        h.stop();
        return h.routineResult();
    }

    WorkerHarness h;
    DebugLog log;
};

// The expected calls name the chip alone. In the batch test the worker also gives the tool a bus
// and an address after the chip's name.
const QString Erase = QStringLiteral("atxmega128a4u erase");
const QString Start = QStringLiteral("atxmega128a4u start");

QString flashCall(const QString& path)
{
    return QStringLiteral("atxmega128a4u flash --suppress-bootloader-mem ") + path;
}

} // namespace

// Needed for Component to serve as a column type with addColumn and QFETCH. The macro specialises
// a Qt template, so it has to stand outside the anonymous namespace and before the tests that use
// it.
Q_DECLARE_METATYPE(Component)

class TestUpgradeImages : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order declared here, and a slot ending in _data supplies the
    // rows for the test of the same name.
    void controllerImage_data();
    void controllerImage();
    void trimmedImages_data();
    void trimmedImages();
    void timerProgress_data();
    void timerProgress();
    void unitAnswers_data();
    void unitAnswers();
    void cancelBetweenPieces_data();
    void cancelBetweenPieces();
    void stopEndsTheLongWaits_data();
    void stopEndsTheLongWaits();
    void emptyImagesAreRefused();

    void dfuRunsTheThreeSteps();
    void dfuStepFailures_data();
    void dfuStepFailures();
    void dfuMissingTool();
    void dfuStopWhileTheToolRuns();
};

// `padded` says whether the checksum also covers 0xFF bytes up to 65536; the fill is counted in
// the checksum but not sent. `pieceSize` is the payload of a full data frame, 121 for models 914
// and 915 and 57 for the others here.
void TestUpgradeImages::controllerImage_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("padded");
    QTest::addColumn<int>("pieceSize");

    QTest::newRow("951, 40000 bytes: checked as 64 KiB") << 951 << 40000 << true << 57;
    QTest::newRow("939, 40000 bytes: checked as sent") << 939 << 40000 << false << 57;
    QTest::newRow("968 unpadded") << 968 << 30001 << false << 57;
    QTest::newRow("998 unpadded") << 998 << 1000 << false << 57;
    QTest::newRow("1906 unpadded") << 1906 << 1000 << false << 57;
    // At exactly 65536 bytes the fill is empty, so a model that pads gets the same checksum as one
    // that does not.
    QTest::newRow("951, 64 KiB: nothing to add") << 951 << 65536 << false << 57;
    QTest::newRow("2521, above 64 KiB") << 2521 << 131072 << false << 57;
    QTest::newRow("914: wide pieces") << 914 << 40000 << true << 121;
    QTest::newRow("915: wide pieces, short last") << 915 << 1000 << true << 121;
    QTest::newRow("one byte") << 951 << 1 << true << 57;
}

void TestUpgradeImages::controllerImage()
{
    QFETCH(int, model);
    QFETCH(int, size);
    QFETCH(bool, padded);
    QFETCH(int, pieceSize);

    ImageRun r(model);
    // The unit takes on this version once the image is complete; its second byte, 7, is checked
    // below as proof that the upgrade took effect.
    r.unit->setVersionAfterImage(ImageComponent::Controller, QByteArray::fromHex("0107"));
    const QByteArray image = imageOf(size);
    QCOMPARE(r.run(Controller, image), 0);

    // For model 951 with 40000 bytes the checksum runs on over 25536 bytes of 0xFF, while the
    // image compared below is still the 40000 bytes alone.
    quint16 crc = arc(0, image);
    if (padded)
        crc = arc(crc, QByteArray(65536 - size, char(0xFF)));
    QCOMPARE(r.unit->announcedImageCrc(), int(crc));
    QCOMPARE(r.unit->receivedImage(ImageComponent::Controller), image);
    QCOMPARE(r.unit->goodImageEnds(ImageComponent::Controller), 1);
    QCOMPARE(r.unit->state().controllerVersion[1], quint8(7));

    const QList<QByteArray> pieces = payloadsOf(r.unit, CmdControllerImageData);
    // Division rounded up: 1000 bytes in pieces of 121 give (1000 + 120) / 121 = 9, eight full
    // ones and a last of 32. The loop below leaves the last piece out because it may be short.
    QCOMPARE(pieces.size(), (size + pieceSize - 1) / pieceSize);
    for (int i = 0; i + 1 < pieces.size(); ++i)
        QCOMPARE(pieces.at(i).size(), pieceSize);
    // After the link's own opening commands: start, the pieces, end.
    const QList<int> commands = r.unit->commands();
    // The comparison runs from the first start command to the end of the log, so a repeated piece,
    // a second start or a command after the image end would fail it.
    QList<int> expected{CmdControllerImageStart};
    for (int i = 0; i < pieces.size(); ++i)
        expected << CmdControllerImageData;
    expected << CmdControllerImageEnd;
    QCOMPARE(commands.mid(commands.indexOf(CmdControllerImageStart)), expected);

    // 0 of 0 first, the whole image last, rising in between, at most 200 reports.
    const QList<ProgressEntry>& e = r.progress.entries;
    // Checked before first() and last(), which must not be called on an empty list.
    QVERIFY(e.size() >= 2);
    QCOMPARE(e.first().done, qint64(0));
    QCOMPARE(e.first().total, qint64(0));
    QCOMPARE(e.last().done, qint64(size));
    QCOMPARE(e.last().total, qint64(size));
    // 200 reports plus the opening and closing ones. The 131072-byte image goes out in 2300
    // pieces, so the routine cannot report each of them.
    QVERIFY(e.size() <= 202);
    for (int i = 1; i < e.size(); ++i) {
        QVERIFY(!e.at(i).timer);
        QCOMPARE(e.at(i).fileId, 1);
        QCOMPARE(e.at(i).total, qint64(size));
        // Starts at the third entry because the first, 0 of 0, is not part of the rise. The
        // comparison is strict, so the closing report may not repeat the one before it.
        if (i > 1)
            QVERIFY(e.at(i).done > e.at(i - 1).done);
    }
}

// Blank blocks of 256 bytes are cut from the end, and blocks are counted back from the end, so a
// short block is the first one. 1000 bytes are 232 + 3 x 256; with the last 256 blank, 744 are
// sent. With 255 blank the last block still holds one other byte and is kept whole.
void TestUpgradeImages::trimmedImages_data()
{
    QTest::addColumn<Component>("component");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("sent");

    const QByteArray blankTail = imageOf(10240, 1024);
    QTest::newRow("video processor: blank blocks at the end") << VideoProcessor << blankTail << 9216;
    QTest::newRow("USB driver: blank blocks at the end") << UsbDriver << blankTail << 9216;
    QTest::newRow("blank last block, short first block") << VideoProcessor << imageOf(1000, 256) << 744;
    QTest::newRow("a blank run inside a block is kept") << VideoProcessor << imageOf(1000, 255) << 1000;
    QTest::newRow("video processor: all 0xFF is sent whole")
        << VideoProcessor << QByteArray(3000, char(0xFF)) << 3000;
    QTest::newRow("USB driver: all 0xFF is sent whole") << UsbDriver << QByteArray(700, char(0xFF)) << 700;
    // Trimming stops at the first block from the end that is not blank. Here bytes 1024 to 3071
    // are blank but the last 1024 are not, so the full 4096 are sent.
    QByteArray inner = imageOf(4096);
    inner.replace(1024, 2048, QByteArray(2048, char(0xFF)));
    QTest::newRow("blank blocks in the middle are sent") << UsbDriver << inner << 4096;
}

void TestUpgradeImages::trimmedImages()
{
    QFETCH(Component, component);
    QFETCH(QByteArray, image);
    QFETCH(int, sent);

    ImageRun r(2521);
    // The first version byte, 3, is what is checked at the end to see that the unit accepted the
    // shortened image.
    r.unit->setVersionAfterImage(simComponent(component), QByteArray::fromHex("030100"));
    QCOMPARE(r.run(component, image), 0);

    // The announced length must be the trimmed one; a unit told the full length would wait for
    // bytes that are not sent.
    QCOMPARE(r.unit->announcedImageLength(simComponent(component)), qint64(sent));
    QCOMPARE(r.unit->receivedImage(simComponent(component)), image.left(sent));
    for (const QByteArray& piece : payloadsOf(r.unit, dataCommandOf(component)))
        QVERIFY(piece.size() <= 57);
    // The state is held in a named local because `version` points into it.
    const ControllerState state = r.unit->state();
    const quint8* version = component == VideoProcessor ? state.videoProcessorVersion : state.usbDriverVersion;
    QCOMPARE(version[0], quint8(3));
    QCOMPARE(r.unit->commands().last(), endCommandOf(component));
}

// `ticks` is how often the window's timer fires while the unit is still busy with the start
// command. In the USB driver rows 30720 of the 61440 bytes are blank, so the timer, which runs on
// the full length, can pass the length really sent.
void TestUpgradeImages::timerProgress_data()
{
    QTest::addColumn<Component>("component");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blankTail");
    QTest::addColumn<int>("ticks");

    QTest::newRow("video processor, no tick") << VideoProcessor << 200000 << 0 << 0;
    QTest::newRow("video processor, 100 ticks") << VideoProcessor << 200000 << 0 << 100;
    QTest::newRow("video processor, timer ran out") << VideoProcessor << 200000 << 0 << 500;
    QTest::newRow("video processor, 3 MiB") << VideoProcessor << (3 << 20) << 0 << 0;
    QTest::newRow("USB driver, 10 ticks, trimmed") << UsbDriver << 61440 << 30720 << 10;
    QTest::newRow("USB driver, timer past the trimmed length") << UsbDriver << 61440 << 30720 << 59;
}

void TestUpgradeImages::timerProgress()
{
    QFETCH(Component, component);
    QFETCH(int, size);
    QFETCH(int, blankTail);
    QFETCH(int, ticks);

    ImageRun r(2521);
    const ImageComponent sc = simComponent(component);
    // The unit holds back its answer to the start command, which leaves a span in which the ticks
    // below count. They must fall between the start command and its answer, when the pieces have
    // not begun.
    r.unit->setImageStartDelay(sc, 20000);
    const QByteArray image = imageOf(size, blankTail);
    const qint64 length = size;
    // The length that is sent once the blank tail is cut; the pieces and the closing report are
    // measured against it.
    const qint64 n = size - blankTail;
    r.start(component, image);
    QVERIFY(r.h.waitForCommand(r.unit, startCommandOf(component)));
    for (int i = 0; i < ticks; ++i)
        windowTimerTick(r.h.worker.get());
    QCOMPARE(r.finish(), 0);

    qint32 steps = 0, stepSize = 0, total = 0;
    r.h.worker->timerProgress(&steps, &stepSize, &total);
    // The video processor's timer divides the trimmed length into 375 steps, the USB driver's the
    // full length into 60: 200000 / 375 = 533 and 61440 / 60 = 1024, both rounded down.
    if (component == VideoProcessor) {
        QCOMPARE(total, qint32(n));
        QCOMPARE(stepSize, qint32(n / 375));
    } else {
        QCOMPARE(total, qint32(length));
        QCOMPARE(stepSize, qint32(length / 60));
    }
    // Not an equality, since ticks past the end of the timer add no step: 500 ticks on 200000
    // bytes leave 375.
    QVERIFY(steps <= ticks);
    // Where the pieces have to pick up. Ten USB driver steps give 10240; 59 give 60416, which is
    // past the 30720 bytes sent and is cut back to that.
    const qint64 base = qMin<qint64>(qint64(steps) * stepSize, n);

    const int id = fileIdOf(component);
    const QList<ProgressEntry>& e = r.progress.entries;
    // The fixed entries are the opening report, timer start, timer stop and the closing report, so
    // more than four means that pieces were reported too.
    QVERIFY(e.size() > 4);
    QCOMPARE(e.at(0).timer, false);
    QCOMPARE(e.at(0).done, qint64(0));
    QCOMPARE(e.at(0).total, component == VideoProcessor ? n : length);
    QCOMPARE(e.at(1).timer, true);
    QCOMPARE(e.at(1).timerStart, true);
    QCOMPARE(e.at(2).timer, true);
    QCOMPARE(e.at(2).timerStart, false);
    QCOMPARE(e.last().done, n);
    QCOMPARE(e.last().total, n);

    // The pieces go on from where the timer stopped, never back, never past the end.
    const QList<ProgressEntry> pieces = e.mid(3, e.size() - 4);
    QVERIFY(pieces.size() >= 10);
    QVERIFY(pieces.size() <= (component == VideoProcessor ? 1000 : 200));
    QVERIFY(pieces.first().done >= base);
    // The first report may lie at most a fiftieth of the remaining length plus one piece beyond
    // the base: for 200000 bytes without a tick that is 4000 + 57.
    QVERIFY(pieces.first().done <= base + (n - base) / 50 + 57);
    qint64 previous = base;
    for (const ProgressEntry& p : pieces) {
        QVERIFY(!p.timer);
        QCOMPARE(p.fileId, id);
        QCOMPARE(p.total, n);
        // Equal values are allowed here, because once the timer has reached the trimmed length
        // there is nothing left for the pieces to add.
        QVERIFY(p.done >= previous);
        QVERIFY(p.done <= n);
        previous = p.done;
    }
    QCOMPARE(r.unit->receivedImage(sc).size(), int(n));
}

// `after` is the number of frames of `command` handled normally before the answer applies,
// `result` the routine's code and `dataFrames` the pieces the unit must have received. The three
// components differ on purpose: a refused piece ends the video processor's image at once, while
// the USB driver's runs to its end command.
void TestUpgradeImages::unitAnswers_data()
{
    QTest::addColumn<Component>("component");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("dataFrames");

    const int all = -1;  // the whole image
    QTest::newRow("video processor piece refused") << VideoProcessor << 34 << "status 1" << 10 << 1 << 11;
    QTest::newRow("video processor piece not answered") << VideoProcessor << 34 << "silence" << 3 << 1 << 4;
    QTest::newRow("video processor start refused") << VideoProcessor << 33 << "start 1" << 0 << 1 << 0;
    QTest::newRow("video processor end refused") << VideoProcessor << 35 << "status 2" << 0 << 1 << all;
    QTest::newRow("video processor gone mid-image") << VideoProcessor << 34 << "unplug" << 5 << 1 << 6;
    QTest::newRow("USB driver start answer 1 is no failure") << UsbDriver << 65 << "start 1" << 0 << 0 << all;
    QTest::newRow("USB driver end refused") << UsbDriver << 67 << "status 1" << 0 << 1 << all;
    QTest::newRow("USB driver end not answered") << UsbDriver << 67 << "silence" << 0 << int(UsbErrorTimeout) << all;
    QTest::newRow("USB driver gone mid-image") << UsbDriver << 66 << "unplug" << 5 << int(UsbErrorNoDevice) << 6;
    QTest::newRow("USB driver piece refused: the end finds it short")
        << UsbDriver << 66 << "status 1" << 5 << 1 << all;
    QTest::newRow("controller end refused") << Controller << 19 << "status 1" << 0 << 1 << all;
    // The controller's silence at the end counts as success, as it may already be restarting; the
    // same silence from the USB driver in the row above is a time-out.
    QTest::newRow("controller end not answered: restarting") << Controller << 19 << "silence" << 0 << 0 << all;
    QTest::newRow("controller bad checksum") << Controller << 19 << "model 939" << 0 << 1 << all;
    QTest::newRow("controller piece not answered") << Controller << 18 << "silence" << 7 << int(UsbErrorTimeout) << 8;
    QTest::newRow("controller gone at the start") << Controller << 17 << "unplug" << 0 << int(UsbErrorNoDevice) << 0;
}

void TestUpgradeImages::unitAnswers()
{
    QFETCH(Component, component);
    QFETCH(int, command);
    QFETCH(QString, answer);
    QFETCH(int, after);
    QFETCH(int, result);
    QFETCH(int, dataFrames);

    ImageRun r(951);
    const QByteArray image = imageOf(5000);
    // A refused start is set in the unit's image session, the other answers as rules on the
    // command. The digit at the end of a "status" answer is the status itself.
    if (answer == "start 1")
        r.unit->withImageSessions([&](ImageSessions& s) { s.component(simComponent(component)).startStatus = 1; });
    else if (answer == "unplug")
        r.unit->script(quint8(command), kindRule(CommandRule::Unplug, after));
    else if (answer == "silence")
        r.unit->script(quint8(command), kindRule(CommandRule::Silence, after));
    else if (answer.startsWith("status"))
        r.unit->script(quint8(command), statusRule(quint8(answer.back().digitValue()), after));
    if (answer == "model 939") {
        // The window told the worker a wrong model: the checksum leaves out the fill.
        PyloCommsThread* w = r.h.worker.get();
        // Does by hand what ImageRun::start does, because the model has to be changed inside the
        // routine, in the worker's thread and before the image is sent. The unit is a 951 and
        // counts 60536 bytes of fill after the 5000 sent, the worker as a 939 counts none, so the
        // end is refused.
        r.image = image;
        w->requestXmegaUpgrade(&r.image);
        r.h.startRoutine([w, &r] {
            PyloModelInfo info = w->modelInfo();
            info.model = 939;
            w->setModelInfo(&info, true);
            return w->pylo_update_xmega(r.image).code;
        });
        QCOMPARE(r.finish(), result);
    } else {
        QCOMPARE(r.run(component, image), result);
    }

    // For 5000 bytes the whole image is (5000 + 56) / 57 = 88 pieces.
    QCOMPARE(r.dataFrames(component), dataFrames == -1 ? (image.size() + 56) / 57 : dataFrames);
    // A failure before the end sends no end command.
    const bool ended = r.unit->commands().contains(endCommandOf(component));
    QCOMPARE(ended, dataFrames == -1);
    // The report of the whole image is tied to success, so a failed upgrade must not leave the
    // window showing a finished one. isEmpty() comes first because last() needs an entry.
    const bool finalReport = !r.progress.entries.isEmpty() && r.progress.entries.last().done == image.size()
        && r.progress.entries.last().total == image.size();
    QCOMPARE(finalReport, result == 0);
}

void TestUpgradeImages::cancelBetweenPieces_data()
{
    QTest::addColumn<Component>("component");
    QTest::addColumn<int>("result");

    QTest::newRow("video processor") << VideoProcessor << 1;
    QTest::newRow("USB driver") << UsbDriver << 1;
    // The controller's image is carried through after a cancel, as the batch test also expects,
    // and so still returns 0.
    QTest::newRow("controller: goes on") << Controller << 0;
}

void TestUpgradeImages::cancelBetweenPieces()
{
    QFETCH(Component, component);
    QFETCH(int, result);

    ImageRun r(2521);
    const ImageComponent sc = simComponent(component);
    // Slows each piece so that the cancel lands well inside the image: 40000 bytes are 702 pieces,
    // and it comes after the twentieth.
    r.unit->withImageSessions([&](ImageSessions& s) { s.component(sc).pieceDelayMs = 20; });
    const QByteArray image = imageOf(40000);
    r.start(component, image);
    QVERIFY(r.h.waitForCommand(r.unit, dataCommandOf(component), 20));
    r.h.worker->clearUpgradeRequests();
    // Read after the requests are cleared, so pieces that arrived just before the cancel are not
    // counted against it.
    const int atCancel = r.dataFrames(component);
    QCOMPARE(r.finish(), result);

    if (result == 0) {
        QCOMPARE(r.unit->receivedImage(sc), image);
        QCOMPARE(r.unit->goodImageEnds(sc), 1);
    } else {
        // The piece on its way when the mask emptied may still go; nothing after it.
        QVERIFY2(r.dataFrames(component) <= atCancel + 1,
                 qPrintable(QStringLiteral("%1 pieces after the cancel").arg(r.dataFrames(component) - atCancel)));
        QVERIFY(!r.unit->commands().contains(endCommandOf(component)));
    }
}

// Each row leaves the worker in a wait of 50 to 90 seconds that a stop request must cut short.
// Exactly one of `command` and `radioCommand` is set, and it is also what the test waits to see
// before it asks for the stop.
void TestUpgradeImages::stopEndsTheLongWaits_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("command");       // the controller command the unit ignores, or -1
    QTest::addColumn<int>("radioCommand");  // the radio command its module ignores, or -1
    QTest::addColumn<int>("upgradeBit");    // the component being written; 0: the information pass waits
    QTest::addColumn<QStringList>("answers");

    constexpr int StorageRestore = 0x8A;
    constexpr int SideQuery = 0x7A;
    QTest::newRow("video processor erase, 90 s") << 2521 << int(CmdVideoProcessorImageStart) << -1
                                                 << int(UpgradeRequestBits::Fpga)
                                                 << QStringList{"upgradeFinished false Fpga"};
    QTest::newRow("USB driver start, 60 s") << 2521 << int(CmdUsbDriverImageStart) << -1
                                            << int(UpgradeRequestBits::Fx3)
                                            << QStringList{"upgradeFinished false Fx3"};
    QTest::newRow("storage restore, 50 s") << 951 << -1 << StorageRestore << int(UpgradeRequestBits::Storage)
                                           << QStringList{"upgradeFinished false Storage"};
    // No upgrade is requested in this row, so no component is in progress and no upgradeFinished
    // may appear.
    QTest::newRow("side query, 5 x 10 s") << 951 << -1 << SideQuery << 0 << QStringList();
}

void TestUpgradeImages::stopEndsTheLongWaits()
{
    QFETCH(int, model);
    QFETCH(int, command);
    QFETCH(int, radioCommand);
    QFETCH(int, upgradeBit);
    QFETCH(QStringList, answers);

    WorkerHarness h;
    SimUnit* unit = h.bus.addController(quint32(model) * 100000u + SerialTail);
    if (command >= 0)
        unit->script(quint8(command), kindRule(CommandRule::Silence));
    if (radioCommand >= 0) {
        RadioRule silent;
        silent.kind = RadioRule::Silence;
        unit->scriptRadio(quint8(radioCommand), silent);
    }
    // Stored through a direct connection in the worker's thread, so it is the clock time at which
    // the signal went out and not when the test got round to handling it.
    std::atomic<qint64> stoppedAt{-1};
    QObject::connect(h.worker.get(), &PyloCommsThread::threadStopped, h.worker.get(),
                     [&] { stoppedAt.store(h.clock.steadyMs()); }, Qt::DirectConnection);

    // Both buffers are locals of the whole test because the requests are given their addresses.
    QByteArray image = imageOf(40000);
    QByteArray script("MiranoRestore=1\n");
    PyloCommsThread* w = h.worker.get();
    // The requests are made before the worker starts, so they are already pending when it connects
    // to the unit.
    switch (upgradeBit) {
    case UpgradeRequestBits::Fpga: w->requestFpgaUpgrade(&image); break;
    case UpgradeRequestBits::Fx3: w->requestFx3Upgrade(&image); break;
    case UpgradeRequestBits::Storage: w->requestStorageUpgrade(&script); break;
    default: break;
    }
    h.start();
    // Seeing the ignored command proves the worker has entered the wait; a stop asked for earlier
    // would not test it.
    QVERIFY(h.waitFor([&] {
        return command >= 0 ? unit->commands().contains(command) : unit->radioCommands().contains(radioCommand);
    }, 60000));

    const qint64 asked = h.clock.steadyMs();
    w->stopThread();
    QVERIFY(h.waitFor([&] { return stoppedAt.load() >= 0; }, 60000));
    // Measured on the harness's clock, the one the long waits run on, so the limit of 2000 ms
    // compares directly with their 50 to 90 seconds.
    const qint64 took = stoppedAt.load() - asked;
    QVERIFY2(took < 2000, qPrintable(QStringLiteral("%1 clock ms from the stop request").arg(took)));
    QVERIFY(h.stop());
    // The recorder may get the signal later than stoppedAt, so its line is waited for before the
    // order of lines is checked.
    QVERIFY(h.waitFor([&] { return h.recorder->lines().contains("threadStopped"); }));

    // The component in progress is answered with its failure, once, before the end.
    const QStringList lines = h.recorder->lines();
    QCOMPARE(linesOf(lines, "upgradeFinished"), answers);
    for (const QString& failed : answers)
        QVERIFY(lines.indexOf(failed) < lines.indexOf("threadStopped"));
    // An erase or start that was not answered must not be followed by image data, stop or no stop.
    QVERIFY(!unit->commands().contains(CmdVideoProcessorImageData));
    QVERIFY(!unit->commands().contains(CmdUsbDriverImageData));
}

void TestUpgradeImages::emptyImagesAreRefused()
{
    // A new run for each component, so the command log that is searched belongs to that one image.
    // The refusal has to come before the start command is sent.
    for (Component c : {Controller, VideoProcessor, UsbDriver}) {
        ImageRun r(951);
        QVERIFY(r.run(c, QByteArray()) != 0);
        QVERIFY(!r.unit->commands().contains(startCommandOf(c)));
    }
}

void TestUpgradeImages::dfuRunsTheThreeSteps()
{
    // Created before the worker's run, so the tool is in place when the routine looks for it and
    // still there when the worker is stopped.
    DfuStandIn tool;
    const QByteArray image = imageOf(9000);
    QVERIFY(tool.writeImage(image));
    QtDebugCapture debug;
    // A slow clock, so the pause stands out from the time the tool itself takes.
    DfuRun r(2.0);
    r.start(tool.image);
    QCOMPARE(r.finish(), 0);

    // The list is compared as a whole, which fixes the order of the steps and rules out a repeated
    // or extra call.
    QCOMPARE(tool.calls(), (QStringList{Erase, flashCall(tool.image), Start}));
    QCOMPARE(tool.flashed(), image);
    // Where the tool is and what it says go to the debug log; the Status tab gets the steps.
    const QStringList debugLines = debug.lines();
    QVERIFY(debugLines.contains(QStringLiteral("utils path=") + tool.folder));
    QVERIFY(debugLines.contains(QStringLiteral("dfu-programmer absolute file location=")
                                + QDir::toNativeSeparators(QFileInfo(tool.program).absoluteFilePath())));
    for (const char* verb : {"ERASE", "FLASH", "START"})
        QVERIFY(debugLines.contains(QStringLiteral("dfu-programmer stand-in: %1 done").arg(QLatin1String(verb))));
    const QStringList lines = r.log.lines();
    const QString status = lines.join(QString());
    QVERIFY(!status.contains(QLatin1String("utils path=")));
    QVERIFY(!status.contains(QLatin1String("dfu-programmer absolute file location=")));
    QVERIFY(!status.contains(QLatin1String("stand-in")));
    const int erasing = lines.indexOf("Erasing Controller\n");
    const int flashing = lines.indexOf("Flashing Controller\n");
    const int starting = lines.indexOf("Starting Controller\n");
    // indexOf gives -1 for a missing line, so this check comes first; each later line must then
    // lie beyond a valid index and is thereby found as well.
    QVERIFY(erasing >= 0);
    QVERIFY(flashing > erasing);
    QVERIFY(starting > flashing);
    // The controller is given a second between the flash and the start.
    QVERIFY(r.log.timeOf("Starting Controller\n") - r.log.timeOf("Flashing Controller\n") >= 1000);
    QVERIFY(!lines.join(QString()).contains("Upgrade Failed!"));
}

void TestUpgradeImages::dfuStepFailures_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("calls");
    QTest::addColumn<bool>("upgradeFailed");

    QTest::newRow("erase fails") << QByteArray("DFU_STANDIN_EXIT_ERASE=1") << 1 << 1 << false;
    QTest::newRow("flash fails") << QByteArray("DFU_STANDIN_EXIT_FLASH=3") << 1 << 2 << true;
    // The exit code of the start step does not change the result, but a start that hangs does: the
    // row "start hangs" expects 1.
    QTest::newRow("start's exit code is not examined") << QByteArray("DFU_STANDIN_EXIT_START=5") << 0 << 3 << false;
    QTest::newRow("erase hangs") << QByteArray("DFU_STANDIN_HANG_ERASE=1") << 1 << 1 << false;
    QTest::newRow("flash hangs") << QByteArray("DFU_STANDIN_HANG_FLASH=1") << 1 << 2 << true;
    QTest::newRow("start hangs") << QByteArray("DFU_STANDIN_HANG_START=1") << 1 << 3 << false;
    QTest::newRow("erase crashes") << QByteArray("DFU_STANDIN_CRASH_ERASE=1") << 1 << 1 << false;
    QTest::newRow("flash crashes") << QByteArray("DFU_STANDIN_CRASH_FLASH=1") << 1 << 2 << true;
    QTest::newRow("tool cannot be started") << QByteArray("not executable") << 1 << 0 << false;
}

void TestUpgradeImages::dfuStepFailures()
{
    QFETCH(QByteArray, variable);
    QFETCH(int, result);
    QFETCH(int, calls);
    QFETCH(bool, upgradeFailed);

    const bool runs = variable.contains('=');
    DfuStandIn tool(runs ? DfuStandIn::Runs : DfuStandIn::CannotStart);
    QVERIFY(tool.writeImage(imageOf(3000)));
    if (runs)
        tool.set(variable.left(variable.indexOf('=')), QString::fromLatin1(variable.mid(variable.indexOf('=') + 1)));
    QtDebugCapture debug;
    DfuRun r;
    // Room for a shell script to start on a loaded machine, and still far below the 30 s default.
    r.h.worker->dfuToolTimeoutMs = 3000;
    // Real time rather than the harness's clock, since the tool is a real process whose time-out
    // does not speed up.
    QElapsedTimer elapsed;
    elapsed.start();
    r.start(tool.image);
    QCOMPARE(r.finish(), result);
    // A hanging tool is killed at its time-out, not waited for.
    QVERIFY(elapsed.elapsed() < 15000);

    QCOMPARE(tool.calls().size(), calls);
    // The failure text belongs in the Qt debug log alone; the next check makes sure it is not
    // among the lines the worker sends out.
    QCOMPARE(debug.lines().contains(QStringLiteral("Upgrade Failed!")), upgradeFailed);
    QVERIFY(!r.log.lines().join(QString()).contains("Upgrade Failed!"));
    // Fewer than two calls means the erase did not succeed, and the flash must then not even be
    // announced.
    if (calls < 2)
        QVERIFY(!r.log.contains("Flashing Controller\n"));
}

void TestUpgradeImages::dfuMissingTool()
{
    DfuStandIn tool(DfuStandIn::Missing);
    QVERIFY(tool.writeImage(imageOf(100)));
    DfuRun r;
    r.start(tool.image);
    QCOMPARE(r.finish(), 1);

    const QString path = QDir::toNativeSeparators(QFileInfo(tool.program).absoluteFilePath());
    // The missing tool is reported as one line with its full path in native separators, and the
    // routine ends before the erase is announced.
    QVERIFY(r.log.contains(QStringLiteral("dfup_dir does not exist\ndfup_abs_filename=") + path + '\n'));
    QVERIFY(!r.log.contains("Erasing Controller\n"));
}

void TestUpgradeImages::dfuStopWhileTheToolRuns()
{
    DfuStandIn tool;
    QVERIFY(tool.writeImage(imageOf(100)));
    tool.set("DFU_STANDIN_HANG_FLASH", QStringLiteral("1"));
    DfuRun r;
    // Pins the default of 30 seconds: the limit of 5 seconds below then shows that the stop ended
    // the tool, not its time-out.
    QCOMPARE(r.h.worker->dfuToolTimeoutMs.load(), 30000);
    r.start(tool.image);
    // Two calls mean the erase is done and the hanging flash has begun, so the stop arrives while
    // the tool is running.
    QVERIFY(r.h.waitFor([&] { return tool.calls().size() == 2; }));
    QElapsedTimer elapsed;
    elapsed.start();
    r.h.worker->stopThread();
    QCOMPARE(r.finish(), 1);
    QVERIFY(elapsed.elapsed() < 5000);
    QVERIFY(!r.log.contains("Starting Controller\n"));
}

// Runs without a GUI application object; the core one still gives the event loop that the queued
// signals need.
QTEST_GUILESS_MAIN(TestUpgradeImages)
#include "tst_upgradeimages.moc"
