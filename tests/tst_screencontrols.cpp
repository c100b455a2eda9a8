// The Screen Controls tab end to end: the real window and worker on a simulated unit,
// each remote button's key as the unit's radio receives it, and what the user sees.

#include "queuedspy.h"
#include "pyloids.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <algorithm>

using namespace sim;

namespace {

// The serial is 95100005: dividing by 100000 gives the model code 951, and the remainder 5 tells
// units of one model apart.
constexpr quint32 SecondGenTx = 951u * 100000u + 5;

// The tests compare these lines in full, so wording and the closing newline both count. %1 takes
// the name shown to the user, not the button's object name.
const QString ClickedLine = QStringLiteral("Screen Controls - \"%1\" button clicked.\n");
const QString SucceededLine = QStringLiteral("Screen Controls - Action request succeeded.\n");
const QString NotConfirmedLine = QStringLiteral("Screen Controls - Action request could not be confirmed.\n");
const QString NoCommsLine = QStringLiteral("Screen Controls - Action request failed: no comms with Vantrel device.\n");

QByteArray keyPayload(quint8 key)
{
    // Six fixed bytes, then the key as the seventh: key 127 gives FF 00 00 00 08 00 7F. The
    // count-and-char constructor keeps key 0 as a real zero byte.
    return QByteArray::fromHex("FF0000000800") + QByteArray(1, char(key));
}

// The 0x20 frames the radio received, as their payloads.
QList<QByteArray> irPayloads(const SimUnit* unit)
{
    QList<QByteArray> payloads;
    for (const QByteArray& frame : unit->radioFrames()) {
        // Byte 2 is the command and byte 3 the payload length. The size check must come first,
        // because at() may not read past the end. Taking only the stated length leaves out
        // whatever follows the payload.
        if (frame.size() >= 4 && quint8(frame.at(2)) == RadioIrKey)
            payloads.append(frame.mid(4, quint8(frame.at(3))));
    }
    return payloads;
}

// What went out to the controller, in order: a controller frame as "c<command>", bytes
// it relayed to the radio as "r<radio command>".
QStringList outTraffic(const SimUnit* unit)
{
    QStringList traffic;
    // Bytes of the current controller frame still due in later transfers. Those transfers are
    // skipped, so data inside a long frame that happens to start with AA BB isn't listed as a
    // radio frame.
    int frameLeft = 0;
    for (const QByteArray& t : unit->outTransfers()) {
        if (t.isEmpty())
            continue;
        if (frameLeft > 0) {
            frameLeft -= t.size();
            continue;
        }
        if (t.size() >= 5 && t.startsWith("\x12\x34")) {
            traffic << QStringLiteral("c%1").arg(quint8(t.at(2)));
            // The length is big-endian and leaves out 7 framing bytes. With length 64 the frame is
            // 71 bytes, so a first transfer of 64 leaves 7 to skip. A frame that fits in one
            // transfer leaves zero.
            frameLeft = ((quint8(t.at(3)) << 8) | quint8(t.at(4))) + 7 - t.size();
        } else if (t.size() >= 3 && t.startsWith("\xAA\xBB")) {
            // No remainder is kept for radio frames: a later piece without the AA BB start matches
            // neither branch and is dropped. The 0x20 key frame appears as "r32".
            traffic << QStringLiteral("r%1").arg(quint8(t.at(2)));
        }
    }
    return traffic;
}

// The window on one unit, with the Screen Controls tab put back and shown.
struct Remote
{
    // Controller is a unit whose radio is reached through pass-through, ModuleAlone a radio module
    // with no controller, and NoUnit leaves `unit` null.
    enum Link { Controller, ModuleAlone, NoUnit };

    // The unit goes on the bus here but the window starts only in start(), so a test can script
    // the radio's answers before the first connection.
    explicit Remote(Link link)
    {
        if (link == Controller)
            unit = h.bus.addController(SecondGenTx);
        else if (link == ModuleAlone)
            unit = h.bus.addRadioModule();
    }
    // Pass false when the radio will never report itself; waiting for it would end the whole test
    // program.
    void start(bool waitForRadio = true)
    {
        h.start();
        if (waitForRadio) {
            // Being connected isn't enough: byte 0 of the radio info must be filled in too, or the
            // window would refuse the press.
            const bool reachable = h.waitFor([&] {
                const QByteArray radio = h.window->worker()->radioInfo();
                return h.window->worker()->isConnected() && radio.at(0) != 0;
            });
            if (!reachable)
                qFatal("the unit's radio never answered");
        }
        // The connection's own log line is written before the presses.
        if (unit && !h.waitFor([&] { return h.statusLog().contains("Connection Status - Connected to Vantrel device"); }))
            qFatal("the unit never connected");
        // The tab has to be put back before it can be made current, and its buttons are visible
        // only while it is the current page.
        h.window->showScreenControlsTab(true);
        tabs()->setCurrentWidget(h.window->form()->screenControlsTab);
    }
    QTabWidget* tabs() const { return h.window->form()->pyloOptionsTabs; }
    QPushButton* button(const QString& name) const
    {
        return h.window->form()->screenControlsTab->findChild<QPushButton*>(name);
    }
    // first() needs a non-empty list, so the window must already own its progress dialog, hidden
    // or not, when this is called.
    QProgressDialog* busy() const { return h.window->findChildren<QProgressDialog*>().first(); }
    // Presses the button; returns what the status log gained by the time the busy
    // dialog (if it came up) closed again.
    QString press(const QString& name, bool* busyShown = nullptr)
    {
        // Remembers where the log ends now, so that only text added by this press is returned.
        const int before = h.statusLog().size();
        QPushButton* b = button(name);
        if (!b)
            qFatal("no button %s", qPrintable(name));
        // click() runs the window's directly connected handlers before it returns, so the next
        // line can already tell whether the request was taken or refused.
        b->click();
        const bool shown = busy()->isVisible();
        if (busyShown)
            *busyShown = shown;
        if (shown) {
            // Title and label are copied while the dialog is up, for tests that check them after
            // it has closed.
            busyTitle = busy()->windowTitle();
            busyLabel = busy()->labelText();
            // The shared start of the success, not-confirmed and no-comms lines, so one wait
            // serves whichever answer comes.
            const QString answered = QStringLiteral("Screen Controls - Action request ");
            // Waits for both effects, as the dialog and the log line need not change together.
            // Exactly one answer is accepted. A timeout only warns, and the caller's own
            // comparisons then fail with the text that was logged.
            if (!h.waitFor([&] { return !busy()->isVisible() && h.statusLog().mid(before).count(answered) == 1; }))
                qWarning("no answer to the key; busy dialog still up: %d", busy()->isVisible());
        }
        return h.statusLog().mid(before);
    }
    // The Screen Controls lines of `log`; a lost link writes its own lines among them.
    static QString screenLines(const QString& log)
    {
        // Splitting and joining keep the empty last piece, so a closing newline survives:
        // "A\nConnection Status - x\nB\n" becomes "A\nB\n".
        QStringList lines = log.split('\n');
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QString& line) { return line.startsWith("Connection Status - "); }),
                    lines.end());
        return lines.join('\n');
    }

    WindowHarness h;
    SimUnit* unit = nullptr;
    QString busyTitle;
    QString busyLabel;
};

} // namespace

// Each test, and each data row, builds its own window and simulated bus, so no log, box or key
// carries over to the next.
class TestScreenControls : public QObject
{
    Q_OBJECT

private slots:
    void tabComesBackByItsTitle();
    void eachButtonSendsItsKey_data();
    void eachButtonSendsItsKey();
    void answersCloseTheBusyDialog_data();
    void answersCloseTheBusyDialog();
    void noRadioSendsNothing_data();
    void noRadioSendsNothing();
};

void TestScreenControls::tabComesBackByItsTitle()
{
    WindowHarness h;
    h.start();
    QTabWidget* tabs = h.window->form()->pyloOptionsTabs;
    // -1 means the page exists in the form but is not in the tab bar after a normal start.
    QCOMPARE(tabs->indexOf(h.window->form()->screenControlsTab), -1);
    h.window->showScreenControlsTab(true);
    QCOMPARE(tabs->indexOf(h.window->form()->screenControlsTab), 3);
    QCOMPARE(tabs->tabText(3), QStringLiteral("Screen Controls"));
    // All nineteen keys are on it.
    QCOMPARE(h.window->form()->screenControlsTab->findChildren<QPushButton*>(QRegularExpression("^irCmd.*Btn$")).size(), 19);
}

void TestScreenControls::eachButtonSendsItsKey_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("key");

    // The name is what the log line shows and can differ from the object name: irCmdSetupBtn logs
    // "Menu" and irCmdOpenBtn logs "Source". The key codes follow no order, so each is written
    // out.
    const struct {
        const char* button;
        const char* name;
        int key;
    } keys[] = {
        {"irCmdSetupBtn", "Menu", 10},     {"irCmdStatusBtn", "Status", 127}, {"irCmdUpBtn", "Up", 16},
        {"irCmdLeftBtn", "Left", 4},       {"irCmdSelectBtn", "OK", 8},       {"irCmdRightBtn", "Right", 7},
        {"irCmdDownBtn", "Down", 31},      {"irCmdOpenBtn", "Source", 13},    {"irCmdEscBtn", "Exit", 11},
        {"irCmdAddBtn", "Add", 30},        {"irCmdDeleteBtn", "Delete", 2},   {"irCmdInput1Btn", "Input 1", 1},
        {"irCmdInput2Btn", "Input 2", 9},  {"irCmdInput3Btn", "Input 3", 0},  {"irCmdInput4Btn", "Input 4", 100},
        {"irCmdInput5Btn", "Input 5", 101}, {"irCmdInput6Btn", "Input 6", 102}, {"irCmdInput7Btn", "Input 7", 103},
        {"irCmdInput8Btn", "Input 8", 104},
    };
    for (const auto& k : keys)
        QTest::newRow(k.button) << QString::fromLatin1(k.button) << QString::fromLatin1(k.name) << k.key;
}

// Each key reaches the radio once, as a 0x20 frame inside one pass-through bracket.
void TestScreenControls::eachButtonSendsItsKey()
{
    QFETCH(QString, button);
    QFETCH(QString, name);
    QFETCH(int, key);

    Remote r(Remote::Controller);
    r.start();
    // Checked separately because click() also works on a hidden button, so the press alone would
    // not show that the user can reach it.
    QVERIFY(r.button(button)->isVisible());
    // Drops the traffic of the connection, so that the frames checked below come from after this
    // point.
    r.unit->clearLogs();
    const QList<int> keysBefore = r.unit->radioState().irKeys;

    bool busyShown = false;
    const QString added = r.press(button, &busyShown);
    QVERIFY(busyShown);
    QCOMPARE(r.busyTitle, QStringLiteral("Device Controls"));
    QCOMPARE(r.busyLabel, QStringLiteral("Sending control command..."));
    // An exact match: the click line first, then one answer, and nothing else in between or after.
    QCOMPARE(added, ClickedLine.arg(name) + SucceededLine);
    QVERIFY(!r.busy()->isVisible());
    QCOMPARE(r.h.answerer.boxes.size(), 0);

    QCOMPARE(irPayloads(r.unit), QList<QByteArray>{keyPayload(quint8(key))});
    QCOMPARE(r.unit->radioState().irKeys, keysBefore + QList<int>{key});
    const QStringList traffic = outTraffic(r.unit);
    const int at = traffic.indexOf(QStringLiteral("r%1").arg(int(RadioIrKey)));
    // Guards the neighbour lookups below: a missing key gives -1, and a key at either end of the
    // list has no neighbour to read.
    QVERIFY2(at > 0 && at + 1 < traffic.size(), qPrintable(traffic.join(' ')));
    // The neighbours must be direct, c49, r32, c50 in a row, so no other frame may slip into the
    // bracket.
    QCOMPARE(traffic.at(at - 1), QStringLiteral("c%1").arg(int(CmdPassThroughOn)));
    QCOMPARE(traffic.at(at + 1), QStringLiteral("c%1").arg(int(CmdPassThroughOff)));
}

void TestScreenControls::answersCloseTheBusyDialog_data()
{
    // Enum values travel as plain ints and are cast back in the test, which spares registering
    // them as meta types.
    QTest::addColumn<int>("link");
    QTest::addColumn<int>("rule");  // -1 none, else a RadioRule kind for 0x20
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("warning");  // title|text, or empty

    const QString notConfirmed = QStringLiteral("Device Control|Error - Could not confirm screen control request!");
    // On the module alone the log names the step that failed after the answer's line.
    const QString stepFailed = NotConfirmedLine + QStringLiteral("Infrared key: radio command 0x20 not confirmed\n");
    QTest::newRow("module alone takes the key") << int(Remote::ModuleAlone) << -1 << SucceededLine << QString();
    QTest::newRow("refused behind the controller")
        << int(Remote::Controller) << int(RadioRule::Nak) << NotConfirmedLine << notConfirmed;
    QTest::newRow("refused by the module alone")
        << int(Remote::ModuleAlone) << int(RadioRule::Nak) << stepFailed << notConfirmed;
    QTest::newRow("no answer behind the controller")
        << int(Remote::Controller) << int(RadioRule::Silence) << NotConfirmedLine << notConfirmed;
    QTest::newRow("unplugged behind the controller")
        << int(Remote::Controller) << int(RadioRule::Unplug) << NotConfirmedLine << notConfirmed;
    QTest::newRow("module alone unplugged")
        << int(Remote::ModuleAlone) << int(RadioRule::Unplug) << stepFailed << notConfirmed;
}

// Whatever the radio does with the key, the answer closes the busy dialog and says so.
void TestScreenControls::answersCloseTheBusyDialog()
{
    QFETCH(int, link);
    QFETCH(int, rule);
    QFETCH(QString, answer);
    QFETCH(QString, warning);

    Remote r{Remote::Link(link)};
    // The rule is tied to the key command, so the connection made by start() still succeeds and
    // only the press meets it.
    if (rule >= 0) {
        RadioRule radioRule;
        radioRule.kind = RadioRule::Kind(rule);
        r.unit->scriptRadio(RadioIrKey, radioRule);
    }
    r.start();
    r.unit->clearLogs();

    bool busyShown = false;
    // Input 3 is key 0, so these rows also show that a zero key byte is sent and not taken for "no
    // key".
    const QString added = r.press(QStringLiteral("irCmdInput3Btn"), &busyShown);
    QVERIFY(busyShown);
    // Unplugging adds connection lines to the log at no fixed place, so they are filtered out
    // before comparing.
    QCOMPARE(Remote::screenLines(added), ClickedLine.arg("Input 3") + answer);
    QVERIFY(!r.busy()->isVisible());
    // One frame even when the radio refuses or stays silent: a key is not sent again.
    QCOMPARE(irPayloads(r.unit), QList<QByteArray>{keyPayload(0)});
    if (link == Remote::ModuleAlone)
        QVERIFY(r.unit->commands().isEmpty());  // straight to the module, no controller frames
    if (warning.isEmpty()) {
        QCOMPARE(r.h.answerer.boxes.size(), 0);
    } else {
        // The warning may appear after the busy dialog has closed, so it is waited for before the
        // count is checked.
        QVERIFY(r.h.waitFor([&] { return !r.h.answerer.boxes.isEmpty(); }));
        QCOMPARE(r.h.answerer.boxes.size(), 1);
        QCOMPARE(r.h.answerer.boxes.first().kind, QStringLiteral("warning"));
        QCOMPARE(r.h.answerer.boxes.first().title + '|' + r.h.answerer.boxes.first().text, warning);
    }
}

void TestScreenControls::noRadioSendsNothing_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("radioSilent");

    QTest::newRow("no unit") << int(Remote::NoUnit) << false;
    QTest::newRow("radio never answers") << int(Remote::Controller) << true;
}

// Without a radio that has reported its version the press stops at the window.
void TestScreenControls::noRadioSendsNothing()
{
    QFETCH(int, link);
    QFETCH(bool, radioSilent);

    Remote r{Remote::Link(link)};
    // Silencing only the version command leaves the controller able to connect while its radio
    // never becomes usable.
    if (radioSilent) {
        RadioRule silent;
        silent.kind = RadioRule::Silence;
        r.unit->scriptRadio(RadioVersion, silent);
    }
    r.start(false);

    // Starts as true so that the false checked below must have been written by press().
    bool busyShown = true;
    const QString added = r.press(QStringLiteral("irCmdSetupBtn"), &busyShown);
    QVERIFY(!busyShown);
    QCOMPARE(added, ClickedLine.arg("Menu") + NoCommsLine);
    // Read without waiting: a refused press has shown its warning by the time press() returns.
    QCOMPARE(r.h.answerer.boxes.size(), 1);
    QCOMPARE(r.h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(r.h.answerer.boxes.first().title, QStringLiteral("Device Controls"));
    QCOMPARE(r.h.answerer.boxes.first().text, QStringLiteral("Error - Cannot communicate with Vantrel device!"));

    // No key waits in the worker either: with a unit there, a later request served
    // after keys finds none sent before it.
    if (!r.unit) {
        // The worker needs a unit to serve requests at all, so the "no unit" row gets one only
        // after its press was refused.
        r.unit = r.h.bus.addController(SecondGenTx);
        QVERIFY(r.h.waitFor([&] { return r.h.window->worker()->isConnected(); }));
    }
    // The spy is made before the request so that its answer cannot be missed.
    QueuedSpy answers(r.h.window->worker(), &PyloCommsThread::setFinished);
    r.h.window->worker()->requestLutOn();
    QVERIFY(r.h.waitFor([&] { return !answers.isEmpty(); }));
    QCOMPARE(answers.size(), 1);
    // The single finished request must carry this value, which ties the answer to the request made
    // here and not to a left-over key.
    QCOMPARE(answers.first().at(1).toLongLong(), qlonglong(0x8000000));
    QVERIFY(irPayloads(r.unit).isEmpty());
    QVERIFY(r.unit->radioState().irKeys.isEmpty());
    QCOMPARE(r.h.answerer.boxes.size(), 1);
}

// The window needs a full widget application, which this macro creates.
QTEST_MAIN(TestScreenControls)
#include "tst_screencontrols.moc"
