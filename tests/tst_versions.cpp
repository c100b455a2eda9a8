// Version texts: the numeric order, the Radio 2 rule of which versions differ, and
// the worker's colour gates that use the order on a simulated unit.

#include "controllerframe.h"
#include "versioncompare.h"
#include "workerharness.h"

#include <QtTest>

namespace {

constexpr quint32 SecondGenRx = 952u * 100000u + 5;  // controller, USB driver and video processor
// The cast has to come before the shift: bit 38 lies outside a 32-bit int, where the shift would
// be undefined.
constexpr qlonglong PresetCheckBit = qlonglong(1) << 38;

} // namespace

// Qt Test pairs each slot here with the slot of the same name ending in _data and runs it once per
// row added there. The column names in the data slots must match the QFETCH names, and the column
// types must match too, or the fetch fails at run time. The first two pairs call the comparison
// functions directly, and the third checks the result through a running worker.
class TestVersions : public QObject
{
    Q_OBJECT

private slots:
    void numericOrder_data();
    void numericOrder();
    void radioMacVersions_data();
    void radioMacVersions();
    void colourGatesOnTheUnit_data();
    void colourGatesOnTheUnit();
};

void TestVersions::numericOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");

    // As plain text "1.1.10" sorts before "1.1.3", because '1' is below '3'; as numbers 10 is
    // above 3.
    QTest::newRow("ten after three") << "1.1.10" << "1.1.3" << 1;
    QTest::newRow("major wins") << "10.0.0" << "2.2.0" << 1;
    QTest::newRow("two-digit minor") << "1.10" << "1.6" << 1;
    QTest::newRow("two-digit minor of three parts") << "2.10.0" << "2.2.0" << 1;
    QTest::newRow("equal") << "1.1.3" << "1.1.3" << 0;
    QTest::newRow("missing parts are zero") << "2" << "2.0.0" << 0;
    QTest::newRow("text parts are zero") << "1.x.1" << "1.0.1" << 0;
    QTest::newRow("a fourth part") << "1.1.3" << "1.1.3.1" << -1;
    QTest::newRow("line end of the resource text") << "1.1.3\n" << "1.1.4" << -1;
    QTest::newRow("spaces around parts") << " 1 . 10 " << "1.9" << 1;
    QTest::newRow("leading zeros") << "1.010" << "1.9" << 1;
    QTest::newRow("a plus sign") << "+2.0" << "2" << 0;
    // The part "-1" counts as 0, so the text reads as 0.5. A plus sign is accepted as part of a
    // number, as the row above shows.
    QTest::newRow("a minus sign is text") << "-1.5" << "0.5" << 0;
    QTest::newRow("hex is text") << "0x10" << "0" << 0;
    QTest::newRow("space inside a part is text") << "1 2.0" << "0" << 0;
    QTest::newRow("empty parts are zero") << "1..2" << "1.0.2" << 0;
    QTest::newRow("dots only") << "..." << "" << 0;
    // These differ only in the last digit of a 64-bit value; a comparison through double would
    // round both to the same number.
    QTest::newRow("largest 64-bit part") << "18446744073709551615" << "18446744073709551614" << 1;
    // The left side is 2^64, which is held at 2^64 - 1. If it wrapped instead it would become 0
    // and count as older.
    QTest::newRow("past 64 bits stays largest") << "18446744073709551616" << "18446744073709551615" << 0;
    QTest::newRow("past 64 bits is newer") << "1.99999999999999999999999" << "1.5" << 1;

    // Texts as long as a hostile index could make them, compared in one pass with no
    // list of parts (four times the index cap).
    const int longText = 4 << 20;
    const QString dots(longText, QLatin1Char('.'));
    QTest::newRow("long: dots only are zero") << dots << "0" << 0;
    QTest::newRow("long: a last part after the dots") << "1" + dots + "1" << "1" << 1;
    QTest::newRow("long: both long, the last part decides") << dots + "2" << dots + "1" << 1;
    // With N dots the 1 is part N + 1, and with N - 1 dots it is part N. At part N the left side
    // has 0 against 1, so it is older.
    QTest::newRow("long: one dot fewer") << dots + "1" << QString(longText - 1, QLatin1Char('.')) + "1" << -1;
    QTest::newRow("long: a run of digits stays largest") << QString(longText, QLatin1Char('9'))
                                                       << "18446744073709551615" << 0;
    // Leading zeros must not trigger the upper limit: the value is 7 however many digits the text
    // has.
    QTest::newRow("long: a run of zeros") << QString(longText, QLatin1Char('0')) + "7" << "7.0" << 0;
    QTest::newRow("long: spaces") << "3" + QString(longText, QLatin1Char(' ')) + ".1" << "3.1" << 0;
}

void TestVersions::numericOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int result = compareVersions(a, b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1 first.
    QCOMPARE((result > 0) - (result < 0), sign);
    // Swapping the arguments must flip the sign, so each row also covers the opposite order.
    QCOMPARE((compareVersions(b, a) > 0) - (compareVersions(b, a) < 0), -sign);
}

void TestVersions::radioMacVersions_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");
    QTest::addColumn<bool>("differ");

    QTest::newRow("a fifth part is not looked at") << "3.1.2.7" << "3.1.2.7.1" << false;
    QTest::newRow("three parts against four") << "3.1.2" << "3.1.2.0" << false;
    QTest::newRow("fourth parts differ") << "3.1.2.7" << "3.1.2.8" << true;
    QTest::newRow("third parts differ") << "3.1.2" << "3.1.3.0" << true;
    // Even different major numbers give false here, as neither the pair's first text nor its major
    // number is enough without a third part.
    QTest::newRow("two parts never differ") << "3.1" << "4.0.0.0" << false;
    QTest::newRow("empty parts are kept") << "3..2.1" << "3.0.2.1" << true;
    QTest::newRow("empty fourth parts") << "3.1.2." << "3.1.2." << false;
    // An empty part and "0" differ under this rule, whereas compareVersions treats them as equal.
    QTest::newRow("empty against a fourth part") << "3.1.2." << "3.1.2.0" << true;

    // Only the first four parts are looked at, however many follow.
    const QString dots(4 << 20, QLatin1Char('.'));
    QTest::newRow("long: parts after the fourth") << "3.1.2.7" + dots << "3.1.2.7" << false;
    QTest::newRow("long: a fourth part of dots") << "3.1.2" + dots << "3.1.2.1" << true;
    QTest::newRow("long: a long first part") << QString(4 << 20, QLatin1Char('3')) + ".1.2" << "3.1.2" << true;
    QTest::newRow("long: two parts and dots") << "3" + dots << "3" + dots << false;
}

void TestVersions::radioMacVersions()
{
    QFETCH(QString, current);
    QFETCH(QString, next);
    QFETCH(bool, differ);
    QCOMPARE(radioMacVersionsDiffer(current, next), differ);
}

// The rows show that the size query depends on the video processor alone, while the area check
// also needs the controller to be new enough: 1.5 loses only the check, and 2.1.9 loses both. The
// 10.0.0, 2.10.0 and 1.10 rows would fail under a text comparison, which puts them below 2.2.0 and
// 1.6.
void TestVersions::colourGatesOnTheUnit_data()
{
    QTest::addColumn<QString>("controller");
    QTest::addColumn<QString>("videoProcessor");
    QTest::addColumn<bool>("lutSizeRead");
    QTest::addColumn<bool>("areaChecked");

    QTest::newRow("1.6 and 2.2.0") << "1.6" << "2.2.0" << true << true;
    QTest::newRow("video processor 10.0.0") << "1.6" << "10.0.0" << true << true;
    QTest::newRow("video processor 2.10.0") << "1.6" << "2.10.0" << true << true;
    QTest::newRow("video processor 2.1.9") << "1.6" << "2.1.9" << false << false;
    QTest::newRow("controller 1.10") << "1.10" << "2.2.0" << true << true;
    QTest::newRow("controller 1.5") << "1.5" << "2.2.0" << true << false;
}

// The LUT size query (command 40) and the preset area check after a video processor
// upgrade, on a second-generation receiver reporting the given versions.
void TestVersions::colourGatesOnTheUnit()
{
    QFETCH(QString, controller);
    QFETCH(QString, videoProcessor);
    QFETCH(bool, lutSizeRead);
    QFETCH(bool, areaChecked);

    WorkerHarness h;
    sim::SimUnit* unit = h.bus.addController(SecondGenRx);
    // This is a local copy, so the edits below reach the unit only through setState, which has to
    // run before the worker starts and reads the versions.
    sim::ControllerState state = unit->state();
    // section(i, i) picks out one part, so "1.10" is stored as the bytes 1 and 10. Each part must
    // fit in 0 to 255.
    for (int i = 0; i < 2; ++i)
        state.controllerVersion[i] = quint8(controller.section(QLatin1Char('.'), i, i).toUInt());
    for (int i = 0; i < 3; ++i)
        state.videoProcessorVersion[i] = quint8(videoProcessor.section(QLatin1Char('.'), i, i).toUInt());
    unit->setState(state);
    // As the upgrade batch leaves it after a video processor image.
    h.worker->presetCheckPending = true;
    h.start();
    // The pass reports its bits after the preset step.
    QVERIFY(h.waitFor([&] { return h.recorder->infoBits() & DeviceInfoBits::RadioInfo; }));

    // The wait above makes a missing command meaningful: the preset step is already over, so a
    // query not seen by now was skipped and is not merely late.
    QCOMPARE(unit->commands().contains(CmdPresetLutSize), lutSizeRead);
    // The exact count also catches a check that reports twice, not just one that never runs.
    QCOMPARE(h.recorder->count(QStringLiteral("setFinished false ") + settingBits(PresetCheckBit)), areaChecked ? 1 : 0);
    QVERIFY(h.stop());
}

// QTEST_MAIN supplies main(). The moc output is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_MAIN(TestVersions)
#include "tst_versions.moc"
