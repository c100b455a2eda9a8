/*
 * Checks how excluded radio channels travel between three forms: a per-region table of
 * frequencies, the tick boxes of a dialog, and a 52-byte exclusion list. The first tests call the
 * table, build and mark functions directly; those named after the dialog load a list into a
 * ConfigFreqChannelsDialog, change its boxes and compare the list it hands back. Second-generation
 * lists hold two one-byte numbers per 40 MHz row, while third-generation lists hold one 16-bit
 * value per 20 MHz channel. Each test makes its own tables or dialog, so none relies on what
 * another left behind.
 */
#include "channeltables.h"
#include "configfreqchannelsdialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include <QtTest>

#include <cstring>

// Lets tick vectors be a test column: addColumn and QFETCH carry values in a QVariant, which needs
// the type known to Qt's meta-type system.
Q_DECLARE_METATYPE(QVector<bool>)

namespace {

QVector<bool> allTicked(int n)
{
    return QVector<bool>(n, true);
}

// Copies exactly n bytes, so zeros within the list are kept and do not end it, and the result can
// be compared after the buffer changes.
QByteArray bytes(const quint8* list, int n)
{
    return QByteArray(reinterpret_cast<const char*>(list), n);
}

// A 52-byte list holding the given bytes, the rest zero.
QByteArray list52(const QByteArray& head)
{
    // The head may be at most 52 bytes; a longer one would come back uncut, and the whole-list
    // comparisons would then fail on length.
    QByteArray b = head;
    b.append(QByteArray(kChannelListBytes - head.size(), '\0'));
    return b;
}

// The pointer stays good only while b lives unchanged. A temporary passed as b lasts until the end
// of the calling statement, which covers a single load call.
const quint8* raw(const QByteArray& b)
{
    return reinterpret_cast<const quint8*>(b.constData());
}

// What the user sees of the channel dialog.
struct DialogView
{
    // Finds the widgets by object name, so renaming one in the dialog makes findChild return null
    // and the tests crash on first use. The dialog is held by reference and must outlive the view.
    explicit DialogView(ConfigFreqChannelsDialog& d)
        : dialog(d)
        , table(d.findChild<QTableWidget*>("FreqTable"))
        , ok(d.findChild<QPushButton*>("applyButton"))
        , select(d.findChild<QPushButton*>("selectButton"))
        , warning(d.findChild<QLabel*>("warningStatusLabel"))
        , band(d.findChild<QGroupBox*>("BandGroupBox"))
        , band40(d.findChild<QRadioButton*>("Band40MHzRadioButton"))
        , band20(d.findChild<QRadioButton*>("Band20MHzRadioButton"))
    {
    }

    // The check box is a descendant of the widget in column 1, not the cell widget itself. It is
    // looked up anew on each call, so the answer stays right after a load replaces the rows. The
    // row must exist, as a null cell widget is not caught.
    QCheckBox* box(int row) const
    {
        return table->cellWidget(row, 1)->findChild<QCheckBox*>();
    }
    QStringList texts() const
    {
        QStringList t;
        for (int r = 0; r < table->rowCount(); ++r)
            t << table->item(r, 0)->text();
        return t;
    }
    QVector<bool> ticks() const
    {
        QVector<bool> t;
        for (int r = 0; r < table->rowCount(); ++r)
            t << box(r)->isChecked();
        return t;
    }
    // The dialogs here are never shown, so isVisible() would be false for each child.
    // isVisibleTo() tells whether the label would appear if the dialog did, which is what hiding
    // or showing it changes.
    bool warningShown() const { return warning->isVisibleTo(&dialog); }

    ConfigFreqChannelsDialog& dialog;
    QTableWidget* table;
    QPushButton* ok;
    QPushButton* select;
    QLabel* warning;
    QGroupBox* band;
    QRadioButton* band40;
    QRadioButton* band20;
};

// Each index in off must lie in 0 to rows - 1. For example, unticked(12, {0, 11}) gives twelve
// ticks with the first and last cleared.
QVector<bool> unticked(int rows, std::initializer_list<int> off)
{
    QVector<bool> t(rows, true);
    for (int i : off)
        t[i] = false;
    return t;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is run before its
// namesake to fill the rows, so both names must stay in step, as must column names and the QFETCH
// variables.
class tst_channels : public QObject
{
    Q_OBJECT

private slots:
    void tables_data();
    void tables();
    void gen2Pairs_data();
    void gen2Pairs();
    void gen3Builds_data();
    void gen3Builds();
    void gen2ZeroListTicksAll();
    void gen3LeaderFallback();
    void gen3CountHeldToBuffer();
    void longestLists();
    void tickVerdict_data();
    void tickVerdict();
    void dialogForm();
    void dialogGen2Load_data();
    void dialogGen2Load();
    void dialogGen2Ticks_data();
    void dialogGen2Ticks();
    void dialogGen3Load_data();
    void dialogGen3Load();
    void dialogBandwidthReloads();
    void dialogSelectAll();
};

void tst_channels::tables_data()
{
    QTest::addColumn<bool>("gen3");
    QTest::addColumn<int>("region");
    QTest::addColumn<int>("rows");
    // Leaders are rows that open a 40 MHz pair. Second-generation tables have none, since each of
    // their rows is already a 40 MHz centre.
    QTest::addColumn<int>("leaders");
    QTest::addColumn<uint>("first");
    QTest::addColumn<uint>("last");
    QTest::addColumn<int>("dfsRows");

    QTest::newRow("g2 region 2") << false << 2 << 9 << 0 << 5190u << 5670u << 7;
    QTest::newRow("g2 region 3") << false << 3 << 9 << 0 << 5190u << 5670u << 7;
    QTest::newRow("g2 region 4") << false << 4 << 9 << 0 << 5190u << 5795u << 5;
    QTest::newRow("g2 region 5") << false << 5 << 16 << 0 << 5150u << 5795u << 0;
    QTest::newRow("g2 region 6") << false << 6 << 11 << 0 << 5190u << 5795u << 7;
    QTest::newRow("g2 region 7") << false << 7 << 5 << 0 << 5510u << 5670u << 5;
    QTest::newRow("g2 region 11") << false << 11 << 12 << 0 << 5190u << 5835u << 7;
    // Regions 9, 13 and 0 have no second-generation table of their own, so the expected values
    // repeat those of region 4.
    QTest::newRow("g2 region 9 falls back to 4") << false << 9 << 9 << 0 << 5190u << 5795u << 5;
    QTest::newRow("g2 region 13 falls back to 4") << false << 13 << 9 << 0 << 5190u << 5795u << 5;
    QTest::newRow("g2 region 0 falls back to 4") << false << 0 << 9 << 0 << 5190u << 5795u << 5;
    // 12 leaders and their partners make 24 of the 26 rows; the other two have no partner and
    // exist only at 20 MHz.
    QTest::newRow("g3 region 9") << true << 9 << 26 << 12 << 5160u << 5845u << 15;
    QTest::newRow("g3 region 10") << true << 10 << 24 << 11 << 5180u << 5825u << 15;
    QTest::newRow("g3 region 11") << true << 11 << 24 << 11 << 5180u << 5825u << 15;
    QTest::newRow("g3 region 12") << true << 12 << 24 << 11 << 5180u << 5825u << 15;
    QTest::newRow("g3 region 13") << true << 13 << 21 << 9 << 5160u << 5700u << 16;
    QTest::newRow("g3 region 14") << true << 14 << 11 << 5 << 5500u << 5700u << 11;
    QTest::newRow("g3 region 15") << true << 15 << 6 << 3 << 5745u << 5845u << 0;
    QTest::newRow("g3 region 16") << true << 16 << 19 << 9 << 5180u << 5700u << 15;
    QTest::newRow("g3 region 17") << true << 17 << 11 << 5 << 5500u << 5700u << 11;
    QTest::newRow("g3 region 18") << true << 18 << 22 << 9 << 5160u << 5825u << 12;
    QTest::newRow("g3 region 19") << true << 19 << 13 << 5 << 5500u << 5825u << 8;
    QTest::newRow("g3 region 20") << true << 20 << 20 << 9 << 5180u << 5805u << 12;
    QTest::newRow("g3 region 21") << true << 21 << 16 << 7 << 5260u << 5805u << 12;
    // The third-generation lookup has no fallback: a number outside 9 to 21 yields an empty table,
    // even 4, which the other generation knows.
    QTest::newRow("g3 region 8 has none") << true << 8 << 0 << 0 << 0u << 0u << 0;
    QTest::newRow("g3 region 22 has none") << true << 22 << 0 << 0 << 0u << 0u << 0;
    QTest::newRow("g3 region 4 has none") << true << 4 << 0 << 0 << 0u << 0u << 0;
}

void tst_channels::tables()
{
    QFETCH(bool, gen3);
    QFETCH(int, region);
    QFETCH(int, rows);
    QFETCH(int, leaders);
    QFETCH(uint, first);
    QFETCH(uint, last);
    QFETCH(int, dfsRows);

    const ChannelTable t = gen3 ? gen3ChannelTableForRegion(region) : gen2ChannelTableForRegion(region);
    QCOMPARE(t.size(), rows);
    int leaderCount = 0;
    int dfs = 0;
    for (int i = 0; i < t.size(); ++i) {
        // A freshly fetched table has each channel enabled; the mark functions then clear the
        // excluded ones.
        QVERIFY(t[i].enabled);
        leaderCount += t[i].pairLeader ? 1 : 0;
        dfs += channelIsDfs(t[i].dfsKind) ? 1 : 0;
        if (i > 0)
            QVERIFY2(t[i].frequency > t[i - 1].frequency, "rows run upwards");
        // A leader is the lower half of a pair, its partner being the next row, 20 MHz higher and
        // no leader itself. Code that reads row leader + 1, as the tests below do, relies on this
        // for staying in range and for pairs that do not overlap.
        if (t[i].pairLeader) {
            QVERIFY2(i + 1 < t.size(), "no table ends with a leader");
            QCOMPARE(t[i + 1].frequency, t[i].frequency + 20);
            QVERIFY(!t[i + 1].pairLeader);
        }
    }
    QCOMPARE(leaderCount, leaders);
    QCOMPARE(dfs, dfsRows);
    // first() and last() must not be called on an empty vector, which is what the regions without
    // a table give.
    if (rows > 0) {
        QCOMPARE(t.first().frequency, first);
        QCOMPARE(t.last().frequency, last);
    }
}

void tst_channels::gen2Pairs_data()
{
    QTest::addColumn<uint>("centre");
    QTest::addColumn<int>("b0");
    QTest::addColumn<int>("b1");

    // The two bytes count 5 MHz steps from 4900 MHz to the centres of the two 20 MHz halves. For
    // 5190 these are 5180 and 5200, so 280 / 5 = 56 and 300 / 5 = 60.
    QTest::newRow("5190") << 5190u << 56 << 60;
    QTest::newRow("5835") << 5835u << 185 << 189;
    QTest::newRow("5150") << 5150u << 48 << 52;
    QTest::newRow("5795") << 5795u << 177 << 181;
}

void tst_channels::gen2Pairs()
{
    QFETCH(uint, centre);
    QFETCH(int, b0);
    QFETCH(int, b1);

    quint8 a = 0, b = 0;
    gen2PairForCentre(centre, &a, &b);
    QCOMPARE(int(a), b0);
    QCOMPARE(int(b), b1);
    QCOMPARE(gen2CentreForPair(a, b), quint32(centre));

    // The pair written from an unticked row reads back as that row alone.
    ChannelTable t = gen2ChannelTableForRegion(11);
    QVector<bool> ticks = allTicked(t.size());
    int row = -1;
    for (int i = 0; i < t.size(); ++i)
        if (t[i].frequency == centre)
            row = i;
    // Region 11 starts at 5190, so the 5150 case has no row to untick and ends after the
    // conversion checks.
    if (row < 0)
        return;
    ticks[row] = false;
    quint8 list[kChannelListBytes];
    // The builder returns bytes, not rows: one unticked row costs two.
    QCOMPARE(buildGen2Exclusions(t, ticks, list), 2);
    QCOMPARE(int(list[0]), b0);
    QCOMPARE(int(list[1]), b1);
    markGen2Exclusions(t, list);
    for (int i = 0; i < t.size(); ++i)
        QCOMPARE(t[i].enabled, i != row);
}

void tst_channels::gen3Builds_data()
{
    QTest::addColumn<int>("region");
    QTest::addColumn<bool>("use20");
    QTest::addColumn<QVector<bool>>("ticks");
    QTest::addColumn<QByteArray>("expected");

    // At 20 MHz the ticks run parallel to the table rows, so region 10 needs 24. At 40 MHz there
    // is one tick per leader, hence 11 for the same region below.
    QVector<bool> first20 = allTicked(24);
    first20[0] = false;
    // A value is the frequency in MHz times ten, low byte first: 5180 gives 51800, which is 0xCA58
    // and is stored as 58 CA.
    QTest::newRow("5180 at 20 MHz") << 10 << true << first20 << QByteArray::fromHex("58CA");
    QVector<bool> first40 = allTicked(11);
    first40[0] = false;
    // A 40 MHz row is written as its two 20 MHz halves, so 5190 becomes 5180 and 5200, four bytes
    // in all.
    QTest::newRow("5190 at 40 MHz") << 10 << false << first40 << QByteArray::fromHex("58CA20CB");
    QVector<bool> last40 = allTicked(3);
    last40[2] = false;
    QTest::newRow("5835 at 40 MHz, region 15")
        << 15 << false << last40 << QByteArray::fromHex("8AE352E4");
    QTest::newRow("nothing unticked") << 15 << true << allTicked(6) << QByteArray();
}

void tst_channels::gen3Builds()
{
    QFETCH(int, region);
    QFETCH(bool, use20);
    QFETCH(QVector<bool>, ticks);
    QFETCH(QByteArray, expected);

    ChannelTable t = gen3ChannelTableForRegion(region);
    quint8 list[kChannelListBytes];
    // The fill pattern makes untouched bytes visible: the builder has to zero the rest of the list
    // itself, as the second comparison checks.
    std::memset(list, 0xEE, sizeof list);
    const int count = buildGen3Exclusions(t, ticks, use20, list);
    QCOMPARE(bytes(list, count), expected);
    QCOMPARE(bytes(list + count, kChannelListBytes - count),
             QByteArray(kChannelListBytes - count, '\0'));

    // Read back: exactly the unticked channels are disabled.
    markGen3Exclusions(t, list, count);
    const QVector<int> leaders = gen3LeaderRows(t);
    for (int i = 0; i < ticks.size(); ++i) {
        // A tick index is a table row at 20 MHz but a position among the leaders at 40 MHz, where
        // both halves of the pair must follow the tick.
        if (use20) {
            QCOMPARE(t[i].enabled, ticks[i]);
        } else {
            QCOMPARE(t[leaders[i]].enabled, ticks[i]);
            QCOMPARE(t[leaders[i] + 1].enabled, ticks[i]);
        }
    }
}

void tst_channels::gen2ZeroListTicksAll()
{
    for (int region : {2, 3, 4, 5, 6, 7, 11}) {
        ChannelTable t = gen2ChannelTableForRegion(region);
        // Starting from disabled rows shows that marking sets the flag both ways. If it only
        // cleared flags, ticks left out by an earlier list would stay out.
        for (ChannelTableEntry& e : t)
            e.enabled = false;
        quint8 list[kChannelListBytes] = {};
        markGen2Exclusions(t, list);
        for (const ChannelTableEntry& e : t)
            QVERIFY(e.enabled);
    }
}

void tst_channels::gen3LeaderFallback()
{
    // The unit excludes every channel of region 15.
    ChannelTable t = gen3ChannelTableForRegion(15);
    quint8 list[kChannelListBytes] = {};
    int count = 0;
    for (const ChannelTableEntry& e : t) {
        const quint16 v = gen3ValueForFrequency(e.frequency);
        list[count++] = quint8(v & 0xFF);
        list[count++] = quint8(v >> 8);
    }
    markGen3Exclusions(t, list, count);
    for (const ChannelTableEntry& e : t)
        QVERIFY(!e.enabled);
    // With no pair left enabled, the fallback enables the first one, both halves included, so a 40
    // MHz view does not open without a tick.
    applyLeaderFallback(t);
    const QVector<int> leaders = gen3LeaderRows(t);
    QCOMPARE(leaders.size(), 3);
    // Shown rows 5755, 5795, 5835: only the first is ticked.
    const bool shown[3] = {true, false, false};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(t[leaders[i]].frequency + 10, quint32(5755 + 40 * i));
        // A 40 MHz row counts as ticked only when both of its halves are enabled.
        QCOMPARE(t[leaders[i]].enabled && t[leaders[i] + 1].enabled, shown[i]);
    }
}

void tst_channels::gen3CountHeldToBuffer()
{
    // Bytes past the 52 hold a real channel; a count beyond the buffer must not reach them.
    ChannelTable t = gen3ChannelTableForRegion(9);
    quint8 buffer[kChannelListBytes + 4] = {};
    // 5845 is the last row of region 9, so reading bytes 52 and 53, as a count of 54 would, clears
    // a flag the loop sees. The negative count must likewise exclude nothing.
    const quint16 v = gen3ValueForFrequency(5845);
    buffer[kChannelListBytes] = quint8(v & 0xFF);
    buffer[kChannelListBytes + 1] = quint8(v >> 8);
    for (int count : {54, 56, 127, 255, -2}) {
        markGen3Exclusions(t, buffer, count);
        for (const ChannelTableEntry& e : t)
            QVERIFY2(e.enabled, qPrintable(QString::number(count)));
    }
}

void tst_channels::longestLists()
{
    // One ticked row is the least OK takes: region 9 gives 50 bytes at 20 MHz, 44 at 40 MHz.
    const ChannelTable t = gen3ChannelTableForRegion(9);
    quint8 list[kChannelListBytes];
    QVector<bool> ticks20(t.size(), false);
    ticks20[7] = true;
    QCOMPARE(buildGen3Exclusions(t, ticks20, true, list), 50);
    QVector<bool> ticks40(gen3LeaderRows(t).size(), false);
    ticks40[3] = true;
    QCOMPARE(buildGen3Exclusions(t, ticks40, false, list), 44);

    // With nothing ticked the builders still stop inside the buffer.
    QCOMPARE(buildGen3Exclusions(t, QVector<bool>(t.size(), false), true, list), 52);
    // Twelve pairs at four bytes make 48. The two rows without a partner cannot be excluded at 40
    // MHz, so the list stays short of 52.
    QCOMPARE(buildGen3Exclusions(t, QVector<bool>(12, false), false, list), 48);
    const ChannelTable g2 = gen2ChannelTableForRegion(5);
    // Sixteen rows at two bytes make 32, which fits the buffer but exceeds the 28 bytes the dialog
    // reads. The builder does not enforce that limit; the tick verdict does.
    QCOMPARE(buildGen2Exclusions(g2, QVector<bool>(g2.size(), false), list), 32);
}

void tst_channels::tickVerdict_data()
{
    QTest::addColumn<bool>("gen2");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("unticked");
    QTest::addColumn<int>("verdict");

    const int ok = int(ChannelTickVerdict::Accept);
    const int none = int(ChannelTickVerdict::NoneEnabled);
    const int many = int(ChannelTickVerdict::TooManyDisabled);
    // Fourteen pairs of two bytes fill the 28 bytes exactly, so 14 unticked rows are the most the
    // second generation accepts.
    QTest::newRow("g2 region 5, 14 unticked") << true << 16 << 14 << ok;
    QTest::newRow("g2 region 5, 15 unticked") << true << 16 << 15 << many;
    // Sixteen unticked rows break both rules, and having nothing enabled is reported ahead of
    // having too many disabled.
    QTest::newRow("g2 region 5, all unticked") << true << 16 << 16 << none;
    QTest::newRow("g2 region 4, 8 unticked") << true << 9 << 8 << ok;
    // The cap of 14 does not apply to the third generation; one remaining tick is enough.
    QTest::newRow("g3 region 9, 25 unticked") << false << 26 << 25 << ok;
    QTest::newRow("g3 region 9, all unticked") << false << 26 << 26 << none;
    QTest::newRow("g3 empty table") << false << 0 << 0 << none;
    QTest::newRow("g2 empty list") << true << 0 << 0 << none;
}

void tst_channels::tickVerdict()
{
    QFETCH(bool, gen2);
    QFETCH(int, rows);
    QFETCH(int, unticked);
    QFETCH(int, verdict);

    QVector<bool> ticks(rows, true);
    for (int i = 0; i < unticked; ++i)
        ticks[i] = false;
    QCOMPARE(int(channelTickVerdict(ticks, gen2)), verdict);
}

void tst_channels::dialogForm()
{
    ConfigFreqChannelsDialog d;
    DialogView v(d);
    QCOMPARE(d.windowTitle(), QStringLiteral("Frequency Selection"));
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(d.minimumSize(), QSize(490, 510));
    QCOMPARE(d.maximumSize(), QSize(490, 510));
    QCOMPARE(v.table->columnCount(), 2);
    QCOMPARE(v.table->horizontalHeaderItem(0)->text(), QStringLiteral("Frequencies"));
    QCOMPARE(v.table->horizontalHeaderItem(1)->text(), QStringLiteral("Enabled"));
    QCOMPARE(v.table->horizontalHeader()->height(), 28);
    QCOMPARE(v.table->columnWidth(0), 200);
    QCOMPARE(v.table->selectionMode(), QAbstractItemView::NoSelection);
    QCOMPARE(v.select->text(), QStringLiteral("Enable All"));
}

void tst_channels::dialogGen2Load_data()
{
    QTest::addColumn<int>("region");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QVector<bool>>("ticks");

    const QStringList r4 = {"5190 MHz", "5230 MHz", "5270 MHz    (DFS)", "5310 MHz    (DFS)",
                            "5510 MHz    (DFS)", "5550 MHz    (DFS)", "5670 MHz    (DFS)",
                            "5755 MHz", "5795 MHz"};
    QTest::newRow("region 4, 28 zero bytes") << 4 << list52({}) << r4 << unticked(9, {});
    QTest::newRow("region 13 shows region 4") << 13 << list52(QByteArray::fromHex("383C"))
                                              << r4 << unticked(9, {0});
    QTest::newRow("region 11, 5190 and 5835 excluded")
        << 11 << list52(QByteArray::fromHex("383CB9BD"))
        << QStringList{"5190 MHz", "5230 MHz", "5270 MHz    (DFS)", "5310 MHz    (DFS)",
                       "5510 MHz    (DFS)", "5550 MHz    (DFS)", "5590 MHz    (DFS)",
                       "5630 MHz    (DFS)", "5670 MHz    (DFS)", "5755 MHz", "5795 MHz",
                       "5835 MHz"}
        << unticked(12, {0, 11});
    QByteArray past(kChannelListBytes, '\0');
    // 56 and 60 are the pair for 5190, the first row of region 4, so reading too far would show up
    // as a cleared first tick.
    past[28] = char(56); // a pair past the 14 the unit keeps
    past[29] = char(60);
    QTest::newRow("bytes past 28 are not read") << 4 << past << r4 << unticked(9, {});
}

void tst_channels::dialogGen2Load()
{
    QFETCH(int, region);
    QFETCH(QByteArray, list);
    QFETCH(QStringList, texts);
    QFETCH(QVector<bool>, ticks);

    ConfigFreqChannelsDialog d;
    DialogView v(d);
    d.loadGen2Channels(raw(list), region);
    QVERIFY(!v.band->isVisibleTo(&d));
    QCOMPARE(v.texts(), texts);
    QCOMPARE(v.ticks(), ticks);
    QVERIFY(v.ok->isEnabled());
    QVERIFY(!v.warningShown());
    for (int r = 0; r < v.table->rowCount(); ++r) {
        QCOMPARE(v.table->rowHeight(r), 24);
        QVERIFY(v.box(r)->isEnabled());
    }
}

void tst_channels::dialogGen2Ticks_data()
{
    QTest::addColumn<int>("region");
    QTest::addColumn<int>("untick");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QByteArray>("handed");

    QTest::newRow("region 5, 14 unticked")
        << 5 << 14 << QString() << QByteArray::fromHex("3034383C4044484C5054585C6064686C7074787C8084888C9094989C");
    QTest::newRow("region 5, 15 unticked")
        << 5 << 15 << QStringLiteral("WARNING: At most 14 frequencies can be disabled!") << QByteArray();
    QTest::newRow("region 5, all unticked")
        << 5 << 16 << QStringLiteral("WARNING: At least one frequency needs to be enabled!") << QByteArray();
    QTest::newRow("region 4, 8 unticked")
        << 4 << 8 << QString() << QByteArray::fromHex("383C4044484C5054787C8084989CA9AD");
}

void tst_channels::dialogGen2Ticks()
{
    QFETCH(int, region);
    QFETCH(int, untick);
    QFETCH(QString, warning);
    QFETCH(QByteArray, handed);

    ConfigFreqChannelsDialog d;
    DialogView v(d);
    // An all-zero list ticks each row, so the loop below alone decides how many are unticked.
    d.loadGen2Channels(raw(list52({})), region);
    for (int r = 0; r < untick; ++r)
        v.box(r)->setChecked(false);
    QCOMPARE(v.ok->isEnabled(), warning.isEmpty());
    QCOMPARE(v.warningShown(), !warning.isEmpty());
    if (!warning.isEmpty()) {
        QCOMPARE(v.warning->text(), warning);
        // Ticking rows back lifts the refusal.
        v.box(0)->setChecked(true);
        // The second tick is needed when all 16 rows were cleared: the first leaves 15 unticked,
        // still over the limit, and this one brings it to 14.
        v.box(1)->setChecked(true);
        QVERIFY(v.ok->isEnabled());
        QVERIFY(!v.warningShown());
        return;
    }
    quint8 list[kChannelListBytes];
    // Filled so that the comparison of all 52 bytes also proves that the dialog writes zeros after
    // the last pair.
    std::memset(list, 0xEE, sizeof list);
    d.excludedChannelsGen2(list);
    QCOMPARE(bytes(list, kChannelListBytes), list52(handed));
}

void tst_channels::dialogGen3Load_data()
{
    QTest::addColumn<int>("region");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<bool>("offer20");
    QTest::addColumn<bool>("twenty");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QVector<bool>>("ticks");
    QTest::addColumn<QByteArray>("handed");

    const QStringList r15at40 = {"5755 MHz", "5795 MHz", "5835 MHz"};
    QTest::newRow("region 15 at 40 MHz, nothing excluded")
        << 15 << list52({}) << 0 << 0 << true << false << r15at40 << unticked(3, {}) << QByteArray();
    // The six values are 5745 to 5845, the whole region. The fallback ticks 5755 again on loading,
    // so the list handed back keeps only the four channels of the other two rows.
    QTest::newRow("region 15 at 40 MHz, every leader excluded")
        << 15 << list52(QByteArray::fromHex("6AE032E1FAE1C2E28AE352E4")) << 12 << 0 << true << false
        << r15at40 << unticked(3, {1, 2}) << QByteArray::fromHex("FAE1C2E28AE352E4");
    QTest::newRow("region 15 at 20 MHz, 5765 excluded")
        << 15 << list52(QByteArray::fromHex("32E1")) << 2 << 1 << true << true
        << QStringList{"5745 MHz", "5765 MHz", "5785 MHz", "5805 MHz", "5825 MHz", "5845 MHz"}
        << unticked(6, {1}) << QByteArray::fromHex("32E1");
    QTest::newRow("bandwidth 2 is 20 MHz")
        << 15 << list52(QByteArray::fromHex("32E1")) << 2 << 2 << true << true
        << QStringList{"5745 MHz", "5765 MHz", "5785 MHz", "5805 MHz", "5825 MHz", "5845 MHz"}
        << unticked(6, {1}) << QByteArray::fromHex("32E1");
    QTest::newRow("count beyond the buffer reads the 52 bytes")
        << 15 << list52(QByteArray::fromHex("32E1")) << 200 << 1 << false << true
        << QStringList{"5745 MHz", "5765 MHz", "5785 MHz", "5805 MHz", "5825 MHz", "5845 MHz"}
        << unticked(6, {1}) << QByteArray::fromHex("32E1");
    // Only 5500 is excluded, yet its 40 MHz row 5510 loses its tick, so the list handed back grows
    // to both halves, 5500 and 5520.
    QTest::newRow("region 14 at 40 MHz, DFS suffix by leader")
        << 14 << list52(QByteArray::fromHex("D8D6")) << 2 << 0 << false << false
        << QStringList{"5510 MHz    (DFS)", "5550 MHz    (DFS)", "5590 MHz    (DFS)",
                       "5630 MHz    (DFS)", "5690 MHz    (DFS)"}
        << unticked(5, {0}) << QByteArray::fromHex("D8D6A0D7");
    QTest::newRow("region outside 9-21 shows no rows")
        << 4 << list52({}) << 0 << 0 << true << false << QStringList() << QVector<bool>()
        << QByteArray();
}

void tst_channels::dialogGen3Load()
{
    QFETCH(int, region);
    QFETCH(QByteArray, list);
    QFETCH(int, count);
    QFETCH(int, bandwidth);
    QFETCH(bool, offer20);
    QFETCH(bool, twenty);
    QFETCH(QStringList, texts);
    QFETCH(QVector<bool>, ticks);
    QFETCH(QByteArray, handed);

    ConfigFreqChannelsDialog d;
    DialogView v(d);
    // Region 5 leaves 16 rows and a hidden band box, so the third-generation load must both
    // replace the rows and bring the box back.
    d.loadGen2Channels(raw(list52({})), 5); // an earlier second-generation run
    // The state has to be set first, as loadGen3Channels takes no arguments and works from it. The
    // flag offer20 only governs whether the 20 MHz button is visible; the bandwidth can be 20 MHz
    // without it.
    d.setChannelState(raw(list), count, region, quint8(bandwidth), offer20);
    d.loadGen3Channels();
    QVERIFY(v.band->isVisibleTo(&d));
    QCOMPARE(v.band20->isVisibleTo(&d), offer20);
    QCOMPARE(d.is20MHz(), twenty);
    QCOMPARE(v.band40->isChecked(), !twenty);
    QCOMPARE(v.texts(), texts);
    QCOMPARE(v.ticks(), ticks);
    // At least one tick, and nothing else, decides OK here.
    const bool any = ticks.contains(true);
    QCOMPARE(v.ok->isEnabled(), any);
    QCOMPARE(v.warningShown(), !any);
    if (!any) {
        QCOMPARE(v.warning->text(), QStringLiteral("WARNING: At least one frequency needs to be enabled!"));
        return;
    }
    quint8 out[kChannelListBytes];
    quint8 outCount = 0xEE;
    d.excludedChannelsGen3(out, &outCount, d.is20MHz());
    QCOMPARE(bytes(out, outCount), handed);
    // Compares the whole buffer, which was never initialised here, so the zeros past the count
    // must come from the dialog.
    QCOMPARE(bytes(out, kChannelListBytes), list52(handed));
}

void tst_channels::dialogBandwidthReloads()
{
    ConfigFreqChannelsDialog d;
    DialogView v(d);
    const QByteArray list = list52(QByteArray::fromHex("58CA"));
    // A named list rather than a temporary, so the bytes still exist when the bandwidth clicks
    // below reload the rows.
    d.setChannelState(raw(list), 2, 10, 0, true);
    d.loadGen3Channels();
    QCOMPARE(v.table->rowCount(), 11);
    QCOMPARE(v.ticks(), unticked(11, {0}));
    v.box(3)->setChecked(false);

    // Switching the bandwidth reloads from the state given to setChannelState, so the change to
    // row 3 is dropped and just 5180 is unticked again.
    v.band20->click();
    QVERIFY(d.is20MHz());
    QCOMPARE(v.table->rowCount(), 24);
    QCOMPARE(v.ticks(), unticked(24, {0}));
    quint8 out[kChannelListBytes];
    quint8 count = 0;
    d.excludedChannelsGen3(out, &count, true);
    QCOMPARE(bytes(out, count), QByteArray::fromHex("58CA"));

    v.box(5)->setChecked(false);
    v.band40->click();
    QVERIFY(!d.is20MHz());
    QCOMPARE(v.ticks(), unticked(11, {0}));
    // Row 10 is 5795, which adds 5785 and 5805 to the pair of row 0. The edit to row 5 made at 20
    // MHz leaves no trace in the result.
    v.box(10)->setChecked(false);
    d.excludedChannelsGen3(out, &count, false);
    QCOMPARE(bytes(out, count), QByteArray::fromHex("58CA20CBFAE1C2E2"));
}

void tst_channels::dialogSelectAll()
{
    ConfigFreqChannelsDialog d;
    DialogView v(d);
    // 38 3C is the pair for 5190, which region 7 lacks; a pair matching no row is passed over.
    d.loadGen2Channels(raw(list52(QByteArray::fromHex("383C"))), 7);
    QCOMPARE(v.ticks(), unticked(5, {}));
    d.loadGen2Channels(raw(list52(QByteArray::fromHex("787C8084"))), 7);
    QCOMPARE(v.ticks(), unticked(5, {0, 1}));

    // The caption names what the next click will do, so it flips with each one. Clearing all boxes
    // this way goes through the same check as clearing them by hand, hence the warning below.
    v.select->click();
    QCOMPARE(v.select->text(), QStringLiteral("Disable All"));
    QCOMPARE(v.ticks(), unticked(5, {}));
    QVERIFY(v.ok->isEnabled());

    v.select->click();
    QCOMPARE(v.select->text(), QStringLiteral("Enable All"));
    QCOMPARE(v.ticks(), QVector<bool>(5, false));
    QVERIFY(!v.ok->isEnabled());
    QVERIFY(v.warningShown());

    // The button's text outlives a reload.
    v.select->click();
    // Region 4 loads with all rows ticked, but the caption comes from the click before, not from
    // the ticks.
    d.loadGen2Channels(raw(list52({})), 4);
    QCOMPARE(v.select->text(), QStringLiteral("Disable All"));
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file rather than a header.
QTEST_MAIN(tst_channels)
#include "tst_channels.moc"
