// The package container as a file hands it over: any bytes, any layer flags.
#include "firmwarepackage.h"
#include "fuzzsupport.h"

namespace {

const QString Passphrase = QStringLiteral("fuzz");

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
    const QByteArray package(reinterpret_cast<const char*>(data), int(size));
    // A list the caller filled before must keep its record whatever the package holds.
    const PackageRecord earlier{7, QStringLiteral("earlier"), QByteArray("kept")};
    QList<PackageRecord> records{earlier};
    PackageError error = PackageError::None;
    const bool opened = openFirmwarePackage(Passphrase, package, records, &error);
    FUZZ_CHECK(records.size() >= 1);
    FUZZ_CHECK(records.first().id == earlier.id && records.first().data == earlier.data);
    if (!opened) {
        FUZZ_CHECK(records.size() == 1);
        FUZZ_CHECK(error != PackageError::None);
        return 0;
    }
    FUZZ_CHECK(error == PackageError::None);
    records.removeFirst();
    FUZZ_CHECK(!records.isEmpty() && records.size() <= kMaxPackageRecords);
    qint64 payload = 0;
    bool storable = true;
    for (const PackageRecord& record : records) {
        FUZZ_CHECK(record.id >= 0 && record.id <= 0xFFFF);
        payload += record.data.size();
        // A name that was not UTF-8 grows when it is written again.
        storable = storable && record.name.toUtf8().size() <= 255;
    }
    FUZZ_CHECK(payload <= packagePayloadBound(package.size()));
    if (!storable)
        return 0;

    // What opened, written again in the plain form, opens to the same records.
    QByteArray rebuilt;
    FUZZ_CHECK(buildFirmwarePackage(Passphrase, records, rebuilt, 0, 0));
    QList<PackageRecord> again;
    FUZZ_CHECK(openFirmwarePackage(Passphrase, rebuilt, again));
    FUZZ_CHECK(sameRecords(records, again));
    return 0;
}
