#include "pylomodels.h"

#include <QByteArray>
#include <QVector>
#include <QtTest>

#include <climits>

namespace {

using Predicate = bool (*)(int);

Predicate predicateNamed(const QString& name)
{
    if (name == "isApiModel")
        return isApiModel;
    if (name == "isLibraryModel")
        return isLibraryModel;
    if (name == "isModelGroup67")
        return isModelGroup67;
    if (name == "isModel2201Series")
        return isModel2201Series;
    if (name == "isModel2104Series")
        return isModel2104Series;
    if (name == "isModel998or1906")
        return isModel998or1906;
    if (name == "isUnpaddedControllerImageModel")
        return isUnpaddedControllerImageModel;
    return nullptr;
}

// All-0xFF data of `length` bytes with a zero byte at each position given.
QByteArray ffWithZerosAt(int length, const QVector<int>& positions = {})
{
    QByteArray data(length, char(0xFF));
    for (int pos : positions)
        data[pos] = '\0';
    return data;
}

} // namespace

class TestModels : public QObject
{
    Q_OBJECT

private slots:
    void codeFromSerial_data();
    void codeFromSerial();
    void modelName_data();
    void modelName();
    void regionName_data();
    void regionName();
    void capabilities_data();
    void capabilities();
    void capabilitiesNullOutputs_data();
    void capabilitiesNullOutputs();
    void capabilitiesKnowsExactlyTheSupportedModels();
    void side_data();
    void side();
    void predicates_data();
    void predicates();
    void trimTrailingFF_data();
    void trimTrailingFF();
    void trimTrailingFFRejectsEmptyInput();
};

void TestModels::codeFromSerial_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("model");

    QTest::newRow("zero") << 0u << 0;
    QTest::newRow("below first model") << 99999u << 0;
    QTest::newRow("first model") << 100000u << 1;
    QTest::newRow("remainder dropped") << 185699999u << 1856;
    QTest::newRow("exact multiple") << 210100000u << 2101;
    QTest::newRow("top bit set stays unsigned") << 2147483648u << 21474;
    QTest::newRow("maximum serial") << 4294967295u << 42949;
}

void TestModels::codeFromSerial()
{
    QFETCH(quint32, serial);
    QFETCH(int, model);
    QCOMPARE(modelCodeFromSerial(serial), model);
}

void TestModels::modelName_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("name");

    QTest::newRow("1856") << 1856 << "Glint 4K Wireless TX";
    QTest::newRow("1857") << 1857 << "Glint 4K Wireless RX";
    QTest::newRow("2511") << 2511 << "Corvid HD TX";
    QTest::newRow("2512") << 2512 << "Corvid HD RX";
    QTest::newRow("2516") << 2516 << "Corvid HD CC TX";
    QTest::newRow("2517") << 2517 << "Corvid HD CC RX";
    QTest::newRow("2521") << 2521 << "Corvid 4K TX";
    QTest::newRow("2522") << 2522 << "Corvid 4K RX";
    QTest::newRow("2531") << 2531 << "Corvid 4K CC TX";
    QTest::newRow("2532") << 2532 << "Corvid 4K CC RX";
    QTest::newRow("2551") << 2551 << "Vireo PTZ HD TX";
    QTest::newRow("2552") << 2552 << "Vireo PTZ HD RX";
    QTest::newRow("2566") << 2566 << "Vireo PTZ 4K TX";
    QTest::newRow("2567") << 2567 << "Vireo PTZ 4K RX";

    const QString unknown = "Unrecognized Device";
    QTest::newRow("model 0") << 0 << unknown;
    QTest::newRow("known capabilities, no name") << 939 << unknown;
    QTest::newRow("1855") << 1855 << unknown;
    QTest::newRow("1858") << 1858 << unknown;
    QTest::newRow("2513") << 2513 << unknown;
    QTest::newRow("2568") << 2568 << unknown;
    QTest::newRow("negative") << -1856 << unknown;
}

void TestModels::modelName()
{
    QFETCH(int, model);
    QFETCH(QString, name);

    QString out = "previous text";
    modelNameForCode(model, out);
    QCOMPARE(out, name);
}

void TestModels::regionName_data()
{
    QTest::addColumn<int>("region");
    QTest::addColumn<QString>("name");

    QTest::newRow("5") << 5 << "China";
    QTest::newRow("10") << 10 << "USA";
    QTest::newRow("13") << 13 << "Europe Indoor";
    QTest::newRow("14") << 14 << "Europe Outdoor";
    QTest::newRow("15") << 15 << "Europe SRD";
    QTest::newRow("16") << 16 << "Japan Indoor";
    QTest::newRow("17") << 17 << "Japan Outdoor";
    QTest::newRow("18") << 18 << "Australia Indoor";
    QTest::newRow("19") << 19 << "Australia Outdoor";
    QTest::newRow("20") << 20 << "Canada Indoor";
    QTest::newRow("21") << 21 << "Canada Outdoor";

    const QString unknown = "Unrecognized Region";
    for (int region : {-1, 0, 4, 6, 7, 8, 9, 11, 12, 22, 255})
        QTest::newRow(qPrintable(QString("unknown %1").arg(region))) << region << unknown;
}

void TestModels::regionName()
{
    QFETCH(int, region);
    QFETCH(QString, name);

    QString out = "previous text";
    regionNameForCode(region, out);
    QCOMPARE(out, name);
}

void TestModels::capabilities_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("controller");
    QTest::addColumn<bool>("usbDriver");
    QTest::addColumn<bool>("videoProcessor");
    QTest::addColumn<bool>("ble");

    // For unknown models the first three columns are unused: outputs must keep
    // whatever the caller put there.
    QTest::newRow("model 0") << 0 << false << false << false << false << false;
    QTest::newRow("negative") << -700 << false << false << false << false << false;
    QTest::newRow("1855") << 1855 << false << false << false << false << false;
    QTest::newRow("2100") << 2100 << false << false << false << false << false;
    QTest::newRow("2223") << 2223 << false << false << false << false << false;
    QTest::newRow("2000") << 2000 << false << false << false << false << false;

    QTest::newRow("700 controller only") << 700 << true << true << false << false << false;
    QTest::newRow("939 controller only") << 939 << true << true << false << false << false;
    QTest::newRow("1806 controller only") << 1806 << true << true << false << false << false;
    QTest::newRow("2239 controller only") << 2239 << true << true << false << false << false;
    QTest::newRow("769 nothing") << 769 << true << false << false << false << false;
    QTest::newRow("825 nothing") << 825 << true << false << false << false << false;
    QTest::newRow("906 ctrl+video") << 906 << true << true << false << true << false;
    QTest::newRow("1999 ctrl+video") << 1999 << true << true << false << true << false;
    QTest::newRow("907 ctrl+usb+video") << 907 << true << true << true << true << false;
    QTest::newRow("999 ctrl+usb+video") << 999 << true << true << true << true << false;
    QTest::newRow("1856 ctrl+ble") << 1856 << true << true << false << false << true;
    QTest::newRow("1857 ctrl+ble") << 1857 << true << true << false << false << true;
    QTest::newRow("2101 ctrl+video+ble") << 2101 << true << true << false << true << true;
    QTest::newRow("2222 ctrl+video+ble") << 2222 << true << true << false << true << true;
    QTest::newRow("2567 ctrl+video+ble") << 2567 << true << true << false << true << true;
}

void TestModels::capabilities()
{
    QFETCH(int, model);
    QFETCH(bool, known);
    QFETCH(bool, controller);
    QFETCH(bool, usbDriver);
    QFETCH(bool, videoProcessor);
    QFETCH(bool, ble);

    // Start from both presets so that a flag left unwritten shows up.
    for (bool preset : {false, true}) {
        bool hasController = preset;
        bool hasUsbDriver = preset;
        bool hasVideoProcessor = preset;
        bool hasBle = preset;
        QCOMPARE(modelCapabilities(model, &hasController, &hasUsbDriver, &hasVideoProcessor, &hasBle),
                 known);
        if (known) {
            QCOMPARE(hasController, controller);
            QCOMPARE(hasUsbDriver, usbDriver);
            QCOMPARE(hasVideoProcessor, videoProcessor);
        } else {
            QCOMPARE(hasController, preset);
            QCOMPARE(hasUsbDriver, preset);
            QCOMPARE(hasVideoProcessor, preset);
        }
        QCOMPARE(hasBle, ble);
    }
}

void TestModels::capabilitiesNullOutputs_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("known");

    QTest::newRow("unknown") << 0 << false;
    QTest::newRow("controller only") << 911 << true;
    QTest::newRow("everything but ble") << 972 << true;
    QTest::newRow("with ble") << 2531 << true;
}

void TestModels::capabilitiesNullOutputs()
{
    QFETCH(int, model);
    QFETCH(bool, known);

    QCOMPARE(modelCapabilities(model, nullptr, nullptr, nullptr, nullptr), known);

    // Each output alone, the others null.
    bool expected[4] = {true, true, true, true};
    modelCapabilities(model, &expected[0], &expected[1], &expected[2], &expected[3]);
    for (int i = 0; i < 4; ++i) {
        bool value = true;
        bool* outs[4] = {nullptr, nullptr, nullptr, nullptr};
        outs[i] = &value;
        QCOMPARE(modelCapabilities(model, outs[0], outs[1], outs[2], outs[3]), known);
        QCOMPARE(value, expected[i]);
    }
}

void TestModels::capabilitiesKnowsExactlyTheSupportedModels()
{
    // The package parser accepts the same 100 codes, so a stray or missing entry
    // in the table would silently change which packages load.
    int knownCount = 0;
    for (int model = 0; model <= modelCodeFromSerial(UINT_MAX); ++model) {
        if (modelCapabilities(model, nullptr, nullptr, nullptr, nullptr))
            ++knownCount;
    }
    QCOMPARE(knownCount, 100);
}

void TestModels::side_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");

    QTest::newRow("model 0") << 0 << int(SideTx);
    QTest::newRow("digit 1") << 911 << int(SideTx);
    QTest::newRow("digit 2") << 912 << int(SideRx);
    QTest::newRow("digit 3") << 2223 << int(SideRx);
    QTest::newRow("digit 4") << 954 << int(SideRx);
    QTest::newRow("digit 5") << 705 << int(SideRx);
    QTest::newRow("digit 6") << 1856 << int(SideTx);
    QTest::newRow("digit 7") << 1857 << int(SideRx);
    QTest::newRow("digit 8") << 768 << int(SideTx);
    QTest::newRow("digit 9") << 769 << int(SideRx);
    QTest::newRow("digit 0") << 700 << int(SideTx);

    QTest::newRow("939 TX despite 9") << 939 << int(SideTx);
    QTest::newRow("1939 TX despite 9") << 1939 << int(SideTx);
    QTest::newRow("1969 TX despite 9") << 1969 << int(SideTx);
    QTest::newRow("1994 TX despite 4") << 1994 << int(SideTx);
    QTest::newRow("2104 TX despite 4") << 2104 << int(SideTx);
    QTest::newRow("929 follows digit") << 929 << int(SideRx);
    QTest::newRow("1999 follows digit") << 1999 << int(SideRx);
    QTest::newRow("1984 follows digit") << 1984 << int(SideRx);
    QTest::newRow("2114 follows digit") << 2114 << int(SideRx);

    QTest::newRow("-1") << -1 << int(SideUnknown);
    QTest::newRow("-10 digit 0") << -10 << int(SideUnknown);
    QTest::newRow("-939") << -939 << int(SideUnknown);
    QTest::newRow("INT_MIN") << INT_MIN << int(SideUnknown);
}

void TestModels::side()
{
    QFETCH(int, model);
    QFETCH(int, side);
    QCOMPARE(sideOfModel(model), side);
}

void TestModels::predicates_data()
{
    QTest::addColumn<QString>("predicate");
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("expected");

    auto row = [](const char* predicate, int model, bool expected) {
        QTest::addRow("%s(%d)", predicate, model) << QString(predicate) << model << expected;
    };

    for (int model : {906, 907, 926, 927, 936, 937, 939, 953, 954, 956, 957, 966, 967, 968,
                      986, 987, 996, 997, 998, 999, 1806, 1856, 1906, 1999})
        row("isApiModel", model, true);
    for (int model : {0, -906, 905, 908, 911, 925, 938, 955, 965, 969, 985, 995, 1000, 1805,
                      2000, 2101})
        row("isApiModel", model, false);

    for (int model : {1856, 1857, 2101, 2104, 2567, 42949})
        row("isLibraryModel", model, true);
    for (int model : {0, -2200, 1855, 1858, 1906, 2000, 2100})
        row("isLibraryModel", model, false);

    for (int model : {6, 7, 906, 907, 1846, 1866, 1867, 2516, 2567, 939, 968, 998, 999, 1939,
                      1953, 1954, 1969, 1994, 1999})
        row("isModelGroup67", model, true);
    for (int model : {0, 905, 908, 929, 958, 989, 1959, 1944, 1856, 1857, -6, -7, -16, -939})
        row("isModelGroup67", model, false);

    for (int model : {2201, 2211, 2222})
        row("isModel2201Series", model, true);
    for (int model : {0, 2200, 2223, -2201})
        row("isModel2201Series", model, false);

    for (int model : {2104, 2105})
        row("isModel2104Series", model, true);
    for (int model : {0, 2103, 2106, -2104})
        row("isModel2104Series", model, false);

    for (int model : {998, 1906})
        row("isModel998or1906", model, true);
    for (int model : {0, 939, 968, 997, 999, 1806, 1905, 1907, -998})
        row("isModel998or1906", model, false);

    for (int model : {939, 968, 998, 1906})
        row("isUnpaddedControllerImageModel", model, true);
    for (int model : {0, 938, 940, 967, 969, 999, 1806, 1939, -939})
        row("isUnpaddedControllerImageModel", model, false);
}

void TestModels::predicates()
{
    QFETCH(QString, predicate);
    QFETCH(int, model);
    QFETCH(bool, expected);

    const Predicate fn = predicateNamed(predicate);
    QVERIFY(fn);
    QCOMPARE(fn(model), expected);
}

void TestModels::trimTrailingFF_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");

    QTest::newRow("all FF, whole blocks") << ffWithZerosAt(1024) << 1024;
    QTest::newRow("all FF, partial first block") << ffWithZerosAt(1000) << 1000;
    QTest::newRow("all FF, one block") << ffWithZerosAt(256) << 256;
    QTest::newRow("all FF, shorter than a block") << ffWithZerosAt(100) << 100;
    QTest::newRow("no FF at all") << QByteArray(1000, '\0') << 1000;

    QTest::newRow("short, blank tail") << ffWithZerosAt(100, {0}) << 100;
    QTest::newRow("short, last byte set") << ffWithZerosAt(100, {99}) << 100;
    QTest::newRow("last byte set") << ffWithZerosAt(1024, {1023}) << 1024;

    // Whole blocks: boundaries at 256, 512, 768.
    QTest::newRow("first byte of a block") << ffWithZerosAt(1024, {512}) << 768;
    QTest::newRow("last byte of a block") << ffWithZerosAt(1024, {767}) << 768;
    QTest::newRow("last byte before a boundary") << ffWithZerosAt(1024, {511}) << 512;
    QTest::newRow("only the first block used") << ffWithZerosAt(1024, {10}) << 256;
    QTest::newRow("two blank blocks after data") << ffWithZerosAt(1024, {300}) << 512;
    QTest::newRow("later data wins") << ffWithZerosAt(1024, {10, 700}) << 768;

    // 1000 bytes: blocks counted from the end start at 744, 488, 232, then the
    // short block 0..231.
    QTest::newRow("partial: in last block") << ffWithZerosAt(1000, {744}) << 1000;
    QTest::newRow("partial: end of second block") << ffWithZerosAt(1000, {743}) << 744;
    QTest::newRow("partial: start of third block") << ffWithZerosAt(1000, {232}) << 488;
    QTest::newRow("partial: only in short first block") << ffWithZerosAt(1000, {231}) << 232;
    QTest::newRow("partial: first byte only") << ffWithZerosAt(1000, {0}) << 232;
    QTest::newRow("partial: one past a block") << ffWithZerosAt(257, {0}) << 1;
}

void TestModels::trimTrailingFF()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);

    QCOMPARE(::trimTrailingFF(reinterpret_cast<const quint8*>(data.constData()), data.size()),
             expected);
}

void TestModels::trimTrailingFFRejectsEmptyInput()
{
    const QByteArray data = ffWithZerosAt(512, {0});
    const auto* bytes = reinterpret_cast<const quint8*>(data.constData());

    QCOMPARE(::trimTrailingFF(bytes, 0), 0);
    QCOMPARE(::trimTrailingFF(bytes, -256), 0);
    QCOMPARE(::trimTrailingFF(nullptr, 512), 0);
    QCOMPARE(::trimTrailingFF(nullptr, 0), 0);
    // A shorter length than the buffer is honoured: only the bytes given count.
    QCOMPARE(::trimTrailingFF(bytes, 300), 44);
}

QTEST_APPLESS_MAIN(TestModels)

#include "tst_models.moc"
