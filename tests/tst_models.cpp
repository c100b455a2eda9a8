/*
 * Checks the rules that turn a unit's serial number and model code into names, side, radio, preset
 * window and other features, mostly through rows of expected values. kFlags and kReadings turn a
 * ModelFeatures value into names and numbers for namedUnits and facts, and everyFieldIsListed
 * compares those two lists with a compile-time count of the struct's fields. factRows feeds both
 * facts, which checks the values, and everyFieldHasAFact, which checks that a rule is stated for
 * each listed name. kCodeLists sets lists of codes against the table in both directions. The
 * remaining tests cover region names and the trimming of trailing 0xFF bytes. The shared tables
 * are constant, so no test depends on another having run.
 */
#include "pylomodels.h"
#include "simupgrade.h"
#include "wiredpairing.h"

#include <QByteArray>
#include <QSet>
#include <QVector>
#include <QtTest>

#include <climits>
#include <type_traits>
#include <utility>

namespace {

using Predicate = bool (*)(int);

// The test data carries a predicate as text, which also gives the row a readable label. A name
// that matches none of the three gives nullptr, and predicates() stops on that before it calls
// through the pointer.
Predicate predicateNamed(const QString& name)
{
    if (name == "isApiModel")
        return isApiModel;
    if (name == "isLibraryModel")
        return isLibraryModel;
    if (name == "isUnpaddedControllerImageModel")
        return isUnpaddedControllerImageModel;
    return nullptr;
}

// All-0xFF data of `length` bytes with a zero byte at each position given.
QByteArray ffWithZerosAt(int length, const QVector<int>& positions = {})
{
    QByteArray data(length, char(0xFF));
    // Positions must lie in 0 to length - 1. Repeating one does no harm, and with none given the
    // data stays all 0xFF.
    for (int pos : positions)
        data[pos] = '\0';
    return data;
}

// Every yes/no field of the table, by name, so a row can list the ones that hold.
struct Flag {
    // The flag strings in namedUnits_data and the facts in factRows must use exactly this
    // spelling, since both are compared as text.
    const char* name;
    // A pointer to the member, so that one loop can read the flag from whichever ModelFeatures it
    // is given.
    bool ModelFeatures::*field;
};
// The order is free, because namedUnits sorts both lists before it compares them. A bool added to
// ModelFeatures needs an entry here, and then one fact where it is true and one where it is false.
const Flag kFlags[] = {
    {"known", &ModelFeatures::known},
    {"hasController", &ModelFeatures::hasController},
    {"hasUsbDriver", &ModelFeatures::hasUsbDriver},
    {"hasVideoProcessor", &ModelFeatures::hasVideoProcessor},
    {"hasBle", &ModelFeatures::hasBle},
    {"libraryRadio", &ModelFeatures::libraryRadio},
    {"apiRadio", &ModelFeatures::apiRadio},
    {"sdi", &ModelFeatures::sdi},
    {"asksFirstGenQuestion", &ModelFeatures::asksFirstGenQuestion},
    {"thirdGenUnpairAll", &ModelFeatures::thirdGenUnpairAll},
    {"channelSelection", &ModelFeatures::channelSelection},
    {"qualityMode", &ModelFeatures::qualityMode},
    {"broadcastMode", &ModelFeatures::broadcastMode},
    {"twentyMhzChannels", &ModelFeatures::twentyMhzChannels},
    {"bandwidthChoice", &ModelFeatures::bandwidthChoice},
    {"newGenPackage", &ModelFeatures::newGenPackage},
    {"readsFanMode", &ModelFeatures::readsFanMode},
    {"readsQualityMode", &ModelFeatures::readsQualityMode},
    {"readsBroadcastMode", &ModelFeatures::readsBroadcastMode},
    {"readsChannelCell", &ModelFeatures::readsChannelCell},
    {"presetAreaCheck", &ModelFeatures::presetAreaCheck},
    {"lowPresetWindow", &ModelFeatures::lowPresetWindow},
    {"regionAppliedByUpgradeEnd", &ModelFeatures::regionAppliedByUpgradeEnd},
    {"rxAppliesByVideoRestart", &ModelFeatures::rxAppliesByVideoRestart},
    {"restartAppliesRegionAndModes", &ModelFeatures::restartAppliesRegionAndModes},
    {"restartAppliesNameAndChannels", &ModelFeatures::restartAppliesNameAndChannels},
    {"cableReplugRestart", &ModelFeatures::cableReplugRestart},
    {"unpaddedControllerImage", &ModelFeatures::unpaddedControllerImage},
    {"widePieceControllerImage", &ModelFeatures::widePieceControllerImage},
    {"pausesBeforeAppUpgrade", &ModelFeatures::pausesBeforeAppUpgrade},
    {"dfuControllerUpgrade", &ModelFeatures::dfuControllerUpgrade},
};

// Every other field, as the numbers a row compares; a field may give several.
struct Reading {
    // The struct member itself, which may occur in several entries. everyFieldIsListed gathers
    // these in a set, so the three presetWindow entries count as the one member they are.
    const char* field;
    // The name that facts use. It differs from field only for presetWindow, whose base, end and
    // maxEntries are looked up one by one.
    const char* name;
    // Widens the value to qint64 so that enums and numbers share the one expected column of facts.
    // The lambdas below capture nothing, which is what lets them convert to a plain function
    // pointer.
    qint64 (*of)(const ModelFeatures&);
};
// A field that is not a bool goes here. everyFieldHasAFact then asks for at least one fact about
// it, with whatever value, and not for one fact per value.
const Reading kReadings[] = {
    {"firstGen", "firstGen", [](const ModelFeatures& f) { return qint64(f.firstGen); }},
    {"identityRevision", "identityRevision", [](const ModelFeatures& f) { return qint64(f.identityRevision); }},
    {"pairing", "pairing", [](const ModelFeatures& f) { return qint64(f.pairing); }},
    {"fanMode", "fanMode", [](const ModelFeatures& f) { return qint64(f.fanMode); }},
    {"colourPanel", "colourPanel", [](const ModelFeatures& f) { return qint64(f.colourPanel); }},
    {"packageCache", "packageCache", [](const ModelFeatures& f) { return qint64(f.packageCache); }},
    {"presetWindow", "presetWindow.base", [](const ModelFeatures& f) { return qint64(f.presetWindow.base); }},
    {"presetWindow", "presetWindow.end", [](const ModelFeatures& f) { return qint64(f.presetWindow.end); }},
    {"presetWindow", "presetWindow.maxEntries", [](const ModelFeatures& f) { return qint64(f.presetWindow.maxEntries); }},
    {"presetPieceSize", "presetPieceSize", [](const ModelFeatures& f) { return qint64(f.presetPieceSize); }},
};

// Converts to any field's type: the most of these that a struct's braces take is the
// number of its fields.
struct AnyField {
    // Declared without a body on purpose: it is used only inside decltype, where nothing is
    // evaluated, so the linker does not ask for it.
    template <typename T>
    operator T() const;
};

// Chosen when T can be brace-initialised from as many AnyField values as there are indices. The
// comma expression repeats AnyField once per index and throws the index away. If T refuses that
// many values, the return type is ill-formed and this overload drops out silently instead of
// stopping the build.
template <typename T, size_t... I>
constexpr auto bracesTake(std::index_sequence<I...>) -> decltype(T{(void(I), AnyField{})...}, true)
{
    return true;
}

// The fallback. An ellipsis parameter is the worst match in overload resolution, so this one is
// picked only when the overload above has dropped out.
template <typename T>
constexpr bool bracesTake(...)
{
    return false;
}

// Tries one value more at each step and stops at the first number T refuses. For a struct of two
// fields, one value fits, two fit, three do not, and the result is 2. Fewer values than fields are
// accepted because the rest get their defaults. A nested struct such as presetWindow counts as one
// field, since AnyField converts to the whole of it.
template <typename T, size_t N = 0>
constexpr int fieldCount()
{
    // If T had a constructor, the braces would call it and the result would be a number of
    // arguments, not of fields.
    static_assert(std::is_aggregate_v<T>, "fields are counted by aggregate initialisation");
    // It has to be if constexpr: with a plain if, both branches would be instantiated and the
    // recursion over N would have no end.
    if constexpr (bracesTake<T>(std::make_index_sequence<N + 1>{}))
        return fieldCount<T, N + 1>();
    else
        return int(N);
}

// Gives the names in the order of kFlags, so a caller that compares them with a handwritten list
// has to sort both.
QStringList trueFlagsOf(const ModelFeatures& f)
{
    QStringList out;
    for (const Flag& flag : kFlags) {
        if (f.*flag.field)
            out << QString::fromLatin1(flag.name);
    }
    return out;
}

// One fact of the table by name: the flags above, the enums and the numbers.
bool factOf(const ModelFeatures& f, const QString& name, qint64* value)
{
    // A flag is stored as 0 or 1, which is why facts can be written with true and false.
    for (const Flag& flag : kFlags) {
        if (name == QLatin1String(flag.name)) {
            *value = f.*flag.field;
            return true;
        }
    }
    // The match is on name, not on field: "presetWindow" finds nothing here, while
    // "presetWindow.end" does.
    for (const Reading& reading : kReadings) {
        if (name == QLatin1String(reading.name)) {
            *value = reading.of(f);
            return true;
        }
    }
    // For a name in neither list *value stays as it was, so the caller must look at the result
    // before using the value.
    return false;
}

// The codes the model table names: the units it knows, and the library pair that has
// no capability row but a side, a radio range and a cache rule of its own.
QVector<int> namedCodes()
{
    QVector<int> codes(knownModelCodes().begin(), knownModelCodes().end());
    // Added by hand because these codes have no "known" flag, as the 2104 row of namedUnits_data
    // shows. The wired pairing check needs them: 2104 has the FourK pairing family, so the pairing
    // ranges must list it, and without this line it would be reported as outside the model table.
    codes << 2104 << 2105;
    return codes;
}

// Every kind used by the tests except None, which stands for no first-generation unit and has no
// code. If a new kind gets a code in the model table but is left out here, the "first-generation
// choice" row fails, because the table then holds a code that the list lacks.
const FirstGenKind kFirstGenKinds[] = {
    FirstGenKind::PyloSdiTx,  FirstGenKind::PyloSdiRx,  FirstGenKind::PyloHdmiTx, FirstGenKind::PyloHdmiRx,
    FirstGenKind::ProSdiTx,   FirstGenKind::ProSdiRx,   FirstGenKind::ProHdmiTx,  FirstGenKind::ProHdmiRx,
    FirstGenKind::Pylo2000Tx, FirstGenKind::Pylo2000Rx,
};

// A list of model codes kept apart from the table, and what the table says of each.
struct CodeList {
    // Used as the row label of codeListsAgreeWithTheTable.
    const char* name;
    // A function rather than a ready vector, so the list is put together when the test asks for it
    // and not during static initialisation.
    QVector<int> (*codes)();
    // Must be true for exactly the codes in the list. The test asks it about each listed code and
    // about each code from namedCodes().
    bool (*holds)(const ModelFeatures&);
};

// To have another list checked, add an entry here; the test's data function walks the array. In
// the first entry the codes also form most of namedCodes(), so what it adds is that each of them
// is marked known and that 2104 and 2105 are not.
const CodeList kCodeLists[] = {
    {"package models",
     [] { return QVector<int>(knownModelCodes().begin(), knownModelCodes().end()); },
     [](const ModelFeatures& f) { return f.known; }},
    {"wired pairing ranges",
     [] {
         // The table holds ranges of codes, and the same code may occur in more than one of them,
         // so each is kept once. Zero entries are passed over, because 0 is not a model and would
         // fail the check against namedCodes().
         QVector<int> codes;
         for (const auto& range : wiredPairingRangeTable) {
             for (qint32 code : range) {
                 if (code != 0 && !codes.contains(code))
                     codes << code;
             }
         }
         return codes;
     },
     [](const ModelFeatures& f) { return f.pairing == PairingFamily::ThirdGen || f.pairing == PairingFamily::FourK; }},
    {"first-generation choice",
     [] {
         // Goes through firstGenModelCode, so a kind that gave a wrong code, or the -1 of None,
         // would be reported as missing from the model table.
         QVector<int> codes;
         for (FirstGenKind kind : kFirstGenKinds)
             codes << firstGenModelCode(kind);
         return codes;
     },
     [](const ModelFeatures& f) { return f.firstGen != FirstGenKind::None; }},
    {"simulated unit's unpadded controller images",
     [] { return QVector<int>(sim::unpaddedControllerModels().begin(), sim::unpaddedControllerModels().end()); },
     [](const ModelFeatures& f) { return f.unpaddedControllerImage; }},
    {"simulated unit's wide controller pieces",
     [] { return QVector<int>(sim::widePieceControllerModels().begin(), sim::widePieceControllerModels().end()); },
     [](const ModelFeatures& f) { return f.widePieceControllerImage; }},
};

// Takes the list by value, so the caller's own list keeps its order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// QtTest stores column values as metatypes, so the enums must be declared before namedUnits_data
// uses them as columns and namedUnits fetches them. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(FirstGenKind)
Q_DECLARE_METATYPE(PairingFamily)
Q_DECLARE_METATYPE(FanModeSupport)
Q_DECLARE_METATYPE(ColourPanel)
Q_DECLARE_METATYPE(PackageCache)

class TestModels : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls a slot ending in _data before the slot of the same name, to fill its rows, and
    // does not count it as a test. The two names must change together, or the test would run
    // without its data.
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
    void namedUnits_data();
    void namedUnits();
    void facts_data();
    void facts();
    // This and the next slot guard the lists that the other tests rely on. They use no data rows,
    // as they loop over the lists themselves.
    void everyFieldIsListed();
    void everyFieldHasAFact();
    void codeListsAgreeWithTheTable_data();
    void codeListsAgreeWithTheTable();
    void firstGenCodeOfEachKind();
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
    // 185699999 / 100000 is 1856.99999. The last five digits are cut off, not rounded, so the unit
    // is still model 1856.
    QTest::newRow("remainder dropped") << 185699999u << 1856;
    QTest::newRow("exact multiple") << 210100000u << 2101;
    // 2147483648 is 2 to the power 31. Taken as a signed 32-bit number it would turn negative and
    // so would the code; unsigned it gives 21474.
    QTest::newRow("top bit set stays unsigned") << 2147483648u << 21474;
    // 42949 is the highest code a 32-bit serial can give. The count of known models uses it as its
    // upper bound.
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
    // 939 is a known model, yet it has no display name. The name therefore does not tell whether a
    // model is supported.
    QTest::newRow("known capabilities, no name") << 939 << unknown;
    QTest::newRow("1855") << 1855 << unknown;
    QTest::newRow("1858") << 1858 << unknown;
    QTest::newRow("2513") << 2513 << unknown;
    QTest::newRow("2568") << 2568 << unknown;
    // The sign counts: -1856 must not find the entry of 1856.
    QTest::newRow("negative") << -1856 << unknown;
}

void TestModels::modelName()
{
    QFETCH(int, model);
    QFETCH(QString, name);

    // Filled beforehand so that a function that left the text alone for an unknown code, or
    // appended to it, would fail.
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
    // Covers each gap inside the span 5 to 21 as well as values beyond both ends, so a lookup that
    // treated the regions as one unbroken range would fail.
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
    // Known with nothing set is not the same as unknown. For 769 the outputs must be written as
    // false, while for model 0 three of them must be left alone.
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
        // With a single preset, an output that was never written could match the expected value by
        // luck. With both, an untouched flag is wrong in one of the two passes.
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
            // An unknown model leaves these three as the caller set them, so callers have to give
            // them a value first or check the result.
            QCOMPARE(hasController, preset);
            QCOMPARE(hasUsbDriver, preset);
            QCOMPARE(hasVideoProcessor, preset);
        }
        // Compared for known and unknown models alike. Unlike the other three outputs, hasBle is
        // written as false even when the model is unknown.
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

    // The answer to "is this model known" must come without any output to write to, which is how
    // the counting test below uses the function.
    QCOMPARE(modelCapabilities(model, nullptr, nullptr, nullptr, nullptr), known);

    // Each output alone, the others null.
    bool expected[4] = {true, true, true, true};
    // This call sets the reference for the loop. For an unknown model the first three entries stay
    // true, because they are not written, and the fourth becomes false.
    modelCapabilities(model, &expected[0], &expected[1], &expected[2], &expected[3]);
    for (int i = 0; i < 4; ++i) {
        // Starts as true like the entries of expected, so an output that is left unwritten
        // compares equal here too.
        bool value = true;
        bool* outs[4] = {nullptr, nullptr, nullptr, nullptr};
        // Just one pointer is set in each pass. A null check made on the wrong output would either
        // crash or leave this value wrong.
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
    // Runs up to and including 42949, so it asks about each code that a serial number can produce.
    // The outputs are null because only the result counts.
    for (int model = 0; model <= modelCodeFromSerial(UINT_MAX); ++model) {
        if (modelCapabilities(model, nullptr, nullptr, nullptr, nullptr))
            ++knownCount;
    }
    // Adding or removing a model means changing this number as well.
    QCOMPARE(knownCount, 100);
}

void TestModels::side_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");

    // Without an exception the last digit decides: 0, 1, 6 and 8 are transmitters, and 2, 3, 4, 5,
    // 7 and 9 are receivers. The int() casts are needed because QtTest checks the type of each
    // value against its column.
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

    // The exceptions hold for whole codes and not for endings. 939, 1939 and 1969 are
    // transmitters, while 929 and 1999 follow their last digit 9; 1994 is one and 1984 is not.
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
    // -10 % 10 is 0, which would read as a transmitter, so negative codes have to be sorted out
    // before the digit is looked at.
    QTest::newRow("-10 digit 0") << -10 << int(SideUnknown);
    QTest::newRow("-939") << -939 << int(SideUnknown);
    // INT_MIN has no positive counterpart in an int, so a rule that first negated the code would
    // overflow here.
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

    // Builds the label from predicate and model, for example "isApiModel(906)", so a failure names
    // the call that went wrong.
    auto row = [](const char* predicate, int model, bool expected) {
        QTest::addRow("%s(%d)", predicate, model) << QString(predicate) << model << expected;
    };

    // Up to 999 the codes are single entries with gaps between them, such as 907 and then 926.
    // From 1806 to 1999 they form a range, tested at its ends and inside; the false rows below
    // hold the neighbours 1805 and 2000.
    for (int model : {906, 907, 926, 927, 936, 937, 939, 953, 954, 956, 957, 966, 967, 968,
                      986, 987, 996, 997, 998, 999, 1806, 1856, 1906, 1999})
        row("isApiModel", model, true);
    for (int model : {0, -906, 905, 908, 911, 925, 938, 955, 965, 969, 985, 995, 1000, 1805,
                      2000, 2101})
        row("isApiModel", model, false);

    // 1856 is in both groups: it lies in the radio-API range and is a library unit too. Code that
    // branches on these predicates therefore depends on which it asks first.
    for (int model : {1856, 1857, 2101, 2104, 2567, 42949})
        row("isLibraryModel", model, true);
    for (int model : {0, -2200, 1855, 1858, 1906, 2000, 2100})
        row("isLibraryModel", model, false);

    for (int model : {939, 968, 998, 1906})
        row("isUnpaddedControllerImageModel", model, true);
    // Most of these are direct neighbours of the four codes. 1939 shows that the ending 939 is not
    // enough, and -939 that the sign is not dropped.
    for (int model : {0, 938, 940, 967, 969, 999, 1806, 1939, -939})
        row("isUnpaddedControllerImageModel", model, false);
}

void TestModels::predicates()
{
    QFETCH(QString, predicate);
    QFETCH(int, model);
    QFETCH(bool, expected);

    const Predicate fn = predicateNamed(predicate);
    // Catches a misspelt name in the data, which would otherwise mean a call through a null
    // pointer.
    QVERIFY(fn);
    QCOMPARE(fn(model), expected);
}

void TestModels::namedUnits_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<FirstGenKind>("firstGen");
    QTest::addColumn<int>("identityRevision");
    QTest::addColumn<PairingFamily>("pairing");
    QTest::addColumn<FanModeSupport>("fanMode");
    QTest::addColumn<ColourPanel>("colourPanel");
    QTest::addColumn<PackageCache>("packageCache");

    // Splits at spaces. Where a list runs over several string literals, each but the last must end
    // in a space, or the compiler joins two names into one that matches no flag.
    auto flags = [](const char* names) { return QString::fromLatin1(names).split(' ', Qt::SkipEmptyParts); };
    // Used for units after the first generation, which have no first-generation kind.
    const FirstGenKind later = FirstGenKind::None;

    // Units as the user meets them, on the side they are on. `flags` lists every
    // yes/no fact that holds; all the others must be false.
    QTest::newRow("Pro SDI TX 720 on TX")
        << 720 << int(SideTx)
        << flags("known hasController sdi asksFirstGenQuestion presetAreaCheck dfuControllerUpgrade")
        << FirstGenKind::ProSdiTx << 6 << PairingFamily::FirstGenTransmitter << FanModeSupport::None
        << ColourPanel::Hidden << PackageCache::Standard;
    QTest::newRow("Pro SDI RX 725 on RX")
        << 725 << int(SideRx)
        << flags("known hasController sdi asksFirstGenQuestion readsFanMode presetAreaCheck dfuControllerUpgrade")
        << FirstGenKind::ProSdiRx << 3 << PairingFamily::FirstGenReceiver << FanModeSupport::ControllerLinkOnly
        << ColourPanel::Unchanged << PackageCache::Standard;
    // dfuControllerUpgrade holds although hasController does not, here and for 805 below. Neither
    // flag may be derived from the other.
    QTest::newRow("Pylo 2000 RX 769 on RX")
        << 769 << int(SideRx)
        << flags("known sdi channelSelection readsChannelCell presetAreaCheck cableReplugRestart dfuControllerUpgrade")
        << FirstGenKind::Pylo2000Rx << -1 << PairingFamily::Pylo2000Receiver << FanModeSupport::AnyLink
        << ColourPanel::Unchanged << PackageCache::Standard;
    QTest::newRow("Pylo HDMI RX 805 on RX")
        << 805 << int(SideRx) << flags("known presetAreaCheck dfuControllerUpgrade")
        << FirstGenKind::PyloHdmiRx << -1 << PairingFamily::FirstGenReceiver << FanModeSupport::None
        << ColourPanel::Unchanged << PackageCache::Standard;
    QTest::newRow("second generation 912 on RX")
        << 912 << int(SideRx)
        << flags("known hasController hasUsbDriver hasVideoProcessor presetAreaCheck rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::SecondGen << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::Standard;
    // Two codes above 912 and on the same side, yet without the USB driver and with the wide
    // controller pieces. Being in one pairing family does not make two units alike.
    QTest::newRow("second generation 914 on RX")
        << 914 << int(SideRx)
        << flags("known hasController hasVideoProcessor presetAreaCheck rxAppliesByVideoRestart widePieceControllerImage")
        << later << -1 << PairingFamily::SecondGen << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::Standard;
    // The only radio-API unit among these rows without bandwidthChoice.
    QTest::newRow("radio-API 906 on TX, 40 MHz only")
        << 906 << int(SideTx) << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll presetAreaCheck")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    QTest::newRow("radio-API 939 on TX")
        << 939 << int(SideTx)
        << flags("known hasController apiRadio thirdGenUnpairAll bandwidthChoice presetAreaCheck rxAppliesByVideoRestart "
                 "restartAppliesNameAndChannels unpaddedControllerImage")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    QTest::newRow("radio-API 968 on TX")
        << 968 << int(SideTx)
        << flags("known hasController apiRadio thirdGenUnpairAll channelSelection qualityMode bandwidthChoice "
                 "readsQualityMode readsChannelCell presetAreaCheck rxAppliesByVideoRestart "
                 "restartAppliesRegionAndModes restartAppliesNameAndChannels unpaddedControllerImage")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    QTest::newRow("radio-API 996 on TX")
        << 996 << int(SideTx)
        << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll channelSelection qualityMode "
                 "broadcastMode twentyMhzChannels bandwidthChoice readsQualityMode readsBroadcastMode "
                 "readsChannelCell presetAreaCheck rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    // On the receiving side the transmitter's modes and their reads fall away.
    QTest::newRow("radio-API 996 on RX")
        << 996 << int(SideRx)
        << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll twentyMhzChannels bandwidthChoice "
                 "readsChannelCell presetAreaCheck rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::Standard;
    // Where the window offers the broadcast mode the worker reads it, 1994 included.
    QTest::newRow("radio-API 1994 on TX")
        << 1994 << int(SideTx)
        << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll channelSelection qualityMode "
                 "broadcastMode twentyMhzChannels bandwidthChoice readsQualityMode readsBroadcastMode "
                 "readsChannelCell presetAreaCheck rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    // 1994 is a transmitter by its code, but the side is an argument of its own and wins. Compared
    // with the TX row, five flags go: channelSelection, qualityMode, broadcastMode and the two
    // reads of the modes. The colour panel turns from Hidden to Shown.
    QTest::newRow("radio-API 1994 on RX")
        << 1994 << int(SideRx)
        << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll twentyMhzChannels bandwidthChoice "
                 "readsChannelCell presetAreaCheck rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::Standard;
    // A receiver with a hidden colour panel, so the side alone does not decide whether the panel
    // is shown.
    QTest::newRow("radio-API 1807 on RX")
        << 1807 << int(SideRx)
        << flags("known hasController hasVideoProcessor apiRadio thirdGenUnpairAll bandwidthChoice readsChannelCell "
                 "presetAreaCheck rxAppliesByVideoRestart pausesBeforeAppUpgrade")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::Standard;
    // Inside the radio-API range, but the radio is reached through the link library.
    QTest::newRow("Glint 4K Wireless TX 1856 on TX")
        << 1856 << int(SideTx)
        << flags("known hasController hasBle libraryRadio apiRadio thirdGenUnpairAll bandwidthChoice newGenPackage "
                 "readsChannelCell regionAppliedByUpgradeEnd rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Unchanged
        << PackageCache::FourK;
    // Differs from 1856 on TX in two facts: the preset area is checked, and the colour panel is
    // Shown instead of Unchanged.
    QTest::newRow("Glint 4K Wireless RX 1857 on RX")
        << 1857 << int(SideRx)
        << flags("known hasController hasBle libraryRadio apiRadio thirdGenUnpairAll bandwidthChoice newGenPackage "
                 "readsChannelCell presetAreaCheck regionAppliedByUpgradeEnd rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::ThirdGen << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::FourK;
    QTest::newRow("Corvid HD TX 2511 on TX")
        << 2511 << int(SideTx)
        << flags("known hasController hasVideoProcessor hasBle libraryRadio thirdGenUnpairAll newGenPackage "
                 "readsChannelCell rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Unchanged
        << PackageCache::FourK;
    QTest::newRow("Corvid 4K RX 2522 on RX")
        << 2522 << int(SideRx)
        << flags("known hasController hasVideoProcessor hasBle libraryRadio thirdGenUnpairAll newGenPackage "
                 "readsChannelCell rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::FourK;
    // Expects the same as the RX row above. For this unit an unknown side gives the receiver's
    // answer, including the Shown colour panel.
    QTest::newRow("Corvid 4K RX 2522, side not yet known")
        << 2522 << int(SideUnknown)
        << flags("known hasController hasVideoProcessor hasBle libraryRadio thirdGenUnpairAll newGenPackage "
                 "readsChannelCell rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::FourK;
    // Here the package cache is None and newGenPackage is missing, although the unit is a library
    // unit in the FourK pairing family like 2522.
    QTest::newRow("library 2211 on RX, low preset window")
        << 2211 << int(SideRx)
        << flags("known hasController hasVideoProcessor hasBle libraryRadio thirdGenUnpairAll readsChannelCell "
                 "presetAreaCheck lowPresetWindow rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Shown
        << PackageCache::None;
    // Has the FourK package cache without newGenPackage, so the cache rule and the package rule
    // are two separate ones.
    QTest::newRow("library 2239 on RX, no colour panel")
        << 2239 << int(SideRx)
        << flags("known hasController libraryRadio thirdGenUnpairAll readsChannelCell rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Hidden
        << PackageCache::FourK;
    // Lacks "known", yet the rules that go by code range still apply: library radio, Unpair All,
    // pairing family and the video restart. A caller must not take an unknown model for one
    // without features.
    QTest::newRow("library 2104 on TX, a range of its own")
        << 2104 << int(SideTx) << flags("libraryRadio thirdGenUnpairAll readsChannelCell rxAppliesByVideoRestart")
        << later << -1 << PairingFamily::FourK << FanModeSupport::None << ColourPanel::Unchanged
        << PackageCache::None;
}

void TestModels::namedUnits()
{
    QFETCH(int, model);
    QFETCH(int, side);
    QFETCH(QStringList, flags);
    QFETCH(FirstGenKind, firstGen);
    QFETCH(int, identityRevision);
    QFETCH(PairingFamily, pairing);
    QFETCH(FanModeSupport, fanMode);
    QFETCH(ColourPanel, colourPanel);
    QFETCH(PackageCache, packageCache);

    const ModelFeatures f = modelFeatures(model, side);
    // Whole lists are compared, so a flag that is true but not named in the row fails just as a
    // missing one does.
    QCOMPARE(sorted(trueFlagsOf(f)), sorted(flags));
    // The enums are compared as ints so that a failure can print both numbers.
    QCOMPARE(int(f.firstGen), int(firstGen));
    QCOMPARE(f.identityRevision, identityRevision);
    QCOMPARE(int(f.pairing), int(pairing));
    QCOMPARE(int(f.fanMode), int(fanMode));
    QCOMPARE(int(f.colourPanel), int(colourPanel));
    QCOMPARE(int(f.packageCache), int(packageCache));
}

// One rule at one code. The fact must be a name from kFlags or kReadings, or facts() fails on the
// lookup.
struct FactRow {
    QString fact;
    int model;
    int side;
    qint64 expected;
};

// The table's rules, each stated at the codes where it turns.
static QVector<FactRow> factRows()
{
    // Both facts_data and everyFieldHasAFact build their checks from this list, so deleting a row
    // can fail the second test even though the values are still right.
    QVector<FactRow> rows;
    // The side comes last and defaults to SideUnknown. A rule that depends on the side must name
    // it, or the row tests what holds while the side is not known.
    auto row = [&rows](const char* fact, int model, qint64 expected, int side = SideUnknown) {
        rows.append(FactRow{QString::fromLatin1(fact), model, side, expected});
    };

    // Model 0 (a serial below 100000) is in none of the tables.
    for (const char* fact : {"known", "apiRadio", "libraryRadio"})
        row(fact, 0, false);
    row("pairing", 0, qint64(PairingFamily::None));

    // Library units: 1856, 1857 and every code above 2100.
    for (int model : {1856, 1857, 2101, 42949})
        row("libraryRadio", model, true);
    // -2101 keeps the test for codes above 2100 from working on the absolute value.
    for (int model : {1855, 1858, 2100, -2101})
        row("libraryRadio", model, false);

    // Radio-API units: the listed codes and 1806 to 1999.
    for (int model : {906, 999, 1806, 1999})
        row("apiRadio", model, true);
    for (int model : {905, 1000, 1805, 2000})
        row("apiRadio", model, false);

    // The 2201 series keeps its presets in the older units' 8 MB window, with the
    // library units' 30 entries; the other library units in a 32 MB one.
    for (int model : {2201, 2222})
        row("lowPresetWindow", model, true);
    // 2200 and 2223 stand just outside the series 2201 to 2222. 999 shares the window's base, but
    // the flag is kept for the library units in it.
    for (int model : {2200, 2223, 999})
        row("lowPresetWindow", model, false);
    for (int model : {2201, 2222, 999})
        row("presetWindow.base", model, 0x320000);
    for (int model : {1857, 2200, 2223})
        row("presetWindow.base", model, 0x1000000);
    // The low window runs from 0x320000 to 0x800000, which is 0x4E0000 bytes. The other library
    // window runs from 0x1000000 to 0x2000000, which is 16 MB. Base and end have to change
    // together.
    row("presetWindow.end", 2222, 0x800000);
    row("presetWindow.end", 2223, 0x2000000);
    for (int model : {1857, 2222, 2223})
        row("presetWindow.maxEntries", model, 30);
    // 2100 is the last code before the library units start at 2101, so it still has 16 entries
    // and, below, pieces of 128.
    for (int model : {999, 2100})
        row("presetWindow.maxEntries", model, 16);
    for (int model : {1857, 2101, 2222})
        row("presetPieceSize", model, 64);
    for (int model : {999, 2100})
        row("presetPieceSize", model, 128);

    // The Unpair All button: last digit 6 or 7, a list of others, and every library unit.
    for (int model : {6, 7, 906, 907, 1846, 1866, 1867, 939, 968, 998, 999, 1939, 1953, 1954, 1969,
                      1994, 1999, 1856, 1857, 2516, 2567, 2101})
        row("thirdGenUnpairAll", model, true);
    // Negative codes do not match the last-digit rule, as -16 % 10 is -6 in C++ and not 6. Codes 6
    // and 7 above do match, though they are not known models: the rule looks at the digit alone.
    for (int model : {0, 905, 908, 929, 958, 989, 1959, 1944, -6, -7, -16, -939})
        row("thirdGenUnpairAll", model, false);

    // A new name, channel list or pairing taken into use by a radio restart.
    for (int model : {939, 968, 998, 1806, 1906})
        row("restartAppliesNameAndChannels", model, true);
    // Holds both neighbours of each code above, so the rule has to name the five codes one by one
    // and cannot use a range or an ending.
    for (int model : {0, 997, 999, 1805, 1807, 1905, 1907, 938, 940, 967, 969, 1939, -998})
        row("restartAppliesNameAndChannels", model, false);

    // The 2104 pair and the 2201 series have no cached 4K package.
    for (int model : {2104, 2105, 2201, 2222})
        row("packageCache", model, qint64(PackageCache::None));
    // 2103 and 2106 enclose the 2104 pair, and 2223 follows directly on the 2201 series.
    for (int model : {2103, 2106, 2223, 1856})
        row("packageCache", model, qint64(PackageCache::FourK));
    for (int model : {999, 2100})
        row("packageCache", model, qint64(PackageCache::Standard));

    row("cableReplugRestart", 769, true);
    // 768 is the transmitter of the same pair and does not have the rule. 1769 shows that the
    // whole code is compared.
    for (int model : {768, 770, 1769})
        row("cableReplugRestart", model, false);
    row("bandwidthChoice", 966, false);
    // The rule turns between 966 and 967, but it is no plain lower limit: the 939 row of
    // namedUnits_data has the bandwidth choice as well.
    row("bandwidthChoice", 967, true);
    // 905 and 906 lie on either side of the change from controllers upgraded over DFU to the
    // others.
    row("dfuControllerUpgrade", 905, true);
    row("dfuControllerUpgrade", 906, false);

    // The edges of the code ranges, each on the side the fact depends on.
    row("qualityMode", 941, true, SideTx);
    row("qualityMode", 998, true, SideTx);
    row("qualityMode", 1956, true, SideTx);
    // 1906 has no quality mode to set, yet readsQualityMode is true for it further down. The two
    // flags are decided separately, and deriving one from the other would break this unit.
    for (int model : {939, 1906, 2511})
        row("qualityMode", model, false, SideTx);
    row("qualityMode", 941, false, SideRx);
    row("readsQualityMode", 941, true, SideTx);
    row("readsQualityMode", 1906, true, SideTx);
    for (int model : {939, 2511})
        row("readsQualityMode", model, false, SideTx);
    row("broadcastMode", 986, true, SideTx);
    // 986 and 987 differ in the broadcast mode and in the 20 MHz channels, though 987 follows
    // directly. The second fact is stated without a side because it does not go away on a
    // receiver, as the 996 rows show.
    row("broadcastMode", 987, false, SideTx);
    row("twentyMhzChannels", 986, true);
    row("twentyMhzChannels", 987, false);
    for (int model : {768, 941, 2511})
        row("readsChannelCell", model, true);
    for (int model : {939, 725})
        row("readsChannelCell", model, false);
    row("colourPanel", 907, qint64(ColourPanel::Shown), SideRx);
    // On the receiving side the panel has three outcomes: Shown for 907, Unchanged for 906 and
    // Hidden for 1806. Unchanged must not be handled as Hidden.
    row("colourPanel", 906, qint64(ColourPanel::Unchanged), SideRx);
    row("colourPanel", 1806, qint64(ColourPanel::Hidden), SideRx);
    row("colourPanel", 907, qint64(ColourPanel::Hidden), SideTx);
    row("rxAppliesByVideoRestart", 912, true);
    row("rxAppliesByVideoRestart", 911, false);
    for (int model : {1856, 1857, 2511, 2567})
        row("newGenPackage", model, true);
    // 2510 is the code just below 2511. 2239 is a library unit with a cached 4K package and still
    // not one of these.
    for (int model : {1855, 1858, 2239, 2510})
        row("newGenPackage", model, false);
    row("presetAreaCheck", 2222, true, SideRx);
    // For 2222 the check depends on the side, while 999 above and below the library units passes
    // it with the side unknown.
    row("presetAreaCheck", 2222, false, SideTx);
    row("presetAreaCheck", 2223, false, SideRx);
    row("presetAreaCheck", 999, true);
    for (int model : {911, 915, 921, 941, 952, 992})
        row("pairing", model, qint64(PairingFamily::SecondGen));
    // 953 comes straight after 952 from the list above and already belongs to the next family, so
    // the two families interleave in the nine hundreds.
    for (int model : {906, 953, 1999})
        row("pairing", model, qint64(PairingFamily::ThirdGen));
    row("pairing", 768, qint64(PairingFamily::Pylo2000Transmitter));
    row("pairing", 820, qint64(PairingFamily::FirstGenTransmitter));
    row("pairing", 825, qint64(PairingFamily::FirstGenReceiver));
    row("regionAppliedByUpgradeEnd", 1856, true);
    row("regionAppliedByUpgradeEnd", 2101, false);
    row("restartAppliesRegionAndModes", 998, true);
    row("restartAppliesRegionAndModes", 939, false);
    row("widePieceControllerImage", 915, true);
    row("widePieceControllerImage", 912, false);
    row("pausesBeforeAppUpgrade", 1806, true);
    row("pausesBeforeAppUpgrade", 1906, false);
    row("firstGen", 700, qint64(FirstGenKind::PyloSdiTx));
    row("firstGen", 705, qint64(FirstGenKind::PyloSdiRx));
    row("firstGen", 768, qint64(FirstGenKind::Pylo2000Tx));
    row("firstGen", 800, qint64(FirstGenKind::PyloHdmiTx));
    row("firstGen", 820, qint64(FirstGenKind::ProHdmiTx));
    row("firstGen", 825, qint64(FirstGenKind::ProHdmiRx));
    row("firstGen", 906, qint64(FirstGenKind::None));
    row("sdi", 768, true);
    row("sdi", 800, false);
    // Two of the units in namedUnits_data have a revision, 720 with 6 and 725 with 3; the others
    // there give -1, as 700 does here.
    row("identityRevision", 768, 2);
    row("identityRevision", 700, -1);
    row("fanMode", 705, qint64(FanModeSupport::ControllerLinkOnly));
    row("fanMode", 768, qint64(FanModeSupport::AnyLink));
    row("fanMode", 700, qint64(FanModeSupport::None));

    // Nothing known about a code outside the tables.
    for (const char* fact : {"known", "apiRadio", "libraryRadio"})
        row(fact, 2000, false, SideRx);
    row("pairing", 2000, qint64(PairingFamily::None), SideRx);
    row("firstGen", 2000, qint64(FirstGenKind::None), SideRx);

    // Components with a version of their own, one model each way.
    row("known", 700, true);
    row("known", 2567, true);
    row("hasController", 700, true);
    // A known unit whose controller flag is false, which shows that hasController does not simply
    // follow known.
    row("hasController", 769, false);
    row("hasUsbDriver", 907, true);
    row("hasUsbDriver", 906, false);
    row("hasVideoProcessor", 906, true);
    row("hasVideoProcessor", 911, false);
    row("hasBle", 1856, true);
    row("hasBle", 999, false);
    row("unpaddedControllerImage", 1906, true);
    row("unpaddedControllerImage", 1806, false);

    // The Pro SDI units may be plain ones: the user is asked, and the receiver's fan read.
    for (int model : {720, 725})
        row("asksFirstGenQuestion", model, true);
    for (int model : {700, 705, 768})
        row("asksFirstGenQuestion", model, false);
    row("readsFanMode", 725, true);
    for (int model : {705, 768})
        row("readsFanMode", model, false);

    // Channels are chosen on the Pylo 2000 pair, either side, and where the quality mode is.
    row("channelSelection", 769, true, SideRx);
    row("channelSelection", 968, true, SideTx);
    // The Pylo 2000 receiver keeps the choice, but 968 loses it on the receiving side, so the side
    // matters for one group and not for the other.
    row("channelSelection", 968, false, SideRx);
    for (int model : {939, 2511})
        row("channelSelection", model, false, SideTx);
    row("readsBroadcastMode", 1994, true, SideTx);
    row("readsBroadcastMode", 1994, false, SideRx);
    row("readsBroadcastMode", 987, false, SideTx);
    return rows;
}

void TestModels::facts_data()
{
    QTest::addColumn<QString>("fact");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");
    QTest::addColumn<qint64>("expected");

    // The label holds fact, model and side, for example "qualityMode(941 side ...)", because the
    // same fact and model can occur once for each side.
    for (const FactRow& row : factRows())
        QTest::addRow("%s(%d side %d)", qPrintable(row.fact), row.model, row.side)
            << row.fact << row.model << row.side << row.expected;
}

void TestModels::facts()
{
    QFETCH(QString, fact);
    QFETCH(int, model);
    QFETCH(int, side);
    QFETCH(qint64, expected);

    // -1 is also a real result, for example of identityRevision, so it does not prove that nothing
    // was found. The lookup's own result, checked next, does that.
    qint64 value = -1;
    QVERIFY2(factOf(modelFeatures(model, side), fact, &value), qPrintable(fact));
    QCOMPARE(value, expected);
}

void TestModels::everyFieldIsListed()
{
    // A field added to the table fails here until the lists above name it, and then
    // everyFieldHasAFact until a fact states its rule.
    QSet<QString> listed;
    // A set, so that several entries for one member count once: 31 flags and 8 different fields in
    // kReadings give 39, and the struct must have just as many.
    for (const Flag& flag : kFlags)
        listed << QString::fromLatin1(flag.name);
    for (const Reading& reading : kReadings)
        listed << QString::fromLatin1(reading.field);
    QCOMPARE(listed.size(), fieldCount<ModelFeatures>());
}

void TestModels::everyFieldHasAFact()
{
    const QVector<FactRow> rows = factRows();
    // With anyValue set, expected is ignored and a row with the right name is enough.
    auto stated = [&rows](const char* fact, qint64 expected, bool anyValue) {
        return std::any_of(rows.begin(), rows.end(), [&](const FactRow& row) {
            return row.fact == QLatin1String(fact) && (anyValue || row.expected == expected);
        });
    };
    // A yes/no rule is stated where it holds and where it does not.
    for (const Flag& flag : kFlags) {
        // Both values are asked for because a rule shown only where it holds would also pass if
        // the flag were true for all models.
        QVERIFY2(stated(flag.name, true, false), flag.name);
        QVERIFY2(stated(flag.name, false, false), flag.name);
    }
    // The 0 is a placeholder, as anyValue is true here. Each presetWindow part has a name of its
    // own and so needs a fact of its own.
    for (const Reading& reading : kReadings)
        QVERIFY2(stated(reading.name, 0, true), reading.name);
}

void TestModels::codeListsAgreeWithTheTable_data()
{
    // The row holds an index into kCodeLists, since a plain int needs no metatype declaration.
    QTest::addColumn<int>("list");
    for (int i = 0; i < int(std::size(kCodeLists)); ++i)
        QTest::newRow(kCodeLists[i].name) << i;
}

void TestModels::codeListsAgreeWithTheTable()
{
    QFETCH(int, list);
    const CodeList& checked = kCodeLists[list];

    // The second loop can only find codes that are in here. A code that the table gains outside
    // knownModelCodes() must be added in namedCodes() to be checked.
    const QVector<int> named = namedCodes();
    const QVector<int> codes = checked.codes();
    // With an empty list the loop below would run zero times and report nothing.
    QVERIFY(!codes.isEmpty());
    // First direction: whatever is listed must be a named model and have the feature.
    // modelFeatures is called without a side, so a check in kCodeLists has to use facts that do
    // not need one.
    for (int code : codes) {
        QVERIFY2(named.contains(code), qPrintable(QStringLiteral("%1 is not in the model table").arg(code)));
        QVERIFY2(checked.holds(modelFeatures(code)),
                 qPrintable(QStringLiteral("%1 is listed, but the model table does not say so").arg(code)));
    }
    // Second direction: a model that has the feature in the table must be in the list. Without it,
    // a forgotten entry in the list would go unnoticed.
    for (int code : named) {
        if (checked.holds(modelFeatures(code)))
            QVERIFY2(codes.contains(code), qPrintable(QStringLiteral("the model table's %1 is not listed").arg(code)));
    }
}

void TestModels::firstGenCodeOfEachKind()
{
    // From kind to code and back again. If two kinds gave the same code, one of them would come
    // back as the other and fail.
    for (FirstGenKind kind : kFirstGenKinds)
        QCOMPARE(int(modelFeatures(firstGenModelCode(kind)).firstGen), int(kind));
    // -1 is not a model code, so the result for None cannot be mistaken for a unit.
    QCOMPARE(firstGenModelCode(FirstGenKind::None), -1);
}

void TestModels::trimTrailingFF_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");

    // Data that is blank throughout keeps its full length and is not cut to 0. A caller cannot use
    // the result to tell blank data from full data.
    QTest::newRow("all FF, whole blocks") << ffWithZerosAt(1024) << 1024;
    QTest::newRow("all FF, partial first block") << ffWithZerosAt(1000) << 1000;
    QTest::newRow("all FF, one block") << ffWithZerosAt(256) << 256;
    QTest::newRow("all FF, shorter than a block") << ffWithZerosAt(100) << 100;
    QTest::newRow("no FF at all") << QByteArray(1000, '\0') << 1000;

    // 100 bytes are less than one block of 256, so there is no blank block to drop, although the
    // 99 bytes after the zero are all 0xFF.
    QTest::newRow("short, blank tail") << ffWithZerosAt(100, {0}) << 100;
    QTest::newRow("short, last byte set") << ffWithZerosAt(100, {99}) << 100;
    QTest::newRow("last byte set") << ffWithZerosAt(1024, {1023}) << 1024;

    // Whole blocks: boundaries at 256, 512, 768.
    QTest::newRow("first byte of a block") << ffWithZerosAt(1024, {512}) << 768;
    // The cut falls on block boundaries and not right after the last used byte. Bytes 512 to 767
    // form one block, so a zero at 512 or at 767 gives 768, and the 0xFF bytes in the rest of that
    // block are kept.
    QTest::newRow("last byte of a block") << ffWithZerosAt(1024, {767}) << 768;
    QTest::newRow("last byte before a boundary") << ffWithZerosAt(1024, {511}) << 512;
    QTest::newRow("only the first block used") << ffWithZerosAt(1024, {10}) << 256;
    QTest::newRow("two blank blocks after data") << ffWithZerosAt(1024, {300}) << 512;
    // The search runs from the end: the block with byte 700 is met first and ends at 768, so the
    // zero at 10 no longer matters.
    QTest::newRow("later data wins") << ffWithZerosAt(1024, {10, 700}) << 768;

    // 1000 bytes: blocks counted from the end start at 744, 488, 232, then the
    // short block 0..231.
    QTest::newRow("partial: in last block") << ffWithZerosAt(1000, {744}) << 1000;
    // Byte 743 is the last one of the block 488 to 743. The block 744 to 999 after it is blank and
    // goes, which leaves 744 bytes.
    QTest::newRow("partial: end of second block") << ffWithZerosAt(1000, {743}) << 744;
    QTest::newRow("partial: start of third block") << ffWithZerosAt(1000, {232}) << 488;
    // Byte 231 lies in the short block at the front, so the three whole blocks after it go: 1000 -
    // 3 * 256 = 232.
    QTest::newRow("partial: only in short first block") << ffWithZerosAt(1000, {231}) << 232;
    QTest::newRow("partial: first byte only") << ffWithZerosAt(1000, {0}) << 232;
    // The smallest short block: bytes 1 to 256 form a whole blank block, and 257 - 256 leaves the
    // one byte in front.
    QTest::newRow("partial: one past a block") << ffWithZerosAt(257, {0}) << 1;
}

void TestModels::trimTrailingFF()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);

    // The :: is needed because the test slot has the same name and would hide the free function
    // inside this class.
    QCOMPARE(::trimTrailingFF(reinterpret_cast<const quint8*>(data.constData()), data.size()),
             expected);
}

void TestModels::trimTrailingFFRejectsEmptyInput()
{
    // With the zero at 0 the data is used in its first block only. Given a length of 300, the
    // whole block is 44 to 299 and blank, so 44 bytes remain; the full 512 bytes would give 256.
    const QByteArray data = ffWithZerosAt(512, {0});
    const auto* bytes = reinterpret_cast<const quint8*>(data.constData());

    QCOMPARE(::trimTrailingFF(bytes, 0), 0);
    // A negative length is answered with 0 even though it is a whole multiple of the block size,
    // so it must be tested before the blocks are counted.
    QCOMPARE(::trimTrailingFF(bytes, -256), 0);
    // The length is a valid one here, so the null pointer alone has to lead to 0 before a byte is
    // read.
    QCOMPARE(::trimTrailingFF(nullptr, 512), 0);
    QCOMPARE(::trimTrailingFF(nullptr, 0), 0);
    // A shorter length than the buffer is honoured: only the bytes given count.
    QCOMPARE(::trimTrailingFF(bytes, 300), 44);
}

QTEST_APPLESS_MAIN(TestModels)

#include "tst_models.moc"
