// A LUT file as the user picks it: the first byte chooses the extension (the six the
// reader knows) and the unit's LUT size, the rest is the file. With the first byte's
// top bit set the rest is written again and again until the file passes the reader's
// 64 KiB line limit, so lines longer than the limit are reached within -max_len.
#include "fuzzsupport.h"
#include "lutreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const extensions[] = {"dat", "3dl", "cube", "lut", "m3d", "mga"};
    // Sizes the unit may ask for, and two it may not.
    static const quint8 sizes[] = {17, 2, 5, 9, 33, 49, 0, 50};
    static const QString folder = [] {
        fuzz::ensureApplication();
        const QString path = QDir::tempPath() + QStringLiteral("/fernwheel-fuzz-lut-%1").arg(QCoreApplication::applicationPid());
        QDir().mkpath(path);
        return path;
    }();
    // Past the line limit even once a byte-order mark is skipped.
    constexpr qint64 kPastLineLimit = 64 * 1024 + 4;
    if (size < 1)
        return 0;
    const int selector = data[0] & 0x7F;
    const bool repeat = (data[0] & 0x80) != 0 && size > 1;
    const QString path = folder + QStringLiteral("/lut.") + QLatin1String(extensions[selector % 6]);
    const quint8 hardwareSize = sizes[(selector / 6) % 8];
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        qint64 written = 0;
        do {
            FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1)) == qint64(size - 1));
            written += qint64(size - 1);
        } while (repeat && written < kPastLineLimit);
    }

    // Exactly the bytes the caller must provide, so a write past them is seen.
    const size_t capacity = size_t(hardwareSize) * hardwareSize * hardwareSize * 4;
    std::vector<quint8> packed(capacity, 0x5A);
    quint8 fileSize = 0xEE;
    int byteCount = -12345;
    const bool loaded = loadLutFile(path, hardwareSize, fileSize, byteCount, packed.empty() ? nullptr : packed.data());
    if (!loaded) {
        // Written only on success.
        FUZZ_CHECK(fileSize == 0xEE && byteCount == -12345);
        for (quint8 b : packed)
            FUZZ_CHECK(b == 0x5A);
    } else {
        // Size 0 asks for the file's size only: success with nothing written.
        FUZZ_CHECK(hardwareSize == 0 || (hardwareSize >= 2 && hardwareSize < 50));
        FUZZ_CHECK(hardwareSize != 0 || byteCount == 0);
        FUZZ_CHECK(byteCount >= 0 && size_t(byteCount) <= capacity);
        FUZZ_CHECK(fileSize >= 2 && fileSize <= kLutCubeMaxSize);
    }
    QFile::remove(path);
    return 0;
}
