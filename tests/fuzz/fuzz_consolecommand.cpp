// The developer console's text commands, as typed.
#include "consolecommand.h"
#include "fuzzsupport.h"

// Checks properties that must hold for whatever is typed, since no expected result is known for a
// random line. Bytes that are not valid UTF-8 become replacement characters first, so the parser
// is compared with the decoded text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const ConsoleCommand c = parseConsoleCommand(text);
    FUZZ_CHECK(c.line == text);
    if (c.keyword == ConsoleKeyword::Unrecognized)
        FUZZ_CHECK(!c.ok());
    FUZZ_CHECK(c.osdName.isEmpty() || c.osdName.size() == OsdNameSize);
    // A name fills its whole fixed field, and the last byte must be zero, which leaves at most
    // OsdNameSize - 1 bytes for the text.
    if (!c.osdName.isEmpty())
        FUZZ_CHECK(c.osdName.at(OsdNameSize - 1) == '\0');
    if (c.ok() && c.write && (c.keyword == ConsoleKeyword::Storage || c.keyword == ConsoleKeyword::StorageRx2Tx))
        FUZZ_CHECK(!c.bytes.isEmpty());
    if (c.keyword == ConsoleKeyword::StorageRx2Tx) {
        for (quint16 cell : c.targets)
            FUZZ_CHECK(cell <= 255);
        if (c.write)
            FUZZ_CHECK(c.target <= 255);
    }
    // The same line parses the same way again: the parser keeps nothing between lines.
    const ConsoleCommand again = parseConsoleCommand(text);
    FUZZ_CHECK(again.keyword == c.keyword && again.result == c.result && again.bytes == c.bytes
               && again.targets == c.targets && again.osdName == c.osdName);
    // Run only to reach the text lookup with whatever result the input gave; the text itself is
    // not checked.
    Q_UNUSED(consoleParseResultText(c.result));
    return 0;
}
