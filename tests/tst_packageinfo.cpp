/*
 * Checks how package information JSON is read, how it decides which firmware files a device gets,
 * and how the release index is read. Most tests come in pairs: a slot ending in _data fills a
 * table, and the slot of the same name runs once per row on a FirmwarePackageInfo of its own, so
 * rows do not affect each other. The helpers below build package members and flatten results into
 * short strings, which a failed comparison then prints in readable form. The redirection of the
 * settings has to happen before the first FirmwarePackageInfo is constructed, so it sits in
 * initTestCase.
 */
#include "firmwarepackageinfo.h"

#include <QByteArray>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

// The members every fixture package holds. "empty.bin" has a name but no data,
// "gone.bin" is never a member.
void addMembers(FirmwarePackageInfo& info)
{
    // These are the file names the tables offer for the nine components. A row that uses one of
    // them tests a present file, so renaming one here turns that row into a missing-file case.
    const char* const names[] = {"fx3.img",     "fpga.bin",   "xmega.hex", "app.bin", "mac.bin",
                                 "dual.bin",    "storage.bin", "script.bin", "ble.bin"};
    int id = 1;
    for (const char* name : names)
        info.packageFiles.append(PackageRecord{id++, QString::fromLatin1(name), QByteArray("image")});
    // The loop leaves id at 10, so this is the tenth record. The count of ten is checked again in
    // the test of clearPackageInfo.
    info.packageFiles.append(PackageRecord{id, QStringLiteral("empty.bin"), QByteArray()});
}

// An accepted package information member with these model keys after the header keys.
QByteArray upgradePackage(const QByteArray& modelKeys)
{
    // The object stays open here so that the model keys can follow the header keys; the closing
    // brace is added on return.
    QByteArray json = R"({"packagetype":"upgrade","packageversion":"3.1","packagedescription":"notes")";
    // Without model keys the comma must be left out too, since a comma before the closing brace is
    // not valid JSON.
    if (!modelKeys.isEmpty())
        json += ',' + modelKeys;
    return json + '}';
}

// An accepted member of exactly `size` bytes: the release notes fill it up.
QByteArray packageInfoOfSize(int size, const QByteArray& modelKeys = R"("1856":{"A":{}})")
{
    // The head ends inside the open text of the release notes and the tail begins with the quote
    // that closes it, so the filler between them is plain string content and the result stays
    // valid JSON.
    const QByteArray head = R"({"packagetype":"upgrade","packageversion":"3.1","packagedescription":")";
    const QByteArray tail = R"(",)" + modelKeys + '}';
    // The size must be at least that of head and tail together, or the filler length becomes
    // negative. The filler is the letter x, which neither the head nor the default tail contains;
    // the packageType table counts on that.
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// Writes each entry as model, first revision and last revision, such as "1856 1-3", in list order.
// The lines of an entry are left out, so tests that care about them compare them separately.
QStringList entryTexts(const QList<SupportedModel>& entries)
{
    QStringList texts;
    for (const SupportedModel& entry : entries)
        texts << QStringLiteral("%1 %2-%3").arg(entry.model).arg(entry.revFrom).arg(entry.revTo);
    return texts;
}

// "version|fileName" of all nine components, in component order.
QStringList componentTexts(const FirmwarePackageInfo& info)
{
    QStringList texts;
    for (const PackageComponentInfo& component : info.components)
        texts << component.version + QLatin1Char('|') + component.fileName;
    return texts;
}

// The two outcomes for a component that no entry offered. The first is the seeded state, left
// alone when nothing matched the device; the second means an entry matched but gave this component
// nothing.
const QString kept = QStringLiteral("keep|keep.bin");
const QString emptied = QStringLiteral("|");

// Every component reads `others` except the ones named.
QStringList selection(const QString& others, const QList<QPair<int, QString>>& changed = {})
{
    // Builds the expected counterpart of componentTexts. For example, selection(emptied,
    // {{ComponentFpga, "1|fpga.bin"}}) is "|" at each index except ComponentFpga. The int of each
    // pair is used directly as an index, so it has to be below ComponentCount.
    QStringList texts;
    for (int c = 0; c < ComponentCount; ++c)
        texts << others;
    for (const auto& change : changed)
        texts[change.first] = change.second;
    return texts;
}

// Comparing the texts instead of the enum values makes a failed comparison print the reason in
// words. Two errors that shared one text would count as equal here.
QLatin1String reasonOf(PackageInfoError error)
{
    return QLatin1String(packageInfoErrorText(error));
}

} // namespace

// Lets the error enum be a column type in addColumn and QFETCH. The macro has to stand outside any
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(PackageInfoError)

class TestPackageInfo : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test recognises this name and calls it once before the test functions.
    void initTestCase();

    void constructedState();
    void clearPackageInfoKeepsFileNamesAndDeviceTexts();

    void modelIds_data();
    void modelIds();
    void modelIdsHoldExactlyTheHundredCodes();

    void findPackageFile_data();
    void findPackageFile();
    void packageInfoMemberBound_data();
    void packageInfoMemberBound();

    void packageType_data();
    void packageType();
    void supportedEntries_data();
    void supportedEntries();
    void supportedLines_data();
    void supportedLines();
    void listingsGiveOneEntryEach_data();
    void listingsGiveOneEntryEach();
    void repeatedCodesAtTheSizeCap_data();
    void repeatedCodesAtTheSizeCap();

    void selectEachComponentKey_data();
    void selectEachComponentKey();
    void selectComponents_data();
    void selectComponents();

    void isSupportedNewGenModel_data();
    void isSupportedNewGenModel();

    void parseLatestRelease_data();
    void parseLatestRelease();

private:
    // Held by the test object because QTemporaryDir deletes its directory when destroyed. As a
    // local of initTestCase it would be gone before the first test ran.
    std::unique_ptr<QTemporaryDir> settingsDir;
};

void TestPackageInfo::initTestCase()
{
    // The constructor reads the address settings; keep the user's own out of it.
    QStandardPaths::setTestModeEnabled(true);
    // This has to precede the setPath calls, which take their path from it.
    settingsDir = std::make_unique<QTemporaryDir>();
    // A failure inside initTestCase stops the test functions from running, so without a usable
    // directory nothing goes on to read the real settings.
    QVERIFY(settingsDir->isValid());
    // Both formats are redirected, so it does not matter which of them the settings are opened
    // with. setPath has no effect on QSettings objects that already exist, which is why it is
    // called before anything under test is created.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir->path());
}

// Pins the state before any package is read. The object is const, so the checks can't change what
// they look at.
void TestPackageInfo::constructedState()
{
    const FirmwarePackageInfo info;

    // The address is compared by its parts and the host is left out, so these checks hold for any
    // host.
    const QUrl index(info.updateIndexUrl);
    QCOMPARE(index.scheme(), QStringLiteral("http"));
    QCOMPARE(index.path(), QStringLiteral("/json/"));
    QCOMPARE(index.query(), QStringLiteral("v=2"));
    const QUrl downloads(info.downloadsPageUrl);
    QCOMPARE(downloads.path(), QStringLiteral("/pages/downloads"));
    QCOMPARE(downloads.fragment(), QStringLiteral("vireo"));

    QVERIFY(info.packageVersion.isEmpty());
    QVERIFY(info.latestUrl.isEmpty());
    QVERIFY(info.latestVersion.isEmpty());
    QCOMPARE(info.deviceType, QStringLiteral("...not connected..."));
    QCOMPARE(info.serialNumber, QStringLiteral("...not connected..."));
    for (int c = 0; c < ComponentCount; ++c) {
        QVERIFY(info.components[c].version.isEmpty());
        QVERIFY(info.components[c].fileName.isEmpty());
    }
    // Three components stand for the three starting texts of a current version: the same
    // placeholder as the device texts, "N/A", and nothing at all.
    QCOMPARE(info.components[ComponentXmega].currentVersion, QStringLiteral("...not connected..."));
    QCOMPARE(info.components[ComponentMiranoStorage].currentVersion, QStringLiteral("N/A"));
    QVERIFY(info.components[ComponentMiranoAppUpgradeStorage].currentVersion.isEmpty());
    QVERIFY(info.packageFiles.isEmpty());
    QVERIFY(info.supportedModels.isEmpty());
    // With no entries listed, even a model that belongs to the new generation is unsupported.
    QVERIFY(!info.isSupportedNewGenModel(1856, 0));
}

// Fills the fields with recognisable values, clears, and then checks both what went and what
// stayed. What goes is the package version and the component versions, with the one exception
// noted below.
void TestPackageInfo::clearPackageInfoKeepsFileNamesAndDeviceTexts()
{
    FirmwarePackageInfo info;
    addMembers(info);
    info.packageVersion = QStringLiteral("3.1");
    info.packageType = QStringLiteral("Upgrade");
    info.packageDescription = QStringLiteral("notes");
    info.deviceType = QStringLiteral("Vireo");
    info.supportedModels.append(SupportedModel{1856, 0, 26, {}});
    // The component index goes into each value, so component 2 gets "1.2", "file2" and "0.2". A
    // value that ended up at the wrong component would therefore fail the comparisons.
    for (int c = 0; c < ComponentCount; ++c)
        info.components[c] = {QStringLiteral("1.%1").arg(c), QStringLiteral("file%1").arg(c),
                              QStringLiteral("0.%1").arg(c)};

    info.clearPackageInfo();

    QVERIFY(info.packageVersion.isEmpty());
    for (int c = 0; c < ComponentCount; ++c) {
        // The Radio 1 storage script has no row and keeps its version.
        if (c == ComponentMiranoAppUpgradeStorage)
            QCOMPARE(info.components[c].version, QStringLiteral("1.%1").arg(c));
        else
            QVERIFY2(info.components[c].version.isEmpty(), packageComponentKeys[c]);
        // The file name and the version on the device stay for each component, including those
        // whose package version was emptied.
        QCOMPARE(info.components[c].fileName, QStringLiteral("file%1").arg(c));
        QCOMPARE(info.components[c].currentVersion, QStringLiteral("0.%1").arg(c));
    }
    QCOMPARE(info.packageType, QStringLiteral("Upgrade"));
    QCOMPARE(info.packageDescription, QStringLiteral("notes"));
    QCOMPARE(info.deviceType, QStringLiteral("Vireo"));
    // Nine named members and the one without data: clearing does not unload the files of the
    // package.
    QCOMPARE(info.packageFiles.size(), 10);
    QCOMPARE(info.supportedModels.size(), 1);
}

// Rows sit on both sides of the edges: 699, 700 and 701 at the bottom, 2567 and 2568 at the top.
// 1857 and 1858 show that a neighbour of a known code is not taken as known, and -1856 that the
// sign counts.
void TestPackageInfo::modelIds_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("known");

    QTest::newRow("lowest code") << 700 << true;
    QTest::newRow("highest code") << 2567 << true;
    QTest::newRow("1856") << 1856 << true;
    QTest::newRow("1857") << 1857 << true;
    QTest::newRow("939") << 939 << true;
    QTest::newRow("2222") << 2222 << true;
    QTest::newRow("2511") << 2511 << true;
    QTest::newRow("zero") << 0 << false;
    QTest::newRow("below lowest") << 699 << false;
    QTest::newRow("between codes") << 701 << false;
    QTest::newRow("1858") << 1858 << false;
    QTest::newRow("2510") << 2510 << false;
    QTest::newRow("above highest") << 2568 << false;
    QTest::newRow("negative") << -1856 << false;
}

void TestPackageInfo::modelIds()
{
    QFETCH(int, model);
    QFETCH(bool, known);
    QCOMPARE(isPackageModelId(model), known);
}

void TestPackageInfo::modelIdsHoldExactlyTheHundredCodes()
{
    // A dropped, doubled or misplaced code shows up as a wrong count.
    int count = 0;
    // The range reaches well past the lowest and highest codes of the rows above, 700 and 2567, so
    // a stray code outside them is counted too. Adding a model to the table means changing the 100
    // below.
    for (int model = -1000; model <= 100000; ++model)
        count += isPackageModelId(model) ? 1 : 0;
    QCOMPARE(count, 100);
}

// The columns "names" and "data" run in parallel and must be equally long, since the test reads
// both with one index. The expected value is a position in that list, or -1 for not found.
void TestPackageInfo::findPackageFile_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("data");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");

    QTest::newRow("empty list") << QStringList{} << QStringList{} << "a.bin" << -1;
    QTest::newRow("exact name") << QStringList{"a.bin", "b.bin"} << QStringList{"1", "2"} << "b.bin" << 1;
    QTest::newRow("first of two with data") << QStringList{"a.bin", "a.bin"} << QStringList{"1", "2"} << "a.bin" << 0;
    // The record at 0 has the right name but no data, the one at 1 has another name, so the search
    // ends at 2.
    QTest::newRow("empty data passed over")
        << QStringList{"a.bin", "b.bin", "a.bin"} << QStringList{"", "2", "3"} << "a.bin" << 2;
    QTest::newRow("only empty data") << QStringList{"a.bin"} << QStringList{""} << "a.bin" << -1;
    QTest::newRow("case-sensitive") << QStringList{"a.bin"} << QStringList{"1"} << "A.bin" << -1;
    QTest::newRow("no trimming") << QStringList{"a.bin"} << QStringList{"1"} << "a.bin " << -1;
    QTest::newRow("no prefix match") << QStringList{"a.bin.old"} << QStringList{"1"} << "a.bin" << -1;
}

void TestPackageInfo::findPackageFile()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, data);
    QFETCH(QString, name);
    QFETCH(int, expected);

    FirmwarePackageInfo info;
    // An empty text in the data column becomes an empty QByteArray, which is how a row describes a
    // member without data.
    for (int i = 0; i < names.size(); ++i)
        info.packageFiles.append(PackageRecord{i, names[i], data[i].toLatin1()});

    // The result points into packageFiles itself, so it is compared by address. With two members
    // of the same name, equal contents would not show which was returned. Changing the list may
    // invalidate such a pointer.
    const PackageRecord* found = info.findPackageFile(name);
    if (expected < 0)
        QCOMPARE(found, nullptr);
    else
        QCOMPARE(found, &info.packageFiles.at(expected));
}

void TestPackageInfo::packageInfoMemberBound_data()
{
    QTest::addColumn<QList<int>>("sizes");  // of members named "packageinfo.json", in order
    QTest::addColumn<bool>("within");

    // Without a package information member there is nothing to be too large, so the bound counts
    // as kept.
    QTest::newRow("no member") << QList<int>{} << true;
    // The limit is inclusive: a member of exactly kMaxPackageInfoBytes passes and one more byte
    // fails.
    QTest::newRow("1 MiB") << QList<int>{kMaxPackageInfoBytes} << true;
    QTest::newRow("a byte past 1 MiB") << QList<int>{kMaxPackageInfoBytes + 1} << false;
    // The member of size 0 is passed over as in findPackageFile, so the oversized second one is
    // the member that would be read, and it breaks the bound.
    QTest::newRow("the member found is the first with data")
        << QList<int>{0, kMaxPackageInfoBytes + 1} << false;
    // Here the 10-byte member is the one found, which leaves the size of the second without
    // effect.
    QTest::newRow("a later one is never read") << QList<int>{10, kMaxPackageInfoBytes + 1} << true;
}

void TestPackageInfo::packageInfoMemberBound()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, within);

    QList<PackageRecord> records;
    // Other members may be of any size.
    records.append(PackageRecord{1, QStringLiteral("fpga.bin"), QByteArray(kMaxPackageInfoBytes + 1, 'f')});
    // The members hold nothing but blanks, which is not valid JSON, so the result shows that the
    // bound is judged by size and without parsing.
    for (int size : sizes)
        records.append(PackageRecord{2, QStringLiteral("packageinfo.json"), QByteArray(size, ' ')});
    QCOMPARE(packageInfoWithinBound(records), within);
}

// Rejected rows show what a failed read leaves behind. The type is replaced by the text that was
// read, or emptied if there was none, while version and description keep the "old" values seeded
// in the test. Accepted rows replace all three.
void TestPackageInfo::packageType_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("description");
    QTest::addColumn<PackageInfoError>("reason");

    // This is the second half of an object: the last brace closes the one that the lambda below
    // opens.
    const QByteArray models = R"("packageversion":"3.1","packagedescription":"notes","1856":{"A":{}}})";
    // The argument goes in as raw JSON, so a text has to bring its own quotes. That is what lets
    // the same helper produce a number with typed("1") and a null with typed("null").
    auto typed = [&](const QByteArray& type) { return R"({"packagetype":)" + type + ',' + models; };

    using E = PackageInfoError;
    QTest::newRow("lower case") << typed(R"("upgrade")") << true << "upgrade" << "3.1" << "notes" << E::None;
    QTest::newRow("upper case") << typed(R"("UPGRADE")") << true << "UPGRADE" << "3.1" << "notes" << E::None;
    QTest::newRow("mixed case") << typed(R"("UpGrade")") << true << "UpGrade" << "3.1" << "notes" << E::None;
    // On acceptance a missing version or description is stored as empty; the previous "old" values
    // do not shine through.
    QTest::newRow("no version or notes")
        << QByteArray(R"({"packagetype":"upgrade","1856":{"A":{}}})") << true << "upgrade" << "" << "" << E::None;
    // Letter case is ignored but blanks are not trimmed. The type is still stored as read, blank
    // included, although the package is refused.
    QTest::newRow("trailing blank") << typed(R"("upgrade ")") << false << "upgrade " << "old" << "old notes"
                                    << E::NotUpgrade;
    QTest::newRow("leading blank") << typed(R"(" upgrade")") << false << " upgrade" << "old" << "old notes"
                                   << E::NotUpgrade;
    QTest::newRow("longer word") << typed(R"("upgrades")") << false << "upgrades" << "old" << "old notes"
                                 << E::NotUpgrade;
    QTest::newRow("other type") << typed(R"("update")") << false << "update" << "old" << "old notes" << E::NotUpgrade;
    QTest::newRow("not a string") << typed("1") << false << "" << "old" << "old notes" << E::TypeNotText;
    QTest::newRow("null type") << typed("null") << false << "" << "old" << "old notes" << E::TypeNotText;
    QTest::newRow("missing") << QByteArray(R"({"packageversion":"3.1","1856":{"A":{}}})") << false << ""
                             << "old" << "old notes" << E::NoPackageType;
    QTest::newRow("empty object") << QByteArray("{}") << false << "" << "old" << "old notes" << E::NoPackageType;
    QTest::newRow("not JSON") << QByteArray("packagetype=upgrade") << false << "" << "old" << "old notes"
                              << E::NotJson;
    // Removing the last two characters takes off closing braces, so the parse fails as a whole.
    // The type is empty even though its text stood complete in the part that was left.
    QTest::newRow("cut short") << typed(R"("upgrade")").chopped(2) << false << "" << "old" << "old notes"
                               << E::NotJson;
    // This is valid JSON, so it gets a reason of its own instead of the one for unreadable text.
    QTest::newRow("array at top") << QByteArray(R"([{"packagetype":"upgrade"}])") << false << "" << "old"
                                  << "old notes" << E::NotAnObject;
    QTest::newRow("empty member") << QByteArray() << false << "" << "old" << "old notes" << E::NotJson;

    const QByteArray largest = packageInfoOfSize(kMaxPackageInfoBytes);
    // Counting the filler letter gives the length of the notes without repeating the size
    // arithmetic of packageInfoOfSize. It works because x occurs nowhere else in that member.
    const QString largestNotes(largest.count('x'), QLatin1Char('x'));
    QTest::newRow("1 MiB member") << largest << true << "upgrade" << "3.1" << largestNotes << E::None;
    // The JSON itself would be accepted; one byte of length is the difference. The empty type
    // shows that reading stopped before the header keys.
    QTest::newRow("member a byte past 1 MiB is not read")
        << packageInfoOfSize(kMaxPackageInfoBytes + 1) << false << "" << "old" << "old notes" << E::TooLarge;
}

void TestPackageInfo::packageType()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    QFETCH(QString, type);
    QFETCH(QString, version);
    QFETCH(QString, description);
    QFETCH(PackageInfoError, reason);

    // The fields are seeded with old values first, so a field left alone can be told from one that
    // was emptied or rewritten.
    FirmwarePackageInfo info;
    addMembers(info);
    info.packageVersion = QStringLiteral("old");
    info.packageDescription = QStringLiteral("old notes");
    info.packageType = QStringLiteral("old type");
    // This entry must be gone in either case: replaced when the package is accepted, removed when
    // it is refused. A refused package thus leaves no models of an earlier one behind.
    info.supportedModels.append(SupportedModel{2511, 0, 26, {QStringLiteral("( BLE: 1 )")}});
    info.components[ComponentFpga] = {QStringLiteral("0.9"), QStringLiteral("fpga.bin"), QStringLiteral("0.8")};

    // The copy is taken before the first parse so that both objects start from the same state. One
    // is parsed without an error pointer and the other with one, and both must give the same
    // result and type.
    FirmwarePackageInfo again = info;
    QCOMPARE(info.parsePackageInfo(json), accepted);
    // Seeded with a reason that no row expects. For the accepted rows this shows that success
    // writes None too, instead of leaving the variable as it was.
    PackageInfoError error = PackageInfoError::NoMember;
    QCOMPARE(again.parsePackageInfo(json, &error), accepted);
    QCOMPARE(reasonOf(error), reasonOf(reason));
    QCOMPARE(again.packageType, type);

    QCOMPARE(info.packageType, type);
    QCOMPARE(info.packageVersion, version);
    QCOMPARE(info.packageDescription, description);
    // The revision key "A" stands for revision 1, hence the range 1-1.
    QCOMPARE(entryTexts(info.supportedModels), accepted ? QStringList{"1856 1-1"} : QStringList{});
    // Reading the information never chooses components.
    QCOMPARE(info.components[ComponentFpga].version, QStringLiteral("0.9"));
    QCOMPARE(info.components[ComponentFpga].fileName, QStringLiteral("fpga.bin"));
}

// Each row gives model keys and the entries they should produce. Revision letters count from '@'
// as 0, through 'A' as 1, to 'Z' as 26, and a single letter gives a range of one revision.
void TestPackageInfo::supportedEntries_data()
{
    QTest::addColumn<QByteArray>("modelKeys");
    QTest::addColumn<QStringList>("entries");

    // QJsonObject hands out its keys sorted, not as written. "1856" comes first with C, then
    // "1856,1857" with B for both codes, then "2511" with A, which gives 3-3, 2-2, 2-2 and 1-1.
    QTest::newRow("model keys in sorted order")
        << QByteArray(R"("2511":{"A":{}},"1856,1857":{"B":{}},"1856":{"C":{}})")
        << QStringList{"1856 3-3", "1856 2-2", "1857 2-2", "2511 1-1"};
    // "A-C" sorts before "B", so the range comes first. Overlapping ranges are neither merged nor
    // dropped; only an identical range would count as a repeat.
    QTest::newRow("range and single both listed")
        << QByteArray(R"("1856":{"B":{},"A-C":{}})") << QStringList{"1856 1-3", "1856 2-2"};
    // The order is that of the character codes: '@' is 64, 'C' is 67 and 'b' is 98. Lower-case
    // letters give the same revisions as upper-case ones but sort after them.
    QTest::newRow("at sign before letters, upper before lower")
        << QByteArray(R"("1856":{"b":{},"C":{},"@":{}})") << QStringList{"1856 0-0", "1856 3-3", "1856 2-2"};
    QTest::newRow("lower-case range") << QByteArray(R"("1856":{"a-c":{}})") << QStringList{"1856 1-3"};
    QTest::newRow("whole range") << QByteArray(R"("1856":{"@-Z":{}})") << QStringList{"1856 0-26"};
    // A reversed range is listed with its ends as written. It takes up an entry but matches no
    // revision, as the 2512 rows of isSupportedNewGenModel show.
    QTest::newRow("reversed range kept") << QByteArray(R"("1856":{"C-A":{}})") << QStringList{"1856 3-1"};
    // A key of three characters is a range made of its first and third. What stands between them
    // makes no difference to the numbers.
    QTest::newRow("middle character not read")
        << QByteArray(R"("1856":{"A C":{},"B~D":{}})") << QStringList{"1856 1-3", "1856 2-4"};
    // A usable key has one or three characters, with a letter from '@' to 'Z' or 'a' to 'z' at
    // each end. These keys fail by length or by an end character, and each is skipped without the
    // package being refused.
    QTest::newRow("void revision keys")
        << QByteArray(R"("1856":{"AB":{},"A--C":{},"A-C-":{},"":{},"[":{},"?":{},"A-[":{},"`":{},"1":{}})")
        << QStringList{};
    QTest::newRow("blank after comma") << QByteArray(R"("1856, 1857":{"A":{}})")
                                       << QStringList{"1856 1-1", "1857 1-1"};
    QTest::newRow("blanks around a code") << QByteArray(R"(" 1857 ":{"A":{}})") << QStringList{"1857 1-1"};
    QTest::newRow("empty parts skipped") << QByteArray(R"(",1856,,1857,":{"A":{}})")
                                         << QStringList{"1856 1-1", "1857 1-1"};
    // An unknown code drops out alone; the other codes of the same key still get their entries.
    QTest::newRow("code outside the table") << QByteArray(R"("1858":{"A":{}},"1856,1858":{"A":{}})")
                                            << QStringList{"1856 1-1"};
    // Only the comma separates codes. "1856;1857" and "18 56" are each one part that does not read
    // as a number.
    QTest::newRow("not a number") << QByteArray(R"("vireo":{"A":{}},"1856;1857":{"A":{}},"18 56":{"A":{}})")
                                  << QStringList{};
    QTest::newRow("null value") << QByteArray(R"("1856":null)") << QStringList{};
    QTest::newRow("string value") << QByteArray(R"("1856":"A")") << QStringList{};
    // The revision key alone makes the entry. The value matters just for the component lines, and
    // a value that is no object offers none.
    QTest::newRow("revision value not an object") << QByteArray(R"("1856":{"A":"fpga.bin"})")
                                                  << QStringList{"1856 1-1"};
}

void TestPackageInfo::supportedEntries()
{
    QFETCH(QByteArray, modelKeys);
    QFETCH(QStringList, entries);

    FirmwarePackageInfo info;
    // Model keys that lead to no entry at all do not make the package unacceptable, so this has to
    // succeed for the rows that expect an empty list as well.
    QVERIFY(info.parsePackageInfo(upgradePackage(modelKeys)));
    QCOMPARE(entryTexts(info.supportedModels), entries);
    // None of the rows offers a component with a version, so no entry may carry a line.
    for (const SupportedModel& entry : info.supportedModels)
        QVERIFY(entry.lines.isEmpty());
}

// Each row is the value of one revision key, and the lines are what the entry then shows for it.
// They are compared as exact texts, blanks and brackets included.
void TestPackageInfo::supportedLines_data()
{
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QStringList>("lines");

    // The input stands in the alphabetical order of its keys, beginning with ble, while the lines
    // begin with the controller and end with BLE. The lines therefore follow a fixed order of
    // their own and not that of the JSON.
    QTest::newRow("every component, line order")
        << QByteArray(R"({"ble":{"version":"9.0","filename":"ble.bin"},
                          "fpga":{"version":"2.0","filename":"fpga.bin"},
                          "fx3":{"version":"3.0","filename":"fx3.img"},
                          "miranoapp":{"version":"4.0","filename":"app.bin"},
                          "miranoappupgradestorage":{"version":"8.0","filename":"script.bin"},
                          "miranodual":{"version":"6.0","filename":"dual.bin"},
                          "miranomac":{"version":"5.0","filename":"mac.bin"},
                          "miranostorage":{"version":"7.0","filename":"storage.bin"},
                          "xmega":{"version":"1.0.7","filename":"xmega.hex"}})")
        << QStringList{"( Controller: 1.0.7 )", "( Video Processor: 2.0 )", "( USB Driver: 3.0 )",
                       "( Radio 1: 4.0)",       "( Radio 2: 5.0 )",         "( Radio: 6.0)",
                       "( Storage: 7.0 )",      "( Radio 1 Storage: 8.0 )", "( BLE: 9.0 )"};
    // Eight components name a file that is not a member and xmega names none; both are reported as
    // missing. A missing file does not remove the line, it is marked in it.
    QTest::newRow("every member missing")
        << QByteArray(R"({"ble":{"version":"9.0","filename":"gone.bin"},
                          "fpga":{"version":"2.0","filename":"gone.bin"},
                          "fx3":{"version":"3.0","filename":"gone.bin"},
                          "miranoapp":{"version":"4.0","filename":"gone.bin"},
                          "miranoappupgradestorage":{"version":"8.0","filename":"gone.bin"},
                          "miranodual":{"version":"6.0","filename":"gone.bin"},
                          "miranomac":{"version":"5.0","filename":"gone.bin"},
                          "miranostorage":{"version":"7.0","filename":"gone.bin"},
                          "xmega":{"version":"1.0.7"}})")
        << QStringList{"( Controller: 1.0.7 - No File! )", "( Video Processor: 2.0 - No File! )",
                       "( USB Driver: 3.0 - No File! )",   "( Radio 1: 4.0 - No File!",
                       "( Radio 2: 5.0 - No File! )",      "( Radio: 6.0 - No File!",
                       "( Storage: 7.0 - No File! )",      "( Radio 1 Storage: 8.0 - No File! )",
                       "( BLE: 9.0 - No File! )"};
    // A line needs a version. With an empty one the component is left out even though its file is
    // there.
    QTest::newRow("empty version, present member: no line")
        << QByteArray(R"({"fpga":{"version":"","filename":"fpga.bin"},"ble":{"version":"9","filename":"ble.bin"}})")
        << QStringList{"( BLE: 9 )"};
    // Four ways of being incomplete: fpga has no version, fx3 has a number for one, xmega is no
    // object, and ble has a number as file name. The first three end up without a version and give
    // no line; ble keeps its version and counts as lacking its file.
    QTest::newRow("wrong types read as empty")
        << QByteArray(R"({"fpga":{"filename":"fpga.bin"},"fx3":{"version":3,"filename":"fx3.img"},
                          "xmega":"1.0","ble":{"version":"9","filename":7}})")
        << QStringList{"( BLE: 9 - No File! )"};
    // A record with a name but no data is passed over by the lookup, so for the user it is the
    // same as no file.
    QTest::newRow("member without data counts as missing")
        << QByteArray(R"({"fpga":{"version":"2","filename":"empty.bin"}})")
        << QStringList{"( Video Processor: 2 - No File! )"};
    QTest::newRow("member names are case-sensitive")
        << QByteArray(R"({"fpga":{"version":"2","filename":"FPGA.bin"}})")
        << QStringList{"( Video Processor: 2 - No File! )"};
    QTest::newRow("unknown component keys ignored")
        << QByteArray(R"({"Fpga":{"version":"2","filename":"fpga.bin"},"usb":{"version":"1","filename":"fx3.img"}})")
        << QStringList{};
}

void TestPackageInfo::supportedLines()
{
    QFETCH(QByteArray, offered);
    QFETCH(QStringList, lines);

    FirmwarePackageInfo info;
    addMembers(info);
    // The row supplies the value of revision key "A" and the brace added here closes the "1856"
    // object; upgradePackage closes the outer one. One code with one revision key makes exactly
    // one entry.
    QVERIFY(info.parsePackageInfo(upgradePackage(R"("1856":{"A":)" + offered + '}')));
    QCOMPARE(info.supportedModels.size(), 1);
    QCOMPARE(info.supportedModels.at(0).lines, lines);
}

void TestPackageInfo::listingsGiveOneEntryEach_data()
{
    QTest::addColumn<QByteArray>("modelKeys");
    QTest::addColumn<QStringList>("entries");

    // The two differ in version and in whether their file is present, so the line of an entry
    // tells which of several competing listings it came from.
    const QByteArray v1 = R"({"fpga":{"version":"1","filename":"fpga.bin"}})";
    const QByteArray v2 = R"({"fpga":{"version":"2","filename":"gone.bin"}})";

    // Without a repeat every listing is an entry, with its own lines.
    QTest::newRow("no repeats")
        << QByteArray(R"("1856":{"A-C":)" + v1 + R"(,"D":)" + v2 + R"(},"1856,1857":{"@":)" + v2
                      + R"(},"2511,2512":{"@-Z":)" + v1 + R"(,"b":{}},"939":null)")
        << QStringList{"1856 1-3 ( Video Processor: 1 )", "1856 4-4 ( Video Processor: 2 - No File! )",
                       "1856 0-0 ( Video Processor: 2 - No File! )", "1857 0-0 ( Video Processor: 2 - No File! )",
                       "2511 0-26 ( Video Processor: 1 )", "2511 2-2", "2512 0-26 ( Video Processor: 1 )",
                       "2512 2-2"};

    // A model and revision range gets one entry, the first in key order.
    QTest::newRow("code twice in one key") << QByteArray(R"("1856,1856":{"A":)" + v1 + "}")
                                           << QStringList{"1856 1-1 ( Video Processor: 1 )"};
    // The codes come out in the order of their first mention, 1857 before 1856, each with its
    // ranges A and B before the next code starts. Blanks around a repeated code do not make it a
    // new one, and 1858 is not in the table.
    QTest::newRow("repeats in the order first listed")
        << QByteArray(R"("1857,1856,1857, 1856 ,1858,1856":{"A":{},"B":{}})")
        << QStringList{"1857 1-1", "1857 2-2", "1856 1-1", "1856 2-2"};
    // "1856" is read first although it is written second, so revision 1 of 1856 takes its line
    // from there. Under the shared key the same range of 1856 is a repeat and is dropped, but B is
    // new for 1856, and both are new for 1857.
    QTest::newRow("same range under a later key")
        << QByteArray(R"("1856,1857":{"A":)" + v2 + R"(,"B":{}},"1856":{"A":)" + v1 + "}")
        << QStringList{"1856 1-1 ( Video Processor: 1 )", "1856 2-2", "1857 1-1 ( Video Processor: 2 - No File! )",
                       "1857 2-2"};
    // Both letters mean revision 3. 'C' sorts before 'c', so the upper-case listing makes the
    // entry and the other is a repeat.
    QTest::newRow("upper-case letter before lower-case")
        << QByteArray(R"("1856":{"c":)" + v2 + R"(,"C":)" + v1 + "}")
        << QStringList{"1856 3-3 ( Video Processor: 1 )"};
    // All three mean 1-3. The blank sorts before the minus sign, so "A C" is read first and its
    // line is the one kept. Repeats are recognised by the numbers of the range, not by the text of
    // the key.
    QTest::newRow("ranges that differ in the middle character")
        << QByteArray(R"("1856":{"A-C":)" + v2 + R"(,"A C":)" + v1 + R"(,"a~c":{}})")
        << QStringList{"1856 1-3 ( Video Processor: 1 )"};
    // "B" is a prefix of "B-B" and so sorts before it, and both mean 2-2.
    QTest::newRow("a letter and its one-revision range")
        << QByteArray(R"("1856":{"B-B":)" + v2 + R"(,"B":)" + v1 + "}")
        << QStringList{"1856 2-2 ( Video Processor: 1 )"};
    // Only an entry made counts: what a null value or a code outside the table skipped stays open.
    QTest::newRow("a listing that made no entry")
        << QByteArray(R"("1856":null,"1856,1858":{"A":)" + v1 + "}")
        << QStringList{"1856 1-1 ( Video Processor: 1 )"};
}

void TestPackageInfo::listingsGiveOneEntryEach()
{
    QFETCH(QByteArray, modelKeys);
    QFETCH(QStringList, entries);

    FirmwarePackageInfo info;
    addMembers(info);
    QVERIFY(info.parsePackageInfo(upgradePackage(modelKeys)));
    // Unlike entryTexts this adds the component lines, joined by a bar, because the tests here
    // depend on which listing supplied them. An entry without lines gets no trailing blank.
    QStringList texts;
    for (const SupportedModel& entry : info.supportedModels)
        texts << QStringLiteral("%1 %2-%3").arg(entry.model).arg(entry.revFrom).arg(entry.revTo)
                     + (entry.lines.isEmpty() ? QString() : QLatin1Char(' ') + entry.lines.join(QLatin1Char('|')));
    QCOMPARE(texts, entries);
}

// Model keys that list their codes over and over, over revision keys for every range
// several times (they differ only in the middle character), filling the member to the
// size cap: a member that a parse which paid for every listing could not hold in memory.
void TestPackageInfo::repeatedCodesAtTheSizeCap_data()
{
    QTest::addColumn<QList<int>>("codes");  // listed in this order, again and again
    QTest::addColumn<int>("keys");          // model keys of that listing

    QTest::newRow("one code") << QList<int>{1856} << 1;
    // The order 1857, 1856 is deliberately not ascending: the entries have to follow the first
    // mention of a code and not its number.
    QTest::newRow("two codes in turn") << QList<int>{1857, 1856} << 1;
    // The second and third key repeat ranges that the first has already listed, so recognising
    // repeats has to work across keys as well as inside one.
    QTest::newRow("one code under three keys") << QList<int>{2511} << 3;
    // An empty list stands for the whole id table, which the test fills in itself.
    QTest::newRow("every code") << QList<int>{} << 1;
}

void TestPackageInfo::repeatedCodesAtTheSizeCap()
{
    QFETCH(QList<int>, codes);
    QFETCH(int, keys);
    if (codes.isEmpty()) {
        // The limit lies above the highest code, 2567, so the loop collects the complete table in
        // ascending order.
        for (int model = 0; model < 3000; ++model) {
            if (isPackageModelId(model))
                codes << model;
        }
    }

    // 27 first letters, 10 middle digits and 27 last letters give 7290 distinct keys for just 729
    // different ranges. Each takes 9 bytes, about 64 KiB for the whole object.
    QByteArray revisions = "{";
    for (char from = '@'; from <= 'Z'; ++from) {
        for (char middle = '0'; middle <= '9'; ++middle) {
            // The QByteArray around the first letter makes the plus signs append text. Adding the
            // quote character to a bare char would be integer arithmetic.
            for (char to = '@'; to <= 'Z'; ++to)
                revisions += '"' + QByteArray(1, from) + middle + to + R"(":{},)";
        }
    }
    // Removes the comma after the last key, which would otherwise make the JSON invalid.
    revisions.chop(1);
    revisions += '}';

    QByteArray listing;
    for (int code : qAsConst(codes))
        listing += QByteArray::number(code) + ',';
    const QByteArray head = R"({"packagetype":"upgrade")";
    // The bytes left for the code lists: the cap less the head, the final brace, and for each
    // model key its revisions and the four characters of comma, two quotes and colon around it.
    const int room = kMaxPackageInfoBytes - head.size() - 1 - keys * (revisions.size() + 4);
    QByteArray json = head;
    for (int k = 0; k < keys; ++k) {
        // The keys differ in their last code only, so each is read on its own.
        const QByteArray last = QByteArray::number(codes.last()) + QByteArray(k, ' ');
        // The division rounds down, so the member can't pass the cap. With one code and a cap of
        // 1048576 bytes, room is 982936 and the 5 bytes of "1856," fit 196586 times before the
        // last code. Over 7290 revision keys that is more than 1.4 billion listings for 729
        // entries.
        const QByteArray key = listing.repeated((room / keys - last.size()) / listing.size()) + last;
        json += ",\"" + key + "\":" + revisions;
    }
    json += '}';
    // These two checks guard the test itself. Past the cap the member would be refused unread, and
    // far below it the load would be too small to mean anything. Rounding loses less than one
    // listing per key, which stays well within 4096 bytes.
    QVERIFY(json.size() <= kMaxPackageInfoBytes);
    QVERIFY(json.size() > kMaxPackageInfoBytes - 4096);

    // Each entry as model * 10000 + first revision * 100 + last revision: tens of thousands
    // of them compare without a string each.
    QVector<int> expected;
    // For a given first letter, the keys with middle digit 0 sort before the rest and already
    // contain each last letter. So the entries appear with both ends ascending, and digits 1 to 9
    // add only repeats. One code after the other gives 729 values each.
    for (int code : qAsConst(codes)) {
        for (int from = 0; from <= 26; ++from) {
            // Two decimal digits per revision are enough for 0 to 26, so different entries can't
            // share a number: 1856 with 3-26 becomes 18560326. The largest code gives about 25.7
            // million, far inside the range of int.
            for (int to = 0; to <= 26; ++to)
                expected << code * 10000 + from * 100 + to;
        }
    }

    FirmwarePackageInfo info;
    addMembers(info);
    QVERIFY(info.parsePackageInfo(json));
    QVector<int> entries;
    for (const SupportedModel& entry : qAsConst(info.supportedModels))
        entries << entry.model * 10000 + entry.revFrom * 100 + entry.revTo;
    QCOMPARE(entries, expected);

    // The choice of components reads the same member: revision 26 finds its key, 27 none.
    for (PackageComponentInfo& component : info.components)
        component = {QStringLiteral("keep"), QStringLiteral("keep.bin"), QString()};
    // This call has to come first. Once the next one has emptied the components, a kept selection
    // could no longer be told from a changed one.
    info.selectComponentsForDevice(json, codes.first(), 27);
    QCOMPARE(componentTexts(info), selection(kept));
    // Asks for the last code, which stands at the very end of the long key. The first match for
    // revision 26 is "@0Z"; its value is an empty object, so the components are emptied and not
    // kept.
    info.selectComponentsForDevice(json, codes.last(), 26);
    QCOMPARE(componentTexts(info), selection(emptied));
}

// Gives each component its JSON key and the fixture file that belongs to it, so a mix-up between
// two components shows in the row of either.
void TestPackageInfo::selectEachComponentKey_data()
{
    QTest::addColumn<int>("component");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("member");

    QTest::newRow("fx3") << int(ComponentFx3) << "fx3" << "fx3.img";
    QTest::newRow("fpga") << int(ComponentFpga) << "fpga" << "fpga.bin";
    QTest::newRow("xmega") << int(ComponentXmega) << "xmega" << "xmega.hex";
    QTest::newRow("miranoapp") << int(ComponentMiranoApp) << "miranoapp" << "app.bin";
    QTest::newRow("miranomac") << int(ComponentMiranoMac) << "miranomac" << "mac.bin";
    QTest::newRow("miranodual") << int(ComponentMiranoDual) << "miranodual" << "dual.bin";
    QTest::newRow("miranostorage") << int(ComponentMiranoStorage) << "miranostorage" << "storage.bin";
    QTest::newRow("miranoappupgradestorage")
        << int(ComponentMiranoAppUpgradeStorage) << "miranoappupgradestorage" << "script.bin";
    QTest::newRow("ble") << int(ComponentBle) << "ble" << "ble.bin";
}

void TestPackageInfo::selectEachComponentKey()
{
    QFETCH(int, component);
    QFETCH(QString, key);
    QFETCH(QString, member);

    FirmwarePackageInfo info;
    addMembers(info);
    // There is no package type in this object: choosing components does not ask for the header
    // keys that parsePackageInfo requires.
    const QString json =
        QStringLiteral(R"({"1856":{"A":{"%1":{"version":"1.0","filename":"%2"}}}})").arg(key, member);
    info.selectComponentsForDevice(json.toUtf8(), 1856, 1);
    // The other components must come out empty, because an entry matched and offered nothing for
    // them.
    QCOMPARE(componentTexts(info), selection(emptied, {{component, "1.0|" + member}}));
    // Ties the key table to the enum, since the position in packageComponentKeys has to be the
    // component number. Reordering one without the other fails here.
    QCOMPARE(QLatin1String(packageComponentKeys[component]), key);
}

// Each row starts from components set to "keep". A row expecting kept says that no entry matched
// the device; emptied, with or without exceptions, says that one did.
void TestPackageInfo::selectComponents_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("model");
    QTest::addColumn<quint8>("revision");
    QTest::addColumn<QStringList>("expected");

    // Just the member of an object, without outer braces, because packageInfoOfSize places it
    // after the header keys.
    const QByteArray offersFpga = R"("1856":{"A":{"fpga":{"version":"1","filename":"fpga.bin"}}})";
    QTest::newRow("1 MiB member is read")
        << packageInfoOfSize(kMaxPackageInfoBytes, offersFpga) << 1856 << quint8(1)
        << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    // The oversized member does contain a match, so an unchanged selection shows that the limit
    // applies here as well as in parsePackageInfo.
    QTest::newRow("member past 1 MiB is not read")
        << packageInfoOfSize(kMaxPackageInfoBytes + 1, offersFpga) << 1856 << quint8(1) << selection(kept);

    // The shorter key is written second on purpose: sorted order puts "1856" before "1856,1857",
    // and both match model 1856.
    const QByteArray twoKeys = R"({"1856,1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}},
                                   "1856":{"A":{"fpga":{"version":"1","filename":"fpga.bin"}}}})";
    QTest::newRow("1856 sorts before 1856,1857")
        << twoKeys << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    QTest::newRow("shared key serves 1857")
        << twoKeys << 1857 << quint8(1) << selection(emptied, {{ComponentFpga, "2|fpga.bin"}});
    QTest::newRow("no key for the model") << twoKeys << 2511 << quint8(1) << selection(kept);
    QTest::newRow("blank after comma")
        << QByteArray(R"({"1856, 1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}}})") << 1857
        << quint8(1) << selection(emptied, {{ComponentFpga, "2|fpga.bin"}});
    // The id table is not consulted here. The same key would produce no entry in parsePackageInfo,
    // yet it serves a device that reports 1858.
    QTest::newRow("model outside the id table")
        << QByteArray(R"({"1858":{"A":{"ble":{"version":"5","filename":"ble.bin"}}}})") << 1858 << quint8(1)
        << selection(emptied, {{ComponentBle, "5|ble.bin"}});

    // Revision 2 matches both keys. "A-C" sorts first and ends the search within this model key,
    // so the ble offered under "B" is not taken either.
    QTest::newRow("A-C found before B")
        << QByteArray(R"({"1856":{"B":{"fpga":{"version":"2","filename":"fpga.bin"},
                                       "ble":{"version":"7","filename":"ble.bin"}},
                                  "A-C":{"fpga":{"version":"1","filename":"fpga.bin"}}}})")
        << 1856 << quint8(2) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    // "@-Z" sorts before "A" and covers revision 1. Its empty object ends the search here, and the
    // fpga under "A" is never reached.
    QTest::newRow("first matching key counts even when it offers nothing")
        << QByteArray(R"({"1856":{"@-Z":{},"A":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856
        << quint8(1) << selection(emptied);
    // The search goes on with the next model key, where a component already settled is skipped. So
    // fpga stays at 1 from the first key and ble, still open, takes 7 from the second.
    QTest::newRow("later model key fills what the first left open")
        << QByteArray(R"({"1856":{"A-C":{"fpga":{"version":"1","filename":"fpga.bin"}}},
                          "1856,1857":{"B":{"fpga":{"version":"2","filename":"fpga.bin"},
                                            "ble":{"version":"7","filename":"ble.bin"}}}})")
        << 1856 << quint8(2) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}, {ComponentBle, "7|ble.bin"}});
    // The second entry says nothing about fpga. Emptying happens for what is still open, so the
    // version found first survives it.
    QTest::newRow("later entry without a settled component leaves it")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"1","filename":"fpga.bin"}}},
                          "1856,1857":{"A":{"ble":{"version":"7","filename":"ble.bin"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}, {ComponentBle, "7|ble.bin"}});
    // "AB" sorts before "B" but is not a usable key, so it does not use up the one match this
    // model key allows.
    QTest::newRow("void key passed over for the next")
        << QByteArray(R"({"1856":{"AB":{"fpga":{"version":"9","filename":"fpga.bin"}},
                                  "B":{"fpga":{"version":"2","filename":"fpga.bin"}}}})")
        << 1856 << quint8(2) << selection(emptied, {{ComponentFpga, "2|fpga.bin"}});

    // Same revision in both cases of the letter, with versions that name the key they came from.
    const QByteArray upperLower = R"({"1856":{"c":{"fpga":{"version":"lower","filename":"fpga.bin"}},
                                              "C":{"fpga":{"version":"upper","filename":"fpga.bin"}}}})";
    QTest::newRow("C sorts before c") << upperLower << 1856 << quint8(3)
                                      << selection(emptied, {{ComponentFpga, "upper|fpga.bin"}});
    QTest::newRow("lower-case letter matches")
        << QByteArray(R"({"1856":{"c":{"fpga":{"version":"lower","filename":"fpga.bin"}}}})") << 1856
        << quint8(3) << selection(emptied, {{ComponentFpga, "lower|fpga.bin"}});
    QTest::newRow("lower-case range matches")
        << QByteArray(R"({"1856":{"a-c":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856 << quint8(2)
        << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    // A single letter matches its own revision and not those below it. Revision 2 finds nothing,
    // so the seeded values stay.
    QTest::newRow("letter is no range") << upperLower << 1856 << quint8(2) << selection(kept);

    const QByteArray atSign = R"({"1856":{"@":{"fpga":{"version":"0","filename":"fpga.bin"}}}})";
    QTest::newRow("at sign is revision 0")
        << atSign << 1856 << quint8(0) << selection(emptied, {{ComponentFpga, "0|fpga.bin"}});
    QTest::newRow("at sign is not revision 1") << atSign << 1856 << quint8(1) << selection(kept);

    // The widest range there is; the rows below test both of its ends and the first revision
    // beyond.
    const QByteArray whole = R"({"1856":{"@-Z":{"fpga":{"version":"1","filename":"fpga.bin"}}}})";
    QTest::newRow("@-Z from revision 0")
        << whole << 1856 << quint8(0) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    QTest::newRow("@-Z to revision 26")
        << whole << 1856 << quint8(26) << selection(emptied, {{ComponentFpga, "1|fpga.bin"}});
    QTest::newRow("revision 27 matches nothing") << whole << 1856 << quint8(27) << selection(kept);
    // The largest value of the revision type, to show that a range check and not a wrapped or
    // shortened value decides.
    QTest::newRow("revision 255 matches nothing") << whole << 1856 << quint8(255) << selection(kept);
    // Revisions 27 and 32 give '[' and '`', which are no revision letters.
    QTest::newRow("[ is no letter")
        << QByteArray(R"({"1856":{"[":{"fpga":{"version":"1","filename":"fpga.bin"}},
                                  "@-[":{"fpga":{"version":"1","filename":"fpga.bin"}}}})")
        << 1856 << quint8(27) << selection(kept);
    QTest::newRow("backquote is no letter")
        << QByteArray(R"({"1856":{"`":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856 << quint8(32)
        << selection(kept);

    // A match needs the revision to be at least the first and at most the last letter. With 3 and
    // 1 no number meets both, not even the two ends.
    const QByteArray reversed = R"({"1856":{"C-A":{"fpga":{"version":"1","filename":"fpga.bin"}}}})";
    QTest::newRow("C-A not revision 1") << reversed << 1856 << quint8(1) << selection(kept);
    QTest::newRow("C-A not revision 2") << reversed << 1856 << quint8(2) << selection(kept);
    QTest::newRow("C-A not revision 3") << reversed << 1856 << quint8(3) << selection(kept);
    QTest::newRow("AB is void")
        << QByteArray(R"({"1856":{"AB":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856 << quint8(1)
        << selection(kept);
    QTest::newRow("A--C is void")
        << QByteArray(R"({"1856":{"A--C":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856
        << quint8(2) << selection(kept);
    QTest::newRow("A-C- is void")
        << QByteArray(R"({"1856":{"A-C-":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856
        << quint8(2) << selection(kept);
    QTest::newRow("empty key is void")
        << QByteArray(R"({"1856":{"":{"fpga":{"version":"1","filename":"fpga.bin"}}}})") << 1856 << quint8(0)
        << selection(kept);

    // Without an object behind the model key there is no revision to match, so nothing is emptied.
    // This differs from a matching revision whose value is unusable, tested two rows below.
    QTest::newRow("null model value") << QByteArray(R"({"1856":null})") << 1856 << quint8(1) << selection(kept);
    QTest::newRow("string model value") << QByteArray(R"({"1856":"A"})") << 1856 << quint8(1) << selection(kept);
    // The key "A" matches before its value is looked at. The value offers nothing, and the
    // components are emptied.
    QTest::newRow("revision value not an object empties all")
        << QByteArray(R"({"1856":{"A":"fpga.bin"}})") << 1856 << quint8(1) << selection(emptied);
    QTest::newRow("not JSON") << QByteArray("{\"1856\":") << 1856 << quint8(1) << selection(kept);

    // A version is enough to settle fpga even though its file is missing. The later entry with a
    // present file does not replace it, and the file name stays as offered.
    QTest::newRow("missing member keeps version and settles")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"1","filename":"gone.bin"}}},
                          "1856,1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "1|gone.bin"}});
    QTest::newRow("member without data counts as missing")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"1","filename":"empty.bin"}}}})") << 1856 << quint8(1)
        << selection(emptied, {{ComponentFpga, "1|empty.bin"}});
    QTest::newRow("version without file name settles")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"1"}}},
                          "1856,1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "1|"}});
    // xmega is stricter than the other components tested here: a version without its file does not
    // settle it. It stays open, so the second entry supplies it.
    QTest::newRow("xmega with missing member waits for a later entry")
        << QByteArray(R"({"1856":{"A":{"xmega":{"version":"1","filename":"gone.bin"}}},
                          "1856,1857":{"A":{"xmega":{"version":"2","filename":"xmega.hex"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentXmega, "2|xmega.hex"}});
    // With no later entry to fill it, the refused version and name are not kept.
    QTest::newRow("xmega with missing member ends empty")
        << QByteArray(R"({"1856":{"A":{"xmega":{"version":"1","filename":"gone.bin"}}}})") << 1856 << quint8(1)
        << selection(emptied);
    // The other way to settle fpga: its file is a member with data, even if the version is empty.
    // Version 2 then comes too late.
    QTest::newRow("empty version with present member settles")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"","filename":"fpga.bin"}}},
                          "1856,1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "|fpga.bin"}});
    // Neither a version nor a present file, so the component stays open for the next entry.
    QTest::newRow("empty version with missing member stays open")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"","filename":"gone.bin"}}},
                          "1856,1857":{"A":{"fpga":{"version":"2","filename":"fpga.bin"}}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "2|fpga.bin"}});
    QTest::newRow("empty version with missing member ends empty")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":"","filename":"gone.bin"}}}})") << 1856 << quint8(1)
        << selection(emptied);
    // The number as version reads as empty, but the present file settles fpga. The object as file
    // name reads as empty, but the version settles ble. The plain string for fx3 offers nothing.
    QTest::newRow("wrong types read as empty")
        << QByteArray(R"({"1856":{"A":{"fpga":{"version":3,"filename":"fpga.bin"},
                                       "ble":{"version":"7","filename":{}},"fx3":"fx3.img"}}})")
        << 1856 << quint8(1) << selection(emptied, {{ComponentFpga, "|fpga.bin"}, {ComponentBle, "7|"}});
}

void TestPackageInfo::selectComponents()
{
    QFETCH(QByteArray, json);
    QFETCH(int, model);
    QFETCH(quint8, revision);
    QFETCH(QStringList, expected);

    FirmwarePackageInfo info;
    addMembers(info);
    // Stands for a selection made before: only what a matching entry reaches changes.
    for (PackageComponentInfo& component : info.components) {
        component.version = QStringLiteral("keep");
        component.fileName = QStringLiteral("keep.bin");
    }
    // The return to compare is the object itself: the seeded texts are overwritten, emptied or
    // left according to what matched.
    info.selectComponentsForDevice(json, model, revision);
    QCOMPARE(componentTexts(info), expected);
}

// The rows refer to the package built in the test below. Of the listed models, 1856, 1857 and
// those above 2510 can count as new generation; the rest are refused even when their revision is
// listed.
void TestPackageInfo::isSupportedNewGenModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<quint8>("revision");
    QTest::addColumn<bool>("supported");

    QTest::newRow("1857 inside range") << 1857 << quint8(2) << true;
    QTest::newRow("1857 first of range") << 1857 << quint8(1) << true;
    QTest::newRow("1857 last of range") << 1857 << quint8(3) << true;
    QTest::newRow("1857 below range") << 1857 << quint8(0) << false;
    QTest::newRow("1857 above range") << 1857 << quint8(4) << false;
    QTest::newRow("1856 own revision") << 1856 << quint8(2) << true;
    QTest::newRow("1856 other revision below") << 1856 << quint8(1) << false;
    QTest::newRow("1856 other revision above") << 1856 << quint8(3) << false;
    QTest::newRow("2511 revision 0") << 2511 << quint8(0) << true;
    QTest::newRow("2511 revision 26") << 2511 << quint8(26) << true;
    QTest::newRow("2511 revision 27") << 2511 << quint8(27) << false;
    // 2222 is listed for exactly this revision, so it is the model number that refuses it.
    QTest::newRow("2222 not above 2510") << 2222 << quint8(1) << false;
    QTest::newRow("939 not new generation") << 939 << quint8(1) << false;
    QTest::newRow("2510 not above 2510") << 2510 << quint8(1) << false;
    QTest::newRow("2512 reversed range, revision 1") << 2512 << quint8(1) << false;
    QTest::newRow("2512 reversed range, revision 2") << 2512 << quint8(2) << false;
    QTest::newRow("2512 reversed range, revision 3") << 2512 << quint8(3) << false;
    // Revision 4 is not in the first entry of 2566, which covers 1 alone. It is found through the
    // shared key with "D", so the search must not stop at the first entry of the right model.
    QTest::newRow("2566 from its second key") << 2566 << quint8(4) << true;
    QTest::newRow("2567 from a shared key") << 2567 << quint8(4) << true;
    QTest::newRow("2567 outside the shared key") << 2567 << quint8(1) << false;
}

void TestPackageInfo::isSupportedNewGenModel()
{
    QFETCH(int, model);
    QFETCH(quint8, revision);
    QFETCH(bool, supported);

    FirmwarePackageInfo info;
    // Ranges are chosen to leave room on both sides, such as 1 to 3 for 1857. 2566 appears under
    // two keys and 2512 has its ends reversed.
    QVERIFY(info.parsePackageInfo(upgradePackage(
        R"("1856":{"B":{}},"1857":{"A-C":{}},"2511":{"@-Z":{}},"2222":{"A":{}},"939":{"A":{}},
           "2512":{"C-A":{}},"2566":{"A":{}},"2566,2567":{"D":{}})")));
    // The id table has no 2510, so its entry can only be put there by hand.
    info.supportedModels.append(SupportedModel{2510, 0, 26, {}});
    QCOMPARE(info.isSupportedNewGenModel(model, revision), supported);
}

// The package column is the tag that selects an entry of the index; tags 0 to 4 have one. The
// version and address are those stored afterwards, both empty when nothing usable was found.
void TestPackageInfo::parseLatestRelease_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("package");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");

    // Each entry has a version and address of its own, so a tag that read the wrong one would be
    // noticed. That includes the separate 4K entry, whose 4.0 no row expects.
    const QByteArray index = R"({"vireo":{
        "qsguide":{"latest":{"version":"0.9","url":"http://h/qs.pdf"}},
        "firmware":{"latest":{"version":"3.1","url":"http://h/fw.vqfp"}},
        "firmware-4k":{"latest":{"version":"4.0","url":"http://h/fw4k.vqfp"}},
        "vireo-manager-win":{"latest":{"version":"2.0","url":"http://h/win.exe"}},
        "vireo-manager-osx":{"latest":{"version":"2.1","url":"http://h/osx.dmg"}}}})";
    QTest::newRow("quick start guide") << index << 0 << "0.9" << "http://h/qs.pdf";
    QTest::newRow("firmware") << index << 1 << "3.1" << "http://h/fw.vqfp";
    QTest::newRow("4K firmware reads the firmware entry") << index << 2 << "3.1" << "http://h/fw.vqfp";
    QTest::newRow("manager for Windows") << index << 3 << "2.0" << "http://h/win.exe";
    QTest::newRow("manager for macOS") << index << 4 << "2.1" << "http://h/osx.dmg";
    QTest::newRow("tag 5 empties both") << index << 5 << "" << "";
    QTest::newRow("negative tag empties both") << index << -1 << "" << "";
    // The two values are read independently: a missing address is stored as empty and does not
    // discard the version.
    QTest::newRow("entry without url")
        << QByteArray(R"({"vireo":{"firmware":{"latest":{"version":"3.1"}}}})") << 1 << "3.1" << "";
    QTest::newRow("latest not an object")
        << QByteArray(R"({"vireo":{"firmware":{"latest":"3.1"}}})") << 1 << "" << "";
    // The entries are looked up inside "vireo" only; the same entry at the top level is not found.
    QTest::newRow("entry outside vireo")
        << QByteArray(R"({"firmware":{"latest":{"version":"3.1","url":"http://h/fw.vqfp"}}})") << 1 << "" << "";
    QTest::newRow("not JSON") << QByteArray("<html>502</html>") << 1 << "" << "";
}

void TestPackageInfo::parseLatestRelease()
{
    QFETCH(QByteArray, json);
    QFETCH(int, package);
    QFETCH(QString, version);
    QFETCH(QString, url);

    FirmwarePackageInfo info;
    // Old values are set first so that the rows with empty results show them being cleared and not
    // merely never filled.
    info.latestVersion = QStringLiteral("old");
    info.latestUrl = QStringLiteral("http://h/old");
    // Succeeds for each row, including the one that is not JSON, so the return value does not tell
    // whether a release was found. The emptied texts do.
    QVERIFY(info.parseLatestRelease(json, package));
    QCOMPARE(info.latestVersion, version);
    QCOMPARE(info.latestUrl, url);
}

// Runs the tests with a QCoreApplication, so no display is needed. The generated file included
// after it is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPackageInfo)
#include "tst_packageinfo.moc"
