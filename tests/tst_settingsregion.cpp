// The Region and Frequency channels buttons end to end: the real window and worker on
// a simulated unit, what the unit stored, what the user saw, and the usage events.

#include "googleanalytics.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "pyloids.h"
#include "testhttpserver.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QComboBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QtTest>

using namespace sim;

namespace {

// An identity is the model number times 100000 plus a low part, so dividing by 100000 gives the
// model back: 95100005 yields 951. isLibrary() relies on this layout to pick the kind of unit to
// simulate.
constexpr quint32 SecondGenTx = 951u * 100000u + 5;
constexpr quint32 ApiTx = 986u * 100000u + 5;
constexpr quint32 ApiTx956 = 956u * 100000u + 5;
constexpr quint32 ApiTx966 = 966u * 100000u + 5;
constexpr quint32 LibraryTx = 2521u * 100000u + 5;

// Spaces only group the digits for reading and are dropped before decoding: "01 08CF D0CF" becomes
// the five bytes 01 08 CF D0 CF.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The QSettings object is local, so its destructor hands the value to the store before the
// function returns. Callers write consent and the collector address before start(), so both are in
// place when the window comes up.
void storeAnalyticsSetting(const QString& key, const QVariant& value)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(key, value);
}

// The window on one simulated unit: a second-generation or radio-API unit behind its
// controller, a library model with the real link library bound, or the radio module alone.
struct SettingsUnit {
    // Identity 0 adds the bare radio module; any other value adds a controller. A region or
    // bandwidth of -1 leaves the simulated radio's own value alone, except on a library unit,
    // where a negative region becomes 13 and the bandwidth is not used.
    explicit SettingsUnit(quint32 identity, int side = 1, int region = -1, int bandwidth = -1, bool consent = false)
        : h(true)
    {
        if (consent)
            storeAnalyticsSetting(QStringLiteral("EnableAnalytics"), true);
        library = isLibrary(identity);
        if (library) {
            // Transport, abort latch, device type and clock are reached through free functions and
            // globals, and QtTest runs all rows in one process. They are therefore set afresh here
            // for each library unit rather than taken over from an earlier row.
            setUsbTransport(&h.bus);
            ostraEventManager().setAbortLatch(false);
            ostraDeviceType.store(0);
            bindLinkLibrary(h.clock.library());
        }
        unit = identity == 0 ? h.bus.addRadioModule() : h.bus.addController(identity);
        // A library unit keeps side, version and region in the chip, so it is filled there and the
        // constructor returns before touching the radio state used by the other models.
        if (library) {
            unit->chip().setSide(side);
            unit->chip().setMrnVersion(hex("04010900"));
            unit->chip().setValue(87, QByteArray(1, char(region < 0 ? 13 : region)));
            return;
        }
        // This is a local copy; nothing reaches the unit until setRadioState() at the end. The
        // region goes into storage cell 1 and into API id 87, so one parameter serves both the
        // second-generation and the radio-API models.
        RadioState radio = unit->radioState();
        radio.side = side;
        if (region >= 0) {
            radio.storage[1] = QByteArray(1, char(region));
            radio.api[87] = QByteArray(1, char(region));
        }
        if (bandwidth >= 0)
            radio.api[93] = QByteArray(1, char(bandwidth));
        unit->setRadioState(radio);
    }
    // The window goes first, while the library, clock and transport it may be using are still in
    // place. The transport points at h.bus, a member that dies after this body, so the global
    // pointer has to be cleared here or it would dangle.
    ~SettingsUnit()
    {
        h.window.reset();
        if (library) {
            resetLinkLibrary();
            ostraSetClock(nullptr);
            setUsbTransport(nullptr);
        }
    }
    // Integer division drops the low five digits: 252100005 gives 2521, which is above 2100 and so
    // a library model, while 98600005 gives 986 and the module's 0 gives 0.
    static bool isLibrary(quint32 identity) { return identity / 100000u > 2100; }

    // Kept apart from the constructor so that a test can install its dialog answers, radio rules
    // and settings first. The progress dialog exists only once the window does, so busy is null
    // and busyShows counts nothing before this call.
    void start()
    {
        h.start();
        busy = h.window->findChild<QProgressDialog*>();
        busy->installEventFilter(&busyShows);
    }
    // Both settings of these buttons read, so a press passes the value check.
    bool settingsRead()
    {
        // A value of 0 from the worker means not read yet. A library unit is not held up for a
        // channel list. isVisibleTo() asks whether a button would show inside its group box, so
        // the answer does not depend on the group box itself being on screen.
        return h.waitFor([&] {
            quint8 region = 0, channels = 0;
            h.window->worker()->regionKnown(&region);
            h.window->worker()->channelListKnown(&channels);
            // The name button shows once the window has taken the unit's model.
            return region && (channels || library)
                && (h.window->form()->setTxNameButton->isVisibleTo(h.window->form()->settingsGroupBox)
                    || h.window->form()->selectFreqChannelsButton->isVisibleTo(h.window->form()->settingsGroupBox));
        }, 60000);
    }
    // Everything read in one pass: the display name comes after region and channels.
    bool passDone()
    {
        // Rows that make the region or channel read fail cannot wait on settingsRead(), since that
        // value never becomes known. Waiting for the later display name shows that the pass has
        // gone beyond the failed read.
        return h.waitFor([&] {
            quint8 name = 0;
            h.window->worker()->osdNameKnown(&name);
            return name != 0 && h.window->form()->setTxNameButton->isVisibleTo(h.window->form()->settingsGroupBox);
        }, 60000);
    }
    // Any text other than "region" presses the channels button. click() runs the connected slots
    // before it returns, which is why some tests check boxes and dialogs right after the press
    // without waiting.
    void press(const QString& button)
    {
        Ui_updatesdialog* ui = h.window->form();
        (button == QLatin1String("region") ? ui->selectRegionButton : ui->selectFreqChannelsButton)->click();
    }
    // API ids the radio was told to set, and storage cells written, since the logs were cleared.
    QList<int> apiSets() const
    {
        // radioApiIds() fills a list of operations parallel to the ids. Operation 1 is a set, so
        // other operations are skipped and the ids set keep the order in which they were sent.
        QList<int> operations;
        const QList<int> ids = unit->radioApiIds(&operations);
        QList<int> sets;
        for (int i = 0; i < ids.size(); ++i)
            if (operations.at(i) == 1)
                sets.append(ids.at(i));
        return sets;
    }
    // Adds both ways of changing the radio, API sets and storage writes, so a result of 0 rules
    // out a change by either path whatever the model. The count runs from the last clearLogs().
    int writes() const
    {
        return apiSets().size() + unit->radioCommands().count(RadioStorageSet);
    }

    // Declared first, so it is built before the other members and destroyed after them. The unit
    // and busy pointers below refer to objects this struct never deletes; neither may be used once
    // h or its window is gone.
    WindowHarness h;
    SimUnit* unit = nullptr;
    bool library = false;
    QProgressDialog* busy = nullptr;
    ShowCounter busyShows;
};

// "s1=04" a storage cell, "a87=14" a radio API value, "c87=0D" the chip's value; ';' apart.
bool stateMatches(SettingsUnit& u, const QString& expected, QString* got)
{
    // One snapshot of the radio serves all items, so they are compared against the same moment. An
    // id that is absent gives an empty array, which counts as a mismatch and is reported with
    // nothing after "is".
    const RadioState radio = u.unit->radioState();
    bool all = true;
    for (const QString& item : expected.split(';', Qt::SkipEmptyParts)) {
        const QChar where = item.at(0);
        // Base 0 accepts decimal and 0x forms: "a87=14" gives id 87, and "s0x7F=383C" gives id
        // 0x7F, which is 127. A leading zero without x would be taken as octal. The value after
        // the equals sign is always hex.
        const int id = item.mid(1, item.indexOf('=') - 1).toInt(nullptr, 0);
        const QByteArray want = QByteArray::fromHex(item.mid(item.indexOf('=') + 1).toLatin1());
        QByteArray have;
        if (where == 's')
            have = radio.storage.value(id);
        else if (where == 'a')
            have = radio.api.value(id);
        else
            have = u.unit->chip().value(id);
        // Mismatches are appended and the loop goes on, so a failing row prints every wrong value
        // at once. The caller must pass a valid string for got.
        if (have != want) {
            *got += QStringLiteral("%1 is %2; ").arg(item, QString::fromLatin1(have.toHex()));
            all = false;
        }
    }
    return all;
}

// Starts the window on the radio module alone, which does not say its model: the model
// question is left unanswered and a region dialog gets its first region. True once the
// region is read and the window has taken the link's notice (and asked for the model).
bool startModuleAlone(SettingsUnit& u)
{
    // The handler stays installed after this function returns, so it also answers the region
    // dialog that a later press opens.
    u.h.answerer.onDialog = [](QDialog* dialog) {
        // The apply button tells a settings dialog from the model question. Without this early
        // reject the question would be answered and the unit would no longer count as having no
        // model.
        if (!dialog->findChild<QPushButton*>(QStringLiteral("applyButton"))) {
            dialog->reject();
            return;
        }
        DialogAnswerer::DialogAction choice;
        if (dialog->findChild<QComboBox*>(QStringLiteral("apiCountryComboBox")))
            choice.choose = {{"apiCountryComboBox", 0}};
        else if (dialog->findChild<QComboBox*>(QStringLiteral("countryComboBox")))
            choice.choose = {{"countryComboBox", 0}};
        DialogAnswerer::act(choice)(dialog);
    };
    u.start();
    // Both conditions are needed: the worker can know the region before the window has handled the
    // link notice, and a press in between would meet a window that is not ready.
    return u.h.waitFor([&] {
        quint8 known = 0;
        u.h.window->worker()->regionKnown(&known);
        return known != 0
            && u.h.statusLog().contains(QLatin1String("Connection Status - Connected to Vantrel device via Radio 1.\n"));
    }, 60000);
}

// These end in a newline so that a search matches up to the end of the log line and not a longer
// text that merely starts the same way.
const char* const RegionApplying = "Device Settings - applying new Region Setting.\n";
const char* const ChannelsApplying = "Device Settings - applying new Frequencies Setting.\n";

} // namespace

// Needed so that the action can be a test data column and be fetched with QFETCH. The macro
// specialises a Qt template and must stand at global scope, outside the unnamed namespace above.
Q_DECLARE_METATYPE(DialogAnswerer::DialogAction)

class TestSettingsRegion : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs each private slot as a test and first calls the slot of the same name ending in
    // _data to get its rows. Renaming one of a pair without the other leaves the test without its
    // data.
    void applied_data();
    void applied();
    void refusedOrLost_data();
    void refusedOrLost();
    void stoppedBeforeTheUnit_data();
    void stoppedBeforeTheUnit();
    void radioModuleAlone();
    void radioModuleFailureNamesItsStep_data();
    void radioModuleFailureNamesItsStep();
    void fortyMhzRowsOverATwentyMhzRead_data();
    void fortyMhzRowsOverATwentyMhzRead();
    void usageEvents_data();
    void usageEvents();
};

// Each row starts from a region other than the one it expects, so a matching state can only come
// from a write. QFETCH finds columns by name and checks the type, so names and types here must
// agree with applied().
void TestSettingsRegion::applied_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("region");     // as the unit reports it
    QTest::addColumn<int>("bandwidth");  // API id 93 as read, -1 as it stands
    QTest::addColumn<QString>("button");
    QTest::addColumn<DialogAnswerer::DialogAction>("action");
    QTest::addColumn<QString>("dialogClass");
    QTest::addColumn<QList<int>>("apiSets");  // ids set, in order
    QTest::addColumn<QString>("state");

    using Action = DialogAnswerer::DialogAction;
    Action usa;
    usa.choose = {{"countryComboBox", 0}};
    // The unit starts on region 3 and the first country stores 04 in cell 1. This model is written
    // through storage cells, so the list of API sets is expected to stay empty.
    QTest::newRow("second generation: USA") << SecondGenTx << 1 << 3 << -1 << "region" << usa << "Configuration"
                                            << QList<int>{} << "s1=04";
    Action japanOutdoor;
    japanOutdoor.choose = {{"countryComboBox", 2}, {"indoorComboBox", 1}};
    QTest::newRow("second generation: Japan outdoor") << SecondGenTx << 1 << 4 << -1 << "region" << japanOutdoor
                                                      << "Configuration" << QList<int>{} << "s1=07";
    Action canada;
    canada.choose = {{"apiCountryComboBox", 2}};
    // The ids set are not the ids read back: the region is set through 88 and read at 87, the
    // channel list set through 359 and read at 363. Canada turns region 10 into hex 14, which is
    // 20.
    QTest::newRow("radio API: Canada") << ApiTx << 1 << 10 << 0 << "region" << canada << "apiconfiguration"
                                       << QList<int>{88, 358, 359} << "a87=14;a358=B4;a363=FFFF";
    // The region resets a 20 MHz channel option the unit reported.
    Action europe;
    europe.choose = {{"apiCountryComboBox", 1}};
    // Starting from bandwidth 1 instead of the 0 in the Canada row adds one set, id 103, between
    // 358 and 359. Its effect is read at id 93, which must end as 00.
    QTest::newRow("radio API: Europe from 20 MHz") << ApiTx << 1 << 10 << 1 << "region" << europe << "apiconfiguration"
                                                   << QList<int>{88, 358, 103, 359} << "a87=0D;a358=B4;a93=00;a363=FFFF";
    Action ostraEurope;
    ostraEurope.choose = {{"ostraCountryComboBox", 1}};
    // The empty id list is only a placeholder, because applied() does not compare API sets for a
    // library unit. The proof is the chip's value 87 going from 10 to hex 0D, which is 13.
    QTest::newRow("library: Europe") << LibraryTx << 1 << 10 << -1 << "region" << ostraEurope << "ostraconfiguration"
                                     << QList<int>{} << "c87=0D";

    Action first;
    first.untick = {0};
    // The expected cell is a fixed 28 bytes: the 4 hex digits of the one exclusion plus 52 zeros
    // make 56 digits, or 14 entries of two bytes. Unused entries must be zero, since the
    // comparison covers the whole cell.
    QTest::newRow("second generation TX: 5190 off") << SecondGenTx << 1 << 4 << -1 << "channels" << first
                                                    << "ConfigFreqChannelsDialog" << QList<int>{}
                                                    << "s0x7F=383C" + QString(52, '0');
    // What row 0 means depends on the bandwidth shown: 5180 MHz in the 20 MHz list, 5190 MHz in
    // the 40 MHz list. The click on the radio button is what makes this row 0 the 5180 one.
    Action at20;
    at20.click = QStringList{QStringLiteral("Band20MHzRadioButton")};
    at20.untick = {0};
    // Frequencies are MHz times 10, low byte first: 58CA is hex CA58, or 51800, which is 5180 MHz.
    // The unit read 0 and 20 MHz is chosen, so id 103 has to go out before the list.
    QTest::newRow("986: 5180 off at 20 MHz, the option changes") << ApiTx << 1 << 10 << 0 << "channels" << at20
                                                                << "ConfigFreqChannelsDialog" << QList<int>{103, 359}
                                                                << "a93=01;a363=58CA";
    QTest::newRow("986: 5180 off at 20 MHz as read") << ApiTx << 1 << 10 << 1 << "channels" << first
                                                    << "ConfigFreqChannelsDialog" << QList<int>{359}
                                                    << "a93=01;a363=58CA";
    // 956 offers no 20 MHz and always asks for 40 MHz, also over a 20 MHz read.
    QTest::newRow("956: 5190 off at 40 MHz") << ApiTx956 << 1 << 10 << 0 << "channels" << first
                                            << "ConfigFreqChannelsDialog" << QList<int>{359} << "a93=00;a363=58CA20CB";
    QTest::newRow("956: bandwidth 0 over a 20 MHz read") << ApiTx956 << 1 << 10 << 1 << "channels" << first
                                                        << "ConfigFreqChannelsDialog" << QList<int>{103, 359} << "a93=00";
}

void TestSettingsRegion::applied()
{
    QFETCH(quint32, identity);
    QFETCH(int, side);
    QFETCH(int, region);
    QFETCH(int, bandwidth);
    QFETCH(QString, button);
    QFETCH(DialogAnswerer::DialogAction, action);
    QFETCH(QString, dialogClass);
    QFETCH(QList<int>, apiSets);
    QFETCH(QString, state);

    SettingsUnit u(identity, side, region, bandwidth);
    // Installed before start(), so any dialog from the moment the window opens gets an answer; the
    // check on dialogClasses below then proves that only the expected one appeared.
    u.h.answerer.onDialog = DialogAnswerer::act(action);
    u.start();
    QVERIFY(u.settingsRead());
    // Drops the traffic of the initial read, so apiSets() sees only what the press caused.
    u.unit->clearLogs();
    const bool isRegion = button == QLatin1String("region");
    u.press(button);

    const QString title = isRegion ? QStringLiteral("Device Region Setting") : QStringLiteral("Device Frequency Channels Setting");
    QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(u.h.answerer.dialogClasses, QStringList{dialogClass});
    const DialogAnswerer::Box box = u.h.answerer.boxes.first();
    QCOMPARE(box.kind, QStringLiteral("information"));
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, QStringLiteral("Setting changed successfully. Your device will restart now."));

    QCOMPARE(u.busyShows.shown, 1);
    QVERIFY(!u.busy->isVisible());
    QCOMPARE(u.busy->windowTitle(), QStringLiteral("Device Settings"));
    QCOMPARE(u.busy->labelText(), QStringLiteral("Applying changes..."));

    const QString log = u.h.statusLog();
    const int applying = log.indexOf(QLatin1String(isRegion ? RegionApplying : ChannelsApplying));
    const int succeeded = log.indexOf(title + QStringLiteral(" - Action request succeeded.\n"));
    // indexOf() gives -1 for a missing line, and any found position is greater than -1. Without
    // this check the order test below would pass even if the applying line were never logged.
    QVERIFY(applying >= 0);
    QVERIFY(succeeded > applying);

    if (!u.library)
        QCOMPARE(u.apiSets(), apiSets);
    QString got;
    QVERIFY2(stateMatches(u, state, &got), qPrintable(got));
}

// Each row breaks the write of one storage cell or one API id; the one that does not apply is -1.
// For the radio API region that is id 88, the first of the ids the region change sets.
void TestSettingsRegion::refusedOrLost_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("cell");
    QTest::addColumn<int>("apiId");
    QTest::addColumn<int>("kind");
    QTest::addColumn<DialogAnswerer::DialogAction>("action");
    QTest::addColumn<QString>("step");  // the status log's line after the failure's

    DialogAnswerer::DialogAction usa, canada, first;
    usa.choose = {{"countryComboBox", 0}};
    canada.choose = {{"apiCountryComboBox", 2}};
    first.untick = {0};
    // Four rows for each of two failures: the unit answers with a refusal, or it disappears from
    // the bus at the write. The user must see the same box for both, and the log must name the
    // same step.
    for (int kind : {int(RadioRule::Nak), int(RadioRule::Unplug)}) {
        const char* how = kind == RadioRule::Nak ? "refused" : "unplugged";
        QTest::addRow("second generation region %s", how) << SecondGenTx << "region" << int(RadioStorageSet) << 1 << -1
                                                          << kind << usa << "Region: storage cell 0x01 write not confirmed";
        QTest::addRow("radio API region %s", how) << ApiTx << "region" << int(RadioApi) << -1 << 88 << kind << canada
                                                  << "Region: API id 88 write not confirmed";
        QTest::addRow("second generation channels %s", how)
            << SecondGenTx << "channels" << int(RadioStorageSet) << 0x7F << -1 << kind << first
            << "Channels: storage cell 0x7f write not confirmed";
        QTest::addRow("radio API channels %s", how) << ApiTx << "channels" << int(RadioApi) << -1 << 359 << kind
                                                    << first << "Channels: API id 359 write not confirmed";
    }
}

void TestSettingsRegion::refusedOrLost()
{
    QFETCH(quint32, identity);
    QFETCH(QString, button);
    QFETCH(int, command);
    QFETCH(int, cell);
    QFETCH(int, apiId);
    QFETCH(int, kind);
    QFETCH(DialogAnswerer::DialogAction, action);
    QFETCH(QString, step);

    SettingsUnit u(identity, 1, identity == SecondGenTx ? 4 : 10);
    u.h.answerer.onDialog = DialogAnswerer::act(action);
    u.start();
    QVERIFY(u.settingsRead());
    RadioRule rule;
    rule.kind = RadioRule::Kind(kind);
    rule.cell = cell;
    rule.apiId = apiId;
    // Scripted only after the settings were read, so the reads succeed, the press gets past the
    // value check and the failure falls on the write.
    u.unit->scriptRadio(quint8(command), rule);
    u.press(button);

    const QString title = button == QLatin1String("region") ? QStringLiteral("Device Region Setting")
                                                            : QStringLiteral("Device Frequency Channels Setting");
    QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    const DialogAnswerer::Box box = u.h.answerer.boxes.first();
    QCOMPARE(box.kind, QStringLiteral("warning"));
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, QStringLiteral("Error - Failed to apply setting!"));
    QCOMPARE(u.busyShows.shown, 1);
    QVERIFY(!u.busy->isVisible());
    const QString log = u.h.statusLog();
    QVERIFY(log.indexOf(title + QStringLiteral(" - Failed to apply Setting.\n"))
            > log.indexOf(QLatin1String(button == QLatin1String("region") ? RegionApplying : ChannelsApplying)));
    // The box keeps its text; the log names the step that failed, as on the bare module.
    QVERIFY2(log.contains(title + QStringLiteral(" - Failed to apply Setting.\n") + step + QLatin1Char('\n')),
             qPrintable(log.right(400)));
    QVERIFY(!log.contains(title + QStringLiteral(" - Action request succeeded.\n")));
    // Confirms that the rule really fired at the write; otherwise the warning could have come from
    // some other failure.
    if (kind == RadioRule::Unplug)
        QVERIFY(!u.unit->isPlugged());
}

void TestSettingsRegion::stoppedBeforeTheUnit_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::addColumn<int>("region");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("stop");  // "no link", "unread", "cancel", "OK refused"
    // 0 means that no read is disturbed. Otherwise this command, with the cell or API id in the
    // next two columns, is the read that fails.
    QTest::addColumn<int>("readCommand");
    QTest::addColumn<int>("readCell");
    QTest::addColumn<int>("readApiId");

    for (const QString& button : {QStringLiteral("region"), QStringLiteral("channels")}) {
        const bool region = button == QLatin1String("region");
        QTest::newRow(qPrintable(QStringLiteral("second generation %1: no link").arg(button))) << SecondGenTx << 4 << button << "no link" << 0 << -1 << -1;
        QTest::newRow(qPrintable(QStringLiteral("radio API %1: no link").arg(button))) << ApiTx << 10 << button << "no link" << 0 << -1 << -1;
        // The read to break depends on model and button: cell 1 or API id 87 for the region, cell
        // 0x7F or API id 363 for the channels. The other setting still reads, so only the pressed
        // button's own value is missing.
        QTest::newRow(qPrintable(QStringLiteral("second generation %1: unread").arg(button)))
            << SecondGenTx << 4 << button << "unread" << int(RadioStorageGet) << (region ? 1 : 0x7F) << -1;
        QTest::newRow(qPrintable(QStringLiteral("radio API %1: unread").arg(button)))
            << ApiTx << 10 << button << "unread" << int(RadioApi) << -1 << (region ? 87 : 363);
        QTest::newRow(qPrintable(QStringLiteral("second generation %1: Cancel").arg(button))) << SecondGenTx << 4 << button << "cancel" << 0 << -1 << -1;
        QTest::newRow(qPrintable(QStringLiteral("radio API %1: Cancel").arg(button))) << ApiTx << 10 << button << "cancel" << 0 << -1 << -1;
    }
    // The unit keeps 14 exclusions: a 15th unticked row keeps OK off.
    QTest::newRow("second generation region 5: 15 rows off") << SecondGenTx << 5 << "channels" << "OK refused" << 0 << -1 << -1;
    // A radio-API unit in China: none of the six regions is selected, so OK stays off.
    QTest::newRow("radio API in China: no region chosen") << ApiTx << 5 << "region" << "OK refused" << 0 << -1 << -1;
}

void TestSettingsRegion::stoppedBeforeTheUnit()
{
    QFETCH(quint32, identity);
    QFETCH(int, region);
    QFETCH(QString, button);
    QFETCH(QString, stop);
    QFETCH(int, readCommand);
    QFETCH(int, readCell);
    QFETCH(int, readApiId);

    SettingsUnit u(identity, 1, region);
    DialogAnswerer::DialogAction action;
    action.ok = stop != QLatin1String("cancel");
    // Unticks rows 0 to 14, one more than the 14 exclusions that fit. The China row needs no
    // preparation, because there OK is off from the start.
    if (stop == QLatin1String("OK refused") && button == QLatin1String("channels"))
        for (int row = 0; row < 15; ++row)
            action.untick.append(row);
    int okRefused = 0;
    u.h.answerer.onDialog = DialogAnswerer::act(action, &okRefused);
    // Unlike in refusedOrLost(), the rule goes in before start(), because here it is the window's
    // first read of the value that must fail.
    if (readCommand) {
        RadioRule rule;
        rule.cell = readCell;
        rule.apiId = readApiId;
        u.unit->scriptRadio(quint8(readCommand), rule);
    }
    u.start();
    if (stop == QLatin1String("unread"))
        QVERIFY(u.passDone());
    else
        QVERIFY(u.settingsRead());
    // The press must come after the window has noticed the loss, so the test waits for the
    // disconnect line instead of pressing straight after unplug().
    if (stop == QLatin1String("no link")) {
        u.unit->unplug();
        QVERIFY(u.h.waitFor([&] { return u.h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    }
    u.unit->clearLogs();
    // Keeps the old log so that the check below can cut it off by length and look only at the
    // lines added since the press.
    const QString logBefore = u.h.statusLog();
    u.press(button);

    if (stop == QLatin1String("no link") || stop == QLatin1String("unread")) {
        QCOMPARE(u.h.answerer.boxes.size(), 1);
        const DialogAnswerer::Box box = u.h.answerer.boxes.first();
        QCOMPARE(box.kind, QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Device Settings"));
        QCOMPARE(box.text, stop == QLatin1String("no link") ? QStringLiteral("Error - Cannot communicate with Vantrel device!")
                                                             : QStringLiteral("Error - Couldn't read settings. Please try again"));
        // The link and value checks come before any dialog, so these two cases show a box and no
        // dialog. Cancel and a refused OK are the reverse: one dialog and no box.
        QVERIFY(u.h.answerer.dialogClasses.isEmpty());
    } else {
        QCOMPARE(u.h.answerer.dialogClasses.size(), 1);
        QVERIFY(u.h.answerer.boxes.isEmpty());
        QCOMPARE(okRefused, stop == QLatin1String("OK refused") ? 1 : 0);
    }
    QCOMPARE(u.busyShows.shown, 0);
    // Nothing of the settings is logged (the link may still report its own end).
    QVERIFY(!u.h.statusLog().mid(logBefore.size()).contains(QLatin1String("Setting")));
    QCOMPARE(u.writes(), 0);
    // The constructor put the region in cell 1 for both kinds of unit, so this one comparison
    // holds for every row.
    QCOMPARE(u.unit->radioState().storage.value(1), QByteArray(1, char(region)));
}

// On a link to the radio module alone the worker carries out both requests itself.
void TestSettingsRegion::radioModuleAlone()
{
    SettingsUnit u(0, 2, 13);
    QVERIFY(startModuleAlone(u));
    u.press("region");
    QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(u.h.answerer.boxes.first().title, QStringLiteral("Device Region Setting"));
    QCOMPARE(u.h.answerer.boxes.first().kind, QStringLiteral("information"));
    QVERIFY(!u.busy->isVisible());
    // The last class is taken because the rejected model question may stand earlier in the list.
    const QString regionDialog = u.h.answerer.dialogClasses.last();
    const QByteArray stored = u.unit->radioState().storage.value(1);
    // The expected value depends on which dialog came up: the first entry is 4 in Configuration
    // and 10 in the other. Both differ from the starting 13, so either proves a write, and a
    // failure prints the dialog with the stored byte.
    QVERIFY2(stored == QByteArray(1, char(regionDialog == QLatin1String("Configuration") ? 4 : 10)),
             qPrintable(regionDialog + QStringLiteral(" stored ") + QString::fromLatin1(stored.toHex())));

    QCOMPARE(regionDialog, QStringLiteral("Configuration"));  // no model: second generation

    // Without a model the worker has no channel cell to read, so the value check holds.
    u.h.answerer.boxes.clear();
    u.unit->clearLogs();
    // Earlier dialogs stay in the list, so the count is kept and compared after the press; an
    // unchanged count means the channels dialog never opened.
    const int dialogs = u.h.answerer.dialogClasses.size();
    u.press("channels");
    QCOMPARE(u.h.answerer.boxes.size(), 1);
    QCOMPARE(u.h.answerer.boxes.first().text, QStringLiteral("Error - Couldn't read settings. Please try again"));
    QCOMPARE(u.h.answerer.dialogClasses.size(), dialogs);
    QCOMPARE(u.writes(), 0);
}

void TestSettingsRegion::radioModuleFailureNamesItsStep_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << int(RadioRule::Nak);
    QTest::newRow("unanswered") << int(RadioRule::Silence);
}

// The box keeps its text; the status log names the write that failed after the box's line.
void TestSettingsRegion::radioModuleFailureNamesItsStep()
{
    QFETCH(int, kind);

    SettingsUnit u(0, 2, 13);
    QVERIFY(startModuleAlone(u));
    RadioRule rule;
    rule.kind = RadioRule::Kind(kind);
    rule.cell = 1;
    u.unit->scriptRadio(RadioStorageSet, rule);
    u.press("region");

    QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(u.h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(u.h.answerer.boxes.first().text, QStringLiteral("Error - Failed to apply setting!"));
    const QString log = u.h.statusLog();
    // The two literals join into one string, so the step must be the very next line after the
    // failure and not just somewhere in the log.
    QVERIFY2(log.contains(QStringLiteral("Device Region Setting - Failed to apply Setting.\n"
                                         "Region: storage cell 0x01 write not confirmed\n")),
             qPrintable(log.right(400)));
    // The write was refused or left unanswered, so the cell must still hold the starting region
    // 13.
    QCOMPARE(u.unit->radioState().storage.value(1), QByteArray(1, char(13)));
}

void TestSettingsRegion::fortyMhzRowsOverATwentyMhzRead_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::addColumn<int>("untick");
    QTest::addColumn<QByteArray>("list");  // API id 359 as the unit received it

    // 5310 MHz is 5300 and 5320; 5795 MHz is 5785 and 5805 (MHz x 10, little-endian).
    QTest::newRow("956, 5310 MHz off") << ApiTx956 << 3 << hex("01 08CF D0CF");
    QTest::newRow("966, 5795 MHz off") << ApiTx966 << 10 << hex("01 FAE1 C2E2");
}

// A model whose request always carries 40 MHz, on a unit that reports 20 MHz: the
// dialog shows the 40 MHz channels, and the row unticked is the pair the unit gets.
void TestSettingsRegion::fortyMhzRowsOverATwentyMhzRead()
{
    QFETCH(quint32, identity);
    QFETCH(int, untick);
    QFETCH(QByteArray, list);

    SettingsUnit u(identity, 1, 10, 1);
    QStringList rows;
    DialogAnswerer::DialogAction action;
    action.untick = {untick};
    const auto answer = DialogAnswerer::act(action);
    // The row texts are collected before the answer is given, because answering unticks the row
    // and closes the dialog. The lambda holds rows and answer by reference, so both must live as
    // long as dialogs can appear.
    u.h.answerer.onDialog = [&](QDialog* dialog) {
        auto* table = dialog->findChild<QTableWidget*>();
        for (int row = 0; table && row < table->rowCount(); ++row)
            rows << table->item(row, 0)->text();
        answer(dialog);
    };
    u.start();
    QVERIFY(u.settingsRead());
    u.unit->clearLogs();
    u.press("channels");
    QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(u.h.answerer.boxes.first().kind, QStringLiteral("information"));

    const QString dfs = QStringLiteral(" MHz    (DFS)");
    QCOMPARE(rows, (QStringList{"5190 MHz", "5230 MHz", "5270" + dfs, "5310" + dfs, "5510" + dfs, "5550" + dfs,
                                "5590" + dfs, "5630" + dfs, "5670" + dfs, "5755 MHz", "5795 MHz"}));
    QList<QByteArray> lists;
    for (const QByteArray& frame : u.unit->radioFrames()) {
        // Byte 2 of a frame is the command and byte 3 the payload length, with the payload from
        // byte 4. A frame too short to have a length gives an empty payload, which the size test
        // below rejects.
        const QByteArray payload = frame.mid(4, frame.size() > 3 ? quint8(frame.at(3)) : 0);
        if (frame.size() > 4 && quint8(frame.at(2)) == RadioApi && payload.size() >= 3 && quint8(payload.at(0)) == 1
            && (quint8(payload.at(1)) | (quint8(payload.at(2)) << 8)) == 359)
            lists << payload.mid(3);
    }
    QCOMPARE(lists, QList<QByteArray>{list});
    QString got;
    // The first byte of the list is sent but is not part of what id 363 returns, so it is cut off
    // before comparing. Bandwidth 00 shows that the reported 20 MHz was replaced.
    QVERIFY2(stateMatches(u, "a93=00;a363=" + QString::fromLatin1(list.mid(1).toHex()), &got), qPrintable(got));
}

// An event is due once the dialog opens, so Cancel counts like OK, while a missing link or an
// unread value gives none. The region label follows what the unit reported: 4 and 10 are USA, 3 is
// Europe, 17 is Japan. Rows expecting 0 still name the event to search for.
void TestSettingsRegion::usageEvents_data()
{
    QTest::addColumn<quint32>("identity");
    QTest::addColumn<int>("region");
    QTest::addColumn<bool>("consent");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("press");  // "OK", "cancel", "unread", "no link"
    QTest::addColumn<int>("events");
    QTest::addColumn<QByteArray>("event");

    const QByteArray usaRegion = "ec=Configuration&ea=Edit Region&el=USA";
    const QByteArray channels = "ec=Configuration&ea=Edit Channels";
    QTest::newRow("consent, region 10, OK") << ApiTx << 10 << true << "region" << "OK" << 1 << usaRegion;
    QTest::newRow("consent, region 4, Cancel") << SecondGenTx << 4 << true << "region" << "cancel" << 1 << usaRegion;
    QTest::newRow("consent, region 3, OK") << SecondGenTx << 3 << true << "region" << "OK" << 1
                                           << QByteArray("ec=Configuration&ea=Edit Region&el=Europe");
    QTest::newRow("consent, region 17, Cancel") << ApiTx << 17 << true << "region" << "cancel" << 1
                                                << QByteArray("ec=Configuration&ea=Edit Region&el=Japan");
    QTest::newRow("consent, region unread") << ApiTx << 10 << true << "region" << "unread" << 0 << usaRegion;
    QTest::newRow("consent, region, no link") << ApiTx << 10 << true << "region" << "no link" << 0 << usaRegion;
    QTest::newRow("no consent, region") << ApiTx << 10 << false << "region" << "OK" << 0 << usaRegion;
    QTest::newRow("consent, channels, OK") << ApiTx << 10 << true << "channels" << "OK" << 1 << channels;
    QTest::newRow("consent, channels, Cancel") << SecondGenTx << 4 << true << "channels" << "cancel" << 1 << channels;
    QTest::newRow("consent, channels unread") << SecondGenTx << 4 << true << "channels" << "unread" << 0 << channels;
    QTest::newRow("consent, channels, no link") << SecondGenTx << 4 << true << "channels" << "no link" << 0 << channels;
    QTest::newRow("no consent, channels") << SecondGenTx << 4 << false << "channels" << "cancel" << 0 << channels;
}

void TestSettingsRegion::usageEvents()
{
    QFETCH(quint32, identity);
    QFETCH(int, region);
    QFETCH(bool, consent);
    QFETCH(QString, button);
    QFETCH(QString, press);
    QFETCH(int, events);
    QFETCH(QByteArray, event);

    // Declared before the unit, so it is destroyed after the window and stays up for as long as
    // the window can post.
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("POST", "/collect", TestHttpServer::Response::ok());
    SettingsUnit u(identity, 1, region, -1, consent);
    storeAnalyticsSetting(QStringLiteral("AnalyticsUrl"), server.url(QStringLiteral("/collect")).toString());
    DialogAnswerer::DialogAction action;
    action.ok = press == QLatin1String("OK");
    if (button == QLatin1String("channels"))
        action.untick = {0};
    u.h.answerer.onDialog = DialogAnswerer::act(action);
    if (press == QLatin1String("unread")) {
        RadioRule rule;
        const bool api = identity == ApiTx;
        rule.apiId = api ? (button == QLatin1String("region") ? 87 : 363) : -1;
        rule.cell = api ? -1 : (button == QLatin1String("region") ? 1 : 0x7F);
        u.unit->scriptRadio(api ? quint8(RadioApi) : quint8(RadioStorageGet), rule);
    }
    u.start();
    auto* analytics = u.h.window->findChild<googleAnalytics*>();
    QVERIFY(analytics);
    QVERIFY(press == QLatin1String("unread") ? u.passDone() : u.settingsRead());
    if (press == QLatin1String("no link")) {
        u.unit->unplug();
        QVERIFY(u.h.waitFor([&] { return u.h.statusLog().contains("Connection Status - Disconnected from Vantrel device.\n"); }));
    }
    u.press(button);
    // Only OK leads to a result box to wait for; after Cancel or a stopped press nothing more is
    // due on screen.
    if (press == QLatin1String("OK"))
        QVERIFY(u.h.waitFor([&] { return !u.h.answerer.boxes.isEmpty(); }, 60000));
    // Every event posted so far has had its answer.
    QVERIFY(u.h.waitFor([&] { return analytics->outstandingReplies() == 0; }));

    // Counts requests whose body contains the text, not occurrences within a body. The bytes are
    // matched as posted, spaces included.
    auto count = [&](const QByteArray& action) {
        int n = 0;
        for (const TestHttpServer::Request& request : server.requests())
            n += request.body.contains(action) ? 1 : 0;
        return n;
    };
    QCOMPARE(count(event), events);
    // Nothing else from this press, and no event of the other button.
    QCOMPARE(count("ea=Edit Region") + count("ea=Edit Channels"), events);
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSettingsRegion)
#include "tst_settingsregion.moc"
