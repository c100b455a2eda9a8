// The developer console of the Status tab: the window's own words, and every other
// line handed to the worker as a text command.

#include "updatesdialog.h"

#include "appsettings.h"
#include "cappedfile.h"
#include "devicewords.h"
#include "firmwarepackage.h"
#include "firmwarepackageinfo.h"
#include "googleanalytics.h"
#include "analyticsacceptdialog.h"
#include "upgradeplan.h"
#include "upgraderows.h"
#include "ui_updatesdialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

#include <limits>

namespace {

QString versionResource()
{
    QFile file(QStringLiteral(":/myresources/VERSION_VIREO"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

void updatesdialog::on_sendMessageBtn_clicked()
{
    // Text for the unit goes to the one there when the message was asked for.
    m_consoleLink = comms->linkNumber();
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Enter Message"), tr("Message:"), QLineEdit::Normal,
                                               lastConsoleMessage, &ok,
                                               Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    if (!ok)
        return;
    lastConsoleMessage = text.trimmed();
    const QString word = lastConsoleMessage.toLower();

    for (const UpgradeComponent& component : UpgradeComponents) {
        if (word == QLatin1String(component.console.word)) {
            consoleLoadFile(component);
            return;
        }
    }
    if (word == QLatin1String("screencontrols")) {
        consoleToggleTab(QStringLiteral("Screen Controls"), &updatesdialog::showScreenControlsTab, "screencontrols",
                         "Screen controls are");
        return;
    }
    if (word == QLatin1String("capturelogs")) {
        consoleToggleTab(QStringLiteral("Logs"), &updatesdialog::showLogsTab, "capturelogs", "Logs capturing is");
        return;
    }
    if (word == QLatin1String("softwareversion")) {
        receiveDebugOutput(QStringLiteral("Send Message - \"softwareversion\": %1\n").arg(versionResource()));
        return;
    }
    if (word == QLatin1String("frequenciesalwayscheckable")) {
        consoleToggleFlag(frequenciesAlwaysCheckable, "frequenciesalwayscheckable");
        return;
    }
    if (word == QLatin1String("selectfrequencies")) {
        consoleToggleFlag(selectFrequencies, "selectfrequencies");
        return;
    }
    if (word == QLatin1String("setbledfu")) {
        consoleUnrecognized();
        return;
    }
    const QStringList parts = lastConsoleMessage.split(QLatin1Char('='));
    if (parts.size() == 2) {
        const QString key = parts.at(0).trimmed().toLower();
        if (key == QLatin1String("setmodelserial")) {
            consoleUnrecognized();
            return;
        }
        if (key == QLatin1String("modelinfooverride")) {
            consoleModelInfoOverride(parts.at(1));
            return;
        }
    }
    consoleSendToUnit();
}

// A load word: the file it asks for goes into the component's record and its row.
void updatesdialog::consoleLoadFile(const UpgradeComponent& c)
{
    const ConsoleLoad& load = c.console;
    // As a package load: the worker reads the images until the batch's last answer, and
    // the result compares the unit's versions with these records after it.
    if (refuseLoadWhileUpgrading() || ignoreLoadWhileReading())
        return;
    // Nothing is offered for a component the unit does not have.
    const UpgradeLaunchState unit = upgradeLaunchState();
    if (unitIdentified(unit, firmwarePackageInfo()) && !unitHasComponent(unit, c.row)) {
        receiveDebugOutput(QStringLiteral("Send Message - \"%1\": %2 has no %3 component!\n")
                               .arg(QLatin1String(load.word), deviceNameText, QLatin1String(c.name)));
        QMessageBox::warning(this, tr("File Load Status"),
                             tr("Error - %1 has no %2 component!").arg(deviceNameText, QLatin1String(c.name)));
        return;
    }
    // A component neither Upgrade button requests would be shown as loaded and then
    // never written.
    if (!c.request) {
        receiveDebugOutput(QStringLiteral("Send Message - \"%1\": %2 firmware is not upgraded by this program!\n")
                               .arg(QLatin1String(load.word), QLatin1String(c.name)));
        QMessageBox::warning(this, tr("File Load Status"),
                             tr("Error - %1 firmware is not upgraded by this program!").arg(QLatin1String(c.name)));
        return;
    }
    QString folder;
    loadPackageFileLocation(folder);
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), folder, tr(load.filter));
    if (path.isNull())
        return;
    savePackageFileLocation(QFileInfo(path).absolutePath());
    // An image is at most what a package may bring. Whether it is there is asked aside,
    // with the rest.
    readFileFor(FileRoad::Console, path, kMaxPackagePayloadBytes, &c);
}

void updatesdialog::consoleFileRead(const UpgradeComponent& c, const QString& path, const FileReadResult& file)
{
    const ConsoleLoad& load = c.console;
    auto refused = [&] {
        receiveDebugOutput(QStringLiteral("Send Message - \"%1\": Refused %2: %3.\n")
                               .arg(QLatin1String(load.word), path, QLatin1String(fileReadText(file.read))));
    };
    switch (file.read) {
    case FileRead::Read:
        break;
    case FileRead::Missing:
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File does not exist!"));
        return;
    case FileRead::TooLarge:
        refused();
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File is too large!"));
        return;
    case FileRead::Cancelled:
        // The user who cancelled knows why.
        refused();
        return;
    case FileRead::NotRegular:
    case FileRead::Unreadable:
    case FileRead::Changed:
    case FileRead::NoAnswer:
        refused();
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File could not be read!"));
        return;
    }
    // A record without data would be reported as loaded and then offer nothing to upgrade.
    if (file.bytes.isEmpty()) {
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File could not be read!"));
        return;
    }
    // A batch may have begun while the file was read.
    if (refuseLoadWhileUpgrading())
        return;
    const QByteArray& bytes = file.bytes;

    FirmwarePackageInfo& info = firmwarePackageInfo();
    const QString name = load.recordName ? QString::fromLatin1(load.recordName) : path;
    info.components[c.component].version = QString::fromLatin1(load.version);
    info.components[c.component].fileName = name;
    consoleLoadedComponents |= 1u << c.component;
    bool replaced = false;
    for (PackageRecord& record : info.packageFiles) {
        if (record.name == name && !record.data.isEmpty()) {
            record.data = bytes;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        info.packageFiles.append(PackageRecord{0, name, bytes});

    UpgradeTableRow& tableRow = upgradeRows[c.row];
    if (tableRow.upgrade)
        tableRow.upgrade->setEnabled(true);
    tableRow.newVersion->setText(QString::fromLatin1(load.version));
    ui->upgradeBtn->setEnabled(true);
    packageLoaded = true;
    // Read again once the file is in: the unit shown has it (a Storage row shows once a
    // script is there), or the row is shown whatever the unit.
    const UpgradeLaunchState now = upgradeLaunchState();
    if (load.showsRow || (unitIdentified(now, info) && unitHasComponent(now, c.row)))
        ui->tableWidget->setRowHidden(c.tableRow, false);
    QMessageBox::information(this, tr("Load Status"), tr(load.success));
}

// `what` is the sentence's subject with its verb: "Screen controls are".
void updatesdialog::consoleToggleTab(const QString& title, void (updatesdialog::*show)(bool), const char* word,
                                     const char* what)
{
    bool present = false;
    for (int i = 0; i < ui->pyloOptionsTabs->count(); ++i)
        present = present || ui->pyloOptionsTabs->tabText(i) == title;
    (this->*show)(!present);
    const QString state = present ? QStringLiteral("no longer available") : QStringLiteral("now available");
    receiveDebugOutput(QStringLiteral("Send Message - \"%1\": %2 %3.\n")
                           .arg(QLatin1String(word), QLatin1String(what), state));
    QMessageBox::information(this, tr("Manager Configuration"),
                             QStringLiteral("%1 %2!").arg(QLatin1String(what), state));
}

void updatesdialog::consoleToggleFlag(bool& flag, const char* word)
{
    receiveDebugOutput(QStringLiteral("Send Message - \"%1\": Now turned %2!\n")
                           .arg(QLatin1String(word), flag ? QStringLiteral("off") : QStringLiteral("on")));
    flag = !flag;
}

void updatesdialog::consoleUnrecognized()
{
    receiveDebugOutput(QStringLiteral("Send Message - \"%1\": Unrecognized request!\n").arg(lastConsoleMessage));
}

void updatesdialog::consoleModelInfoOverride(const QString& value)
{
    const QStringList items = value.split(QLatin1Char(','));
    if (items.size() == 1 && items.at(0).trimmed().toLower() == QLatin1String("off")) {
        comms->setModelInfo(nullptr, false);
        receiveDebugOutput(QStringLiteral("Send Message - \"modelinfooverride\": Model info override has been turned off!\n"));
        return;
    }
    if (items.size() != 2) {
        consoleUnrecognized();
        return;
    }
    bool modelRead = false, revisionRead = false;
    uint model = items.at(0).toUInt(&modelRead, 10);
    // The serial is the code times 100000 and must fit its 32 bits.
    if (modelRead && quint64(model) * 100000u > std::numeric_limits<quint32>::max())
        modelRead = false;
    if (!modelRead)
        model = 0;
    quint8 revision = 0;
    if (modelRead) {
        const uint number = items.at(1).toUInt(&revisionRead, 10);
        if (revisionRead)
            revision = quint8(number);
    }
    if (modelRead && revisionRead) {
        PyloModelInfo info;
        info.model = qint32(model);
        info.serial = quint32(model) * 100000u;
        info.revision = revision;
        comms->setModelInfo(&info, true);
        deviceInfoChanged(qlonglong(DeviceInfoBits::Model));
    }
    receiveDebugOutput(QStringLiteral("Send Message - \"modelinfooverride\": Model info override enabled with Model=%1 and HW-Rev=%2!\n")
                           .arg(model)
                           .arg(revision));
}

void updatesdialog::consoleSendToUnit()
{
    showBusyDialog(QStringLiteral("%1 Send Message").arg(deviceTitleText), QStringLiteral("Sending message..."));
    comms->requestSendMessage(lastConsoleMessage, m_consoleLink);
    analytics->resetEvent();
    analytics->currentEvent.category = QStringLiteral("Status");
    analytics->currentEvent.action = QStringLiteral("Send Message");
    analytics->currentEvent.label = QString::fromUtf8(lastConsoleMessage.toUtf8());
    if (analyticsDialog->enabled)
        analytics->sendEvent(analytics->currentEvent);
}
