/*
 * Turns an XML configuration section, read one byte at a time, into storage cell writes and a
 * final boot parameter write. The tokenizer's start tags select the current element and its text
 * is then applied to that element. Version and signature are remembered for the end, while each
 * cell is written and checked as soon as its data arrives. The version therefore has to come
 * before the first cell, and a cell's id before its data. The first failure ends the burn, and
 * cells written by then stay written.
 */
#include "configurationburner.h"

#include "appboardworker.h"
#include "eventinterface.h"
#include "firmwarereader.h"
#include "librarylog.h"
#include "packets.h"
#include "xmlparser.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kPartialStorageRestore = 211;
constexpr uint16_t kApplyBootParams = 502;
constexpr uint16_t kSetBootParams = 1003;
constexpr int kRestoreTimeoutMs = 20000;
constexpr int kApplyTimeoutMs = 4000;
constexpr int kBootParamsTimeoutMs = 8000;

} // namespace

ConfigurationBurner::ConfigurationBurner(MemoryManagerInterface* allocator_, AppBoardWorker* worker_,
                                         int logFlag_)
    : allocator(allocator_), worker(worker_), logFlag(logFlag_)
{
}

// Matching is exact and case-sensitive: "id" and "data" are lower case, the others are not.
ConfigurationBurner::Element ConfigurationBurner::ElementFor(const char* name)
{
    static const struct {
        const char* name;
        Element element;
    } kElements[] = {
        {"Version", Version}, {"Side", Side}, {"Signature", Signature},
        {"AppCell", AppCell}, {"id", Id},     {"data", Data},
    };
    for (const auto& entry : kElements) {
        if (std::strcmp(name, entry.name) == 0)
            return entry.element;
    }
    return None;
}

int ConfigurationBurner::SetElementValue(Element element, const char* text)
{
    switch (element) {
    case Version:
        return SetVersion(text);
    case Side:
        return SetSide(text);
    case Signature:
        return SetSignature(text);
    case AppCell:
        // Only an AppCell with text of its own before its first child opens a cell.
        inCell = true;
        return 0;
    case Id:
        // An id outside an open cell is ignored rather than refused. Inside one it has to fit the
        // two bytes that carry it, 0 to 65535.
        if (inCell) {
            int id = -1;
            if (std::sscanf(text, "%d", &id) != 1 || id < 0 || id > 0xFFFF) {
                LibraryLog(logFlag, "ConfigurationBurner: bad cell id\n");
                return 1;
            }
            cellId = id;
        }
        return 0;
    case Data:
        // Data that arrives before its cell has an id is skipped without an error.
        if (inCell && cellId != -1)
            return SetStorageCell(text);
        return 0;
    case None:
        break;
    }
    return 0;
}

int ConfigurationBurner::SetVersion(const char* text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        LibraryLog(logFlag, "ConfigurationBurner: bad configuration version\n");
        return 1;
    }
    version = (a & 0xFFu) << 24 | (b & 0xFFu) << 16 | (c & 0xFFu) << 8 | (d & 0xFFu);
    return 0;
}

// Only checks the text; the side is not kept or sent.
int ConfigurationBurner::SetSide(const char* text)
{
    return std::strcmp(text, "RX") == 0 || std::strcmp(text, "TX") == 0 ? 0 : 1;
}

// Reads up to four hex bytes separated by colons. "A1:B2" stores 0xA1 and 0xB2, finds no further
// colon and succeeds, leaving the last two bytes at zero. A fifth part leaves the loop and is
// refused; a lone trailing colon is accepted.
int ConfigurationBurner::SetSignature(const char* text)
{
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned value = 0;
        if (std::sscanf(p, "%x", &value) != 1) {
            LibraryLog(logFlag, "SetSignature: invalid signature");
            return 1;
        }
        signature[i] = static_cast<uint8_t>(value);
        p = std::strchr(p, ':');
        if (p == nullptr || p[1] == '\0') {
            signatureGiven = true;
            return 0;
        }
        ++p;
    }
    LibraryLog(logFlag, "SetSignature: signature is too big");
    return 1;
}

int ConfigurationBurner::SetStorageCell(const char* text)
{
    if (version == 0) {
        LibraryLog(logFlag, "SetStorageCell: unknown version\n");
        return 1;
    }

    uint8_t values[kMaxCellValues];
    uint32_t count = 0;
    // One x anywhere makes the whole cell hexadecimal, and then every value needs its own prefix:
    // "0x10 0x20" parses, while "0x10 20" fails at the second value.
    const bool hex = std::strpbrk(text, "xX") != nullptr;
    const char* p = text;
    for (;;) {
        bool parsed;
        unsigned value = 0;
        if (hex) {
            char mark = 0;
            parsed = std::sscanf(p, "0%c%x", &mark, &value) == 2 && (mark == 'x' || mark == 'X');
        } else {
            int decimal = 0;
            parsed = std::sscanf(p, "%d", &decimal) == 1;
            value = static_cast<unsigned>(decimal);
        }
        if (!parsed) {
            LibraryLog(logFlag, "SetStorageCell: unrecognized data format\n");
            return 1;
        }
        // Checked before the store, so a cell of exactly kMaxCellValues values still passes and
        // the array is never overrun.
        if (count == kMaxCellValues) {
            LibraryLog(logFlag, "SetStorageCell: cell holds more than %u values\n", kMaxCellValues);
            return 1;
        }
        values[count++] = static_cast<uint8_t>(value);
        p = std::strchr(p, ' ');
        // A single space after the last value ends the list instead of counting as a missing
        // value.
        if (p == nullptr || p[1] == '\0')
            break;
        ++p;
    }

    const uint16_t cell = static_cast<uint16_t>(cellId);
    int result = worker->SetStorageCellbyId(cell, values, count);
    if (result != 0) {
        LibraryLog(logFlag, "SetStorageCell: SetStorageCellbyId failed with code=%d\n", result);
        return result;
    }
    result = worker->GetStorageCellbyId(cell);
    if (result != 0) {
        LibraryLog(logFlag, "SetStorageCell: GetStorageCellbyId failed with code=%d\n", result);
        return result;
    }
    const Command& readBack = worker->Response();
    if (readBack.DataLength() == count && std::memcmp(readBack.Data(), values, count) == 0)
        return 0;

    // Older firmware stores cells it cannot read back exactly; only 204 can tell.
    result = worker->VerifyStorageCellbyId(cell);
    // A stop is no answer: the cell is not known to be right.
    if (result == EventInterface::WaitAborted)
        return result;
    if (result != 0) {
        LibraryLog(logFlag, "SetStorageCell: VerifyStorageCellbyId is not supported by FW version.\n");
        return 0;
    }
    LibraryLog(logFlag, "SetStorageCell: VerifyStorageCellbyId is supported by FW and found mismatch.\n");
    const Command& verified = worker->Response();
    // Longer data than was written is accepted here as long as it starts with the written values;
    // the first comparison demands equal lengths.
    if (verified.DataLength() >= count && std::memcmp(verified.Data(), values, count) == 0)
        return 0;
    LibraryLog(logFlag, "SetStorageCell: VerifyStorageCellbyId failed, cell has wrong value.\n");
    return 1;
}

// Called once the whole section has been applied, so a failed cell leaves the boot parameters
// unsent.
int ConfigurationBurner::ApplyBootParams()
{
    const int result = worker->SendSimpleCommand(kApplyBootParams, COMMAND_TYPE_WRITE, kApplyTimeoutMs);
    if (result != 0) {
        LibraryLog(logFlag, "Cannot apply boot params\n");
        return result;
    }
    return WriteBootParams();
}

int ConfigurationBurner::WriteBootParams()
{
    uint8_t params[8] = {
        static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
        static_cast<uint8_t>(version >> 8),  static_cast<uint8_t>(version),
    };
    if (signatureGiven)
        std::memcpy(params + 4, signature, sizeof signature);
    Command command(allocator, kSetBootParams, COMMAND_TYPE_WRITE, params, sizeof params);
    return worker->SendCommand(command, kBootParamsTimeoutMs);
}

// Forgetting the id keeps a following cell that has none from writing to this one's id.
void ConfigurationBurner::EndCell()
{
    inCell = false;
    cellId = -1;
}

int BurnConfig(AppBoardWorker* worker, MemoryManagerInterface* allocator, FirmwareReader& reader,
               uint32_t sectionSize, int logFlag)
{
    // The restore comes before any parsing, so a malformed section is discovered only after it has
    // been carried out.
    int result = worker->SendSimpleCommand(kPartialStorageRestore, COMMAND_TYPE_WRITE, kRestoreTimeoutMs);
    if (result != 0) {
        LibraryLog(logFlag, "BurnConfig: failed to perform partial storage restore\n");
        return result;
    }

    XmlParser parser(logFlag);
    ConfigurationBurner burner(allocator, worker, logFlag);
    ConfigurationBurner::Element current = ConfigurationBurner::None;
    for (uint32_t i = 0; i < sectionSize; ++i) {
        uint8_t byte = 0;
        if (reader.Read(&byte, 1) != 1) {
            LibraryLog(logFlag, "BurnConfig: failed to read firmware\n");
            return 1;
        }
        switch (parser.Deserialize(static_cast<char>(byte))) {
        case XmlParser::XmlError:
            LibraryLog(logFlag, "BurnConfig: xml parser error\n");
            return 1;
        case XmlParser::XmlStartTag:
            current = ConfigurationBurner::ElementFor(parser.Token());
            break;
        case XmlParser::XmlText:
            result = burner.SetElementValue(current, parser.Token());
            // Text is applied once per start tag; more text after a child element's end falls to
            // None and is ignored.
            current = ConfigurationBurner::None;
            if (result != 0) {
                LibraryLog(logFlag, "BurnConfig: failed to set element value\n");
                return result;
            }
            break;
        case XmlParser::XmlEndTag:
            // End tags of id and data leave the cell open, since both belong to the same AppCell.
            if (std::strcmp(parser.Token(), "AppCell") == 0)
                burner.EndCell();
            current = ConfigurationBurner::None;
            break;
        default:
            break;
        }
    }
    return burner.ApplyBootParams();
}
