// The fan mode, audio phase, display name, quality and broadcast buttons of the
// Settings tab, end to end: the real window and worker on a simulated unit, from the
// press to what the unit received and what the user saw.

#include "queuedspy.h"
#include "host/eventmanager.h"
#include "host/linkbinding.h"
#include "host/ostrahandle.h"
#include "linklibrary.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QProgressDialog>
#include <QtTest>

#include <memory>

using namespace sim;

namespace {

// The kind picks the serial number Bench gives the simulated unit, and it later tells received()
// which route to search for the write. RadioAlone is the odd one: it gets no controller, so no
// serial applies.
enum UnitKind {
    FanRx725,        // first generation receiver whose controller has a fan
    SecondGenTx951,  // storage cells and the 0x1C name write
    ApiTx986,        // radio API ids
    ApiTx1994,
    LibraryTx2521,   // reached through the link library
    RadioAlone,      // the bare radio module
};

// One value selects the slot to press, the texts expected in boxes and log, and the value ready()
// waits for. A new button needs a case in slotOf(), ready(), received() and successOf().
enum Button { Fan, AudioPhase, Name, Quality, Broadcast };

// The slot is looked up by this string at run time. If a slot is renamed in the window, the code
// still compiles and press() reports the failure. The same strings also serve as data row names.
const char* slotOf(Button button)
{
    switch (button) {
    case Fan: return "on_selectFanModeButton_clicked";
    case AudioPhase: return "on_setAudioPhaseButton_clicked";
    case Name: return "on_setTxNameButton_clicked";
    case Quality: return "on_setHighQualityModeButton_clicked";
    case Broadcast: return "on_setBroadcastModeButton_clicked";
    }
    return "";
}

// The radio frames (AA BB cmd L payload xor) of `command`, as their payloads.
QList<QByteArray> radioPayloads(const SimUnit* unit, quint8 command)
{
    // The length byte counts the payload alone, so the closing xor is left out and is not checked
    // here. For AA BB 03 04 01 59 01 01 xor the result is 01 59 01 01. The size test makes bytes 2
    // and 3 readable, and mid() cuts a payload that is shorter than its length says.
    QList<QByteArray> out;
    for (const QByteArray& frame : unit->radioFrames()) {
        if (frame.size() >= 4 && quint8(frame.at(2)) == command)
            out.append(frame.mid(4, quint8(frame.at(3))));
    }
    return out;
}

// Low byte first: 59 01 gives 0x0159, which is 345. The casts to quint8 stop bytes from 0x80 up
// being sign-extended. The caller must have checked that both bytes exist.
int u16(const QByteArray& bytes, int at)
{
    return quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8);
}

// The values written under one API id.
QList<QByteArray> apiSets(const SimUnit* unit, int id)
{
    // Only payloads whose first byte is 1 count as sets. The next two bytes are the id and the
    // rest is the value, so 01 4B 00 01 is the value 01 under id 75.
    QList<QByteArray> out;
    for (const QByteArray& p : radioPayloads(unit, 0x03)) {
        if (p.size() >= 3 && quint8(p.at(0)) == 1 && u16(p, 1) == id)
            out.append(p.mid(3));
    }
    return out;
}

// The controller frames (12 34 cmd lenH lenL payload) of `command` that carry a value.
QList<QByteArray> controllerWrites(const SimUnit* unit, quint8 command)
{
    // The length is high byte first here, the reverse of u16(). 12 34 03 00 01 00 gives n = 1 and
    // the payload 00. Frames of the same command without a payload are skipped, so a bare command
    // is not counted as a write.
    QList<QByteArray> out;
    for (const QByteArray& frame : unit->frames()) {
        if (frame.size() > 5 && quint8(frame.at(2)) == command) {
            const int n = (quint8(frame.at(3)) << 8) | quint8(frame.at(4));
            if (n > 0)
                out.append(frame.mid(5, n));
        }
    }
    return out;
}

// The zero written in the literal is part of the array, which makes it 8 bytes long. received()
// compares the chip's name with this value to see whether a write happened, so a test that writes
// this same name back would look as if nothing had been sent.
const QByteArray InitialLibraryName = QByteArrayLiteral("PYLO TX\0");
const char* const RadioLinkLine = "Connection Status - Connected to Vantrel device via Radio 1.\n";

// The window on one simulated unit; library units get the real link library.
struct Bench
{
    explicit Bench(UnitKind kind, const std::function<void(ControllerState&, RadioState&)>& setUp = {})
        : kind(kind)
    {
        // These are filled in before the unit exists, so what setUp changes is already there when
        // the window first reads the unit.
        ControllerState state;
        RadioState radio;
        switch (kind) {
        case FanRx725: state.serial = 725u * 100000u + 3; state.revision = 3; break;
        // The serial divided by 100000 gives the number in the kind's name: 95100005 / 100000 =
        // 951.
        case SecondGenTx951: state.serial = 951u * 100000u + 5; break;
        case ApiTx986: state.serial = 986u * 100000u + 5; break;
        case ApiTx1994: state.serial = 1994u * 100000u + 5; break;
        case LibraryTx2521: state.serial = 2521u * 100000u + 5; break;
        case RadioAlone: break;
        }
        // This runs after the serial is chosen, so a test may override it. For RadioAlone only the
        // changes to the radio state have an effect, because the controller state is not handed to
        // the bus.
        if (setUp)
            setUp(state, radio);
        if (kind == LibraryTx2521) {
            // The link library is reached through free functions and a global, not through the
            // harness, so whatever an earlier bench left there is set back before the library is
            // bound to this bench's bus and clock.
            setUsbTransport(&h.bus);
            ostraEventManager().setAbortLatch(false);
            ostraDeviceType.store(0);
            bindLinkLibrary(h.clock.library());
            library = true;
        }
        if (kind == RadioAlone) {
            unit = h.bus.addRadioModule();
        } else {
            unit = h.bus.addController(state);
        }
        unit->setRadioState(radio);
        if (kind == LibraryTx2521) {
            unit->chip().setSide(1);
            unit->chip().setMrnVersion(QByteArray::fromHex("04010900"));
            unit->chip().setValue(346, InitialLibraryName);
        }
    }
    // The order matters. The window goes first, while the transport and clock its worker runs on
    // are still bound. Then the library lets go of them, because h, which owns the bus and the
    // clock, is destroyed only after this body and would leave dangling pointers behind.
    ~Bench()
    {
        h.window.reset();
        if (library) {
            resetLinkLibrary();
            ostraSetClock(nullptr);
            setUsbTransport(nullptr);
        }
    }

    PyloCommsThread* worker() const { return h.window->worker(); }
    // Takes the first progress dialog found anywhere below the window. It relies on one existing
    // from the start, since first() must not be called on an empty list.
    QProgressDialog* busy() const { return h.window->findChildren<QProgressDialog*>().first(); }

    // Started, the radio's version known, the value of `button` read and the button
    // (or for the hidden audio phase button the name button) on the Settings tab.
    bool ready(Button button)
    {
        h.start();
        Ui_updatesdialog* ui = h.window->form();
        QPushButton* shown = button == Fan ? ui->selectFanModeButton
            : button == Quality           ? ui->setHighQualityModeButton
            : button == Broadcast         ? ui->setBroadcastModeButton
                                          : ui->setTxNameButton;
        // The conditions are polled together, and a failed one is simply tried again on the next
        // round. A false result means that one of them was never met in time, so callers wrap this
        // in QVERIFY.
        return h.waitFor([&] {
            // isVisibleTo() asks whether the button would show if the group box did, so the
            // Settings tab need not be the current one.
            if (kind != RadioAlone && !shown->isVisibleTo(ui->settingsGroupBox))
                return false;
            // The order guards the index: at(0) is reached only when the list has an entry. A
            // first entry of 0 counts as a version not known yet.
            if (!worker()->isConnected() || worker()->radioInfo().isEmpty() || worker()->radioInfo().at(0) == 0)
                return false;
            // The window has taken the link's notice (and asked for the model) before the press.
            if (kind == RadioAlone && !h.statusLog().contains(QLatin1String(RadioLinkLine)))
                return false;
            // Set to 0 anew on each poll, so an answer from an earlier round cannot carry over.
            quint8 known = 0;
            switch (button) {
            // The value the dialog opens on is the worker's once it has the answer,
            // not once the unit has the command.
            case Fan: return kind != FanRx725 || valueRead(&PyloCommsThread::fanModeRead);
            case AudioPhase: return kind == RadioAlone || valueRead(&PyloCommsThread::audioPhaseRead);
            case Name: worker()->osdNameKnown(&known); break;
            case Quality: worker()->highQualityModeKnown(&known); break;
            case Broadcast: worker()->broadcastModeKnown(&known); break;
            }
            // On the bare module these values stay unread, and radioModuleAlone() presses the
            // button in just that state. Waiting for them there would run into the time limit.
            return known != 0 || kind == RadioAlone;
        }, 60000);
    }

    // The flag is passed as a pointer to member so that one function serves both controller
    // values. It is read under the worker's mutex because the worker runs on its own thread.
    bool valueRead(bool PyloCommsThread::*read)
    {
        QMutexLocker lock(&worker()->mutex);
        return worker()->*read;
    }

    // The slot runs to its end inside this call, including any dialog it opens, so
    // answerer.onDialog must be set beforehand. Clearing the boxes first makes later counts cover
    // this press alone. A failed QVERIFY only leaves press(); the calling test records the failure
    // and goes on.
    void press(Button button)
    {
        h.answerer.boxes.clear();
        QVERIFY(QMetaObject::invokeMethod(h.window.get(), slotOf(button), Qt::DirectConnection));
    }

    // What the unit received for `button`, one entry a write.
    QList<QByteArray> received(Button button) const
    {
        const bool api = kind == ApiTx986 || kind == ApiTx1994;
        switch (button) {
        case Fan: return controllerWrites(unit, 3);
        case AudioPhase: return controllerWrites(unit, 4);
        case Quality:
            if (api)
                return apiSets(unit, 75);
            {
                QList<QByteArray> out;
                // The payload starts with the cell number, low byte first, and the value follows:
                // 7C 00 01 gives 01.
                for (const QByteArray& p : radioPayloads(unit, 0x8B))
                    if (p.size() >= 2 && u16(p, 0) == 0x7C)
                        out.append(p.mid(2));
                return out;
            }
        case Broadcast: return apiSets(unit, 78);
        case Name:
            // The chip holds only the present value and no list of writes. So the result has at
            // most one entry, and two writes in a row look like one.
            if (kind == LibraryTx2521) {
                const QByteArray now = unit->chip().value(346);
                return now == InitialLibraryName ? QList<QByteArray>() : QList<QByteArray>{now};
            }
            if (api)
                return apiSets(unit, 345);
            {
                QList<QByteArray> out;
                // The first two bytes must be 50 30, low byte first, and the name starts at byte
                // 4. The size test also lets through a write with an empty name part, which then
                // appears as an empty entry.
                for (const QByteArray& p : radioPayloads(unit, 0x1C))
                    if (p.size() >= 4 && u16(p, 0) == 0x3050)
                        out.append(p.mid(4));
                return out;
            }
        }
        return {};
    }

    UnitKind kind;
    WindowHarness h;
    SimUnit* unit = nullptr;
    // Set once the library is bound, so that the destructor undoes the binding only where the
    // constructor made it.
    bool library = false;
};


using Action = DialogAnswerer::DialogAction;

// The key is the combo box's object name, the same string the tests pass to findChild().
Action choose(const QString& list, int index)
{
    Action a;
    a.choose.insert(list, index);
    return a;
}

Action typeName(const QString& text)
{
    Action a;
    a.type.insert(QStringLiteral("TxOsdNameLineEdit"), text);
    return a;
}

// What one press should leave behind: the log line of the request, the kind, title and text of the
// box, and the log line of the answer. The log lines keep their line end, which notApplied() uses
// to check what comes directly after.
struct Outcome {
    QString requestLine;
    QString box;
    QString title;
    QString text;
    QString answerLine;
};

// The texts are compared letter by letter with what the user sees, so differences in capitals
// between the buttons are deliberate test data and must not be evened out.
Outcome successOf(Button button)
{
    const QString restarts = QStringLiteral("Setting changed successfully. Your device will restart now.");
    switch (button) {
    case Fan:
        return {"Device Settings - applying new fan operation mode setting.\n", "information", "Device Fan Mode Setting",
                "Setting changed successfully.", "Device Fan Mode Setting - Action request succeeded.\n"};
    // The answer line has two spaces before "Setting" while the title has one. failureOf() builds
    // its line from the title, so the failure line has a single space.
    case AudioPhase:
        return {"Device Settings - Applying new Audio Phase Detection setting.\n", "information",
                "Device Audio Phase Detection Setting",
                "Setting changed successfully. You will need to power cycle Vantrel device before the settings will take effect.",
                "Device Audio Phase Detection  Setting - Action request succeeded.\n"};
    case Name:
        return {"Device Settings - Applying new Tx Osd name setting.\n", "information", "Device TX OSD Name Setting",
                restarts, "Device TX OSD Name Setting - Action request succeeded.\n"};
    case Quality:
        return {"Device Settings - Applying new Quality setting.\n", "information", "Device High Quality Setting",
                restarts, "Device High Quality Setting - Action request succeeded.\n"};
    case Broadcast:
        return {"Device Settings - Applying new uplink mode setting.\n", "information", "Device Broadcasting Setting",
                restarts, "Device Broadcasting Setting - Action request succeeded.\n"};
    }
    return {};
}

// Request line and title are the same as on success; only the outcome differs. The fan button
// reports failure in an information box, the others in a warning. For the fan the answer line
// becomes "Device Fan Mode Setting - Failed to apply Setting."
Outcome failureOf(Button button)
{
    Outcome o = successOf(button);
    o.box = button == Fan ? "information" : "warning";
    o.text = "Error - Failed to apply setting!";
    o.answerLine = o.title + " - Failed to apply Setting.\n";
    return o;
}

// Runs the busy dialog road to its answer: the busy dialog as the slot leaves it, one
// box, the busy dialog closed and the two log lines in order.
void expectAnswer(Bench& b, const Outcome& want)
{
    // Call this directly after press(). The busy dialog is expected to be still open, and a wait
    // in between could let the answer arrive and close it.
    QProgressDialog* busy = b.busy();
    QVERIFY(busy->isVisible());
    QCOMPARE(busy->windowTitle(), QStringLiteral("Device Settings"));
    QCOMPARE(busy->labelText(), QStringLiteral("Applying changes..."));
    QVERIFY2(b.h.waitFor([&] { return !b.h.answerer.boxes.isEmpty(); }, 60000), qPrintable(b.h.statusLog()));
    // Waited for separately, because the box may be recorded before the busy dialog has closed.
    QVERIFY(b.h.waitFor([&] { return !busy->isVisible(); }));
    QCOMPARE(b.h.answerer.boxes.size(), 1);
    QCOMPARE(b.h.answerer.boxes.first().kind, want.box);
    QCOMPARE(b.h.answerer.boxes.first().title, want.title);
    QCOMPARE(b.h.answerer.boxes.first().text, want.text);
    const QString log = b.h.statusLog();
    const int request = log.indexOf(want.requestLine.trimmed());
    const int answer = log.indexOf(want.answerLine.trimmed());
    QVERIFY2(request >= 0 && answer > request, qPrintable(log));
    // This counts over the whole log, so calling expectAnswer() twice for the same button on one
    // bench would fail here.
    QCOMPARE(log.count(want.requestLine.trimmed()), 1);
}

} // namespace

// QTest keeps row values as QVariants, which needs the types registered for addColumn() and
// QFETCH. The macro specialises a Qt template and so must stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(UnitKind)
Q_DECLARE_METATYPE(Button)

class TestSettingsModes : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs each private slot as a test and finds its rows by the suffix _data. Rename both
    // of a pair together, or the test runs without its rows.
    void applied_data();
    void applied();
    void notApplied_data();
    void notApplied();
    void nothingSent_data();
    void nothingSent();
    void radioModuleAlone_data();
    void radioModuleAlone();
    void fanModeOutsideTheListIsNotSent();
    void refusedNameKeepsTheUnitsName();
    void appliedNameIsReadAgain();
};

void TestSettingsModes::applied_data()
{
    QTest::addColumn<UnitKind>("unit");
    QTest::addColumn<Button>("button");
    QTest::addColumn<QByteArray>("unitName");
    QTest::addColumn<int>("reported");  // fan, audio phase, quality or broadcast mode of the unit; -1 none
    QTest::addColumn<QString>("list");  // the dialog's list and the entry it opens on
    QTest::addColumn<int>("shown");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QByteArray>("sent");

    const QByteArray none;
    // QByteArray(1, 0) is a size and a fill byte: one byte of value 0, not an empty array.
    QTest::newRow("fan 2 -> constant low speed") << FanRx725 << Fan << none << 2 << "fanCtrlComboBox" << 2
                                                 << choose("fanCtrlComboBox", 0) << QByteArray(1, 0);
    QTest::newRow("audio phase -> don't ignore") << SecondGenTx951 << AudioPhase << none << 1
                                                << "audioPhaseCtrlComboBox" << 1
                                                << choose("audioPhaseCtrlComboBox", 2) << QByteArray(1, 2);
    QTest::newRow("quality API -> Balanced") << ApiTx986 << Quality << none << 2 << "apihighQualityModeComboBox" << 2
                                             << choose("apihighQualityModeComboBox", 1) << QByteArray(1, 1);
    // The reported 7 is not in the list, so the dialog falls back to entry 0, and OK without a
    // choice sends 0. The cell row with a reported 2 checks the same for the other quality dialog.
    QTest::newRow("quality API 7 -> Maximum Range") << ApiTx986 << Quality << none << 7
                                                    << "apihighQualityModeComboBox" << 0 << Action() << QByteArray(1, 0);
    QTest::newRow("quality cell -> On") << SecondGenTx951 << Quality << none << 0 << "highQualityModeComboBox" << 0
                                        << choose("highQualityModeComboBox", 1) << QByteArray(1, 1);
    QTest::newRow("quality cell 2 -> Off") << SecondGenTx951 << Quality << none << 2 << "highQualityModeComboBox" << 0
                                           << Action() << QByteArray(1, 0);
    QTest::newRow("broadcast -> On") << ApiTx986 << Broadcast << none << 0 << "uplinkModeComboBox" << 0
                                     << choose("uplinkModeComboBox", 1) << QByteArray(1, 1);
    // Here an unknown value leaves the list without an entry (-1), yet OK is taken and sends 1.
    // The fan dialog behaves differently: see fanModeOutsideTheListIsNotSent().
    QTest::newRow("broadcast 2 -> OK gives 1") << ApiTx986 << Broadcast << none << 2 << "uplinkModeComboBox" << -1
                                               << Action() << QByteArray(1, 1);
    QTest::newRow("broadcast on 1994") << ApiTx1994 << Broadcast << none << 0 << "uplinkModeComboBox" << 0
                                       << choose("uplinkModeComboBox", 1) << QByteArray(1, 1);
    QTest::newRow("name API id 345") << ApiTx986 << Name << QByteArray("PYLO TX") << -1 << "" << 0
                                     << typeName("Cam B") << QByteArray("Cam B").append(QByteArray(5, 0));
    // The field is sent at its full 10 bytes, five letters and five zeros. Sending only the
    // letters could leave the tail "AME9" of the old name standing.
    QTest::newRow("name API, five over nine") << ApiTx986 << Name << QByteArray("LONGNAME9") << -1 << "" << 0
                                              << typeName("ABCDE") << QByteArray("ABCDE").append(QByteArray(5, 0));
    // The same name by command 0x1C fills 30 bytes: five letters and 25 zeros.
    QTest::newRow("name 0x1C field") << SecondGenTx951 << Name << QByteArray("LONGNAME9") << -1 << "" << 0
                                     << typeName("ABCDE") << QByteArray("ABCDE").append(QByteArray(25, 0));
    // The library route does not pad: the name is followed by a single zero byte.
    QTest::newRow("name library") << LibraryTx2521 << Name << none << -1 << "" << 0 << typeName("Cam B")
                                  << QByteArray("Cam B").append('\0');
    QTest::newRow("name library empty") << LibraryTx2521 << Name << none << -1 << "" << 0 << typeName("")
                                        << QByteArray::fromHex("FF00");
}

// Each button with a choice: what the dialog opened on, what the unit received, the
// busy dialog, the log lines and the success box.
void TestSettingsModes::applied()
{
    QFETCH(UnitKind, unit);
    QFETCH(Button, button);
    QFETCH(QByteArray, unitName);
    QFETCH(int, reported);
    QFETCH(QString, list);
    QFETCH(int, shown);
    QFETCH(Action, action);
    QFETCH(QByteArray, sent);

    Bench b(unit, [&](ControllerState& state, RadioState& radio) {
        if (reported >= 0) {
            state.fanMode = quint8(reported);
            state.audioPhase = quint8(reported);
            // The one reported value goes to each place a mode can be read from, so one column
            // serves the four mode buttons. The ids here are those read, and they differ from
            // those written: quality is read at 76 and written at 75, broadcast is read at 89 and
            // written at 78.
            radio.storage.insert(0x7C, QByteArray(1, char(reported)));
            radio.api.insert(76, QByteArray(1, char(reported)));
            radio.api.insert(89, QByteArray(1, char(reported)));
        }
        if (!unitName.isEmpty()) {
            radio.osdName = unitName;
            radio.api.insert(346, unitName);
        }
    });
    QVERIFY(b.ready(button));

    // -2 is no index a combo box can return, so a list that was not found fails even in the row
    // that expects -1.
    int openedOn = -2;
    QString nameShown;
    const auto answer = DialogAnswerer::act(action);
    // The entry and the name are noted before the answer is given, since answering changes them
    // and closes the dialog.
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        if (!list.isEmpty())
            if (auto* box = dialog->findChild<QComboBox*>(list))
                openedOn = box->currentIndex();
        if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("TxOsdNameLineEdit")))
            nameShown = edit->text();
        answer(dialog);
    };
    b.press(button);
    if (!list.isEmpty())
        QCOMPARE(openedOn, shown);
    if (!unitName.isEmpty())
        QCOMPARE(nameShown, QString::fromLatin1(unitName));
    expectAnswer(b, successOf(button));
    // Comparing the whole list also catches a second write of the same value.
    QCOMPARE(b.received(button), QList<QByteArray>{sent});
    if (button == Fan)
        QCOMPARE(int(b.unit->state().fanMode), int(quint8(sent.at(0))));
    if (button == AudioPhase)
        QCOMPARE(int(b.unit->state().audioPhase), int(quint8(sent.at(0))));
}

void TestSettingsModes::notApplied_data()
{
    QTest::addColumn<UnitKind>("unit");
    QTest::addColumn<Button>("button");
    QTest::addColumn<bool>("unplug");
    QTest::addColumn<QString>("step");  // the status log's line after the failure's

    QTest::newRow("fan refused") << FanRx725 << Fan << false << "Fan mode: controller command 0x03 not answered";
    QTest::newRow("fan unplugged") << FanRx725 << Fan << true
                                   << "Fan mode: controller command 0x03 lost: the unit is gone";
    QTest::newRow("audio phase refused") << SecondGenTx951 << AudioPhase << false
                                         << "Audio phase: controller command 0x04 not answered";
    QTest::newRow("audio phase unplugged") << SecondGenTx951 << AudioPhase << true
                                           << "Audio phase: controller command 0x04 lost: the unit is gone";
    const QString apiName = QStringLiteral("Display name: API id 345 write not confirmed");
    QTest::newRow("name API refused") << ApiTx986 << Name << false << apiName;
    QTest::newRow("name API unplugged") << ApiTx986 << Name << true << apiName;
    const QString commandName = QStringLiteral("Display name: radio command 0x1c not confirmed");
    QTest::newRow("name 0x1C refused") << SecondGenTx951 << Name << false << commandName;
    QTest::newRow("name 0x1C unplugged") << SecondGenTx951 << Name << true << commandName;
    QTest::newRow("name library refused") << LibraryTx2521 << Name << false << apiName;
    const QString apiQuality = QStringLiteral("Quality mode: API id 75 write not confirmed");
    QTest::newRow("quality API refused") << ApiTx986 << Quality << false << apiQuality;
    QTest::newRow("quality API unplugged") << ApiTx986 << Quality << true << apiQuality;
    const QString cellQuality = QStringLiteral("Quality mode: storage cell 0x7c write not confirmed");
    QTest::newRow("quality cell refused") << SecondGenTx951 << Quality << false << cellQuality;
    QTest::newRow("quality cell unplugged") << SecondGenTx951 << Quality << true << cellQuality;
    const QString broadcast = QStringLiteral("Broadcast mode: API id 78 write not confirmed");
    QTest::newRow("broadcast refused") << ApiTx986 << Broadcast << false << broadcast;
    QTest::newRow("broadcast unplugged") << ApiTx986 << Broadcast << true << broadcast;
}

// A unit that refuses the write, or vanishes when it arrives: the failure box and line,
// and the busy dialog closed.
void TestSettingsModes::notApplied()
{
    QFETCH(UnitKind, unit);
    QFETCH(Button, button);
    QFETCH(bool, unplug);
    QFETCH(QString, step);

    Bench b(unit);
    QVERIFY(b.ready(button));
    // Faults go on only now, so the reads before were served.
    if (unit == LibraryTx2521) {
        // Only id 345, the one written, is refused. The name is read at 346, which is still
        // served.
        b.unit->chip().addRule({ChipRule::Nack, 345, 1, 0, {}, -1, 0});
    } else if (button == Fan || button == AudioPhase) {
        CommandRule rule;
        // The controller's answer to these carries nothing; a refusal is no answer.
        rule.kind = unplug ? CommandRule::Unplug : CommandRule::Silence;
        b.unit->script(button == Fan ? 3 : 4, rule);
    } else {
        // The rule is narrowed to the id or cell being written, so other traffic on the same
        // command still gets its answer. Only the name by 0x1C has no such key, and there the rule
        // covers the whole command.
        RadioRule rule;
        rule.kind = unplug ? RadioRule::Unplug : RadioRule::Nak;
        const bool api = unit == ApiTx986;
        if (api)
            rule.apiId = button == Name ? 345 : button == Quality ? 75 : 78;
        else if (button == Quality)
            rule.cell = 0x7C;
        const quint8 command = api ? 0x03 : button == Name ? 0x1C : 0x8B;
        b.unit->scriptRadio(command, rule);
    }
    // Apart from the name, OK is pressed on the entry the dialog opened with. An unchanged value
    // is sent as well, so the fault is still met.
    b.h.answerer.onDialog = DialogAnswerer::act(button == Name ? typeName("NEW") : Action());
    b.press(button);
    expectAnswer(b, failureOf(button));
    // The box keeps its text; the log names the step that failed, as on the bare module.
    QVERIFY2(b.h.statusLog().contains(failureOf(button).answerLine + step + QLatin1Char('\n')),
             qPrintable(b.h.statusLog().right(400)));
    // Shows that the write did reach the unit and set off the unplugging, so the failure has the
    // intended cause.
    if (unplug)
        QVERIFY(!b.unit->isPlugged());
}

void TestSettingsModes::nothingSent_data()
{
    QTest::addColumn<Button>("button");
    QTest::addColumn<QString>("why");  // "no link", "unread", "cancel"
    QTest::addColumn<QString>("warning");

    const QString noLink = QStringLiteral("Error - Cannot communicate with Vantrel device!");
    const QString unread = QStringLiteral("Error - Couldn't read settings. Please try again");
    for (Button button : {Fan, AudioPhase, Name, Quality, Broadcast}) {
        const QByteArray name = slotOf(button);
        QTest::newRow(name + " no link") << button << "no link" << noLink;
        QTest::newRow(name + " cancel") << button << "cancel" << QString();
    }
    // Fan and audio phase have no such row: as radioModuleAlone() shows, their slots go ahead
    // without a value having been read.
    QTest::newRow("name unread") << Name << "unread" << unread;
    QTest::newRow("quality unread") << Quality << "unread" << unread;
    QTest::newRow("broadcast unread") << Broadcast << "unread" << unread;
}

// No link, a value not read yet, or Cancel: nothing reaches the unit and nothing is
// logged beyond the warning.
void TestSettingsModes::nothingSent()
{
    QFETCH(Button, button);
    QFETCH(QString, why);
    QFETCH(QString, warning);

    const UnitKind kind = button == Fan ? FanRx725 : button == AudioPhase ? SecondGenTx951 : ApiTx986;
    Bench b(kind);
    if (why == "no link") {
        // Unplugged before the start, so the worker never finds a link. ready() would wait in vain
        // here and is not used.
        b.unit->unplug();
        b.h.start();
    } else if (why == "unread") {
        RadioRule nak;
        nak.kind = RadioRule::Nak;
        // These are the ids the values are read from, not those they are written to. With the read
        // refused, the worker keeps the value as unknown.
        nak.apiId = button == Name ? 346 : button == Quality ? 76 : 89;
        b.unit->scriptRadio(0x03, nak);
        b.h.start();
        // Waits until the unit has been asked for the value. Otherwise the press might come before
        // the first read, and the refusal would not have been tested.
        QVERIFY(b.h.waitFor([&] {
            return b.worker()->isConnected() && !b.worker()->radioInfo().isEmpty()
                && b.unit->radioApiIds().contains(nak.apiId);
        }, 60000));
    } else {
        QVERIFY(b.ready(button));
    }
    const QString logBefore = b.h.statusLog();
    // press() clears only the boxes, so the dialog list must be emptied here for the count of 1
    // below to hold.
    b.h.answerer.dialogClasses.clear();
    // The cancel action is filled in by position, so a change in the order of DialogAction's
    // fields changes its meaning without a compile error.
    b.h.answerer.onDialog = DialogAnswerer::act(why == "cancel" ? Action{{}, {}, {}, {}, false, false} : Action());
    QSignalSpy answers(b.worker(), &PyloCommsThread::setFinished);
    b.press(button);
    {
        // The lock has its own block so that it is released before the following checks call into
        // the worker again. A count of 0 shows that the slot did not even queue a request.
        QMutexLocker lock(&b.worker()->mutex);
        QCOMPARE(b.worker()->settingRequests, quint64(0));
    }
    if (warning.isEmpty()) {
        QCOMPARE(b.h.answerer.dialogClasses.size(), 1);
        QVERIFY(b.h.answerer.boxes.isEmpty());
    } else {
        QVERIFY(b.h.answerer.dialogClasses.isEmpty());
        QCOMPARE(b.h.answerer.boxes.size(), 1);
        QCOMPARE(b.h.answerer.boxes.first().kind, QStringLiteral("warning"));
        QCOMPARE(b.h.answerer.boxes.first().title, QStringLiteral("Device Settings"));
        QCOMPARE(b.h.answerer.boxes.first().text, warning);
    }
    QVERIFY(!b.busy()->isVisible());
    QCOMPARE(answers.count(), 0);
    // The unit's own start-up lines may still come in; no settings line does.
    QVERIFY(b.h.statusLog().startsWith(logBefore));
    QVERIFY2(!b.h.statusLog().mid(logBefore.size()).contains(QStringLiteral("Setting")), qPrintable(b.h.statusLog()));
    QCOMPARE(b.received(button), QList<QByteArray>());
}

void TestSettingsModes::radioModuleAlone_data()
{
    QTest::addColumn<Button>("button");
    for (Button button : {Fan, AudioPhase, Name, Quality, Broadcast})
        QTest::newRow(slotOf(button)) << button;
}

// The bare radio module carries none of these. Fan and audio phase get their failure
// at once; the others were never read there, so the value check stops them, and their
// requests made all the same are refused at once too.
void TestSettingsModes::radioModuleAlone()
{
    QFETCH(Button, button);
    Bench b(RadioAlone);
    QVERIFY(b.ready(button));
    b.h.answerer.onDialog = DialogAnswerer::act(Action());
    b.press(button);
    if (button == Fan || button == AudioPhase) {
        expectAnswer(b, failureOf(button));
        const QString step = button == Fan ? QStringLiteral("Fan mode") : QStringLiteral("Audio phase");
        QVERIFY2(b.h.statusLog().contains(failureOf(button).answerLine + step + ": needs the controller link\n"),
                 qPrintable(b.h.statusLog().right(400)));
        // The rest is for the three buttons that the value check stops.
        return;
    }
    QCOMPARE(b.h.answerer.boxes.size(), 1);
    QCOMPARE(b.h.answerer.boxes.first().text, QStringLiteral("Error - Couldn't read settings. Please try again"));
    QVERIFY(!b.busy()->isVisible());

    // Created after the press, so the only answer it can hold is the one to the request made
    // directly below.
    QueuedSpy answers(b.worker(), &PyloCommsThread::setFinished);
    const quint8 one = 1;
    qlonglong bit = 0;
    if (button == Name) {
        b.worker()->requestOsdName("NEW");
        bit = 0x400;
    } else if (button == Quality) {
        b.worker()->requestHighQualityMode(&one);
        bit = 0x80000000LL;
    } else {
        b.worker()->requestBroadcastMode(&one);
        // The suffix is needed: shifting a plain int by 32 is undefined. The signal's second
        // argument carries the bit of the setting that was asked for, here bit 32, next to bit 31
        // for quality and bit 10 for the name.
        bit = 1LL << 32;
    }
    // The answer comes from the worker's thread, so it cannot be checked right after the request.
    QVERIFY(b.h.waitFor([&] { return !answers.isEmpty(); }));
    QCOMPARE(answers.first().at(0).toBool(), false);
    QCOMPARE(answers.first().at(1).toLongLong(), bit);
    QCOMPARE(b.received(button), QList<QByteArray>());
}

// A unit reporting fan mode 5: the dialog shows no entry and will not take OK.
void TestSettingsModes::fanModeOutsideTheListIsNotSent()
{
    Bench b(FanRx725, [](ControllerState& state, RadioState&) { state.fanMode = 5; });
    QVERIFY(b.ready(Fan));
    // ready() only shows that some fan mode was read. This makes sure the dialog will open on 5.
    QVERIFY(b.h.waitFor([&] {
        quint8 mode = 0;
        b.worker()->fanMode(&mode);
        return mode == 5;
    }));
    const QString logBefore = b.h.statusLog();
    int openedOn = -2;
    int okRefused = 0;
    // The second argument counts the times the dialog stayed open after OK. One refusal is
    // expected, and the answerer then has to close the dialog another way for press() to return.
    const auto pressOk = DialogAnswerer::act(Action(), &okRefused);
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        openedOn = dialog->findChild<QComboBox*>(QStringLiteral("fanCtrlComboBox"))->currentIndex();
        pressOk(dialog);
    };
    b.press(Fan);
    QCOMPARE(openedOn, -1);
    QCOMPARE(okRefused, 1);
    QVERIFY(!b.busy()->isVisible());
    QVERIFY(b.h.answerer.boxes.isEmpty());
    QVERIFY(!b.h.statusLog().mid(logBefore.size()).contains(QStringLiteral("Setting")));
    QCOMPARE(b.received(Fan), QList<QByteArray>());
}

// A refused name leaves the name the unit has: the next run opens on it.
void TestSettingsModes::refusedNameKeepsTheUnitsName()
{
    Bench b(ApiTx986);
    QVERIFY(b.ready(Name));
    RadioRule nak;
    nak.kind = RadioRule::Nak;
    nak.apiId = 345;
    // Set after ready(), so the name has been read once. Reads at 346 stay served, and only the
    // write is refused.
    b.unit->scriptRadio(0x03, nak);
    QStringList opened;
    const auto typeNew = DialogAnswerer::act(typeName("NEW"));
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        opened << dialog->findChild<QLineEdit*>(QStringLiteral("TxOsdNameLineEdit"))->text();
        typeNew(dialog);
    };
    b.press(Name);
    expectAnswer(b, failureOf(Name));
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        opened << dialog->findChild<QLineEdit*>(QStringLiteral("TxOsdNameLineEdit"))->text();
        dialog->reject();
    };
    b.press(Name);
    // The second entry shows that the typed "NEW" was not kept. The brackets around the list are
    // needed because the macro would otherwise split it at the comma.
    QCOMPARE(opened, (QStringList{"PYLO TX", "PYLO TX"}));
}

// After a name is applied the button waits until the worker has read the name again,
// then opens on the new one.
void TestSettingsModes::appliedNameIsReadAgain()
{
    Bench b(ApiTx986);
    QVERIFY(b.ready(Name));
    // The read after the write waits for the test to let it through.
    RadioRule hold;
    hold.kind = RadioRule::Nak;
    hold.apiId = 346;
    // Refusing 346 holds the worker between the successful write and the new read, a state that
    // would otherwise pass too quickly to test.
    b.unit->scriptRadio(0x03, hold);
    b.h.answerer.onDialog = DialogAnswerer::act(typeName("Cam B"));
    b.press(Name);
    expectAnswer(b, successOf(Name));
    // Starts at 1, so the 0 checked below must come from the worker.
    quint8 known = 1;
    b.worker()->osdNameKnown(&known);
    QCOMPARE(int(known), 0);

    QStringList opened;
    b.h.answerer.onDialog = [&](QDialog* dialog) {
        opened << dialog->findChild<QLineEdit*>(QStringLiteral("TxOsdNameLineEdit"))->text();
        dialog->reject();
    };
    b.press(Name);
    QCOMPARE(b.h.answerer.boxes.size(), 1);
    QCOMPARE(b.h.answerer.boxes.first().text, QStringLiteral("Error - Couldn't read settings. Please try again"));
    // The warning came in place of the dialog, so the old name was not offered for editing.
    QVERIFY(opened.isEmpty());

    // With the rule gone, the worker reads the name without another press or request. The wait
    // ends when it is known again.
    b.unit->clearRadioScripts();
    QVERIFY(b.h.waitFor([&] {
        quint8 read = 0;
        b.worker()->osdNameKnown(&read);
        return read != 0;
    }, 60000));
    b.press(Name);
    QCOMPARE(opened, QStringList{"Cam B"});
    QVERIFY(b.h.answerer.boxes.isEmpty());
}

// Supplies main() with an application object, which the real window needs. The moc file is
// included below because the test class with Q_OBJECT is declared in a source file.
QTEST_MAIN(TestSettingsModes)
#include "tst_settingsmodes.moc"
