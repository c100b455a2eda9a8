// The update index as the network hands it over: the newest release of each kind,
// its address checked the way the window checks it, its version compared as numbers.
#include "firmwarepackageinfo.h"
#include "fuzzsupport.h"
#include "versioncompare.h"

#include <QUrl>

namespace {

int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

} // namespace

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
    const QByteArray index(reinterpret_cast<const char*>(data), int(size));
    const QString program = QStringLiteral("1.0.0");
    for (int package = -1; package <= 5; ++package) {
        // Its constructor reads two settings: made once, copied for each run.
        FirmwarePackageInfo info = prototype();
        info.latestVersion = QStringLiteral("before");
        FUZZ_CHECK(info.parseLatestRelease(index, package));
        // A kind the index does not know leaves nothing to follow.
        if (package < 0 || package > 4)
            FUZZ_CHECK(info.latestUrl.isEmpty() && info.latestVersion.isEmpty());
        const QUrl latest(info.latestUrl, QUrl::TolerantMode);
        Q_UNUSED(latest.scheme());

        // The comparison is an order: reversed it flips, with itself it is equal.
        for (const QString& other : {program, info.latestUrl}) {
            FUZZ_CHECK(sign(compareVersions(other, info.latestVersion)) == -sign(compareVersions(info.latestVersion, other)));
        }
        FUZZ_CHECK(compareVersions(info.latestVersion, info.latestVersion) == 0);
    }
    return 0;
}
