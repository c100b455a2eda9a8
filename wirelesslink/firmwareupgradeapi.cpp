/*
 * Builds the bootloader's commands and, on top of them, two ways to write an image. The block
 * route configures, writes and verifies 1024 bytes at a time, retrying each block. The quick route
 * is started through the application, then streams numbered chunks, asks the chip which are
 * missing and resends those until none are left, and finally sends a finish packet. Both draw on
 * the same reader, whose position decides which bytes go out. The lookup table at the end is read
 * from flash through the same fragment reads and is searched only after it has been loaded.
 */
#include "firmwareupgradeapi.h"

#include "appboardworker.h"
#include "bootloaderboardworker.h"
#include "crc.h"
#include "eventinterface.h"
#include "firmwarereader.h"
#include "librarylog.h"
#include "packets.h"

#include <algorithm>
#include <cstring>

namespace {

enum BootloaderCommand : uint16_t {
    CommandPing = 1,
    CommandBasicInformation = 3,
    CommandReboot = 4,
    CommandBootSource = 6,
    CommandUpgradeState = 7,
    CommandWriteConfiguration = 9,
    CommandFlashLookupTableState = 14,
    CommandReadConfiguration = 15,
    CommandReadFlashData = 16,
    CommandErasePage = 17,
    CommandEraseSector = 18,
    CommandProtectedSector = 19,
    CommandBoardChecksum = 20,
};

constexpr uint16_t kStartQuickBurn = 3000;
constexpr uint16_t kQuickBurnSupported = 3001;
constexpr uint32_t kFlashBlock = 1024;
constexpr uint32_t kSector = 0x10000;
constexpr int kWriteAttempts = 3;
constexpr int kBeginTries = 5;
constexpr int kBeginTimeoutMs = 3000;
constexpr int kControlTimeoutMs = 4000;
constexpr int kRepairPasses = 200;
constexpr uint8_t kReady = 2;
// Chunk numbers run below the control indexes.
constexpr uint32_t kMaxChunks = QuickBurnPacket::kFinishStay;

constexpr uint32_t kTableHeaderAddress = 512;
constexpr uint32_t kTableHeaderLength = 9;
// The table follows its header directly, at 512 + 9 = 521.
constexpr uint32_t kTableAddress = kTableHeaderAddress + kTableHeaderLength;
constexpr uint32_t kEntryLength = 11;
// An entry's used part is one id byte, a four-byte address and a four-byte size; the other two of
// its eleven bytes are not read.
constexpr uint32_t kEntryUsed = 9;

// Least significant byte first: 0x12345678 becomes 78 56 34 12.
void putDword(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

uint32_t dwordAt(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t wordAt(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// A stopping worker's waits end at once: nothing is retried or sent after one.
bool aborted(int result)
{
    return result == EventInterface::WaitAborted;
}

} // namespace

FirmwareUpgradeApi::FirmwareUpgradeApi(MemoryManagerInterface* allocator_,
                                       BootloaderBoardWorker* bootloader_,
                                       AppBoardWorker* application_, int logFlag_)
    : application(application_), bootloader(bootloader_), allocator(allocator_), logFlag(logFlag_)
{
}

// With withStatus the call waits for the chip's status, otherwise for the acknowledgement alone,
// which is how Ping and Reboot are sent.
int FirmwareUpgradeApi::shortWrite(uint16_t command, const uint8_t* data, uint8_t k, bool withStatus)
{
    ShortWritePacket packet(allocator, command, data, k);
    return withStatus ? bootloader->SendPacketAndWaitStatus(packet)
                      : bootloader->SendPacketAndWaitAck(packet);
}

int FirmwareUpgradeApi::addressAndLength(uint16_t command, uint32_t address, uint32_t length)
{
    uint8_t data[8];
    putDword(data, address);
    putDword(data + 4, length);
    return shortWrite(command, data, sizeof data, true);
}

int FirmwareUpgradeApi::word(uint16_t command, uint32_t value)
{
    uint8_t data[4];
    putDword(data, value);
    return shortWrite(command, data, sizeof data, true);
}

int FirmwareUpgradeApi::Ping()
{
    const uint8_t zero = 0;
    return shortWrite(CommandPing, &zero, 1, false);
}

int FirmwareUpgradeApi::Reboot(uint8_t mode)
{
    const int result = shortWrite(CommandReboot, &mode, 1, false);
    if (result != 0)
        LibraryLog(logFlag, "FirmwareUpgradeApi::Reboot failed to send reboot command\n");
    return result;
}

// Application and MAC sources share one command, told apart by the lowest bit: source 1 is sent as
// 3 here and as 2 by SetMacBootSource.
int FirmwareUpgradeApi::SetAppBootSource(uint8_t source)
{
    const uint8_t value = uint8_t(2 * source + 1);
    return shortWrite(CommandBootSource, &value, 1, true);
}

int FirmwareUpgradeApi::SetMacBootSource(uint8_t source)
{
    const uint8_t value = uint8_t(2 * source);
    return shortWrite(CommandBootSource, &value, 1, true);
}

int FirmwareUpgradeApi::SetUpgradeState(uint8_t state)
{
    return shortWrite(CommandUpgradeState, &state, 1, true);
}

int FirmwareUpgradeApi::SetWriteConfiguration(uint32_t address, uint32_t length)
{
    return addressAndLength(CommandWriteConfiguration, address, length);
}

int FirmwareUpgradeApi::SetFlashLookupTableState(uint8_t value)
{
    return shortWrite(CommandFlashLookupTableState, &value, 1, true);
}

int FirmwareUpgradeApi::SetReadConfiguration(uint32_t address, uint32_t length)
{
    return addressAndLength(CommandReadConfiguration, address, length);
}

int FirmwareUpgradeApi::ErasePage(uint32_t address)
{
    return word(CommandErasePage, address);
}

int FirmwareUpgradeApi::EraseSector(uint32_t address)
{
    return word(CommandEraseSector, address);
}

int FirmwareUpgradeApi::SetProtectedSectorValue(uint32_t value)
{
    return word(CommandProtectedSector, value);
}

int FirmwareUpgradeApi::GetBoardChecksum(uint32_t* value)
{
    ByteBuffer bytes(allocator);
    const int result = bootloader->ReadData(CommandBoardChecksum, 4, bytes, true);
    if (result != 0)
        return result;
    *value = dwordAt(bytes.Data());
    return 0;
}

// The first byte has to be 1 or 2 for the answer to be accepted; the device type is the second
// byte. On failure the output is left as it was.
int FirmwareUpgradeApi::GetBasicInformation(uint8_t* deviceType)
{
    ByteBuffer bytes(allocator);
    const int result = bootloader->ReadData(CommandBasicInformation, 6, bytes, false);
    if (result != 0)
        return result;
    if (bytes.At(0) != 1 && bytes.At(0) != 2)
        return 1;
    *deviceType = bytes.At(1);
    return 0;
}

// Each block needs its own read configuration before its data is asked for: 2500 bytes go as 1024,
// 1024 and 452. Callers reusing a buffer clear it first.
int FirmwareUpgradeApi::ReadFragment(uint32_t address, uint32_t count, ByteBuffer& out)
{
    for (uint32_t offset = 0; offset < count; offset += kFlashBlock) {
        const uint32_t n = std::min(count - offset, kFlashBlock);
        int result = SetReadConfiguration(address + offset, n);
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::ReadFragment failed to set configuration for read\n");
            return result;
        }
        result = bootloader->ReadData(CommandReadFlashData, n, out, true);
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::ReadFragment failed to read data\n");
            return result;
        }
    }
    return 0;
}

// Steps one sector at a time from the address as given, without aligning it: 0x18000 bytes at
// 0x20000 erase the sectors at 0x20000 and 0x30000. A zero count sends nothing.
int FirmwareUpgradeApi::EraseFlash(uint32_t address, uint32_t count)
{
    // 64-bit, so a range that ends near the top of the address space still ends.
    for (uint64_t offset = 0; offset < count; offset += kSector) {
        const int result = EraseSector(address + uint32_t(offset));
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::EraseFlash failed to erase flash sector\n");
            return result;
        }
    }
    return 0;
}

// Gives the whole sectors EraseFlash touches, as a range that excludes its end. For address
// 0x18000 and count 0x10001 the erases go to 0x18000 and 0x28000, so the span is 0x10000 to
// 0x30000. With a zero count both ends are equal.
void FirmwareUpgradeApi::ErasedSpan(uint32_t address, uint32_t count, uint64_t* first,
                                    uint64_t* end)
{
    // The mask is widened before it is inverted; a 32-bit one would clear the upper half of a sum
    // that passes 4 GiB.
    constexpr uint64_t kSectorMask = ~uint64_t(kSector - 1);
    *first = address & kSectorMask;
    if (count == 0) {
        *end = *first;
        return;
    }
    // The last address EraseFlash sends, and the end of its sector.
    const uint64_t lastOffset = (uint64_t(count) - 1) / kSector * kSector;
    *end = ((address + lastOffset) & kSectorMask) + kSector;
}

// Probes by asking for a checksum, and any failure of that request means no. The answer is in the
// output only; the return value is 0 either way.
int FirmwareUpgradeApi::SupportsFastBurn(bool* fast)
{
    uint32_t sum = 0;
    *fast = GetBoardChecksum(&sum) == 0;
    LibraryLog(logFlag, *fast ? "FirmwareUpgradeApi::support fast burning\n"
                              : "FirmwareUpgradeApi::not support fast burning\n");
    return 0;
}

// Writes block by block with up to three attempts each. Unless raw, every attempt configures the
// address first and is then verified, by checksum where the chip offers one and by reading back
// otherwise. Raw blocks go out without an address and count as done once the write succeeds.
int FirmwareUpgradeApi::WriteFragment(uint32_t address, uint32_t count, FirmwareReader& reader,
                                      bool raw)
{
    bool fast = false;
    if (!raw)
        SupportsFastBurn(&fast);
    ByteBuffer block(allocator, nullptr, 0, kFlashBlock);
    ByteBuffer readBack(allocator, nullptr, 0, kFlashBlock);
    for (uint32_t offset = 0; offset < count; offset += kFlashBlock) {
        const uint32_t n = std::min(count - offset, kFlashBlock);
        block.Resize(n);
        // Read once, outside the attempts: a retry sends the same bytes again, and neither the
        // reader's position nor the progress moves twice.
        if (reader.Read(block.Data(), n) != n) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to read firmware data\n");
            return 1;
        }
        int result = 1;
        for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
            if (!raw) {
                result = SetWriteConfiguration(address + offset, n);
                if (result != 0) {
                    LibraryLog(logFlag,
                               "FirmwareUpgradeApi::WriteFragment failed to set configuration for write\n");
                    continue;
                }
            }
            result = bootloader->WriteData(block);
            if (result != 0) {
                LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to write data\n");
                continue;
            }
            if (raw)
                break;
            if (fast) {
                uint32_t board = 0;
                result = GetBoardChecksum(&board);
                if (result != 0) {
                    LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to get board checksum\n");
                    continue;
                }
                uint32_t sum = 0;
                WordSum(block, &sum);
                if (board != sum) {
                    LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to verify written data\n");
                    // The exchange itself returned 0, so without this a block that mismatched on
                    // the last attempt would pass as written.
                    result = 1;
                    continue;
                }
            } else {
                // Empties what an earlier attempt read, which would otherwise be compared along
                // with the new data.
                readBack.Clear();
                result = ReadFragment(address + offset, n, readBack);
                if (result != 0) {
                    LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to read data\n");
                    continue;
                }
                if (readBack != block) {
                    LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to verify written data\n");
                    result = 1;
                    continue;
                }
            }
            break;
        }
        if (result != 0)
            return result;
    }
    return 0;
}

// Adds the block's whole little-endian words modulo 2^32: 01 00 00 00 02 00 00 00 gives 3.
int FirmwareUpgradeApi::WordSum(const ByteBuffer& block, uint32_t* sum)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i + 4 <= block.Length(); i += 4)
        total += dwordAt(block.PointerAt(i));
    *sum = total;
    return 0;
}

// Asked through the application worker, not the bootloader one; 0 means yes.
int FirmwareUpgradeApi::IsQuickBurnSupported()
{
    const uint8_t one = 1;
    Command packet(allocator, kQuickBurnSupported, COMMAND_TYPE_READ, &one, 1);
    return application->SendCommand(packet, AppBoardWorker::kDefaultTimeoutMs);
}

// The payload is the image length, least significant byte first, followed by the target byte.
int FirmwareUpgradeApi::StartQuickBurn(uint8_t target, uint32_t length)
{
    uint8_t data[5];
    putDword(data, length);
    data[4] = target;
    Command packet(allocator, kStartQuickBurn, COMMAND_TYPE_WRITE, data, sizeof data);
    return application->SendCommand(packet, AppBoardWorker::kDefaultTimeoutMs);
}

// Control packets use the same index field as data chunks and are recognised by their reserved
// index; their payload is a single zero byte.
int FirmwareUpgradeApi::control(uint16_t index, int timeoutMs)
{
    const uint8_t zero = 0;
    QuickBurnPacket packet(allocator, index, &zero, 1);
    return bootloader->SendQuickBurnPacketAndWaitAnswer(packet, timeoutMs);
}

// Asks up to five times and returns early only for a ready answer or an abort. Otherwise the last
// try decides: four failures followed by an answer other than ready still give 0.
int FirmwareUpgradeApi::BeginQuickBurn()
{
    int result = 0;
    for (int attempt = 0; attempt < kBeginTries; ++attempt) {
        result = control(QuickBurnPacket::kBegin, kBeginTimeoutMs);
        if (aborted(result))
            return result;
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::Reboot failed to send reboot command\n");
            continue;
        }
        const Command& answer = bootloader->Response();
        // Both the length and the value have to match; any other answer uses up a try.
        if (answer.DataLength() == 1 && answer.Data()[0] == kReady)
            return 0;
    }
    // Five answers that never said ready still let the burn go on, as the chip expects.
    if (result == 0)
        LibraryLog(logFlag, "FirmwareUpgradeApi::BeginQuickBurn bootloader never reported ready\n");
    return result;
}

// Sends the image once from the reader's current position, numbering chunks from 0. A chunk that
// fails is logged and sending goes on, since RepairMissingChunks later asks the chip what it
// lacks. The result is that of the last chunk, or 1 for an empty image.
int FirmwareUpgradeApi::SendAllChunks(FirmwareReader& reader, uint32_t imageLength)
{
    // A longer image would number data chunks with the control indexes.
    if (imageLength > kMaxChunks * QuickBurnPacket::kChunk) {
        LibraryLog(logFlag, "FirmwareUpgradeApi::SendAllChunks image of %u bytes is too long\n",
                   unsigned(imageLength));
        return 1;
    }
    int result = 1;
    ByteBuffer chunk(allocator, nullptr, 0, QuickBurnPacket::kChunk);
    for (uint32_t i = 0, offset = 0; offset < imageLength; ++i, offset += QuickBurnPacket::kChunk) {
        const uint32_t n = std::min(imageLength - offset, QuickBurnPacket::kChunk);
        chunk.Resize(n);
        if (reader.Read(chunk.Data(), n) != n) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to read firmware data\n");
            return 1;
        }
        result = bootloader->SendQuickBurnChunk(uint16_t(i), chunk);
        if (aborted(result))
            return result;
        if (result != 0)
            LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to write data\n");
    }
    return result;
}

int FirmwareUpgradeApi::GetMissingChunks(ByteBuffer& list)
{
    const int result = control(QuickBurnPacket::kMissingChunks, kControlTimeoutMs);
    if (result != 0)
        return result;
    const Command& answer = bootloader->Response();
    // Copied out, so the list does not depend on the worker's response while chunks are being
    // resent.
    list.Set(answer.Data(), answer.DataLength());
    return 0;
}

// The list is a two-byte count followed by two-byte chunk numbers: 02 00 05 00 09 00 asks for
// chunks 5 and 9. The image is read again from its start, so that the running index matches the
// numbering of SendAllChunks, and only listed chunks are sent.
int FirmwareUpgradeApi::ResendMissingChunks(const ByteBuffer& list, FirmwareReader& reader,
                                            uint32_t imageLength, uint32_t imageStart)
{
    // The chip's count is believed only as far as the numbers it really sent.
    const uint32_t claimed = list.Length() >= 2 ? wordAt(list.Data()) : 0;
    // The count's own two bytes come off first: a six-byte list holds (6 - 2) / 2 = 2 numbers.
    const uint32_t held = list.Length() >= 2 ? (list.Length() - 2) / 2 : 0;
    const uint32_t count = std::min(claimed, held);
    if (count < claimed)
        LibraryLog(logFlag, "FirmwareUpgradeApi::ResendMissingChunks count %u but %u chunk numbers\n",
                   unsigned(claimed), unsigned(held));

    reader.Seek(imageStart);
    // These bytes were already reported on the first pass; counting them again would overstate the
    // progress.
    reader.SetProgressEnabled(false);
    // Stays 1 when no listed number falls inside the image, so a pass that could send nothing is a
    // failure.
    int result = 1;
    ByteBuffer chunk(allocator, nullptr, 0, QuickBurnPacket::kChunk);
    for (uint32_t i = 0, offset = 0; offset < imageLength; ++i, offset += QuickBurnPacket::kChunk) {
        const uint32_t n = std::min(imageLength - offset, QuickBurnPacket::kChunk);
        chunk.Resize(n);
        if (reader.Read(chunk.Data(), n) != n) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to read firmware data\n");
            result = 1;
            // Leaves the loop instead of returning, so that progress reporting is switched on
            // again below.
            break;
        }
        // The whole list is searched for each chunk, so its numbers may come in any order; a
        // number listed twice is sent twice.
        for (uint32_t e = 0; e < count; ++e) {
            if (wordAt(list.PointerAt(2 + 2 * e)) != i)
                continue;
            result = bootloader->SendQuickBurnChunk(uint16_t(i), chunk);
            if (aborted(result))
                break;
            if (result != 0)
                LibraryLog(logFlag, "FirmwareUpgradeApi::WriteFragment failed to write data\n");
        }
        // The break above leaves only the search of the list; this one ends the pass.
        if (aborted(result))
            break;
    }
    reader.SetProgressEnabled(true);
    return result;
}

// Alternates between asking and resending for at most 200 passes. Only a list with no missing
// chunks gives success, and an answer too short to hold a count is taken as such a list. Every
// failure becomes 1 except an abort, which keeps its code so the caller can tell a stop from a
// refusal.
int FirmwareUpgradeApi::RepairMissingChunks(FirmwareReader& reader, uint32_t imageLength,
                                            uint32_t imageStart)
{
    ByteBuffer list(allocator);
    for (int pass = 0; pass < kRepairPasses; ++pass) {
        int result = GetMissingChunks(list);
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::Fail to get missing packets \n");
            return aborted(result) ? result : 1;
        }
        const uint32_t count = list.Length() >= 2 ? wordAt(list.Data()) : 0;
        if (count == 0)
            return 0;
        result = ResendMissingChunks(list, reader, imageLength, imageStart);
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::Fail to Resend missing packets \n");
            return aborted(result) ? result : 1;
        }
    }
    return 1;
}

// The chosen index tells the chip whether to remain in the bootloader after the burn.
int FirmwareUpgradeApi::FinishQuickBurn(bool stayInBootloader)
{
    return control(stayInBootloader ? QuickBurnPacket::kFinishStay : QuickBurnPacket::kFinish,
                   kControlTimeoutMs);
}

// ---- FlashLookupTable

FlashLookupTable::FlashLookupTable(MemoryManagerInterface* allocator, FirmwareUpgradeApi* api_,
                                   int logFlag_)
    : api(api_), header(allocator), table(allocator), logFlag(logFlag_)
{
}

// The header has to come first: its bytes 2 and 3 give the table's length, byte 4 the entry count
// used by Find, and bytes 5 to 8 the table's CRC. Both buffers are emptied so that a repeated call
// starts afresh.
int FlashLookupTable::Read()
{
    header.Clear();
    table.Clear();
    int result = api->ReadFragment(kTableHeaderAddress, kTableHeaderLength, header);
    if (result != 0) {
        LibraryLog(logFlag, "FlashLookupTable: failed to read lookup table header\n");
        return result;
    }
    result = api->ReadFragment(kTableAddress, wordAt(header.PointerAt(2)), table);
    if (result != 0) {
        LibraryLog(logFlag, "FlashLookupTable: failed to read lookup table\n");
        return result;
    }
    const uint32_t stored = dwordAt(header.PointerAt(5));
    // The CRC starts from 0, has no final XOR and covers the table without its header.
    const uint32_t computed = Crc32Update(0, table.Data(), table.Length());
    if (stored != computed) {
        LibraryLog(logFlag, "FlashLookupTable: incorrect lookup table CRC expected=%x actual=%x\n",
                   unsigned(stored), unsigned(computed));
        return 1;
    }
    return 0;
}

// Returns the first entry with the id. When there is none, or the sizes do not fit, it returns 1
// and leaves both outputs untouched.
int FlashLookupTable::Find(uint8_t id, uint32_t* address, uint32_t* size) const
{
    // Also catches a search made before any header was read, when the buffer is still empty.
    if (header.Length() != kTableHeaderLength) {
        LibraryLog(logFlag, "FlashLookupTable: invalid lookup header size\n");
        return 1;
    }
    const uint32_t count = header.At(4);
    // A table may be shorter than its count promises, but not longer.
    if (table.Length() > count * kEntryLength) {
        LibraryLog(logFlag, "FlashLookupTable: invalid lookup table size\n");
        return 1;
    }
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t at = e * kEntryLength;
        // Only the used bytes need to be present, so the last entry may lack its final two: in a
        // 20-byte table, entry 1 starts at 11 and 11 + 9 = 20 still fits.
        if (at + kEntryUsed > table.Length())
            break;
        const uint8_t* entry = table.PointerAt(at);
        if (entry[0] != id)
            continue;
        *address = dwordAt(entry + 1);
        *size = dwordAt(entry + 5);
        return 0;
    }
    return 1;
}
