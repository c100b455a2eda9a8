// "packageinfo.json" as a package carries it: the record of what the package offers,
// then the choice of components for a unit it names.
#include "firmwarepackageinfo.h"
#include "fuzzsupport.h"

#include <QSet>

namespace {

const FirmwarePackageInfo& prototype()
{
    static const FirmwarePackageInfo info = [] {
        fuzz::ensureApplication();
        fuzz::useScratchSettings();
        return FirmwarePackageInfo();
    }();
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), int(size));
    // Its constructor reads two settings: made once, copied for each run.
    FirmwarePackageInfo info = prototype();
    // Two members the seeds name, so both a present and a missing image are seen.
    info.packageFiles.append(PackageRecord{1, QStringLiteral("xmega.bin"), QByteArray("x")});
    info.packageFiles.append(PackageRecord{2, QStringLiteral("fpga.bin"), QByteArray("f")});
    info.supportedModels.append(SupportedModel{});

    PackageInfoError error = PackageInfoError::None;
    const bool accepted = info.parsePackageInfo(json, &error);
    FUZZ_CHECK(accepted == (error == PackageInfoError::None));
    if (!accepted) {
        FUZZ_CHECK(info.supportedModels.isEmpty());
        return 0;
    }
    FUZZ_CHECK(info.packageType.toLower() == QLatin1String("upgrade"));
    // A model and revision range has one entry however often the member lists it.
    QSet<qint64> listed;
    for (const SupportedModel& entry : info.supportedModels) {
        FUZZ_CHECK(isPackageModelId(entry.model));
        FUZZ_CHECK(entry.revFrom <= 26 && entry.revTo <= 26);
        FUZZ_CHECK(entry.lines.size() <= ComponentCount);
        const qint64 range = qint64(entry.model) << 16 | entry.revFrom << 8 | entry.revTo;
        FUZZ_CHECK(!listed.contains(range));
        listed.insert(range);
    }

    // Each unit the package names gets components; a controller version is never
    // offered without its image, and a file name never without a version or image.
    const int units = qMin(info.supportedModels.size(), 4);
    for (int u = 0; u < units; ++u) {
        const SupportedModel entry = info.supportedModels.at(u);
        info.selectComponentsForDevice(json, entry.model, entry.revFrom);
        for (int c = 0; c < ComponentCount; ++c) {
            const PackageComponentInfo& component = info.components[c];
            const bool present = info.findPackageFile(component.fileName) != nullptr;
            if (c == ComponentXmega && !component.version.isEmpty())
                FUZZ_CHECK(present);
            if (!component.fileName.isEmpty())
                FUZZ_CHECK(present || !component.version.isEmpty());
        }
    }
    return 0;
}
