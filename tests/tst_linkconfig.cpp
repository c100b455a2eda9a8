// Configuration sections burnt into the simulated chip: which cells it stored, which
// boot parameters it got, and what the library said.

#include "configurationburner.h"
#include "firmwarereader.h"
#include "linkloop.h"

#include <QtTest>

#include <cstring>

using CellMap = QMap<int, QByteArray>;
using RuleList = QList<sim::ChipRule>;
// The aliases come first because the comma in QMap<int, QByteArray> would split the macro's
// argument. Without these declarations the types could not be test data columns.
Q_DECLARE_METATYPE(CellMap)
Q_DECLARE_METATYPE(RuleList)

namespace {

const QByteArray kVersion = "<Version>1.2.3.4</Version>";
const QByteArray kBootParams = QByteArray::fromHex("0102030400000000");

// Read from a fresh chip instead of written out, so the tests hold whatever boot parameters the
// simulation starts with.
QByteArray untouchedBootParams()
{
    return sim::SimChip().bootParams();
}

// The line breaks and blanks between the tags matter: a cell with no text directly inside AppCell
// is not stored, as the row "cell without text of its own" shows.
QByteArray cellXml(int id, const QByteArray& data)
{
    return "<AppCell>\n  <id>" + QByteArray::number(id) + "</id>\n  <data>" + data
        + "</data>\n</AppCell>\n";
}

QByteArray section(const QByteArray& body)
{
    return "<?xml version=\"1.0\"?>\n<Configuration>\n" + body + "</Configuration>\n";
}

// Single digits, so that even a cell too long for the chip fits the tokenizer's token.
QByteArray decimalValues(int count)
{
    QByteArrayList values;
    for (int i = 0; i < count; ++i)
        values << QByteArray::number(i % 10);
    return values.join(' ');
}

// The bytes a chip must hold after a cell of decimalValues(count). Both count with i % 10, so they
// change together: a count of 12 gives 0 to 9, then 0 and 1.
QByteArray valueBytes(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(i % 10));
    return bytes;
}

sim::ChipRule rule(sim::ChipRule::Kind kind, int command, int times = -1)
{
    sim::ChipRule r;
    r.kind = kind;
    r.command = command;
    r.times = times;
    return r;
}

// Burns `text` as a whole section on a fresh chip.
struct Burn
{
    // Rules reach the chip before run() can send anything, so they cover the burn from its first
    // command.
    explicit Burn(const RuleList& rules = {})
    {
        for (const sim::ChipRule& r : rules)
            loop.chip.addRule(r);
    }

    int run(const QByteArray& text)
    {
        // The reader pulls the text through this callback, which keeps its own copy. It returns
        // the number of bytes delivered, and 0 from the end on. The end is tested first because
        // the unsigned subtraction below would wrap otherwise. With 100 bytes of text, offset 90
        // and length 64 give 10.
        FirmwareReader reader(
            [text](uint32_t offset, uint8_t* buffer, uint32_t length, void*) -> uint32_t {
                if (offset >= uint32_t(text.size()))
                    return 0;
                const uint32_t n = qMin(length, uint32_t(text.size()) - offset);
                std::memcpy(buffer, text.constData() + offset, n);
                return n;
            },
            nullptr);
        return BurnConfig(&loop.app, &loop.memory, reader, uint32_t(text.size()),
                          loop.config.LogFlag());
    }

    // The burn's own time-outs (4000 ms for the boot parameters) must hold under load.
    linkloop::LinkLoop loop{4.0};
    // A reference into loop, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    linkloop::LogCapture& log = loop.log;
};

} // namespace

class TestLinkConfig : public QObject
{
    Q_OBJECT

private slots:
    void burnsSection_data();
    void burnsSection();
    void readBackMismatch_data();
    void readBackMismatch();
    void firstFailureEndsBurn_data();
    void firstFailureEndsBurn();
};

void TestLinkConfig::burnsSection_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<CellMap>("cells");      // what the chip stores afterwards
    QTest::addColumn<QByteArray>("boot");    // empty: the chip keeps the boot parameters it had
    QTest::addColumn<QString>("message");    // a line the library must have logged

    // Hex and decimal rows share this result: 0x1F is 31 and 0x20 is 32. The 0X form counts as hex
    // too.
    const QByteArray bytes1F20 = QByteArray::fromHex("1F20");
    QTest::newRow("hex values") << section(kVersion + "<Side>RX</Side>" + cellXml(7, "0x1F 0X20"))
                                << 0 << CellMap{{7, bytes1F20}} << kBootParams << QString();
    QTest::newRow("decimal values") << section(kVersion + "<Side>TX</Side>" + cellXml(7, "31 32"))
                                    << 0 << CellMap{{7, bytes1F20}} << kBootParams << QString();
    QTest::newRow("values and version modulo 256")
        << section("<Version>257.2.259.4</Version>" + cellXml(3, "256 511 1"))
        << 0 << CellMap{{3, QByteArray::fromHex("00FF01")}} << kBootParams << QString();
    // One cell must keep to one notation. The mix stores nothing of the cell, not even its first
    // value, and the boot parameters stay as they were.
    QTest::newRow("hex and decimal mixed") << section(kVersion + cellXml(7, "0x1F 32")) << 1
                                           << CellMap{} << QByteArray()
                                           << "SetStorageCell: unrecognized data format";
    // Order within the section counts: the version has to be known by the time a cell's data
    // arrives.
    QTest::newRow("data before version") << section(cellXml(7, "1 2") + kVersion) << 1 << CellMap{}
                                         << QByteArray() << "SetStorageCell: unknown version";
    QTest::newRow("version 0.0.0.0 is none")
        << section("<Version>0.0.0.0</Version>" + cellXml(7, "1 2")) << 1 << CellMap{}
        << QByteArray() << "SetStorageCell: unknown version";
    QTest::newRow("bad version text") << section("<Version>1.2.3</Version>") << 1 << CellMap{}
                                      << QByteArray()
                                      << "ConfigurationBurner: bad configuration version";
    // Signature parts are hex and may have one digit: A and B become 0A and 0B, and the unused two
    // bytes stay zero.
    QTest::newRow("signature A:B")
        << section(kVersion + "<Signature>A:B</Signature>" + cellXml(1, "5")) << 0
        << CellMap{{1, QByteArray::fromHex("05")}} << QByteArray::fromHex("010203040A0B0000")
        << QString();
    // A part wider than a byte keeps its low eight bits, so 1BE becomes BE. Four parts fill the
    // room behind the version; the next row has one too many.
    QTest::newRow("signature of four") << section(kVersion + "<Signature>de:ad:1BE:ef</Signature>")
                                       << 0 << CellMap{} << QByteArray::fromHex("01020304DEADBEEF")
                                       << QString();
    QTest::newRow("signature of five") << section(kVersion + "<Signature>1:2:3:4:5</Signature>")
                                       << 1 << CellMap{} << QByteArray()
                                       << "SetSignature: signature is too big";
    QTest::newRow("signature not hex") << section(kVersion + "<Signature>1:zz</Signature>") << 1
                                       << CellMap{} << QByteArray()
                                       << "SetSignature: invalid signature";
    // The side is compared with its case: RX and TX pass in the rows above, rx ends the burn
    // before the cell is reached.
    QTest::newRow("side rx") << section(kVersion + "<Side>rx</Side>" + cellXml(7, "1")) << 1
                             << CellMap{} << QByteArray()
                             << "BurnConfig: failed to set element value";
    // Just an AppCell collects an id and data. Loose tags and those in a differently named element
    // are passed over without an error.
    QTest::newRow("id and data outside a cell")
        << section(kVersion + "<id>7</id><data>1 2</data>\n<Cell><id>8</id><data>3</data></Cell>")
        << 0 << CellMap{} << kBootParams << QString();
    QTest::newRow("cell without text of its own")
        << section(kVersion + "<AppCell><id>7</id><data>1 2</data></AppCell>") << 0 << CellMap{}
        << kBootParams << QString();
    // The end tag closes the cell for good. If it did not, the id and data that follow would be
    // stored as cell 8.
    QTest::newRow("cell ends with its end tag")
        << section(kVersion + cellXml(7, "1") + "<id>8</id><data>2</data>") << 0
        << CellMap{{7, QByteArray::fromHex("01")}} << kBootParams << QString();
    // The end of the text is no error, even inside a tag. Cell 7 was complete by then and is
    // stored, and the boot parameters are still written.
    QTest::newRow("section cut inside a tag")
        << QByteArray("<Configuration>" + kVersion + cellXml(7, "5 6") + "<AppCe") << 0
        << CellMap{{7, QByteArray::fromHex("0506")}} << kBootParams << QString();
    // Data counts once its end tag has been read, so the half-read cell is dropped while the burn
    // still succeeds.
    QTest::newRow("section cut inside data")
        << QByteArray("<Configuration>" + kVersion + "<AppCell> <id>7</id><data>5 6") << 0
        << CellMap{} << kBootParams << QString();
    // The two sides of the length limit: 245 bytes are stored whole, one more fails the burn and
    // leaves the cell empty.
    QTest::newRow("245 values") << section(kVersion + cellXml(9, decimalValues(245))) << 0
                                << CellMap{{9, valueBytes(245)}} << kBootParams << QString();
    QTest::newRow("246 values") << section(kVersion + cellXml(9, decimalValues(246))) << 1
                                << CellMap{} << QByteArray() << QString();
    QTest::newRow("parser error") << section(kVersion + "<a b=c>") << 1 << CellMap{} << QByteArray()
                                  << "BurnConfig: xml parser error";
}

void TestLinkConfig::burnsSection()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(CellMap, cells);
    QFETCH(QByteArray, boot);
    QFETCH(QString, message);

    Burn burn;
    const int burnt = burn.run(text);
    // Printed before the comparison, which would show two numbers and no reason. Not every failing
    // row names a message.
    if (burnt != result)
        qWarning().noquote() << burn.log.lines().join(QString());
    QCOMPARE(burnt, result);
    // These are the ids used in the rows; a row with a new id must add it here. For an id missing
    // from cells, value() gives an empty array, so this also checks that nothing was stored there.
    for (int id : {1, 3, 7, 8, 9})
        QCOMPARE(burn.loop.chip.cell(id), cells.value(id));
    QCOMPARE(burn.loop.chip.bootParams(), boot.isEmpty() ? untouchedBootParams() : boot);
    if (!message.isEmpty())
        QCOMPARE(burn.log.count(message), 1);
}

void TestLinkConfig::readBackMismatch_data()
{
    QTest::addColumn<RuleList>("rules");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("messages");

    // Command 98 reads the cell back wrongly in all three rows; what 204 answers then decides. If
    // the chip refuses 204, the mismatch is let pass and the burn returns 0.
    QTest::newRow("204 refused: accepted")
        << RuleList{rule(sim::ChipRule::WrongReadBack, 98), rule(sim::ChipRule::No204, 204)} << 0
        << QStringList{"SetStorageCell: VerifyStorageCellbyId is not supported by FW version."};
    // The mismatch line is logged although the burn succeeds: it tells of the read-back by 98,
    // which 204 then overrules.
    QTest::newRow("204 agrees")
        << RuleList{rule(sim::ChipRule::WrongReadBack, 98)} << 0
        << QStringList{"SetStorageCell: VerifyStorageCellbyId is supported by FW and found mismatch."};
    QTest::newRow("204 disagrees")
        << RuleList{rule(sim::ChipRule::WrongReadBack, 98), rule(sim::ChipRule::WrongReadBack, 204)}
        << 1
        << QStringList{"SetStorageCell: VerifyStorageCellbyId is supported by FW and found mismatch.",
                       "SetStorageCell: VerifyStorageCellbyId failed, cell has wrong value."};
}

void TestLinkConfig::readBackMismatch()
{
    QFETCH(RuleList, rules);
    QFETCH(int, result);
    QFETCH(QStringList, messages);

    Burn burn(rules);
    QCOMPARE(burn.run(section(kVersion + cellXml(7, "0x1F 0x20"))), result);
    for (const QString& message : messages)
        QCOMPARE(burn.log.count(message), 1);
    // Accepted means the burn went on to the boot parameters.
    QCOMPARE(burn.loop.chip.bootParams(), result == 0 ? kBootParams : untouchedBootParams());
}

void TestLinkConfig::firstFailureEndsBurn_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<CellMap>("cells");
    QTest::addColumn<QString>("message");

    // The rows follow the order of the burn, and cells shows how far it came. Command 211 precedes
    // the cells, so its refusal leaves both empty.
    QTest::newRow("partial restore") << 211 << CellMap{}
                                     << "BurnConfig: failed to perform partial storage restore";
    QTest::newRow("cell write") << 97 << CellMap{}
                                << "SetStorageCell: SetStorageCellbyId failed with code=1";
    // The write of cell 7 has gone through when its read-back is refused, so the cell stays
    // stored. Cell 8 is never written.
    QTest::newRow("cell read") << 98 << CellMap{{7, QByteArray::fromHex("01")}}
                               << "SetStorageCell: GetStorageCellbyId failed with code=1";
    // The last two rows fail after the cells, which are not rolled back.
    const CellMap both{{7, QByteArray::fromHex("01")}, {8, QByteArray::fromHex("02")}};
    QTest::newRow("apply boot params") << 502 << both << "Cannot apply boot params";
    QTest::newRow("boot params") << 1003 << both << QString();
}

void TestLinkConfig::firstFailureEndsBurn()
{
    QFETCH(int, command);
    QFETCH(CellMap, cells);
    QFETCH(QString, message);

    Burn burn({rule(sim::ChipRule::Nack, command)});
    QCOMPARE(burn.run(section(kVersion + cellXml(7, "1") + cellXml(8, "2"))), 1);
    for (int id : {7, 8})
        QCOMPARE(burn.loop.chip.cell(id), cells.value(id));
    // Holds for all five rows, since each refusal comes before the new boot parameters have taken
    // effect.
    QCOMPARE(burn.loop.chip.bootParams(), untouchedBootParams());
    if (!message.isEmpty())
        QCOMPARE(burn.log.count(message), 1);
}

QTEST_GUILESS_MAIN(TestLinkConfig)
#include "tst_linkconfig.moc"
