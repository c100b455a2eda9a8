#pragma once

// The radio module's wireless chip as the link library sees it: its application
// firmware, its bootloader with NOR flash, quick burn, and faults on demand. It has
// its own packet encoder and checksums, so it checks the library rather than
// sharing its mistakes. Test support only.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QStringList>

#include <functional>

namespace sim {

// A fault the chip shows. Rules are consumed in order; `times` -1 applies forever;
// `after` lets that many matching requests pass first.
struct ChipRule {
    enum Kind {
        StaleToken,      // the answer carries a wrong token
        WrongType,       // the answer carries the wrong command type
        Nack,            // the request is refused (error `code`)
        Silence,         // nothing comes back
        BadStatus,       // a bootloader status whose third byte is 0
        CorruptBlock,    // the flash write of block `block` (1024 bytes from the write's start) is corrupted
        BadTableCrc,     // the lookup table reads back with a wrong CRC
        DropChunks,      // quick-burn chunks `chunks` are lost on this pass
        BeginNotReady,   // the quick-burn begin is answered [01]
        GarbageAfterBaud,// garbage bytes follow the next baud change
        WrongReadBack,   // a storage cell reads back wrong (98)
        No204,           // command 204 is refused
        BadCrc,          // the answer goes out with a broken checksum
    };
    Kind kind = Nack;
    int command = -1;   // application command id or bootloader command; -1 any
    int code = 1;
    int block = 0;
    QList<int> chunks;
    int times = 1;
    int after = 0;
};

class SimChip
{
public:
    enum class Mode { Application, Bootloader };
    static constexpr int kBaseBaud = 115200;
    static constexpr int kQuickBaud = 921600;

    SimChip();

    // Where the chip's bytes go: channel 0 is its packet stream, channel 1 its MAC
    // trace records. Called on the thread that called receive() (or emit*()).
    void setOutput(std::function<void(int channel, const QByteArray& bytes)> sink);
    // Bytes from the host, in any pieces.
    void receive(const QByteArray& bytes);
    // True while no packet is half received.
    bool atPacketBoundary() const;
    // The controller's link rate; bytes are garbled while it differs from the chip's.
    void setLinkBaud(int baud);
    int chipBaud() const;
    // The controller's pass-through restart (command 51).
    void restart();

    void addRule(const ChipRule& rule);

    // State the tests set and check.
    Mode mode() const;
    void setMode(Mode mode);
    int side() const;                 // 1 TX, 2 RX (command 122, basic information)
    void setSide(int side);
    QByteArray mrnVersion() const;    // 4 bytes set by 1001; 1002 answers the first three
    void setMrnVersion(const QByteArray& four);
    quint8 bootloaderMode() const;    // command 501
    QByteArray productId() const;     // command 99
    QByteArray cell(int id) const;    // commands 97 / 98 / 204
    QByteArray bootParams() const;    // command 1003
    QByteArray flash(quint32 address, quint32 length) const;
    // The lookup table's entry for an image id (6 MAC, 9 application).
    quint32 imageAddress(int id) const;
    QStringList packetLog() const;    // one line per packet in and out

    // Unasked output.
    void emitTrace(quint32 formatIndex, const QList<QByteArray>& arguments);
    void emitNativeTrace(const QByteArray& text);
    void emitEvent(quint16 id, const QByteArray& data);
    void emitDataTransfer(quint8 kind, const QByteArray& data);
    void emitMacRecord(const QByteArray& record);  // channel 1, 0xB7 ... 0xD9
};

} // namespace sim
