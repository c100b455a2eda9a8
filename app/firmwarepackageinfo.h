#pragma once

#include "firmwarepackage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One firmware component: what the loaded package offers and what the unit runs.
struct PackageComponentInfo {
    QString version;
    QString fileName;
    QString currentVersion;
};

// The nine components, in this order everywhere.
enum PackageComponent {
    ComponentFx3 = 0,
    ComponentFpga,
    ComponentXmega,
    ComponentMiranoApp,
    ComponentMiranoMac,
    ComponentMiranoDual,
    ComponentMiranoStorage,
    ComponentMiranoAppUpgradeStorage,
    ComponentBle,
    ComponentCount
};

// Why "packageinfo.json" was refused, for the debug log.
enum class PackageInfoError {
    None,
    NoMember,        // the package has no "packageinfo.json" with data
    TooLarge,        // past kMaxPackageInfoBytes
    NotJson,
    NotAnObject,
    NoPackageType,   // no "packagetype" key
    TypeNotText,     // "packagetype" is not a string
    NotUpgrade,      // "packagetype" is another word than "upgrade"
};
const char* packageInfoErrorText(PackageInfoError error);

// A model code and revision range that the loaded package serves, with one line per
// component it offers.
struct SupportedModel {
    qint32 model = 0;
    quint8 revFrom = 0;
    quint8 revTo = 0;
    QStringList lines;
};

// The process-wide record of the attached unit's texts and the loaded package.
struct FirmwarePackageInfo {
    // Settings "UpdateIndexUrl" and "DownloadsPageUrl" (organisation "Vantrel",
    // application "Vantrel Fernwheel", group "Settings") point these elsewhere.
    QString updateIndexUrl;
    QString downloadsPageUrl;
    QString latestUrl;
    QString packageVersion;
    QString packageDescription;
    QString packageType;
    QString latestVersion;
    QString deviceType = QStringLiteral("...not connected...");
    QString serialNumber = QStringLiteral("...not connected...");
    PackageComponentInfo components[ComponentCount];
    // Records stay where they are while the list is unchanged: an upgrade reads
    // their bytes through pointers.
    QList<PackageRecord> packageFiles;
    QList<SupportedModel> supportedModels;

    FirmwarePackageInfo();
    void setDeviceNotConnected();
    void setDeviceRetrieving();
    void clearPackageInfo();
    // Reads the newest release of `package` (a DM_PACKAGE) from the update index.
    bool parseLatestRelease(const QByteArray& json, int package);
    // The first record of that exact name with data, or null.
    const PackageRecord* findPackageFile(const QString& name) const;
    // True when the package type is "upgrade"; fills the supported models. Otherwise
    // `error`, when given, says why not.
    bool parsePackageInfo(const QByteArray& json, PackageInfoError* error = nullptr);
    void selectComponentsForDevice(const QByteArray& packageInfoJson, int model, quint8 revision);
    bool isSupportedNewGenModel(int model, quint8 revision) const;

private:
    void setDeviceState(const QString& text);
};

// "packageinfo.json" is a few kilobytes; one past this bound is not parsed, and the
// package that carries it is refused as broken.
constexpr int kMaxPackageInfoBytes = 1 << 20;
// False when the package's "packageinfo.json" (the member findPackageFile finds) is past the bound.
bool packageInfoWithinBound(const QList<PackageRecord>& records);

// The component keys of "packageinfo.json", by PackageComponent.
extern const char* const packageComponentKeys[ComponentCount];
// Model codes accepted as model keys of "packageinfo.json".
bool isPackageModelId(int model);

FirmwarePackageInfo& firmwarePackageInfo();
