// The record parser reached through the layers: the fuzzer's bytes are the record
// stream, sent plain, compressed, encrypted with the default passphrase, and both.
#include "appsettings.h"
#include "firmwarepackage.h"
#include "fuzzsupport.h"

namespace {

// The application and scratch settings are set up before the first load, whose result the static
// keeps for later runs. With no passphrases in the list, value(0) gives an empty string.
QString defaultPassphrase()
{
    fuzz::ensureApplication();
    fuzz::useScratchSettings();
    static const QString first = loadPackagePassphrases().value(0);
    return first;
}

// Compression comes before encryption, so a reader has to decrypt first and then decompress. The
// six header bytes, "VQFP" and the two layer flags, stay plain in front of the body; with both
// flags 0 the body is the stream itself.
QByteArray package(int cipher, int compression, const QByteArray& stream, const QString& passphrase)
{
    QByteArray body = stream;
    if (compression) {
        QByteArray compressed;
        compressPayload(body, compressed);
        body = compressed;
    }
    if (cipher) {
        AesCipher aes;
        QByteArray secret = passphrase.toUtf8();
        QByteArray encrypted;
        FUZZ_CHECK(aes.init(secret, nullptr, 1) && aes.encrypt(body, encrypted));
        body = encrypted;
    }
    QByteArray out("VQFP");
    out.append(char(cipher));
    out.append(char(compression));
    return out + body;
}

bool sameRecords(const QList<PackageRecord>& a, const QList<PackageRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].data != b[i].data)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString passphrase = defaultPassphrase();
    const QByteArray stream(reinterpret_cast<const char*>(data), int(size));

    // This unlayered result is the baseline that every layered form below is compared with.
    QList<PackageRecord> plain;
    PackageError plainError = PackageError::None;
    const bool plainOpened = openFirmwarePackage(passphrase, package(0, 0, stream, passphrase), plain, &plainError);

    // The record parser on the bare stream agrees with the container.
    PackagePayload payload{stream};
    QList<PackageRecord> direct;
    const bool parsed = payload.parseRecords(direct);
    int counted = -1;
    if (payload.countRecords(counted) && parsed)
        FUZZ_CHECK(counted == direct.size());
    // Checked in one direction only: a refusal by the container demands nothing of the bare parse.
    if (plainOpened)
        FUZZ_CHECK(parsed && sameRecords(plain, direct));

    // Pairs are cipher, then compression: compressed only, encrypted only, then both.
    for (const auto& layers : {std::pair<int, int>{0, 1}, {1, 0}, {1, 1}}) {
        const QByteArray layered = package(layers.first, layers.second, stream, passphrase);
        // Seeding the list shows that a failed open leaves it as it was and a successful one
        // appends behind it.
        const PackageRecord earlier{1, QStringLiteral("earlier"), QByteArray("kept")};
        QList<PackageRecord> records{earlier};
        PackageError error = PackageError::None;
        const bool opened = openFirmwarePackage(passphrase, layered, records, &error);
        if (!opened) {
            FUZZ_CHECK(records.size() == 1 && records.first().data == earlier.data);
            FUZZ_CHECK(error != PackageError::None);
        } else {
            // Dropping the seeded record leaves just the package's own, ready to compare with the
            // baseline.
            records.removeFirst();
        }
        // A compressed form of a stream far larger than itself is held to the bound.
        if (layers.second && stream.size() > packagePayloadBound(layered.size())) {
            // Refusal is required here even if the plain form opened, so the comparison with the
            // baseline has to be skipped.
            FUZZ_CHECK(!opened);
            continue;
        }
        FUZZ_CHECK(opened == plainOpened);
        if (opened)
            FUZZ_CHECK(sameRecords(records, plain));
    }
    return 0;
}
