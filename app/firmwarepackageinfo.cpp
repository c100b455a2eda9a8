#include "firmwarepackageinfo.h"

#include "pylomodels.h"
#include "upgraderows.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QSettings>
#include <QUrl>
#include <QtAlgorithms>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

const char* const packageComponentKeys[ComponentCount] = {
    "fx3", "fpga", "xmega", "miranoapp", "miranomac", "miranodual", "miranostorage", "miranoappupgradestorage", "ble",
};

namespace {

// How each component appears in a supported model's lines, in line order.
struct LineFormat {
    PackageComponent component;
    const char* title;
    const char* presentEnd;
    const char* missingEnd;
};

const LineFormat lineFormats[] = {
    {ComponentXmega, "( Controller: ", " )", " - No File! )"},
    {ComponentFpga, "( Video Processor: ", " )", " - No File! )"},
    {ComponentFx3, "( USB Driver: ", " )", " - No File! )"},
    {ComponentMiranoApp, "( Radio 1: ", ")", " - No File!"},
    {ComponentMiranoMac, "( Radio 2: ", " )", " - No File! )"},
    {ComponentMiranoDual, "( Radio: ", ")", " - No File!"},
    {ComponentMiranoStorage, "( Storage: ", " )", " - No File! )"},
    {ComponentMiranoAppUpgradeStorage, "( Radio 1 Storage: ", " )", " - No File! )"},
    {ComponentBle, "( BLE: ", " )", " - No File! )"},
};
static_assert(std::size(lineFormats) == ComponentCount, "one line format per component");

constexpr int revisionLetterFirst = 64; // '@', revision 0
constexpr int revisionLetterLast = 90;  // 'Z', revision 26

// The member's top-level object; empty, with the reason, when there is none to read.
QJsonObject topLevelObject(const QByteArray& json, PackageInfoError* error = nullptr)
{
    PackageInfoError reason = PackageInfoError::None;
    QJsonObject object;
    if (json.size() > kMaxPackageInfoBytes) {
        reason = PackageInfoError::TooLarge;
    } else {
        QJsonParseError parse;
        const QJsonDocument document = QJsonDocument::fromJson(json, &parse);
        if (parse.error != QJsonParseError::NoError)
            reason = PackageInfoError::NotJson;
        else if (!document.isObject())
            reason = PackageInfoError::NotAnObject;
        else
            object = document.object();
    }
    if (error)
        *error = reason;
    return object;
}

// The character code of a revision letter after upper-casing, or -1.
int revisionLetter(QChar c)
{
    const int code = c.toUpper().unicode();
    return (code >= revisionLetterFirst && code <= revisionLetterLast) ? code : -1;
}

// The revision range a revision key names, as letter codes; false for a void key.
bool revisionKeyRange(const QString& key, int& from, int& to)
{
    if (key.size() == 1) {
        from = to = revisionLetter(key.at(0));
    } else if (key.size() == 3) {
        from = revisionLetter(key.at(0));
        to = revisionLetter(key.at(2));
    } else {
        return false;
    }
    return from >= 0 && to >= 0;
}

// Calls `use` with each model code a model key lists, in order; parts that are not
// decimal integers drop out. Reads the key in place: a key may list many thousand codes.
template <typename Use>
void forEachModelCode(const QString& key, Use use)
{
    int start = 0;
    for (;;) {
        const int comma = key.indexOf(QLatin1Char(','), start);
        bool ok = false;
        const int code = key.midRef(start, comma < 0 ? -1 : comma - start).trimmed().toInt(&ok, 10);
        if (ok)
            use(code);
        if (comma < 0)
            return;
        start = comma + 1;
    }
}

// The position of a code among the units a package may list, or -1. They are in
// ascending order, so membership is a binary search.
int packageModelIndex(int model)
{
    const auto& codes = knownModelCodes();
    const auto it = std::lower_bound(codes.begin(), codes.end(), model);
    return (it != codes.end() && *it == model) ? int(it - codes.begin()) : -1;
}

constexpr int revisionCount = revisionLetterLast - revisionLetterFirst + 1;
constexpr int rangeCount = revisionCount * revisionCount;

int rangeIndex(int from, int to)
{
    return (from - revisionLetterFirst) * revisionCount + (to - revisionLetterFirst);
}

// Revision ranges, one bit each, so a model's new ranges under a key are found a word at a time.
struct RangeSet {
    std::array<quint64, (rangeCount + 63) / 64> words{};

    bool contains(int range) const { return (words[size_t(range / 64)] >> (range % 64)) & 1u; }
    void insert(int range) { words[size_t(range / 64)] |= quint64(1) << (range % 64); }
};

// A revision key of a model object that names a range no earlier key of that object named.
struct RevisionListing {
    int from = 0;
    int to = 0;
    QJsonValue offered;
    QStringList lines;
    bool linesBuilt = false;
};

// The names of the members that hold data: what findPackageFile would find, looked up
// without walking the list for each component of each entry.
QSet<QString> membersWithData(const QList<PackageRecord>& files)
{
    QSet<QString> names;
    for (const PackageRecord& record : files) {
        if (!record.data.isEmpty())
            names.insert(record.name);
    }
    return names;
}

QString componentString(const QJsonObject& component, const char* key)
{
    return component.value(QLatin1String(key)).toString();
}

// One line per component that a revision key offers with a version, in line order.
QStringList offeredLines(const QJsonObject& offered, const QSet<QString>& members)
{
    QStringList lines;
    for (const LineFormat& format : lineFormats) {
        const QJsonObject component = offered.value(QLatin1String(packageComponentKeys[format.component])).toObject();
        const QString version = componentString(component, "version");
        if (version.isEmpty())
            continue;
        const bool present = members.contains(componentString(component, "filename"));
        lines.append(QLatin1String(format.title) + version
                     + QLatin1String(present ? format.presentEnd : format.missingEnd));
    }
    return lines;
}

// An address from the settings, when it is an http or https address with a host.
QString addressSetting(const char* key, const QString& fallback)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QUrl url(settings.value(QLatin1String(key)).toString(), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        return url.toString();
    return fallback;
}

} // namespace

FirmwarePackageInfo::FirmwarePackageInfo()
    : updateIndexUrl(addressSetting("UpdateIndexUrl", QStringLiteral("http://update.vantrel.example/json/?v=2")))
    , downloadsPageUrl(addressSetting("DownloadsPageUrl", QStringLiteral("http://www.vantrel.example/pages/downloads#vireo")))
{
    setDeviceNotConnected();
    clearPackageInfo();
}

void FirmwarePackageInfo::clearPackageInfo()
{
    packageVersion.clear();
    // The components with a row; a script that goes with another's image has none, and follows the image.
    for (const UpgradeComponent& c : UpgradeComponents)
        components[c.component].version.clear();
}

const PackageRecord* FirmwarePackageInfo::findPackageFile(const QString& name) const
{
    for (const PackageRecord& record : packageFiles) {
        if (record.name == name && !record.data.isEmpty())
            return &record;
    }
    return nullptr;
}

bool packageInfoWithinBound(const QList<PackageRecord>& records)
{
    for (const PackageRecord& record : records) {
        if (record.name == QLatin1String("packageinfo.json") && !record.data.isEmpty())
            return record.data.size() <= kMaxPackageInfoBytes;
    }
    return true;
}

const char* packageInfoErrorText(PackageInfoError error)
{
    switch (error) {
    case PackageInfoError::None:
        return "no error";
    case PackageInfoError::NoMember:
        return "no packageinfo.json";
    case PackageInfoError::TooLarge:
        return "packageinfo.json over the size limit";
    case PackageInfoError::NotJson:
        return "packageinfo.json is not JSON";
    case PackageInfoError::NotAnObject:
        return "packageinfo.json is not a JSON object";
    case PackageInfoError::NoPackageType:
        return "packageinfo.json has no packagetype";
    case PackageInfoError::TypeNotText:
        return "packagetype is not a string";
    case PackageInfoError::NotUpgrade:
        return "packagetype is not upgrade";
    }
    return "unknown error";
}

bool FirmwarePackageInfo::parsePackageInfo(const QByteArray& json, PackageInfoError* error)
{
    PackageInfoError reason = PackageInfoError::None;
    const QJsonObject info = topLevelObject(json, &reason);
    supportedModels.clear();
    const QJsonValue type = info.value(QStringLiteral("packagetype"));
    packageType = type.toString();
    if (packageType.toLower() != QLatin1String("upgrade")) {
        if (error) {
            if (reason == PackageInfoError::None)
                reason = type.isUndefined() ? PackageInfoError::NoPackageType
                    : !type.isString()      ? PackageInfoError::TypeNotText
                                            : PackageInfoError::NotUpgrade;
            *error = reason;
        }
        return false;
    }
    if (error)
        *error = PackageInfoError::None;
    packageVersion = info.value(QStringLiteral("packageversion")).toString();
    packageDescription = info.value(QStringLiteral("packagedescription")).toString();

    // A model and revision range gets one entry, from its first listing in key order, so
    // a code listed again and again costs its text and no more.
    const QSet<QString> members = membersWithData(packageFiles);
    const size_t knownModels = knownModelCodes().size();
    std::vector<RangeSet> listed(knownModels);
    // The models of the key in hand; set while its codes are read, cleared again after.
    std::vector<bool> codesOfKey(knownModels);
    std::vector<RevisionListing> listings;
    std::array<int, rangeCount> listingOfRange{};
    std::vector<int> fresh;
    // QJsonObject keeps its keys sorted, and that order decides the order of the entries.
    for (auto modelIt = info.constBegin(); modelIt != info.constEnd(); ++modelIt) {
        if (modelIt.value().isNull())
            continue;
        std::vector<int> models;
        forEachModelCode(modelIt.key(), [&](int code) {
            const int index = packageModelIndex(code);
            if (index >= 0 && !codesOfKey[size_t(index)]) {
                codesOfKey[size_t(index)] = true;
                models.push_back(index);
            }
        });
        for (int index : models)
            codesOfKey[size_t(index)] = false;
        if (models.empty())
            continue;

        listings.clear();
        RangeSet rangesOfKey;
        const QJsonObject revisions = modelIt.value().toObject();
        for (auto revIt = revisions.constBegin(); revIt != revisions.constEnd(); ++revIt) {
            int from = 0;
            int to = 0;
            if (!revisionKeyRange(revIt.key(), from, to) || rangesOfKey.contains(rangeIndex(from, to)))
                continue;
            rangesOfKey.insert(rangeIndex(from, to));
            listingOfRange[size_t(rangeIndex(from, to))] = int(listings.size());
            listings.push_back(RevisionListing{from, to, revIt.value(), {}, false});
        }

        for (int index : models) {
            // The ranges this key is the first to list for the model, in the key's order.
            fresh.clear();
            RangeSet& seen = listed[size_t(index)];
            for (size_t w = 0; w < seen.words.size(); ++w) {
                quint64 bits = rangesOfKey.words[w] & ~seen.words[w];
                seen.words[w] |= bits;
                for (; bits != 0; bits &= bits - 1)
                    fresh.push_back(listingOfRange[w * 64 + qCountTrailingZeroBits(bits)]);
            }
            std::sort(fresh.begin(), fresh.end());
            for (int position : fresh) {
                RevisionListing& listing = listings[size_t(position)];
                // Built once, shared by every model the key lists.
                if (!listing.linesBuilt) {
                    listing.lines = offeredLines(listing.offered.toObject(), members);
                    listing.linesBuilt = true;
                }
                SupportedModel entry;
                entry.model = knownModelCodes()[size_t(index)];
                entry.revFrom = quint8(listing.from - revisionLetterFirst);
                entry.revTo = quint8(listing.to - revisionLetterFirst);
                entry.lines = listing.lines;
                supportedModels.append(entry);
            }
        }
    }
    return true;
}

void FirmwarePackageInfo::selectComponentsForDevice(const QByteArray& packageInfoJson, int model, quint8 revision)
{
    const QJsonObject info = topLevelObject(packageInfoJson);
    // Revisions above 26 give codes past 'Z' that no key matches.
    const int letter = int(revision) + revisionLetterFirst;
    bool settled[ComponentCount] = {};
    const QSet<QString> members = membersWithData(packageFiles);

    for (auto modelIt = info.constBegin(); modelIt != info.constEnd(); ++modelIt) {
        // A second listing of the model in one key would choose the same again.
        bool listsModel = false;
        forEachModelCode(modelIt.key(), [&](int code) { listsModel = listsModel || code == model; });
        if (!listsModel || modelIt.value().isNull())
            continue;
        const QJsonObject revisions = modelIt.value().toObject();
        auto match = revisions.constBegin();
        for (; match != revisions.constEnd(); ++match) {
            int from = 0;
            int to = 0;
            if (revisionKeyRange(match.key(), from, to) && from <= letter && letter <= to)
                break;
        }
        if (match == revisions.constEnd())
            continue;

        const QJsonObject offered = match.value().toObject();
        for (int c = 0; c < ComponentCount; ++c) {
            if (settled[c])
                continue;
            PackageComponentInfo& target = components[c];
            const QJsonObject component = offered.value(QLatin1String(packageComponentKeys[c])).toObject();
            target.version = componentString(component, "version");
            target.fileName = componentString(component, "filename");
            if (members.contains(target.fileName)) {
                settled[c] = true;
            } else if (c == ComponentXmega) {
                // A controller version without its image is never offered; a later entry may have it.
                target.version.clear();
                target.fileName.clear();
            } else if (target.version.isEmpty()) {
                target.fileName.clear();
            } else {
                // The version still shows, so the user sees what the package lacks.
                settled[c] = true;
            }
        }
    }
}

bool FirmwarePackageInfo::isSupportedNewGenModel(int model, quint8 revision) const
{
    if (!modelFeatures(model).newGenPackage)
        return false;
    return std::any_of(supportedModels.cbegin(), supportedModels.cend(), [&](const SupportedModel& entry) {
        return entry.model == model && entry.revFrom <= revision && revision <= entry.revTo;
    });
}

bool isPackageModelId(int model)
{
    return packageModelIndex(model) >= 0;
}

bool FirmwarePackageInfo::parseLatestRelease(const QByteArray& index, int package)
{
    const QJsonObject editions = QJsonDocument::fromJson(index).object().value(QStringLiteral("vireo")).toObject();
    static const char* const keys[] = {"qsguide", "firmware", "firmware", "vireo-manager-win", "vireo-manager-osx"};
    const QJsonObject entry = (package >= 0 && package <= 4)
        ? editions.value(QLatin1String(keys[package])).toObject()
        : QJsonObject();
    const QJsonObject latest = entry.value(QStringLiteral("latest")).toObject();
    latestVersion = latest.value(QStringLiteral("version")).toString();
    latestUrl = latest.value(QStringLiteral("url")).toString();
    return true;
}

void FirmwarePackageInfo::setDeviceState(const QString& text)
{
    deviceType = text;
    serialNumber = text;
    // A component whose version the unit does not report reads "N/A".
    for (const UpgradeComponent& c : UpgradeComponents)
        components[c.component].currentVersion = c.readVersion ? text : QStringLiteral("N/A");
}

void FirmwarePackageInfo::setDeviceNotConnected()
{
    setDeviceState(QStringLiteral("...not connected..."));
}

void FirmwarePackageInfo::setDeviceRetrieving()
{
    setDeviceState(QStringLiteral("...retrieving..."));
}

FirmwarePackageInfo& firmwarePackageInfo()
{
    static FirmwarePackageInfo info;
    return info;
}
