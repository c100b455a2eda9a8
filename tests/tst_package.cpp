/*
 * Holds the firmware package reader and writer to fixture files, to outside tools and to slow
 * reference versions kept here. Small helpers build a package layer by layer, records first, then
 * compression, then encryption, then a six-byte header, so a test can do damage at one chosen
 * depth. A refused open must leave the caller's list as it was and give the expected reason, which
 * is why so many tests start from a sentinel record. The fixture records loaded in initTestCase
 * feed later tests, and guards put process-wide test settings back.
 */
#include "firmwarepackage.h"
#include "procmemory.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The order counts: the tests hand these over as first and second, and passphrasesTried expects
// one attempt for a package under kFirst and two for one under kSecond.
const QString kFirst = QStringLiteral("mulbero");
const QString kSecond = QStringLiteral("oreblum");

// Gives an empty array when the file can't be opened, so a caller has to check for that or compare
// with something that isn't empty. PACKAGE_FIXTURES must be a string literal from the build,
// because it is joined to the slash at compile time.
QByteArray readFixture(const QString& name)
{
    QFile file(QStringLiteral(PACKAGE_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Takes the id as it comes, with no range check, so that builderRefuses can make records with ids
// such as -1 and 65536, which do not fit the two-byte field.
PackageRecord makeRecord(int id, const QString& name, const QByteArray& data)
{
    PackageRecord record;
    record.id = id;
    record.name = name;
    record.data = data;
    return record;
}

// Stands for whatever the caller already holds; a failed open must leave it alone.
QList<PackageRecord> sentinelList()
{
    return {makeRecord(77, QStringLiteral("held"), QByteArrayLiteral("keep"))};
}

// Gives one line per record with id, name, size and SHA-256, so a failed comparison prints
// something readable, not megabytes of data. fixtures_data builds its expected lines in the same
// format; a change here has to be made there too. An empty list gives an empty string.
QString describe(const QList<PackageRecord>& records)
{
    QStringList lines;
    for (const PackageRecord& r : records)
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(r.id)
                     .arg(r.name)
                     .arg(r.data.size())
                     .arg(QString::fromLatin1(QCryptographicHash::hash(r.data, QCryptographicHash::Sha256).toHex()));
    return lines.join(QLatin1Char('\n'));
}

// The seed fixes the whole sequence, so a failing row gets the same bytes on the next run. The
// buffer starts uninitialized because the loop writes each byte.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Puts the records end to end, with no count and no separator between them. A reader can find the
// next record only from the lengths in the one before, so one wrong length loses the rest.
QByteArray streamOf(const QList<PackageRecord>& records)
{
    QByteArray stream;
    for (const PackageRecord& r : records)
        appendPackageRecord(stream, r);
    return stream;
}

// The header is four magic bytes, the cipher flag and the compression flag. The flags only label
// the body; nothing here applies a layer. The caller must compress and encrypt to match, or
// mismatch them on purpose, as the unknown-layer rows do.
QByteArray packageOf(int cipher, int compression, const QByteArray& body)
{
    return QByteArrayLiteral("VQFP") + char(cipher) + char(compression) + body;
}

// Lays out a record up to the end of its name: four-byte length, two-byte id, one-byte name
// length, name, with both numbers little-endian. recordHead(3, 2, "a") gives 03 00 00 00 02 00 01
// 61. The length is written as given and need not match the data that follows, which is how the
// overlong records are made.
QByteArray recordHead(quint32 length, quint16 id, const QByteArray& name)
{
    QByteArray head(7, Qt::Uninitialized);
    qToLittleEndian<quint32>(length, head.data());
    qToLittleEndian<quint16>(id, head.data() + 4);
    head[6] = char(name.size());
    return head + name;
}

// The checksum as defined, one byte at a time, to hold the faster code to.
quint32 referenceChecksum(const QByteArray& bytes)
{
    // Both sums are 16 bits wide and wrap at 65536. s1 adds up the bytes and s2 adds up the
    // successive values of s1, so s2 also depends on the order of the bytes.
    quint16 s1 = 0;
    quint16 s2 = 0;
    for (char c : bytes) {
        // The cast to quint8 matters where char is signed: 0xFF would otherwise add -1 to the sum
        // in place of 255.
        s1 = quint16(s1 + quint8(c));
        s2 = quint16(s2 + s1);
    }
    // s2 goes in the high half and s1 in the low half. Widening s2 before the shift keeps its top
    // bit out of the sign bit of an int.
    return quint32(s2) << 16 | s1;
}

// The unstreamed reading: every layer on a whole buffer, as the format describes it.
bool openWholeBuffers(const QString& passphrase, const QByteArray& package, QList<PackageRecord>& records)
{
    // A bare header of six bytes counts as no package here, so at least one body byte must follow
    // before the flags are looked at.
    if (package.size() <= 6 || !package.startsWith("VQFP"))
        return false;
    const int cipher = quint8(package.at(4));
    const int compression = quint8(package.at(5));
    if (cipher > 1 || compression > 1)
        return false;
    PackagePayload payload;
    payload.bytes = package.mid(6);
    // The layers come off in the reverse of the order they were put on: decrypt first, then
    // inflate. The null salt and the count of 1 must match what encrypted() and the writer use, or
    // the derived key differs.
    if (cipher == 1) {
        AesCipher aes;
        if (!aes.init(passphrase.toUtf8(), nullptr, 1) || !aes.decrypt(payload.bytes, payload.bytes))
            return false;
    }
    if (compression == 1) {
        QByteArray inflated;
        if (!uncompressPayload(payload.bytes, inflated))
            return false;
        payload.bytes = inflated;
    }
    int count = 0;
    // parseRecords keeps the records it read before a failure, so it works on a local list. The
    // caller's list grows only after both calls succeed. An empty payload counts as zero records
    // without error and is then refused by parseRecords.
    QList<PackageRecord> found;
    if (!payload.countRecords(count) || !payload.parseRecords(found))
        return false;
    records.append(found);
    return true;
}

// The choice of checksum code is a process-wide switch, and a failed QCOMPARE returns from the
// middle of a test. The destructor puts the wide steps back on that path too. It always sets true,
// not the earlier value, so guards of this kind do not nest.
struct WideChecksumGuard {
    explicit WideChecksumGuard(bool wide) { packagetesting::setWideChecksum(wide); }
    ~WideChecksumGuard() { packagetesting::setWideChecksum(true); }
    WideChecksumGuard(const WideChecksumGuard&) = delete;
    WideChecksumGuard& operator=(const WideChecksumGuard&) = delete;
};

// Bytes that vary, so a byte summed twice or not at all changes the checksum, yet repeat
// every 251, so zlib packs a mebibyte of them into a few kilobytes.
QByteArray periodicBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char* out = bytes.data();
    // 37 is odd, so the 251 values within one period are all different modulo 256. The pattern
    // starts 11, 48, 85 and ends its period at 45, from 250 * 37 + 11 = 9261, before it starts
    // over.
    for (int i = 0; i < size; ++i)
        out[i] = char((i % 251) * 37 + 11);
    return bytes;
}

// Lowers the process-wide payload limit for one scope; zero brings back the default bounds. As
// with the checksum guard, the destructor is what keeps an early return in one test from changing
// the limit for those after it.
struct PayloadLimitGuard {
    explicit PayloadLimitGuard(qint64 bytes) { packagetesting::setPayloadLimit(bytes); }
    ~PayloadLimitGuard() { packagetesting::setPayloadLimit(0); }
    PayloadLimitGuard(const PayloadLimitGuard&) = delete;
    PayloadLimitGuard& operator=(const PayloadLimitGuard&) = delete;
};

// Feeds input to an outside program and collects its standard output. On failure it returns false
// with the reason in error and leaves output alone. It waits ten seconds for the start and a
// minute for the end, so a hung tool fails the test and does not block the run.
bool runTool(const QString& program, const QStringList& arguments, const QByteArray& input,
             const QProcessEnvironment& environment, QByteArray& output, QString& error)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        error = program + QStringLiteral(" did not start");
        return false;
    }
    process.write(input);
    // Closing the channel gives the child its end of input. Both tools read until then, so without
    // it they would wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // The error text is read before the kill, so what the tool said about its own failure gets
        // into the test log. Waiting again afterwards lets the process end before the QProcess
        // object is destroyed.
        error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    output = process.readAllStandardOutput();
    return true;
}

// Compared by text, so a failure names both reasons.
QLatin1String reasonOf(PackageError error)
{
    return QLatin1String(packageErrorText(error));
}

// QVERIFY returns from a void function and can't be used in a helper that returns a value, so a
// failure here ends the whole run. The result has no header; packageOf adds it.
QByteArray encrypted(const QString& passphrase, const QByteArray& plain)
{
    AesCipher aes;
    QByteArray out;
    if (!aes.init(passphrase.toUtf8(), nullptr, 1) || !aes.encrypt(plain, out))
        qFatal("not encrypted");
    return out;
}

// The result is a bare zlib stream without the four-byte length that qCompress puts in front, as
// compressMatchesQCompress checks.
QByteArray compressed(const QByteArray& plain)
{
    QByteArray out;
    compressPayload(plain, out);
    return out;
}

} // namespace

// addColumn and QFETCH carry values through QVariant, which needs these types registered. The
// declarations have to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(QList<PackageRecord>)
Q_DECLARE_METATYPE(PackageError)

class TstPackage : public QObject
{
    Q_OBJECT

private:
    // The entries of fixtures.json, read once in initTestCase; fixtures_data turns each of them
    // into rows.
    QJsonArray fixtureList;
    // The records of plain.vqfp, in file order. Many tests build their packages from these or
    // compare with them, so changing that fixture changes far more than the fixtures test.
    QList<PackageRecord> fixtureRecords;

private slots:
    // Qt Test calls this before any other slot and runs the rest in the order declared, each _data
    // slot just before its test. If a check fails here no test runs, so the later ones may count
    // on both fixture members being filled.
    void initTestCase();
    // First, while no other test has raised the process's memory high-water marks.
    void overlongLengthTakesNoMemory_data();
    void overlongLengthTakesNoMemory();

    void fixtures_data();
    void fixtures();
    void secondPassphraseOnSameList();
    void passphrasesTried_data();
    void passphrasesTried();
    void writerMatchesFixtures();

    void refusedPackages_data();
    void refusedPackages();
    void reasonTextsDiffer();
    void smallestRecord();
    void checksumBitFlip_data();
    void checksumBitFlip();
    void checksumArithmetic_data();
    void checksumArithmetic();
    void recordsAtInflatePieceEdges_data();
    void recordsAtInflatePieceEdges();
    void truncatedAtEveryLength_data();
    void truncatedAtEveryLength();
    void corruptedAgreesWithWholeBuffers_data();
    void corruptedAgreesWithWholeBuffers();

    void builderRoundTrip_data();
    void builderRoundTrip();
    void builderRefuses_data();
    void builderRefuses();
    void writerReadByTools_data();
    void writerReadByTools();

    void compressMatchesQCompress_data();
    void compressMatchesQCompress();
    void uncompressRefuses_data();
    void uncompressRefuses();
    void payloadLimitBoundary();
    void payloadBound_data();
    void payloadBound();
    void payloadBoundFollowsThePackageSize();
    void smallWellCompressedPackageOpens_data();
    void smallWellCompressedPackageOpens();
    void smallPackageThatExpandsFarIsRefused_data();
    void smallPackageThatExpandsFarIsRefused();
    void zlibBombFails_data();
    void zlibBombFails();

    void recordCountBound();
    void nameBytesAreLatin1();
    void countAndParse_data();
    void countAndParse();
    void parseKeepsRecordsBeforeFailure();
    void cipher();
    void flagBytes_data();
    void flagBytes();
};

// The empty passphrase is enough because plain.vqfp is not encrypted. The check for at least ten
// entries matters: a missing or unreadable fixtures.json gives an empty array, and the fixtures
// test would then have no rows and check nothing.
void TstPackage::initTestCase()
{
    const QJsonDocument doc = QJsonDocument::fromJson(readFixture(QStringLiteral("fixtures.json")));
    fixtureList = doc.object().value(QStringLiteral("files")).toArray();
    QVERIFY(fixtureList.size() >= 10);
    QVERIFY(openFirmwarePackage(QString(), readFixture(QStringLiteral("plain.vqfp")), fixtureRecords));
    QVERIFY(!fixtureRecords.isEmpty());
}

void TstPackage::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<PackageError>("reason");

    // What the tools broke in each damaged fixture.
    const QMap<QString, PackageError> damage = {
        {QStringLiteral("bad-checksum.vqfp"), PackageError::BadRecordChecksum},
        {QStringLiteral("truncated.vqfp"), PackageError::CutShort},
        {QStringLiteral("overlong-length.vqfp"), PackageError::CutShort},
        {QStringLiteral("unknown-cipher.vqfp"), PackageError::UnknownLayers},
        {QStringLiteral("unknown-compression.vqfp"), PackageError::UnknownLayers},
    };
    for (const QJsonValue& value : qAsConst(fixtureList)) {
        const QJsonObject entry = value.toObject();
        const QString file = entry.value(QStringLiteral("file")).toString();
        const QJsonValue key = entry.value(QStringLiteral("passphrase"));
        QStringList lines;
        for (const QJsonValue& r : entry.value(QStringLiteral("records")).toArray()) {
            const QJsonObject record = r.toObject();
            // These lines must come out exactly as describe() writes them for the opened records,
            // since the test compares the two texts.
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(record.value(QStringLiteral("id")).toInt())
                         .arg(record.value(QStringLiteral("name")).toString())
                         .arg(record.value(QStringLiteral("size")).toInt())
                         .arg(record.value(QStringLiteral("sha256")).toString());
        }
        for (const QString& passphrase : {kFirst, kSecond}) {
            // A JSON null means that the passphrase plays no part, so both rows of that file are
            // expected to behave alike. The null has to be written out: a missing key is
            // undefined, not null, and would count as the wrong passphrase.
            const bool rightKey = key.isNull() || key.toString() == passphrase;
            const bool opens = entry.value(QStringLiteral("opens")).toBool() && rightKey;
            // The wrong passphrase takes precedence over damage, which can't be seen through the
            // cipher. For a file encrypted under "oreblum", the row with "mulbero" expects
            // WrongPassphrase and the row with "oreblum" expects None. A new damaged fixture needs
            // an entry in the damage map, or its row expects None.
            const PackageError reason = !rightKey ? PackageError::WrongPassphrase
                                                  : damage.value(file, PackageError::None);
            QTest::addRow("%s with %s", qPrintable(file), qPrintable(passphrase))
                << file << passphrase << opens << lines.join(QLatin1Char('\n')) << reason;
        }
    }
}

void TstPackage::fixtures()
{
    QFETCH(QString, file);
    QFETCH(QString, passphrase);
    QFETCH(bool, opens);
    QFETCH(QString, expected);
    QFETCH(PackageError, reason);

    const QByteArray package = readFixture(file);
    QVERIFY(!package.isEmpty());
    QList<PackageRecord> records = sentinelList();
    // Starts as a failure so that a successful open has to set None itself; leaving the variable
    // alone would show up.
    PackageError error = PackageError::CutShort;
    QCOMPARE(openFirmwarePackage(passphrase, package, records, &error), opens);
    QCOMPARE(reasonOf(error), reasonOf(reason));
    const QString held = describe(sentinelList());
    // A successful open appends, so the sentinel comes first and the package's records after it.
    // After a refusal only the sentinel may be there.
    QCOMPARE(describe(records), opens ? held + QLatin1Char('\n') + expected : held);
}

void TstPackage::secondPassphraseOnSameList()
{
    // The window's way: the first passphrase, then the second on the same list.
    const QByteArray package = readFixture(QStringLiteral("aes-oreblum.vqfp"));
    QList<PackageRecord> records;
    PackageError error = PackageError::None;
    QVERIFY(!openFirmwarePackage(kFirst, package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::WrongPassphrase));
    // If the failed attempt left anything behind, the second one would append to it and the window
    // would see records read with the wrong key.
    QVERIFY(records.isEmpty());
    QVERIFY(openFirmwarePackage(kSecond, package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::None));
    QCOMPARE(describe(records), describe(fixtureRecords));
    QCOMPARE(records.at(0).name, QStringLiteral("packageinfo.json"));
    const QJsonDocument info = QJsonDocument::fromJson(records.at(0).data);
    QCOMPARE(info.object().value(QStringLiteral("packageversion")).toString(), QStringLiteral("2.0.1"));
}

// The tried column holds how many passphrases the reader is expected to use up, which tells two
// kinds of refusal apart: one that another passphrase might cure, and one that no passphrase can
// change.
void TstPackage::passphrasesTried_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QStringList>("passphrases");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("tried");
    QTest::addColumn<PackageError>("reason");

    const QStringList stored{kFirst, kSecond};
    const QByteArray records = streamOf(fixtureRecords);
    QByteArray flipped = records;
    // The stream ends with the last record's four checksum bytes, so this flips one bit of that
    // checksum and leaves lengths, names and data alone.
    flipped[flipped.size() - 1] = char(flipped.at(flipped.size() - 1) ^ 0x01);
    // A sound record, then zeros that inflate past the 1 MiB bound the test sets.
    QByteArray bomb;
    // The payload is about 8.5 MiB once inflated. Its first record takes up only half of the 1 MiB
    // limit, so the reader gets through it before it runs into the bound.
    compressPayload(streamOf({makeRecord(1, QStringLiteral("x"), QByteArray(512 * 1024, '\0'))})
                        + QByteArray(8 * 1024 * 1024, '\0'),
                    bomb);

    using E = PackageError;
    QTest::newRow("encrypted, first passphrase")
        << packageOf(1, 1, encrypted(kFirst, compressed(records))) << stored << true << 1 << E::None;
    QTest::newRow("encrypted, second passphrase")
        << packageOf(1, 1, encrypted(kSecond, compressed(records))) << stored << true << 2 << E::None;
    QTest::newRow("encrypted, neither passphrase")
        << packageOf(1, 1, encrypted(QStringLiteral("elsewhere"), compressed(records))) << stored << false << 2
        << E::WrongPassphrase;
    // The second passphrase does not decrypt it; what the first found says more.
    QTest::newRow("encrypted bomb under the first passphrase")
        << packageOf(1, 1, encrypted(kFirst, bomb)) << stored << false << 2 << E::OverLimit;

    // Without the cipher layer the passphrase plays no part: one attempt says it all.
    QTest::newRow("plain opens") << packageOf(0, 1, compressed(records)) << stored << true << 1 << E::None;
    QTest::newRow("plain bomb") << packageOf(0, 1, bomb) << stored << false << 1 << E::OverLimit;
    // A third passphrase does not add an attempt: the cipher flag is 0, so the first refusal is
    // final however long the list is.
    QTest::newRow("plain bomb, three passphrases")
        << packageOf(0, 1, bomb) << QStringList{kFirst, kSecond, QStringLiteral("third")} << false << 1
        << E::OverLimit;
    QTest::newRow("plain, bad checksum") << packageOf(0, 0, flipped) << stored << false << 1 << E::BadRecordChecksum;
    QTest::newRow("not a package") << QByteArray("this is not a package") << stored << false << 1 << E::NotAPackage;
    // The cipher flag says encrypted, but the compression flag 2 is unknown whatever the key, so
    // the reader has to stop after one attempt here as well.
    QTest::newRow("unknown layers") << packageOf(1, 2, records) << stored << false << 1 << E::UnknownLayers;
}

void TstPackage::passphrasesTried()
{
    QFETCH(QByteArray, package);
    QFETCH(QStringList, passphrases);
    QFETCH(bool, opens);
    QFETCH(int, tried);
    QFETCH(PackageError, reason);
    // The lowered limit holds for each row, so the fixture records have to stay under 1 MiB once
    // inflated or the rows that should open would fail.
    PayloadLimitGuard guard(1024 * 1024);

    QList<PackageRecord> records = sentinelList();
    PackageError error = PackageError::CutShort;
    // Starts at -1, which no row expects, so a call that does not report its attempts fails the
    // comparison.
    int attempts = -1;
    QCOMPARE(openFirmwarePackageWithPassphrases(passphrases, package, records, &error, &attempts), opens);
    QCOMPARE(attempts, tried);
    QCOMPARE(reasonOf(error), reasonOf(reason));
    const QString held = describe(sentinelList());
    QCOMPARE(describe(records), opens ? held + QLatin1Char('\n') + describe(fixtureRecords) : held);
}

void TstPackage::writerMatchesFixtures()
{
    // No salt and a fixed key make the writer deterministic where zlib is not involved,
    // so its output must be the tools' output byte for byte.
    QByteArray built;
    // The two numbers at the end are the cipher flag and the compression flag. The same buffer
    // goes into all three calls, so the builder has to replace what is in it; appending would fail
    // the second comparison.
    QVERIFY(buildFirmwarePackage(QString(), fixtureRecords, built, 0, 0));
    QCOMPARE(built, readFixture(QStringLiteral("plain.vqfp")));
    QVERIFY(buildFirmwarePackage(kFirst, fixtureRecords, built, 1, 0));
    QCOMPARE(built, readFixture(QStringLiteral("aes-mulbero.vqfp")));
    QVERIFY(buildFirmwarePackage(kSecond, fixtureRecords, built, 1, 0));
    QCOMPARE(built, readFixture(QStringLiteral("aes-oreblum.vqfp")));
}

void TstPackage::refusedPackages_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<PackageError>("reason");

    // This record takes 14 bytes: 7 of header, 1 of name, 2 of data and 4 of checksum. The
    // smallest possible record, with no name and no data, takes 11, so the row with ten body bytes
    // stops one short of that.
    const QByteArray stream = streamOf({makeRecord(2, QStringLiteral("a"), QByteArray::fromHex("0102"))});
    QByteArray emptyZlib;
    compressPayload(QByteArray(), emptyZlib);

    using E = PackageError;
    QTest::newRow("nothing") << QByteArray() << E::NotAPackage;
    QTest::newRow("header only") << packageOf(0, 0, QByteArray()) << E::CutShort;
    QTest::newRow("one body byte") << packageOf(0, 0, QByteArray(1, '\x01')) << E::CutShort;
    QTest::newRow("ten body bytes") << packageOf(0, 0, stream.left(10)) << E::CutShort;
    QTest::newRow("other magic") << QByteArrayLiteral("VQFQ") + char(0) + char(0) + stream << E::NotAPackage;
    QTest::newRow("cipher flag 2") << packageOf(2, 0, stream) << E::UnknownLayers;
    QTest::newRow("compression flag 2") << packageOf(0, 2, stream) << E::UnknownLayers;
    QTest::newRow("flags 255") << packageOf(255, 255, stream) << E::UnknownLayers;
    // A sound zlib stream that holds nothing is told apart from a package without a body: this one
    // gives NoRecords, the bare header above CutShort.
    QTest::newRow("zlib of nothing") << packageOf(0, 1, emptyZlib) << E::NoRecords;
    QTest::newRow("zlib garbage") << packageOf(0, 1, randomBytes(64, 1)) << E::DecompressionFailed;
    QTest::newRow("trailing partial record") << packageOf(0, 0, stream + stream.left(9)) << E::CutShort;
    QTest::newRow("checksum cut short") << packageOf(0, 0, stream + stream.left(stream.size() - 1)) << E::CutShort;
    // The head claims three data bytes, so the record needs 8 + 3 + 4 = 15 bytes, but only 14 are
    // there. Reading on regardless would take a checksum byte for data.
    QTest::newRow("record one byte longer than the stream")
        << packageOf(0, 0, recordHead(3, 2, "a") + QByteArray::fromHex("0102") + stream.right(4)) << E::CutShort;
    // Read as a signed 32-bit number this length is -16, so a reader that kept it in an int could
    // take it for something that fits.
    QTest::newRow("length 0xFFFFFFF0 plain") << packageOf(0, 0, recordHead(0xFFFFFFF0u, 1, "x") + stream)
                                             << E::CutShort;
    // With 7 header bytes and 4 of checksum the sum is 0x10000000A, which wraps to 10 in 32 bits.
    // That would seem to fit in the 71 bytes present, so the size has to be worked out in a wider
    // type.
    QTest::newRow("length 0xFFFFFFFF plain") << packageOf(0, 0, recordHead(0xFFFFFFFFu, 1, "") + QByteArray(64, 0))
                                             << E::CutShort;

    // The same damage under each layer, told apart from what the layer itself refuses.
    const QByteArray records = streamOf(fixtureRecords);
    QByteArray flipped = stream + records;
    // Byte 13 is the last checksum byte of the first record, so the damage sits ahead of the sound
    // fixture records. The whole package must be refused even though the records after it would
    // check out.
    flipped[stream.size() - 1] = char(flipped.at(stream.size() - 1) ^ 0x01);
    QTest::newRow("bad checksum plain") << packageOf(0, 0, flipped) << E::BadRecordChecksum;
    QTest::newRow("bad checksum zlib") << packageOf(0, 1, compressed(flipped)) << E::BadRecordChecksum;
    QTest::newRow("bad checksum aes") << packageOf(1, 0, encrypted(kFirst, flipped)) << E::BadRecordChecksum;
    QTest::newRow("bad checksum aes zlib") << packageOf(1, 1, encrypted(kFirst, compressed(flipped)))
                                           << E::BadRecordChecksum;
    QTest::newRow("other passphrase aes") << packageOf(1, 0, encrypted(kSecond, records)) << E::WrongPassphrase;
    QTest::newRow("other passphrase aes zlib") << packageOf(1, 1, encrypted(kSecond, compressed(records)))
                                               << E::WrongPassphrase;
    // The 14-byte record is padded to 16, exactly one cipher block. With the wrong key nothing
    // readable comes out, and the reason must still be the passphrase, not a short file.
    QTest::newRow("other passphrase, one block") << packageOf(1, 0, encrypted(kSecond, stream)) << E::WrongPassphrase;
    const QByteArray aes = packageOf(1, 0, encrypted(kFirst, records));
    // Five bytes less leaves a body that isn't a multiple of 16, which shows by length alone.
    // Taking 32 off in the next row leaves whole blocks, so the cut shows only when the records
    // run out.
    QTest::newRow("aes cut inside a block") << aes.chopped(5) << E::CutShort;
    QTest::newRow("aes cut at a block boundary") << aes.chopped(32) << E::CutShort;
    // A zlib stream ends with a four-byte Adler-32, so taking off eight bytes cuts into the
    // compressed data itself as well as the trailer.
    QTest::newRow("zlib stream cut short") << packageOf(0, 1, compressed(records).chopped(8)) << E::CutShort;
    QTest::newRow("record past the inflated bound")
        << packageOf(0, 1, compressed(recordHead(0xFFFFFFF0u, 1, "x") + QByteArray(4096, 0))) << E::OverLimit;
    // A small package may inflate to the floor of the bound: its 7 header bytes, the name
    // byte and the checksum leave this much for the data.
    const quint32 roomAtFloor = quint32(kMinPackagePayloadBound) - 7 - 1 - 4;
    // With the 64 MiB floor that payloadBound_data expects, roomAtFloor is 67108864 - 12 =
    // 67108852. One byte more takes the whole record to 64 MiB and one byte, and the header alone
    // is enough to refuse it.
    QTest::newRow("record one byte past the bound, refused before its memory is taken")
        << packageOf(0, 1, compressed(recordHead(roomAtFloor + 1, 1, "x") + QByteArray(4096, 0))) << E::OverLimit;
    // This claim just fits the bound, so OverLimit would be the wrong answer: the reader has to
    // accept the length and then find that the stream ends after some 4 KiB.
    QTest::newRow("record that claims all the bound and ends early")
        << packageOf(0, 1, compressed(recordHead(roomAtFloor, 1, "x") + QByteArray(4096, 0))) << E::CutShort;
    // Eleven zero bytes are a sound record: length 0, id 0, no name, and a checksum of 0, which is
    // what zeros add up to. The stream therefore holds one good record more than allowed, and only
    // the count can refuse it.
    QTest::newRow("one record over the count bound") << packageOf(0, 0, QByteArray(11 * (kMaxPackageRecords + 1), 0))
                                                     << E::TooManyRecords;
}

// The first call leaves out the error pointer, which is optional, and the second passes it; both
// must refuse and leave the list alone. The passphrase here is always kFirst, which is what makes
// the rows encrypted under kSecond wrong-key rows.
void TstPackage::refusedPackages()
{
    QFETCH(QByteArray, package);
    QFETCH(PackageError, reason);
    QList<PackageRecord> records = sentinelList();
    QVERIFY(!openFirmwarePackage(kFirst, package, records));
    QCOMPARE(describe(records), describe(sentinelList()));
    PackageError error = PackageError::None;
    QVERIFY(!openFirmwarePackage(kFirst, package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(reason));
    QCOMPARE(describe(records), describe(sentinelList()));
}

void TstPackage::reasonTextsDiffer()
{
    // The log tells one refusal from another by these texts alone.
    QSet<QString> texts;
    // The loop relies on the enumerators running from 0 without gaps and on BadRecordChecksum
    // being the last. A reason added after it is not checked until this line names the new last
    // one.
    const int last = int(PackageError::BadRecordChecksum);
    for (int e = 0; e <= last; ++e) {
        const QString text = reasonOf(PackageError(e));
        QVERIFY(!text.isEmpty());
        QVERIFY2(!texts.contains(text), qPrintable(text));
        texts.insert(text);
    }
    QCOMPARE(texts.size(), last + 1);
}

void TstPackage::smallestRecord()
{
    // The literals are split field by field: length 2, id 2, name length 1, the letter a, the two
    // data bytes, then the checksum in little-endian order. The compiler joins them into one
    // string.
    const QByteArray expected = QByteArray::fromHex("02000000" "0200" "01" "61" "0102" "69004b01");
    QByteArray stream;
    appendPackageRecord(stream, makeRecord(2, QStringLiteral("a"), QByteArray::fromHex("0102")));
    QCOMPARE(stream.toHex(), expected.toHex());
    // The checksum covers the ten bytes before it, header and name included. s1 runs 2, 2, 2, 2,
    // 4, 4, 5, 102, 103, 105 and s2 ends at 331, so the result is 0x014B in the high half and
    // 0x0069 in the low one.
    QCOMPARE(updatePackageChecksum(0, expected.constData(), 10), 0x014B0069u);

    QList<PackageRecord> records;
    QVERIFY(openFirmwarePackage(QString(), packageOf(0, 0, expected), records));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).id, 2);
    QCOMPARE(records.at(0).name, QStringLiteral("a"));
    QCOMPARE(records.at(0).data, QByteArray::fromHex("0102"));
}

void TstPackage::checksumBitFlip_data()
{
    QTest::addColumn<int>("bit");
    // The lowest and the highest bit of each of the four checksum bytes, so leaving any one byte
    // out of the comparison fails a row.
    for (int bit : {0, 7, 8, 15, 16, 23, 24, 31})
        QTest::addRow("bit %d", bit) << bit;
}

void TstPackage::checksumBitFlip()
{
    QFETCH(int, bit);
    QByteArray stream = streamOf(fixtureRecords);
    // The last four bytes of the stream are the checksum of the last record. Bit 16, for example,
    // is bit 0 of the third of them. The records before it stay sound, so the reader has to refuse
    // after reading good ones.
    stream[stream.size() - 4 + bit / 8] = char(stream.at(stream.size() - 4 + bit / 8) ^ (1 << (bit % 8)));

    QList<PackageRecord> records = sentinelList();
    QVERIFY(!openFirmwarePackage(QString(), packageOf(0, 0, stream), records));
    QCOMPARE(records.size(), 1);

    // The whole-stream parser keeps what it read, the failing record included.
    PackagePayload payload{stream};
    int count = 0;
    // Counting succeeds on the damaged stream because it goes by the lengths alone; the wrong
    // checksum is left for parseRecords to find.
    QVERIFY(payload.countRecords(count));
    QCOMPARE(count, fixtureRecords.size());
    records.clear();
    QVERIFY(!payload.parseRecords(records));
    QCOMPARE(describe(records), describe(fixtureRecords));
}

void TstPackage::checksumArithmetic_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("wide");
    // The widest steps where the processor has them, and the narrower ones every processor has.
    for (bool wide : {true, false}) {
        const char* steps = wide ? "widest steps" : "narrow steps";
        // The sizes sit on and beside multiples of 8, 16 and 32, where code that takes several
        // bytes per step hands over to whatever deals with the remainder. An error in that
        // handover shows at one of these lengths.
        for (int size : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 1023})
            QTest::addRow("%d random bytes, %s", size, steps) << randomBytes(size, quint32(size)) << wide;
        QTest::addRow("1000 x 0xFF, %s", steps) << QByteArray(1000, '\xff') << wide;
        QTest::addRow("300 KiB random, %s", steps) << randomBytes(300 * 1024, 3) << wide;
        // Long enough for every partial sum to wrap many times over.
        QTest::addRow("2 MiB x 0xFF, %s", steps) << QByteArray(2 * 1024 * 1024, '\xff') << wide;
    }
}

void TstPackage::checksumArithmetic()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, wide);
    // Has to be in place before the first call under test. The expected value comes from
    // referenceChecksum, which the switch does not touch.
    const WideChecksumGuard guard(wide);
    const quint32 expected = referenceChecksum(bytes);
    QCOMPARE(updatePackageChecksum(0, bytes.constData(), bytes.size()), expected);
    // A running checksum split anywhere gives the same value.
    for (int split : {1, 3, 8, bytes.size() / 2, bytes.size() - 1}) {
        // Short inputs make some of the splits empty or too long. For one byte, all five are
        // skipped, since the halves come to 0 and the others are not less than the size.
        if (split <= 0 || split >= bytes.size())
            continue;
        const quint32 first = updatePackageChecksum(0, bytes.constData(), split);
        // The returned value holds both sums, so passing it in as the start is enough to carry on.
        // The reader depends on this when it sums a record piece by piece.
        QCOMPARE(updatePackageChecksum(first, bytes.constData() + split, bytes.size() - split), expected);
    }
    // For 1000 bytes of 255, s1 is 255000, which leaves 58392 or 0xE418 after wrapping. s2 is 255
    // * 500500 = 127627500, which leaves 28908 or 0x70EC. This ties the reference itself to a
    // value worked out by hand.
    if (bytes == QByteArray(1000, '\xff'))
        QCOMPARE(expected, 0x70ECE418u); // both sums wrap
    // From a start that is not aligned, and from a sum already under way.
    if (bytes.size() > 1) {
        // The copy goes to the reference only. The code under test gets a pointer one byte into
        // the original buffer, so its loads start off alignment.
        const QByteArray tail = bytes.mid(1);
        QCOMPARE(updatePackageChecksum(0, bytes.constData() + 1, tail.size()), referenceChecksum(tail));
        const quint32 head = updatePackageChecksum(0, bytes.constData(), 1);
        QCOMPARE(updatePackageChecksum(head, bytes.constData() + 1, tail.size()), expected);
    }
}

void TstPackage::recordsAtInflatePieceEdges_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("size");
    // The reader writes a record in pieces of 1 MiB and sums each as it lands.
    const int piece = 1024 * 1024;
    // Indexed by cipher * 2 + compression, so the order of the names matters: cipher 1 with
    // compression 0 is entry 2, "AES".
    const char* layers[] = {"plain", "zlib", "AES", "zlib and AES"};
    for (int cipher : {0, 1}) {
        for (int compression : {0, 1}) {
            // One byte under a piece, exactly one, one byte over, and two pieces plus a byte,
            // where the last piece carries a single byte of data, if the checksum is not counted.
            for (int size : {piece - 1, piece, piece + 1, 2 * piece + 1})
                QTest::addRow("%s, %d bytes", layers[cipher * 2 + compression], size) << cipher << compression << size;
        }
    }
}

// A record that fills its last piece exactly, or spills a byte into the next: every byte is
// kept and summed once, a byte damaged on either side of a piece's edge is caught, and the
// record after it starts in the right place.
void TstPackage::recordsAtInflatePieceEdges()
{
    QFETCH(int, cipher);
    QFETCH(int, compression);
    QFETCH(int, size);
    const QList<PackageRecord> input = {
        makeRecord(1, QStringLiteral("packageinfo.json"), QByteArrayLiteral("{\"packagetype\":\"upgrade\"}")),
        makeRecord(2, QStringLiteral("fpga.bin"), periodicBytes(size)),
        makeRecord(3, QStringLiteral("radio.bin"), periodicBytes(1000))};
    // Compresses before it encrypts, as the reader undoes the layers from the outside in. The
    // original and the damaged streams go through the same steps, so the two packages differ only
    // in the record data.
    auto layered = [cipher, compression](const QByteArray& stream) {
        const QByteArray body = compression ? compressed(stream) : stream;
        return packageOf(cipher, compression, cipher ? encrypted(kFirst, body) : body);
    };
    const QByteArray stream = streamOf(input);
    if (compression)
        QVERIFY(layered(stream).size() < 64 * 1024);

    QList<PackageRecord> records = sentinelList();
    PackageError error = PackageError::BadRecordChecksum;
    QVERIFY(openFirmwarePackage(kFirst, layered(stream), records, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::None));
    QCOMPARE(describe(records), describe(sentinelList() + input));

    // The first record takes 7 + 16 + 25 + 4 = 52 bytes. Then come the 7 header bytes and the 8
    // letters of "fpga.bin" of the second, so its data starts at byte 67. Renaming that record
    // means changing the 8.
    const int dataStart = streamOf(input.mid(0, 1)).size() + 7 + 8;
    const int piece = 1024 * 1024;
    // These are the first data byte, the two on either side of the first piece's edge, and the
    // last one. Offsets the record does not reach are skipped: at one byte under a piece, both
    // edge offsets fall away.
    for (int offset : {0, piece - 1, piece, size - 1}) {
        if (offset >= size)
            continue;
        QByteArray damaged = stream;
        // The bit is flipped before the layers go on, so zlib and the cipher see a sound stream.
        // Only the record checksum can catch it, which is why the reason must be BadRecordChecksum
        // for each layering.
        damaged[dataStart + offset] = char(damaged.at(dataStart + offset) ^ 0x40);
        records = sentinelList();
        QVERIFY2(!openFirmwarePackage(kFirst, layered(damaged), records, &error),
                 qPrintable(QStringLiteral("damage at data byte %1 passed").arg(offset)));
        QCOMPARE(reasonOf(error), reasonOf(PackageError::BadRecordChecksum));
        QCOMPARE(describe(records), describe(sentinelList()));
    }
}

// Two other tests, corruptedAgreesWithWholeBuffers and builderRoundTrip, call this for their own
// rows, so a layering added or dropped here changes all three.
void TstPackage::truncatedAtEveryLength_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("compression");
    QTest::newRow("plain") << 0 << 0;
    QTest::newRow("zlib") << 0 << 1;
    QTest::newRow("aes") << 1 << 0;
    QTest::newRow("aes zlib") << 1 << 1;
}

void TstPackage::truncatedAtEveryLength()
{
    QFETCH(int, cipher);
    QFETCH(int, compression);
    QByteArray package;
    QVERIFY(buildFirmwarePackage(kFirst, fixtureRecords, package, cipher, compression));
    // Unlayered records carry no count, so a cut between two of them is a shorter package.
    QMap<int, int> recordEnds;
    if (cipher == 0 && compression == 0) {
        // Starts after the six header bytes and maps the file size at which each record ends to
        // the number of records up to there. The last entry is the whole package, which the loop
        // below stops short of.
        int end = 6;
        for (int i = 0; i < fixtureRecords.size(); ++i) {
            end += streamOf({fixtureRecords.at(i)}).size();
            recordEnds.insert(end, i + 1);
        }
    }
    for (int size = 0; size < package.size(); ++size) {
        QList<PackageRecord> records = sentinelList();
        const bool opens = recordEnds.contains(size);
        PackageError error = PackageError::None;
        // A bare QCOMPARE would not say which of the many lengths failed, so the cut is put into
        // the message.
        if (openFirmwarePackage(kFirst, package.left(size), records, &error) != opens)
            QFAIL(qPrintable(QStringLiteral("cut to %1 bytes: wrong result").arg(size)));
        // Cipher text cut on a block boundary before one record is whole gives nothing to
        // tell the cut from a wrong passphrase.
        const bool blockCut = cipher == 1 && size > 6 && (size - 6) % 16 == 0;
        // Only an empty file is NotAPackage. A file cut within the magic still starts like a
        // package and counts as CutShort. Cut to 38 bytes, an encrypted package keeps 32 body
        // bytes, two whole blocks, and there WrongPassphrase is accepted too.
        const bool told = opens ? error == PackageError::None
                                : size == 0 ? error == PackageError::NotAPackage
                                            : error == PackageError::CutShort
                                                  || (blockCut && error == PackageError::WrongPassphrase);
        if (!told)
            QFAIL(qPrintable(QStringLiteral("cut to %1 bytes: reason %2").arg(size).arg(reasonOf(error))));
        // A cut that opens must give exactly the records before it, and a refused one nothing
        // beyond the sentinel: the ternary gives 0, and mid(0, 0) is an empty list.
        QCOMPARE(describe(records), describe(sentinelList() + fixtureRecords.mid(0, opens ? recordEnds.value(size) : 0)));
    }
}

void TstPackage::corruptedAgreesWithWholeBuffers_data()
{
    truncatedAtEveryLength_data();
}

void TstPackage::corruptedAgreesWithWholeBuffers()
{
    // The streamed reader must decide every damaged package as the whole-buffer layers do.
    QFETCH(int, cipher);
    QFETCH(int, compression);
    QByteArray package;
    QVERIFY(buildFirmwarePackage(kFirst, fixtureRecords, package, cipher, compression));
    int opened = 0;
    for (int offset = 0; offset < package.size(); ++offset) {
        // One mask flips the lowest bit of a byte and the other flips all eight. The header bytes
        // are damaged as well, so the magic and both flags are covered.
        for (char mask : {char(0x01), char(0xFF)}) {
            QByteArray damaged = package;
            damaged[offset] = char(damaged.at(offset) ^ mask);
            QList<PackageRecord> streamed = sentinelList();
            QList<PackageRecord> whole = sentinelList();
            const bool ok = openFirmwarePackage(kFirst, damaged, streamed);
            // The two readers must agree both on the verdict and on the records they add. Reasons
            // are not compared, as openWholeBuffers gives none.
            QCOMPARE(ok, openWholeBuffers(kFirst, damaged, whole));
            QCOMPARE(describe(streamed), describe(whole));
            opened += ok;
        }
    }
    // Only a damaged final padding block or zlib header bits can pass; most damage must not.
    QVERIFY(opened < package.size() / 2);
}

void TstPackage::builderRoundTrip_data()
{
    truncatedAtEveryLength_data();
}

void TstPackage::builderRoundTrip()
{
    QFETCH(int, cipher);
    QFETCH(int, compression);
    // Covers the ends of the id range, 0 and 65535, the longest name that the one-byte length can
    // hold, a record with neither name nor data, and two records with the same id and name, which
    // must both come back.
    const QList<PackageRecord> input = {
        makeRecord(0, QStringLiteral("packageinfo.json"), QByteArrayLiteral("{\"packagetype\":\"upgrade\"}")),
        makeRecord(0xFFFF, QString(255, QLatin1Char('n')), QByteArray(1000, '\0')),
        makeRecord(5, QString(), QByteArray()),
        // Larger than one read step and one cipher chunk, part compressible.
        makeRecord(6, QStringLiteral("fpga.bin"), randomBytes(700 * 1024, 6) + QByteArray(300 * 1024, '\xff')),
        makeRecord(6, QStringLiteral("fpga.bin"), QByteArrayLiteral("same id and name twice")),
    };
    QByteArray package;
    QVERIFY(buildFirmwarePackage(kFirst, input, package, cipher, compression));
    QVERIFY(package.startsWith("VQFP"));
    QCOMPARE(packageCipherFlag(package), cipher);
    QCOMPARE(packageCompressionFlag(package), compression);
    // The input comes to about 1001 KiB. The 700 KiB of random bytes hardly shrink, but the 300
    // KiB run of 0xFF does, so staying under 900 KiB shows that compression took place.
    if (compression == 1)
        QVERIFY(package.size() < 900 * 1024);

    QList<PackageRecord> records = sentinelList();
    QVERIFY(openFirmwarePackage(kFirst, package, records));
    QCOMPARE(describe(records), describe(sentinelList() + input));

    records = sentinelList();
    // Without the cipher layer the passphrase is ignored and the wrong one opens the package just
    // as well. With it, the open must fail and leave only the sentinel, hence the count of 1.
    QCOMPARE(openFirmwarePackage(kSecond, package, records), cipher == 0);
    QCOMPARE(records.size(), cipher == 0 ? 1 + input.size() : 1);
}

void TstPackage::builderRefuses_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("compression");
    QTest::addColumn<QList<PackageRecord>>("records");

    const QList<PackageRecord> one = {makeRecord(1, QStringLiteral("a"), QByteArrayLiteral("x"))};
    QTest::newRow("cipher flag 2") << 2 << 0 << one;
    QTest::newRow("compression flag -1") << 0 << -1 << one;
    QTest::newRow("no records") << 1 << 1 << QList<PackageRecord>();
    // The id has two bytes in the file. Cut to that width, 65536 would become 0 and -1 would
    // become 65535, both valid ids of other records, so the builder must refuse them outright.
    QTest::newRow("id 65536") << 0 << 0 << QList<PackageRecord>{makeRecord(65536, QStringLiteral("a"), "x")};
    QTest::newRow("id -1") << 0 << 0 << QList<PackageRecord>{makeRecord(-1, QStringLiteral("a"), "x")};
    // 128 two-byte characters: 256 bytes of UTF-8.
    QTest::newRow("name of 256 UTF-8 bytes")
        << 0 << 0 << (one + QList<PackageRecord>{makeRecord(2, QString(128, QChar(0xE9)), "x")});
}

void TstPackage::builderRefuses()
{
    QFETCH(int, cipher);
    QFETCH(int, compression);
    QFETCH(QList<PackageRecord>, records);
    QByteArray output = QByteArrayLiteral("untouched");
    // A refusal must leave the output buffer alone, so a caller still holds what it had there
    // before.
    QVERIFY(!buildFirmwarePackage(kFirst, records, output, cipher, compression));
    QCOMPARE(output, QByteArrayLiteral("untouched"));

    // appendPackageRecord has no result to check. For a bad id it has to append nothing at all,
    // since half a record would spoil the stream it was added to. Only the two id rows get here.
    if (records.size() == 1 && (records.at(0).id < 0 || records.at(0).id > 0xFFFF)) {
        QByteArray stream = QByteArrayLiteral("kept");
        appendPackageRecord(stream, records.at(0));
        QCOMPARE(stream, QByteArrayLiteral("kept"));
    }
}

// There is no plain row: without layers there is nothing for the tools to undo, and
// writerMatchesFixtures already compares that case byte for byte.
void TstPackage::writerReadByTools_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("compression");
    QTest::newRow("zlib") << 0 << 1;
    QTest::newRow("aes") << 1 << 0;
    QTest::newRow("aes zlib") << 1 << 1;
}

void TstPackage::writerReadByTools()
{
    QFETCH(int, cipher);
    QFETCH(int, compression);
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Skips only the rows that need the missing tool, so without openssl the zlib row still runs.
    if ((cipher == 1 && openssl.isEmpty()) || (compression == 1 && python.isEmpty()))
        QSKIP("openssl or python3 is not installed");

    const QList<PackageRecord> input =
        fixtureRecords + QList<PackageRecord>{makeRecord(4, QStringLiteral("big.bin"),
                                                         randomBytes(100 * 1024, 4) + QByteArray(100 * 1024, 'A'))};
    QByteArray package;
    QVERIFY(buildFirmwarePackage(kFirst, input, package, cipher, compression));
    QByteArray body = package.mid(6);
    QString error;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The name has to match the env: argument given to openssl below, which reads the passphrase
    // from this variable.
    environment.insert(QStringLiteral("PACKAGE_TEST_PASSPHRASE"), kFirst);
    if (cipher == 1) {
        QByteArray plain;
        // The digest, the missing salt and the cipher mode must repeat what the writer uses to
        // derive its key and IV. The digest is spelled out because the default of enc is not the
        // same in every OpenSSL release.
        QVERIFY2(runTool(openssl,
                         {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-md"),
                          QStringLiteral("sha1"), QStringLiteral("-nosalt"), QStringLiteral("-pass"),
                          QStringLiteral("env:PACKAGE_TEST_PASSPHRASE")},
                         body, environment, plain, error),
                 qPrintable(error));
        body = plain;
    }
    if (compression == 1) {
        QByteArray inflated;
        QVERIFY2(runTool(python,
                         {QStringLiteral("-c"),
                          QStringLiteral("import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))")},
                         body, environment, inflated, error),
                 qPrintable(error));
        body = inflated;
    }
    QCOMPARE(body.size(), streamOf(input).size());
    QVERIFY(body == streamOf(input));
}

void TstPackage::compressMatchesQCompress_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("one byte") << QByteArray(1, 'x');
    QTest::newRow("text") << QByteArrayLiteral("{\"packagetype\":\"upgrade\",\"packageversion\":\"2.0.1\"}");
    QTest::newRow("100 KiB random") << randomBytes(100 * 1024, 10);
    QTest::newRow("1 MiB zeros") << QByteArray(1024 * 1024, '\0');
}

void TstPackage::compressMatchesQCompress()
{
    QFETCH(QByteArray, input);
    QByteArray compressed;
    compressPayload(input, compressed);
    // qCompress puts the uncompressed length in four bytes ahead of the zlib stream; mid(4) drops
    // them. Level -1 is zlib's default, so a different level in compressPayload would show up
    // here.
    QCOMPARE(compressed.toHex(), qCompress(input, -1).mid(4).toHex());
    QByteArray output;
    QVERIFY(uncompressPayload(compressed, output));
    QVERIFY(output == input);
}

void TstPackage::uncompressRefuses_data()
{
    QTest::addColumn<QByteArray>("input");
    QByteArray good;
    compressPayload(randomBytes(5000, 11), good);
    QByteArray badAdler = good;
    // The last byte belongs to the Adler-32 at the end of the stream. The data inflates in full
    // before the mismatch is found, and it must be refused all the same.
    badAdler[badAdler.size() - 1] = char(badAdler.at(badAdler.size() - 1) ^ 1);

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << randomBytes(200, 12);
    // The length prefix stands where zlib expects its own header. For 100 bytes it is 00 00 00 64,
    // and a first byte of 0 does not name the deflate method.
    QTest::newRow("with qCompress prefix") << qCompress(randomBytes(100, 13));
    QTest::newRow("cut short") << good.left(good.size() / 2);
    QTest::newRow("adler-32 wrong") << badAdler;
}

void TstPackage::uncompressRefuses()
{
    QFETCH(QByteArray, input);
    QByteArray output = QByteArrayLiteral("untouched");
    QVERIFY(!uncompressPayload(input, output));
    QCOMPARE(output, QByteArrayLiteral("untouched"));
}

void TstPackage::payloadLimitBoundary()
{
    const qint64 limit = 64 * 1024;
    // One record whose stream is exactly the limit, and one a byte longer; random data,
    // so the packages are about as large as their payloads and only this limit counts.
    const QByteArray data = randomBytes(int(limit), 15);
    // A record with a one-letter name takes 12 bytes besides its data: 7 + 1 + 4. So 65524 data
    // bytes make a stream of exactly 65536, and the next list's 65525 go one over.
    const QList<PackageRecord> fits = {makeRecord(1, QStringLiteral("a"), data.left(int(limit) - 12))};
    const QList<PackageRecord> over = {makeRecord(1, QStringLiteral("a"), data.left(int(limit) - 11))};
    QByteArray fitsPackage;
    QByteArray overPackage;
    // Both packages have to be made before the guard lowers the limit, because the builder obeys
    // the same limit and would refuse the larger one.
    QVERIFY(buildFirmwarePackage(kFirst, fits, fitsPackage, 1, 1));
    QVERIFY(buildFirmwarePackage(kFirst, over, overPackage, 1, 1));
    QByteArray fitsStream;
    QByteArray overStream;
    compressPayload(streamOf(fits), fitsStream);
    compressPayload(streamOf(over), overStream);

    PayloadLimitGuard guard(limit);
    QByteArray output;
    QVERIFY(uncompressPayload(fitsStream, output));
    QCOMPARE(output.size(), int(limit));
    QVERIFY(!uncompressPayload(overStream, output));
    // The size is still that of the stream that did fit: the refused call must not clear or partly
    // fill its output.
    QCOMPARE(output.size(), int(limit));

    QList<PackageRecord> records;
    QVERIFY(openFirmwarePackage(kFirst, fitsPackage, records));
    QCOMPARE(records.size(), 1);
    QVERIFY(!openFirmwarePackage(kFirst, overPackage, records));
    QCOMPARE(records.size(), 1);
    // The writer does not make what the reader would refuse.
    QVERIFY(!buildFirmwarePackage(kFirst, over, output, 0, 1));
}

void TstPackage::payloadBound_data()
{
    QTest::addColumn<qint64>("packageSize");
    QTest::addColumn<qint64>("lowered");
    QTest::addColumn<qint64>("bound");

    const qint64 MiB = qint64(1) << 20;
    QTest::newRow("empty") << qint64(0) << qint64(0) << 64 * MiB;
    QTest::newRow("a small package") << qint64(1686) << qint64(0) << 64 * MiB;
    // At 4 MiB, 16 times the package size is exactly the 64 MiB floor, so this is the last size
    // where the floor decides. One byte more raises the bound by 16.
    QTest::newRow("4 MiB") << 4 * MiB << qint64(0) << 64 * MiB;
    QTest::newRow("a byte past 4 MiB") << 4 * MiB + 1 << qint64(0) << 64 * MiB + 16;
    QTest::newRow("10 MiB") << 10 * MiB << qint64(0) << 160 * MiB;
    // Here 16 times the size just reaches the absolute bound of 256 MiB. The 1 GiB row shows that
    // nothing is gained beyond it.
    QTest::newRow("16 MiB") << 16 * MiB << qint64(0) << 256 * MiB;
    QTest::newRow("1 GiB") << 1024 * MiB << qint64(0) << 256 * MiB;
    // A limit set by the guard wins even over the 64 MiB floor; without that, the tests with a 1
    // MiB bound would not be testing it.
    QTest::newRow("lowered below the floor") << qint64(1686) << MiB << MiB;
}

// The greater of 64 MiB and 16 times the package's size, never above the absolute bound.
void TstPackage::payloadBound()
{
    QFETCH(qint64, packageSize);
    QFETCH(qint64, lowered);
    QFETCH(qint64, bound);
    PayloadLimitGuard guard(lowered);
    QCOMPARE(packagePayloadBound(packageSize), bound);
}

// A zlib body may be followed by bytes the reader ignores; they make the file larger,
// which moves the bound on the payload past 64 MiB to exactly 16 times the file's size.
void TstPackage::payloadBoundFollowsThePackageSize()
{
    QList<PackageRecord> records = {makeRecord(4, QStringLiteral("fpga.bin"), QByteArray(65 << 20, '\xff'))};
    QByteArray compressed;
    compressPayload(streamOf(records), compressed);
    // The record's full length: 11 bytes of header and checksum, 8 for the name "fpga.bin", and 65
    // MiB of data, in all 68157459, which is past the 64 MiB floor.
    const qint64 streamSize = qint64(11 + 8 + (65 << 20));
    const QByteArray bare = packageOf(0, 1, compressed);
    compressed.clear();
    // Rounds the division up to get the smallest file whose bound covers the payload. With an
    // expansion of 16 that is 4259842 bytes, which allow 68157472; one byte less allows only
    // 68157456, three short of what is needed.
    const int smallestFit = int((streamSize + kMaxPackageExpansion - 1) / kMaxPackageExpansion);
    QVERIFY(bare.size() < smallestFit);
    const QByteArray fits = bare + randomBytes(smallestFit - bare.size(), 16);
    QVERIFY(packagePayloadBound(fits.size()) >= streamSize);
    // The description is taken before the list is cleared, so the 65 MiB original need not stay in
    // memory beside the copy the reader makes.
    const QString expected = describe(records);
    records.clear();

    QList<PackageRecord> opened;
    QVERIFY(openFirmwarePackage(QString(), fits, opened));
    QCOMPARE(describe(opened), expected);
    opened.clear();
    QList<PackageRecord> held = sentinelList();
    PackageError error = PackageError::None;
    // The byte taken off is filler after the end of the zlib stream, so the content is as sound as
    // before. Only the bound has moved, and the reason must say so.
    QVERIFY(!openFirmwarePackage(QString(), fits.chopped(1), held, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::OverLimit));
    QVERIFY(!openFirmwarePackage(QString(), bare, held, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::OverLimit));
    QCOMPARE(describe(held), describe(sentinelList()));
}

void TstPackage::smallWellCompressedPackageOpens_data()
{
    QTest::addColumn<int>("cipher");
    QTest::newRow("zlib") << 0;
    QTest::newRow("zlib and AES") << 1;
}

// Firmware padded with erased flash packs far tighter than 16 to 1: such a package of a
// few kilobytes is a real one, not a bomb.
void TstPackage::smallWellCompressedPackageOpens()
{
    QFETCH(int, cipher);
    const QList<PackageRecord> images = {
        makeRecord(1, QStringLiteral("packageinfo.json"), QByteArrayLiteral("{\"packagetype\":\"upgrade\"}")),
        makeRecord(2, QStringLiteral("xmega.bin"), randomBytes(512, 17) + QByteArray(300 * 1024, '\xff')),
        makeRecord(3, QStringLiteral("fpga.bin"), randomBytes(256, 18) + QByteArray(2 << 20, '\xff'))};
    QByteArray package;
    QVERIFY(buildFirmwarePackage(kFirst, images, package, cipher, 1));
    // Shows that 16 times the package is less than the 2 MiB image in it. The ratio alone would
    // refuse this package; the 64 MiB floor is what lets it open.
    QVERIFY(package.size() * kMaxPackageExpansion < 2 << 20);

    QList<PackageRecord> records = sentinelList();
    PackageError error = PackageError::BadRecordChecksum;
    QVERIFY(openFirmwarePackage(kFirst, package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::None));
    QCOMPARE(describe(records), describe(sentinelList() + images));
}

void TstPackage::smallPackageThatExpandsFarIsRefused_data()
{
    QTest::addColumn<int>("cipher");
    QTest::newRow("compressed") << 0;
    QTest::newRow("compressed and encrypted") << 1;
}

// A package of some kilobytes whose images inflate to 80 MiB: the reader stops at the
// bound instead of building the whole payload.
void TstPackage::smallPackageThatExpandsFarIsRefused()
{
    QFETCH(int, cipher);
    QByteArray package;
    {
        // The inner block frees the 80 MiB list before memory is measured. Still held, it would
        // raise the starting figure and could hide growth during the open.
        const QList<PackageRecord> records = {
            makeRecord(1, QStringLiteral("packageinfo.json"), QByteArrayLiteral("{\"packagetype\":\"upgrade\"}")),
            makeRecord(4, QStringLiteral("fpga.bin"), QByteArray(80 << 20, '\xff'))};
        QVERIFY(buildFirmwarePackage(kFirst, records, package, cipher, 1));
    }
    // At under 256 KiB, 16 times the package is below 4 MiB, so the 64 MiB floor is the bound in
    // force, and the 80 MiB image is past it.
    QVERIFY(package.size() < 256 * 1024);

    // Where the figures can't be read or the peak can't be reset, the memory check is left out and
    // the rest still counts. The reset has to come before the open, or the peak left from building
    // the package would be measured.
    const bool peaks = procmemory::statusKb("VmHWM:") >= 0 && procmemory::resetPeakRss();
    const qint64 residentBefore = procmemory::statusKb("VmRSS:");
    QList<PackageRecord> records = sentinelList();
    PackageError error = PackageError::None;
    QVERIFY(!openFirmwarePackage(kFirst, package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(PackageError::OverLimit));
    QCOMPARE(describe(records), describe(sentinelList()));
    if (peaks) {
        const qint64 residentKb = procmemory::statusKb("VmHWM:") - residentBefore;
        // 8 MiB is far below both the image and the 64 MiB bound. The claimed length in the header
        // is enough for a refusal, so none of the image needs to be stored.
        QVERIFY2(residentKb < 8 * 1024, qPrintable(QStringLiteral("resident peak grew by %1 KiB").arg(residentKb)));
    }
}

void TstPackage::zlibBombFails_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("lowerLimit");
    QTest::addColumn<PackageError>("reason");

    // Zeros read as 11-byte empty records with sound checksums: 1.5 million of them from
    // 16 KiB of zlib, stopped at the record count well inside the byte bound.
    QByteArray zeros;
    compressPayload(QByteArray(11 * 1500000, '\0'), zeros);
    QTest::newRow("zeros, default bound") << zeros << false << PackageError::TooManyRecords;

    // A sound record, then zeros that keep inflating past the byte bound.
    QByteArray bomb;
    compressPayload(streamOf({makeRecord(1, QStringLiteral("x"), QByteArray(512 * 1024, '\0'))})
                        + QByteArray(8 * 1024 * 1024, '\0'),
                    bomb);
    // The same stream gives two reasons. At 1 MiB the byte bound comes first. Under the default
    // bound the reader goes on into the 8 MiB of zeros, enough for some 762,600 empty records, and
    // meets the record count first.
    QTest::newRow("record then zeros, 1 MiB bound") << bomb << true << PackageError::OverLimit;
    QTest::newRow("record then zeros, default bound") << bomb << false << PackageError::TooManyRecords;

    QByteArray claim;
    compressPayload(recordHead(0xFFFFFFF0u, 1, "x") + QByteArray(4096, '\0'), claim);
    QTest::newRow("length 0xFFFFFFF0 compressed") << claim << false << PackageError::OverLimit;
}

void TstPackage::zlibBombFails()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, lowerLimit);
    QFETCH(PackageError, reason);
    QVERIFY(stream.size() < 64 * 1024);
    // Zero keeps the default bounds, so the guard can stand here for all rows.
    PayloadLimitGuard guard(lowerLimit ? 1024 * 1024 : 0);

    for (int cipher : {0, 1}) {
        QByteArray body = stream;
        if (cipher == 1) {
            AesCipher aes;
            QVERIFY(aes.init(kFirst.toUtf8(), nullptr, 1));
            QVERIFY(aes.encrypt(stream, body));
        }
        QList<PackageRecord> records = sentinelList();
        PackageError error = PackageError::None;
        QVERIFY(!openFirmwarePackage(kFirst, packageOf(cipher, 1, body), records, &error));
        QCOMPARE(reasonOf(error), reasonOf(reason));
        QCOMPARE(describe(records), describe(sentinelList()));
    }
    // Only the lowered limit is small enough for uncompressPayload to run into. It works on bytes
    // and knows nothing of the record count that stops the other rows.
    if (lowerLimit) {
        QByteArray output = QByteArrayLiteral("untouched");
        QVERIFY(!uncompressPayload(stream, output));
        QCOMPARE(output, QByteArrayLiteral("untouched"));
    }
}

void TstPackage::overlongLengthTakesNoMemory_data()
{
    QTest::addColumn<quint32>("claim");
    QTest::addColumn<PackageError>("reason");
    // Close to the absolute bound, yet the package is only a few KiB, so the lower bound for small
    // packages is the one that has to refuse it.
    QTest::newRow("past the bound") << quint32(kMaxPackagePayloadBytes - 64) << PackageError::OverLimit;
    // Within the bound a record is taken whole as its header says; a stream that then
    // ends early fails without filling the claim.
    QTest::newRow("inside the bound") << quint32(60 << 20) << PackageError::CutShort;
}

void TstPackage::overlongLengthTakesNoMemory()
{
    QFETCH(quint32, claim);
    QFETCH(PackageError, reason);
    QByteArray stream;
    // Random bytes hardly compress, so the package stays about as large as the 4 KiB that follow
    // the header. That is all the data there is behind a claim of many megabytes.
    compressPayload(recordHead(claim, 1, "x") + randomBytes(4096, 14), stream);
    const QByteArray package = packageOf(0, 1, stream);
    if (procmemory::statusKb("VmHWM:") < 0 || procmemory::statusKb("VmPeak:") < 0 || !procmemory::resetPeakRss())
        QSKIP("no memory high-water marks to read here");
    // The figures have to be read after the package is built and just before the open, so that
    // what is measured is the open and not the setup.
    const qint64 residentBefore = procmemory::statusKb("VmRSS:");
    const qint64 virtualBefore = procmemory::statusKb("VmSize:");
    const qint64 virtualPeakBefore = procmemory::statusKb("VmPeak:");
    QList<PackageRecord> records;
    PackageError error = PackageError::None;
    QVERIFY(!openFirmwarePackage(QString(), package, records, &error));
    QCOMPARE(reasonOf(error), reasonOf(reason));
    QVERIFY(records.isEmpty());
    // Filling the claim shows in the resident peak, merely reserving it in the virtual one.
    const qint64 residentKb = procmemory::statusKb("VmHWM:") - residentBefore;
    // 32 MiB is well under the 60 MiB that the second row claims, so a reader that filled the
    // buffer on trust would be caught.
    QVERIFY2(residentKb < 32 * 1024, qPrintable(QStringLiteral("resident peak grew by %1 KiB").arg(residentKb)));
    const qint64 headroomKb = virtualPeakBefore - virtualBefore;
    // The virtual peak is not reset, so a reservation below the old peak leaves no mark. If that
    // gap is 256 MiB or more, the check would pass without proving anything and is left out.
    if (headroomKb < 256 * 1024) {
        const qint64 virtualKb = procmemory::statusKb("VmPeak:") - virtualPeakBefore;
        QVERIFY2(virtualKb < 256 * 1024, qPrintable(QStringLiteral("virtual peak grew by %1 KiB").arg(virtualKb)));
    }
}

void TstPackage::recordCountBound()
{
    // Each record takes eleven zero bytes, as in refusedPackages_data, so the buffer holds exactly
    // the highest number allowed and the tests can step one past it.
    const QByteArray zeros(11 * kMaxPackageRecords, '\0');
    QList<PackageRecord> records;
    QVERIFY(openFirmwarePackage(QString(), packageOf(0, 0, zeros), records));
    QCOMPARE(records.size(), kMaxPackageRecords);
    records = sentinelList();
    QVERIFY(!openFirmwarePackage(QString(), packageOf(0, 0, zeros + QByteArray(11, '\0')), records));
    QCOMPARE(records.size(), 1);
    int count = 0;
    QVERIFY(PackagePayload{zeros}.countRecords(count));
    QCOMPARE(count, kMaxPackageRecords);
    // The whole-buffer count has to stop at the same number as the streamed reader, or
    // openWholeBuffers and the reader could disagree.
    QVERIFY(!PackagePayload{zeros + QByteArray(11, '\0')}.countRecords(count));
}

void TstPackage::nameBytesAreLatin1()
{
    // Each name byte is one character; the writer's UTF-8 is not decoded back.
    QByteArray stream = recordHead(1, 3, "f\xe9\xc3\xa9") + "d";
    char checksum[4];
    // The checksum covers the header, the name and the data, so it has to be worked out after the
    // data byte is added and before its own four bytes are.
    qToLittleEndian<quint32>(updatePackageChecksum(0, stream.constData(), stream.size()), checksum);
    stream.append(checksum, 4);
    QList<PackageRecord> records;
    QVERIFY(openFirmwarePackage(QString(), packageOf(0, 0, stream), records));
    QCOMPARE(records.at(0).name, QString::fromLatin1("f\xe9\xc3\xa9"));

    QByteArray written;
    appendPackageRecord(written, makeRecord(3, QStringLiteral("f\u00e9"), "d"));
    // Byte 6 is the name length, which counts bytes and not characters: two letters take three
    // bytes, because é becomes C3 A9. The literal is split after \x03 because the f that follows
    // would be read as part of the hex escape.
    QCOMPARE(written.mid(6, 4), QByteArray("\x03" "f\xc3\xa9"));
}

void TstPackage::countAndParse_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("counts");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("parses");

    const QByteArray one = streamOf({makeRecord(2, QStringLiteral("a"), QByteArray::fromHex("0102"))});
    const QByteArray all = streamOf(fixtureRecords);
    // The two calls differ on an empty stream: there is nothing wrong to count, so countRecords
    // reports 0 and succeeds, but parseRecords refuses a stream without records.
    QTest::newRow("empty") << QByteArray() << true << 0 << false;
    QTest::newRow("one record") << one << true << 1 << true;
    QTest::newRow("fixture records") << all << true << fixtureRecords.size() << true;
    QTest::newRow("ten bytes left over") << one + QByteArray(10, '\0') << false << 0 << false;
    QTest::newRow("eleven zero bytes are an empty record") << one + QByteArray(11, '\0') << true << 2 << true;
    QTest::newRow("checksum missing") << all + one.left(10) << false << 0 << false;
    // Seven header bytes, one of the three name letters and three zeros make eleven, enough for
    // the smallest record. The name length says 3, so 14 are needed; checking only the minimum
    // would read past the end.
    QTest::newRow("name runs past the end") << recordHead(0, 1, "abc").left(8) + QByteArray(3, '\0') << false << 0
                                            << false;
    QTest::newRow("length 0xFFFFFFFF") << recordHead(0xFFFFFFFFu, 1, "a") + QByteArray(32, '\0') << false << 0
                                       << false;
    // 0xFFFFFF00 + 255 + 11 is 0x10000000A, which is 10 when cut to 32 bits. The name length has
    // to go into the same wide sum as the data length.
    QTest::newRow("name length 255, L 0xFFFFFF00 (sum wraps 32 bits)")
        << recordHead(0xFFFFFF00u, 1, QByteArray(255, 'n')) + QByteArray(64, '\0') << false << 0 << false;
}

void TstPackage::countAndParse()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, counts);
    QFETCH(int, count);
    QFETCH(bool, parses);
    const PackagePayload payload{stream};
    int counted = -1;
    QCOMPARE(payload.countRecords(counted), counts);
    // On failure the count must stay as the caller had it; the -1 shows that no partial number was
    // written.
    QCOMPARE(counted, counts ? count : -1);
    QList<PackageRecord> records = sentinelList();
    QCOMPARE(payload.parseRecords(records), parses);
    if (parses)
        QCOMPARE(records.size(), 1 + count);
}

void TstPackage::parseKeepsRecordsBeforeFailure()
{
    // Two sound records followed by one that claims 100 bytes and has 20. parseRecords returns
    // false but leaves the two in the list, unlike openFirmwarePackage, which adds nothing when it
    // fails.
    const QByteArray good = streamOf(fixtureRecords.mid(0, 2));
    QList<PackageRecord> records = sentinelList();
    QVERIFY(!PackagePayload{good + recordHead(100, 3, "cut") + QByteArray(20, 'x')}.parseRecords(records));
    QCOMPARE(describe(records), describe(sentinelList() + fixtureRecords.mid(0, 2)));

    // Records after the caller's own, in file order.
    records = sentinelList();
    QVERIFY(PackagePayload{streamOf(fixtureRecords)}.parseRecords(records));
    QCOMPARE(describe(records), describe(sentinelList() + fixtureRecords));
}

void TstPackage::cipher()
{
    AesCipher aes;
    QVERIFY(!aes.isReady());
    QByteArray output = QByteArrayLiteral("untouched");
    QVERIFY(!aes.encrypt(QByteArrayLiteral("x"), output));
    QVERIFY(!aes.decrypt(QByteArrayLiteral("x"), output));
    QCOMPARE(output, QByteArrayLiteral("untouched"));
    // A count of 0 is refused and must not leave the cipher half set up, since the next init on
    // the same object has to work.
    QVERIFY(!aes.init(kFirst.toUtf8(), nullptr, 0));
    QVERIFY(aes.init(kFirst.toUtf8(), nullptr, 1));
    QVERIFY(aes.isReady());
    // A cipher that is ready refuses another init and keeps its key. To change the key, reset()
    // has to be called first.
    QVERIFY(!aes.init(kSecond.toUtf8(), nullptr, 1));

    // Twice on one cipher: each whole-buffer call starts again from the IV.
    for (int size : {0, 1, 15, 16, 17, 1000}) {
        const QByteArray plain = randomBytes(size, quint32(100 + size));
        QByteArray encrypted;
        QVERIFY(aes.encrypt(plain, encrypted));
        // Padding adds between 1 and 16 bytes, so a full last block gains a whole extra one: 15
        // bytes become 16, 16 become 32, and an empty input becomes 16.
        QCOMPARE(encrypted.size(), (size / 16 + 1) * 16);
        QByteArray again;
        QVERIFY(aes.encrypt(plain, again));
        QCOMPARE(again, encrypted);
        QByteArray decrypted;
        QVERIFY(aes.decrypt(encrypted, decrypted));
        QCOMPARE(decrypted, plain);
    }

    // A bad final block is dropped, not reported.
    QByteArray encrypted;
    QVERIFY(aes.encrypt(QByteArray(40, 'p'), encrypted));
    // 40 bytes are padded to 48, so the last block holds 8 bytes of data and the padding. The
    // damage stays within that block, and the first 32 bytes come back with a result of true. A
    // successful decrypt therefore does not prove that the key or the data is right.
    encrypted[encrypted.size() - 1] = char(encrypted.at(encrypted.size() - 1) ^ 0x5A);
    QByteArray decrypted;
    QVERIFY(aes.decrypt(encrypted, decrypted));
    QCOMPARE(decrypted, QByteArray(32, 'p'));

    aes.reset();
    QVERIFY(!aes.isReady());
    QVERIFY(!aes.encrypt(QByteArrayLiteral("x"), output));

    // The raw key and IV that EVP_BytesToKey gives "mulbero" open the tool-made fixture.
    QVERIFY(!aes.initWithKey(QByteArray(31, 'k'), QByteArray(16, 'i')));
    QVERIFY(!aes.initWithKey(QByteArray(32, 'k'), QByteArray(15, 'i')));
    QVERIFY(aes.initWithKey(QByteArray::fromHex("F7F3F10200B40AC5A80770421BDC6AE7E9413BA674A8DD84E8FB7A0D6322A94F"),
                            QByteArray::fromHex("059489D690760A5A09D7200BAE9E2067")));
    QVERIFY(aes.decrypt(readFixture(QStringLiteral("aes-mulbero.vqfp")).mid(6), decrypted));
    QVERIFY(decrypted == readFixture(QStringLiteral("plain.vqfp")).mid(6));
}

void TstPackage::flagBytes_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("compression");
    // Both flags would be valid, but without a body byte the header does not count, which agrees
    // with the reader refusing such a file.
    QTest::newRow("header only") << packageOf(1, 1, QByteArray()) << -1 << -1;
    QTest::newRow("0 1") << packageOf(0, 1, "x") << 0 << 1;
    QTest::newRow("1 0") << packageOf(1, 0, "x") << 1 << 0;
    // Each flag is judged on its own: an unknown cipher gives -1 for the cipher and does not hide
    // the known compression beside it.
    QTest::newRow("2 1") << packageOf(2, 1, "x") << -1 << 1;
    QTest::newRow("1 255") << packageOf(1, 255, "x") << 1 << -1;
}

void TstPackage::flagBytes()
{
    QFETCH(QByteArray, package);
    QFETCH(int, cipher);
    QFETCH(int, compression);
    QCOMPARE(packageCipherFlag(package), cipher);
    QCOMPARE(packageCompressionFlag(package), compression);
}

// Runs on a core application without a display, as nothing here uses widgets. The class is
// declared in this source file, so the generated moc code has to be included at the end.
QTEST_GUILESS_MAIN(TstPackage)
#include "tst_package.moc"
