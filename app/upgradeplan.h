#pragma once

#include "firmwarepackageinfo.h"

#include <QList>
#include <QString>

// One component of a launch, found in the package before anything is requested.
struct UpgradePlanItem {
    int row = -1;  // upgradeRows index
    const PackageRecord* record = nullptr;
    const PackageRecord* script = nullptr;  // Radio 1 only
    qint32 bytes = 0;                       // what it adds to the batch total
    bool dfuRoute = false;                  // Controller only
    const char* eventLabel = nullptr;       // the advanced page's launch event
};

// What an Upgrade button goes by, read off the window and the worker at the press.
struct UpgradeLaunchState {
    int usbCommsMode = 0;
    bool connected = false;
    bool packageLoaded = false;
    int workerModel = 0;  // the worker's model code: the Controller's route
    int windowModel = 0;  // the window's model code: what the wizard may offer
    QString deviceName;
    // By upgradeRows index: the "Upgrade?" box and the shown version cells.
    bool checked[8] = {};
    QString currentText[8];
    QString newText[8];
};

// The components to request, in request order, or why there is nothing to request.
struct UpgradePlan {
    QList<UpgradePlanItem> items;
    QString refusalTitle;
    QString refusalText;

    bool refused() const { return !refusalText.isEmpty(); }
};

// The advanced page: the ticked rows, each of which must be in the package.
UpgradePlan planAdvancedUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);
// The wizard: every row the model has whose shown versions differ, as far as the package has it.
UpgradePlan planWizardUpgrade(const UpgradeLaunchState& state, const FirmwarePackageInfo& info);
