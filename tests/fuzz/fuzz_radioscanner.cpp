// The radio answer scanner fed as the reads of one exchange: the first byte picks the
// command awaited and the reader, then each read is a length byte and its bytes.
#include "fuzzsupport.h"
#include "radioframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const quint8 mode = in.byte();
    // The bootloader start answer has its own form; make it likely.
    const quint8 expected = (mode & 0x80) ? quint8(RadioBootloaderStart) : in.byte();
    RadioAnswerScanner scanner(expected, mode & 1);
    qint64 fed = 0;
    int reads = 0;
    while (!in.atEnd() && reads < 64) {
        const QByteArray read = in.take(in.byte());
        // Each read in a buffer of its own size, so a look past it is seen.
        std::vector<quint8> buffer(read.begin(), read.end());
        const RadioAnswerScanner::Result result = scanner.feed(buffer.empty() ? nullptr : buffer.data(), int(buffer.size()));
        fed += read.size();
        ++reads;
        if (result == RadioAnswerScanner::NeedMore)
            continue;
        if (result == RadioAnswerScanner::Answer) {
            // No answer copy exceeds the bytes received, the declared length or the frame's limit.
            const QByteArray payload = scanner.payload();
            FUZZ_CHECK(payload.size() <= fed);
            FUZZ_CHECK(payload.size() <= scanner.declaredLength());
            FUZZ_CHECK(scanner.declaredLength() <= RadioMaxPayload);
        }
        break;
    }
    return 0;
}
