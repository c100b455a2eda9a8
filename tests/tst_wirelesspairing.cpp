// The Pairing tab's over-the-air buttons with the real window and worker on the
// simulated unit: first-generation pair mode, scan and select, wireless pairing,
// Unpair All, and the two pairing-instruction dialogs.

#include "formindexes.h"
#include "gen2pairinstructionsdialog.h"
#include "gen3pairinstructionsdialog.h"
#include "linklibrary.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QtTest>

#include <cstring>
#include <memory>

using namespace sim;

namespace {

// Each serial is a model code times 100000 plus a unit number, here 3: model 705 gives 70500003.
// modelCodeFromSerial takes the model back out of it, so choosing a constant chooses the unit's
// features. Even the largest one in this program, 256700003 for model 2567, fits a quint32.
constexpr quint32 FirstGenSdiRx = 705u * 100000u + 3;
constexpr quint32 Pylo2000Tx = 768u * 100000u + 3;
constexpr quint32 Pylo2000Rx = 769u * 100000u + 3;
constexpr quint32 ThirdGenTx = 986u * 100000u + 3;   // radio API, page 8 with Unpair All
constexpr quint32 LibraryThirdGenTx = 1856u * 100000u + 3;  // link library, page 8
constexpr quint32 FourKTx = 2521u * 100000u + 3;    // link library, page 11

// The controller commands ("C49") and radio frames ("R20") the unit received, in order.
QStringList sentSequence(const SimUnit* unit)
{
    // Only the first two bytes sort a transfer; one with neither prefix is left out, so neighbours
    // in the list are neighbours among these two kinds alone. The third byte is the number,
    // decimal for a command and two upper-case hex digits for a frame: 0x31 becomes "C49", 0x2A
    // becomes "R2A". Both branches rely on a transfer of at least three bytes.
    QStringList out;
    for (const QByteArray& bytes : unit->outTransfers()) {
        if (bytes.startsWith("\x12\x34"))
            out << QStringLiteral("C%1").arg(quint8(bytes.at(2)));
        else if (bytes.startsWith("\xAA\xBB"))
            out << QStringLiteral("R%1").arg(quint8(bytes.at(2)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// The link library answering from the chips of the units it was given: radio version,
// side and region; everything else is left unbound. Like the chip, it is reached only
// on that unit's own handle and between its controller's commands 49 and 50; any
// other call is no connection (-1) and is kept in the refused list.
class ChipLibraryFake
{
public:
    explicit ChipLibraryFake(SimBus* bus) : m_bus(bus)
    {
        // The entry points are one table shared by the whole process, and the lambdas put into it
        // capture this. The fake must therefore stay at its address and live for as long as anyone
        // may call through the table.
        LinkLibraryEntryPoints& table = linkLibrary();
        table.getMrnVersion = [this](UsbDeviceHandle* handle, quint8* parts, quint32* count) {
            SimUnit* unit = reach(handle, QStringLiteral("version"));
            // The count is the room in the caller's buffer on the way in and the bytes written on
            // the way out. reach() runs before this test, so a call with too little room is still
            // listed as asked.
            if (!unit || *count < 3)
                return -1;
            // Copies exactly three bytes, so the chip's version must hold at least that many. The
            // four bytes 04 01 09 00 set in attach() are handed over as 4, 1, 9 and the last one
            // is left behind.
            std::memcpy(parts, unit->chip().mrnVersion().constData(), 3);
            *count = 3;
            return 0;
        };
        table.getDeviceType = [this](UsbDeviceHandle* handle, int* type) {
            SimUnit* unit = reach(handle, QStringLiteral("type"));
            // A refused call leaves the caller's type untouched, so only the return value tells
            // that there is no side to read.
            if (!unit)
                return -1;
            *type = unit->chip().side();
            return 0;
        };
        table.readCommand = [this](UsbDeviceHandle* handle, int id, const quint8*, int, quint8* answer,
                                   int* answerLength, const char*, const char*) {
            SimUnit* unit = reach(handle, QStringLiteral("read %1").arg(id));
            const QByteArray value = unit ? unit->chip().value(id) : QByteArray();
            // A refused call has an empty value and ends here too, together with other ids and a
            // region that was not set. For a unit from attach() the region read gives answer[0] =
            // 10 and a length of 1.
            if (id != RadioApiId::RegionGet || value.isEmpty())
                return -1;
            answer[0] = quint8(value.at(0));
            *answerLength = 1;
            return 0;
        };
        // Any id is accepted once reach() lets the call through. The payload is ignored and the
        // chip keeps its values, so a test can see from the asked list that a write came, but not
        // what it carried.
        table.writeCommand = [this](UsbDeviceHandle* handle, int id, const quint8*, int, const char*, const char*) {
            return reach(handle, QStringLiteral("write %1").arg(id)) ? 0 : -1;
        };
    }
    // The table must not keep lambdas whose captured this is gone.
    ~ChipLibraryFake() { resetLinkLibrary(); }
    // A copy would not be the object the lambdas point to, yet its destructor would empty the
    // table under the first one.
    ChipLibraryFake(const ChipLibraryFake&) = delete;
    ChipLibraryFake& operator=(const ChipLibraryFake&) = delete;

    void serve(SimUnit* unit)
    {
        // The lists are filled by whichever thread calls the library while the test reads them
        // from its own, so each access takes the mutex.
        QMutexLocker lock(&m_mutex);
        m_units << unit;
    }
    // Every call, answered or not.
    QStringList asked() const
    {
        // The list is copied while the lock is held, so the caller gets a snapshot that later
        // calls do not change. Comparing two moments takes two calls.
        QMutexLocker lock(&m_mutex);
        return m_asked;
    }
    QStringList refused() const
    {
        QMutexLocker lock(&m_mutex);
        return m_refused;
    }

private:
    // The gate each entry point goes through: it finds the unit behind the handle, notes the call,
    // and returns the unit only if the call is allowed. A null result means the refusal is already
    // on record, and the caller only has to return -1.
    SimUnit* reach(UsbDeviceHandle* handle, const QString& call)
    {
        SimUnit* unit = m_bus->unitFor(handle);
        // The pass-through state is sampled at the moment of the call, which is what places the
        // call inside or outside the 49 and 50 bracket. An unplugged unit counts as outside even
        // if its state still says pass-through.
        const bool relayed = unit && unit->isPlugged() && unit->state().passThrough;
        QMutexLocker lock(&m_mutex);
        QString why;
        // An unknown handle or a unit that was not served is reported before the bracket is looked
        // at, so each refusal has one reason. A version call on a served unit with pass-through
        // off is kept as "version outside its bracket".
        if (!unit || !m_units.contains(unit))
            why = QStringLiteral(" on a unit it was not given");
        else if (!relayed)
            why = QStringLiteral(" outside its bracket");
        // The bare name is noted before the verdict. Waiting for "version" in the asked list
        // therefore also ends on a refused call, and tests that care check refused() afterwards.
        m_asked << call;
        if (!why.isEmpty()) {
            m_refused << call + why;
            return nullptr;
        }
        return unit;
    }

    SimBus* m_bus;
    // Mutable so that the const readers asked() and refused() can lock it.
    mutable QMutex m_mutex;
    // Not owned: the units are made by the bus, and the fake only compares and reads through these
    // pointers.
    QList<SimUnit*> m_units;
    QStringList m_asked;
    QStringList m_refused;
};

// Gives the first visible progress dialog below the window, or null when none is up. Tests keep
// the pointer and ask it again after the answer has come, so they count on the window hiding the
// dialog and not deleting it.
QProgressDialog* shownBusyDialog(updatesdialog* window)
{
    for (QProgressDialog* dialog : window->findChildren<QProgressDialog*>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

// The window on the simulated bus.
struct PairingWindow
{
    explicit PairingWindow(bool withLibrary = false)
    {
        // The constructor body runs after all members are built, so the address of h.bus is valid
        // here although library is declared before h.
        if (withLibrary)
            library.reset(new ChipLibraryFake(&h.bus));
    }
    ~PairingWindow()
    {
        // The window goes first, while the table and the bus are still there for any call it makes
        // as it shuts down. Only then is the table cleared; the harness and the fake follow as
        // members, in that order.
        h.window.reset();
        resetLinkLibrary();
    }
    // Plugs in a simulated unit whose side is set by the caller. It works before start(), where
    // the window finds the unit waiting, and also on a running window, as
    // requestsWithoutAUnitNeverReachALaterOne does.
    SimUnit* attach(quint32 serial, int side)
    {
        SimUnit* unit = h.bus.addController(serial);
        // The state is changed in a copy and handed back whole, so the fields that are not touched
        // here keep the simulator's values.
        RadioState radio = unit->radioState();
        radio.side = side;
        unit->setRadioState(radio);
        // Models with the library radio have their side, version and region read from the chip, so
        // these are set there as well as in the radio state. Without a fake the chip is still
        // filled, but no one answers library calls for it.
        if (modelFeatures(modelCodeFromSerial(serial)).libraryRadio) {
            if (library)
                library->serve(unit);
            unit->chip().setSide(side);
            unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
            unit->chip().setValue(RadioApiId::RegionGet, QByteArray(1, char(10)));
        }
        return unit;
    }
    Ui_updatesdialog* ui() const { return h.window->form(); }
    bool waitForPage(int page)
    {
        return h.waitFor([&] { return ui()->pairingStackedWidget->currentIndex() == page; });
    }
    // Looks through the whole log, including what was there before the wait began. It proves a new
    // line only if that line could not have been logged earlier in the same test.
    bool waitForLog(const QString& line) { return h.waitFor([&] { return h.statusLog().contains(line); }); }
    // Asks for something served after every pairing request and waits for its
    // answer, so whatever was still pending has been carried out by then.
    bool settle()
    {
        const QString answer = QStringLiteral("Device Trace Level Setting - ");
        // Counting the earlier answers lets settle() be called more than once in a test: with one
        // such line already in the log, it waits for a second. The answer line is logged with or
        // without a unit, so this also works on an empty bus.
        const int before = h.statusLog().count(answer);
        h.window->worker()->requestTraceLevel(1);
        return h.waitFor([&] { return h.statusLog().count(answer) > before; });
    }
    QPushButton* button(const QString& name) const { return h.window->findChild<QPushButton*>(name); }
    // Waits until the library was asked the unit's radio version and side.
    bool waitForLibraryInformation()
    {
        // Returns false at once in a window without a fake. Tests call this before they compare
        // refused() with an empty list, since that list would be just as empty if the library had
        // not been asked at all.
        return library && h.waitFor([&] {
            const QStringList asked = library->asked();
            return asked.contains(QStringLiteral("version")) && asked.contains(QStringLiteral("type"));
        });
    }

    // Outlives the window: no library call comes after it.
    std::unique_ptr<ChipLibraryFake> library;
    // Declared after library, so it is destroyed before it; moving it up would let the fake go
    // while the harness is still alive.
    WindowHarness h;
};

} // namespace

class TestWirelessPairing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstGenerationButtonsWithoutALink_data();
    void firstGenerationButtonsWithoutALink();
    void startPairModeSendsPairModeInOneBracket();
    void scanForTxSendsTheKeysWithTheirPauses_data();
    void scanForTxSendsTheKeysWithTheirPauses();
    void selectTxSendsKeyEightTwice_data();
    void selectTxSendsKeyEightTwice();
    void wirelessPairingOnALibraryUnitSendsPairModeAtOnce();
    void wirelessPairingOnOtherUnitsShowsTheSteps();
    void pairModeWithoutAUnitFails();
    void unpairAllAnsweredNoSendsNothing_data();
    void unpairAllAnsweredNoSendsNothing();
    void unpairAllOnTheFourKPageSendsCommand120();
    void failedUnpairAllSaysWhy_data();
    void failedUnpairAllSaysWhy();
    void unpairAllOnTheThirdGenerationPageSendsTheTextCommand_data();
    void unpairAllOnTheThirdGenerationPageSendsTheTextCommand();
    void requestsWithoutAUnitNeverReachALaterOne();
    void instructionDialogForms_data();
    void instructionDialogForms();
    void instructionLinksShowTheirDialogs();
    void pagePicturesArriveWhenShown_data();
    void pagePicturesArriveWhenShown();
};

void TestWirelessPairing::initTestCase()
{
    // Registers the resources by hand, which is needed when they are linked in from a static
    // library, where the linker may drop their own initialiser. The pictures read under
    // :/myresources depend on it.
    Q_INIT_RESOURCE(myresources);
}

void TestWirelessPairing::firstGenerationButtonsWithoutALink_data()
{
    // Each row is a button, the title of its box and the exact log line. The "2000" buttons belong
    // to another page but share title and line with their plain counterparts, so the five buttons
    // have three titles.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");

    QTest::newRow("Start Pair Mode") << "pairingStartRegistrationBtn" << "Start Pair Mode"
                                     << "Start Pair Mode - Action request failed : no comms with Vantrel device.\n";
    QTest::newRow("Scan for TX") << "pairingScanForTxBtn" << "Scan for TX"
                                 << "Scan for TX - Action request failed : no comms with Vantrel device.\n";
    QTest::newRow("Scan for TX, 2000") << "pairingScanForTx2KBtn" << "Scan for TX"
                                       << "Scan for TX - Action request failed : no comms with Vantrel device.\n";
    QTest::newRow("OK") << "pairingSelectTxBtn" << "Select TX for Pairing"
                        << "Select TX for Pairing - Action request failed : no comms with Vantrel device.\n";
    QTest::newRow("OK, 2000") << "pairingSelectTx2KBtn" << "Select TX for Pairing"
                              << "Select TX for Pairing - Action request failed : no comms with Vantrel device.\n";
}

void TestWirelessPairing::firstGenerationButtonsWithoutALink()
{
    QFETCH(QString, button);
    QFETCH(QString, title);
    QFETCH(QString, line);

    PairingWindow w;
    w.h.start();
    w.button(button)->click();
    // Read straight after click(), with no wait: the button's own handler checks the link and
    // raises the box before click() returns.
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(w.h.answerer.boxes.first().title, title);
    QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Error - Cannot communicate with Vantrel device!"));
    QVERIFY(w.h.statusLog().contains(line));
    QVERIFY(!shownBusyDialog(w.h.window.get()));
    // A request made anyway would come back refused before this one's answer.
    QVERIFY(w.settle());
    // The trace request has no unit either and so adds one box of its own, taking the count from 1
    // to 2. A pairing request that had slipped through would have made it 3.
    QCOMPARE(w.h.answerer.boxes.size(), 2);
    QCOMPARE(w.h.answerer.boxes.last().title, QStringLiteral("Device Trace Level Setting"));
}

void TestWirelessPairing::startPairModeSendsPairModeInOneBracket()
{
    PairingWindow w;
    SimUnit* unit = w.attach(Pylo2000Tx, SideTx);
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::Pylo2000Transmitter));
    // The page and the link are waited for separately, because the button's handler looks at the
    // link and not at the page. A click before this point could end in the "no comms" warning
    // instead.
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    // Only the link is asked for: the button goes before the radio has said its version.
    unit->clearLogs();
    w.button("pairingStartRegistrationBtn")->click();
    // Taken before events are processed again, so the dialog has to come from the click itself and
    // the worker's answer cannot have hidden it yet.
    QProgressDialog* busy = shownBusyDialog(w.h.window.get());
    QVERIFY(busy);
    QCOMPARE(busy->windowTitle(), QStringLiteral("Device Controls"));
    QCOMPARE(busy->labelText(), QStringLiteral("Sending 'Start Pair Mode' command..."));
    QVERIFY(w.waitForLog("Start Pair Mode - Action request succeeded.\n"));
    QVERIFY(!busy->isVisible());
    // The radio and the controller each keep a counter called pairModeCount. This one is the
    // radio's, raised by the frame sent through the pass-through; the controller's is checked to
    // be zero at the end.
    QCOMPARE(unit->radioState().pairModeCount, 1);
    const QStringList sent = sentSequence(unit);
    const int at = sent.indexOf("R2A");
    // Asking for at > 0 covers both a frame that was not sent (-1) and one with nothing before it,
    // and it guards the at() call to its left neighbour. value() gives an empty string past the
    // end, so a bracket that was not closed fails the comparison without going out of range.
    QVERIFY2(at > 0 && sent.at(at - 1) == "C49" && sent.value(at + 1) == "C50", qPrintable(sent.join(' ')));
    QCOMPARE(sent.count("R2A"), 1);
    QCOMPARE(unit->state().pairModeCount, 0);  // not the library's command 42
}

void TestWirelessPairing::scanForTxSendsTheKeysWithTheirPauses_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    // The page is passed as an int because that is the type of the column and of QStackedWidget's
    // index. The two receivers have their own pages and buttons but must send the same keys.
    QTest::newRow("receiver") << FirstGenSdiRx << int(PairingPage::FirstGenReceiver) << "pairingScanForTxBtn";
    QTest::newRow("2000 receiver") << Pylo2000Rx << int(PairingPage::Pylo2000Receiver) << "pairingScanForTx2KBtn";
}

void TestWirelessPairing::scanForTxSendsTheKeysWithTheirPauses()
{
    QFETCH(quint32, serial);
    QFETCH(int, page);
    QFETCH(QString, button);

    PairingWindow w;
    SimUnit* unit = w.attach(serial, SideRx);
    w.h.start();
    QVERIFY(w.waitForPage(page));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    RadioState radio = unit->radioState();
    // The pressed keys are part of the radio state and not of the transfer logs, so they are
    // emptied separately. Anything left from the start would make the exact comparison of the key
    // list fail.
    radio.irKeys.clear();
    unit->setRadioState(radio);
    unit->clearLogs();

    w.button(button)->click();
    QProgressDialog* busy = shownBusyDialog(w.h.window.get());
    QVERIFY(busy);
    QCOMPARE(busy->windowTitle(), QStringLiteral("Device Controls"));
    QCOMPARE(busy->labelText(), QStringLiteral("Sending 'Scanning for TX' command..."));
    QVERIFY(w.waitForLog("Scanning for Tx - Action request succeeded.\n"));
    QVERIFY(!busy->isVisible());
    QCOMPARE(unit->radioState().irKeys, (QList<int>{11, 11, 2, 8, 8, 11, 30}));

    // One bracket around the whole sequence, and the pauses between the keys.
    QList<qint64> keyTimes;
    const QList<QByteArray> frames = unit->radioFrames();
    const QList<qint64> times = unit->radioFrameTimes();
    // Frames and times are parallel lists, index i of one belonging to index i of the other. The
    // sizes are compared first because the loop runs over the frames and reads the times by the
    // same index.
    QCOMPARE(times.size(), frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        if (quint8(frames.at(i).at(2)) == RadioIrKey)
            keyTimes << times.at(i);
    }
    const QStringList sent = sentSequence(unit);
    const int first = sent.indexOf("R20");
    const int last = sent.lastIndexOf("R20");
    QVERIFY(first > 0 && sent.at(first - 1) == "C49" && sent.value(last + 1) == "C50");
    // A closing command between two keys would mean that the sequence was split over several
    // brackets. With keys at 5 to 11, mid(5, 7) covers exactly that stretch; the closing C50 at 12
    // lies outside it and was checked above.
    QVERIFY2(!sent.mid(first, last - first + 1).contains("C50"), qPrintable(sent.join(' ')));
    QCOMPARE(keyTimes.size(), 7);
    // Only the least gap is the unit's rule: on the fast clock a worker that a busy
    // machine holds back stretches a gap by any amount.
    const qint64 pauses[] = {500, 500, 700, 700, 2000, 750};
    for (int i = 0; i < 6; ++i) {
        const qint64 gap = keyTimes.at(i + 1) - keyTimes.at(i);
        QVERIFY2(gap >= pauses[i],
                 qPrintable(QStringLiteral("gap %1 is %2 ms").arg(i).arg(gap)));
    }
}

void TestWirelessPairing::selectTxSendsKeyEightTwice_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::newRow("receiver") << FirstGenSdiRx << int(PairingPage::FirstGenReceiver) << "pairingSelectTxBtn";
    QTest::newRow("2000 receiver") << Pylo2000Rx << int(PairingPage::Pylo2000Receiver) << "pairingSelectTx2KBtn";
}

void TestWirelessPairing::selectTxSendsKeyEightTwice()
{
    QFETCH(quint32, serial);
    QFETCH(int, page);
    QFETCH(QString, button);

    PairingWindow w;
    SimUnit* unit = w.attach(serial, SideRx);
    w.h.start();
    QVERIFY(w.waitForPage(page));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    RadioState radio = unit->radioState();
    radio.irKeys.clear();
    unit->setRadioState(radio);
    unit->clearLogs();

    w.button(button)->click();
    QProgressDialog* busy = shownBusyDialog(w.h.window.get());
    QVERIFY(busy);
    QCOMPARE(busy->labelText(), QStringLiteral("Sending 'Select TX for Pairing' command..."));
    QVERIFY(w.waitForLog("Select TX for Pairing - Action request succeeded.\n"));
    QCOMPARE(unit->radioState().irKeys, (QList<int>{8, 8}));
    const QStringList sent = sentSequence(unit);
    const int first = sent.indexOf("R20");
    // The four entries from the one before the first key must be exactly the bracket with both
    // keys in it. If the first key is at 5, these are entries 4 to 7; a third key, another command
    // in between or a bracket per key changes them.
    QVERIFY2(first > 0 && sent.mid(first - 1, 4) == (QStringList{"C49", "R20", "R20", "C50"}), qPrintable(sent.join(' ')));
}

void TestWirelessPairing::wirelessPairingOnALibraryUnitSendsPairModeAtOnce()
{
    PairingWindow w(true);
    SimUnit* unit = w.attach(LibraryThirdGenTx, SideTx);
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::ThirdGen));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    // Taken before the click and compared right after it, so it shows that the click itself logs
    // nothing. The success line comes only later, when the worker's answer is handled.
    const QString before = w.h.statusLog();
    w.button("wirelessPairingModeButton")->click();
    QVERIFY(!shownBusyDialog(w.h.window.get()));
    QCOMPARE(w.h.statusLog(), before);
    QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
    QVERIFY(w.waitForLog("Start Pair Mode - Action request succeeded.\n"));
    // Here the controller's counter rises, since the request goes out as a controller command and
    // not as a radio frame. The command count next to it makes sure that it was sent only once.
    QCOMPARE(unit->state().pairModeCount, 1);
    QCOMPARE(unit->commands().count(CmdWirelessPairMode), 1);
    QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
    QVERIFY(w.waitForLibraryInformation());
    QCOMPARE(w.library->refused(), QStringList());
}

void TestWirelessPairing::wirelessPairingOnOtherUnitsShowsTheSteps()
{
    // Without a link, and on a radio-API unit, the button shows the steps and sends nothing.
    {
        // The inner scope closes this window before the next is built. Both would otherwise work
        // with the same process-wide library table, which the destructor resets.
        PairingWindow w;
        w.h.start();
        // No unit is there to select the page, so the test puts it up itself.
        w.ui()->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGen);
        w.button("wirelessPairingModeButton")->click();
        QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGenWireless));
        QVERIFY(w.h.answerer.boxes.isEmpty());
    }
    PairingWindow w;
    SimUnit* unit = w.attach(ThirdGenTx, SideTx);
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::ThirdGen));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    w.button("wirelessPairingModeButton")->click();
    QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGenWireless));
    // Zero counts prove something only after the worker has handled whatever the click may have
    // asked for. The two checks that follow cover both ways to start pairing, the radio's and the
    // controller's.
    QVERIFY(w.settle());
    QCOMPARE(unit->radioState().pairModeCount, 0);
    QCOMPARE(unit->commands().count(CmdWirelessPairMode), 0);

    // Pair Mode on the steps page: the radio's pair mode, with no busy dialog or line.
    const QString before = w.h.statusLog();
    // Makes the R2A looked for below one that was sent after this point, by the Pair Mode button
    // and not by the way here.
    unit->clearLogs();
    w.button("pairModeButton")->click();
    QVERIFY(!shownBusyDialog(w.h.window.get()));
    QCOMPARE(w.h.statusLog(), before);
    QVERIFY(w.waitForLog("Start Pair Mode - Action request succeeded.\n"));
    QCOMPARE(unit->radioState().pairModeCount, 1);
    const QStringList sent = sentSequence(unit);
    QVERIFY2(sent.indexOf("R2A") > 0 && sent.at(sent.indexOf("R2A") - 1) == "C49", qPrintable(sent.join(' ')));

    w.button("cancelWirelessPairingButton")->click();
    QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
}

void TestWirelessPairing::pairModeWithoutAUnitFails()
{
    PairingWindow w;
    w.h.start();
    w.ui()->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGenWireless);
    w.button("pairModeButton")->click();
    // This button passes its request on without looking at the link first, so the box comes with
    // the worker's refusal and has to be waited for. That is also why the text speaks of an action
    // that was not confirmed, unlike the first-generation buttons' warning.
    QVERIFY(w.h.waitFor([&] { return w.h.answerer.boxes.size() == 1; }));
    QCOMPARE(w.h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(w.h.answerer.boxes.first().title, QStringLiteral("Start Pair Mode"));
    QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Error - Failed to confirm action request!"));
    QVERIFY(w.h.statusLog().contains("Start Pair Mode - Failed to confirm action request.\n"));
}

void TestWirelessPairing::unpairAllAnsweredNoSendsNothing_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("enter");

    QTest::newRow("4K page, No") << FourKTx << int(PairingPage::FourK) << "unpairAllButton" << false;
    // No is the default: Enter, pressed at once, does not unpair.
    QTest::newRow("4K page, Enter") << FourKTx << int(PairingPage::FourK) << "unpairAllButton" << true;
    QTest::newRow("third generation page, Enter") << ThirdGenTx << int(PairingPage::ThirdGen)
                                                  << "unpairAllButton_ThirdGen" << true;
}

void TestWirelessPairing::unpairAllAnsweredNoSendsNothing()
{
    QFETCH(quint32, serial);
    QFETCH(int, page);
    QFETCH(QString, button);
    QFETCH(bool, enter);

    // The fake is installed only for models that use it: the 4K rows get one, while the
    // third-generation row runs on the radio API without it.
    const bool library = modelFeatures(modelCodeFromSerial(serial)).libraryRadio;
    PairingWindow w(library);
    SimUnit* unit = w.attach(serial, SideTx);
    w.h.start();
    QVERIFY(w.waitForPage(page));
    // The button's visibility is a condition of its own, since the 4K page can be up with its
    // Unpair All button still hidden.
    QVERIFY(w.h.waitFor([&] { return w.button(button)->isVisible(); }));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    // With Enter the question's own default button decides the answer; otherwise the harness
    // presses No outright. Only the first way would notice if the default were changed to Yes.
    if (enter)
        w.h.answerer.enterOnQuestions = true;
    else
        w.h.answerer.questionButton = QMessageBox::No;
    const QString before = w.h.statusLog();
    w.button(button)->click();
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.answerer.boxes.first().kind, QStringLiteral("question"));
    QCOMPARE(w.h.answerer.boxes.first().title, QStringLiteral("Unpair All"));
    QCOMPARE(w.h.answerer.boxes.first().text, QStringLiteral("Are you sure you want to unpair your device?"));
    QVERIFY(!shownBusyDialog(w.h.window.get()));
    QCOMPARE(w.h.statusLog(), before);
    QVERIFY(w.settle());
    // An unpair can leave as a controller command or as API id 170 through the console text,
    // depending on the page. Both are checked, along with the controller's own count of unpairs,
    // so the rows need no separate expectations.
    QCOMPARE(unit->commands().count(CmdUnpairAll), 0);
    QCOMPARE(unit->state().unpairCount, 0);
    QVERIFY(!unit->radioApiIds().contains(170));
    if (library) {
        QVERIFY(w.waitForLibraryInformation());
        QCOMPARE(w.library->refused(), QStringList());
    }
}

void TestWirelessPairing::unpairAllOnTheFourKPageSendsCommand120()
{
    PairingWindow w(true);
    SimUnit* unit = w.attach(FourKTx, SideTx);
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::FourK));
    QVERIFY(w.h.waitFor([&] { return w.button("unpairAllButton")->isVisible(); }));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    w.h.answerer.questionButton = QMessageBox::Yes;
    w.button("unpairAllButton")->click();
    QProgressDialog* busy = shownBusyDialog(w.h.window.get());
    QVERIFY(busy);
    QCOMPARE(busy->windowTitle(), QStringLiteral("Device Settings"));
    QCOMPARE(busy->labelText(), QStringLiteral("Unpairing Device..."));
    // The line must be the last in the log as soon as click() returns, so it is written by the
    // button's handler and not when the answer arrives.
    QVERIFY(w.h.statusLog().endsWith("Device Settings - Unpairing device from all paired devices.\n"));
    QVERIFY(w.waitForLog("Device Pairing Setting - Unpair succeeded.\n"));
    QVERIFY(!busy->isVisible());
    QCOMPARE(unit->state().unpairCount, 1);
    QCOMPARE(unit->commands().count(CmdUnpairAll), 1);
    QCOMPARE(w.h.answerer.boxes.size(), 1);  // the question alone
    QVERIFY(w.waitForLibraryInformation());
    QCOMPARE(w.library->refused(), QStringList());
}

void TestWirelessPairing::failedUnpairAllSaysWhy_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("kind");  // how the controller treats command 120 (CommandRule::Kind)
    QTest::addColumn<QString>("cause");

    // A receiver that lands on the same 4K page as FourKTx. Its rows and the transmitter's expect
    // the same wording: 0x78 is 120, the command's number, and the status 1 set in the test
    // appears as 0x01.
    const quint32 fourKRx = 2567u * 100000u + 3;
    QTest::newRow("2567, refused") << fourKRx << int(SideRx) << int(CommandRule::Status)
                                   << "Unpair all: controller command 0x78 refused (status 0x01)";
    QTest::newRow("2567, not answered") << fourKRx << int(SideRx) << int(CommandRule::Silence)
                                        << "Unpair all: controller command 0x78 not answered";
    QTest::newRow("2521, refused") << FourKTx << int(SideTx) << int(CommandRule::Status)
                                   << "Unpair all: controller command 0x78 refused (status 0x01)";
}

// A failed Unpair All says which step failed and why, after its own box and line.
void TestWirelessPairing::failedUnpairAllSaysWhy()
{
    QFETCH(quint32, serial);
    QFETCH(int, side);
    QFETCH(int, kind);
    QFETCH(QString, cause);

    PairingWindow w(true);
    SimUnit* unit = w.attach(serial, side);
    CommandRule rule;
    // The kind travels through the table as an int and is turned back into the enum here. The
    // status is set in each row but shows up only in the causes of the refused ones.
    rule.kind = CommandRule::Kind(kind);
    rule.status = 1;
    // Scripted before the window starts, so the rule is already in place whenever the command
    // comes. It applies to this one command, which lets the unit connect and show its page as
    // usual.
    unit->script(CmdUnpairAll, rule);
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::FourK));
    QVERIFY(w.h.waitFor([&] { return w.button("unpairAllButton")->isVisible(); }));
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    w.h.answerer.questionButton = QMessageBox::Yes;
    w.button("unpairAllButton")->click();
    // The first box is the question and the second the failure. The wait is given a long limit
    // because in the silent row the failure is known only once the worker has given up on an
    // answer.
    QVERIFY(w.h.waitFor([&] { return w.h.answerer.boxes.size() == 2; }, 60000));
    QCOMPARE(w.h.answerer.boxes.at(1).kind, QStringLiteral("warning"));
    QCOMPARE(w.h.answerer.boxes.at(1).title, QStringLiteral("Device Pairing Setting"));
    QCOMPARE(w.h.answerer.boxes.at(1).text, QStringLiteral("Error - Failed to unpair device!"));
    const QString failed = QStringLiteral("Device Pairing Setting - Failed to unpair device.\n");
    // The failure line and the cause are searched for as one string, so the cause must follow
    // directly with nothing logged between. The count below then rules out a second failure line,
    // and one received command shows that neither refusal nor silence leads to another try.
    QVERIFY(w.waitForLog(failed + cause + "\n"));
    QCOMPARE(w.h.statusLog().count(failed), 1);
    QCOMPARE(unit->commands().count(CmdUnpairAll), 1);
    QCOMPARE(unit->state().unpairCount, 0);
}

void TestWirelessPairing::unpairAllOnTheThirdGenerationPageSendsTheTextCommand_data()
{
    QTest::addColumn<bool>("radioAnswers");
    QTest::newRow("the radio answers") << true;
    // The console answers its text as served whatever the radio said; the unpair that
    // the radio never confirmed must look failed all the same.
    QTest::newRow("the radio is silent") << false;
}

void TestWirelessPairing::unpairAllOnTheThirdGenerationPageSendsTheTextCommand()
{
    QFETCH(bool, radioAnswers);

    PairingWindow w;
    SimUnit* unit = w.attach(ThirdGenTx, SideTx);
    // Only API id 170 is silenced. The radio goes on answering everything else, so the unit still
    // identifies itself and reaches the third-generation page in both rows.
    if (!radioAnswers) {
        RadioRule silent;
        silent.kind = RadioRule::Silence;
        silent.apiId = 170;
        unit->scriptRadio(RadioApi, silent);
    }
    w.h.start();
    QVERIFY(w.waitForPage(PairingPage::ThirdGen));
    QVERIFY(w.button("unpairAllButton_ThirdGen")->isVisible());
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    w.h.answerer.questionButton = QMessageBox::Yes;
    w.button("unpairAllButton_ThirdGen")->click();
    QProgressDialog* busy = shownBusyDialog(w.h.window.get());
    QVERIFY(busy);
    QCOMPARE(busy->labelText(), QStringLiteral("Unpairing Device..."));
    QVERIFY(w.h.statusLog().endsWith("Device Settings - Unpairing device from all paired devices.\n"));
    if (radioAnswers) {
        // The console reads API id 170 through the pass-through and reports it.
        QVERIFY(w.waitForLog("Send Message - \"apicmd 170\": successful response\n"));
        // The answer hides the busy dialog before any box of its own.
        QVERIFY(w.h.waitFor([&] { return !busy->isVisible(); }));
        // On this page success shows itself by the hidden busy dialog and by the absence of a
        // failure: no second box, and no failure line in the log.
        QCOMPARE(w.h.answerer.boxes.size(), 1);  // the question alone
        QVERIFY(!w.h.statusLog().contains("Failed to unpair device"));
    } else {
        QVERIFY(w.waitForLog("Send Message - \"apicmd 170\": failed to respond!\n"));
        QVERIFY(w.h.waitFor([&] { return w.h.answerer.boxes.size() == 2; }));
        QCOMPARE(w.h.answerer.boxes.at(1).kind, QStringLiteral("warning"));
        QCOMPARE(w.h.answerer.boxes.at(1).title, QStringLiteral("Device Pairing Setting"));
        QCOMPARE(w.h.answerer.boxes.at(1).text, QStringLiteral("Error - Failed to unpair device!"));
        QVERIFY(w.waitForLog("Device Pairing Setting - Failed to unpair device.\n"));
        QVERIFY(!busy->isVisible());
    }
    // Holds for both rows: the request got as far as the radio even when the radio kept quiet, and
    // the controller's own unpair command was not used in its place.
    QVERIFY(unit->radioApiIds().contains(170));
    QCOMPARE(unit->commands().count(CmdUnpairAll), 0);
}

void TestWirelessPairing::requestsWithoutAUnitNeverReachALaterOne()
{
    PairingWindow w(true);
    w.h.start();
    // Yes is needed for the unpair to be requested at all; a declined question would leave nothing
    // that could reach the later unit.
    w.h.answerer.questionButton = QMessageBox::Yes;
    w.ui()->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGenWireless);
    w.button("pairModeButton")->click();
    QVERIFY(w.h.waitFor([&] { return w.h.answerer.boxes.size() == 1; }));
    w.ui()->pairingStackedWidget->setCurrentIndex(PairingPage::FourK);
    w.button("unpairAllButton")->click();
    // Unpair All still asks its question without a unit and fails only after the Yes, which adds
    // two boxes to the one from Pair Mode.
    QVERIFY(w.h.waitFor([&] { return w.h.answerer.boxes.size() == 3; }));
    QStringList titles;
    for (const DialogAnswerer::Box& box : w.h.answerer.boxes)
        titles << box.title;
    QCOMPARE(titles, (QStringList{"Start Pair Mode", "Unpair All", "Device Pairing Setting"}));
    QVERIFY(w.h.statusLog().contains("Device Pairing Setting - Failed to unpair device.\n"));

    SimUnit* unit = w.attach(FourKTx, SideTx);
    QVERIFY(w.h.waitFor([&] { return w.h.window->worker()->isConnected(); }));
    QVERIFY(w.waitForPage(PairingPage::FourK));
    // Anything still queued from before the unit came would be carried out ahead of the trace
    // request, so the zero counts are read only after its answer.
    QVERIFY(w.settle());
    QCOMPARE(unit->commands().count(CmdUnpairAll), 0);
    QCOMPARE(unit->commands().count(CmdWirelessPairMode), 0);
    QVERIFY(w.waitForLibraryInformation());
    QCOMPARE(w.library->refused(), QStringList());
}

void TestWirelessPairing::instructionDialogForms_data()
{
    QTest::addColumn<int>("generation");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("groupBox");
    QTest::addColumn<QRect>("groupGeometry");
    // Labels and their geometries are matched by index, so the two lists must be equally long and
    // in the same order. The first label is the warning note, which is checked for other colours
    // and alignment than the instruction texts after it.
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QList<QRect>>("labelGeometries");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QRect>("pictureGeometry");
    QTest::addColumn<QRect>("okGeometry");

    QTest::newRow("second generation")
        << 2 << QSize(600, 451) << true << "Pairing Instructions" << "pairingTxGroupBox_3" << QRect(20, 10, 561, 391)
        << QStringList{"pairingWarningLabel_4", "rxPairingInstructionsLabel_2"}
        << QList<QRect>{QRect(10, 20, 551, 61), QRect(10, 100, 431, 281)} << "txPairHdmiImageLabel_2"
        << QRect(450, 75, 101, 301) << QRect(250, 410, 114, 32);
    QTest::newRow("third generation")
        << 3 << QSize(603, 551) << false << "Dialog" << "pairingTxGroupBox_4" << QRect(20, 10, 561, 491)
        << QStringList{"pairingWarningLabel_6", "rxPairingInstructionsLabel_5", "rxPairingInstructionsLabel_4"}
        << QList<QRect>{QRect(10, 20, 551, 61), QRect(10, 70, 491, 131), QRect(10, 191, 421, 261)}
        << "txPairHdmiImageLabel_6" << QRect(453, 173, 101, 301) << QRect(230, 510, 114, 32);
}

void TestWirelessPairing::instructionDialogForms()
{
    QFETCH(int, generation);
    QFETCH(QSize, size);
    QFETCH(bool, fixed);
    QFETCH(QString, title);
    QFETCH(QString, groupBox);
    QFETCH(QRect, groupGeometry);
    QFETCH(QStringList, labels);
    QFETCH(QList<QRect>, labelGeometries);
    QFETCH(QString, picture);
    QFETCH(QRect, pictureGeometry);
    QFETCH(QRect, okGeometry);

    std::unique_ptr<QDialog> dialog;
    if (generation == 2)
        dialog = std::make_unique<gen2PairInstructionsDialog>();
    else
        dialog = std::make_unique<gen3PairInstructionsDialog>();
    QCOMPARE(dialog->size(), size);
    // A dialog counts as fixed when its minimum and maximum both equal its size. The comparison
    // works both ways: the third-generation dialog fails the test if it cannot be resized.
    QCOMPARE(dialog->minimumSize() == size && dialog->maximumSize() == size, fixed);
    QCOMPARE(dialog->windowTitle(), title);

    auto* box = dialog->findChild<QGroupBox*>(groupBox);
    QVERIFY(box);
    QCOMPARE(box->geometry(), groupGeometry);
    QVERIFY(box->title().startsWith("Pairing Instructions"));
    QVERIFY(box->title().endsWith(generation == 2 ? "(2nd Generation):" : "(3rd Generation):"));
    QVERIFY(box->styleSheet().contains("QGroupBox::title{\n\tfont-size: 14px;"));
    for (int i = 0; i < labels.size(); ++i) {
        auto* label = box->findChild<QLabel*>(labels.at(i));
        QVERIFY2(label, qPrintable(labels.at(i)));
        QCOMPARE(label->parentWidget(), static_cast<QWidget*>(box));
        QCOMPARE(label->geometry(), labelGeometries.at(i));
        QVERIFY(label->wordWrap());
        QCOMPARE(label->textFormat(), Qt::RichText);
    }
    auto* note = box->findChild<QLabel*>(labels.first());
    QVERIFY(note->text().contains("rgb(250,100,0)"));
    QCOMPARE(note->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    // Starts at 1 because the note at index 0 is centred vertically, while the instruction texts
    // begin at the top.
    for (int i = 1; i < labels.size(); ++i)
        QCOMPARE(box->findChild<QLabel*>(labels.at(i))->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    if (generation == 2) {
        QVERIFY(note->text().contains("Unicast"));
        QVERIFY(box->findChild<QLabel*>(labels.at(1))->text().contains("Step 5:"));
    } else {
        QVERIFY(note->text().contains("the same Region Settings and Frequencies Selected."));
        const QString methods = box->findChild<QLabel*>(labels.at(1))->text();
        QVERIFY(!methods.contains("click here"));
        QVERIFY(methods.contains("The following steps are required:"));
        QVERIFY(box->findChild<QLabel*>(labels.at(2))->text().contains("click on the Pair Mode button below"));
    }

    auto* image = box->findChild<QLabel*>(picture);
    QVERIFY(image);
    QCOMPARE(image->geometry(), pictureGeometry);
    // Asks for the pixmap by value, which gives a null pixmap when none is set. The dialogs carry
    // their picture from construction on, unlike the pairing pages.
    QVERIFY(!image->pixmap(Qt::ReturnByValue).isNull());

    auto* ok = dialog->findChild<QPushButton*>("applyButton");
    QVERIFY(ok);
    QCOMPARE(ok->parentWidget(), dialog.get());
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(ok->geometry(), okGeometry);
    dialog->show();
    QVERIFY(dialog->isVisible());
    ok->click();
    QVERIFY(!dialog->isVisible());
}

void TestWirelessPairing::instructionLinksShowTheirDialogs()
{
    PairingWindow w;
    w.h.start();
    updatesdialog* window = w.h.window.get();
    // Each is made when its link is first followed, and kept.
    QVERIFY(window->findChildren<gen2PairInstructionsDialog*>().isEmpty());
    QVERIFY(window->findChildren<gen3PairInstructionsDialog*>().isEmpty());

    // Emits the label's signal directly, so the test does not depend on where the link is drawn in
    // the rich text.
    emit w.ui()->usbConnectAndPowerLabel_gen2->linkActivated("gen2pairinginstructions");
    QCOMPARE(window->findChildren<gen2PairInstructionsDialog*>().size(), 1);
    auto* gen2 = window->findChild<gen2PairInstructionsDialog*>();
    QCOMPARE(gen2->parent(), window);
    QVERIFY(gen2->isVisible());
    QVERIFY(!gen2->isModal());
    QVERIFY(window->findChildren<gen3PairInstructionsDialog*>().isEmpty());
    // The link text is deliberately meaningless: this label opens its dialog whatever the link
    // says.
    emit w.ui()->usbConnectAndPowerLabel_gen3->linkActivated("anything");
    QCOMPARE(window->findChildren<gen3PairInstructionsDialog*>().size(), 1);
    auto* gen3 = window->findChild<gen3PairInstructionsDialog*>();
    QVERIFY(gen3->isVisible());
    QVERIFY(!gen3->isModal());
    QVERIFY(w.h.answerer.dialogClasses.isEmpty());
    gen2->hide();
    emit w.ui()->usbConnectAndPowerLabel_gen2->linkActivated("gen2pairinginstructions");
    // Comparing the list with the earlier pointer shows that the hidden dialog was brought back; a
    // newly made one would give a second entry or another address.
    QCOMPARE(window->findChildren<gen2PairInstructionsDialog*>(), QList<gen2PairInstructionsDialog*>{gen2});
    QVERIFY(gen2->isVisible());

    // isVisibleTo() asks whether the button would show if its page did. Plain isVisible() would be
    // false for any button on a page that is not up and so would say nothing about the button.
    QVERIFY(!w.button("unpairAllButton")->isVisibleTo(w.ui()->pairingStackedWidget->widget(PairingPage::FourK)));
    emit w.ui()->usbConnectAndPowerLabel_gen4->linkActivated("gen3pairinginstructions");
    QCOMPARE(w.ui()->pairingStackedWidget->currentIndex(), int(PairingPage::FourK));
    // isVisible() needs every ancestor to be shown, so the link has to leave the tab, the page and
    // the button all up, and it does so with no unit attached.
    QVERIFY(w.button("unpairAllButton")->isVisible());
}

void TestWirelessPairing::pagePicturesArriveWhenShown_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("picture");

    // The first two rows check two labels on the same page, because each picture has its own label
    // there.
    QTest::newRow("first-generation SDI receiver") << int(PairingPage::FirstGenReceiver) << "txPairSdiImageLabel"
                                                   << ":/myresources/Images/sdi_rx_pairing.png";
    QTest::newRow("first-generation HDMI receiver") << int(PairingPage::FirstGenReceiver) << "txPairHdmiImageLabel"
                                                    << ":/myresources/Images/hdmi_rx_pairing.png";
    QTest::newRow("second generation") << int(PairingPage::SecondGen) << "txPairHdmiImageLabel_2"
                                       << ":/myresources/Images/sdi_2k_tx_pairing.png";
    QTest::newRow("third-generation wireless steps") << int(PairingPage::ThirdGenWireless) << "txPairHdmiImageLabel_5"
                                                     << ":/myresources/Images/sdi_hdmi_3rdgen_tx_pairing.png";
}

// A start shows no pairing page, so the pictures are decoded only when a page first shows.
void TestWirelessPairing::pagePicturesArriveWhenShown()
{
    QFETCH(int, page);
    QFETCH(QString, label);
    QFETCH(QString, picture);

    PairingWindow w;
    w.h.start();
    // The search starts at the page and not at the window, since the second-generation dialog has
    // a label named txPairHdmiImageLabel_2 as well.
    auto* image = w.ui()->pairingStackedWidget->widget(page)->findChild<QLabel*>(label);
    QVERIFY(image);
    QVERIFY(image->pixmap(Qt::ReturnByValue).isNull());

    // The page is shown only when its tab is the current one and its index is selected, so both
    // are set before the picture is expected.
    w.ui()->pyloOptionsTabs->setCurrentWidget(w.ui()->pairingTab);
    w.ui()->pairingStackedWidget->setCurrentIndex(page);
    QVERIFY(image->isVisible());
    // A pixmap holds premultiplied pixels; the picture is compared in that form, since
    // the way back to straight alpha rounds differently from one CPU to another.
    const QImage expected = QImage(picture).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A wrong resource path gives a null image, and two null images compare as equal. Without this
    // check a page that loaded nothing could pass.
    QVERIFY(!expected.isNull());
    QCOMPARE(image->pixmap(Qt::ReturnByValue).toImage().convertToFormat(expected.format()), expected);

    // Shown again, it keeps its picture.
    w.ui()->pairingStackedWidget->setCurrentIndex(PairingPage::NoUnit);
    w.ui()->pairingStackedWidget->setCurrentIndex(page);
    QCOMPARE(image->pixmap(Qt::ReturnByValue).toImage().convertToFormat(expected.format()), expected);
}

// With Qt Widgets in the build, QTEST_MAIN sets up the QApplication that the windows need. The
// class has Q_OBJECT inside a .cpp file, so its moc output is included after it, where the full
// definition is known.
QTEST_MAIN(TestWirelessPairing)
#include "tst_wirelesspairing.moc"
