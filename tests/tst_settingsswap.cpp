// The Settings tab's dialogs when the unit goes away or another takes its place while
// a dialog is open: the real window and worker on the simulated bus, two units, and
// what each of them received.

#include "pyloids.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "swapbench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <atomic>

using namespace sim;

namespace {

enum Button { Region, Channels, Name, Quality, Broadcast, Fan, AudioPhase };

const char* slotOf(Button button)
{
    switch (button) {
    case Region: return "on_selectRegionButton_clicked";
    case Channels: return "on_selectFreqChannelsButton_clicked";
    case Name: return "on_setTxNameButton_clicked";
    case Quality: return "on_setHighQualityModeButton_clicked";
    case Broadcast: return "on_setBroadcastModeButton_clicked";
    case Fan: return "on_selectFanModeButton_clicked";
    case AudioPhase: return "on_setAudioPhaseButton_clicked";
    }
    return "";
}

constexpr quint32 Tx951 = 951u * 100000u + 5;
constexpr quint32 Tx986 = 986u * 100000u + 7;
constexpr quint32 Tx1994 = 1994u * 100000u + 9;
constexpr quint32 Rx725 = 725u * 100000u + 3;
constexpr quint32 LibraryTx2521 = 2521u * 100000u + 11;

ControllerState stateOf(quint32 serial)
{
    ControllerState state;
    state.serial = serial;
    state.revision = serial / 100000u == 725 ? 3 : 1;
    state.fanMode = 2;
    state.audioPhase = 1;
    return state;
}

RadioState radioOf()
{
    RadioState radio;
    radio.storage[1] = QByteArray(1, char(3));  // Europe on a second-generation unit
    radio.api[87] = QByteArray(1, char(10));    // USA on a radio-API unit
    return radio;
}

int u16(const QByteArray& bytes, int at)
{
    return quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8);
}

// The radio API ids that change a setting: quality, broadcast, region, channel option,
// name, band and channel list.
bool isSettingId(int id)
{
    return id == 75 || id == 78 || id == 88 || id == 103 || id == 345 || id == 358 || id == 359;
}

// Every settings write the unit received: storage cells, the name field, the radio API
// ids of the settings (behind the controller or on a library unit's chip), and the
// controller's fan and audio phase commands with a value.
QStringList settingsWrites(SimUnit* unit)
{
    QStringList out;
    for (const QByteArray& frame : unit->radioFrames()) {
        if (frame.size() < 4)
            continue;
        const quint8 command = quint8(frame.at(2));
        const QByteArray payload = frame.mid(4, quint8(frame.at(3)));
        if (command == RadioStorageSet || command == RadioMemoryWrite)
            out << QStringLiteral("radio %1 %2").arg(command, 0, 16).arg(QString::fromLatin1(payload.toHex()));
        if (command == RadioApi && payload.size() >= 3 && quint8(payload.at(0)) == 1) {
            const int id = u16(payload, 1);
            if (isSettingId(id))
                out << QStringLiteral("api %1 %2").arg(id).arg(QString::fromLatin1(payload.mid(3).toHex()));
        }
    }
    for (const QByteArray& frame : unit->frames()) {
        if (frame.size() > 5 && (quint8(frame.at(2)) == 3 || quint8(frame.at(2)) == 4)
            && ((quint8(frame.at(3)) << 8) | quint8(frame.at(4))) > 0)
            out << QStringLiteral("controller %1").arg(int(quint8(frame.at(2))));
    }
    for (const QString& request : unit->chip().requests()) {
        const QStringList words = request.split(QLatin1Char(' '));
        if (words.size() >= 2 && words.at(0) == QLatin1String("write") && isSettingId(words.at(1).toInt()))
            out << QStringLiteral("chip %1").arg(request);
    }
    return out;
}

// What the user does in the dialog before pressing OK: one list entry, a name or a row.
struct Choice {
    QString list;
    int index = -1;
    QString name;
    int untickRow = -1;
};

void makeChoice(QDialog* dialog, const Choice& choice)
{
    if (!choice.list.isEmpty()) {
        auto* box = dialog->findChild<QComboBox*>(choice.list);
        if (!box)
            qFatal("no list %s", qPrintable(choice.list));
        box->setCurrentIndex(choice.index);
    }
    if (!choice.name.isNull()) {
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("TxOsdNameLineEdit"));
        if (!edit)
            qFatal("no name field");
        edit->setText(choice.name);
    }
    if (choice.untickRow >= 0) {
        auto* table = dialog->findChild<QTableWidget*>();
        QWidget* cell = table ? table->cellWidget(choice.untickRow, 1) : nullptr;
        QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
        if (!box)
            qFatal("no tick box in row %d", choice.untickRow);
        box->setChecked(false);
    }
}

void pressOk(QDialog* dialog)
{
    auto* apply = dialog->findChild<QPushButton*>(QStringLiteral("applyButton"));
    if (!apply || !apply->isEnabled())
        qFatal("OK is not offered in %s", dialog->metaObject()->className());
    apply->click();
}

// The window on one unit, with a second one ready to take its place.
struct SettingsBench : SwapBench {
    SettingsBench(quint32 firstSerial, quint32 secondSerial)
        : SwapBench(firstSerial, secondSerial, {stateOf, [](RadioState& radio) { radio = radioOf(); }}),
          secondModel(secondSerial ? int(secondSerial / 100000u) : -1)
    {
    }

    // The worker has read the value the button shows (always so for fan and audio phase).
    bool valueKnown(Button button) const
    {
        quint8 known = 0;
        switch (button) {
        case Region: worker()->regionKnown(&known); break;
        case Channels: worker()->channelListKnown(&known); break;
        case Name: worker()->osdNameKnown(&known); break;
        case Quality: worker()->highQualityModeKnown(&known); break;
        case Broadcast: worker()->broadcastModeKnown(&known); break;
        case Fan:
        case AudioPhase: known = 1; break;
        }
        return known != 0;
    }
    // The second unit identified by the worker, its radio answering and the value read:
    // a request handed on now would reach it.
    bool secondReady(Button button) const
    {
        return worker()->modelInfo().model == secondModel && radioReachable() && valueKnown(button);
    }

    // The window has taken the second unit's identity notice.
    bool windowShowsSecond() const { return windowShows(secondSerial); }

    // Started, the first unit's model and side on the window and the button's value read;
    // what the first unit receives and the status log count from here.
    bool ready(Button button)
    {
        h.start();
        busy = h.window->findChild<QProgressDialog*>();
        busy->installEventFilter(&busyShows);
        Ui_updatesdialog* ui = h.window->form();
        QPushButton* shown = button == Fan     ? ui->selectFanModeButton
            : button == Channels              ? ui->selectFreqChannelsButton
            : button == Quality               ? ui->setHighQualityModeButton
            : button == Broadcast             ? ui->setBroadcastModeButton
                                              : ui->setTxNameButton;
        const bool done = h.waitFor([&] {
            if (!shown->isVisibleTo(ui->settingsGroupBox) || !radioReachable() || !valueKnown(button))
                return false;
            if (button == Fan)
                return first->commands().contains(3);
            if (button == AudioPhase)
                return first->commands().contains(4);
            return true;
        }, 60000);
        first->clearLogs();
        logBefore = h.statusLog();
        return done;
    }

    void press(Button button)
    {
        QVERIFY(QMetaObject::invokeMethod(h.window.get(), slotOf(button), Qt::DirectConnection));
    }

    int secondModel;
};

const char* const DisconnectedLine = "Connection Status - Disconnected from Vantrel device.\n";

} // namespace

Q_DECLARE_METATYPE(Button)
Q_DECLARE_METATYPE(Choice)

class TestSettingsSwap : public QObject
{
    Q_OBJECT

private slots:
    void closedWhileOpen_data();
    void closedWhileOpen();
    void okAfterTheUnitWent_data();
    void okAfterTheUnitWent();
    // Apart, so that each stays well inside Qt Test's time for one function on a busy machine.
    void windowHeldAcrossSwapToSameModel_data() { addWindowHeldRows(true); }
    void windowHeldAcrossSwapToSameModel() { okWithTheWindowHeldAcrossTheSwap(); }
    void windowHeldAcrossSwapToAnotherModel_data() { addWindowHeldRows(false); }
    void windowHeldAcrossSwapToAnotherModel() { okWithTheWindowHeldAcrossTheSwap(); }

private:
    void expectNothingApplied(SettingsBench& b, Button button, const QString& dialogClass);
    static void addWindowHeldRows(bool sameModel);
    void okWithTheWindowHeldAcrossTheSwap();
};

namespace {

void addButtonColumns()
{
    QTest::addColumn<Button>("button");
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("second");  // 0: the first unit is only unplugged
    QTest::addColumn<QString>("dialogClass");
    QTest::addColumn<Choice>("choice");
}

struct ButtonRow {
    const char* name;
    Button button;
    quint32 first, second;
    const char* dialogClass;
    Choice choice;
};

// Each settings dialog, on a unit it is opened for, with a unit it must not reach.
const ButtonRow ButtonRows[] = {
    {"region 951 -> 986", Region, Tx951, Tx986, "Configuration", {"countryComboBox", 0, {}, -1}},
    {"region 986 -> 951", Region, Tx986, Tx951, "apiconfiguration", {"apiCountryComboBox", 2, {}, -1}},
    {"channels 986 -> 951", Channels, Tx986, Tx951, "ConfigFreqChannelsDialog", {{}, -1, {}, 0}},
    {"channels 951 -> 986", Channels, Tx951, Tx986, "ConfigFreqChannelsDialog", {{}, -1, {}, 0}},
    {"name 986 -> 951", Name, Tx986, Tx951, "osdnamedialog", {{}, -1, QStringLiteral("Cam B"), -1}},
    {"API quality 986 -> 951", Quality, Tx986, Tx951, "apihighqualitymodedialog", {"apihighQualityModeComboBox", 1, {}, -1}},
    {"quality 951 -> 986", Quality, Tx951, Tx986, "highqualitymodedialog", {"highQualityModeComboBox", 1, {}, -1}},
    {"broadcast 986 -> 1994", Broadcast, Tx986, Tx1994, "uplinkmodedialog", {"uplinkModeComboBox", 1, {}, -1}},
    {"fan 725 -> 951", Fan, Rx725, Tx951, "FanControlDialog", {"fanCtrlComboBox", 0, {}, -1}},
    {"audio phase 951 -> 986", AudioPhase, Tx951, Tx986, "AudioPhaseControlDialog", {"audioPhaseCtrlComboBox", 2, {}, -1}},
};

void addButtonRows(bool withUnplugged)
{
    for (const ButtonRow& r : ButtonRows) {
        QTest::newRow(r.name) << r.button << r.first << r.second << QString::fromLatin1(r.dialogClass) << r.choice;
        if (withUnplugged)
            QTest::addRow("%s, unplugged", r.name)
                << r.button << r.first << quint32(0) << QString::fromLatin1(r.dialogClass) << r.choice;
    }
}

} // namespace

// Nothing requested, nothing busy, no box, no settings line, and neither unit written.
void TestSettingsSwap::expectNothingApplied(SettingsBench& b, Button button, const QString& dialogClass)
{
    // The answerer notes the dialog at each look while it stays open.
    QStringList classes = b.h.answerer.dialogClasses;
    classes.removeDuplicates();
    QCOMPARE(classes, QStringList{dialogClass});
    {
        QMutexLocker lock(&b.worker()->mutex);
        QCOMPARE(b.worker()->settingRequests, quint64(0));
    }
    QCOMPARE(b.busyShows.shown, 0);
    QVERIFY(!b.busy->isVisible());
    // What the worker still reports of the swap may come in; nothing of a setting does.
    if (b.second)
        QVERIFY(b.h.waitFor([&] { return b.secondReady(button); }, 60000));
    else
        QVERIFY(b.h.waitFor([&] { return b.h.statusLog().contains(QLatin1String(DisconnectedLine)); }));
    QVERIFY(b.h.answerer.boxes.isEmpty());
    const QString newLog = b.h.statusLog().mid(b.logBefore.size());
    QVERIFY2(!newLog.contains(QLatin1String("Setting")), qPrintable(b.h.statusLog()));
    // The user is told once why the choice went nowhere.
    QCOMPARE(newLog.count(QLatin1String("Connection Status - The unit changed; nothing was sent.\n")), 1);
    QCOMPARE(settingsWrites(b.first), QStringList());
    if (b.second)
        QCOMPARE(settingsWrites(b.second), QStringList());
}

void TestSettingsSwap::closedWhileOpen_data()
{
    addButtonColumns();
    addButtonRows(true);
}

// The unit goes while the dialog is open: the dialog closes as if cancelled. Were it
// still open once the window knows, the user's OK would go to whatever is attached.
void TestSettingsSwap::closedWhileOpen()
{
    QFETCH(Button, button);
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(QString, dialogClass);
    QFETCH(Choice, choice);

    SettingsBench b(first, second);
    QVERIFY(b.ready(button));

    QPointer<QDialog> opened;
    bool swapped = false;
    bool okPressed = false;
    int pingsBefore = 0;
    QElapsedTimer sinceSwap;
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        if (!opened) {
            opened = dialog;
            makeChoice(dialog, choice);
            // A notice about the same unit, and a few passes of the worker's loop, keep it open.
            b.h.window->deviceInfoChanged(qlonglong(DeviceInfoBits::Model | DeviceInfoBits::Side));
            pingsBefore = b.first->commands().count(CmdPing);
            return;
        }
        if (dialog != opened.data()) {
            dialog->reject();
            return;
        }
        if (!swapped) {
            if (b.first->commands().count(CmdPing) < pingsBefore + 3)
                return;
            swapped = true;
            b.swap();
            sinceSwap.start();
            return;
        }
        // Still open: OK once the window has heard of the change (or after a long while).
        const bool known = b.h.statusLog().contains(QLatin1String(DisconnectedLine))
            && (!b.second || (b.secondReady(button) && b.windowShowsSecond()));
        if (!known && sinceSwap.elapsed() < 30000)
            return;
        okPressed = true;
        auto* apply = dialog->findChild<QPushButton*>(QStringLiteral("applyButton"));
        if (apply && apply->isEnabled())
            apply->click();
        else
            dialog->reject();
    };
    b.press(button);

    QVERIFY(opened);
    QVERIFY(swapped);
    QVERIFY(!opened->isVisible());
    QCOMPARE(opened->result(), int(QDialog::Rejected));
    QVERIFY(!okPressed);
    expectNothingApplied(b, button, dialogClass);
}

void TestSettingsSwap::okAfterTheUnitWent_data()
{
    addButtonColumns();
    addButtonRows(false);
    QTest::newRow("region 951, unplugged") << Region << Tx951 << quint32(0) << "Configuration"
                                           << Choice{"countryComboBox", 0, {}, -1};
    QTest::newRow("channels 986, unplugged") << Channels << Tx986 << quint32(0) << "ConfigFreqChannelsDialog"
                                             << Choice{{}, -1, {}, 0};
}

// OK pressed after the worker has moved on but before its notice reaches the window:
// the slot sees for itself that the unit is not the one it opened the dialog for.
void TestSettingsSwap::okAfterTheUnitWent()
{
    QFETCH(Button, button);
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(QString, dialogClass);
    QFETCH(Choice, choice);

    SettingsBench b(first, second);
    QVERIFY(b.ready(button));

    bool moved = false;
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        makeChoice(dialog, choice);
        b.swap();
        // The worker's own view, not the window's: its notices wait in the queue.
        moved = waitWithoutEvents([&] {
            return b.second ? b.worker()->modelInfo().model == b.secondModel && b.worker()->isConnected()
                            : !b.worker()->isConnected();
        });
        pressOk(dialog);
    };
    b.press(button);

    QVERIFY(moved);
    expectNothingApplied(b, button, dialogClass);
}

// Every settings dialog and the library region dialog, the next unit of the same model
// (another serial) or of another model.
void TestSettingsSwap::addWindowHeldRows(bool sameModel)
{
    addButtonColumns();
    const ButtonRow libraryRegion = {"library region 2521 -> 986", Region, LibraryTx2521, Tx986, "ostraconfiguration",
                                     {"ostraCountryComboBox", 1, {}, -1}};
    QList<ButtonRow> rows(std::begin(ButtonRows), std::end(ButtonRows));
    rows << libraryRegion;
    for (const ButtonRow& r : rows) {
        const QByteArray name(r.name);
        if (sameModel)
            QTest::addRow("%s -> %u", name.left(name.indexOf(" ->")).constData(), r.first / 100000u)
                << r.button << r.first << r.first + 1 << QString::fromLatin1(r.dialogClass) << r.choice;
        else
            QTest::newRow(r.name) << r.button << r.first << r.second << QString::fromLatin1(r.dialogClass) << r.choice;
    }
}

// OK pressed when the window has not run since the dialog opened, while the worker
// dropped the unit and linked the next one and has yet to read who that is.
void TestSettingsSwap::okWithTheWindowHeldAcrossTheSwap()
{
    QFETCH(Button, button);
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(QString, dialogClass);
    QFETCH(Choice, choice);

    SettingsBench b(first, second);
    QVERIFY(b.ready(button));

    // The worker links a unit it finds by pinging it. With the clock stopped there, it
    // keeps the new link and reads nothing of the unit until it is woken or the clock runs.
    std::atomic<bool> pinged{false};
    b.second->onFrame(CmdPing, 1, [&] {
        b.h.clock.hold();
        pinged = true;
    });
    bool linked = false;
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        makeChoice(dialog, choice);
        b.swap();
        linked = waitWithoutEvents([&] { return pinged && b.worker()->isConnected(); });
        pressOk(dialog);
    };
    b.press(button);
    b.h.clock.release();

    QVERIFY(linked);
    expectNothingApplied(b, button, dialogClass);
}

QTEST_MAIN(TestSettingsSwap)
#include "tst_settingsswap.moc"
