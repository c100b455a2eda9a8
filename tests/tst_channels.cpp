#include "channeltables.h"

#include <QtTest>

#include <cstring>

Q_DECLARE_METATYPE(QVector<bool>)

namespace {

QVector<bool> allTicked(int n)
{
    return QVector<bool>(n, true);
}

QByteArray bytes(const quint8* list, int n)
{
    return QByteArray(reinterpret_cast<const char*>(list), n);
}

} // namespace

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
};

void tst_channels::tables_data()
{
    QTest::addColumn<bool>("gen3");
    QTest::addColumn<int>("region");
    QTest::addColumn<int>("rows");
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
    QTest::newRow("g2 region 9 falls back to 4") << false << 9 << 9 << 0 << 5190u << 5795u << 5;
    QTest::newRow("g2 region 13 falls back to 4") << false << 13 << 9 << 0 << 5190u << 5795u << 5;
    QTest::newRow("g2 region 0 falls back to 4") << false << 0 << 9 << 0 << 5190u << 5795u << 5;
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
        QVERIFY(t[i].enabled);
        leaderCount += t[i].pairLeader ? 1 : 0;
        dfs += channelIsDfs(t[i].dfsKind) ? 1 : 0;
        if (i > 0)
            QVERIFY2(t[i].frequency > t[i - 1].frequency, "rows run upwards");
        if (t[i].pairLeader) {
            QVERIFY2(i + 1 < t.size(), "no table ends with a leader");
            QCOMPARE(t[i + 1].frequency, t[i].frequency + 20);
            QVERIFY(!t[i + 1].pairLeader);
        }
    }
    QCOMPARE(leaderCount, leaders);
    QCOMPARE(dfs, dfsRows);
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
    if (row < 0)
        return;
    ticks[row] = false;
    quint8 list[kChannelListBytes];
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

    QVector<bool> first20 = allTicked(24);
    first20[0] = false;
    QTest::newRow("5180 at 20 MHz") << 10 << true << first20 << QByteArray::fromHex("58CA");
    QVector<bool> first40 = allTicked(11);
    first40[0] = false;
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
    std::memset(list, 0xEE, sizeof list);
    const int count = buildGen3Exclusions(t, ticks, use20, list);
    QCOMPARE(bytes(list, count), expected);
    QCOMPARE(bytes(list + count, kChannelListBytes - count),
             QByteArray(kChannelListBytes - count, '\0'));

    // Read back: exactly the unticked channels are disabled.
    markGen3Exclusions(t, list, count);
    const QVector<int> leaders = gen3LeaderRows(t);
    for (int i = 0; i < ticks.size(); ++i) {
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
    applyLeaderFallback(t);
    const QVector<int> leaders = gen3LeaderRows(t);
    QCOMPARE(leaders.size(), 3);
    // Shown rows 5755, 5795, 5835: only the first is ticked.
    const bool shown[3] = {true, false, false};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(t[leaders[i]].frequency + 10, quint32(5755 + 40 * i));
        QCOMPARE(t[leaders[i]].enabled && t[leaders[i] + 1].enabled, shown[i]);
    }
}

void tst_channels::gen3CountHeldToBuffer()
{
    // Bytes past the 52 hold a real channel; a count beyond the buffer must not reach them.
    ChannelTable t = gen3ChannelTableForRegion(9);
    quint8 buffer[kChannelListBytes + 4] = {};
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
    QCOMPARE(buildGen3Exclusions(t, QVector<bool>(12, false), false, list), 48);
    const ChannelTable g2 = gen2ChannelTableForRegion(5);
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
    QTest::newRow("g2 region 5, 14 unticked") << true << 16 << 14 << ok;
    QTest::newRow("g2 region 5, 15 unticked") << true << 16 << 15 << many;
    QTest::newRow("g2 region 5, all unticked") << true << 16 << 16 << none;
    QTest::newRow("g2 region 4, 8 unticked") << true << 9 << 8 << ok;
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

QTEST_GUILESS_MAIN(tst_channels)
#include "tst_channels.moc"
