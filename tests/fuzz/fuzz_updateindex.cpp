// The update index as the network hands it over: the newest release of each kind,
// its address checked the way the window checks it, its version compared as numbers.
// The input is also read as two version texts: compared against a plain split of them,
// and again behind a long run of dots, which must not change the order.
#include "firmwarepackageinfo.h"
#include "fuzzsupport.h"
#include "versioncompare.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// A part as toULongLong reads it, but one too large for 64 bits reads as the largest.
qulonglong referencePart(const QString& part)
{
    const QString trimmed = part.trimmed();
    bool ok = false;
    const qulonglong value = trimmed.toULongLong(&ok);
    if (ok)
        return value;
    // Refused: a plain number can only have been too large.
    const QStringView digits = trimmed.startsWith(QLatin1Char('+')) ? QStringView(trimmed).mid(1) : QStringView(trimmed);
    const bool number = !digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    return number ? std::numeric_limits<qulonglong>::max() : 0;
}

// The comparison done the plain way, by splitting: fine for the short texts it is given.
int referenceCompare(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (int i = 0; i < qMax(left.size(), right.size()); ++i) {
        const qulonglong l = referencePart(left.value(i));
        const qulonglong r = referencePart(right.value(i));
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

// The four parts that decide whether two Radio 2 versions differ, by splitting.
bool referenceRadioMacDiffer(const QString& current, const QString& next)
{
    const QStringList a = current.split(QLatin1Char('.'));
    const QStringList b = next.split(QLatin1Char('.'));
    if (a.size() < 3 || b.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (a.at(i) != b.at(i))
            return true;
    }
    return a.size() >= 4 && b.size() >= 4 && a.at(3) != b.at(3);
}

void checkVersionTexts(const QByteArray& input)
{
    // Two texts: the input split at its first NUL byte, or in half.
    int cut = input.indexOf('\0');
    const int rest = cut < 0 ? input.size() / 2 : cut + 1;
    if (cut < 0)
        cut = rest;
    const QString a = QString::fromUtf8(input.left(cut));
    const QString b = QString::fromUtf8(input.mid(rest));
    const int order = sign(compareVersions(a, b));
    FUZZ_CHECK(order == sign(referenceCompare(a, b)));
    FUZZ_CHECK(order == -sign(compareVersions(b, a)));
    FUZZ_CHECK(radioMacVersionsDiffer(a, b) == referenceRadioMacDiffer(a, b));

    // Behind the same run of dots both keep their order; after it they gain only zeros.
    static const QString dots(16 * 1024, QLatin1Char('.'));
    FUZZ_CHECK(sign(compareVersions(dots + a, dots + b)) == order);
    FUZZ_CHECK(compareVersions(a + dots, a) == 0);
    const QString three = QStringLiteral("...");
    FUZZ_CHECK(radioMacVersionsDiffer(a + dots, b + dots) == referenceRadioMacDiffer(a + three, b + three));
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
    checkVersionTexts(index);
    return 0;
}
