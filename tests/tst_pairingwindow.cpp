// The wired-pairing page of the real window: the page's answers to the worker's
// reports, and the whole feature end to end with the worker on the simulated bus.

#include "formindexes.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"
#include "wiredpairing.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <functional>

using namespace sim;

namespace {

// A serial here is the model number times 100000 plus a running number: 986 * 100000 + 5 =
// 98600005. device() gets the model back out of the serial, so the number before the factor
// decides whether a unit counts as transmitter (986, 996) or receiver (987) in these tests.
constexpr quint32 ApiTx = 986u * 100000u + 5;
constexpr quint32 ApiRx = 987u * 100000u + 7;
constexpr quint32 ApiRx2 = 987u * 100000u + 8;
constexpr quint32 ApiTx2 = 996u * 100000u + 9;

// Builds a list entry as the worker would store it. The model is derived from the serial, so the
// two cannot disagree, and every entry carries the same radio version 3.51.3. Region and the
// selected flag are the parts a test varies.
ConnectedDevice device(quint32 serial, qint32 region = 3, bool selected = false)
{
    ConnectedDevice d;
    d.model = modelCodeFromSerial(serial);
    d.serial = serial;
    d.region = region;
    d.radioVersion[0] = 3;
    d.radioVersion[1] = 51;
    d.radioVersion[2] = 3;
    d.selected = selected;
    return d;
}

// The three arguments of wiredPairingStatus. Index -1 speaks of the whole set, any other index of
// one entry in the shared list. In a run, active true means the unit is being worked on, and
// active false with code 0 means it is done; a code other than 0 is an error.
struct Report {
    int index;
    bool active;
    int code;
};

// Gives a braced list a type. A bare brace list cannot be an operand of <<, so the data rows need
// this call to stream their reports.
QList<Report> reports(std::initializer_list<Report> list)
{
    return QList<Report>(list);
}

// Runs `action` once, while the first message box is on screen and before it is
// answered: what the window does with reports that arrive then.
class WhileBoxOpen : public QObject
{
public:
    explicit WhileBoxOpen(std::function<void()> action)
        : m_action(std::move(action))
    {
        // Installed on the application object, the filter sees the events of every widget in this
        // thread, so the box need not be known beforehand. Its effect lasts as long as this
        // object, which therefore has to be created before the report that opens the box.
        qApp->installEventFilter(this);
    }
    ~WhileBoxOpen() override { qApp->removeEventFilter(this); }
    bool ran = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!ran && event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) {
            // Set before the action runs. The action sends reports itself, and if one of them
            // opened another box, its show event would come back here and start the action again.
            ran = true;
            m_action();
        }
        // False passes the event on, so the box still appears and gets its answer as it would
        // without the filter.
        return false;
    }

private:
    std::function<void()> m_action;
};

// Shortens the expected box, an information box titled "Wired Pairing Status", to its bare text.
// Any other box keeps its kind and title, as in "warning/Device Settings: Error - Failed to apply
// settings!", so a box of the wrong kind cannot pass for the right one.
QStringList boxTexts(const DialogAnswerer& answerer)
{
    QStringList texts;
    for (const DialogAnswerer::Box& box : answerer.boxes) {
        if (box.kind != QLatin1String("information") || box.title != QLatin1String("Wired Pairing Status"))
            texts << QStringLiteral("%1/%2: %3").arg(box.kind, box.title, box.text);
        else
            texts << box.text;
    }
    return texts;
}

int wiredMode(PyloCommsThread* worker)
{
    // The tests read 0 as wired pairing off, 1 as scanning and 2 as a pairing run. Starting from
    // -1 keeps an answer that was not written from looking like one of these.
    int mode = -1;
    worker->wiredPairingMode(&mode);
    return mode;
}

// Checks that all tabs after the first are in the given state while tab 0 stays enabled in both
// cases.
bool otherTabsEnabled(Ui_updatesdialog* ui, bool enabled)
{
    for (int i = 1; i < ui->pyloOptionsTabs->count(); ++i) {
        if (ui->pyloOptionsTabs->isTabEnabled(i) != enabled)
            return false;
    }
    // With a single tab the loop would check nothing and any state would pass, hence the demand
    // for more than one.
    return ui->pyloOptionsTabs->count() > 1 && ui->pyloOptionsTabs->isTabEnabled(0);
}

// The window with its worker stopped: the test is the worker, filling the shared
// list under the worker's mutex and sending the reports itself.
class QuietWindow
{
public:
    // Lets the real worker come up and then stops it, so that from here on reports come from the
    // test alone. The first wait makes sure that the stop meets a thread that is already running.
    bool start()
    {
        h.start();
        ui = h.window->form();
        worker = h.window->worker();
        if (!h.waitFor([&] { return worker->isRunning(); }))
            return false;
        worker->stopThread();
        if (!h.waitFor([&] { return !worker->isRunning(); }))
            return false;
        // Signals the worker sent before it ended are still queued for this thread. They are
        // delivered now, before the page is set by hand; later they could change the window in the
        // middle of a test.
        QCoreApplication::processEvents();
        ui->pairingStackedWidget->setCurrentIndex(PairingPage::ThirdGen);
        return true;
    }
    // Replaces the whole list but tells the window nothing: the table follows only with the next
    // report. The lock ends with this method, so that report is sent with the mutex free.
    void setDevices(const QList<ConnectedDevice>& devices)
    {
        QMutexLocker lock(worker->sharedMutex());
        *worker->pairingDevices = devices;
    }
    QList<ConnectedDevice> devices()
    {
        QMutexLocker lock(worker->sharedMutex());
        // The copy is made while the lock is held, so the caller can look through it, or pass a
        // part of it to setDevices(), without holding the mutex.
        return *worker->pairingDevices;
    }
    // If the report opens a message box, this call returns only after the box has been answered.
    // Code that must act while the box is up therefore goes into a WhileBoxOpen created
    // beforehand.
    void report(int index, bool active, int code)
    {
        // Sent from this thread, the report reaches the window at once.
        emit worker->wiredPairingStatus(index, active, code);
    }
    // Sends the reports in list order, each one fully handled by the window before the next. The
    // order matters, because a whole-set report means something else right after an error.
    void send(const QList<Report>& list)
    {
        for (const Report& r : list)
            report(r.index, r.active, r.code);
    }
    // The tick box sits inside a container widget in column 3, hence the search below the cell
    // widget. It is looked up on each call, so no pointer is kept across a report that rereads the
    // list. The row must exist, as a missing one has no cell widget.
    QCheckBox* box(int row) const { return ui->connectedDevicesTableWidget->cellWidget(row, 3)->findChild<QCheckBox*>(); }
    QProgressBar* bar(int row) const
    {
        return ui->connectedDevicesTableWidget->cellWidget(row, 4)->findChild<QProgressBar*>();
    }
    // Enters wired pairing with a transmitter and receivers listed and "Pair Devices" enabled.
    bool readyToPair(const QList<ConnectedDevice>& list)
    {
        // The click comes first because entering disables the start button; the list and the
        // report after it are what enable it. The result is false if the list does not allow
        // pairing, for instance without a receiver.
        ui->wiredPairingModeButton->click();
        setDevices(list);
        report(-1, false, 0);
        return ui->startWiredPairingButton->isEnabled();
    }

    WindowHarness h;
    // Both pointers come from the window inside the harness. They are set by start() and usable
    // only after it.
    Ui_updatesdialog* ui = nullptr;
    PyloCommsThread* worker = nullptr;
};

// The window with the real worker: a third-generation main unit on page 8 and the
// units to pair, plugged in once wired pairing watches.
class LiveWindow
{
public:
    bool start()
    {
        // The main unit is on the bus before the window and its worker start, so the worker finds
        // it as its first unit. Later tests rely on this: it is unit 0 in the bus's call log and
        // row 0 of the table.
        main = h.bus.addController(ApiTx);
        h.start();
        ui = h.window->form();
        worker = h.window->worker();
        // Two things are awaited, the page and the log line. Without the second wait the main
        // unit's own "Device Added" could come late and be counted as one of the units that
        // watch() plugs in.
        return h.waitFor([&] { return ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen; })
            && h.waitFor([&] { return h.statusLog().contains("Wired Pairing: Device Added\n"); });
    }
    // Returns as soon as the unit is on the bus, which may be before the worker has noticed it.
    // The caller waits for the effect it needs.
    SimUnit* plug(quint32 serial)
    {
        SimUnit* unit = h.bus.addController(serial);
        return unit;
    }
    // Counts log lines since the window started, not units present now: a removal does not lower
    // it and a replugged unit counts again. Compare it with an earlier value, as watch() does.
    int added() const { return h.statusLog().count("Wired Pairing: Device Added\n"); }
    int rows() const { return ui->connectedDevicesTableWidget->rowCount(); }
    QCheckBox* box(int row) const { return ui->connectedDevicesTableWidget->cellWidget(row, 3)->findChild<QCheckBox*>(); }
    QProgressBar* bar(int row) const
    {
        return ui->connectedDevicesTableWidget->cellWidget(row, 4)->findChild<QProgressBar*>();
    }
    // Finds the dialog by the part common to both of its texts, "Pairing devices..." and
    // "Canceling wired pairing...", which differ in the case of the first letter. A hidden dialog
    // is found as well, so tests can check that it has gone; null means there is none.
    QProgressDialog* pairingDialog() const
    {
        for (QProgressDialog* d : h.window->findChildren<QProgressDialog*>())
            if (d->labelText().contains(QLatin1String("airing")))
                return d;
        return nullptr;
    }
    // Enters wired pairing and plugs in `serials`; true once the table lists them all.
    bool watch(const QList<quint32>& serials)
    {
        ui->wiredPairingModeButton->click();
        // Taken before any unit is plugged in, so that none is missed. The table has one row more
        // than the serials because the main unit is listed too: with two serials the wait ends at
        // two new log lines and three rows.
        const int before = added();
        for (quint32 serial : serials)
            units << plug(serial);
        return h.waitFor([&] { return added() == before + serials.size() && rows() == serials.size() + 1; });
    }

    WindowHarness h;
    Ui_updatesdialog* ui = nullptr;
    PyloCommsThread* worker = nullptr;
    SimUnit* main = nullptr;
    // The units in the order they were plugged in. As the main unit takes row 0, the tests look
    // for units.at(0) in row 1 and units.at(1) in row 2.
    QList<SimUnit*> units;
};

// The unit's registration status asks for the peer, again and again.
void keepAskingForThePeer(SimUnit* unit)
{
    // Reads the state, changes one field and writes it back, which leaves the rest of the
    // simulated radio as it was. Tests call this before the run starts, so the exchange cannot
    // finish before they cancel it or pull the plug.
    RadioState radio = unit->radioState();
    radio.registrationStatuses = {1};
    unit->setRadioState(radio);
}

// Every report the window got, as "index active code".
class ReportLog : public QObject
{
public:
    explicit ReportLog(PyloCommsThread* worker)
    {
        // With this object as context the lambda runs in the test's thread, so only one thread
        // touches the lines. The worker's reports are queued for it and appear once events are
        // processed, as happens while a test waits. Reports sent before the log was created are
        // not in it.
        connect(worker, &PyloCommsThread::wiredPairingStatus, this, [this](int index, bool active, int code) {
            lines << QStringLiteral("%1 %2 %3").arg(index).arg(active ? "true" : "false").arg(code);
        });
    }
    QStringList lines;
};

// The unit on the link with a radio that does not answer its version and region reads.
SimUnit* addSilentRadioUnit(WindowHarness& h)
{
    // Called before the harness starts, so that the worker's very first read of this radio already
    // meets silence.
    SimUnit* main = h.bus.addController(ApiTx);
    RadioRule silent;
    silent.kind = RadioRule::Silence;
    main->scriptRadio(0xE2, silent);  // version
    main->scriptRadio(0x03, silent);  // API gets, the region among them
    return main;
}

} // namespace

// Test data travels through QVariant, which needs both types declared as metatypes; the lists of
// them in addColumn() and QFETCH() then work as well. The macro has to stand outside any
// namespace, hence its place after the anonymous one.
Q_DECLARE_METATYPE(ConnectedDevice)
Q_DECLARE_METATYPE(Report)

class TestPairingWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order they are declared, and a slot ending in _data supplies
    // the rows for the test of the same name. Each test builds its own window, so none depends on
    // what another left behind.
    void tableAndButtonSetUp();
    void enteringAndLeaving_data();
    void enteringAndLeaving();
    void scanningReports_data();
    void scanningReports();
    void tableRows();
    void regionColumnHiddenForLibraryMainUnit_data();
    void regionColumnHiddenForLibraryMainUnit();
    void reportWhileBoxOpenOpensNoSecondBox();
    void startNeedsATickedReceiver_data();
    void startNeedsATickedReceiver();
    void runReports();
    void failedRun_data();
    void failedRun();
    void cancelShowsTheWaitNote();
    void failureAnswerEndsWiredPairing_data();
    void failureAnswerEndsWiredPairing();

    // From here on the worker is running and answers in its own time. These tests wait for a state
    // or a log line, where those above can check right after sending a report.
    void liveScanEnablesPairing_data();
    void liveScanEnablesPairing();
    void liveRunPairsAndScansAgain();
    void liveCancelReturnsToTheEntryPage();
    void liveMainUnitUnpluggedInARun();
    void liveNoReceiverTicked();
    void liveScanOnASilentRadioEndsWithAMessage();
    void liveReplugOfASilentRadioOffersWiredPairing();
    void liveBackOnASilentRadioWaitsForNoRadioRead();
    void liveMainUnitUnpluggedInAScan();
};

void TestPairingWindow::tableAndButtonSetUp()
{
    QuietWindow w;
    QVERIFY(w.start());
    QTableWidget* table = w.ui->connectedDevicesTableWidget;
    QCOMPARE(table->horizontalHeader()->height(), 25);
    const QFont header = table->horizontalHeader()->font();
    QVERIFY(header.bold() && header.italic());
    // The form stretches the last column over the rest.
    const int widths[] = {160, 100, 120, 60};
    // Columns 0 to 3 hold model, serial, region and tick box. Column 4, the progress bar, takes
    // the width that is left, so only a lower limit can be checked for it.
    for (int c = 0; c < 4; ++c)
        QCOMPARE(table->columnWidth(c), widths[c]);
    QVERIFY(table->columnWidth(4) >= 100);
    QVERIFY(!table->tabKeyNavigation());
    QCOMPARE(table->focusPolicy(), Qt::NoFocus);
    QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
}

void TestPairingWindow::enteringAndLeaving_data()
{
    // Each of the two entry pages has its own button into wired pairing, and leaving has to lead
    // back to the page it was entered from.
    QTest::addColumn<int>("entryPage");
    QTest::newRow("third generation") << int(PairingPage::ThirdGen);
    QTest::newRow("4K") << int(PairingPage::FourK);
}

void TestPairingWindow::enteringAndLeaving()
{
    QFETCH(int, entryPage);
    QuietWindow w;
    QVERIFY(w.start());
    // Set after start(), which itself selects the third-generation page.
    w.ui->pairingStackedWidget->setCurrentIndex(entryPage);
    // Enabled by hand so that the check after the click proves something: entering has to disable
    // the button whatever its state was.
    w.ui->startWiredPairingButton->setEnabled(true);
    (entryPage == PairingPage::ThirdGen ? w.ui->wiredPairingModeButton : w.ui->wiredPairingModeButton_2)->click();

    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::WiredPairing));
    QVERIFY(otherTabsEnabled(w.ui, false));
    QVERIFY(!w.ui->startWiredPairingButton->isEnabled());
    // isVisibleTo() asks whether the label would show if its page did. The check thus depends on
    // the label's own state and not on whether the window is on screen.
    QVERIFY(w.ui->scanningConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QVERIFY(!w.ui->pairingConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QCOMPARE(wiredMode(w.worker), 1);

    w.ui->cancelWiredPairingButton->click();
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), entryPage);
    QVERIFY(otherTabsEnabled(w.ui, true));
    QCOMPARE(wiredMode(w.worker), 0);
    // Both ways in stay closed after leaving, because the worker may still be holding the extra
    // units. Only its next whole-set report opens them again.
    QVERIFY(!w.ui->wiredPairingModeButton->isEnabled());
    QVERIFY(!w.ui->wiredPairingModeButton_2->isEnabled());

    // The worker's report once the extra units are released.
    w.setDevices({device(ApiTx)});
    w.report(-1, false, 0);
    QVERIFY(w.ui->wiredPairingModeButton->isEnabled());
    QVERIFY(w.ui->wiredPairingModeButton_2->isEnabled());
    QCOMPARE(w.ui->connectedDevicesTableWidget->rowCount(), 1);
    // An empty list leaves nothing to pair with.
    w.setDevices({});
    w.report(-1, false, 0);
    QVERIFY(!w.ui->wiredPairingModeButton->isEnabled());
    QCOMPARE(w.ui->connectedDevicesTableWidget->rowCount(), 0);
    QVERIFY(w.h.answerer.boxes.isEmpty());
}

void TestPairingWindow::scanningReports_data()
{
    QTest::addColumn<QList<ConnectedDevice>>("devices");
    QTest::addColumn<QList<Report>>("sent");
    QTest::addColumn<bool>("pairEnabled");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("lines");

    // The smallest set that can be paired, one transmitter and one receiver. Rows that use it
    // together with an error code show that the code alone keeps the button off, since the list
    // gives no reason to.
    const QList<ConnectedDevice> pair{device(ApiTx), device(ApiRx)};
    QTest::newRow("transmitter and receiver") << pair << reports({{-1, false, 0}}) << true << QStringList() << QStringList();
    QTest::newRow("transmitter alone") << QList<ConnectedDevice>{device(ApiTx)} << reports({{-1, false, 0}}) << false
                                       << QStringList() << QStringList();
    QTest::newRow("receivers only") << QList<ConnectedDevice>{device(ApiRx), device(ApiRx2)} << reports({{-1, false, 0}})
                                    << false << QStringList() << QStringList();
    // For a faulty set the reports come in twos, first the error and then the whole-set report
    // with code 0. The second must not enable the button that the first turned off.
    QTest::newRow("two transmitters") << QList<ConnectedDevice>{device(ApiTx), device(ApiTx2)}
                                      << reports({{-1, false, 2}, {-1, false, 0}}) << false
                                      << QStringList{"Multiple TX units connected! You can only pair one TX unit with up to 4 "
                                                     "RX units. Please remove extra TX units and try again."}
                                      << QStringList{"Wired Pairing: Multiple TX units connected.\n"};
    // The first box has been answered by the time the error comes again, so it opens a second box.
    // An error that arrives while the box is still up is the subject of
    // reportWhileBoxOpenOpensNoSecondBox().
    QTest::newRow("two transmitters, twice")
        << QList<ConnectedDevice>{device(ApiTx), device(ApiTx2)}
        << reports({{-1, false, 2}, {-1, false, 0}, {-1, false, 2}, {-1, false, 0}}) << false
        << QStringList{"Multiple TX units connected! You can only pair one TX unit with up to 4 RX units. Please remove "
                       "extra TX units and try again.",
                       "Multiple TX units connected! You can only pair one TX unit with up to 4 RX units. Please remove "
                       "extra TX units and try again."}
        << QStringList{"Wired Pairing: Multiple TX units connected.\n", "Wired Pairing: Multiple TX units connected.\n"};
    // The whole-set report that follows an error belongs to that check.
    QTest::newRow("error on a valid-looking set") << pair << reports({{-1, false, 3}, {-1, false, 0}}) << false
                                                  << QStringList{"Range mismatch detected! You can only pair same range units. "
                                                                 "Please remove incompatible units and try again."}
                                                  << QStringList{"Wired Pairing: Range mismatch detected.\n"};
    // Traced through: code 4 shows its box and disables the button, the first 0 belongs to that
    // same check and changes nothing, and the second 0 stands for a new check without an error and
    // enables it.
    QTest::newRow("a later report enables") << pair << reports({{-1, false, 4}, {-1, false, 0}, {-1, false, 0}}) << true
                                            << QStringList{"Region mismatch detected! You can only pair same region units. "
                                                           "Please remove incompatible units and try again."}
                                            << QStringList{"Wired Pairing: Region mismatch detected.\n"};
    // No whole-set report follows here, yet the test still expects two table rows. An error report
    // on its own therefore has to refresh the table too.
    QTest::newRow("code 1") << pair << reports({{-1, false, 1}}) << false
                            << QStringList{"More than 4 RX units connected! \n You can only pair one TX unit with up to 4 RX "
                                           "units. Please remove extra RX units and try again."}
                            << QStringList{"Wired Pairing: More than 4 RX units connected.\n"};
    QTest::newRow("code 5") << pair << reports({{-1, false, 5}}) << false
                            << QStringList{"Incompatible radio software detected! Please update all devices to the latest "
                                           "radio software and try again."}
                            << QStringList{"Wired Pairing: Wrong Radio software detected.\n"};
    // Code 9 has no text of its own and gets the general one. While scanning, such an error leaves
    // the window on the wired-pairing page.
    QTest::newRow("unknown code") << pair << reports({{-1, false, 9}}) << false
                                  << QStringList{"Unknown error. Please try again."}
                                  << QStringList{"Wired Pairing: Unknown error.\n"};
    // A report beyond the list is ignored: the error never shows.
    QTest::newRow("index beyond the list") << pair << reports({{-1, false, 0}, {2, false, 2}}) << true << QStringList()
                                           << QStringList();
}

// Sends one row's reports while the window is scanning and compares button, boxes, log and table.
// For the row with index 2 the list has entries 0 and 1 only, so its code 2 must produce neither
// box nor log line.
void TestPairingWindow::scanningReports()
{
    QFETCH(QList<ConnectedDevice>, devices);
    QFETCH(QList<Report>, sent);
    QFETCH(bool, pairEnabled);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, lines);

    QuietWindow w;
    QVERIFY(w.start());
    w.ui->wiredPairingModeButton->click();
    // Taken after the click, so that the comparison below covers only what the reports themselves
    // add to the log.
    const QString before = w.h.statusLog();
    w.setDevices(devices);
    w.send(sent);

    QCOMPARE(w.ui->startWiredPairingButton->isEnabled(), pairEnabled);
    QCOMPARE(boxTexts(w.h.answerer), boxes);
    QCOMPARE(w.h.statusLog().mid(before.size()), lines.join(QString()));
    QCOMPARE(w.ui->connectedDevicesTableWidget->rowCount(), devices.size());
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::WiredPairing));
}

void TestPairingWindow::tableRows()
{
    QuietWindow w;
    QVERIFY(w.start());
    w.ui->wiredPairingModeButton->click();
    // Three cases in one list: a transmitter, a receiver already selected, and a receiver that is
    // not selected and has another region.
    w.setDevices({device(ApiTx, 3), device(ApiRx, 3, true), device(ApiRx2, 4)});
    w.report(-1, false, 0);

    QTableWidget* table = w.ui->connectedDevicesTableWidget;
    QCOMPARE(table->rowCount(), 3);
    QVERIFY(!table->isColumnHidden(2));
    const quint32 serials[] = {ApiTx, ApiRx, ApiRx2};
    const int regions[] = {3, 3, 4};
    for (int row = 0; row < 3; ++row) {
        QString model, region;
        modelNameForCode(modelCodeFromSerial(serials[row]), model);
        regionNameForCode(regions[row], region);
        QCOMPARE(table->item(row, 0)->text(), model);
        QCOMPARE(table->item(row, 1)->text(), QString::number(serials[row]));
        QCOMPARE(table->item(row, 2)->text(), region);
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(table->item(row, c)->textAlignment(), int(Qt::AlignCenter));
            QVERIFY(!(table->item(row, c)->flags() & Qt::ItemIsEditable));
        }
        // Every unit starts out ticked, whether or not its selected flag is set. The flag shows in
        // the bar instead: 100 for row 1, 0 for row 2. The transmitter's bar is full although its
        // flag is not set.
        QVERIFY(w.box(row)->isChecked());
        QCOMPARE(w.bar(row)->maximum(), 100);
        QVERIFY(!w.bar(row)->isTextVisible());
    }
    // The transmitter cannot be unticked; a receiver chosen before shows a full bar.
    QVERIFY(!w.box(0)->isEnabled());
    QVERIFY(!w.bar(0)->isEnabled());
    QCOMPARE(w.bar(0)->value(), 100);
    QVERIFY(w.box(1)->isEnabled());
    QCOMPARE(w.bar(1)->value(), 100);
    QVERIFY(w.box(2)->isEnabled());
    QCOMPARE(w.bar(2)->value(), 0);
    // Row 2 has region 4 and the others region 3, yet pairing is allowed. The window does not
    // compare regions itself; it learns of a mismatch through the worker's code 4, which was not
    // sent here.
    QVERIFY(w.ui->startWiredPairingButton->isEnabled());

    // Every report rereads the list as it is now.
    w.setDevices({device(ApiTx), device(ApiRx2)});
    w.report(-1, false, 0);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 1)->text(), QString::number(ApiRx2));
}

void TestPairingWindow::regionColumnHiddenForLibraryMainUnit_data()
{
    QTest::addColumn<int>("mainModel");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("radio API unit") << 986 << false;
    QTest::newRow("library unit") << 2521 << true;
    QTest::newRow("library pair of its own") << 1856 << true;
}

void TestPairingWindow::regionColumnHiddenForLibraryMainUnit()
{
    QFETCH(int, mainModel);
    QFETCH(bool, hidden);
    QuietWindow w;
    QVERIFY(w.start());
    PyloModelInfo info;
    info.model = mainModel;
    // Built so that device() gets the same model back: 2521 gives the serial 252100001. The main
    // unit told to the worker and the first entry of the list then agree.
    info.serial = quint32(mainModel) * 100000u + 1;
    // The worker has to know the main unit before wired pairing is entered, since the column
    // depends on that unit's model and not on the listed receivers.
    w.worker->setModelInfo(&info, true);
    w.ui->wiredPairingModeButton->click();
    w.setDevices({device(info.serial), device(ApiRx)});
    w.report(-1, false, 0);
    QCOMPARE(w.ui->connectedDevicesTableWidget->isColumnHidden(2), hidden);
    // Nothing shows it again.
    w.worker->setModelInfo(nullptr, false);
    w.report(-1, false, 0);
    QCOMPARE(w.ui->connectedDevicesTableWidget->isColumnHidden(2), hidden);
}

void TestPairingWindow::reportWhileBoxOpenOpensNoSecondBox()
{
    QuietWindow w;
    QVERIFY(w.start());
    w.ui->wiredPairingModeButton->click();
    w.setDevices({device(ApiTx), device(ApiTx2)});
    // The three results start with values that the checks below reject, so a step that did not run
    // inside the box cannot pass unnoticed.
    bool disabledInBox = false;
    bool enabledInBox = false;
    int rowsInBox = 0;
    WhileBoxOpen during([&] {
        // The same error again, then the set put right, while the first box is up.
        w.report(-1, false, 0);
        // The same error while its box is still open is logged but opens no box. That is why the
        // checks below expect two log lines and one box.
        w.report(-1, false, 2);
        w.report(-1, false, 0);
        disabledInBox = !w.ui->startWiredPairingButton->isEnabled();
        // With the set corrected to one transmitter and two receivers, the next report enables the
        // button and fills three rows although the old box is still up. An open box must hold up
        // neither table nor button.
        w.setDevices({device(ApiTx), device(ApiRx), device(ApiRx2)});
        w.report(-1, false, 0);
        enabledInBox = w.ui->startWiredPairingButton->isEnabled();
        rowsInBox = w.ui->connectedDevicesTableWidget->rowCount();
    });
    w.report(-1, false, 2);
    QVERIFY(during.ran);
    QVERIFY(disabledInBox);
    QVERIFY(enabledInBox);
    QCOMPARE(rowsInBox, 3);
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.statusLog().count("Wired Pairing: Multiple TX units connected.\n"), 2);
    // The box has closed: the next error shows its own.
    w.report(-1, false, 2);
    QCOMPARE(w.h.answerer.boxes.size(), 2);
}

void TestPairingWindow::startNeedsATickedReceiver_data()
{
    QTest::addColumn<QList<ConnectedDevice>>("devices");
    QTest::addColumn<QList<int>>("untick");
    const QList<ConnectedDevice> set{device(ApiTx), device(ApiRx), device(ApiRx2)};
    // The list itself could be paired, but no receiver is chosen. The other row has no receiver to
    // tick at all; both must end in the same message.
    QTest::newRow("every receiver unticked") << set << QList<int>{1, 2};
    QTest::newRow("transmitter alone") << QList<ConnectedDevice>{device(ApiTx)} << QList<int>();
}

void TestPairingWindow::startNeedsATickedReceiver()
{
    QFETCH(QList<ConnectedDevice>, devices);
    QFETCH(QList<int>, untick);
    QuietWindow w;
    QVERIFY(w.start());
    w.ui->wiredPairingModeButton->click();
    w.setDevices(devices);
    w.report(-1, false, 0);
    for (int row : untick)
        w.box(row)->setChecked(false);
    // Reached with the button disabled only by a test; the slot checks on its own.
    w.ui->startWiredPairingButton->setEnabled(true);
    // A refused start leaves everything as it was: the mode stays 1, nothing is logged as started,
    // and no entry in the shared list is marked as selected.
    w.ui->startWiredPairingButton->click();

    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Please select at least one RX unit for pairing."});
    QCOMPARE(wiredMode(w.worker), 1);
    QVERIFY(!w.h.statusLog().contains("Wired Pairing: Pairing Process Started\n"));
    for (const ConnectedDevice& d : w.devices())
        QCOMPARE(d.selected, false);
}

void TestPairingWindow::runReports()
{
    QuietWindow w;
    QVERIFY(w.start());
    // The flags are the reverse of the ticks the run starts with: row 1 is not selected but
    // ticked, row 2 is selected but gets unticked. The start therefore has to write both ways,
    // setting one flag and clearing the other.
    QVERIFY(w.readyToPair({device(ApiTx, 3, true), device(ApiRx), device(ApiRx2, 3, true)}));
    w.box(2)->setChecked(false);
    w.ui->startWiredPairingButton->click();

    QCOMPARE(wiredMode(w.worker), 2);
    const QList<ConnectedDevice> chosen = w.devices();
    QVERIFY(chosen.at(1).selected);
    QVERIFY(!chosen.at(2).selected);
    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: Pairing Process Started\n"));
    QVERIFY(!w.ui->scanningConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QVERIFY(w.ui->pairingConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QProgressDialog* pairing = nullptr;
    // The window may own more than one progress dialog. The one on screen is the one this run
    // opened.
    for (QProgressDialog* d : w.h.window->findChildren<QProgressDialog*>())
        if (d->isVisible())
            pairing = d;
    QVERIFY(pairing);
    QCOMPARE(pairing->windowTitle(), QStringLiteral("Device Settings"));
    QCOMPARE(pairing->labelText(), QStringLiteral("Pairing devices..."));
    QVERIFY(pairing->findChild<QPushButton*>() && pairing->findChild<QPushButton*>()->isVisible());
    QVERIFY(!(pairing->windowFlags() & Qt::WindowCloseButtonHint));

    w.report(1, true, 0);
    // A progress bar with a maximum of 0 shows an endless motion instead of a share. Back at 100
    // with the value 100 it reads as finished.
    QCOMPARE(w.bar(1)->maximum(), 0);
    w.report(1, false, 0);
    QCOMPARE(w.bar(1)->maximum(), 100);
    QCOMPARE(w.bar(1)->value(), 100);
    // A whole-set report and one beyond the list change nothing in a run.
    w.setDevices(w.devices().mid(0, 2));
    w.report(-1, false, 0);
    // The list has just been cut to two entries while the table still has three rows. Index 2 is
    // thus beyond the list although row 2 exists, and its code 6, which would otherwise end the
    // run as failed, must be ignored.
    w.report(2, false, 6);
    QCOMPARE(w.ui->connectedDevicesTableWidget->rowCount(), 3);
    QVERIFY(pairing->isVisible());
    QCOMPARE(wiredMode(w.worker), 2);

    // The report that entry 0, the transmitter, is done ends the whole run. The mode goes from 2
    // back to 1, and the window stays on the page and scans again.
    w.report(0, false, 0);
    QVERIFY(!pairing->isVisible());
    QCOMPARE(wiredMode(w.worker), 1);
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Pairing Complete."});
    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: Pairing Process Succeeded\n"));
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::WiredPairing));
    QVERIFY(w.ui->scanningConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QVERIFY(!w.ui->pairingConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
    QVERIFY(otherTabsEnabled(w.ui, false));

    // Scanning again: the paired receiver shows its full bar.
    w.report(-1, false, 0);
    // This report reread the list, and the bar is full because the receiver's selected flag, set
    // when the run started, is still there.
    QCOMPARE(w.bar(1)->value(), 100);
}

void TestPairingWindow::failedRun_data()
{
    QTest::addColumn<int>("entryPage");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("receiver failed") << int(PairingPage::ThirdGen) << 6 << "Pairing Failed. Please try again.";
    QTest::newRow("receiver failed, 4K") << int(PairingPage::FourK) << 6 << "Pairing Failed. Please try again.";
    // In a run every error ends the pairing, but only code 6 has a text of its own. Code 3, which
    // means a range mismatch while scanning, gets the general text here.
    QTest::newRow("other code") << int(PairingPage::ThirdGen) << 3 << "Unknown error. Please try again.";
}

void TestPairingWindow::failedRun()
{
    QFETCH(int, entryPage);
    QFETCH(int, code);
    QFETCH(QString, text);
    QuietWindow w;
    QVERIFY(w.start());
    w.ui->pairingStackedWidget->setCurrentIndex(entryPage);
    QVERIFY(w.readyToPair({device(ApiTx, 3, true), device(ApiRx)}));
    w.ui->startWiredPairingButton->click();
    QCOMPARE(wiredMode(w.worker), 2);

    // Again starting values that would fail the checks, in case the box does not appear.
    int modeInBox = -1;
    bool dialogInBox = true;
    int pageInBox = -1;
    // By the time the box shows, the run has to be wound up: mode 0, progress dialog hidden, entry
    // page back. The box waits for an answer, and reports arriving meanwhile must already find the
    // window out of wired pairing.
    WhileBoxOpen during([&] {
        modeInBox = wiredMode(w.worker);
        dialogInBox = false;
        for (QProgressDialog* d : w.h.window->findChildren<QProgressDialog*>())
            dialogInBox = dialogInBox || d->isVisible();
        pageInBox = w.ui->pairingStackedWidget->currentIndex();
        // The worker's report after releasing the extra units.
        w.report(-1, false, 0);
    });
    w.report(1, true, 0);
    // The failure of a single receiver is enough to end the run; no report for the transmitter has
    // to follow.
    w.report(1, false, code);

    QVERIFY(during.ran);
    QCOMPARE(modeInBox, 0);
    QVERIFY(!dialogInBox);
    QCOMPARE(pageInBox, entryPage);
    QCOMPARE(boxTexts(w.h.answerer), QStringList{text});
    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: Pairing Process Failed\n"));
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), entryPage);
    QVERIFY(otherTabsEnabled(w.ui, true));
    QVERIFY(w.ui->wiredPairingModeButton->isEnabled());
}

void TestPairingWindow::cancelShowsTheWaitNote()
{
    QuietWindow w;
    QVERIFY(w.start());
    QVERIFY(w.readyToPair({device(ApiTx, 3, true), device(ApiRx)}));
    w.ui->startWiredPairingButton->click();
    QProgressDialog* pairing = nullptr;
    for (QProgressDialog* d : w.h.window->findChildren<QProgressDialog*>())
        if (d->isVisible())
            pairing = d;
    QVERIFY(pairing);
    QPushButton* cancel = pairing->findChild<QPushButton*>();
    QVERIFY(cancel);
    // Cancelling only asks the worker to stop, by setting its abort flag. The dialog stays up as a
    // note without a button until the worker reports the end, because until then the run is still
    // going on.
    cancel->click();

    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: - Pairing Canceled\n"));
    QVERIFY(pairing->isVisible());
    QCOMPARE(pairing->labelText(), QStringLiteral("Canceling wired pairing...\nPlease wait..."));
    QVERIFY(!pairing->findChild<QPushButton*>() || !pairing->findChild<QPushButton*>()->isVisible());
    QVERIFY(w.worker->pairingAbort.load());

    // Escape on the wait note does not take it away.
    QTest::keyClick(pairing, Qt::Key_Escape);
    QVERIFY(pairing->isVisible());
    // Still one line, so Escape did not count as a second cancel either.
    QCOMPARE(w.h.statusLog().count("Wired Pairing: - Pairing Canceled\n"), 1);

    // A cancelled run ends the same way as a failed one, with code 6 for the receiver, and so
    // shows the same message and returns to the entry page.
    w.report(1, false, 6);
    QVERIFY(!pairing->isVisible());
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Pairing Failed. Please try again."});
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
    QCOMPARE(wiredMode(w.worker), 0);
}

void TestPairingWindow::failureAnswerEndsWiredPairing_data()
{
    QTest::addColumn<bool>("inRun");
    QTest::addColumn<bool>("modeEnded");
    QTest::addColumn<qlonglong>("bits");
    QTest::addColumn<QStringList>("boxes");
    // The bits name the requests that a failed answer covers. Wired pairing on its own gets no
    // settings warning; once another request such as the region is among them, the general warning
    // follows the pairing message.
    const qlonglong wired = qlonglong(SettingRequestBits::WiredPairing);
    const qlonglong region = qlonglong(SettingRequestBits::Region);
    QTest::newRow("scanning, bit alone") << false << false << wired << QStringList();
    QTest::newRow("run, bit alone") << true << false << wired << QStringList{"Pairing Failed. Please try again."};
    QTest::newRow("run, with others") << true << false << (wired | region)
                                      << QStringList{"Pairing Failed. Please try again.",
                                                     "warning/Device Settings: Error - Failed to apply settings!"};
    // A lost link sets the worker's mode back to 0 before its answer is read.
    QTest::newRow("run, link lost") << true << true << (wired | region)
                                    << QStringList{"Pairing Failed. Please try again.",
                                                   "warning/Device Settings: Error - Failed to apply settings!"};
    QTest::newRow("scanning, link lost") << false << true << wired << QStringList();
}

// A failed answer has to end wired pairing in the window even if no status report says so. Whether
// a pairing failure is shown depends on a run being under way in the window, as the worker's mode
// may already be back at 0.
void TestPairingWindow::failureAnswerEndsWiredPairing()
{
    QFETCH(bool, inRun);
    QFETCH(bool, modeEnded);
    QFETCH(qlonglong, bits);
    QFETCH(QStringList, boxes);
    QuietWindow w;
    QVERIFY(w.start());
    QVERIFY(w.readyToPair({device(ApiTx, 3, true), device(ApiRx)}));
    if (inRun)
        w.ui->startWiredPairingButton->click();
    QVERIFY(otherTabsEnabled(w.ui, false));
    // Puts the worker's mode back to 0 behind the window's back, as a lost link does.
    if (modeEnded)
        w.worker->requestWiredPairing(0);

    emit w.worker->setFinished(false, bits);
    // Checked for every row: whatever the mode and the bits, the user must not be left with locked
    // tabs.
    QVERIFY(otherTabsEnabled(w.ui, true));
    for (QProgressDialog* d : w.h.window->findChildren<QProgressDialog*>())
        QVERIFY(!d->isVisible());
    QCOMPARE(boxTexts(w.h.answerer), boxes);
    QCOMPARE(w.h.statusLog().contains("Wired Pairing: Pairing Process Failed\n"), inRun);
}

void TestPairingWindow::liveScanEnablesPairing_data()
{
    QTest::addColumn<QList<quint32>>("serials");
    QTest::addColumn<bool>("pairEnabled");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("transmitter and receiver") << QList<quint32>{ApiRx} << true << QStringList();
    QTest::newRow("two transmitters") << QList<quint32>{ApiTx2} << false
                                      << QStringList{"Multiple TX units connected! You can only pair one TX unit with up to 4 "
                                                     "RX units. Please remove extra TX units and try again."};
}

void TestPairingWindow::liveScanEnablesPairing()
{
    QFETCH(QList<quint32>, serials);
    QFETCH(bool, pairEnabled);
    QFETCH(QStringList, boxes);
    LiveWindow w;
    QVERIFY(w.start());
    // The main unit alone: nothing to pair with.
    w.ui->wiredPairingModeButton->click();
    QVERIFY(otherTabsEnabled(w.ui, false));
    QVERIFY(w.h.waitFor([&] { return w.rows() == 1; }));
    QVERIFY(!w.ui->startWiredPairingButton->isEnabled());

    w.units << w.plug(serials.at(0));
    QVERIFY(w.h.waitFor([&] { return w.rows() == 2; }));
    // The row alone is not enough to go by, since the worker's verdict on the set may come after
    // it. Each case therefore waits for its own sign, the enabled button or the box.
    if (pairEnabled)
        QVERIFY(w.h.waitFor([&] { return w.ui->startWiredPairingButton->isEnabled(); }));
    else
        QVERIFY(w.h.waitFor([&] { return !w.h.answerer.boxes.isEmpty(); }));
    // Several more passes of the watch change nothing.
    const int pings = w.main->commands().count(0);
    // The commands with number 0 that reach the unit serve as a clock for the worker's passes.
    // Three more of them show that it went on watching, so a box repeated on every pass would be
    // noticed below.
    QVERIFY(w.h.waitFor([&] { return w.main->commands().count(0) >= pings + 3; }));
    QCOMPARE(w.ui->startWiredPairingButton->isEnabled(), pairEnabled);
    QCOMPARE(boxTexts(w.h.answerer), boxes);
    QCOMPARE(w.ui->connectedDevicesTableWidget->item(0, 1)->text(), QString::number(ApiTx));
    QVERIFY(otherTabsEnabled(w.ui, false));

    // Back releases the extra unit; the worker's report enables the button again.
    w.ui->cancelWiredPairingButton->click();
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
    QVERIFY(otherTabsEnabled(w.ui, true));
    QVERIFY(w.h.waitFor([&] { return w.h.statusLog().contains("Wired Pairing: Device Removed\n"); }));
    QVERIFY(w.h.waitFor([&] { return w.ui->wiredPairingModeButton->isEnabled() && w.rows() == 1; }));
}

void TestPairingWindow::liveRunPairsAndScansAgain()
{
    LiveWindow w;
    QVERIFY(w.start());
    // Created before the units are plugged in, so that no report about them is missed.
    ReportLog reports(w.worker);
    QVERIFY(w.watch({ApiRx, ApiRx2}));
    QVERIFY(w.h.waitFor([&] { return w.ui->startWiredPairingButton->isEnabled(); }));
    // Only the first receiver is paired.
    w.box(2)->setChecked(false);
    w.ui->startWiredPairingButton->click();
    // Checked right after the click, without waiting: the log line and the dialog come from the
    // window itself and not from an answer of the worker.
    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: Pairing Process Started\n"));
    QVERIFY(w.pairingDialog() && w.pairingDialog()->isVisible());

    QVERIFY(w.h.waitFor([&] { return !w.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Pairing Complete."});
    QVERIFY(w.h.statusLog().contains("Wired Pairing: Pairing Process Succeeded\n"));
    QVERIFY(!w.pairingDialog()->isVisible());
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::WiredPairing));
    QCOMPARE(wiredMode(w.worker), 1);
    // The bar went endless and then full, and only the ticked receiver took part.
    QVERIFY(reports.lines.contains("1 true 0"));
    QVERIFY(reports.lines.contains("1 false 0"));
    QVERIFY(!reports.lines.contains("2 true 0"));
    QCOMPARE(w.bar(1)->maximum(), 100);
    QCOMPARE(w.bar(1)->value(), 100);
    QCOMPARE(w.bar(2)->value(), 0);
    // The simulated radios confirm what the window shows: the ticked receiver began registration
    // exactly once, the other one not at all.
    QCOMPARE(w.units.at(0)->radioState().registrationStarts, 1);
    QCOMPARE(w.units.at(1)->radioState().registrationStarts, 0);

    // Scanning again, and no second run.
    const int pings = w.units.at(0)->commands().count(0);
    // Counted on the receiver and not on the main unit, which shows that the receiver is still
    // being scanned after the run. Its registration count must stay at 1 all the while.
    QVERIFY(w.h.waitFor([&] { return w.units.at(0)->commands().count(0) >= pings + 3; }));
    QCOMPARE(w.units.at(0)->radioState().registrationStarts, 1);
    QVERIFY(w.ui->startWiredPairingButton->isEnabled());
    QVERIFY(w.ui->scanningConnectedDevicesLabel->isVisibleTo(w.ui->wiredPairingPage));
}

void TestPairingWindow::liveCancelReturnsToTheEntryPage()
{
    LiveWindow w;
    QVERIFY(w.start());
    // Both units keep asking for their peer: the exchange runs until cancelled.
    SimUnit* rx = w.plug(ApiRx);
    // plug() puts the unit on the bus at once. It is taken off again to get its script and comes
    // back only after wired pairing has been entered.
    rx->unplug();
    keepAskingForThePeer(rx);
    keepAskingForThePeer(w.main);
    w.ui->wiredPairingModeButton->click();
    rx->plug();
    QVERIFY(w.h.waitFor([&] { return w.ui->startWiredPairingButton->isEnabled(); }));
    w.ui->startWiredPairingButton->click();
    // Two status reads mean that the exchange has begun and is repeating, so the cancel below
    // falls into the middle of the run and not before it.
    QVERIFY(w.h.waitFor([&] { return rx->radioState().statusReads >= 2; }));

    QProgressDialog* dialog = w.pairingDialog();
    QVERIFY(dialog && dialog->isVisible());
    dialog->findChild<QPushButton*>()->click();
    QCOMPARE(dialog->labelText(), QStringLiteral("Canceling wired pairing...\nPlease wait..."));
    QVERIFY(dialog->isVisible());
    QVERIFY(w.h.statusLog().endsWith("Wired Pairing: - Pairing Canceled\n"));

    QVERIFY(w.h.waitFor([&] { return !w.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Pairing Failed. Please try again."});
    QVERIFY(!dialog->isVisible());
    QCOMPARE(w.ui->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
    QVERIFY(otherTabsEnabled(w.ui, true));
    QVERIFY(w.h.statusLog().contains("Wired Pairing: Pairing Process Failed\n"));
    // The end releases the receiver; no run starts again.
    QVERIFY(w.h.waitFor([&] { return w.ui->wiredPairingModeButton->isEnabled(); }));
    // Taken once the entry button is back, which means the worker has finished releasing the
    // receiver. Later passes may then not add a single start.
    const int starts = rx->radioState().registrationStarts;
    const int pings = w.main->commands().count(0);
    QVERIFY(w.h.waitFor([&] { return w.main->commands().count(0) >= pings + 3; }));
    QCOMPARE(rx->radioState().registrationStarts, starts);
    QCOMPARE(w.h.answerer.boxes.size(), 1);
}

void TestPairingWindow::liveMainUnitUnpluggedInARun()
{
    LiveWindow w;
    QVERIFY(w.start());
    SimUnit* rx = w.plug(ApiRx);
    rx->unplug();
    keepAskingForThePeer(rx);
    keepAskingForThePeer(w.main);
    w.ui->wiredPairingModeButton->click();
    rx->plug();
    QVERIFY(w.h.waitFor([&] { return w.ui->startWiredPairingButton->isEnabled(); }));
    w.ui->startWiredPairingButton->click();
    QVERIFY(w.h.waitFor([&] { return rx->radioState().statusReads >= 2; }));

    // Pulling the main unit breaks the run and the link together. The disconnect line and the
    // freed tabs are awaited first, so that the counts at the end cover everything the loss set
    // off: one failure line and one box.
    w.main->unplug();
    QVERIFY(w.h.waitFor([&] { return !w.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Pairing Failed. Please try again."});
    QVERIFY(w.h.waitFor([&] { return w.h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); },
                        60000));
    QVERIFY(w.h.waitFor([&] { return otherTabsEnabled(w.ui, true); }));
    QVERIFY(!w.pairingDialog()->isVisible());
    QCOMPARE(w.h.statusLog().count("Wired Pairing: Pairing Process Failed\n"), 1);
    QCOMPARE(w.h.answerer.boxes.size(), 1);
}

void TestPairingWindow::liveNoReceiverTicked()
{
    LiveWindow w;
    QVERIFY(w.start());
    QVERIFY(w.watch({ApiRx}));
    QVERIFY(w.h.waitFor([&] { return w.ui->startWiredPairingButton->isEnabled(); }));
    w.box(1)->setChecked(false);
    w.ui->startWiredPairingButton->click();
    QCOMPARE(boxTexts(w.h.answerer), QStringList{"Please select at least one RX unit for pairing."});
    QCOMPARE(wiredMode(w.worker), 1);
    // After the refusal the worker must still be scanning the receiver, without having started
    // anything on it.
    const int pings = w.units.at(0)->commands().count(0);
    QVERIFY(w.h.waitFor([&] { return w.units.at(0)->commands().count(0) >= pings + 2; }));
    QCOMPARE(w.units.at(0)->radioState().registrationStarts, 0);
    QCOMPARE(w.units.at(0)->commands().count(112), 0);
}

// Such a unit is never listed: with nothing else listed its watch ends with the
// unknown error at once, and the end waits for none of the radio's time-outs.
// Entering again works the same.
void TestPairingWindow::liveScanOnASilentRadioEndsWithAMessage()
{
    // LiveWindow does not fit here, because its start() waits for the main unit's "Device Added"
    // line and this unit is not listed.
    WindowHarness h;
    SimUnit* main = addSilentRadioUnit(h);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    PyloCommsThread* worker = h.window->worker();
    QVERIFY(h.waitFor([&] { return ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen; }));
    // The worker has tried the silent radio before the test enters wired pairing, so the scan
    // starts from a known state.
    QVERIFY(h.waitFor([&] { return main->radioCommands().contains(0xE2); }));

    // From the report on the clock stands still: no radio time-out can run out
    // before the end.
    struct Release {
        FastClock& clock;
        // Runs on every way out, including the early return of a failed check. As this object is
        // declared after the harness it is destroyed first, so the harness does not shut down with
        // its clock held.
        ~Release() { clock.release(); }
    } release{h.clock};
    QObject context;
    // The direct connection runs the lambda in the worker's thread while it is sending the report.
    // The clock is thus held before the worker takes its next step; a queued call would come some
    // time later.
    QObject::connect(worker, &PyloCommsThread::wiredPairingStatus, &context, [&](int, bool, int code) {
        if (code == WiredPairingRadioSilent)
            h.clock.hold();
    }, Qt::DirectConnection);

    for (int round = 1; round <= 2; ++round) {
        QVERIFY2(ui->wiredPairingModeButton->isEnabled(), qPrintable(QString::number(round)));
        ui->wiredPairingModeButton->click();
        QCOMPARE(wiredMode(worker), 1);
        QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() == round; }));
        QCOMPARE(boxTexts(h.answerer).last(), QStringLiteral("Unknown error. Please try again."));
        QCOMPARE(h.statusLog().count("Wired Pairing: Unknown error.\n"), round);
        QCOMPARE(ui->pairingStackedWidget->currentIndex(), int(PairingPage::ThirdGen));
        QVERIFY(h.waitFor([&] { return ui->wiredPairingModeButton->isEnabled() && otherTabsEnabled(ui, true); }));
        QVERIFY(ui->wiredPairingModeButton_2->isEnabled());
        QCOMPARE(wiredMode(worker), 0);
        {
            QMutexLocker lock(worker->sharedMutex());
            // The request must have been taken off as well, not only the mode reset. The flags are
            // shared with the worker, so they are read under its mutex.
            QCOMPARE(worker->settingRequests & SettingRequestBits::WiredPairing, quint64(0));
        }
        // Lets time run again for the second round, whose report will hold the clock once more.
        h.clock.release();
    }
    QCOMPARE(h.answerer.boxes.size(), 2);
}

// A replugged unit that is never listed gets no report that would offer wired
// pairing again: the new link does.
void TestPairingWindow::liveReplugOfASilentRadioOffersWiredPairing()
{
    WindowHarness h;
    SimUnit* main = addSilentRadioUnit(h);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen; }));
    QVERIFY(ui->wiredPairingModeButton->isEnabled());

    main->unplug();
    QVERIFY(h.waitFor([&] { return h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    // The lost link closes the way in, so the check after replugging proves that the new link
    // opened it again and that it had not simply stayed open.
    QVERIFY(!ui->wiredPairingModeButton->isEnabled());
    main->plug();
    QVERIFY(h.waitFor([&] { return ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen; }));
    QVERIFY(ui->wiredPairingModeButton->isEnabled());
    QVERIFY(ui->wiredPairingModeButton_2->isEnabled());
    QVERIFY(h.answerer.boxes.isEmpty());
}

// With a unit listed the watch goes on, the unit's own radio tried on every pass.
// "<< Back" is served before that radio is tried again.
void TestPairingWindow::liveBackOnASilentRadioWaitsForNoRadioRead()
{
    WindowHarness h;
    addSilentRadioUnit(h);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    PyloCommsThread* worker = h.window->worker();
    QVERIFY(h.waitFor([&] { return ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen; }));
    auto rows = [&] { return ui->connectedDevicesTableWidget->rowCount(); };
    // The main unit was added first and is unit 0 in the bus's call log. The test takes one such
    // entry as one scan by the worker.
    auto scans = [&] { return h.bus.calls().count(QStringLiteral("0 claim 1 failed")); };
    h.bus.addController(ApiRx);
    const int before = scans();
    ui->wiredPairingModeButton->click();
    // One row, not two: the receiver is listed and the silent main unit is not.
    QVERIFY(h.waitFor([&] { return rows() == 1; }));
    // Two scans: the wake of the click is spent, so the worker next waits for a request.
    QVERIFY(h.waitFor([&] { return scans() >= before + 2; }));

    // Held once the second receiver is listed: that pass ends and the worker waits.
    struct Release {
        FastClock& clock;
        ~Release() { clock.release(); }
    } release{h.clock};
    QObject context;
    // The first receiver is already listed when this is connected, so the line can only be that of
    // the second. The call is direct, so the clock stops in the worker's thread at that very
    // moment.
    QObject::connect(worker, &PyloCommsThread::sendDebugOutput, &context, [&](const QString& line) {
        if (line == QLatin1String("Wired Pairing: Device Added\n"))
            h.clock.hold();
    }, Qt::DirectConnection);
    h.bus.addController(ApiRx2);
    QVERIFY(h.waitFor([&] { return rows() == 2; }));
    // Two receivers without a transmitter cannot be paired.
    QVERIFY(!ui->startWiredPairingButton->isEnabled());

    ui->cancelWiredPairingButton->click();
    QVERIFY(!ui->wiredPairingModeButton->isEnabled());
    // The clock is still held, so a worker that waited for a radio time-out first would not get
    // here and the wait would fail. Passing means that Back was served without one.
    QVERIFY(h.waitFor([&] { return ui->wiredPairingModeButton->isEnabled(); }));
    // One line for each receiver. The main unit was not listed, so nothing is removed for it and
    // the table ends up empty.
    QCOMPARE(h.statusLog().count("Wired Pairing: Device Removed\n"), 2);
    QCOMPARE(rows(), 0);
    QCOMPARE(wiredMode(worker), 0);
    QVERIFY(h.answerer.boxes.isEmpty());
}

// A lost link ends wired pairing in the worker too: the next unit is not scanned.
void TestPairingWindow::liveMainUnitUnpluggedInAScan()
{
    LiveWindow w;
    QVERIFY(w.start());
    // Counts the scans of one unit by its place on the bus: 0 is the main unit, 1 the unit plugged
    // in after it.
    auto scansOf = [&](int unit) { return w.h.bus.calls().count(QStringLiteral("%1 claim 1 failed").arg(unit)); };
    w.ui->wiredPairingModeButton->click();
    // At least one scan has taken place, so the unit is pulled while wired pairing is really at
    // work.
    QVERIFY(w.h.waitFor([&] { return scansOf(0) >= 1; }));

    w.main->unplug();
    QVERIFY(w.h.waitFor([&] { return w.h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    QCOMPARE(wiredMode(w.worker), 0);
    QVERIFY(w.h.waitFor([&] { return otherTabsEnabled(w.ui, true); }));

    // Earlier additions are in the log already, so the new unit shows only as a rise above this
    // count.
    const int added = w.added();
    SimUnit* next = w.plug(ApiTx2);
    QVERIFY(w.h.waitFor([&] {
        return w.added() > added && w.rows() == 1 && w.ui->pairingStackedWidget->currentIndex() == PairingPage::ThirdGen;
    }));
    const int pings = next->commands().count(0);
    // Three more commands show that the worker is serving the new unit. That no scan of unit 1
    // turns up in that time means wired pairing is over and not merely late.
    QVERIFY(w.h.waitFor([&] { return next->commands().count(0) >= pings + 3; }));
    QCOMPARE(scansOf(1), 0);
    QCOMPARE(wiredMode(w.worker), 0);
    QVERIFY(w.ui->wiredPairingModeButton->isEnabled());
    QVERIFY(w.h.answerer.boxes.isEmpty());
}

// Supplies the application object that WhileBoxOpen puts its filter on. The include after it is
// needed because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestPairingWindow)
#include "tst_pairingwindow.moc"
