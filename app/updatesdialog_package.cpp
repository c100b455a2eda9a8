// The window's side of a firmware package: opening it, the supported-models tree,
// the upgrade table and the wizard's firmware panel.

#include "updatesdialog.h"

#include "applog.h"
#include "appsettings.h"
#include "cappedfile.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "pylomodels.h"
#include "supportedmodelstree.h"
#include "ui_updatesdialog.h"
#include "upgradeplan.h"
#include "upgraderows.h"

#include <QCheckBox>
#include <QFile>
#include <QHash>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVector>

namespace {

const QString LoadStatusTitle = QStringLiteral("Firmware File Load Status");
const QString PackageInfoName = QStringLiteral("packageinfo.json");
const QString NotLoaded = QStringLiteral("...not loaded...");
// The most lines one `*` on the supported-models tree makes: a few milliseconds' work.
constexpr int LinesPerOpenAllKey = 2000;

// Only the reason goes to the log, never the passphrase tried; `path` names a file
// refused for what it is rather than for its package.
QString packageRefusedLine(const char* reason, const QString& path = QString())
{
    const QString why = QLatin1String(reason);
    return QStringLiteral("Firmware package refused: %1\n").arg(path.isEmpty() ? why : path + QStringLiteral(": ") + why);
}

// The debug log's line; the user's message and the status log's stay as they are.
// `tried`: the passphrases tried, when the package did not open.
void logRefusal(const char* reason, qint64 bytes, int tried = 0)
{
    qCDebug(lcPackage).noquote()
        << QStringLiteral("refused a package of %1 bytes: %2").arg(bytes).arg(QLatin1String(reason))
            + (tried > 0 ? QStringLiteral(" (passphrases tried: %1)").arg(tried) : QString());
}

QChar revisionLetter(quint8 revision)
{
    return QChar(ushort(revision + 64));
}

QString revisionSuffix(quint8 from, quint8 to)
{
    if (from == to)
        return from == 0 ? QStringLiteral(" [ 1st rev ]") : QStringLiteral(" [ rev. %1 ]").arg(revisionLetter(from));
    if (from == 0)
        return to == 26 ? QStringLiteral(" [ for all revs ]") : QStringLiteral(" [ all revs up to %1 ]").arg(revisionLetter(to));
    if (to == 26)
        return QStringLiteral(" [ revs %1 and above ]").arg(revisionLetter(from));
    return QStringLiteral(" [ revs. %1 to %2 ]").arg(revisionLetter(from)).arg(revisionLetter(to));
}

// A model's item in the supported-models tree, whose line items are made when it is
// first expanded; until then it shows that it can be opened.
class SupportedModelItem : public QTreeWidgetItem
{
public:
    SupportedModelItem(QTreeWidgetItem* root, const QString& name)
        : QTreeWidgetItem(root, QStringList(name), 0)
    {
    }

    void addLines(const QStringList& lines)
    {
        if (lines.isEmpty())
            return;
        pending.append(lines);
        pendingCount += lines.size();
        setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    int pendingLines() const { return pendingCount; }

    void makeLineItems()
    {
        if (pending.isEmpty())
            return;
        QList<QTreeWidgetItem*> items;
        for (const QStringList& lines : qAsConst(pending)) {
            for (const QString& line : lines)
                items.append(new QTreeWidgetItem(QStringList(line), 0));
        }
        pending = {};
        pendingCount = 0;
        setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        addChildren(items);
    }

private:
    // The lists of the entries that share this item, in list order.
    QVector<QStringList> pending;
    int pendingCount = 0;
};

class OpenAllKey : public QObject
{
public:
    static constexpr const char* Name = "openAllKey";

    explicit OpenAllKey(QTreeWidget* tree) : QObject(tree), tree(tree)
    {
        setObjectName(QLatin1String(Name));
        tree->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != tree || event->type() != QEvent::KeyPress
            || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Asterisk)
            return false;
        if (QTreeWidgetItem* item = tree->currentItem())
            openSupportedModelsBelow(item, LinesPerOpenAllKey);
        return true;
    }

private:
    QTreeWidget* tree;
};

} // namespace

// ---- table cells ----

void updatesdialog::makeTableItemCell(int row, int column, QTableWidgetItem** out)
{
    auto* item = new QTableWidgetItem(0);
    item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEditable));
    ui->tableWidget->setItem(row, column, item);
    *out = item;
}

void updatesdialog::makeTableCheckBoxCell(int row, int column, QCheckBox** out)
{
    auto* cell = new QWidget;
    auto* box = new QCheckBox(cell);
    box->setEnabled(false);
    box->setChecked(false);
    auto* layout = new QHBoxLayout(cell);
    layout->addWidget(box);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    layout->setContentsMargins(4, 4, 4, 4);
    ui->tableWidget->setCellWidget(row, column, cell);
    *out = box;
}

void updatesdialog::makeTableProgressCell(int row, int column, QProgressBar** out)
{
    auto* cell = new QWidget;
    auto* bar = new QProgressBar(cell);
    bar->setRange(0, 100);
    bar->setValue(0);
    auto* layout = new QHBoxLayout(cell);
    layout->addWidget(bar);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    layout->setContentsMargins(4, 4, 4, 4);
    cell->setMouseTracking(false);
    ui->tableWidget->setCellWidget(row, column, cell);
    *out = bar;
}

// ---- loading ----

bool updatesdialog::loadFirmwarePackage(const QByteArray& package, bool interactive, const QString& cachePath)
{
    // The worker reads the loaded images while a batch runs, and the result that waits
    // after it compares with the package it ran from.
    if (upgradeResultPending()) {
        logRefusal(upgradeBatchRunning() ? "an upgrade is running" : "the upgrade's result waits for the unit",
                   package.size());
        // Said as every other load is refused, for what it waits for.
        if (interactive)
            refuseLoadWhileUpgrading();
        return false;
    }

    // Everything is read aside first, so a package that fails keeps the one loaded before.
    QList<PackageRecord> records;
    PackageError refusal = PackageError::None;
    int tried = 0;
    const bool opened =
        openFirmwarePackageWithPassphrases(loadPackagePassphrases(), package, records, &refusal, &tried);
    // An oversized package information member is a broken package, like one that does not open.
    const bool infoFits = opened && packageInfoWithinBound(records);
    if (!infoFits) {
        if (opened)
            logRefusal(packageInfoErrorText(PackageInfoError::TooLarge), package.size());
        else
            logRefusal(packageErrorText(refusal), package.size(), tried);
        const char* reason = opened ? packageInfoErrorText(PackageInfoError::TooLarge)
            : refusal != PackageError::None ? packageErrorText(refusal)
                                            : nullptr;
        if (!cachePath.isEmpty())
            sayCacheNotLoaded(cachePath, QLatin1String(reason ? reason : "not a firmware package"));
        else
            showPackageNotOpened(reason);
        return false;
    }
    FirmwarePackageInfo& info = firmwarePackageInfo();
    FirmwarePackageInfo candidate = info;
    candidate.packageFiles = records;
    candidate.clearPackageInfo();
    const PackageRecord* infoRecord = candidate.findPackageFile(PackageInfoName);
    auto refuseInfo = [this, &cachePath](PackageInfoError reason) {
        if (!cachePath.isEmpty()) {
            sayCacheNotLoaded(cachePath, QLatin1String(packageInfoErrorText(reason)));
            return;
        }
        QMessageBox::warning(this, tr("Firmware File Load Status"),
                             tr("Error - failed to get info on extracted firmware file!"));
        receiveDebugOutput(QStringLiteral("Firmware File Load Status - Failed to get info on extracted firmware file.\n"));
        receiveDebugOutput(packageRefusedLine(packageInfoErrorText(reason)));
    };
    if (!infoRecord) {
        logRefusal(packageInfoErrorText(PackageInfoError::NoMember), package.size());
        if (interactive || !cachePath.isEmpty())
            refuseInfo(PackageInfoError::NoMember);
        return false;
    }
    PackageInfoError infoError = PackageInfoError::None;
    if (!candidate.parsePackageInfo(infoRecord->data, &infoError)) {
        logRefusal(packageInfoErrorText(infoError), package.size());
        refuseInfo(infoError);
        return false;
    }

    packageLoaded = false;
    info.clearPackageInfo();
    consoleLoadedComponents = 0;
    for (const UpgradeComponent& c : UpgradeComponents) {
        UpgradeTableRow& row = upgradeRows[c.row];
        row.progress->setValue(0);
        if (row.upgrade)
            row.upgrade->setChecked(false);
        // A row the package brings is shown once a package brings it.
        if (c.fitted == Fitted::PackageScript)
            ui->tableWidget->hideRow(c.tableRow);
    }

    info.packageFiles = candidate.packageFiles;
    info.packageVersion = candidate.packageVersion;
    info.packageDescription = candidate.packageDescription;
    info.packageType = candidate.packageType;
    info.supportedModels = candidate.supportedModels;

    buildSupportedModelsTree();
    // Also shows the package's labels, release notes and the New Version column.
    selectPackageComponentsForDevice();
    updateFirmwareInfoDisplay();
    packageLoaded = true;
    qCDebug(lcPackage).noquote() << QStringLiteral("loaded package %1: %2 members, %3 models")
                                        .arg(info.packageVersion)
                                        .arg(info.packageFiles.size())
                                        .arg(info.supportedModels.size());

    if (interactive) {
        QMessageBox::information(this, tr("Firmware File Load Status"), tr("Successfully loaded firmware file."));
        receiveDebugOutput(QStringLiteral("Firmware File Load Status - Successfully loaded firmware file.\n"));
    }
    return true;
}

void fillSupportedModelsTree(QTreeWidget* tree, const QList<SupportedModel>& models)
{
    tree->clear();
    // A package may name tens of thousands of models and ranges. Entries whose texts are
    // equal share one item: the same model name (codes may share one) and the same range,
    // which alone decides the suffix. So they are matched by numbers, each text is made
    // once, the items join the view in one step, and a model's lines wait until its item
    // is first opened.
    auto* root = new QTreeWidgetItem(QStringList(QStringLiteral("Supported Device Models:")), 0);
    QHash<int, int> nameOfCode;
    QHash<QString, int> nameIndexes;
    QStringList names;
    QHash<quint16, QString> suffixes;
    QHash<quint32, SupportedModelItem*> modelItems;
    for (const SupportedModel& entry : models) {
        auto code = nameOfCode.find(entry.model);
        if (code == nameOfCode.end()) {
            QString name;
            modelNameForCode(entry.model, name);
            auto known = nameIndexes.find(name);
            if (known == nameIndexes.end()) {
                known = nameIndexes.insert(name, names.size());
                names.append(name);
            }
            code = nameOfCode.insert(entry.model, known.value());
        }
        const quint16 range = quint16(entry.revFrom << 8 | entry.revTo);
        SupportedModelItem*& modelItem = modelItems[quint32(code.value()) << 16 | range];
        if (!modelItem) {
            QString& suffix = suffixes[range];
            if (suffix.isEmpty())
                suffix = revisionSuffix(entry.revFrom, entry.revTo);
            modelItem = new SupportedModelItem(root, names.at(code.value()) + suffix);
        }
        modelItem->addLines(entry.lines);
    }
    tree->addTopLevelItem(root);
    root->setExpanded(true);
}

void showSupportedModelLines(QTreeWidgetItem* item)
{
    if (auto* modelItem = dynamic_cast<SupportedModelItem*>(item))
        modelItem->makeLineItems();
}

void openSupportedModelsBelow(QTreeWidgetItem* item, int lineBudget)
{
    auto open = [](QTreeWidgetItem* opened) {
        showSupportedModelLines(opened);
        opened->setExpanded(true);
    };
    open(item);
    // Level by level, as the tree shows them; the first item that does not fit ends it,
    // so what is open stays one run from the top.
    int left = lineBudget;
    QVector<QTreeWidgetItem*> level{item};
    while (!level.isEmpty()) {
        QVector<QTreeWidgetItem*> next;
        for (QTreeWidgetItem* parent : qAsConst(level)) {
            for (int i = 0; i < parent->childCount(); ++i) {
                QTreeWidgetItem* child = parent->child(i);
                const auto* modelItem = dynamic_cast<SupportedModelItem*>(child);
                const int cost = modelItem ? modelItem->pendingLines() : 0;
                if (cost > left)
                    return;
                left -= cost;
                if (cost > 0 || child->childCount() > 0) {
                    open(child);
                    next.append(child);
                }
            }
        }
        level = next;
    }
}

void boundOpenAllKey(QTreeWidget* tree)
{
    if (!tree->findChild<QObject*>(QLatin1String(OpenAllKey::Name), Qt::FindDirectChildrenOnly))
        new OpenAllKey(tree);
}

void updatesdialog::buildSupportedModelsTree()
{
    boundOpenAllKey(ui->fwpackageTreeWidget);
    connect(ui->fwpackageTreeWidget, &QTreeWidget::itemExpanded, this, &updatesdialog::supportedModelExpanded,
            Qt::UniqueConnection);
    fillSupportedModelsTree(ui->fwpackageTreeWidget, firmwarePackageInfo().supportedModels);
}

void updatesdialog::supportedModelExpanded(QTreeWidgetItem* item)
{
    showSupportedModelLines(item);
}

void updatesdialog::selectPackageComponentsForDevice()
{
    FirmwarePackageInfo& info = firmwarePackageInfo();
    if (const PackageRecord* record = info.findPackageFile(PackageInfoName)) {
        const PyloModelInfo model = comms->modelInfo();
        // What the console loaded by hand stays chosen over the package's pick.
        PackageComponentInfo kept[ComponentCount];
        for (int c = 0; c < ComponentCount; ++c)
            kept[c] = info.components[c];
        info.selectComponentsForDevice(record->data, model.model, quint8(model.revision & 0xFF));
        for (int c = 0; c < ComponentCount; ++c) {
            if (consoleLoadedComponents & (1u << c))
                info.components[c] = kept[c];
        }
    }
    updateUpgradeComponentsDisplay();
}

// A silent reload of the package cached for this kind of unit.
void updatesdialog::reloadCachedPackage()
{
    if (ui->fwVerLabel->text() != NotLoaded)
        return;
    const int model = comms->modelInfo().model;
    DM_PACKAGE kind = DM_FIRMWARE;
    switch (modelFeatures(model).packageCache) {
    case PackageCache::Standard: kind = DM_FIRMWARE; break;
    case PackageCache::FourK: kind = DM_FIRMWARE_4K; break;
    case PackageCache::None: return;
    }
    loadFirmwarePackageFile(packageCacheFilePath(kind), false);
}

void updatesdialog::loadFirmwarePackageFile(const QString& path, bool interactive)
{
    // A file is held to what a download of it may be.
    readFileFor(interactive ? FileRoad::Package : FileRoad::Cache, path, kMaxPackageDownloadBytes);
}

void updatesdialog::packageFileRead(const QString& path, bool interactive, const FileReadResult& file)
{
    // The cache stands in for a package only while there is none: one loaded while it
    // was read goes before it.
    if (!interactive && ui->fwVerLabel->text() != NotLoaded) {
        qCDebug(lcPackage).noquote() << QStringLiteral("dropped the cached package %1: a package was loaded meanwhile").arg(path);
        return;
    }
    switch (file.read) {
    case FileRead::Read:
        loadFirmwarePackage(file.bytes, interactive, interactive ? QString() : path);
        return;
    case FileRead::Missing:
        // A silent load of a cache that is not there is no fault.
        if (interactive)
            QMessageBox::warning(this, tr("File Load Status"), tr("Error - Firmware file does not exist!"));
        return;
    case FileRead::NotRegular:
    case FileRead::Unreadable:
    case FileRead::TooLarge:
    case FileRead::Changed:
    case FileRead::NoAnswer:
    case FileRead::Cancelled:
        break;
    }
    // Refused before anything loaded is touched.
    const char* reason = fileReadText(file.read);
    if (file.read == FileRead::TooLarge)
        logRefusal(reason, file.size);
    else
        qCDebug(lcPackage).noquote() << QStringLiteral("refused the package file %1: %2").arg(path, QLatin1String(reason));
    // The cache is the program's own: the log alone says why it was not loaded.
    if (!interactive) {
        sayCacheNotLoaded(path, QLatin1String(reason));
        return;
    }
    // The user who cancelled knows why.
    if (file.read == FileRead::Cancelled)
        receiveDebugOutput(packageRefusedLine(reason, path));
    else
        showPackageNotOpened(reason, path);
}

// The cache is the program's own: whatever makes it unusable, the log alone says so.
void updatesdialog::sayCacheNotLoaded(const QString& path, const QString& reason)
{
    receiveDebugOutput(QStringLiteral("Firmware File Load Status - Did not load the cached firmware file %1.\n").arg(path));
    receiveDebugOutput(packageRefusedLine(qPrintable(reason)));
}

// A package that did not open: the box, and `reason` (when there is one) in the status log.
void updatesdialog::showPackageNotOpened(const char* reason, const QString& path)
{
    QMessageBox::warning(this, tr("Firmware File Load Status"), tr("Error - Failed to extract firmware file!"));
    receiveDebugOutput(QStringLiteral("Firmware File Load Status - Failed to extract firmware file.\n"));
    if (reason)
        receiveDebugOutput(packageRefusedLine(reason, path));
}

// ---- displays ----

void updatesdialog::updateUpgradeComponentsDisplay()
{
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QWidget* wizard[] = {ui->s1_releaseNotesTextBrowser, ui->s1_releaseNotesLabel, ui->s1_nextBtn, ui->s1_nextBtnLabel};
    if (info.packageVersion.isEmpty()) {
        ui->fwVerLabel->setText(NotLoaded);
        ui->s1_fwVerLabel->setText(NotLoaded);
        for (QWidget* w : wizard)
            w->hide();
        ui->upgradeBtn->setEnabled(false);
        ui->deviceCompatibleLabel->clear();
        ui->s1_deviceCompatibleLabel->clear();
        for (UpgradeTableRow& row : upgradeRows)
            row.newVersion->setText(NotLoaded);
        return;
    }

    ui->fwVerLabel->setText(info.packageVersion);
    ui->s1_fwVerLabel->setText(info.packageVersion);
    ui->s1_releaseNotesTextBrowser->setText(info.packageDescription);
    for (QWidget* w : wizard)
        w->show();

    const PyloModelInfo model = comms->modelInfo();
    const bool supported = packageSupportsUnit(model);
    m_newVersionsSupported = supported;
    // As Step 2's Start: a package that does not support the unit shown offers nothing.
    // With no unit shown, the press says what is missing.
    ui->upgradeBtn->setEnabled((supported || model.model == 0) && !m_versionCheck.waiting());
    QString compatibility;
    if (supported)
        compatibility = QStringLiteral("( supports current device )");
    else if (model.model != 0)
        compatibility = QStringLiteral("( does not support current device )");
    ui->deviceCompatibleLabel->setText(compatibility);
    ui->s1_deviceCompatibleLabel->setText(compatibility);

    for (const UpgradeComponent& c : UpgradeComponents) {
        UpgradeTableRow& row = upgradeRows[c.row];
        const QString& version = info.components[c.component].version;
        if (supported) {
            if (row.upgrade)
                row.upgrade->setEnabled(!version.isEmpty());
            row.newVersion->setText(version.isEmpty() ? QStringLiteral("Not Included") : version);
        } else {
            if (row.upgrade) {
                row.upgrade->setEnabled(false);
                row.upgrade->setChecked(false);
            }
            row.newVersion->setText(QStringLiteral("...not supported..."));
        }
        if (c.fitted == Fitted::PackageScript)
            ui->tableWidget->setRowHidden(
                c.tableRow, version.isEmpty() || !c.fittedOn(modelFeatures(model.model), comms->usbCommsMode()));
    }
}

// The table's New Version column and the page's lines go by this one answer.
bool updatesdialog::packageSupportsUnit(const PyloModelInfo& model) const
{
    return firmwarePackageInfo().isSupportedNewGenModel(model.model, quint8(model.revision & 0xFF));
}

void updatesdialog::updateDeviceVersionsDisplay()
{
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    ui->deviceTypeLabel->setText(info.deviceType);
    ui->serialNumLabel->setText(info.serialNumber);

    auto current = [&](int row) { return info.components[UpgradeComponents[row].component].currentVersion; };
    auto isZero = [&](int row) {
        const char* zero = UpgradeComponents[row].zeroVersion;
        return zero && current(row) == QLatin1String(zero);
    };
    // A component the unit reports never programmed is "Not programmed" once what it
    // is reached through is programmed; before that the window cannot tell.
    auto programmed = [&](quint32 rows) {
        for (int row = 0; row < UpgradeRowCount; ++row) {
            if ((rows & (1u << row)) && isZero(row))
                return false;
        }
        return true;
    };
    for (const UpgradeComponent& c : UpgradeComponents) {
        QString text = current(c.row);
        if (isZero(c.row))
            text = programmed(c.zeroKnownAfter) ? QStringLiteral("Not programmed") : QStringLiteral("Unknown");
        upgradeRows[c.row].currentVersion->setText(text);
    }
}

void updatesdialog::updateFirmwareInfoDisplay()
{
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    const int mode = comms->usbCommsMode();
    const bool directOrBootloader = mode == UsbCommsRadio || mode == UsbCommsBootloader;
    QLabel* label = ui->s2_pyloDeviceFwInfoLabel;
    if (showUpgradeResultWait())
        return;
    if (!directOrBootloader) {
        ui->s2_pyloDeviceFwInfoGroupBox->setTitle(QStringLiteral("%1 Firmware Info").arg(deviceTitleText));
        if (!comms->isConnected()) {
            label->setText(QStringLiteral("%1 is not connected...<br>Please connect %1!").arg(deviceNameText));
            return;
        }
        if (info.deviceType == QLatin1String("...retrieving...")) {
            label->setText(QStringLiteral("%1 is now connected...<br>Please wait while %1 firmware info is retrieved...")
                               .arg(deviceNameText));
            return;
        }
    }
    if (info.packageVersion.isEmpty()) {
        label->setText(QStringLiteral("...No firmware upgrade file has been loaded yet...<br>Please load firmware upgrade file!"));
        return;
    }

    // The page compares the table's versions: a column made while another answer held
    // (the unit away when a result was shown) is made again for the unit now linked.
    const bool supported = packageSupportsUnit(comms->modelInfo());
    if (supported != m_newVersionsSupported)
        updateUpgradeComponentsDisplay();

    QString table = QStringLiteral("<table width=\"100%\">");
    bool scheduled = false;
    for (const FirmwarePanelLine& line : firmwarePanelLines(upgradeLaunchState(), info)) {
        scheduled = scheduled || line.scheduled;
        table += QStringLiteral("<tr><td width=\"25%\"></td><td width=\"25%\">") + QLatin1String(line.label)
            + (line.scheduled ? QStringLiteral("</td><td width=\"50%\"><i>Scheduled for update</i></td></tr>")
                              : QStringLiteral("</td><td width=\"50%\"><i>Up-to-date</i></td></tr>"));
    }
    table += QStringLiteral("</table>");

    if (!supported) {
        label->setText(QStringLiteral("( Firmware upgrade file does not support current device )<br>"));
    } else if (scheduled) {
        label->setText(table + QStringLiteral("<br><br><br>There are device components that are scheduled for updates...")
                       + QStringLiteral("<br>A firmware upgrade is recommended.<br>"));
    } else {
        label->setText(table + QStringLiteral("<br><br><br>Device firmware is already up-to-date...")
                       + QStringLiteral("<br>No firmware upgrade is necessary.<br>"));
    }
    ui->s2_upgradeBtn->setEnabled(supported);
}
