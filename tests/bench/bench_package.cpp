// Times openFirmwarePackage on a large AES+zlib package and reports its peak memory, and
// against the floor: the same package only decrypted and inflated, in the same chunks, into
// one new buffer of the payload's size, which any reader must fill (the reader's goal is at
// most 1.05 times that).
//   bench_package --write FILE   writes the package used by bench-package.sh
//   bench_package --bomb         a package of about 1 MB that inflates towards 1 GiB: how
//                                long and how much memory its refusal takes
//   bench_package [FILE]         opens FILE (or a package built in memory) three times
//   bench_package --once FILE    opens FILE once, then runs the floor once: for counting
//                                instructions, which stay the same under load (OpenSSL's
//                                first-use setup is paid before either). Each side alone:
//     valgrind --tool=callgrind --toggle-collect='openFirmwarePackage*' bench_package --once FILE
//     valgrind --tool=callgrind --toggle-collect='*decryptAndInflate*' bench_package --once FILE
//   and read the "totals:" line of each; bench-package.sh does this when valgrind is there.
#include "firmwarepackage.h"

#include "procmemory.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QtEndian>

#include <openssl/evp.h>

#include <malloc.h>
#include <time.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace {

const QString kPassphrase = QStringLiteral("mulbero");

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Microcontroller code: a small, skewed vocabulary of 16-bit words with random operands,
// so it compresses about as well as a real image does.
QByteArray codeLike(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    quint16 vocabulary[256];
    for (quint16& word : vocabulary)
        word = quint16(generator.generate());
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i + 1 < size; i += 2) {
        const quint32 r = generator.generate();
        // Mostly common words, sometimes a random operand.
        const quint16 word = (r & 7) == 0 ? quint16(r >> 16) : vocabulary[(r >> 8) & ((r & 8) ? 0xFF : 0x1F)];
        bytes[i] = char(word & 0xFF);
        bytes[i + 1] = char(word >> 8);
    }
    return bytes;
}

QList<PackageRecord> firmwareRecords()
{
    auto record = [](int id, const char* name, const QByteArray& data) {
        PackageRecord r;
        r.id = id;
        r.name = QString::fromLatin1(name);
        r.data = data;
        return r;
    };
    const QByteArray info = "{\"packagetype\":\"upgrade\",\"packageversion\":\"9.9.9\",\"packagedescription\":\"Bench\","
                            "\"1856,1857\":{\"@-Z\":{\"xmega\":{\"version\":\"1.0.7\",\"filename\":\"xmega.bin\"},"
                            "\"fpga\":{\"version\":\"2.3.0\",\"filename\":\"fpga.bin\"},"
                            "\"radio\":{\"version\":\"3.51.3\",\"filename\":\"radio.bin\"}}}}";
    const int MiB = 1024 * 1024;
    // Code, erased flash padding, an encrypted-looking radio image and an FPGA bitstream.
    return {record(1, "packageinfo.json", info),
            record(2, "xmega.bin", codeLike(6 * MiB, 2) + QByteArray(2 * MiB, '\xff')),
            record(3, "radio.bin", randomBytes(10 * MiB, 3)),
            record(4, "fpga.bin", randomBytes(14 * MiB, 4) + codeLike(4 * MiB, 5) + QByteArray(3 * MiB, '\0'))};
}

bool buildPackage(QByteArray& package)
{
    return buildFirmwarePackage(kPassphrase, firmwareRecords(), package, 1, 1);
}

// Sixty-four sound records of 16 MiB of zeros in one zlib stream, under AES.
bool buildBomb(QByteArray& package)
{
    const int MiB = 1024 * 1024;
    const QByteArray zeros(MiB, '\0');
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK)
        return false;
    QByteArray compressed;
    auto feed = [&](const QByteArray& bytes, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        z.avail_in = uInt(bytes.size());
        int result = Z_OK;
        do {
            unsigned char out[64 * 1024];
            z.next_out = out;
            z.avail_out = sizeof out;
            result = deflate(&z, flush);
            compressed.append(reinterpret_cast<const char*>(out), int(sizeof out - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    for (int id = 0; id < 64; ++id) {
        QByteArray head(8, '\0');
        qToLittleEndian<quint32>(quint32(16 * MiB), head.data());
        qToLittleEndian<quint16>(quint16(id), head.data() + 4);
        head[6] = 1;
        head[7] = 'x';
        quint32 checksum = updatePackageChecksum(0, head.constData(), head.size());
        feed(head, Z_NO_FLUSH);
        for (int i = 0; i < 16; ++i) {
            checksum = updatePackageChecksum(checksum, zeros.constData(), zeros.size());
            feed(zeros, Z_NO_FLUSH);
        }
        QByteArray tail(4, '\0');
        qToLittleEndian<quint32>(checksum, tail.data());
        feed(tail, Z_NO_FLUSH);
    }
    feed(QByteArray(), Z_FINISH);
    deflateEnd(&z);
    AesCipher cipher;
    QByteArray body;
    if (!cipher.init(kPassphrase.toUtf8(), nullptr, 1) || !cipher.encrypt(compressed, body))
        return false;
    package = QByteArrayLiteral("VQFP\x01\x01") + body;
    return true;
}

int bomb()
{
    QByteArray package;
    if (!buildBomb(package)) {
        std::fprintf(stderr, "could not build the package\n");
        return 1;
    }
    double worst = 0;
    qint64 worstPeakKb = -1;
    PackageError error = PackageError::None;
    for (int run = 0; run < 3; ++run) {
        QList<PackageRecord> records;
        malloc_trim(0);
        const bool peakKnown = procmemory::resetPeakRss();
        const qint64 baseKb = procmemory::statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const bool ok = openFirmwarePackage(kPassphrase, package, records, &error);
        worst = qMax(worst, timer.nsecsElapsed() / 1e9);
        if (peakKnown)
            worstPeakKb = qMax(worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
        if (ok) {
            std::fprintf(stderr, "the bomb opened\n");
            return 1;
        }
    }
    std::printf("bomb:         %lld bytes (%.2f MiB) inflating towards 1 GiB, payload bound %.0f MiB\n",
                static_cast<long long>(package.size()), package.size() / 1048576.0,
                packagePayloadBound(package.size()) / 1048576.0);
    std::printf("refused (%s), worst of 3: %.1f ms, peak extra resident memory %.1f MiB\n",
                packageErrorText(error), worst * 1e3, worstPeakKb / 1024.0);
    std::printf("worst_seconds=%.6f\n", worst);
    return 0;
}

// What any reader of the package must pay: AES-256-CBC through EVP and inflate into new
// memory of the payload's size, known beforehand. Returns the bytes inflated, or -1.
double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

qint64 decryptAndInflate(const QByteArray& package, qint64 payloadSize)
{
    unsigned char key[32];
    unsigned char iv[16];
    const QByteArray secret = kPassphrase.toUtf8();
    if (package.size() <= 6
        || EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), nullptr, reinterpret_cast<const unsigned char*>(secret.constData()),
                          secret.size(), 1, key, iv)
            != 32)
        return -1;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    z_stream z{};
    if (!context || EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) != 1 || inflateInit(&z) != Z_OK) {
        EVP_CIPHER_CTX_free(context);
        return -1;
    }
    constexpr int kChunk = 256 * 1024;
    static unsigned char plain[kChunk + 32];
    QByteArray payload(int(payloadSize), Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef*>(payload.data());
    z.avail_out = uInt(payload.size());
    const auto* in = reinterpret_cast<const unsigned char*>(package.constData()) + 6;
    qint64 left = package.size() - 6;
    int result = Z_OK;
    bool finished = false;
    while (result == Z_OK && !finished) {
        int produced = 0;
        if (left > 0) {
            const int take = int(qMin<qint64>(left, kChunk));
            EVP_DecryptUpdate(context, plain, &produced, in, take);
            in += take;
            left -= take;
        } else {
            EVP_DecryptFinal_ex(context, plain, &produced);
            finished = true;
        }
        z.next_in = plain;
        z.avail_in = uInt(produced);
        while (z.avail_in > 0 && result == Z_OK)
            result = inflate(&z, Z_NO_FLUSH);
    }
    const qint64 inflated = payload.size() - qint64(z.avail_out);
    inflateEnd(&z);
    EVP_CIPHER_CTX_free(context);
    return result == Z_STREAM_END ? inflated : -1;
}

bool readPackage(const QString& path, QByteArray& package)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "could not read %s\n", qPrintable(path));
        return false;
    }
    package = file.readAll();
    return true;
}

qint64 recordStreamSize(const QList<PackageRecord>& records)
{
    // Their bytes and 11 bytes of framing and the name each.
    qint64 size = 0;
    for (const PackageRecord& r : records)
        size += r.data.size() + 11 + r.name.toLatin1().size();
    return size;
}

int once(const QString& path)
{
    QByteArray package;
    if (!readPackage(path, package))
        return 1;
    // OpenSSL fetches its algorithms on first use; pay that here, outside both counts.
    QByteArray warm;
    if (!buildFirmwarePackage(kPassphrase, {PackageRecord()}, warm, 1, 1)) {
        std::fprintf(stderr, "could not build the package\n");
        return 1;
    }
    QList<PackageRecord> records;
    if (!openFirmwarePackage(kPassphrase, package, records)) {
        std::fprintf(stderr, "the package did not open\n");
        return 1;
    }
    const qint64 streamSize = recordStreamSize(records);
    records.clear();
    if (decryptAndInflate(package, streamSize) != streamSize) {
        std::fprintf(stderr, "the floor's decryption and inflation failed\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--bomb") == 0)
        return bomb();
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0)
        return once(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        QByteArray package;
        if (!buildPackage(package)) {
            std::fprintf(stderr, "could not build the package\n");
            return 1;
        }
        QFile file(QString::fromLocal8Bit(argv[2]));
        if (!file.open(QIODevice::WriteOnly) || file.write(package) != package.size() || !file.flush()) {
            std::fprintf(stderr, "could not write %s\n", argv[2]);
            return 1;
        }
        std::printf("wrote %lld bytes\n", static_cast<long long>(package.size()));
        return 0;
    }
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [--write FILE | --bomb | --once FILE | FILE]\n", argv[0]);
        return 2;
    }

    QByteArray package;
    if (argc == 2) {
        if (!readPackage(QString::fromLocal8Bit(argv[1]), package))
            return 1;
    } else if (!buildPackage(package)) {
        std::fprintf(stderr, "could not build the package\n");
        return 1;
    }

    double best = 1e9;
    qint64 payload = 0;
    qint64 worstPeakKb = -1;
    qint64 firstPeakKb = -1;
    for (int run = 0; run < 3; ++run) {
        QList<PackageRecord> records;
        // Start each run from live data only, so the mark measures this open.
        malloc_trim(0);
        const bool peakKnown = procmemory::resetPeakRss();
        const qint64 baseKb = procmemory::statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const bool ok = openFirmwarePackage(kPassphrase, package, records);
        const double seconds = timer.nsecsElapsed() / 1e9;
        const qint64 peakKb = peakKnown ? procmemory::statusKb("VmHWM:") - baseKb : -1;
        if (!ok) {
            std::fprintf(stderr, "the package did not open\n");
            return 1;
        }
        payload = 0;
        for (const PackageRecord& r : qAsConst(records))
            payload += r.data.size();
        best = qMin(best, seconds);
        if (run == 0)
            firstPeakKb = peakKb;
        worstPeakKb = qMax(worstPeakKb, peakKb);
    }

    qint64 streamSize = 0;
    {
        QList<PackageRecord> records;
        openFirmwarePackage(kPassphrase, package, records);
        streamSize = recordStreamSize(records);
    }
    // Open and floor in turns, so both see the same machine; CPU time, the page faults of
    // the new memory included.
    double floor = 1e9;
    double openCpu = 1e9;
    double floorCpu = 1e9;
    qint64 inflated = 0;
    for (int run = 0; run < 5; ++run) {
        {
            QList<PackageRecord> records;
            malloc_trim(0);
            const double start = cpuSeconds();
            openFirmwarePackage(kPassphrase, package, records);
            openCpu = qMin(openCpu, cpuSeconds() - start);
        }
        malloc_trim(0);
        QElapsedTimer timer;
        timer.start();
        const double start = cpuSeconds();
        inflated = decryptAndInflate(package, streamSize);
        floorCpu = qMin(floorCpu, cpuSeconds() - start);
        floor = qMin(floor, timer.nsecsElapsed() / 1e9);
    }
    if (inflated < 0) {
        std::fprintf(stderr, "the floor's decryption and inflation failed\n");
        return 1;
    }

    const double packageMiB = package.size() / 1048576.0;
    std::printf("package:      %lld bytes (%.1f MiB), records hold %lld bytes\n",
                static_cast<long long>(package.size()), packageMiB, static_cast<long long>(payload));
    std::printf("open, best of 3: %.1f ms, %.0f MiB/s of package, %.0f MiB/s of records\n", best * 1e3,
                packageMiB / best, payload / 1048576.0 / best);
    if (worstPeakKb >= 0) {
        std::printf("peak extra resident memory during open (VmHWM - VmRSS before, records included):\n");
        std::printf("  first run %.1f MiB, worst run %.1f MiB = %.2f x package size\n", firstPeakKb / 1024.0,
                    worstPeakKb / 1024.0, worstPeakKb * 1024.0 / package.size());
    } else {
        std::printf("peak memory: /proc/self/clear_refs not writable here\n");
    }
    std::printf("floor (EVP decrypt + inflate of %lld bytes into new memory), best of 5: %.1f ms\n",
                static_cast<long long>(inflated), floor * 1e3);
    std::printf("cpu, best of 5 in turns: open %.1f ms, floor %.1f ms; open / floor = %.3f (goal at most 1.05)\n",
                openCpu * 1e3, floorCpu * 1e3, openCpu / floorCpu);
    std::printf("best_seconds=%.6f\n", best);
    return 0;
}
