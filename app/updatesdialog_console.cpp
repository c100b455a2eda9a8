// The developer console of the Status tab: the window's own words, and every other
// line handed to the worker as a text command.

#include "updatesdialog.h"

#include "appsettings.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "googleanalytics.h"
#include "analyticsacceptdialog.h"
#include "upgraderows.h"
#include "ui_updatesdialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

#include <limits>

namespace {

// One load word: the file it asks for and where the file goes.
struct ConsoleLoad {
    const char* word;
    const char* filter;
    PackageComponent component;
    const char* version;
    const char* recordName;  // null: the chosen file's path
    UpgradeRowIndex row;
    const char* success;
};

const ConsoleLoad ConsoleLoads[] = {
    {"loadfilexmega", "MK22 Files (*.blt);;Xmega Files (*.bin);;All Files (*.*)", ComponentXmega, "XMEGA", "XMEGA",
     RowXmega, "XMega File has loaded successfully!"},
    {"loadfilefpga", "FPGA Files (*.rpd);;All Files (*.*)", ComponentFpga, "FPGA", "FPGA", RowFpga,
     "FPGA File has loaded successfully!"},
    {"loadfilefx3", "FX3 Files (*.img);;All Files (*.*)", ComponentFx3, "FX3", "FX3", RowFx3,
     "FX3 File has loaded successfully!"},
    {"loadfileapp", "APP Files (*.hex);;All Files (*.*)", ComponentMiranoApp, "APP", "APP", RowMiranoApp,
     "APP File has loaded successfully!"},
    {"loadfilemac", "MAC Files (*.alf);;All Files (*.*)", ComponentMiranoMac, "MAC", "MAC", RowMiranoMac,
     "MAC File has loaded successfully!"},
    {"loadfileradio", "MRN Files (*.mrn);;All Files (*.*)", ComponentMiranoDual, "MRN", nullptr, RowMiranoDual,
     "MRN File has loaded successfully!"},
    {"loadfilestorage", "Storage Files (*.ini);;All Files (*.*)", ComponentMiranoStorage, "STORAGE", "STORAGE",
     RowStorage, "STORAGE File has loaded successfully!"},
    {"loadfileble", "BLE Files (*.rpd);;All Files (*.*)", ComponentBle, "BLE", "BLE", RowBle,
     "BLE File has loaded successfully!"},
};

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

    for (const ConsoleLoad& load : ConsoleLoads) {
        if (word == QLatin1String(load.word)) {
            consoleLoadFile(load.filter, load.component, load.version, load.recordName, load.row, load.success);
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

void updatesdialog::consoleLoadFile(const char* filter, int component, const char* version, const char* recordName,
                                    int row, const char* success)
{
    // As a package load: the worker reads the images until the batch's last answer, and
    // the result compares the unit's versions with these records after it.
    if (refuseLoadWhileUpgrading())
        return;
    QString folder;
    loadPackageFileLocation(folder);
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), folder, tr(filter));
    if (path.isNull())
        return;
    savePackageFileLocation(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.exists()) {
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File does not exist!"));
        return;
    }
    // A record without data would be reported as loaded and then offer nothing to upgrade.
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly)) {
        bytes = file.readAll();
        file.close();
    }
    if (bytes.isEmpty()) {
        QMessageBox::warning(this, tr("File Load Status"), tr("Error - File could not be read!"));
        return;
    }

    FirmwarePackageInfo& info = firmwarePackageInfo();
    const QString name = recordName ? QString::fromLatin1(recordName) : path;
    info.components[component].version = QString::fromLatin1(version);
    info.components[component].fileName = name;
    consoleLoadedComponents |= 1u << component;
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

    UpgradeTableRow& tableRow = upgradeRows[row];
    if (tableRow.upgrade)
        tableRow.upgrade->setEnabled(true);
    tableRow.newVersion->setText(QString::fromLatin1(version));
    ui->upgradeBtn->setEnabled(true);
    packageLoaded = true;
    if (row == RowFx3)
        ui->tableWidget->setRowHidden(UpgradeRowPlaces[RowFx3].tableRow, false);
    QMessageBox::information(this, tr("Load Status"), tr(success));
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
