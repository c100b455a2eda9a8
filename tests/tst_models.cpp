#include "pylomodels.h"

#include <QByteArray>
#include <QVector>
#include <QtTest>

#include <algorithm>
#include <climits>
#include <initializer_list>

namespace {

using Predicate = bool (*)(int);

Predicate predicateNamed(const QString& name)
{
    if (name == "isApiModel")
        return isApiModel;
    if (name == "isLibraryModel")
        return isLibraryModel;
    if (name == "isThirdGenUnpairAllModel")
        return isThirdGenUnpairAllModel;
    if (name == "isLowPresetWindowModel")
        return isLowPresetWindowModel;
    if (name == "isOwnRangeLibraryModel")
        return isOwnRangeLibraryModel;
    if (name == "appliesByRadioRestart")
        return appliesByRadioRestart;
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


// Every code the model tables know, and the library pair that only the side rule
// and the cache rule name.
const int kTableCodes[] = {
    700, 705, 720, 725, 768, 769, 800, 805, 820, 825, 906, 907, 911, 912, 914, 915, 921, 922,
    926, 927, 931, 932, 936, 937, 939, 941, 942, 951, 952, 953, 954, 956, 957, 961, 962, 966,
    967, 968, 971, 972, 981, 982, 986, 987, 991, 992, 996, 997, 998, 999, 1806, 1807, 1856,
    1857, 1906, 1907, 1926, 1927, 1936, 1937, 1939, 1953, 1954, 1956, 1957, 1966, 1967, 1969,
    1994, 1996, 1997, 1999, 2101, 2102, 2111, 2112, 2121, 2122, 2138, 2139, 2201, 2202, 2211,
    2212, 2221, 2222, 2238, 2239, 2511, 2512, 2516, 2517, 2521, 2522, 2531, 2532, 2551, 2552,
    2566, 2567, 2104, 2105,
};
// Unknown codes, most of them just beside a boundary of some gate.
const int kUnknownCodes[] = {
    INT_MIN, -998, -1, 0, 1, 699, 701, 770, 826, 905, 908, 910, 913, 916, 923, 938, 940, 943,
    950, 955, 958, 960, 963, 965, 969, 970, 983, 985, 993, 995, 1000, 1805, 1808, 1855, 1858,
    1905, 1955, 1995, 1998, 2000, 2100, 2103, 2106, 2200, 2223, 2510, 2513, 2568, 42949, INT_MAX,
};

bool anyOf(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The gates as the worker and the window wrote them inline, one expression each,
// before they were asked of the table. Fields that the caller composes with its own
// state (link mode, console switch, versions) are checked in composedGatesDiffer.
ModelFeatures inlineGates(int m, int side)
{
    ModelFeatures f;
    bool controller = false, usbDriver = false, videoProcessor = false, ble = false;
    f.known = modelCapabilities(m, &controller, &usbDriver, &videoProcessor, &ble);
    f.hasController = controller;
    f.hasUsbDriver = usbDriver;
    f.hasVideoProcessor = videoProcessor;
    f.hasBle = ble;
    f.libraryRadio = isLibraryModel(m);
    f.apiRadio = isApiModel(m);

    const struct {
        int code;
        FirstGenKind kind;
    } firstGen[] = {
        {700, FirstGenKind::PyloSdiTx}, {705, FirstGenKind::PyloSdiRx}, {800, FirstGenKind::PyloHdmiTx},
        {805, FirstGenKind::PyloHdmiRx}, {820, FirstGenKind::ProHdmiTx}, {825, FirstGenKind::ProHdmiRx},
        {720, FirstGenKind::ProSdiTx}, {725, FirstGenKind::ProSdiRx}, {768, FirstGenKind::Pylo2000Tx},
        {769, FirstGenKind::Pylo2000Rx},
    };
    for (const auto& unit : firstGen) {
        if (unit.code == m)
            f.firstGen = unit.kind;
    }
    f.sdi = anyOf(m, {700, 705, 720, 725, 768, 769});
    f.identityRevision = m == 720 ? 6 : m == 725 ? 3 : m == 768 ? 2 : -1;
    f.asksFirstGenQuestion = m == 720 || m == 725;

    auto inRanges = [m](std::initializer_list<std::pair<int, int>> ranges) {
        for (const auto& r : ranges) {
            if (m >= r.first && m <= r.second)
                return true;
        }
        return false;
    };
    if (m == 705 || m == 725 || m == 805 || m == 825)
        f.pairing = PairingFamily::FirstGenReceiver;
    else if (m == 700 || m == 720 || m == 800 || m == 820)
        f.pairing = PairingFamily::FirstGenTransmitter;
    else if (m == 768)
        f.pairing = PairingFamily::Pylo2000Transmitter;
    else if (m == 769)
        f.pairing = PairingFamily::Pylo2000Receiver;
    else if (inRanges({{911, 915}, {921, 922}, {931, 932}, {941, 952}, {961, 962}, {971, 982}, {991, 992}}))
        f.pairing = PairingFamily::SecondGen;
    else if (isApiModel(m))
        f.pairing = PairingFamily::ThirdGen;
    else if (isLibraryModel(m))
        f.pairing = PairingFamily::FourK;

    const bool library = isLibraryModel(m);
    const bool tx = side == SideTx;
    f.thirdGenUnpairAll = isThirdGenUnpairAllModel(m) || isLibraryModel(m);
    f.channelSelection = !library && (m == 768 || m == 769 || (side == SideTx && (m >= 1956 || (m >= 941 && m <= 998))));
    f.qualityMode = !library && tx && (m >= 1956 || (m >= 941 && m <= 998));
    f.broadcastMode = !library && tx && (m == 986 || m == 996 || m == 998 || m == 1994 || m == 1996);
    if (m == 768 || m == 769)
        f.fanMode = FanModeSupport::AnyLink;
    else if (m == 705 || m == 725)
        f.fanMode = FanModeSupport::ControllerLinkOnly;

    if (library) {
        if (!tx)
            f.colourPanel = (m == 2139 || m == 2239) ? ColourPanel::Hidden : ColourPanel::Shown;
    } else if (tx) {
        f.colourPanel = ColourPanel::Hidden;
    } else if (m > 906) {
        f.colourPanel = (m == 1806 || m == 1807) ? ColourPanel::Hidden : ColourPanel::Shown;
    }
    // The channel dialog's rules for radio-API units.
    f.twentyMhzChannels = anyOf(m, {986, 996, 998, 1994, 1996});
    f.bandwidthChoice = isApiModel(m) && !anyOf(m, {906, 926, 936, 956, 966});

    if (!isLibraryModel(m))
        f.packageCache = PackageCache::Standard;
    else if (!(m >= 2201 && m <= 2222) && !(m >= 2104 && m <= 2105))
        f.packageCache = PackageCache::FourK;
    else
        f.packageCache = PackageCache::None;
    f.newGenPackage = !(m != 1856 && m != 1857 && m <= 2510);

    f.readsFanMode = m == 725;
    f.readsQualityMode = !library && tx && m >= 941;
    f.readsBroadcastMode = !library && tx && (m == 986 || m == 996 || m == 998 || m == 1994 || m == 1996);
    f.readsChannelCell = m > 940 || m == 768 || m == 769;
    f.presetAreaCheck = m <= 2222 && (!library || side == SideRx);
    f.lowPresetWindow = m >= 2201 && m <= 2222;

    f.regionAppliedByUpgradeEnd = m == 1856 || m == 1857;
    f.rxAppliesByVideoRestart = m > 911;
    f.restartAppliesRegionAndModes = m == 968 || m == 998;
    f.restartAppliesNameAndChannels = m == 939 || m == 968 || m == 998 || m == 1806 || m == 1906;
    f.cableReplugRestart = m == 769;

    f.unpaddedControllerImage = m == 939 || m == 968 || m == 998 || m == 1906;
    f.widePieceControllerImage = m == 914 || m == 915;
    f.pausesBeforeAppUpgrade = m == 1806 || m == 1807;
    f.dfuControllerUpgrade = m <= 905;
    return f;
}

QVector<QPair<const char*, int>> fieldsOf(const ModelFeatures& f)
{
    return {
        {"known", f.known},
        {"hasController", f.hasController},
        {"hasUsbDriver", f.hasUsbDriver},
        {"hasVideoProcessor", f.hasVideoProcessor},
        {"hasBle", f.hasBle},
        {"libraryRadio", f.libraryRadio},
        {"apiRadio", f.apiRadio},
        {"firstGen", int(f.firstGen)},
        {"sdi", f.sdi},
        {"identityRevision", f.identityRevision},
        {"asksFirstGenQuestion", f.asksFirstGenQuestion},
        {"pairing", int(f.pairing)},
        {"thirdGenUnpairAll", f.thirdGenUnpairAll},
        {"channelSelection", f.channelSelection},
        {"qualityMode", f.qualityMode},
        {"broadcastMode", f.broadcastMode},
        {"fanMode", int(f.fanMode)},
        {"colourPanel", int(f.colourPanel)},
        {"twentyMhzChannels", f.twentyMhzChannels},
        {"bandwidthChoice", f.bandwidthChoice},
        {"packageCache", int(f.packageCache)},
        {"newGenPackage", f.newGenPackage},
        {"readsFanMode", f.readsFanMode},
        {"readsQualityMode", f.readsQualityMode},
        {"readsBroadcastMode", f.readsBroadcastMode},
        {"readsChannelCell", f.readsChannelCell},
        {"presetAreaCheck", f.presetAreaCheck},
        {"lowPresetWindow", f.lowPresetWindow},
        {"regionAppliedByUpgradeEnd", f.regionAppliedByUpgradeEnd},
        {"rxAppliesByVideoRestart", f.rxAppliesByVideoRestart},
        {"restartAppliesRegionAndModes", f.restartAppliesRegionAndModes},
        {"restartAppliesNameAndChannels", f.restartAppliesNameAndChannels},
        {"cableReplugRestart", f.cableReplugRestart},
        {"unpaddedControllerImage", f.unpaddedControllerImage},
        {"widePieceControllerImage", f.widePieceControllerImage},
        {"pausesBeforeAppUpgrade", f.pausesBeforeAppUpgrade},
        {"dfuControllerUpgrade", f.dfuControllerUpgrade},
    };
}

// Where a caller combines a field with its own state, the combination must give what
// the inline expression gave.
QStringList composedGatesDiffer(int m, int side, const ModelFeatures& f)
{
    QStringList out;
    const bool library = isLibraryModel(m);
    for (bool selectFrequencies : {false, true}) {
        const bool before = !library
            && (m == 768 || m == 769 || (side == SideTx && (m >= 1956 || (m >= 941 && m <= 998))) || selectFrequencies);
        if ((f.channelSelection || (!f.libraryRadio && selectFrequencies)) != before)
            out << QStringLiteral("frequencies button (selectFrequencies %1)").arg(selectFrequencies);
    }
    for (bool controllerLink : {false, true}) {
        const bool before = ((m == 705 || m == 725) && controllerLink) || m == 768 || m == 769;
        const bool after = f.fanMode == FanModeSupport::AnyLink
            || (f.fanMode == FanModeSupport::ControllerLinkOnly && controllerLink);
        if (after != before)
            out << QStringLiteral("fan button (controller link %1)").arg(controllerLink);
    }
    for (bool versionsHaveArea : {false, true}) {
        const bool before = m <= 2222 && ((library && side == SideRx) || (!library && versionsHaveArea));
        if ((f.presetAreaCheck && (f.libraryRadio || versionsHaveArea)) != before)
            out << QStringLiteral("preset area check (versions %1)").arg(versionsHaveArea);
    }
    return out;
}

QStringList featuresDiffer(int model, int side)
{
    const ModelFeatures table = modelFeatures(model, side);
    const auto want = fieldsOf(inlineGates(model, side));
    const auto got = fieldsOf(table);
    QStringList out;
    for (int i = 0; i < want.size(); ++i) {
        if (got.at(i).second != want.at(i).second)
            out << QStringLiteral("%1 is %2, expected %3").arg(want.at(i).first).arg(got.at(i).second).arg(want.at(i).second);
    }
    return out + composedGatesDiffer(model, side, table);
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
    void features_data();
    void features();
    void featuresAgreeForEveryCode();
    void featuresOfNamedUnits();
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
        row("isThirdGenUnpairAllModel", model, true);
    for (int model : {0, 905, 908, 929, 958, 989, 1959, 1944, 1856, 1857, -6, -7, -16, -939})
        row("isThirdGenUnpairAllModel", model, false);

    for (int model : {2201, 2211, 2222})
        row("isLowPresetWindowModel", model, true);
    for (int model : {0, 2200, 2223, -2201})
        row("isLowPresetWindowModel", model, false);

    for (int model : {2104, 2105})
        row("isOwnRangeLibraryModel", model, true);
    for (int model : {0, 2103, 2106, -2104})
        row("isOwnRangeLibraryModel", model, false);

    for (int model : {998, 1906, 939, 968, 1806})
        row("appliesByRadioRestart", model, true);
    for (int model : {0, 997, 999, 1805, 1807, 1905, 1907, 938, 940, 967, 969, 1939, -998})
        row("appliesByRadioRestart", model, false);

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

void TestModels::features_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");

    for (int side : {int(SideUnknown), int(SideTx), int(SideRx)}) {
        for (int model : kTableCodes)
            QTest::addRow("%d side %d", model, side) << model << side;
        for (int model : kUnknownCodes)
            QTest::addRow("unknown %d side %d", model, side) << model << side;
    }
}

void TestModels::features()
{
    QFETCH(int, model);
    QFETCH(int, side);

    const QStringList differ = featuresDiffer(model, side);
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(QStringLiteral("; "))));
}

void TestModels::featuresAgreeForEveryCode()
{
    // Every code a serial can give, and a stretch of impossible negative ones.
    for (int side : {int(SideUnknown), int(SideTx), int(SideRx)}) {
        for (int model = -1000; model <= modelCodeFromSerial(UINT_MAX); ++model) {
            const QStringList differ = featuresDiffer(model, side);
            if (!differ.isEmpty())
                QFAIL(qPrintable(QStringLiteral("model %1 side %2: %3").arg(model).arg(side).arg(differ.join("; "))));
        }
    }
}

void TestModels::featuresOfNamedUnits()
{
    // A few units as the user meets them, stated without the gates above.
    const ModelFeatures pro = modelFeatures(720, SideTx);
    QCOMPARE(pro.firstGen, FirstGenKind::ProSdiTx);
    QVERIFY(pro.asksFirstGenQuestion);
    QCOMPARE(pro.identityRevision, 6);
    QCOMPARE(pro.pairing, PairingFamily::FirstGenTransmitter);
    QVERIFY(!pro.apiRadio && !pro.libraryRadio);

    const ModelFeatures old2k = modelFeatures(769, SideRx);
    QCOMPARE(old2k.pairing, PairingFamily::Pylo2000Receiver);
    QCOMPARE(old2k.fanMode, FanModeSupport::AnyLink);
    QVERIFY(old2k.channelSelection && old2k.readsChannelCell && old2k.cableReplugRestart);
    QVERIFY(old2k.known && !old2k.hasController);

    // Where the window offers the broadcast mode the worker reads it, 1994 included.
    const ModelFeatures tx1994 = modelFeatures(1994, SideTx);
    QVERIFY(tx1994.broadcastMode && tx1994.twentyMhzChannels && tx1994.qualityMode);
    QVERIFY(tx1994.readsBroadcastMode);
    QVERIFY(!modelFeatures(1994, SideRx).readsBroadcastMode);
    QVERIFY(modelFeatures(996, SideTx).readsBroadcastMode);
    QVERIFY(!modelFeatures(996, SideRx).broadcastMode);

    const ModelFeatures glint = modelFeatures(1857, SideRx);
    // Inside the radio-API range, but its radio is reached through the library.
    QVERIFY(glint.libraryRadio && glint.apiRadio && glint.hasBle);
    QVERIFY(glint.regionAppliedByUpgradeEnd && glint.newGenPackage && glint.thirdGenUnpairAll);
    QCOMPARE(glint.pairing, PairingFamily::ThirdGen);
    QCOMPARE(modelFeatures(2511, SideTx).pairing, PairingFamily::FourK);
    QCOMPARE(glint.packageCache, PackageCache::FourK);
    QCOMPARE(glint.colourPanel, ColourPanel::Shown);
    QCOMPARE(modelFeatures(2239, SideRx).colourPanel, ColourPanel::Hidden);
    QCOMPARE(modelFeatures(2211, SideRx).packageCache, PackageCache::None);
    QVERIFY(modelFeatures(2211).lowPresetWindow);

    const ModelFeatures api968 = modelFeatures(968, SideTx);
    QVERIFY(api968.restartAppliesRegionAndModes && api968.restartAppliesNameAndChannels);
    QVERIFY(api968.unpaddedControllerImage && api968.bandwidthChoice);
    QCOMPARE(api968.pairing, PairingFamily::ThirdGen);
    QVERIFY(!modelFeatures(966).bandwidthChoice);
    QVERIFY(modelFeatures(914).widePieceControllerImage);
    QVERIFY(modelFeatures(1807).pausesBeforeAppUpgrade);
    QVERIFY(modelFeatures(905).dfuControllerUpgrade && !modelFeatures(906).dfuControllerUpgrade);

    // Nothing known about a code outside the tables.
    const ModelFeatures none = modelFeatures(2000, SideRx);
    QVERIFY(!none.known && !none.apiRadio && !none.libraryRadio);
    QCOMPARE(none.pairing, PairingFamily::None);
    QCOMPARE(none.firstGen, FirstGenKind::None);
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
