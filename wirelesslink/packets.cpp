/*
 * Builds and parses the link's frames: application packets, bootloader packets and fixed-size burn
 * packets. A packet keeps its bytes in one buffer, which it owns when built from fields and
 * borrows when laid over received bytes; the accessors decode that buffer on demand. A freshly
 * built application or bootloader packet has no valid trailing checksum until Serialize writes it,
 * so Serialize must come after the last change and before sending. The fragmenter cuts a large
 * application packet into pieces and the assembler joins received pieces again; both own the
 * packets they create. Commands draw their tokens from one shared counter.
 */
#include "packets.h"

#include "crc.h"
#include "memorymanagerinterface.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// One counter for the whole process, not one per library object. No lock is taken around it here,
// so code that builds commands on several threads must do its own locking.
uint8_t g_commandToken = 0;

// Packet objects, like their bytes, live in the library's allocator.
template <typename T, typename... Args>
T* newPacket(MemoryManagerInterface* allocator, Args&&... args)
{
    // Placement new puts the object in the allocator's memory, so a plain delete must not be used
    // on it; deletePacket is the matching release.
    void* memory = allocator->Allocate(sizeof(T));
    return new (memory) T(allocator, std::forward<Args>(args)...);
}

template <typename T>
T* copyPacket(MemoryManagerInterface* allocator, const T& other)
{
    void* memory = allocator->Allocate(sizeof(T));
    return new (memory) T(other);
}

void deletePacket(MemoryManagerInterface* allocator, PacketInterface* packet)
{
    if (!packet)
        return;
    // The destructor has to run before Free: it reads the packet's own fields to give an owned
    // byte buffer back to the same allocator.
    packet->~PacketInterface();
    allocator->Free(packet);
}

} // namespace

// The result is a string literal, also for an unknown id, so it is never null and must not be
// freed.
const char* CommandName(int id)
{
    switch (id) {
    case 99: return "SET_PRODUCT_ID";
    case 100: return "GET_PRODUCT_ID";
    case 122: return "GET_APP_BOARD_TYPE";
    case 148: return "IS_BOOTLDR";
    case 225: return "SET_BOOT_SRC";
    case 255: return "SYSTEM_RESTART";
    case 316: return "IS_ALIVE";
    case 1001: return "CMD_SET_MRN_VERSION";
    case 1002: return "CMD_GET_MRN_VERSION";
    default: return "UNKNOWN";
    }
}

const char* BootloaderCommandName(int command)
{
    switch (command) {
    case 1: return "BOOTLOADER_COMMAND_PING";
    case 2: return "BOOTLOADER_COMMAND_PROTOCOL_PARAMETERS";
    case 3: return "BOOTLOADER_COMMAND_BASIC_INFORMATION";
    case 4: return "BOOTLOADER_COMMAND_REBOOT";
    case 5: return "BOOTLOADER_COMMAND_SUPPORTED_BOOT_SOURCES";
    case 6: return "BOOTLOADER_COMMAND_BOOT_SOURCE";
    case 7: return "BOOTLOADER_COMMAND_UPGRADE_STATE";
    case 8: return "BOOTLOADER_COMMAND_LOAD_TO_RAM_STATE";
    case 9: return "BOOTLOADER_COMMAND_WRITE_CONFIGURATION";
    case 10: return "BOOTLOADER_COMMAND_WRITE_DATA";
    case 11: return "BOOTLOADER_COMMAND_JUMP_TO_RAM_START_ADDRESS";
    case 12: return "BOOTLOADER_COMMAND_FLASH_RDID";
    case 13: return "BOOTLOADER_COMMAND_FLESH_INSTRUCTION_CODE";
    case 14: return "BOOTLOADER_COMMAND_SET_FLASH_LOOK_UP_TABLE_STATE";
    case 15: return "BOOTLOADER_COMMAND_READ_FLASH_CONFIGURATION";
    case 16: return "BOOTLOADER_COMMAND_READ_FLASH_DATA";
    case 17: return "BOOTLOADER_COMMAND_ERASE_FLASH_PAGE";
    case 18: return "BOOTLOADER_COMMAND_ERASE_FLASH_SECTOR";
    case 19: return "BOOTLOADER_COMMAND_PROTECTED_FLASH_SECTOR_PWD";
    case 4098: return "BOOTLOADER_COMMAND_OPERATION_STATUS";
    default: return "UNKNOWN";
    }
}

const char* MessageKindName(int kind)
{
    switch (kind) {
    case 1: return "Send message";
    case 2: return "Receive message";
    case 3:
    case 4: return "Message sent successfully";
    default: return "UNKNOWN";
    }
}

// Returns the stored value and advances it, except that 255 is never handed out: with 254 stored
// the result is 254 and 255 is stored; the next call returns 0 and the 8-bit counter wraps to 0.
uint8_t NextCommandToken()
{
    const uint8_t g = g_commandToken;
    g_commandToken = static_cast<uint8_t>(g + 1);
    return g == 255 ? 0 : g;
}

// Shows the stored value without using it up. With 255 stored this gives 255, while
// NextCommandToken would give 0.
uint8_t PeekCommandToken()
{
    return g_commandToken;
}

void SetCommandToken(uint8_t value)
{
    g_commandToken = value;
}

// ---- PacketInterface

PacketInterface::PacketInterface(MemoryManagerInterface* allocator_, uint32_t capacity)
    : allocator(allocator_)
{
    // The buffer starts with length 0 and only has room reserved; the derived constructors resize
    // it before they write by index.
    makeOwned(nullptr, 0, capacity);
}

// Borrows the caller's buffer and leaves `owned` alone, so the destructor does not free it. The
// buffer must outlive the packet, and Serialize on such a packet writes into the caller's bytes.
PacketInterface::PacketInterface(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : allocator(allocator_), buffer(view)
{
}

// A copy gets its own bytes even when the source is a view. That is how a packet can be kept after
// the buffer it was read from has been reused, as the reader does with its frame after each
// delivery.
PacketInterface::PacketInterface(const PacketInterface& other) : allocator(other.allocator)
{
    makeOwned(other.buffer->Data(), other.buffer->Length(), 0);
}

void PacketInterface::makeOwned(const uint8_t* bytes, uint32_t length, uint32_t capacity)
{
    void* memory = allocator->Allocate(sizeof(ByteBuffer));
    owned = new (memory) ByteBuffer(allocator, bytes, length, capacity);
    buffer = owned;
}

PacketInterface::~PacketInterface()
{
    if (owned) {
        owned->~ByteBuffer();
        allocator->Free(owned);
    }
}

// The base form adds nothing to the bytes; packet families that end in a checksum override it. The
// returned buffer still belongs to the packet or to the owner of the viewed buffer.
ByteBuffer* PacketInterface::Serialize()
{
    return buffer;
}

// ---- ApplicationPacket

ApplicationPacket::ApplicationPacket(MemoryManagerInterface* allocator_, uint8_t type,
                                     uint8_t fragmentCount, uint8_t fragmentIndex,
                                     const uint8_t* payload, uint32_t n)
    : PacketInterface(allocator_, n + 8)
{
    // The 8 extra bytes are 7 of header and 1 trailing checksum. The trailer is not written here,
    // because derived constructors pass a null payload and fill in their bytes afterwards.
    buffer->Resize(n + 8);
    uint8_t* b = buffer->Data();
    // A bootloader short write starts with the same byte. PacketReader tells the two apart by the
    // 0xA1 that follows, where a short write has the low byte of its command.
    b[0] = 0x02;
    b[1] = 0xA1;
    b[2] = type;
    // Counts the bytes after this one up to the trailer: two fragment bytes, the header checksum
    // and the payload. It may wrap and still be read back: n = 253 stores 0, and the reader
    // computes uint8_t(0 - 3) = 253, then adds 8 for a frame of 261 bytes.
    b[3] = static_cast<uint8_t>(n + 3);
    b[4] = fragmentCount;
    b[5] = fragmentIndex;
    // The header checksum covers bytes 0 to 5, so those must be set first. The reader checks it
    // before it relies on the length byte.
    b[6] = Crc8(b, 6);
    if (payload && n != 0)
        std::memcpy(b + 7, payload, n);
}

ApplicationPacket::ApplicationPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : PacketInterface(allocator_, view)
{
}

ByteBuffer* ApplicationPacket::Serialize()
{
    const uint32_t length = buffer->Length();
    // A buffer too short for a header and a trailer is returned untouched, which covers the
    // emptied buffer of a command that did not fit.
    if (length < kHeaderLength + 1)
        return buffer;
    uint8_t* b = buffer->Data();
    // For a packet of unchanged size this writes the value already there, (n + 8) - 5 = n + 3,
    // which the header checksum in byte 6 also covers. The trailer comes after it because it is
    // computed over the length byte too.
    b[3] = static_cast<uint8_t>(length - 5);
    b[length - 1] = Crc8(b, length - 1);
    return buffer;
}

// The header accessors return 0 when the buffer is too short to hold their byte, so a 0 alone does
// not prove that the field was present.
uint8_t ApplicationPacket::Type() const
{
    return buffer->Length() > 2 ? buffer->At(2) : 0;
}

uint8_t ApplicationPacket::LengthByte() const
{
    return buffer->Length() > 3 ? buffer->At(3) : 0;
}

uint8_t ApplicationPacket::FragmentCount() const
{
    return buffer->Length() > 4 ? buffer->At(4) : 0;
}

uint8_t ApplicationPacket::FragmentIndex() const
{
    return buffer->Length() > 5 ? buffer->At(5) : 0;
}

// A frame with an empty payload is 8 bytes long, and this then points at the trailer rather than
// returning null. Go by PayloadLength, not by the pointer, before reading.
const uint8_t* ApplicationPacket::Payload() const
{
    return buffer->Length() > kHeaderLength ? buffer->PointerAt(kHeaderLength) : nullptr;
}

// Taken from the buffer's length, not from the length byte, so it stays right for assembled
// packets whose payload is longer than one byte can count.
uint32_t ApplicationPacket::PayloadLength() const
{
    return buffer->Length() >= kHeaderLength + 1 ? buffer->Length() - (kHeaderLength + 1) : 0;
}

bool ApplicationPacket::HeaderValid() const
{
    if (buffer->Length() < kHeaderLength)
        return false;
    const uint8_t* b = buffer->Data();
    return b[0] == 0x02 && b[1] == 0xA1 && b[6] == Crc8(b, 6);
}

bool ApplicationPacket::TrailerValid() const
{
    const uint32_t length = buffer->Length();
    if (length == 0)
        return false;
    return buffer->At(length - 1) == Crc8(buffer->Data(), length - 1);
}

// Lifts the trailer off, adds the bytes and puts the same trailer back at the new end. Neither the
// length byte nor a checksum is recomputed; the payload accessors do not need them. Without the
// trailer's place at the end, PayloadLength would come out one too large.
void ApplicationPacket::AppendPayload(const uint8_t* bytes, uint32_t n)
{
    const uint32_t length = buffer->Length();
    if (n == 0 || length < kHeaderLength + 1)
        return;
    const uint8_t trailer = buffer->At(length - 1);
    buffer->Resize(length - 1);
    buffer->Append(bytes, n);
    buffer->Push(trailer);
}

// ---- Command

Command::Command(MemoryManagerInterface* allocator_, uint16_t commandId, uint8_t commandType,
                 const uint8_t* data, uint32_t m, uint8_t address)
    : ApplicationPacket(allocator_, APPLICATION_PACKET_COMMAND, 1, 0, nullptr,
                        Fits(m) ? m + kHeaderLength : 0)
{
    // The base was then built with an empty payload, so writing the command header below would run
    // past it. Clearing the buffer makes HasHeader false, and a caller can recognise the refused
    // command by its zero length.
    if (!Fits(m)) {
        // The length byte cannot say it; nothing is sent and no token is spent.
        buffer->Clear();
        return;
    }
    // Inside this class kHeaderLength is the command's own five-byte header, which is why the
    // application header's constant is qualified.
    uint8_t* p = buffer->PointerAt(ApplicationPacket::kHeaderLength);
    p[0] = address;
    p[1] = commandType;
    p[2] = NextCommandToken();
    // Low byte first: id 1002 is 0x03EA and goes out as EA 03, which CommandId puts together
    // again.
    p[3] = static_cast<uint8_t>(commandId & 0xFF);
    p[4] = static_cast<uint8_t>(commandId >> 8);
    if (data && m != 0)
        std::memcpy(p + kHeaderLength, data, m);
}

Command::Command(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : ApplicationPacket(allocator_, view)
{
}

Command::~Command() = default;

bool Command::HasHeader() const
{
    return PayloadLength() >= kHeaderLength;
}

uint8_t Command::Address() const
{
    return HasHeader() ? Payload()[0] : 0;
}

uint8_t Command::CommandType() const
{
    return HasHeader() ? Payload()[1] : 0;
}

uint8_t Command::Token() const
{
    return HasHeader() ? Payload()[2] : 0;
}

uint16_t Command::CommandId() const
{
    return HasHeader() ? static_cast<uint16_t>(Payload()[3] | (Payload()[4] << 8)) : 0;
}

// Non-null for a command without data, when it points just past the command header; DataLength is
// then 0. It is null only when the header itself is missing.
const uint8_t* Command::Data() const
{
    return HasHeader() ? Payload() + kHeaderLength : nullptr;
}

uint32_t Command::DataLength() const
{
    return HasHeader() ? PayloadLength() - kHeaderLength : 0;
}

// ---- DataTransferPacket

DataTransferPacket::DataTransferPacket(MemoryManagerInterface* allocator_, uint8_t value,
                                       uint8_t destination, const uint8_t* data, uint32_t m)
    : ApplicationPacket(allocator_, APPLICATION_PACKET_DATA_TRANSFER, 1, 0, nullptr,
                        m + kHeaderLength)
{
    // The parameters come as value then destination, but the wire has destination first. Both are
    // uint8_t, so the compiler will not notice swapped arguments. Packets built here have kind 1,
    // while the host's data callback is given those of kind 2.
    uint8_t* p = buffer->PointerAt(ApplicationPacket::kHeaderLength);
    p[0] = 1;
    p[1] = destination;
    p[2] = value;
    if (data && m != 0)
        std::memcpy(p + kHeaderLength, data, m);
}

DataTransferPacket::DataTransferPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : ApplicationPacket(allocator_, view)
{
}

DataTransferPacket::~DataTransferPacket() = default;

bool DataTransferPacket::HasHeader() const
{
    return PayloadLength() >= kHeaderLength;
}

uint8_t DataTransferPacket::Kind() const
{
    return HasHeader() ? Payload()[0] : 0;
}

uint8_t DataTransferPacket::Destination() const
{
    return HasHeader() ? Payload()[1] : 0;
}

uint8_t DataTransferPacket::Value() const
{
    return HasHeader() ? Payload()[2] : 0;
}

const uint8_t* DataTransferPacket::Data() const
{
    return HasHeader() ? Payload() + kHeaderLength : nullptr;
}

uint32_t DataTransferPacket::DataLength() const
{
    return HasHeader() ? PayloadLength() - kHeaderLength : 0;
}

// ---- Event

Event::Event(MemoryManagerInterface* allocator_, uint16_t eventId, const ByteBuffer& data)
    : ApplicationPacket(allocator_, APPLICATION_PACKET_EVENT, 1, 0, nullptr,
                        data.Length() + kHeaderLength)
{
    // The event header is just the two id bytes, low byte first, with the data directly behind it.
    uint8_t* p = buffer->PointerAt(ApplicationPacket::kHeaderLength);
    p[0] = static_cast<uint8_t>(eventId & 0xFF);
    p[1] = static_cast<uint8_t>(eventId >> 8);
    if (data.Length() != 0)
        std::memcpy(p + kHeaderLength, data.Data(), data.Length());
}

Event::Event(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : ApplicationPacket(allocator_, view)
{
}

Event::~Event() = default;

bool Event::HasHeader() const
{
    return PayloadLength() >= kHeaderLength;
}

uint16_t Event::EventId() const
{
    return HasHeader() ? static_cast<uint16_t>(Payload()[0] | (Payload()[1] << 8)) : 0;
}

const uint8_t* Event::Data() const
{
    return HasHeader() ? Payload() + kHeaderLength : nullptr;
}

uint32_t Event::DataLength() const
{
    return HasHeader() ? PayloadLength() - kHeaderLength : 0;
}

// ---- Trace

Trace::Trace(MemoryManagerInterface* allocator_, uint8_t byte0, uint8_t byte1,
             uint32_t formatIndex, uint8_t byte6, const ByteBuffer& arguments)
    : ApplicationPacket(allocator_, APPLICATION_PACKET_TRACE, 1, 0, nullptr,
                        arguments.Length() + kHeaderLength)
{
    uint8_t* p = buffer->PointerAt(ApplicationPacket::kHeaderLength);
    // byte0 also decides how the packet is read back: if it equals kNative, IsNative treats the
    // rest of the payload as text and not as index and arguments.
    p[0] = byte0;
    p[1] = byte1;
    for (int i = 0; i < 4; ++i)
        p[2 + i] = static_cast<uint8_t>(formatIndex >> (8 * i));
    p[6] = byte6;
    if (arguments.Length() != 0)
        std::memcpy(p + kHeaderLength, arguments.Data(), arguments.Length());
}

// The payload is the marker byte and the characters without their terminating zero, so a reader
// must take the text's length from the packet. `text` must not be null, since strlen is called on
// it.
Trace::Trace(MemoryManagerInterface* allocator_, const char* text)
    : ApplicationPacket(allocator_, APPLICATION_PACKET_TRACE, 1, 0, nullptr,
                        static_cast<uint32_t>(std::strlen(text)) + 1)
{
    uint8_t* p = buffer->PointerAt(ApplicationPacket::kHeaderLength);
    p[0] = kNative;
    std::memcpy(p + 1, text, std::strlen(text));
}

Trace::Trace(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : ApplicationPacket(allocator_, view)
{
}

Trace::~Trace() = default;

bool Trace::IsNative() const
{
    return PayloadLength() != 0 && Payload()[0] == kNative;
}

// A native trace passes with its marker byte alone, since it has no index or other header fields.
bool Trace::HasHeader() const
{
    return IsNative() || PayloadLength() >= kHeaderLength;
}

// Needs only payload bytes 0 to 5, low byte of the index first. It does not look for the native
// marker, so test IsNative first; otherwise characters of the text are read as an index.
uint32_t Trace::FormatIndex() const
{
    if (PayloadLength() < 6)
        return 0;
    const uint8_t* p = Payload();
    return uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
}

// Steps through the arguments, one per call, using a cursor kept in the packet, so a second pass
// over the same object does not start from the beginning. False means no further whole argument;
// `out` and the cursor are then left as they were.
bool Trace::NextArgument(ByteBuffer& out)
{
    const uint32_t n = PayloadLength();
    const uint32_t p = static_cast<uint32_t>(argumentCursor);
    if (n == 0)
        return false;
    const uint8_t* payload = Payload();
    if (IsNative()) {
        // The text is one argument holding all bytes after the marker. With n = 6 the first call
        // gives 5 bytes and moves the cursor to 5; the second finds 5 + 1 >= 6 and stops.
        if (p + 1 >= n)
            return false;
        out.Set(payload + p + 1, n - (p + 1));
        argumentCursor += static_cast<int>(n - (p + 1));
        return true;
    }
    const uint32_t q = p + kHeaderLength;
    if (q >= n)
        return false;
    // An argument is a length byte and that many bytes. In a 10-byte payload with a 7-byte header,
    // q = 7 and a length of 2 ends exactly at 10, so it is accepted; the cursor moves by 3 and the
    // next q = 10 ends the walk.
    const uint32_t length = payload[q];
    if (q + 1 + length > n)
        return false;
    out.Set(payload + q + 1, length);
    argumentCursor += static_cast<int>(length + 1);
    return true;
}

bool Trace::HasMacHeader() const
{
    return buffer->Length() >= 3;
}

// MAC traces are read from the very start of the buffer, with no application header, and high byte
// first, the reverse of FormatIndex.
uint16_t Trace::MacFormatIndex() const
{
    if (buffer->Length() < 2)
        return 0;
    return static_cast<uint16_t>(buffer->At(0) << 8 | buffer->At(1));
}

bool Trace::NextMacArgument(ByteBuffer& out)
{
    const uint32_t total = buffer->Length();
    // Arguments start after 3 bytes. One is a byte not examined here, a 16-bit length with the
    // high byte first, then the data. With 10 bytes in total and a length of 4, a = 3 and the data
    // fills offsets 6 to 9; the cursor becomes 7, so the next a = 10 has no room for a prefix.
    const uint32_t a = static_cast<uint32_t>(macArgumentCursor) + 3;
    if (a + 3 > total)
        return false;
    const uint32_t length = uint32_t(buffer->At(a + 1)) << 8 | buffer->At(a + 2);
    if (a + 3 + length > total)
        return false;
    out.Set(buffer->PointerAt(a + 3), length);
    macArgumentCursor += static_cast<int>(length + 3);
    return true;
}

// ---- Bootloader packets

BootloaderPacket::BootloaderPacket(MemoryManagerInterface* allocator_, uint8_t kind,
                                   uint16_t command, uint32_t totalLength)
    : PacketInterface(allocator_, totalLength)
{
    buffer->Resize(totalLength);
    // Zeroing gives the fields not yet set, and the checksum's place, a known value. totalLength
    // must be at least 3, because the kind and command are written without a range check.
    std::memset(buffer->Data(), 0, totalLength);
    buffer->Data()[0] = kind;
    putWord(1, command);
}

BootloaderPacket::BootloaderPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : PacketInterface(allocator_, view)
{
}

ByteBuffer* BootloaderPacket::Serialize()
{
    // The checksum covers all bytes but the last. An empty buffer is skipped, as length - 1 would
    // wrap around.
    const uint32_t length = buffer->Length();
    if (length != 0)
        buffer->Data()[length - 1] = Crc8(buffer->Data(), length - 1);
    return buffer;
}

uint8_t BootloaderPacket::Kind() const
{
    return buffer->Length() != 0 ? buffer->At(0) : 0;
}

uint16_t BootloaderPacket::BootloaderCommand() const
{
    return buffer->Length() >= 3 ? word(1) : 0;
}

bool BootloaderPacket::ChecksumValid() const
{
    const uint32_t length = buffer->Length();
    return length >= 3 && buffer->At(length - 1) == Crc8(buffer->Data(), length - 1);
}

uint16_t BootloaderPacket::word(uint32_t offset) const
{
    if (offset + 2 > buffer->Length())
        return 0;
    return static_cast<uint16_t>(buffer->At(offset) | buffer->At(offset + 1) << 8);
}

// Checks the whole four bytes first; otherwise a cut-off field could yield its low half with a
// zero high half.
uint32_t BootloaderPacket::dword(uint32_t offset) const
{
    if (offset + 4 > buffer->Length())
        return 0;
    return uint32_t(word(offset)) | uint32_t(word(offset + 2)) << 16;
}

// Writes without a bounds check, so constructors must have sized the buffer for the field.
void BootloaderPacket::putWord(uint32_t offset, uint16_t value)
{
    buffer->Data()[offset] = static_cast<uint8_t>(value & 0xFF);
    buffer->Data()[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void BootloaderPacket::putDword(uint32_t offset, uint32_t value)
{
    putWord(offset, static_cast<uint16_t>(value & 0xFFFF));
    putWord(offset + 2, static_cast<uint16_t>(value >> 16));
}

// Eight bytes: kind, two of command, four of total and the checksum. ReadPacket has the same
// layout with a count in place of the total.
WritePacket::WritePacket(MemoryManagerInterface* allocator_, uint16_t command, uint32_t total)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_WRITE, command, 8)
{
    putDword(3, total);
}

WritePacket::WritePacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

WritePacket::~WritePacket() = default;

uint32_t WritePacket::Total() const
{
    return dword(3);
}

// Four bytes stand before the data and one after it, hence k + 5. PacketReader computes the same
// size from byte 3, so the layout cannot change on one side alone.
ShortWritePacket::ShortWritePacket(MemoryManagerInterface* allocator_, uint16_t command,
                                   const uint8_t* data, uint8_t k)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_SHORT_WRITE, command, uint32_t(k) + 5)
{
    buffer->Data()[3] = k;
    if (data && k != 0)
        std::memcpy(buffer->PointerAt(4), data, k);
}

ShortWritePacket::ShortWritePacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

ShortWritePacket::~ShortWritePacket() = default;

const uint8_t* ShortWritePacket::Data() const
{
    return buffer->Length() >= 5 ? buffer->PointerAt(4) : nullptr;
}

// Relies on the buffer being exactly one frame and does not consult the count in byte 3. The
// reader cuts frames to size before it makes the view.
uint32_t ShortWritePacket::DataLength() const
{
    return buffer->Length() >= 5 ? buffer->Length() - 5 : 0;
}

ReadPacket::ReadPacket(MemoryManagerInterface* allocator_, uint16_t command, uint32_t count)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_READ, command, 8)
{
    putDword(3, count);
}

ReadPacket::ReadPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

ReadPacket::~ReadPacket() = default;

uint32_t ReadPacket::Count() const
{
    return dword(3);
}

// Six bytes stand before the data and one after it. The count sits at offset 5, behind the
// sequence number, where PacketReader looks for it to size the frame as k + 7.
DataPacket::DataPacket(MemoryManagerInterface* allocator_, uint16_t command, uint16_t sequence,
                       const uint8_t* data, uint8_t k)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_DATA, command, uint32_t(k) + 7)
{
    putWord(3, sequence);
    buffer->Data()[5] = k;
    if (data && k != 0)
        std::memcpy(buffer->PointerAt(6), data, k);
}

DataPacket::DataPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

DataPacket::~DataPacket() = default;

uint16_t DataPacket::Sequence() const
{
    return word(3);
}

const uint8_t* DataPacket::Data() const
{
    return buffer->Length() >= 7 ? buffer->PointerAt(6) : nullptr;
}

uint32_t DataPacket::DataLength() const
{
    return buffer->Length() >= 7 ? buffer->Length() - 7 : 0;
}

// The 6 here and the 8 of a nack are fixed in PacketReader as well, since these frames carry no
// length field.
AckPacket::AckPacket(MemoryManagerInterface* allocator_, uint16_t command, uint16_t sequence)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_ACK, command, 6)
{
    putWord(3, sequence);
}

AckPacket::AckPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

AckPacket::~AckPacket() = default;

uint16_t AckPacket::Sequence() const
{
    return word(3);
}

NackPacket::NackPacket(MemoryManagerInterface* allocator_, uint16_t command, uint16_t sequence,
                       uint16_t errorCode)
    : BootloaderPacket(allocator_, BOOTLOADER_PACKET_NACK, command, 8)
{
    putWord(3, sequence);
    putWord(5, errorCode);
}

NackPacket::NackPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : BootloaderPacket(allocator_, view)
{
}

NackPacket::~NackPacket() = default;

uint16_t NackPacket::Sequence() const
{
    return word(3);
}

uint16_t NackPacket::ErrorCode() const
{
    return word(5);
}

// ---- QuickBurnPacket

QuickBurnPacket::QuickBurnPacket(MemoryManagerInterface* allocator_, uint16_t index,
                                 const uint8_t* data, uint32_t length)
    : PacketInterface(allocator_, kLength)
{
    buffer->Resize(kLength);
    uint8_t* b = buffer->Data();
    std::memset(b, 0, kLength);
    b[0] = 0xA1;
    b[1] = 0xA2;
    b[2] = static_cast<uint8_t>(index & 0xFF);
    b[3] = static_cast<uint8_t>(index >> 8);
    // Longer data is cut to one chunk and shorter data is padded by the zeros set above, so the
    // caller has to step through its input itself, one chunk per index.
    const uint32_t taken = length < kChunk ? length : kChunk;
    if (data && taken != 0)
        std::memcpy(b + 4, data, taken);
    // Covers the index and the chunk, offsets 2 to 259, but not the two marker bytes at either
    // end. It must come after both are in place.
    b[260] = Crc8(b + 2, 258);
    b[261] = 0xB1;
    b[262] = 0xB2;
}

QuickBurnPacket::QuickBurnPacket(MemoryManagerInterface* allocator_, ByteBuffer* view)
    : PacketInterface(allocator_, view)
{
}

QuickBurnPacket::~QuickBurnPacket() = default;

// The checksum was already written by the constructor, and it is not the last byte, so nothing is
// filled in here. Bytes changed later would not be covered by it.
ByteBuffer* QuickBurnPacket::Serialize()
{
    return buffer;
}

uint16_t QuickBurnPacket::Index() const
{
    if (buffer->Length() < kLength)
        return 0;
    return static_cast<uint16_t>(buffer->At(2) | buffer->At(3) << 8);
}

// ---- PacketFragmenter

PacketFragmenter::PacketFragmenter(MemoryManagerInterface* allocator_, uint32_t maximumPacketSize)
    : allocator(allocator_), piece(maximumPacketSize - 8)
{
}

PacketFragmenter::~PacketFragmenter()
{
    dropFragment();
}

void PacketFragmenter::dropFragment()
{
    deletePacket(allocator, fragment);
    fragment = nullptr;
}

// Keeps only the pointer, so the packet must stay alive and unchanged until the last Next. With
// pieces of 56, a payload of 120 gives 120 / 56 = 2 and a remainder, so 3 fragments of 56, 56 and
// 8 bytes.
uint32_t PacketFragmenter::Begin(ApplicationPacket* packet_)
{
    packet = packet_;
    const uint32_t n = packet->PayloadLength();
    // A piece of 0 (S = 8) cannot split anything; send the packet whole.
    count = piece == 0 ? 1 : n / piece + (n % piece != 0 ? 1 : 0);
    // An empty payload divides into 0 pieces, yet the packet still has to be sent once.
    if (count == 0)
        count = 1;
    number = 0;
    return count;
}

ApplicationPacket* PacketFragmenter::Next()
{
    if (!packet)
        return nullptr;
    // The original packet is returned, not a copy, and on every call, so a loop must stop at the
    // count Begin returned and not wait for null.
    if (count == 1)
        return packet;
    if (number >= count)
        return nullptr;
    // Ends the life of the fragment returned before, so the caller must be done with it before
    // asking for the next.
    dropFragment();
    const uint32_t n = packet->PayloadLength();
    const uint32_t offset = number * piece;
    const uint32_t size = n - offset < piece ? n - offset : piece;
    // The fragment repeats the original's type and has a length byte and header checksum of its
    // own. Its trailer is still unset; the caller's Serialize fills it in.
    fragment = newPacket<ApplicationPacket>(allocator, packet->Type(),
                                            static_cast<uint8_t>(count),
                                            static_cast<uint8_t>(number),
                                            packet->Payload() + offset, size);
    ++number;
    return fragment;
}

// ---- PacketAssembler

PacketAssembler::PacketAssembler(MemoryManagerInterface* allocator_) : allocator(allocator_) {}

PacketAssembler::~PacketAssembler()
{
    dropPartial();
}

void PacketAssembler::dropPartial()
{
    // `current` may be the packet about to be freed and must not be left pointing at it. If it
    // refers to a received single packet instead, it is kept.
    if (current == partial)
        current = nullptr;
    deletePacket(allocator, partial);
    partial = nullptr;
    fragmentsHeld = 0;
    complete = false;
}

// Returns true once `current` is a whole packet. For a single packet that is the caller's own
// object, valid only as long as the caller keeps it; for a joined one it is owned here and lasts
// until a later Add drops it or the assembler is destroyed.
bool PacketAssembler::Add(ApplicationPacket* received)
{
    const uint32_t c = received->FragmentCount();
    const uint32_t i = received->FragmentIndex();
    // Index 0 starts a new packet, so whatever was collected before, finished or not, is given up.
    if (i == 0)
        dropPartial();
    if (c == 1) {
        current = received;
        return true;
    }
    // A stream that never completes must not grow the partial packet for ever: once it
    // holds as many fragments as announced, or is complete, the next fragment starts anew.
    if (partial
        && (complete || fragmentsHeld >= c
            || partial->PayloadLength() + received->PayloadLength() > kMaxPayload))
        dropPartial();
    if (partial) {
        partial->AppendPayload(received->Payload(), received->PayloadLength());
    } else {
        // Labelled as fragment 0 of 1, so the joined packet looks like one that was never split.
        // The payload is copied, because the received packet may be a view that ends with the
        // call.
        partial = newPacket<ApplicationPacket>(allocator, received->Type(), uint8_t(1), uint8_t(0),
                                               received->Payload(), received->PayloadLength());
        // Gives the trailer a defined value, since AppendPayload carries that byte along with each
        // added fragment.
        partial->Serialize();
    }
    ++fragmentsHeld;
    current = partial;
    // Completion goes by the index of the fragment just added: of three, indexes 0 and 1 return
    // false, and index 2 gives 3 == 2 + 1.
    complete = c == i + 1;
    return complete;
}
