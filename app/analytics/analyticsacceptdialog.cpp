/*
 * Asks for consent to usage events and keeps the answer in the user's settings. Showing the dialog
 * copies `enabled` into the check box; only the apply button copies the box back, stores it and
 * accepts the dialog. The dialog never reads the store itself, so a stored choice appears only if
 * `enabled` was set from it beforehand.
 */
#include "analyticsacceptdialog.h"

#include "ui_analyticsacceptdialog.h"

#include <QDesktopServices>
#include <QSettings>
#include <QShowEvent>
#include <QUrl>

namespace {
const char* const EnableKey = "EnableAnalytics";
}

analyticsacceptDialog::analyticsacceptDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::analyticsacceptDialog>())
{
    ui->setupUi(this);
}

// Defined here, where the Ui class is complete: the unique_ptr has to delete it, and the header
// only forward-declares it.
analyticsacceptDialog::~analyticsacceptDialog() = default;

void analyticsacceptDialog::showEvent(QShowEvent* event)
{
    // A dialog shown again with its window, after a minimise, keeps what the user ticked.
    if (!event->spontaneous())
        ui->analyticscheckBox->setChecked(enabled);
    QDialog::showEvent(event);
}

void analyticsacceptDialog::on_analyticsapplyButton_clicked()
{
    enabled = ui->analyticscheckBox->isChecked();
    saveEnableAnalytics(enabled);
    accept();
}

void analyticsacceptDialog::on_pairingWarningLabel_2_linkActivated(QString link)
{
    QDesktopServices::openUrl(QUrl(link));
}

void saveEnableAnalytics(bool enabled)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QLatin1String(EnableKey), enabled ? QStringLiteral("1") : QStringLiteral("0"));
}

bool loadEnableAnalytics(bool& enabled)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    // Tells "never asked" from a stored "0": without the key, the caller's `enabled` stays
    // untouched.
    if (!settings.contains(QLatin1String(EnableKey)))
        return false;
    enabled = settings.value(QLatin1String(EnableKey)).toBool();
    return true;
}
