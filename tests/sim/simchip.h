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
#include <QVector>

#include <initializer_list>

#include <functional>

class Clock;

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
        WrongReadBack,   // a storage cell reads back wrong (98; also 204 unless the rule names 98)
        No204,           // command 204 is refused
        BadCrc,          // the answer goes out with a broken checksum
        StallRead,       // a bootloader read stops after `block` data packets
        EmptyData,       // a bootloader read's first `block` data packets carry no bytes
        ShortAnswer,     // an application answer keeps only its first `block` data bytes
    };
    Kind kind = Nack;
    int command = -1;   // application command id, bootloader command or quick-burn control index; -1 any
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
    static constexpr quint32 kFlashSize = 0x400000;
    static constexpr quint32 kLookupTableAddress = 512;

    // One entry of the flash lookup table.
    struct FlashImage {
        int id = 0;
        quint32 address = 0;
        quint32 size = 0;
    };

    SimChip();

    // Where the chip's bytes go: channel 0 is its packet stream, channel 1 its MAC
    // trace records. Called on the thread that called receive() (or emit*(),
    // setLinkBaud()), never with the chip's lock held; when two threads make output
    // at once, the one already delivering also delivers the other's, in order.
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
    // Application command ids received (answered or not), in order, and the clock's
    // steadyMs() as each arrived (-1 without a clock). clearPacketLog() clears them.
    QList<int> commandsReceived() const;
    QList<qint64> commandTimes() const;
    // The same commands as "read <id> <data hex>" or "write <id> <data hex>".
    QStringList requests() const;
    void setClock(Clock* clock);

    // More state for the tests: the answers of ids without a behaviour of their own,
    // storage cells, the flash (written as it stands, not ANDed) and its lookup table.
    QByteArray value(int id) const;
    void setValue(int id, const QByteArray& bytes);
    void setCell(int id, const QByteArray& bytes);
    void setProductId(const QByteArray& sixteen);
    void setFlash(quint32 address, const QByteArray& bytes);
    void setLookupTable(const QList<FlashImage>& images);
    int appBootSource() const;
    int macBootSource() const;
    int upgradeState() const;
    int linkBaud() const;
    void clearPacketLog();

    // Unasked output.
    void emitTrace(quint32 formatIndex, const QList<QByteArray>& arguments);
    void emitNativeTrace(const QByteArray& text);
    void emitEvent(quint16 id, const QByteArray& data);
    void emitDataTransfer(quint8 kind, const QByteArray& data);
    // The record goes out framed: 0xB7, direction (0xAA or 0xBB), level, record, 0xD9.
    void emitMacRecord(const QByteArray& record, quint8 direction = 0xAA, quint8 level = 0);

private:
    struct Out {
        int channel;
        QByteArray bytes;
    };
    enum class Transfer { None, Read, Write };

    // Callers hold m_mutex for everything below; the sink is called only from
    // flush(), never with m_mutex held, so a sink may call back into the chip.
    void flush();
    void parse();
    bool takeRule(std::initializer_list<ChipRule::Kind> kinds, int command, ChipRule* fired,
                  const std::function<bool(const ChipRule&)>& filter = {});
    void sendPacket(QByteArray packet, const QString& what);
    void sendApplication(quint8 type, const QByteArray& payload, const QString& what);
    void logLine(const QString& line);

    void handleApplication(const QByteArray& frame);
    void handleCommand(const QByteArray& payload);
    void refuse(int command, int code);
    bool applicationCommand(int id, bool read, const QByteArray& data, QByteArray* answer, int* refusal);
    bool bootloaderCommand(int id, bool read, const QByteArray& data, QByteArray* answer, int* refusal);

    void handleBootloader(const QByteArray& frame);
    void handleShortWrite(int command, const QByteArray& data);
    void handleRead(int command, quint32 count);
    void handleWrite(int command, quint32 total);
    void handleData(int command, int sequence, const QByteArray& data);
    void handleAck(int command, int sequence);
    void sendAck(int command, int sequence);
    void sendStatus(int command);
    void sendNextData();
    void programBlock(quint32 address, QByteArray data);
    void handleQuickBurn(const QByteArray& frame);
    void answerQuickBurn(int index, const QByteArray& data);
    void finishQuickBurn(bool stay);

    void boot();
    void eraseRange(quint32 address, quint32 length);
    bool findImage(int id, quint32* address, quint32* size) const;

    mutable QMutex m_mutex;
    std::function<void(int, const QByteArray&)> m_sink;
    QList<Out> m_outbox;
    bool m_flushing = false;
    QList<ChipRule> m_rules;
    QStringList m_log;
    QList<int> m_commands;
    QList<qint64> m_commandTimes;
    QStringList m_requests;
    Clock* m_clock = nullptr;
    QByteArray m_rx;
    QByteArray m_partial;          // payload of a fragmented application packet
    quint8 m_partialType = 0;

    Mode m_mode = Mode::Application;
    int m_side = 1;
    QByteArray m_version;
    quint8 m_bootloaderMode = 0;
    QByteArray m_productId;
    QMap<int, QByteArray> m_cells;
    QMap<int, QByteArray> m_values;
    QByteArray m_bootParams;
    bool m_bootParamsApplied = false;
    int m_appSource = 0;
    int m_macSource = 0;
    int m_upgradeState = 0;
    int m_tableState = 0;
    quint32 m_protectedValue = 0;
    int m_chipBaud = kBaseBaud;
    int m_linkBaud = kBaseBaud;
    bool m_armGarbage = false;       // noise follows once the link matches the new rate
    bool m_breakNext = false;        // the next packet out has a broken checksum
    int m_after = 0;                 // what a command does once it is answered

    QByteArray m_flash;
    quint32 m_readAddress = 0;
    quint32 m_readLength = 0;
    quint32 m_writeAddress = 0;
    quint32 m_writeLength = 0;
    qint64 m_writeBase = -1;       // where the blocks of a burn are counted from
    quint32 m_lastBlockAddress = 0;
    quint32 m_lastBlockLength = 0;

    Transfer m_transfer = Transfer::None;
    int m_transferCommand = 0;
    QByteArray m_transferData;     // what a read still has to send, or what a write got
    quint32 m_transferTotal = 0;
    int m_transferSequence = 0;
    bool m_awaitStatusAck = false;
    int m_stallAfter = -1;
    int m_emptyLeft = 0;           // data packets of this read still sent without bytes

    bool m_quickActive = false;
    quint32 m_quickLength = 0;
    int m_quickTarget = 0;
    QByteArray m_quickImage;
    QVector<bool> m_quickReceived;
    QList<int> m_quickDrop;        // chunks lost on this pass
};

} // namespace sim
