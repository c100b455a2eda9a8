/*
 * Runs firmware upgrades on a chip that may be in its application or in its bootloader.
 * MrnFirmwareUpgrade parses the file header, marks the chip's version invalid, then walks the
 * sections in file order through one reader, so each section must be burnt or skipped in full
 * before the next. Images are burnt from the bootloader by a quick or a legacy path, and in a full
 * upgrade the configuration is burnt after a return to the application. Methods return 0 for
 * success, and an aborted wait is passed up instead of being retried.
 */
#include "businesslogicrepository.h"

#include "appboardworker.h"
#include "configurationburner.h"
#include "eventinterface.h"
#include "firmwareupgradeapi.h"
#include "lastcommandrecord.h"
#include "libraryevents.h"
#include "librarylog.h"
#include "packets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Ids of the commands sent through `worker`. The bootloader's own requests, such as Ping and
// Reboot, go through `api` instead.
constexpr uint16_t kSetProductId = 99;
constexpr uint16_t kGetProductId = 100;
constexpr uint16_t kGetDeviceType = 122;
constexpr uint16_t kIsBootloader = 148;
constexpr uint16_t kSetBootSource = 225;
constexpr uint16_t kGetFourPartVersion = 226;
constexpr uint16_t kSystemRestart = 255;
constexpr uint16_t kSetBaudRate = 361;
constexpr uint16_t kSetBootloaderMode = 501;
constexpr uint16_t kSetMrnVersion = 1001;
constexpr uint16_t kGetMrnVersion = 1002;

// All times are in milliseconds. kPollRounds bounds both WaitForApplication and PingBootloader, so
// changing it changes both waits.
constexpr int kCommandTimeoutMs = 8000;
constexpr int kBootloaderQueryTimeoutMs = 4000;
constexpr int kPollPauseMs = 4000;
constexpr int kPollRounds = 5;
constexpr int kQuickBurnPauseMs = 100;

constexpr uint32_t kQuickBaud = 921600;
constexpr uint32_t kBaseBaud = 115200;

// Boot sources: into the bootloader in mode 0 or 1, and back to the application.
constexpr uint8_t kAppSourceMode0 = 4;
constexpr uint8_t kMacSourceMode0 = 2;
// Mode 1 uses this one value for both the application and the MAC, while mode 0 has a value for
// each.
constexpr uint8_t kSourceMode1 = 7;
constexpr uint8_t kApplicationSource = 0;
constexpr uint8_t kRebootMode = 2;

constexpr uint8_t kUpgradeStarted = 1;
constexpr uint8_t kUpgradeFinished = 2;
constexpr uint8_t kRawUpgradeStarted = 3;
constexpr uint8_t kRawUpgradeFinished = 4;

// A stopping worker's waits end at once; no such end is an answer to act on.
bool aborted(int result)
{
    return result == EventInterface::WaitAborted;
}

// The two enums number the images the other way round: the application is 1 as a section type but
// 0 as a target. Map them by name, as BurnSection does, and do not cast one to the other.
enum SectionType { MacImage = 0, ApplicationImage = 1, Configuration = 4 };
enum Target { TargetApplication = 0, TargetMac = 1 };

// Offsets into the raw header bytes: the version takes 1 to 4, the product id 5 to 20 (5 + 16 =
// 21), and the mode byte is at 22.
constexpr int kVersionOffset = 1;
constexpr int kProductIdOffset = 5;
constexpr int kProductIdSize = 16;
constexpr uint8_t kNoProductId = 0xFF;
constexpr int kModeOffset = 22;

} // namespace

// `config` may be null, and logging, pauses, progress and baud rate changes then drop out.
// `worker` and `api` are used without a check, so they must be set and must outlive this object.
BusinessLogicRepository::BusinessLogicRepository(const MrnLibraryConfig* config_,
                                                 MemoryManagerInterface* allocator_,
                                                 AppBoardWorker* worker_, FirmwareUpgradeApi* api_,
                                                 LastCommandRecord* record_)
    : config(config_), allocator(allocator_), worker(worker_), api(api_), record(record_)
{
}

int BusinessLogicRepository::logFlag() const
{
    return config ? config->LogFlag() : 0;
}

// Shared path for commands with a payload. The answer, if one is needed, is read from
// worker->Response() after a result of 0.
int BusinessLogicRepository::sendCommand(uint16_t commandId, uint8_t commandType,
                                         const uint8_t* data, uint32_t length, int timeoutMs)
{
    // The length is checked before the command is built. The result 1 is the same value a refused
    // command gives, so callers handle both alike.
    if (!Command::Fits(length))
        return 1;
    Command command(allocator, commandId, commandType, data, length);
    return worker->SendCommand(command, timeoutMs);
}

// Returns non-zero only when the wait was aborted; a wait that simply runs out is the normal end
// and becomes 0. Without events there is no delay at all, so the polling loops then run straight
// through.
int BusinessLogicRepository::pause(int ms)
{
    if (!config || !config->events)
        return 0;
    const int waited = config->events->Wait(EventPause, ms);
    return aborted(waited) ? waited : 0;
}

void BusinessLogicRepository::signalProgress(uint8_t percent)
{
    if (config && config->events)
        config->events->SetWithData(EventProgress, &percent, 1);
}

// Must run before the reader starts reporting bytes for a new job. A total of 0 switches
// OnProgress off, which MrnFirmwareUpgrade uses while it parses the header.
void BusinessLogicRepository::ResetProgress(uint32_t total)
{
    totalBytes = total;
    doneBytes = 0;
    lastPercent = 0;
}

// Adds up the bytes reported by the reader and signals a percentage when it grows. With a total of
// 200, 100 bytes give 9900 / 200 = 49 and all 200 give 19900 / 200 = 99, so 100 is left for the
// callers to signal once the whole job has succeeded.
void BusinessLogicRepository::OnProgress(uint32_t bytes)
{
    if (totalBytes == 0)
        return;
    doneBytes += bytes;
    // With nothing done, the unsigned 0 x 100 - 100 below would wrap round to a huge number.
    if (doneBytes == 0)
        return;
    // 64 bits: done x 100 overflows 32 bits for images over 42 MB.
    const uint8_t p = uint8_t((uint64_t(doneBytes) * 100 - 100) / totalBytes);
    // Many small reads fall within the same percent, so each value is signalled once and the
    // figure does not go backwards.
    if (p > lastPercent) {
        lastPercent = p;
        signalProgress(p);
    }
}

// Tells which side is running from how it reacts to one command. An answer of one byte decides
// between application and bootloader with mode 0, and a refusal means a bootloader in mode 1. The
// outputs are written only when 0 is returned.
int BusinessLogicRepository::IsBootloader(bool* inBootloader, int* mode)
{
    const int result = sendCommand(kIsBootloader, COMMAND_TYPE_READ, nullptr, 0,
                                   kBootloaderQueryTimeoutMs);
    if (result == 0) {
        const Command& answer = worker->Response();
        if (answer.DataLength() != 1)
            return 1;
        *inBootloader = answer.Data()[0] != 0;
        *mode = 0;
        return 0;
    }
    if (result == 1) {
        // The bootloader does not know the command: that is the answer.
        *inBootloader = true;
        *mode = 1;
        return 0;
    }
    // A timeout or an abort says nothing about the side, so it is not turned into an answer.
    return result;
}

// Asks by command first and falls back to the bootloader's basic information when the command is
// refused with 1. This lets the upgrade learn the type whichever side is running. `type` is left
// alone on failure.
int BusinessLogicRepository::GetDeviceType(int* type)
{
    uint8_t byte = 0;
    int result = worker->ReadByteCommand(kGetDeviceType, &byte);
    if (result == 1) {
        result = api->GetBasicInformation(&byte);
        if (result != 0)
            return result;
    } else if (result != 0) {
        return result;
    }
    *type = byte;
    return 0;
}

int BusinessLogicRepository::GetMrnVersion(char* text, uint32_t size)
{
    const int result = worker->SendSimpleCommand(kGetMrnVersion, COMMAND_TYPE_READ,
                                                 kCommandTimeoutMs);
    if (result != 0)
        return result;
    const Command& answer = worker->Response();
    if (answer.DataLength() == 4)
        return 1;
    if (answer.DataLength() < 3) {
        // Too short to be a version: nothing is made up.
        if (size != 0)
            text[0] = '\0';
        return 1;
    }
    if (size != 0) {
        const uint8_t* d = answer.Data();
        // Bytes 1, 4 and 2 give "1.4.2". snprintf cuts the text to fit `size` and still terminates
        // it.
        std::snprintf(text, size, "%d.%d.%d", d[0], d[1], d[2]);
    }
    return 0;
}

int BusinessLogicRepository::SetMrnVersion(const uint8_t* bytes, uint32_t count)
{
    // The version is exactly four bytes; another count returns 1 without sending anything.
    if (count != 4)
        return 1;
    return sendCommand(kSetMrnVersion, COMMAND_TYPE_WRITE, bytes, count, kCommandTimeoutMs);
}

// The chip is told first, over the old rate, and only then is the local link switched; the other
// order would send the command at a rate the chip does not yet use. `linkFailed` becomes true only
// when the chip accepted and the link did not follow, which lets BurnImageQuick tell that case
// from a plain refusal.
int BusinessLogicRepository::SetHighBaudRate(uint32_t rate, bool* linkFailed)
{
    if (linkFailed)
        *linkFailed = false;
    // No callback to change the rate counts as success, so the burn goes on at the present rate.
    if (!config || !config->baudRate) {
        LibraryLog(logFlag(), "BurnImage: PSA not support change baudrate \n");
        return 0;
    }
    // Only 921600 selects code 7; every other rate is sent as code 4.
    const uint8_t code = rate == kQuickBaud ? 7 : 4;
    const int result = sendCommand(kSetBaudRate, COMMAND_TYPE_WRITE, &code, 1, kCommandTimeoutMs);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImage: boot loader version not support quick burn\n");
        return result;
    }
    // The chip has switched; a link left behind cannot reach it any more.
    const int switched = config->baudRate(rate);
    if (switched != 0) {
        LibraryLog(logFlag(), "BurnImage: failed to switch the link to %u baud\n", unsigned(rate));
        if (linkFailed)
            *linkFailed = true;
        return switched;
    }
    LibraryLog(logFlag(), "BurnImage: set buad rate to high speed\n");
    return 0;
}

// Switches the local link only and sends the chip no command.
int BusinessLogicRepository::SetLowBaudRate()
{
    if (!config || !config->baudRate) {
        LibraryLog(logFlag(), "BurnImage: PSA not support change baudrate \n");
        return 0;
    }
    const int switched = config->baudRate(kBaseBaud);
    if (switched != 0) {
        LibraryLog(logFlag(), "BurnImage: failed to switch the link to %u baud\n", unsigned(kBaseBaud));
        return switched;
    }
    LibraryLog(logFlag(), "BurnImage: set buad rate to low speed\n");
    return 0;
}

// Pauses before each query to give the chip time to restart, and stops at the first query that
// succeeds. With 5 rounds of a 4 s pause and a query of up to 4 s, it takes about 40 s when
// nothing answers. Running out of rounds still returns 0, so non-zero means an abort.
int BusinessLogicRepository::WaitForApplication()
{
    for (int round = 0; round < kPollRounds; ++round) {
        if (pause(kPollPauseMs) != 0)
            return EventInterface::WaitAborted;
        bool inBootloader = false;
        int mode = 0;
        const int result = IsBootloader(&inBootloader, &mode);
        if (aborted(result))
            return result;
        if (result == 0)
            break;
    }
    return 0;
}

// The first ping goes out at once, and up to four more follow, each after a 4 s pause, so about 16
// s of pauses pass before it gives up. Unlike WaitForApplication, it reports the last failure.
int BusinessLogicRepository::PingBootloader()
{
    int result = api->Ping();
    for (int ping = 1; result != 0 && !aborted(result) && ping < kPollRounds; ++ping) {
        if (pause(kPollPauseMs) != 0)
            return EventInterface::WaitAborted;
        result = api->Ping();
    }
    return result;
}

// Moves the chip into the bootloader of the given mode from either side. Both boot sources have to
// be set before the restart, since the restart is what puts them to use. The final ping, not the
// result of the restart, decides whether the move worked.
int BusinessLogicRepository::ExecBootloader(int mode)
{
    bool inBootloader = false;
    int currentMode = 0;
    int result = IsBootloader(&inBootloader, &currentMode);
    if (result != 0) {
        LibraryLog(logFlag(), "ExecBootloader: IsBootloader failed\n");
        return result;
    }
    // Mode 0 gives 4 for the application and 2 for the MAC; any other mode gives 7 for both.
    const uint8_t appSource = mode ? kSourceMode1 : kAppSourceMode0;
    const uint8_t macSource = mode ? kSourceMode1 : kMacSourceMode0;

    if (inBootloader) {
        result = setBootSources(macSource, appSource, "ExecBootloader: cannot set MAC boot source\n",
                                "ExecBootloader: cannot set APP boot source\n");
        if (result != 0)
            return result;
        result = api->Reboot(kRebootMode);
        // Other failures of the reboot are left to PingBootloader, which finds out whether the
        // chip came back.
        if (aborted(result))
            return result;
    } else {
        // The first byte selects the image, 1 for the application and 0 for the MAC, which is the
        // reverse of the Target values.
        const uint8_t app[2] = {1, appSource};
        result = sendCommand(kSetBootSource, COMMAND_TYPE_WRITE, app, 2, kCommandTimeoutMs);
        if (result != 0) {
            LibraryLog(logFlag(), "ExecBootloader: failed to set APP boot source\n");
            return result;
        }
        const uint8_t mac[2] = {0, macSource};
        result = sendCommand(kSetBootSource, COMMAND_TYPE_WRITE, mac, 2, kCommandTimeoutMs);
        if (result != 0) {
            LibraryLog(logFlag(), "ExecBootloader: failed to set MAC boot source\n");
            return result;
        }
        // The chip restarts at once and may never answer.
        result = sendCommand(kSystemRestart, COMMAND_TYPE_WRITE, nullptr, 0, kCommandTimeoutMs);
        if (aborted(result))
            return result;
    }

    result = PingBootloader();
    if (result != 0) {
        LibraryLog(logFlag(), "FirmwareUpgradeWithReader: bootloader does not respond\n");
        return result;
    }
    return 0;
}

// Sets the MAC source, then the application source, and stops at the first failure. The caller
// passes the log texts because the helper serves both directions, into the bootloader and back.
int BusinessLogicRepository::setBootSources(uint8_t mac, uint8_t app, const char* macFailure,
                                            const char* appFailure)
{
    int result = api->SetMacBootSource(mac);
    if (result != 0) {
        LibraryLog(logFlag(), "%s", macFailure);
        return result;
    }
    result = api->SetAppBootSource(app);
    if (result != 0)
        LibraryLog(logFlag(), "%s", appFailure);
    return result;
}

// Call this before any bootloader work. It is cheap when the chip is already there, costing one
// query and no restart.
int BusinessLogicRepository::EnsureBootloader(int mode)
{
    bool inBootloader = false;
    int currentMode = 0;
    int result = IsBootloader(&inBootloader, &currentMode);
    // One lost answer is forgiven by asking again, but an abort is not retried.
    if (result != 0 && !aborted(result))
        result = IsBootloader(&inBootloader, &currentMode);
    if (result != 0) {
        LibraryLog(logFlag(), "ExecBootloader: failed to read bootloader mode\n");
        return result;
    }
    // Being in the bootloader is not enough: a chip in mode 1 when mode 0 is wanted gets new boot
    // sources and a restart as well.
    if (!inBootloader || currentMode != mode)
        return ExecBootloader(mode);
    LibraryLog(logFlag(), "ExecBootloader: already in bootloader mode \n");
    return 0;
}

// Brings the chip back from the bootloader to the application; it reads and burns no firmware
// itself. It sets both boot sources to the application, reboots and waits. A chip already in the
// application is left alone and gives 0.
int BusinessLogicRepository::FirmwareUpgradeWithReader()
{
    bool inBootloader = false;
    int mode = 0;
    const int query = IsBootloader(&inBootloader, &mode);
    if (query != 0) {
        // Without an answer there is no side to choose.
        LibraryLog(logFlag(),
                   "FirmwareUpgradeWithReader: cannot check if we are already in bootloader \n");
        return query;
    }
    if (!inBootloader) {
        LibraryLog(logFlag(), "FirmwareUpgradeWithReader: already in application \n");
        return query;
    }
    const int result = setBootSources(kApplicationSource, kApplicationSource,
                                      "FirmwareUpgradeWithReader: cannot set MAC boot source\n",
                                      "FirmwareUpgradeWithReader: cannot set APP boot source\n");
    if (result != 0)
        return result;
    const int reboot = api->Reboot(kRebootMode);
    if (aborted(reboot))
        return reboot;
    return WaitForApplication();
}

// Restarts the chip so that it ends up in the application. From the bootloader, a plain restart
// command is not used, because the boot sources have to be set back first.
int BusinessLogicRepository::RestartChip()
{
    bool inBootloader = false;
    int mode = 0;
    const int query = IsBootloader(&inBootloader, &mode);
    if (query != 0)
        return query;
    if (inBootloader) {
        const int result = FirmwareUpgradeWithReader();
        if (result != 0)
            return result;
    } else {
        const int restart =
            sendCommand(kSystemRestart, COMMAND_TYPE_WRITE, nullptr, 0, kCommandTimeoutMs);
        // The restart may cut off its own answer, so only an abort counts as a failure here.
        if (aborted(restart))
            return restart;
    }
    return WaitForApplication();
}

// The mode byte is written after the chip is in the mode 0 bootloader. In a full upgrade it comes
// from the header and goes out just before the application image.
int BusinessLogicRepository::SetBootloaderMode(uint8_t mode)
{
    const int result = EnsureBootloader(0);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImageQuick: failed to set bootloader mode\n");
        return result;
    }
    return worker->WriteByteCommand(kSetBootloaderMode, mode);
}

// Burns one image from the reader's current position. `stay` asks for the chip to be left in the
// bootloader afterwards instead of going back to the application.
int BusinessLogicRepository::BurnImage(int target, FirmwareReader& reader, uint32_t size,
                                       bool stay)
{
    int result = EnsureBootloader(0);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImageQuick: failed to set bootloader mode\n");
        return result;
    }
    // Here 0 means supported. Any other result except an abort selects the legacy path, so a query
    // that merely fails still leads to a burn.
    const int quick = api->IsQuickBurnSupported();
    if (aborted(quick)) {
        result = quick;
    } else if (quick != 0) {
        LibraryLog(logFlag(), "BurnImage: Start Legacy burn \n");
        result = BurnImageLegacy(target, reader, size, stay);
    } else {
        LibraryLog(logFlag(), "BurnImage: Start quick burn \n");
        result = BurnImageQuick(target, reader, size, stay);
    }
    // Records which image failed, whichever path was taken. A failure to enter the bootloader
    // returned earlier and leaves the stage alone.
    if (result != 0 && record)
        record->SetStage(target == TargetMac ? LastCommandRecord::MacBurnFailed
                                             : LastCommandRecord::ApplicationBurnFailed);
    return result;
}

// Looks up the image's slot in the chip's flash table, checks that the image fits, then erases and
// writes it. The checks work without changing the flash, so a refusal can still hand back a
// working chip.
int BusinessLogicRepository::BurnImageLegacy(int target, FirmwareReader& reader, uint32_t size,
                                             bool stay)
{
    if (target != TargetApplication && target != TargetMac)
        return 1;
    // Translates the target into the table's own id. Other targets were turned away above, so the
    // second choice can only be the application.
    const uint8_t id =
        target == TargetMac ? FlashLookupTable::kMacImage : FlashLookupTable::kApplicationImage;

    FlashLookupTable table(allocator, api, logFlag());
    int result = table.Read();
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImage: failed to read flash lookup table\n");
        return result;
    }
    uint32_t address = 0;
    uint32_t slotSize = 0;
    result = table.Find(id, &address, &slotSize);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImage: failed to get information from flash lookup table\n");
        return result;
    }
    // Every check comes before the erase: a section whose sectors reach past its
    // slot would wipe part of the next image, and one cut short would leave its
    // own slot blank.
    if (size > slotSize) {
        LibraryLog(logFlag(), "BurnImage: image of %u bytes does not fit its %u-byte flash slot\n",
                   unsigned(size), unsigned(slotSize));
        return returnUntouched(1);
    }
    // The erase may cover more than the image, so its span is worked out separately from `size`
    // and checked against the slot at both ends.
    uint64_t eraseStart = 0;
    uint64_t eraseEnd = 0;
    FirmwareUpgradeApi::ErasedSpan(address, size, &eraseStart, &eraseEnd);
    // Computed in 64 bits, as a slot may end at the very top of the address space: 0xFFFF0000 +
    // 0x10000 is 0x100000000, which would wrap to 0 in 32 bits and make every span look too long.
    const uint64_t slotEnd = uint64_t(address) + slotSize;
    if (eraseStart < address || eraseEnd > slotEnd || eraseEnd > (uint64_t(1) << 32)) {
        LibraryLog(logFlag(),
                   "BurnImage: erasing the image of %u bytes at 0x%x clears 0x%llx..0x%llx, "
                   "outside its flash slot 0x%x..0x%llx\n",
                   unsigned(size), unsigned(address), static_cast<unsigned long long>(eraseStart),
                   static_cast<unsigned long long>(eraseEnd), unsigned(address),
                   static_cast<unsigned long long>(slotEnd));
        return returnUntouched(1);
    }
    if (!reader.Holds(size)) {
        LibraryLog(logFlag(), "BurnImage: firmware file ends before the image\n");
        return returnUntouched(2);
    }
    result = BurnRawFlash(reader, address, size, false);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImage: failed to to write data to flash \n");
        return result;
    }
    if (stay)
        return 0;
    return FirmwareUpgradeWithReader();
}

// Ends a burn that was refused before the erase. It returns the chip to the application and puts
// back the version that MrnFirmwareUpgrade had overwritten, then returns the refusal code, so the
// caller sees why the burn was refused. Only an abort replaces that code.
int BusinessLogicRepository::returnUntouched(int refusal)
{
    const int back = FirmwareUpgradeWithReader();
    if (aborted(back))
        return back;
    // The version is restored only after the return to the application succeeded and if it could
    // be read at the start.
    if (back == 0 && priorVersionKnown) {
        const int restored = SetMrnVersion(priorVersion, sizeof priorVersion);
        if (aborted(restored))
            return restored;
    }
    return refusal;
}

// Brackets the write with a started and a finished state, using 1 and 2 normally and 3 and 4 for
// raw. Any failure in between returns before the finished state is set, so the chip is not told
// that a partial image is complete.
int BusinessLogicRepository::BurnRawFlash(FirmwareReader& reader, uint32_t address, uint32_t size,
                                          bool raw)
{
    int result = api->SetUpgradeState(raw ? kRawUpgradeStarted : kUpgradeStarted);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnRawFlash: failed to set started upgrade state\n");
        return result;
    }
    // Raw data is written without an erase here, so the caller has to deal with the old contents.
    if (!raw) {
        result = api->EraseFlash(address, size);
        if (result != 0)
            return result;
    }
    result = api->WriteFragment(address, size, reader, raw);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnRawFlash: failed to write flash\n");
        return result;
    }
    result = api->SetUpgradeState(raw ? kRawUpgradeFinished : kUpgradeFinished);
    if (result != 0) {
        LibraryLog(logFlag(), "BurnRawFlash: failed to set finished upgrade state\n");
        return result;
    }
    return 0;
}

// Runs the quick-burn steps in order, each only if `result` is still 0. There is no early return
// between raising and lowering the rate, so SetLowBaudRate runs on every path; keep it that way
// when adding steps.
int BusinessLogicRepository::BurnImageQuick(int target, FirmwareReader& reader, uint32_t size,
                                            bool stay)
{
    // Taken before any data is read. SendAllChunks moves the reader on, and RepairMissingChunks
    // needs the image's start to find a chunk again.
    const uint32_t start = reader.Position();
    bool linkFailed = false;
    int result = SetHighBaudRate(kQuickBaud, &linkFailed);
    if (result != 0)
        LibraryLog(logFlag(), "BurnImage: Can't change UART to high speed\n");
    // A chip that refused the rate is burnt at the base rate; a link that did not
    // follow the chip fails the burn.
    if (!linkFailed)
        result = 0;

    const uint8_t quickTarget = uint8_t(target);
    if (result == 0) {
        result = api->StartQuickBurn(quickTarget, size);
        // A failed start is tried once more, unless the worker is stopping.
        if (result != 0 && !aborted(result))
            result = api->StartQuickBurn(quickTarget, size);
    }
    if (result == 0)
        result = api->BeginQuickBurn();
    if (result == 0)
        result = api->SendAllChunks(reader, size);
    if (result == 0) {
        pause(kQuickBurnPauseMs);
        result = api->RepairMissingChunks(reader, size, start);
    }
    if (result == 0) {
        pause(kQuickBurnPauseMs);
        result = api->FinishQuickBurn(stay);
    }
    // The link goes back to the base rate whatever happened; a link that stays
    // behind fails the burn, as the chip can no longer be reached.
    const int lowered = SetLowBaudRate();
    // An earlier failure is kept, as it says more than the failure to lower the rate.
    if (result == 0)
        result = lowered;
    if (result != 0) {
        LibraryLog(logFlag(), "BurnImageQuick: failed to set started upgrade state\n");
        return result;
    }
    // A stop while the chip restarts is no finished burn.
    const int restarted = WaitForApplication();
    return aborted(restarted) ? restarted : 0;
}

// Burns one section of a full upgrade, starting from the reader's current position. Each kind
// moves the chip to the side it needs, so sections can follow one another in any order.
int BusinessLogicRepository::BurnSection(const MrnEntry& entry, const MrnHeader& header,
                                         FirmwareReader& reader)
{
    switch (entry.type) {
    case ApplicationImage: {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: Burn Application\n");
        const int result = SetBootloaderMode(header.bytes[kModeOffset]);
        if (result != 0)
            return result;
        // Passes `stay` as true, so the burn is asked to leave the chip in the bootloader for a
        // section that may follow.
        return BurnImage(TargetApplication, reader, entry.size, true);
    }
    case MacImage:
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: Burn Mac\n");
        return BurnImage(TargetMac, reader, entry.size, false);
    case Configuration: {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: Burn Configuration \n");
        // An image burnt before this may have left the chip in the bootloader, so it goes back to
        // the application first.
        int result = FirmwareUpgradeWithReader();
        if (result != 0)
            return result;
        result = BurnConfig(worker, allocator, reader, entry.size, logFlag());
        if (result != 0) {
            if (record)
                record->SetStage(LastCommandRecord::ConfigurationBurnFailed);
            return result;
        }
        // A first byte of 0xFF marks a header without a product id, and the chip then keeps the
        // one it has.
        if (header.bytes[kProductIdOffset] == kNoProductId)
            return 0;
        return sendCommand(kSetProductId, COMMAND_TYPE_WRITE, header.bytes + kProductIdOffset,
                           kProductIdSize, kCommandTimeoutMs);
    }
    default:
        return 1;
    }
}

// Entry point for an upgrade file. Index 0 burns the application, 1 the MAC, 3 the configuration
// and 2 all sections for this device; others return 1. The version is marked invalid before the
// index is looked at, so every choice goes through that step.
int BusinessLogicRepository::MrnFirmwareUpgrade(const LibraryFileReadCallback& read, int index)
{
    ResetProgress(0);
    FirmwareReader reader(read, config ? config->user : nullptr);

    MrnHeader header;
    if (header.Parse(reader) != 0) {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: cannot parse mrn header\n");
        return 1;
    }

    // Kept so that a section refused before its erase can leave the chip as it was.
    priorVersionKnown = false;
    int result = worker->SendSimpleCommand(kGetFourPartVersion, COMMAND_TYPE_READ,
                                           kCommandTimeoutMs);
    if (aborted(result))
        return result;
    // A shorter answer is not used, since the copy takes exactly sizeof priorVersion bytes.
    if (result == 0 && worker->Response().DataLength() >= sizeof priorVersion) {
        std::memcpy(priorVersion, worker->Response().Data(), sizeof priorVersion);
        priorVersionKnown = true;
    }

    static const uint8_t kInvalidVersion[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Done before any burning, so an upgrade that stops halfway leaves the invalid version on the
    // chip and not the old one.
    result = SetMrnVersion(kInvalidVersion, 4);
    if (result != 0) {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: failed to set mrn version result=%d\n", result);
        // Older application firmware refuses the command; the upgrade can still go on.
        if (result != 1)
            return result;
    }

    int deviceType = 0;
    result = GetDeviceType(&deviceType);
    if (result != 0) {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade   : cannot get device type\n");
        return result;
    }

    // The single-section cases return from here. Only index 2 goes on to the code below, which
    // also writes the version from the header.
    switch (index) {
    case 0:
        return MrnSectionFirmwareUpgrade(header, reader, ApplicationImage, deviceType);
    case 1:
        return MrnSectionFirmwareUpgrade(header, reader, MacImage, deviceType);
    case 3:
        return MrnSectionFirmwareUpgrade(header, reader, Configuration, deviceType);
    case 2:
        break;
    default:
        return 1;
    }

    // Summed in 64 bits because several 32-bit sizes can add up to more than 32 bits hold.
    // Sections for other devices are left out, as their bytes are skipped and not burnt.
    uint64_t total = 0;
    for (uint32_t i = 0; i < header.count; ++i) {
        const MrnEntry& entry = header.entries[i];
        if (entry.deviceType == deviceType
            && (entry.type == MacImage || entry.type == ApplicationImage
                || entry.type == Configuration))
            total += entry.size;
    }
    // The cap keeps a huge sum from wrapping to a small total, which would push the percentage far
    // too high.
    ResetProgress(uint32_t(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max())));

    for (uint32_t i = 0; i < header.count; ++i) {
        const MrnEntry& entry = header.entries[i];
        // Types 2 and 3 are skipped like sections for other devices. Any further unknown type
        // reaches BurnSection, which refuses it and ends the upgrade.
        if (entry.deviceType == deviceType && entry.type != 2 && entry.type != 3) {
            reader.SetProgressSink(this);
            result = BurnSection(entry, header, reader);
            if (result != 0)
                return result;
            // Once a section is burnt the chip no longer matches its old version, so a later
            // refusal must not restore it.
            priorVersionKnown = false;
        } else {
            // Skipped bytes are not part of the total, so they must not count as progress. The
            // skip has to cover the whole section, or the next one would be read from the wrong
            // place.
            reader.SetProgressEnabled(false);
            if (reader.Skip(entry.size) != entry.size) {
                LibraryLog(logFlag(), "MrnFirmwareUpgrade: cannot read file\n");
                return 2;
            }
        }
    }

    result = FirmwareUpgradeWithReader();
    if (result != 0) {
        LibraryLog(logFlag(), "MrnFirmwareUpgrade: fail move exec to application\n");
        return aborted(result) ? result : 2;
    }
    // Written last, after every section succeeded, and in the application. The restart follows,
    // and 100 percent is signalled only when that has gone through too.
    result = SetMrnVersion(header.bytes + kVersionOffset, 4);
    if (result != 0)
        return result;
    result = RestartChip();
    if (result != 0)
        return result;
    lastPercent = 100;
    signalProgress(100);
    return 0;
}

// Burns the first section that matches both the type and the device, and skips each one before it
// so that the reader stands at its first byte. Returns 1 if none matches and 2 if the file ends
// during a skip.
int BusinessLogicRepository::MrnSectionFirmwareUpgrade(const MrnHeader& header,
                                                       FirmwareReader& reader, int type,
                                                       int deviceType)
{
    reader.SetProgressEnabled(false);
    for (uint32_t i = 0; i < header.count; ++i) {
        const MrnEntry& entry = header.entries[i];
        if (entry.deviceType == deviceType && entry.type == type) {
            switch (type) {
            case ApplicationImage:
                return ApplicationFirmwareUpgrade(TargetApplication, reader, entry.size);
            case MacImage:
                return ApplicationFirmwareUpgrade(TargetMac, reader, entry.size);
            case Configuration:
                return ConfigurationFirmwareUpgrade(reader, entry.size);
            default:
                return 1;
            }
        }
        if (reader.Skip(entry.size) != entry.size) {
            LibraryLog(logFlag(), "MrnSectionFirmwareUpgrade: cannot read file\n");
            return 2;
        }
    }
    return 1;
}

// Burns one image as a job of its own, with progress measured against that image alone. The total
// is reset before the sink is set, so the first bytes reported already meet the right total.
int BusinessLogicRepository::ApplicationFirmwareUpgrade(int target, FirmwareReader& reader,
                                                        uint32_t size)
{
    ResetProgress(size);
    reader.SetProgressSink(this);
    int result = EnsureBootloader(0);
    if (result != 0) {
        LibraryLog(logFlag(), "ApplicationFirmwareUpgrade: cannot execute bootloader\n");
        return result;
    }
    // Passes `stay` as false, because no other section follows and the chip should end up in the
    // application.
    result = BurnImage(target, reader, size, false);
    if (result != 0)
        return result;
    lastPercent = 100;
    signalProgress(100);
    return 0;
}

// Burns only the configuration and then restarts the chip. It does not write the product id, which
// BurnSection does as part of a full upgrade.
int BusinessLogicRepository::ConfigurationFirmwareUpgrade(FirmwareReader& reader, uint32_t size)
{
    ResetProgress(size);
    reader.SetProgressSink(this);
    int result = BurnConfig(worker, allocator, reader, size, logFlag());
    if (result != 0) {
        if (record)
            record->SetStage(LastCommandRecord::ConfigurationBurnFailed);
        return result;
    }
    result = RestartChip();
    if (result != 0)
        return result;
    lastPercent = 100;
    signalProgress(100);
    return 0;
}

int BusinessLogicRepository::GetProductId(uint8_t* out, uint32_t capacity)
{
    return worker->ReadCommandData(kGetProductId, out, capacity);
}

int BusinessLogicRepository::GetFourPartVersion(char* text, uint32_t size)
{
    const int result = worker->SendSimpleCommand(kGetFourPartVersion, COMMAND_TYPE_READ,
                                                 kCommandTimeoutMs);
    if (result != 0)
        return result;
    const Command& answer = worker->Response();
    if (answer.DataLength() < 4)
        return 1;
    // With a size of 0 nothing is written, so a caller can use this just to test whether the
    // version can be read.
    if (size != 0) {
        const uint8_t* d = answer.Data();
        std::snprintf(text, size, "%d.%d.%d.%d", d[0], d[1], d[2], d[3]);
    }
    return 0;
}

void BusinessLogicRepository::ReceiveData(const uint8_t* bytes, uint32_t count)
{
    worker->ReceiveData(bytes, count);
}

int BusinessLogicRepository::GetLastCommand(LastCommandRecord* out)
{
    return record->TakeLast(out);
}
