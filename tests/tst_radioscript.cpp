// The radio storage script language line by line, without a worker or a unit: what
// each line asks for, and which lines do nothing and why.

#include "radioscript.h"

#include <QtTest>

// Lets these types travel through the QVariant-based test tables; the declarations must come
// before the first addColumn or QFETCH that names them.
Q_DECLARE_METATYPE(ScriptKind)
Q_DECLARE_METATYPE(ScriptStatement::Action)
Q_DECLARE_METATYPE(ScriptStatement::Why)

class TestRadioScript : public QObject
{
    Q_OBJECT

private slots:
    void statements_data();
    void statements();
    void kindRules_data();
    void kindRules();
    void lists_data();
    void lists();
    void textAndLines_data();
    void textAndLines();
    void failureLines();
};

// Each row gives the expected action together with the reason, which is Done when the line asks
// for something. Lines that do nothing carry no cells and no bytes, even where part of the line
// was valid.
void TestRadioScript::statements_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<ScriptStatement::Action>("action");
    QTest::addColumn<ScriptStatement::Why>("why");
    QTest::addColumn<QList<quint16>>("cells");
    QTest::addColumn<QByteArray>("bytes");

    using S = ScriptStatement;
    using Cells = QList<quint16>;
    QTest::newRow("restore, value ignored") << "miranorestore=whatever" << S::Restore << S::Done << Cells() << QByteArray();
    QTest::newRow("restore in any case") << "MiranoRestore=" << S::Restore << S::Done << Cells() << QByteArray();
    QTest::newRow("restart") << "miranorestart=" << S::Restart << S::Done << Cells() << QByteArray();
    QTest::newRow("read") << "StorageRead=1,118" << S::ReadCells << S::Done << Cells{1, 118} << QByteArray();
    // Blanks are trimmed around the key, around the '=' and around each list item, so this must
    // equal the row above.
    QTest::newRow("blanks around key and items") << "  storageread = 1 , 118  " << S::ReadCells << S::Done
                                                 << Cells{1, 118} << QByteArray();
    QTest::newRow("write back") << "storagewriteback=118,1" << S::WriteBack << S::Done << Cells{118, 1}
                                << QByteArray();
    QTest::newRow("download") << "upgradeapp=" << S::UpgradeApp << S::Done << Cells() << QByteArray();
    // 300 is 256 + 44, so it is stored as 0x2c. Byte values wrap and are not rejected.
    QTest::newRow("cell write, each value modulo 256")
        << "127=1,2,300" << S::WriteCell << S::Done << Cells{127} << QByteArray::fromHex("01022c");
    // Wrapping works downwards too: -1 becomes 255, or 0xff.
    QTest::newRow("negative byte value") << "5=-1" << S::WriteCell << S::Done << Cells{5} << QByteArray::fromHex("ff");
    // Cell numbers fill 16 bits. Unlike byte values they do not wrap: 65536 below is refused as an
    // unknown key and does not land on cell 0.
    QTest::newRow("highest cell") << "65535=7" << S::WriteCell << S::Done << Cells{65535} << QByteArray::fromHex("07");
    // The second '=' ends the value, so the 5 is dropped without making the line invalid.
    QTest::newRow("only the text between the first two '='")
        << "127=4=5" << S::WriteCell << S::Done << Cells{127} << QByteArray::fromHex("04");

    QTest::newRow("no '='") << "storageread 1" << S::Nothing << S::NoEquals << Cells() << QByteArray();
    // A blank line has no reason of its own; it is reported like any other line without '='.
    QTest::newRow("blank line") << "   " << S::Nothing << S::NoEquals << Cells() << QByteArray();
    // This line and the next contain a complete cell write, so they show that the leading ';' or
    // '[' decides before the '=' is looked at.
    QTest::newRow("';' comment") << "; 127=1" << S::Nothing << S::Comment << Cells() << QByteArray();
    QTest::newRow("section header") << "[127=1]" << S::Nothing << S::Comment << Cells() << QByteArray();
    QTest::newRow("unknown key") << "storagewipe=1" << S::Nothing << S::UnknownKey << Cells() << QByteArray();
    QTest::newRow("empty key") << "=1" << S::Nothing << S::UnknownKey << Cells() << QByteArray();
    QTest::newRow("cell beyond 16 bits") << "65536=1" << S::Nothing << S::UnknownKey << Cells() << QByteArray();
    // Only decimal cell numbers count as keys, so a cell given in hex does nothing, even though
    // 0x7f would be the valid cell 127.
    QTest::newRow("hex cell") << "0x7f=1" << S::Nothing << S::UnknownKey << Cells() << QByteArray();
    QTest::newRow("read without a cell") << "storageread=" << S::Nothing << S::NoCells << Cells() << QByteArray();
    // Each item fails in its own way: not a number, empty, and above 65535. Bad items are skipped
    // one by one, and the line is dropped only because none is left.
    QTest::newRow("read of items that are no cells")
        << "storageread=x,,70000" << S::Nothing << S::NoCells << Cells() << QByteArray();
    QTest::newRow("write back without a cell") << "storagewriteback=a" << S::Nothing << S::NoCells << Cells()
                                               << QByteArray();
    // The cell number is valid, but with no byte to write the statement is dropped and cells stays
    // empty; an empty list does not clear a cell.
    QTest::newRow("cell write of an empty list") << "127=" << S::Nothing << S::NoBytes << Cells() << QByteArray();
    QTest::newRow("cell write of no numbers") << "127=a,b" << S::Nothing << S::NoBytes << Cells() << QByteArray();
}

void TestRadioScript::statements()
{
    // The type in a QFETCH must be the one its column was added with, since QtTest stops the run
    // on a mismatch.
    QFETCH(QString, line);
    QFETCH(ScriptStatement::Action, action);
    QFETCH(ScriptStatement::Why, why);
    QFETCH(QList<quint16>, cells);
    QFETCH(QByteArray, bytes);

    // The same line reads the same in every kind of script that knows its key.
    for (ScriptKind kind : {ScriptKind::AppController, ScriptKind::AppRadio, ScriptKind::Storage}) {
        const ScriptStatement s = parseScriptLine(line, kind);
        // Storage scripts do not know the download key, so the expected values of that row do not
        // hold for them; kindRules covers that case.
        if (action == ScriptStatement::UpgradeApp && kind == ScriptKind::Storage)
            continue;
        QCOMPARE(s.action, action);
        QCOMPARE(s.why, why);
        QCOMPARE(s.cells, cells);
        // Compared as hex text so that a failure prints readable bytes.
        QCOMPARE(s.bytes.toHex(), bytes.toHex());
    }
}

// The three flags tell whoever runs the script how to go on after a statement. Only the two app
// kinds drain after a restart, only the direct one may announce it, and only a direct download
// ends the script when the link is lost.
void TestRadioScript::kindRules_data()
{
    QTest::addColumn<ScriptKind>("kind");
    QTest::addColumn<QString>("line");
    QTest::addColumn<ScriptStatement::Action>("action");
    QTest::addColumn<bool>("drain");
    QTest::addColumn<bool>("mayAnnounce");
    QTest::addColumn<bool>("endsWhenLinkLost");

    using S = ScriptStatement;
    const auto controller = ScriptKind::AppController;
    const auto direct = ScriptKind::AppRadio;
    const auto storage = ScriptKind::Storage;
    QTest::newRow("controller restart drains") << controller << "miranorestart=" << S::Restart << true << false << false;
    QTest::newRow("direct restart drains and may announce")
        << direct << "miranorestart=" << S::Restart << true << true << false;
    QTest::newRow("storage restart only pauses") << storage << "miranorestart=" << S::Restart << false << false << false;
    QTest::newRow("controller download goes on without the link")
        << controller << "upgradeapp=" << S::UpgradeApp << false << false << false;
    QTest::newRow("direct download ends with the link") << direct << "upgradeapp=" << S::UpgradeApp << false << false
                                                        << true;
    // The key is known to the other kinds, so the reason is NotThisScript and not UnknownKey, as
    // the test below expects.
    QTest::newRow("no download in a storage script") << storage << "upgradeapp=" << S::Nothing << false << false << false;
    QTest::newRow("cell writes are alike") << direct << "1=2" << S::WriteCell << false << false << false;
}

void TestRadioScript::kindRules()
{
    QFETCH(ScriptKind, kind);
    QFETCH(QString, line);
    QFETCH(ScriptStatement::Action, action);
    QFETCH(bool, drain);
    QFETCH(bool, mayAnnounce);
    QFETCH(bool, endsWhenLinkLost);

    const ScriptStatement s = parseScriptLine(line, kind);
    QCOMPARE(s.action, action);
    // The reason is derived from the action, which works because the only row that does nothing
    // here is the storage download. A row refused for another reason would need a column of its
    // own.
    QCOMPARE(s.why, action == ScriptStatement::Nothing ? ScriptStatement::NotThisScript : ScriptStatement::Done);
    QCOMPARE(s.drainAfterRestart, drain);
    QCOMPARE(s.restartMayAnnounce, mayAnnounce);
    QCOMPARE(s.endsWhenLinkLost, endsWhenLinkLost);
}

// One text is read both as cells and as bytes, because the two readings differ on numbers out of
// range: cells leave them out, bytes wrap them.
void TestRadioScript::lists_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<quint16>>("cells");
    QTest::addColumn<QByteArray>("bytes");

    using Cells = QList<quint16>;
    QTest::newRow("empty") << "" << Cells() << QByteArray();
    QTest::newRow("one") << "7" << Cells{7} << QByteArray::fromHex("07");
    // The list is neither sorted nor freed of duplicates, so cells are handled in the order
    // written and a repeated one comes up again.
    QTest::newRow("order and repeats kept") << "3,1,3" << Cells{3, 1, 3} << QByteArray::fromHex("030103");
    QTest::newRow("blanks around items") << " 1 ,\t2 " << Cells{1, 2} << QByteArray::fromHex("0102");
    QTest::newRow("items that are not decimal skipped") << "1,x,,0x10,2" << Cells{1, 2} << QByteArray::fromHex("0102");
    // 70000 is 273 * 256 + 112, so as a byte it becomes 0x70, while 256 and 257 become 0x00 and
    // 0x01. As cells the last two are valid and only 70000 is left out.
    QTest::newRow("a cell beyond 16 bits skipped, a byte wraps")
        << "70000,256,257" << Cells{256, 257} << QByteArray::fromHex("700001");
    // The same item is dropped as a cell but kept as a byte, 0xff.
    QTest::newRow("negative") << "-1" << Cells() << QByteArray::fromHex("ff");
}

void TestRadioScript::lists()
{
    QFETCH(QString, value);
    QFETCH(QList<quint16>, cells);
    QFETCH(QByteArray, bytes);

    QCOMPARE(cellList(value), cells);
    QCOMPARE(byteList(value).toHex(), bytes.toHex());
}

void TestRadioScript::textAndLines_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");

    // The first alternative that matches wins, so "\n\r" is two breaks: it counts as a
    // line in a storage script's progress.
    QTest::newRow("every kind of break") << QStringLiteral("a=1\r\nb=2\n\rc=3\rd=4\ne=5")
                                         << QStringList{"a=1", "b=2", "", "c=3", "d=4", "e=5"};
    // A break at the very end yields one more, empty line, so the number of lines is one more than
    // the number of breaks.
    QTest::newRow("empty lines kept") << QStringLiteral("a=1\n\nb=2\n") << QStringList{"a=1", "", "b=2", ""};
    // The NUL goes in at index 4, right after the line break. What remains is "a=1" and its break,
    // hence the empty second line; b=2 is never seen.
    QTest::newRow("ends at the first NUL") << QString(QStringLiteral("a=1\nb=2")).insert(4, QChar(0))
                                           << QStringList{"a=1", ""};
    // Empty text still gives one line, so callers do not get an empty list.
    QTest::newRow("empty") << QString() << QStringList{""};
}

void TestRadioScript::textAndLines()
{
    QFETCH(QString, script);
    QFETCH(QStringList, lines);

    // Both functions are checked as a chain, so a row fixes only their combined outcome.
    QCOMPARE(scriptLines(scriptText(script)), lines);
}

// The wording depends on the kind of script: storage scripts have their own prefix, while both app
// kinds share the "Radio 1" one. The step is quoted as passed in, and the text ends with a line
// break.
void TestRadioScript::failureLines()
{
    const QString get = QStringLiteral("pylo_storage_get(118)");
    QCOMPARE(scriptFailureLine(ScriptKind::Storage, get),
             QStringLiteral("Storage Upgrade Status - \"pylo_storage_get(118)\": failed\n"));
    QCOMPARE(scriptFailureLine(ScriptKind::AppController, get),
             QStringLiteral("Radio 1 Upgrade Status - \"pylo_storage_get(118)\": failed\n"));
    QCOMPARE(scriptFailureLine(ScriptKind::AppRadio, QStringLiteral("pylo_update_app_array")),
             QStringLiteral("Radio 1 Upgrade Status - \"pylo_update_app_array\": failed\n"));
}

// The functions under test work on plain values, so no application object is created.
QTEST_APPLESS_MAIN(TestRadioScript)
#include "tst_radioscript.moc"
