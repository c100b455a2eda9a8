/*
 * Holds the channel rows of each region and converts between them and the unit's 52-byte exclusion
 * list. On the way in, a region number picks a table, and a mark function decodes the list and
 * clears the enabled flag of the rows it names. On the way out, a builder encodes the rows left
 * unticked. The second generation stores a pair of numbers per 40 MHz channel, the third a 16-bit
 * value per 20 MHz channel. Nothing is kept between calls: table, ticks and buffer all belong to
 * the caller.
 */
#include "channeltables.h"

#include <cstring>

namespace {

ChannelTableEntry row(quint32 f, qint32 kind, bool leader = false)
{
    return ChannelTableEntry{f, kind, leader, true};
}

// Builds rows from runs of one DFS kind; a negative frequency marks a pair leader.
ChannelTable rows(std::initializer_list<std::pair<qint32, std::initializer_list<int>>> runs)
{
    ChannelTable t;
    // Runs are joined in order, so the row after a leader is its partner: -5180, 5200 gives a
    // leader at 5180 followed by 5200.
    for (const auto& run : runs)
        for (int f : run.second)
            t.append(f < 0 ? row(quint32(-f), run.first, true) : row(quint32(f), run.first));
    return t;
}

} // namespace

ChannelTable gen2ChannelTableForRegion(int region)
{
    switch (region) {
    case 2:
        return rows({{0, {5190, 5230}}, {1, {5270, 5310, 5510, 5550, 5590, 5630, 5670}}});
    case 3:
        return rows({{0, {5190, 5230}}, {1, {5270, 5310, 5510, 5550}}, {2, {5590, 5630}},
                     {1, {5670}}});
    case 5:
        // With 16 rows this is the only second-generation table where more than 14 can be
        // unticked, so only here can channelTickVerdict answer TooManyDisabled.
        return rows({{0, {5150, 5190, 5230, 5270, 5310, 5350, 5390, 5430, 5470, 5510, 5550, 5590,
                          5630, 5670}},
                     {3, {5755, 5795}}});
    case 6:
        return rows({{0, {5190, 5230}}, {1, {5270, 5310, 5510, 5550, 5590, 5630, 5670}},
                     {3, {5755, 5795}}});
    case 7:
        return rows({{1, {5510, 5550, 5590, 5630, 5670}}});
    case 11:
        return rows({{0, {5190, 5230}}, {1, {5270, 5310, 5510, 5550}}, {2, {5590, 5630}},
                     {1, {5670}}, {3, {5755, 5795, 5835}}});
    case 4:
    default:
        return rows({{0, {5190, 5230}}, {1, {5270, 5310, 5510, 5550, 5670}}, {3, {5755, 5795}}});
    }
}

// A leader must be followed directly by its partner, 20 MHz higher, since the pair code reads the
// next row without checking it. Rows outside a pair, such as 5160 in region 9, appear only in 20
// MHz mode.
ChannelTable gen3ChannelTableForRegion(int region)
{
    switch (region) {
    case 9:
        return rows({{0, {5160, -5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, -5580, 5600, -5620,
                          5640, -5660, 5680, 5700}},
                     {3, {-5745, 5765, -5785, 5805, -5825, 5845}}});
    case 10:
    case 11:
    case 12:
        return rows({{0, {-5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, -5580, 5600, -5620,
                          5640, -5660, 5680, 5700}},
                     {3, {-5745, 5765, -5785, 5805, 5825}}});
    case 13:
        return rows({{0, {5160, -5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, 5340, -5500, 5520, -5540, 5560, -5580, 5600,
                          -5620, 5640, 5660, -5680, 5700}}});
    case 14:
        return rows({{1, {-5500, 5520, -5540, 5560, -5580, 5600, -5620, 5640, 5660, -5680,
                          5700}}});
    case 15:
        return rows({{3, {-5745, 5765, -5785, 5805, -5825, 5845}}});
    case 16:
        return rows({{0, {-5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, -5580, 5600, -5620,
                          5640, -5660, 5680, 5700}}});
    case 17:
        return rows({{1, {-5500, 5520, -5540, 5560, -5580, 5600, -5620, 5640, -5660, 5680,
                          5700}}});
    case 18:
        return rows({{0, {5160, -5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, 5580, 5660, -5680,
                          5700}},
                     {3, {-5745, 5765, -5785, 5805, 5825}}});
    case 19:
        return rows({{1, {-5500, 5520, -5540, 5560, 5580, 5660, -5680, 5700}},
                     {3, {-5745, 5765, -5785, 5805, 5825}}});
    case 20:
        return rows({{0, {-5180, 5200, -5220, 5240}},
                     {1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, 5580, -5660, 5680,
                          5700}},
                     {3, {-5745, 5765, -5785, 5805}}});
    case 21:
        return rows({{1, {-5260, 5280, -5300, 5320, -5500, 5520, -5540, 5560, 5580, -5660, 5680,
                          5700}},
                     {3, {-5745, 5765, -5785, 5805}}});
    default:
        return {};
    }
}

bool channelIsDfs(qint32 dfsKind)
{
    return dfsKind == 1 || dfsKind == 2;
}

QString channelRowText(quint32 frequency, qint32 dfsKind)
{
    QString text = QString::asprintf("%u MHz", frequency);
    if (channelIsDfs(dfsKind))
        text += QStringLiteral("    (DFS)");
    return text;
}

// Each number counts 5 MHz steps from 4900 MHz, for halves 10 MHz either side of the centre: 5190
// gives 56 (5180 MHz) and 60 (5200 MHz). The numbers must fit in a byte, as they do for every
// centre in the tables.
void gen2PairForCentre(quint32 centre, quint8* b0, quint8* b1)
{
    *b0 = quint8((centre - 4910) / 5);
    *b1 = quint8((centre - 4890) / 5);
}

// Averages the halves back to the centre: 56 and 60 give (5 * 116 + 9800) / 2 = 5190. A zero pair
// gives 4900, which no table holds, so the zeroed rest of a list excludes nothing.
quint32 gen2CentreForPair(quint8 b0, quint8 b1)
{
    return (5u * (quint32(b0) + quint32(b1)) + 9800u) / 2u;
}

// 5180 becomes 51800. From 6554 MHz up the product would no longer fit in 16 bits.
quint16 gen3ValueForFrequency(quint32 frequency)
{
    return quint16(frequency * 10u);
}

static void enableAll(ChannelTable& table)
{
    for (ChannelTableEntry& e : table)
        e.enabled = true;
}

static void disableFirst(ChannelTable& table, quint32 frequency, bool gen3)
{
    for (ChannelTableEntry& e : table) {
        // A third-generation list value is already MHz x 10, so the row is scaled the same way
        // before comparing. A value that matches no row changes nothing.
        const quint32 key = gen3 ? gen3ValueForFrequency(e.frequency) : e.frequency;
        if (key == frequency) {
            e.enabled = false;
            return;
        }
    }
}

void markGen2Exclusions(ChannelTable& table, const quint8 list[kChannelListBytes])
{
    // Marks left by an earlier load must not survive into this one.
    enableAll(table);
    for (int i = 0; i < kGen2StoredBytes; i += 2)
        disableFirst(table, gen2CentreForPair(list[i], list[i + 1]), false);
}

void markGen3Exclusions(ChannelTable& table, const quint8 list[kChannelListBytes], int byteCount)
{
    enableAll(table);
    const int count = qBound(0, byteCount, kChannelListBytes);
    // The first test keeps the high byte inside the buffer, the second stops at the unit's count.
    for (int i = 0; i + 1 < kChannelListBytes && i < count; i += 2)
        disableFirst(table, quint32(list[i]) | (quint32(list[i + 1]) << 8), true);
}

void applyLeaderFallback(ChannelTable& table)
{
    // One enabled leader is enough to leave the table alone, whatever its partner's flag says.
    for (const ChannelTableEntry& e : table)
        if (e.pairLeader && e.enabled)
            return;
    for (int i = 0; i + 1 < table.size(); ++i) {
        if (table[i].pairLeader) {
            table[i].enabled = true;
            table[i + 1].enabled = true;
            return;
        }
    }
}

QVector<int> gen3LeaderRows(const ChannelTable& table)
{
    QVector<int> leaders;
    // A leader in the last row would have no partner and is left out, so callers may read index +
    // 1 without a check.
    for (int i = 0; i + 1 < table.size(); ++i)
        if (table[i].pairLeader)
            leaders.append(i);
    return leaders;
}

int buildGen2Exclusions(const ChannelTable& table, const QVector<bool>& ticked,
                        quint8 list[kChannelListBytes])
{
    std::memset(list, 0, kChannelListBytes);
    const int n = qMin(table.size(), ticked.size());
    int used = 0;
    // Ticked rows take no space, so the write position is used, not i. The buffer has room for 26
    // pairs; channelTickVerdict is what holds the ticks to the 14 that are read back.
    for (int i = 0; i < n && used + 2 <= kChannelListBytes; ++i) {
        if (ticked[i])
            continue;
        gen2PairForCentre(table[i].frequency, &list[used], &list[used + 1]);
        used += 2;
        if (used > 51)
            break;
    }
    return used;
}

// Low byte first: 5180 MHz is 51800, or 0xCA58, written as 0x58, 0xCA.
static void putValue(quint8* at, quint32 frequency)
{
    const quint16 v = gen3ValueForFrequency(frequency);
    at[0] = quint8(v & 0xFF);
    at[1] = quint8(v >> 8);
}

int buildGen3Exclusions(const ChannelTable& table, const QVector<bool>& ticked, bool use20MHz,
                        quint8 list[kChannelListBytes])
{
    std::memset(list, 0, kChannelListBytes);
    const QVector<int> leaders = gen3LeaderRows(table);
    // The ticks follow the rows on screen: the whole table at 20 MHz, only the leaders at 40 MHz.
    const int shown = use20MHz ? table.size() : leaders.size();
    const int n = qMin(shown, ticked.size());
    const int step = use20MHz ? 2 : 4;
    int used = 0;
    for (int i = 0; i < n && used + step <= kChannelListBytes; ++i) {
        if (ticked[i])
            continue;
        if (use20MHz) {
            putValue(&list[used], table[i].frequency);
        } else {
            // One 40 MHz row excludes both of its halves: unticking the row of leader 5180 writes
            // 51800 and 52000, hence the step of 4 bytes.
            putValue(&list[used], table[leaders[i]].frequency);
            putValue(&list[used + 2], table[leaders[i] + 1].frequency);
        }
        used += step;
        if (used > 51)
            break;
    }
    return used;
}

ChannelTickVerdict channelTickVerdict(const QVector<bool>& ticked, bool gen2)
{
    const int enabled = int(ticked.count(true));
    // Tested first, so a table with no rows, or with every row unticked, gets this answer rather
    // than TooManyDisabled.
    if (enabled == 0)
        return ChannelTickVerdict::NoneEnabled;
    if (gen2 && ticked.size() - enabled > kGen2MaxExclusions)
        return ChannelTickVerdict::TooManyDisabled;
    return ChannelTickVerdict::Accept;
}
