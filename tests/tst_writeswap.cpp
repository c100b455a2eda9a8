// Writes to the unit when another unit takes its place: while the question before the
// write is open, and between the press and the worker's turn. The real window and
// worker on the simulated bus, two units, and what each of them received.

#include "pyloids.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "swapbench.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSet>
#include <QtTest>

using namespace sim;

namespace {

constexpr quint32 ThirdGenTx = 986u * 100000u + 3;   // Unpair All by the text command
constexpr quint32 FourKTx = 2521u * 100000u + 11;    // Unpair All by command 120, link library
constexpr quint32 PresetTx = 906u * 100000u + 7;     // a preset area in the 8 MB window

// Every write of the kind these slots make that the unit received.
QStringList writesReceived(SimUnit* unit)
{
    static const QSet<int> controllerWrites{
        CmdWirelessPairMode, CmdPresetErase,    CmdPresetWriteStart, CmdPresetWriteData, CmdPresetWriteEnd,
        CmdLutOn,            CmdLutOff,         CmdSplitScreen,      CmdLutUploadStart,  CmdLutUploadData,
        CmdLutUploadEnd,     CmdUnpairAll,
    };
    QStringList out;
    for (int command : unit->commands())
        if (controllerWrites.contains(command))
            out << QStringLiteral("controller %1").arg(command);
    for (int command : unit->radioCommands())
        if (command == RadioIrKey || command == RadioPairMode)
            out << QStringLiteral("radio %1").arg(command, 0, 16);
    if (unit->radioApiIds().contains(170))
        out << QStringLiteral("api 170");
    out.removeDuplicates();
    return out;
}

// A 2-point .cube file.
QString writeCube(const QString& folder)
{
    QByteArray text = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                text += QByteArray::number(r) + ' ' + QByteArray::number(g) + ' ' + QByteArray::number(b) + '\n';
    const QString path = folder + QStringLiteral("/live.cube");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Runs `hook` once, when the watched widget is next shown.
class OnShow : public QObject
{
public:
    std::function<void()> hook;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show && hook) {
            const std::function<void()> run = hook;
            hook = nullptr;
            run();
        }
        return false;
    }
};

// Each unit a transmitter with no more than its serial set.
SwapBench::UnitSetUp transmitters()
{
    return {[](quint32 serial) {
                ControllerState state;
                state.serial = serial;
                return state;
            },
            [](RadioState& radio) { radio.side = SideTx; }};
}

// The window on one unit, with another of the same model ready to take its place.
struct WriteBench : SwapBench {
    explicit WriteBench(quint32 serial) : SwapBench(serial, serial + 1, transmitters()) {}

    bool workerOn(quint32 serial) const { return worker()->modelInfo().serial == serial && radioReachable(); }

    bool ready()
    {
        h.start();
        busy = h.window->findChild<QProgressDialog*>();
        busy->installEventFilter(&busyShows);
        busy->installEventFilter(&onBusyShown);
        const bool done = h.waitFor([&] { return workerOn(firstSerial) && windowShows(firstSerial); }, 60000);
        first->clearLogs();
        logBefore = h.statusLog();
        return done;
    }

    void press(const char* slot)
    {
        QVERIFY(QMetaObject::invokeMethod(h.window.get(), slot, Qt::DirectConnection));
    }

    // The worker on the second unit and the window showing it, then one more request
    // served there: whatever was pending before has had its turn.
    bool settled()
    {
        if (!h.waitFor([&] { return workerOn(secondSerial) && windowShows(secondSerial); }, 60000))
            return false;
        const QString answer = QStringLiteral("Device Trace Level Setting - ");
        const int before = h.statusLog().count(answer);
        worker()->requestTraceLevel(1);
        return h.waitFor([&] { return h.statusLog().count(answer) > before; });
    }

    QString newLog() const { return h.statusLog().mid(logBefore.size()); }

    OnShow onBusyShown;
};

const char NothingSentLine[] = "Connection Status - The unit changed; nothing was sent.\n";

// What a write that succeeded leaves in the status log or shows.
const char* const SuccessMarks[] = {
    "Unpair succeeded.",
    "apicmd 170\": successful response",
    "LUTs writing completed successfully.",
    "Screen Controls - Action request succeeded.",
};

// The boxes shown but for questions and the answer to the settling request (its
// failure on units without the link library).
QStringList otherBoxes(const DialogAnswerer& answerer)
{
    QStringList out;
    for (const DialogAnswerer::Box& box : answerer.boxes)
        if (box.kind != QLatin1String("question") && !box.title.contains(QLatin1String("Trace Level")))
            out << box.text;
    return out;
}

} // namespace

class TestWriteSwap : public QObject
{
    Q_OBJECT

private slots:
    void questionOpenAcrossTheSwap_data();
    void questionOpenAcrossTheSwap();
    void swapBeforeTheWorkersTurn_data();
    void swapBeforeTheWorkersTurn();
};

void TestWriteSwap::questionOpenAcrossTheSwap_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("windowHeld");

    struct Row {
        const char* name;
        quint32 serial;
        const char* slot;
    };
    const Row rows[] = {
        {"Unpair All, third generation", ThirdGenTx, "on_unpairAllButton_ThirdGen_clicked"},
        {"Unpair All, 4K", FourKTx, "on_unpairAllButton_clicked"},
        {"preset Reset", PresetTx, "on_editPresetsResetBtn_clicked"},
    };
    for (const Row& r : rows) {
        // The window hears of the swap while the question is open.
        QTest::addRow("%s, window told", r.name) << r.serial << QString::fromLatin1(r.slot) << false;
        // Yes comes before the window has run since: the slot sees for itself.
        QTest::addRow("%s, window held", r.name) << r.serial << QString::fromLatin1(r.slot) << true;
    }
}

// A question before a write is answered only for the unit it asked about: when
// another takes its place, Yes writes nothing, and nothing tells of success.
void TestWriteSwap::questionOpenAcrossTheSwap()
{
    QFETCH(quint32, serial);
    QFETCH(QString, slot);
    QFETCH(bool, windowHeld);

    WriteBench b(serial);
    QVERIFY(b.ready());

    bool swapped = false;
    bool moved = false;
    bool yesPressed = false;
    QPointer<QMessageBox> asked;
    QElapsedTimer sinceSwap;
    b.h.answerer.onQuestion = [&](QMessageBox* box) {
        if (!asked)
            asked = box;
        if (box != asked.data())
            return true;
        if (!swapped) {
            swapped = true;
            b.swap();
            sinceSwap.start();
            if (!windowHeld)
                return false;
            moved = waitWithoutEvents([&] { return b.workerOn(b.secondSerial); });
        } else if (!(b.workerOn(b.secondSerial) && b.windowShows(b.secondSerial)) && sinceSwap.elapsed() < 30000) {
            // Still open: Yes once the window has heard of the second unit.
            return false;
        }
        yesPressed = true;
        box->button(QMessageBox::Yes)->click();
        return true;
    };
    b.press(slot.toLatin1().constData());

    QVERIFY(swapped);
    if (windowHeld) {
        QVERIFY(moved);
        QVERIFY(yesPressed);
    } else {
        // Closed as if answered No once the window knew.
        QVERIFY(!yesPressed);
    }
    QVERIFY(asked.isNull() || !asked->isVisible());
    {
        QMutexLocker lock(&b.worker()->mutex);
        QCOMPARE(b.worker()->settingRequests, quint64(0));
    }
    QCOMPARE(b.busyShows.shown, 0);
    QVERIFY(b.settled());
    QCOMPARE(writesReceived(b.first), QStringList());
    QCOMPARE(writesReceived(b.second), QStringList());
    // The question itself, where Yes was pressed in it, and nothing else.
    QCOMPARE(otherBoxes(b.h.answerer), QStringList());
    int questions = 0;
    for (const DialogAnswerer::Box& box : b.h.answerer.boxes)
        questions += box.kind == QLatin1String("question");
    QCOMPARE(questions, yesPressed ? 1 : 0);
    for (const char* mark : SuccessMarks)
        QVERIFY2(!b.newLog().contains(QLatin1String(mark)), qPrintable(b.newLog()));
    QVERIFY(!b.newLog().contains(QLatin1String("Unpairing device from all paired devices")));
    // Said once, whether the question closed or its Yes was dropped.
    QCOMPARE(b.newLog().count(QLatin1String(NothingSentLine)), 1);
}

void TestWriteSwap::swapBeforeTheWorkersTurn_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("consoleText");
    QTest::addColumn<QString>("failure");

    QTest::newRow("remote key") << ThirdGenTx << "on_irCmdUpBtn_clicked" << QString()
                                << "Error - Could not confirm screen control request!";
    QTest::newRow("console text") << ThirdGenTx << "on_sendMessageBtn_clicked" << "apicmd 170"
                                  << "Error - Could not confirm if message was received!";
    // Unpair All by its text command fails as an unpair, as on the 4K page.
    QTest::newRow("Unpair All, third generation") << ThirdGenTx << "on_unpairAllButton_ThirdGen_clicked" << QString()
                                                  << "Error - Failed to unpair device!";
    QTest::newRow("Unpair All, 4K") << FourKTx << "on_unpairAllButton_clicked" << QString()
                                    << "Error - Failed to unpair device!";
    QTest::newRow("preset Reset") << PresetTx << "on_editPresetsResetBtn_clicked" << QString()
                                  << "Failed to write LUTs. Please try again.";
    // The watched LUT file changed: its upload goes to the unit of that moment.
    QTest::newRow("LUT upload") << PresetTx << "LUTFileChanged" << QString()
                                << "Error - Failed to upload LUT to Vantrel device!";
}

// The unit goes, and another is linked and identified, after the slot took its link
// and before the worker's turn: the write carries the first unit's link, so the worker
// refuses it, and the user sees its failure and, in the status log, why.
void TestWriteSwap::swapBeforeTheWorkersTurn()
{
    QFETCH(quint32, serial);
    QFETCH(QString, slot);
    QFETCH(QString, consoleText);
    QFETCH(QString, failure);

    WriteBench b(serial);
    QVERIFY(b.ready());

    b.h.answerer.questionButton = QMessageBox::Yes;
    if (!consoleText.isEmpty())
        b.h.answerer.onDialog = answerTextInput(consoleText);
    bool moved = false;
    // The busy dialog comes up between the slot's start and its request.
    b.onBusyShown.hook = [&] {
        b.swap();
        moved = waitWithoutEvents([&] { return b.workerOn(b.secondSerial); });
    };
    if (slot == QLatin1String("LUTFileChanged"))
        QVERIFY(QMetaObject::invokeMethod(b.h.window.get(), "LUTFileChanged", Qt::DirectConnection,
                                          Q_ARG(QString, writeCube(b.h.scope.path()))));
    else
        b.press(slot.toLatin1().constData());
    QVERIFY(moved);

    // The failure, or the write on the second unit (then what was sent is compared below).
    QVERIFY(b.h.waitFor([&] { return otherBoxes(b.h.answerer).contains(failure) || !writesReceived(b.second).isEmpty(); },
                        60000));
    QVERIFY(b.settled());
    QCOMPARE(writesReceived(b.second), QStringList());
    QCOMPARE(otherBoxes(b.h.answerer), QStringList{failure});
    for (const char* mark : SuccessMarks)
        QVERIFY2(!b.newLog().contains(QLatin1String(mark)), qPrintable(b.newLog()));
    QVERIFY2(b.newLog().count(QLatin1String(NothingSentLine)) == 1, qPrintable(b.newLog()));
    QVERIFY(!b.busy->isVisible());
}

QTEST_MAIN(TestWriteSwap)
#include "tst_writeswap.moc"
