#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

// One row of a region's channel table.
struct ChannelTableEntry
{
    quint32 frequency;  // MHz: 40 MHz centre (second generation) or 20 MHz centre (third)
    qint32 dfsKind;     // 1 and 2 are radar-checked channels
    bool pairLeader;    // third generation: this row and the next form one 40 MHz channel
    bool enabled;       // working state, set by each load
};

using ChannelTable = QVector<ChannelTableEntry>;

constexpr int kChannelListBytes = 52;
// The second-generation channel cell keeps 14 pairs.
constexpr int kGen2StoredBytes = 28;
constexpr int kGen2MaxExclusions = kGen2StoredBytes / 2;

// Regions without a table of their own get the region-4 table.
ChannelTable gen2ChannelTableForRegion(int region);
// Empty outside regions 9-21.
ChannelTable gen3ChannelTableForRegion(int region);

bool channelIsDfs(qint32 dfsKind);
// "%d MHz", plus the DFS suffix for kinds 1 and 2.
QString channelRowText(quint32 frequency, qint32 dfsKind);

// Second generation: the numbers of the two 20 MHz halves of a 40 MHz channel.
void gen2PairForCentre(quint32 centre, quint8* b0, quint8* b1);
quint32 gen2CentreForPair(quint8 b0, quint8 b1);
// Third generation: MHz x 10, sent little-endian.
quint16 gen3ValueForFrequency(quint32 frequency);

// Marks every row enabled, then clears the first row named by each of the 14 stored pairs.
void markGen2Exclusions(ChannelTable& table, const quint8 list[kChannelListBytes]);
// Marks every row enabled, then clears the first row named by each 16-bit value
// below byteCount; a count out of 0-52 is held to the buffer.
void markGen3Exclusions(ChannelTable& table, const quint8 list[kChannelListBytes], int byteCount);
// 40 MHz mode: a table with no enabled leader gets its first pair back.
void applyLeaderFallback(ChannelTable& table);

// Indices of the leaders, in table order: the rows shown in 40 MHz mode.
QVector<int> gen3LeaderRows(const ChannelTable& table);

// The builders zero the buffer, write one entry per unticked row (ticked[i] for shown
// row i) and stop once more than 51 bytes are used. They return the byte count.
int buildGen2Exclusions(const ChannelTable& table, const QVector<bool>& ticked,
                        quint8 list[kChannelListBytes]);
int buildGen3Exclusions(const ChannelTable& table, const QVector<bool>& ticked, bool use20MHz,
                        quint8 list[kChannelListBytes]);

// Whether the ticks may be handed on: at least one row ticked and, on a
// second-generation unit, no more unticked rows than its cell keeps.
enum class ChannelTickVerdict { Accept, NoneEnabled, TooManyDisabled };
ChannelTickVerdict channelTickVerdict(const QVector<bool>& ticked, bool gen2);
