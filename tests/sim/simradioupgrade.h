#pragma once

// The radio module's upgrade side: its bootloader, which takes an application as
// Intel HEX records (0x92, 0x8D, 0x8C, 0x8E, 0x8F, 0x90), and the radio chip's
// bootloader, which pulls a chip image block by block (0x7B, 0xE3 requests, raw
// bytes). Runs inside the radio model, with the bus lock held.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QtGlobal>

namespace sim {

struct RadioState;

// What the test sets up and what the module saw.
struct RadioUpgradeState {
    // ---- radio bootloader ----
    // Answer to 0x8D; bytes 0 and 2 decide whether the host refreshes the bootloader.
    QByteArray bootloaderVersion = QByteArray::fromHex("020106");
    // What 0x8D answers once a bootloader image was written.
    QByteArray bootloaderVersionAfterRefresh = QByteArray::fromHex("020106");
    // The erase-done frame 0x93 travels in the same transfer as the 0x8C answer,
    // else in a transfer of its own after `eraseDelayMs`.
    bool eraseDoneWithStart = false;
    int eraseDelayMs = 100;
    // A bare module leaves USB on 0x92 and comes back as its bootloader.
    bool reenumerateOnBootloaderEntry = true;
    // RadioState::version after a complete application and the restart (empty: unchanged).
    QByteArray versionAfterApplication;

    bool inBootloader = false;
    int bootloaderEntries = 0;             // 0x92
    int updateStarts = 0;                  // 0x8C accepted
    QMap<quint32, quint8> memory;          // bytes written by the records, by full address
    QList<quint32> recordAddresses;        // full address of each accepted 0x8E record
    int refusedRecords = 0;                // malformed, or outside an update
    int bootloaderRefreshes = 0;           // downloads that wrote only the bootloader area
    int applicationsWritten = 0;           // 0x90 after a download into the application area

    // `count` bytes from `address`; bytes never written read as `fill`.
    QByteArray memoryAt(quint32 address, int count, char fill = char(0xFF)) const;

    // ---- radio chip bootloader ----
    // Sizes asked for by the 0xE3 requests in turn, the last one repeating. 0 asks
    // for nothing; a negative size sends a request frame too short to name a size.
    QList<int> blockSizes = {33, 512};
    int bootloaderStartDelayMs = 0;       // 0xF5 comes this long after 0x7B
    int blockRequestDelayMs = 0;          // each further request this long after its block
    // RadioState::version after a complete chip image and the restart (empty: unchanged).
    QByteArray versionAfterChipImage;

    QByteArray chipStart;                 // the 29 payload bytes of the last 0x7B
    QList<int> chipRequests;              // sizes asked for, in order
    QList<int> chipWrites;                // length of each raw transfer taken
    QByteArray chipDaemonHeader;          // part 3's header as received
    QByteArray chipDaemonData;            // part 3's data
    QByteArray chipSideData;              // the side part's data
    int chipOverrun = 0;                  // bytes beyond what a request asked for
    bool chipComplete = false;            // every part received
};

class RadioUpgradeModel
{
public:
    struct Reply {
        QByteArray transfer;
        qint64 delayMs;
    };

    // True while the chip's bootloader waits for the bytes it asked for.
    bool takesRaw() const;
    QList<Reply> receiveRaw(const QByteArray& bytes, RadioState& radio);
    // The answers to an upgrade command; false when `command` is none of them (a
    // restart, 0xFF, is noted and then answered as usual).
    bool handleFrame(quint8 command, const QByteArray& payload, RadioState& radio, QList<Reply>* replies,
                     bool* restart);

    RadioUpgradeState state;

private:
    enum ChipPhase { ChipIdle, ChipHeader, ChipDaemon, ChipSide, ChipDone };

    QByteArray* chipBuffer();
    qint64 chipPartLeft() const;
    Reply nextRequest(qint64 delayMs);

    bool m_updating = false;          // between 0x8C and 0x8F
    int m_sessionRecords = 0;
    bool m_sessionOutsideBootloader = false;
    bool m_applicationReady = false;  // written and ended with 0x90
    bool m_erased = false;            // no application to start since the last 0x8C

    ChipPhase m_chipPhase = ChipIdle;
    qint64 m_chipSideLength = 0;
    qint64 m_chipDaemonLength = 0;
    qint64 m_blockLeft = 0;
    int m_requestIndex = 0;
};

} // namespace sim
