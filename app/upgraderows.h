#pragma once

// The upgrade components as the window knows them: one row each, read by the upgrade
// table, the Upgrade buttons, the progress and result texts, the device display and the
// console's load words. A new component is a new row here; the code reads the rows.

#include "firmwarepackageinfo.h"
#include "formindexes.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "pylotypes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <iterator>

// The rows in upgradeRows order. Plain enumerators: they index every per-row array of
// the window, and what is switched over is the rows' kinds below.
enum UpgradeRowIndex : int { RowFx3 = 0, RowFpga, RowXmega, RowMiranoApp, RowMiranoMac, RowMiranoDual, RowStorage, RowBle };

// Which units have the component, as the upgrade table shows it (UpgradeComponent::fittedOn).
enum class Fitted {
    Controller,      // the parts the model's features name
    VideoProcessor,
    UsbDriver,
    Ble,
    SeparateRadio,   // the radio module of units without the link library's chip
    LibraryRadio,    // the link library's radio chip
    PackageScript,   // the separate radio's script; its row shows where the loaded package brings one
};

// The radio side of the table: the rows the controller's bootloader link hides.
constexpr bool onRadioSide(Fitted fitted)
{
    switch (fitted) {
    case Fitted::Controller:
    case Fitted::VideoProcessor:
    case Fitted::UsbDriver:
    case Fitted::Ble:
        return false;
    case Fitted::SeparateRadio:
    case Fitted::LibraryRadio:
    case Fitted::PackageScript:
        return true;
    }
    return false;
}

// When the shown current and new versions count as the same.
enum class VersionCompare {
    Text,          // the whole texts are equal
    RadioParts,    // the first three dotted parts, and a fourth where both have one
    AlwaysToSend,  // never: the script is sent whatever it says
};

// What the worker holds of the unit's versions when a device notice is shown, read
// once for all the rows.
struct VersionReadings {
    ModelFeatures unit;
    int mode = UsbCommsNone;
    bool radioRead = false;  // the radio has answered for its version
    quint16 controller = 0;
    QByteArray videoProcessor;
    QByteArray usbDriver;
    QByteArray radio;
    quint16 ble = 0;

    static VersionReadings of(const PyloCommsThread& worker, int model, int mode)
    {
        VersionReadings r;
        r.unit = modelFeatures(model);
        r.mode = mode;
        r.radioRead = worker.radioVersionKnown();
        r.controller = worker.controllerVersion();
        r.videoProcessor = worker.videoProcessorVersion();
        r.usbDriver = worker.usbDriverVersion();
        r.radio = worker.radioInfo();
        r.ble = worker.bleVersion();
        return r;
    }
    // "lo.hi" of a version word, and `count` dotted bytes from `offset`.
    static QString words(quint16 v) { return QString::asprintf("%u.%u", uint(v & 0xFF), uint(v >> 8)); }
    static QString bytes(const QByteArray& v, int offset, int count)
    {
        QStringList parts;
        for (int i = 0; i < count; ++i)
            parts << QString::number(uint(quint8(v.at(offset + i))));
        return parts.join(QLatin1Char('.'));
    }
};

// What a launch hands the worker for one component.
struct ComponentRequest {
    QByteArray* image = nullptr;
    QByteArray* script = nullptr;  // the script that goes with the image, or null
    QString file;                  // the image written whole to this file, for a component sent as a file
    bool toolRoute = false;        // through the bootloader tool
    quint32 link = 0;
};

// A console word that loads one image file into the component's record.
struct ConsoleLoad {
    const char* word = nullptr;
    const char* filter = nullptr;
    const char* version = nullptr;     // the New Version shown, and the record's name
    const char* recordName = nullptr;  // null: the chosen file's path
    const char* success = nullptr;
    bool showsRow = false;             // shows its row, which its model may have hidden
};

// One component. Rows are written by name: at(...), then what it shows, requests and loads.
struct UpgradeComponent {
    using ReadVersion = QString (*)(const VersionReadings&);
    using Request = void (*)(PyloCommsThread&, const ComponentRequest&);

    // Where it sits: its upgradeRows index, its row of the form's table, the package
    // component whose version and member fill it, and the units that have it.
    UpgradeRowIndex row = RowFx3;
    UpgradeTable::Row tableRow = UpgradeTable::ControllerRow;
    PackageComponent component = ComponentCount;
    Fitted fitted = Fitted::Controller;
    // What the window calls it: "<name>:" in its cell; the progress, box and status-log
    // sentences are made from it (ComponentTexts).
    const char* name = nullptr;
    const char* eventLabel = nullptr;   // the failure event's label
    bool firmware = true;               // "<name> firmware upgrade", or "<name> upgrade"
    const char* successName = nullptr;  // the success line's own spelling, or null
    const char* panelLabel = nullptr;   // its line of the wizard's firmware panel

    // Its version: the information bit that brings it and how it is shown (a null
    // text keeps the one shown); whether a read after a batch confirms an upgrade.
    quint64 versionBit = 0;
    ReadVersion readVersion = nullptr;
    bool confirmedByReadBack = false;
    VersionCompare compare = VersionCompare::Text;
    // A unit that was never programmed reports the zero version. It reads "Not
    // programmed" once the rows of `zeroKnownAfter` read otherwise, else "Unknown".
    const char* zeroVersion = nullptr;
    quint32 zeroKnownAfter = 0;          // by upgradeRows index
    bool zeroWithVideoProcessor = false;  // reads zero too when the video processor does

    // Its request: the worker's upgrade bit (and the bootloader tool's) and setter;
    // none for a component the window only shows.
    quint64 bit = 0;
    quint64 toolBit = 0;
    Request request = nullptr;
    bool stopsOnCancel = true;          // its write stops at the next piece; else it runs to its end
    const char* launchLabel = nullptr;  // the advanced page's launch event label
    const char* missingText = nullptr;  // the advanced page's box when the package lacks it
    bool blankEndUncounted = false;     // counts without trailing all-0xFF 256-byte blocks, a size the presets keep
    PackageComponent script = ComponentCount;  // a member that goes with the image (ComponentCount: none)
    bool sentAsFile = false;            // the image goes to the worker as a file of the window's
    // Components that must be programmed before it (by upgradeRows index), and the
    // advanced page's refusal when it is the one not programmed.
    quint32 after = 0;
    const char* firstText = nullptr;

    ConsoleLoad console;

    // Whether a unit of these features, reached on link `mode` (UsbCommsMode), has the
    // component: the one question its row, the Upgrade buttons' plans, the wizard's
    // firmware panel and the console's load word ask.
    bool fittedOn(const ModelFeatures& unit, int mode) const;
    // Whether the Upgrade buttons request it of that unit: a component only shown never.
    bool requestedOn(const ModelFeatures& unit, int mode) const { return request && fittedOn(unit, mode); }

    // This row with one field set.
    template <typename Field>
    constexpr UpgradeComponent with(Field UpgradeComponent::*field, Field value) const
    {
        UpgradeComponent c = *this;
        c.*field = value;
        return c;
    }
    static constexpr UpgradeComponent at(UpgradeRowIndex row, UpgradeTable::Row tableRow, PackageComponent component,
                                         Fitted fitted, const char* name, const char* panelLabel)
    {
        UpgradeComponent c;
        c.row = row;
        c.tableRow = tableRow;
        c.component = component;
        c.fitted = fitted;
        c.name = name;
        c.panelLabel = panelLabel;
        return c;
    }
    constexpr UpgradeComponent failureEvent(const char* label) const { return with(&UpgradeComponent::eventLabel, label); }
    constexpr UpgradeComponent notFirmware() const { return with(&UpgradeComponent::firmware, false); }
    constexpr UpgradeComponent successSpelt(const char* spelling) const
    {
        return with(&UpgradeComponent::successName, spelling);
    }
    constexpr UpgradeComponent version(quint64 infoBit, ReadVersion read) const
    {
        return with(&UpgradeComponent::versionBit, infoBit).with(&UpgradeComponent::readVersion, read);
    }
    constexpr UpgradeComponent confirmedAfterBatch() const { return with(&UpgradeComponent::confirmedByReadBack, true); }
    constexpr UpgradeComponent compared(VersionCompare how) const { return with(&UpgradeComponent::compare, how); }
    constexpr UpgradeComponent zero(const char* text) const { return with(&UpgradeComponent::zeroVersion, text); }
    constexpr UpgradeComponent zeroKnownOnce(UpgradeRowIndex programmed) const
    {
        return with(&UpgradeComponent::zeroKnownAfter, zeroKnownAfter | (1u << programmed));
    }
    constexpr UpgradeComponent zeroWithTheVideoProcessor() const
    {
        return with(&UpgradeComponent::zeroWithVideoProcessor, true);
    }
    constexpr UpgradeComponent answers(quint64 upgradeBit) const { return with(&UpgradeComponent::bit, upgradeBit); }
    constexpr UpgradeComponent requests(quint64 upgradeBit, Request setter, const char* label, const char* missing) const
    {
        return answers(upgradeBit)
            .with(&UpgradeComponent::request, setter)
            .with(&UpgradeComponent::launchLabel, label)
            .with(&UpgradeComponent::missingText, missing);
    }
    constexpr UpgradeComponent toolRoute(quint64 upgradeBit) const { return with(&UpgradeComponent::toolBit, upgradeBit); }
    constexpr UpgradeComponent runsToItsEnd() const { return with(&UpgradeComponent::stopsOnCancel, false); }
    constexpr UpgradeComponent blankEndNotCounted() const { return with(&UpgradeComponent::blankEndUncounted, true); }
    constexpr UpgradeComponent withScript(PackageComponent member) const { return with(&UpgradeComponent::script, member); }
    constexpr UpgradeComponent asFile() const { return with(&UpgradeComponent::sentAsFile, true); }
    constexpr UpgradeComponent programmedAfter(UpgradeRowIndex first) const
    {
        return with(&UpgradeComponent::after, after | (1u << first));
    }
    constexpr UpgradeComponent goesFirst(const char* refusal) const { return with(&UpgradeComponent::firstText, refusal); }
    constexpr UpgradeComponent loads(const char* word, const char* filter, const char* version, const char* recordName,
                                     const char* success) const
    {
        ConsoleLoad load;
        load.word = word;
        load.filter = filter;
        load.version = version;
        load.recordName = recordName;
        load.success = success;
        return with(&UpgradeComponent::console, load);
    }
    constexpr UpgradeComponent loadShowsRow() const
    {
        ConsoleLoad load = console;
        load.showsRow = true;
        return with(&UpgradeComponent::console, load);
    }
};

inline bool UpgradeComponent::fittedOn(const ModelFeatures& unit, int mode) const
{
    // The controller's bootloader reaches no radio. A library unit's pass-through reaches
    // its chip, which takes neither the separate radio's images nor its storage script.
    const bool radioReached = mode != UsbCommsBootloader;
    switch (fitted) {
    case Fitted::Controller: return unit.hasController;
    case Fitted::VideoProcessor: return unit.hasVideoProcessor;
    case Fitted::UsbDriver: return unit.hasUsbDriver;
    case Fitted::Ble: return unit.hasBle;
    case Fitted::SeparateRadio:
    case Fitted::PackageScript: return radioReached && !unit.libraryRadio;
    case Fitted::LibraryRadio: return radioReached && unit.libraryRadio;
    }
    return false;
}

inline constexpr UpgradeComponent UpgradeComponents[] = {
    UpgradeComponent::at(RowFx3, UpgradeTable::UsbDriverRow, ComponentFx3, Fitted::UsbDriver, "USB Driver", "- USB Driver:")
        .failureEvent("FX3")
        .version(DeviceInfoBits::UsbDriverVersion,
                 [](const VersionReadings& r) {
                     if (!r.unit.known)
                         return QString();
                     return r.unit.hasUsbDriver ? VersionReadings::bytes(r.usbDriver, 0, 3) : QStringLiteral("N/A");
                 })
        .confirmedAfterBatch()
        .zero("0.0.0")
        .zeroKnownOnce(RowFpga)
        .requests(UpgradeRequestBits::Fx3,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestFx3Upgrade(q.image, q.link); }, "Fx3",
                  "Error - There is no upgrade file for the USB Driver!")
        .loads("loadfilefx3", "FX3 Files (*.img);;All Files (*.*)", "FX3", "FX3", "FX3 File has loaded successfully!")
        .loadShowsRow(),
    UpgradeComponent::at(RowFpga, UpgradeTable::VideoProcessorRow, ComponentFpga, Fitted::VideoProcessor,
                         "Video Processor", "- Video Processor:")
        .failureEvent("FPGA")
        .version(DeviceInfoBits::VideoProcessorVersion,
                 [](const VersionReadings& r) {
                     if (!r.unit.known)
                         return QString();
                     return r.unit.hasVideoProcessor ? VersionReadings::bytes(r.videoProcessor, 0, 3)
                                                     : QStringLiteral("N/A");
                 })
        .confirmedAfterBatch()
        .zero("0.0.0")
        .requests(UpgradeRequestBits::Fpga,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestFpgaUpgrade(q.image, q.link); }, "FPGA",
                  "Error - There is no upgrade file for the Video Processor!")
        .blankEndNotCounted()
        .goesFirst("Error - Please upgrade the Video Processor component before the Radio component!")
        .loads("loadfilefpga", "FPGA Files (*.rpd);;All Files (*.*)", "FPGA", "FPGA", "FPGA File has loaded successfully!"),
    // The success line has always spelt it "Controler"; logs are read for that line.
    // The controller's own write and the bootloader tool look at no cancel once begun.
    UpgradeComponent::at(RowXmega, UpgradeTable::ControllerRow, ComponentXmega, Fitted::Controller, "Controller",
                         "- Controller:")
        .failureEvent("Xmega")
        .successSpelt("Controler")
        .version(DeviceInfoBits::ControllerVersion,
                 [](const VersionReadings& r) {
                     if (!r.unit.known)
                         return QString();
                     return r.unit.hasController ? VersionReadings::words(r.controller) : QStringLiteral("N/A");
                 })
        .confirmedAfterBatch()
        .requests(UpgradeRequestBits::Xmega,
                  [](PyloCommsThread& w, const ComponentRequest& q) {
                      if (q.toolRoute)
                          w.requestXmegaDfuUpgrade(q.image, q.link);
                      else
                          w.requestXmegaUpgrade(q.image, q.link);
                  },
                  "XMega", "Error - There is no upgrade file for the Controller!")
        .toolRoute(UpgradeRequestBits::XmegaDfu)
        .runsToItsEnd()
        .programmedAfter(RowFpga)
        .loads("loadfilexmega", "MK22 Files (*.blt);;Xmega Files (*.bin);;All Files (*.*)", "XMEGA", "XMEGA",
                "XMega File has loaded successfully!"),
    // Until the radio has answered, its rows keep the text of a version not read yet,
    // not the zeros the worker holds; after a batch the window cannot tell its read from
    // a failed try, so the worker's answer stands.
    UpgradeComponent::at(RowMiranoApp, UpgradeTable::Radio1Row, ComponentMiranoApp, Fitted::SeparateRadio, "Radio 1",
                         "- Radio 1:")
        .failureEvent("MiranoApp")
        .version(DeviceInfoBits::RadioVersion,
                 [](const VersionReadings& r) { return r.radioRead ? VersionReadings::bytes(r.radio, 0, 3) : QString(); })
        .zero("0.0.0")
        .zeroKnownOnce(RowFpga)
        .zeroWithTheVideoProcessor()
        .requests(UpgradeRequestBits::App,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestAppUpgrade(q.image, q.script, q.link); },
                  "MiranoApp", "Error - There is no upgrade file for the Radio 1 Component!")
        .withScript(ComponentMiranoAppUpgradeStorage)
        .programmedAfter(RowFpga)
        .goesFirst("Error - Please upgrade the Radio component before the Storage component!")
        .loads("loadfileapp", "APP Files (*.hex);;All Files (*.*)", "APP", "APP", "APP File has loaded successfully!"),
    // The radio chip's version comes with every radio information read; off the
    // controller's link it has three parts.
    UpgradeComponent::at(RowMiranoMac, UpgradeTable::Radio2Row, ComponentMiranoMac, Fitted::SeparateRadio, "Radio 2",
                         "- Radio 2:")
        .failureEvent("MiranoMac")
        .version(DeviceInfoBits::RadioInfo,
                 [](const VersionReadings& r) {
                     const bool controllerLink = r.mode == UsbCommsController;
                     if (quint8(r.radio.at(3)) < 10)
                         return VersionReadings::bytes(r.radio, 3, controllerLink ? 4 : 3);
                     return controllerLink ? QStringLiteral("0.0.0.0") : QStringLiteral("0.0.0");
                 })
        .confirmedAfterBatch()
        .compared(VersionCompare::RadioParts)
        .zero("0.0.0.0")
        .zeroKnownOnce(RowFpga)
        .zeroKnownOnce(RowMiranoApp)
        .zeroWithTheVideoProcessor()
        .requests(UpgradeRequestBits::Mac,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestMacUpgrade(q.image, q.link); }, "MiranoMac",
                  "Error - There is no upgrade file for the Radio 2 Component!")
        .programmedAfter(RowFpga)
        .programmedAfter(RowMiranoApp)
        .loads("loadfilemac", "MAC Files (*.alf);;All Files (*.*)", "MAC", "MAC", "MAC File has loaded successfully!"),
    // The chip library's radio upgrade looks at no cancel once it has begun.
    UpgradeComponent::at(RowMiranoDual, UpgradeTable::RadioRow, ComponentMiranoDual, Fitted::LibraryRadio, "Radio",
                         "- Radio :")
        .failureEvent("MiranoDual")
        .version(DeviceInfoBits::LibraryRadioVersion,
                 [](const VersionReadings& r) { return r.radioRead ? VersionReadings::bytes(r.radio, 0, 3) : QString(); })
        .zero("0.0.0.0")
        .zeroKnownOnce(RowFpga)
        .requests(UpgradeRequestBits::Dual,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestDualUpgrade(q.file, q.image, q.link); },
                  "MiranoDual", "Error - There is no upgrade file for the Radio Component!")
        .asFile()
        .runsToItsEnd()
        .programmedAfter(RowFpga)
        .loads("loadfileradio", "MRN Files (*.mrn);;All Files (*.*)", "MRN", nullptr, "MRN File has loaded successfully!"),
    // The unit reports no Storage version: the row reads "N/A" and the script is always sent.
    UpgradeComponent::at(RowStorage, UpgradeTable::StorageRow, ComponentMiranoStorage, Fitted::PackageScript, "Storage",
                         "- Storage:")
        .failureEvent("MiranoStorage")
        .notFirmware()
        .compared(VersionCompare::AlwaysToSend)
        .requests(UpgradeRequestBits::Storage,
                  [](PyloCommsThread& w, const ComponentRequest& q) { w.requestStorageUpgrade(q.image, q.link); },
                  "MiranoStorage", "Error - There is no upgrade file for the Storage Component!")
        .programmedAfter(RowFpga)
        .programmedAfter(RowMiranoApp)
        .loads("loadfilestorage", "Storage Files (*.ini);;All Files (*.*)", "STORAGE", "STORAGE",
                "STORAGE File has loaded successfully!"),
    // Shown, never requested: the worker has no BLE routine. Its texts are there should
    // a BLE answer ever arrive.
    UpgradeComponent::at(RowBle, UpgradeTable::BleRow, ComponentBle, Fitted::Ble, "BLE", "- BLE:")
        .failureEvent("BLE")
        .notFirmware()
        .version(DeviceInfoBits::BleVersion,
                 [](const VersionReadings& r) {
                     if (!r.unit.known)
                         return QString();
                     const QString text = r.unit.hasBle ? VersionReadings::words(r.ble) : QStringLiteral("N/A");
                     return text == QLatin1String("0.0") ? QStringLiteral("Not available") : text;
                 })
        .zero("0.0.0")
        .answers(UpgradeRequestBits::Ble)
        .loads("loadfileble", "BLE Files (*.rpd);;All Files (*.*)", "BLE", "BLE", "BLE File has loaded successfully!"),
};

inline constexpr int UpgradeRowCount = int(std::size(UpgradeComponents));
// The table under the name of its first rows, which held only their places.
inline constexpr const auto& UpgradeRowPlaces = UpgradeComponents;

namespace upgradecomponents {

constexpr bool rowsInOrder()
{
    for (int i = 0; i < UpgradeRowCount; ++i) {
        if (UpgradeComponents[i].row != i)
            return false;
    }
    return true;
}

constexpr bool everyTableRowOnce()
{
    for (int tableRow = 0; tableRow < UpgradeRowCount; ++tableRow) {
        int n = 0;
        for (const UpgradeComponent& c : UpgradeComponents)
            n += c.tableRow == tableRow ? 1 : 0;
        if (n != 1)
            return false;
    }
    return true;
}

// Every package component fills one row, or goes with one row's image.
constexpr bool everyPackageComponentOnce()
{
    for (int p = 0; p < ComponentCount; ++p) {
        int n = 0;
        for (const UpgradeComponent& c : UpgradeComponents)
            n += (c.component == p ? 1 : 0) + (c.script == p ? 1 : 0);
        if (n != 1)
            return false;
    }
    return true;
}

constexpr bool bitsApart()
{
    quint64 seen = 0;
    for (const UpgradeComponent& c : UpgradeComponents) {
        for (quint64 bit : {c.bit, c.toolBit}) {
            if ((bit & (bit - 1)) != 0 || (seen & bit) != 0)
                return false;
            seen |= bit;
        }
        if (c.bit == 0)
            return false;
    }
    return (seen & (UpgradeRequestBits::ReconnectFailed | UpgradeRequestBits::RadioRestart)) == 0;
}

// The rows, as a set of upgradeRows indexes, whose text field `field` is set.
constexpr quint32 rowsWith(const char* UpgradeComponent::*field)
{
    quint32 rows = 0;
    for (const UpgradeComponent& c : UpgradeComponents)
        rows |= c.*field ? 1u << c.row : 0u;
    return rows;
}

constexpr bool rowsAgree()
{
    int asFile = 0;
    for (const UpgradeComponent& c : UpgradeComponents) {
        // requests() sets the setter with its two texts; a setter's address is no constant to test here.
        const bool requested = c.launchLabel && c.missingText;
        if (!c.name || !c.eventLabel || !c.panelLabel || !c.console.word || !c.console.version)
            return false;
        if (!requested && (c.launchLabel || c.missingText || c.toolBit || c.after || c.firstText))
            return false;
        if (c.confirmedByReadBack && !c.versionBit)
            return false;
        if (!c.zeroVersion && (c.zeroKnownAfter || c.zeroWithVideoProcessor || c.firstText))
            return false;
        if ((c.zeroKnownAfter & ~rowsWith(&UpgradeComponent::zeroVersion))
            || (c.after & ~rowsWith(&UpgradeComponent::firstText)))
            return false;
        asFile += c.sentAsFile ? 1 : 0;
    }
    // The window keeps one file of its own for an upgrade.
    return asFile <= 1;
}

static_assert(rowsInOrder(), "a row of UpgradeComponents out of upgradeRows order");
static_assert(everyTableRowOnce(), "a row of the form's upgrade table with no component, or with two");
static_assert(everyPackageComponentOnce(),
              "a package component with no row (as its component or its script), or in two places");
static_assert(bitsApart(), "a component without its upgrade bit, or a bit that is not one component's");
static_assert(rowsAgree(), "a component row whose fields do not go together");

constexpr std::array<UpgradeRowIndex, UpgradeRowCount> tableOrder()
{
    std::array<UpgradeRowIndex, UpgradeRowCount> rows{};
    for (const UpgradeComponent& c : UpgradeComponents)
        rows[c.tableRow] = c.row;
    return rows;
}

} // namespace upgradecomponents

// The rows in the form's table order, which is the order the Upgrade buttons request them in.
inline constexpr std::array<UpgradeRowIndex, UpgradeRowCount> UpgradeRowsInTableOrder = upgradecomponents::tableOrder();
