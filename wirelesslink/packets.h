/*
 * Reads and writes the fields of wire messages in a byte buffer. Three families share
 * PacketInterface: application packets, whose payload carries a command, event, trace or data
 * transfer behind a second small header; bootloader packets; and quick burn packets. Outgoing
 * packets are built from field values into a buffer of their own, while received bytes are viewed
 * in place and should be checked with HasHeader() or the validity methods before fields are read.
 * A message too long for one application packet goes out through PacketFragmenter, and
 * PacketAssembler joins received fragments again.
 */
#pragma once

#include "bytebuffer.h"

#include <cstdint>

class MemoryManagerInterface;

// Unscoped with a one-byte base, so a value compares directly with the uint8_t that
// Command::CommandType() returns. Inside Command that method hides the enum's name, and code there
// must write ::CommandType to mean the enum.
enum CommandType : uint8_t {
    COMMAND_TYPE_WRITE = 1,
    COMMAND_TYPE_READ = 2,
    COMMAND_TYPE_READ_RESPONSE = 3,
    COMMAND_TYPE_WRITE_DONE = 4,
};

enum ApplicationPacketType : uint8_t {
    APPLICATION_PACKET_TRACE = 1,
    APPLICATION_PACKET_DATA_TRANSFER = 2,
    APPLICATION_PACKET_COMMAND = 3,
    APPLICATION_PACKET_EVENT = 4,
};

// Kind() returns these as a plain uint8_t. The receiver has to pick the matching class from it,
// because the viewing constructors all have the same signature and nothing in the type system ties
// a buffer to a layout.
enum BootloaderPacketKind : uint8_t {
    BOOTLOADER_PACKET_WRITE = 0x01,
    BOOTLOADER_PACKET_SHORT_WRITE = 0x02,
    BOOTLOADER_PACKET_READ = 0x03,
    BOOTLOADER_PACKET_DATA = 0x04,
    BOOTLOADER_PACKET_ACK = 0x10,
    BOOTLOADER_PACKET_NACK = 0x11,
};

const char* CommandName(int id);
const char* BootloaderCommandName(int command);
const char* MessageKindName(int kind);

// The process-wide command token; every command is built under the library lock.
uint8_t NextCommandToken();
// A token is a single byte, so values repeat after at most 256 draws and cannot identify a command
// for good.
uint8_t PeekCommandToken();
void SetCommandToken(uint8_t value);

// The constructors are protected, so only subclasses can be made, and the destructor is virtual so
// that a packet can be deleted through a base pointer. Copying clones the bytes even when the
// source merely views a buffer, so a copy can outlive the buffer its source viewed. There is no
// move constructor: std::move on a packet copies too.
class PacketInterface
{
public:
    // Overridden once per family: Command, Event, Trace and DataTransferPacket inherit the version
    // of ApplicationPacket, and the six bootloader types that of BootloaderPacket.
    virtual ByteBuffer* Serialize();
    virtual ~PacketInterface();

    ByteBuffer* Buffer() const { return buffer; }

protected:
    // Built: an owned, empty buffer of `capacity` bytes.
    PacketInterface(MemoryManagerInterface* allocator, uint32_t capacity);
    // Viewing: someone else's buffer.
    PacketInterface(MemoryManagerInterface* allocator, ByteBuffer* view);
    // Copied: an owned buffer with the other packet's bytes.
    PacketInterface(const PacketInterface& other);
    // Deleted here and therefore in the subclasses too: assigning the pointers member by member
    // would leave two packets owning one buffer.
    PacketInterface& operator=(const PacketInterface&) = delete;

    MemoryManagerInterface* allocator;
    // Null by default, so a packet that views a foreign buffer can be told from one that has to
    // release its own; `buffer` is the one Buffer() hands out either way.
    ByteBuffer* owned = nullptr;
    ByteBuffer* buffer = nullptr;

private:
    void makeOwned(const uint8_t* bytes, uint32_t length, uint32_t capacity);
};

class ApplicationPacket : public PacketInterface
{
public:
    // Bytes in front of the payload. With one checksum byte behind it, a full packet takes 7 + 252
    // + 1 = 260 bytes.
    static constexpr uint32_t kHeaderLength = 7;
    static constexpr uint32_t kMaxPayload = 252;

    ApplicationPacket(MemoryManagerInterface* allocator, uint8_t type, uint8_t fragmentCount,
                      uint8_t fragmentIndex, const uint8_t* payload, uint32_t n);
    // Keeps the pointer and no copy of the bytes, so the buffer must outlive the packet.
    ApplicationPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ApplicationPacket(const ApplicationPacket& other) = default;

    ByteBuffer* Serialize() override;

    uint8_t Type() const;
    // Not a substitute for PayloadLength(): AppendPayload() grows the payload but keeps this byte,
    // so the two can disagree afterwards.
    uint8_t LengthByte() const;
    uint8_t FragmentCount() const;
    uint8_t FragmentIndex() const;
    const uint8_t* Payload() const;
    // 0 when the buffer is shorter than header and trailer.
    uint32_t PayloadLength() const;
    bool HeaderValid() const;
    bool TrailerValid() const;
    // Adds payload bytes in front of the trailing checksum byte; the length byte is kept.
    void AppendPayload(const uint8_t* bytes, uint32_t n);
};

class Command : public ApplicationPacket
{
public:
    // Counted inside the payload. It hides ApplicationPacket::kHeaderLength, the 7 bytes in front
    // of the payload, so code that means the outer header has to qualify the name.
    static constexpr uint32_t kHeaderLength = 5;
    // 252 - 5 = 247 bytes, since the unqualified kHeaderLength here is the command's own.
    static constexpr uint32_t kMaxData = ApplicationPacket::kMaxPayload - kHeaderLength;

    // Data over kMaxData builds an empty packet and draws no token; check Fits().
    Command(MemoryManagerInterface* allocator, uint16_t commandId, uint8_t commandType,
            const uint8_t* data, uint32_t m, uint8_t address = 255);
    Command(MemoryManagerInterface* allocator, ByteBuffer* view);
    Command(const Command& other) = default;
    ~Command() override;

    static bool Fits(uint32_t m) { return m <= kMaxData; }

    // False when the payload cannot hold the five command header bytes.
    bool HasHeader() const;
    // Meaningful only when HasHeader() is true, as are the other field accessors.
    uint8_t Address() const;
    uint8_t CommandType() const;
    uint8_t Token() const;
    uint16_t CommandId() const;
    const uint8_t* Data() const;
    uint32_t DataLength() const;
};

class DataTransferPacket : public ApplicationPacket
{
public:
    static constexpr uint32_t kHeaderLength = 3;

    DataTransferPacket(MemoryManagerInterface* allocator, uint8_t value, uint8_t destination,
                       const uint8_t* data, uint32_t m);
    DataTransferPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    DataTransferPacket(const DataTransferPacket& other) = default;
    ~DataTransferPacket() override;

    bool HasHeader() const;
    uint8_t Kind() const;
    uint8_t Destination() const;
    uint8_t Value() const;
    const uint8_t* Data() const;
    uint32_t DataLength() const;
};

class Event : public ApplicationPacket
{
public:
    // The 16-bit event id is the whole header.
    static constexpr uint32_t kHeaderLength = 2;

    Event(MemoryManagerInterface* allocator, uint16_t eventId, const ByteBuffer& data);
    Event(MemoryManagerInterface* allocator, ByteBuffer* view);
    Event(const Event& other) = default;
    ~Event() override;

    bool HasHeader() const;
    uint16_t EventId() const;
    const uint8_t* Data() const;
    uint32_t DataLength() const;
};

// Two layouts share this class: an application trace in a packet payload, either formatted or
// native, and a raw MAC record. The formatter uses the Mac methods for the second and the plain
// ones for the first, and each walk over the arguments has its own cursor.
class Trace : public ApplicationPacket
{
public:
    // byte0 and byte1, a four-byte format index and byte6: 1 + 1 + 4 + 1 = 7.
    static constexpr uint32_t kHeaderLength = 7;
    // Marks a trace that carries its text itself and needs no lookup in the trace database.
    static constexpr uint8_t kNative = 255;

    Trace(MemoryManagerInterface* allocator, uint8_t byte0, uint8_t byte1, uint32_t formatIndex,
          uint8_t byte6, const ByteBuffer& arguments);
    Trace(MemoryManagerInterface* allocator, const char* text);
    Trace(MemoryManagerInterface* allocator, ByteBuffer* view);
    // Copies the cursors too, so a copy taken midway goes on from the same argument and not from
    // the first.
    Trace(const Trace& other) = default;
    ~Trace() override;

    bool IsNative() const;
    // A formatted trace needs its seven header bytes, a native one its marker.
    bool HasHeader() const;
    uint32_t FormatIndex() const;
    // Not const: each call takes up where the last one stopped, which is why the formatter takes
    // its Trace by non-const reference.
    bool NextArgument(ByteBuffer& out);
    // Over a raw MAC trace record that the packet views.
    bool HasMacHeader() const;
    uint16_t MacFormatIndex() const;
    bool NextMacArgument(ByteBuffer& out);

private:
    int argumentCursor = 0;
    int macArgumentCursor = 0;
};

// Common start of the bootloader packets: a kind byte and a 16-bit command. The building
// constructor needs the full length up front, because subclasses place their fields by offset with
// putWord() and putDword().
class BootloaderPacket : public PacketInterface
{
public:
    BootloaderPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    BootloaderPacket(const BootloaderPacket& other) = default;

    ByteBuffer* Serialize() override;

    uint8_t Kind() const;
    uint16_t BootloaderCommand() const;
    bool ChecksumValid() const;

protected:
    // kind and command, then room for the fields and the checksum.
    BootloaderPacket(MemoryManagerInterface* allocator, uint8_t kind, uint16_t command,
                     uint32_t totalLength);
    uint16_t word(uint32_t offset) const;
    uint32_t dword(uint32_t offset) const;
    void putWord(uint32_t offset, uint16_t value);
    void putDword(uint32_t offset, uint32_t value);
};

class WritePacket : public BootloaderPacket
{
public:
    WritePacket(MemoryManagerInterface* allocator, uint16_t command, uint32_t total);
    WritePacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~WritePacket() override;
    uint32_t Total() const;
};

class ShortWritePacket : public BootloaderPacket
{
public:
    // k is a uint8_t, so one packet carries at most 255 data bytes; DataPacket has the same limit.
    ShortWritePacket(MemoryManagerInterface* allocator, uint16_t command, const uint8_t* data,
                     uint8_t k);
    ShortWritePacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~ShortWritePacket() override;
    const uint8_t* Data() const;
    uint32_t DataLength() const;
};

class ReadPacket : public BootloaderPacket
{
public:
    ReadPacket(MemoryManagerInterface* allocator, uint16_t command, uint32_t count);
    ReadPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~ReadPacket() override;
    uint32_t Count() const;
};

class DataPacket : public BootloaderPacket
{
public:
    DataPacket(MemoryManagerInterface* allocator, uint16_t command, uint16_t sequence,
               const uint8_t* data, uint8_t k);
    DataPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~DataPacket() override;
    uint16_t Sequence() const;
    const uint8_t* Data() const;
    uint32_t DataLength() const;
};

class AckPacket : public BootloaderPacket
{
public:
    AckPacket(MemoryManagerInterface* allocator, uint16_t command, uint16_t sequence);
    AckPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~AckPacket() override;
    uint16_t Sequence() const;
};

class NackPacket : public BootloaderPacket
{
public:
    NackPacket(MemoryManagerInterface* allocator, uint16_t command, uint16_t sequence,
               uint16_t errorCode);
    NackPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~NackPacket() override;
    uint16_t Sequence() const;
    uint16_t ErrorCode() const;
};

class QuickBurnPacket : public PacketInterface
{
public:
    // The 256 chunk bytes plus seven bytes around them.
    static constexpr uint32_t kLength = 263;
    static constexpr uint32_t kChunk = 256;
    // These four values share the 16-bit index field with the data chunks. A chunk index has to
    // stay below 0xFFFB to be clear of them all.
    static constexpr uint16_t kBegin = 0xFFFF;
    static constexpr uint16_t kMissingChunks = 0xFFFE;
    static constexpr uint16_t kFinish = 0xFFFC;
    static constexpr uint16_t kFinishStay = 0xFFFB;

    // Data past kChunk bytes is not taken.
    QuickBurnPacket(MemoryManagerInterface* allocator, uint16_t index, const uint8_t* data,
                    uint32_t length);
    QuickBurnPacket(MemoryManagerInterface* allocator, ByteBuffer* view);
    ~QuickBurnPacket() override;

    ByteBuffer* Serialize() override;
    uint16_t Index() const;
};

// Works in two steps: Begin() takes the packet, then Next() is called for one fragment at a time.
// The packet pointer is null until then, so Begin() comes first. Copying is off because two
// objects would hold the same fragment.
class PacketFragmenter
{
public:
    PacketFragmenter(MemoryManagerInterface* allocator, uint32_t maximumPacketSize);
    ~PacketFragmenter();
    PacketFragmenter(const PacketFragmenter&) = delete;
    PacketFragmenter& operator=(const PacketFragmenter&) = delete;

    uint32_t Begin(ApplicationPacket* packet);
    ApplicationPacket* Next();

private:
    void dropFragment();

    MemoryManagerInterface* allocator;
    uint32_t piece;
    ApplicationPacket* packet = nullptr;
    ApplicationPacket* fragment = nullptr;
    uint32_t count = 0;
    uint32_t number = 0;
};

// Gathers fragments over successive Add() calls. Only one partial packet is held between calls, so
// fragments of two messages cannot be collected side by side in one assembler.
class PacketAssembler
{
public:
    // No chip packet is longer than 255 fragments of the longest payload.
    static constexpr uint32_t kMaxPayload = 255 * ApplicationPacket::kMaxPayload;

    explicit PacketAssembler(MemoryManagerInterface* allocator);
    ~PacketAssembler();
    PacketAssembler(const PacketAssembler&) = delete;
    PacketAssembler& operator=(const PacketAssembler&) = delete;

    bool Add(ApplicationPacket* received);
    // Null on a fresh assembler.
    ApplicationPacket* Current() const { return current; }

private:
    void dropPartial();

    MemoryManagerInterface* allocator;
    ApplicationPacket* partial = nullptr;
    ApplicationPacket* current = nullptr;
    uint32_t fragmentsHeld = 0;
    bool complete = false;
};
