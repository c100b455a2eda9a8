#pragma once

// Indexes that the main window's form fixes: the pages of its stacked widgets, the
// places of its tabs, and the rows and columns of the upgrade table. The form
// builds them in this order; the code selects them by these names.

namespace PairingPage {
enum : int {
    FirstGenReceiver = 0,    // pairingStackPageRx
    Pylo2000Transmitter = 1, // pairingStackedPageTx
    FirstGenTransmitter = 2, // pairingStackedPageUseRx: pairing starts from the receiver
    SecondGen = 3,           // pairingStackedPageNextGen
    Pylo2000Receiver = 4,    // pairingStackedPageOld2KRx
    AwaitingInfo = 5,        // pairingStackedPageAwaitingInfo
    PleaseConnect = 6,       // pairingStackedPagePleaseConnect
    NoPairing = 7,           // pairingStackedPageNoPairing
    ThirdGen = 8,            // pairingStackedGenericPageNewGen: wired or wireless pairing
    WiredPairing = 9,        // wiredPairingPage
    ThirdGenWireless = 10,   // pairingStackedPageNewGen
    FourK = 11,              // pairingStackedGenericPagePylo4K
    NoUnit = 12,             // page: no unit, or a unit without a pairing page
};
}

namespace UpgradePage {
enum : int {
    Advanced = 0,      // advancedUpdatePage: the component table
    WizardLoad = 1,    // wizardUpgradePage1: load a package, read its notes
    WizardUpgrade = 2, // wizardUpgradePage2: the unit's firmware and its Upgrade button
};
}

// Tabs of pyloOptionsTabs. Pairing and Settings keep their places; the tabs that
// come and go are put back at the place given, counted among the tabs shown then.
namespace MainTab {
enum : int {
    Pairing = 0,
    Settings = 1,
    PairingInsert = 1,
    SettingsInsert = 1,
    ColorProcessingInsert = 2,
    ScreenControlsInsert = 3, // after Upgrade once Color Processing has gone
    LogsInsert = 7,           // past the last tab: appended
};
}

// The model lists s1_modelComboBox and s2_modelComboBox.
namespace PackageChoice {
enum : int {
    FourK = 0,
    Standard = 1,
};
}

// Rows and columns of tableWidget, the upgrade table. Each row is one component's
// (UpgradeComponents in upgraderows.h), and the table has as many rows as there are
// components.
namespace UpgradeTable {
enum Row : int {
    ControllerRow = 0,
    VideoProcessorRow = 1,
    UsbDriverRow = 2,
    Radio1Row = 3,
    Radio2Row = 4,
    RadioRow = 5, // the library radio
    StorageRow = 6,
    BleRow = 7,
};
enum Column : int {
    NameColumn = 0,
    CurrentVersionColumn = 1,
    NewVersionColumn = 2,
    UpgradeColumn = 3,
    ProgressColumn = 4,
};
}
