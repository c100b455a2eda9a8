// A LUT file's bytes as the user picks them: the first byte chooses the format (by the
// extensions the reader knows) and the unit's LUT size, the rest is the file. With the
// first byte's top bit set the rest is repeated until it passes the reader's 64 KiB
// line limit, so lines longer than the limit are reached within -max_len.
#include "fuzzsupport.h"
#include "lutreader.h"
#include "lutseed.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Quiets the parser's progress lines.
    fuzz::ensureApplication();
    // Past the line limit even once a byte-order mark is skipped.
    constexpr int kPastLineLimit = 64 * 1024 + 4;
    if (size < 1)
        return 0;
    const LutSeedChoice choice = lutSeedChoice(data[0]);
    if (!choice.file)
        return 0;
    const bool repeat = choice.repeat && size > 1;
    const LutFormat format = choice.file->format;
    const int hardwareSize = choice.hardwareSize;
    const QByteArray once(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QByteArray bytes = once;
    while (repeat && bytes.size() < kPastLineLimit)
        bytes += once;

    const LutParse result = parseLut(bytes, format, hardwareSize);
    if (result.fault != LutFault::None) {
        // A refusal carries no LUT.
        FUZZ_CHECK(result.fileSize == 0 && result.byteCount == 0 && result.packed.isEmpty());
        FUZZ_CHECK((result.fault == LutFault::HardwareSize) == (hardwareSize == 50));
    } else {
        // Size 0 asks for the file's size only: success with nothing packed.
        FUZZ_CHECK(hardwareSize == 0 || (hardwareSize >= 2 && hardwareSize < 50));
        FUZZ_CHECK(result.byteCount == hardwareSize * hardwareSize * hardwareSize * 4);
        FUZZ_CHECK(result.packed.size() == result.byteCount);
        FUZZ_CHECK(result.fileSize >= 2 && result.fileSize <= kLutCubeMaxSize);
    }
    return 0;
}
