/*
 * Shows a region code as a combo box entry and turns the chosen entry back into a code. Apply and
 * Close only set the dialog's result; nothing is sent to a unit from here.
 */
#include "apiconfiguration.h"
#include "ui_apiconfiguration.h"

#include "listchoice.h"

apiconfiguration::apiconfiguration(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::apiconfiguration>())
{
    ui->setupUi(this);
    applyOnlyWithSelection(ui->apiCountryComboBox, ui->applyButton);
}

apiconfiguration::~apiconfiguration() = default;

void apiconfiguration::setRegion(RegionCode code)
{
    ui->apiCountryComboBox->setCurrentIndex(sixRegionIndex(code));
}

int apiconfiguration::region() const
{
    return sixRegionCode(ui->apiCountryComboBox->currentIndex());
}


void apiconfiguration::on_warningLabel_linkActivated(QString link)
{
    Q_UNUSED(link);
    // Every link in the label raises the same signal, whatever its target.
    emit openAboutDialog();
}

void apiconfiguration::on_applyButton_clicked()
{
    accept();
}

void apiconfiguration::on_closeButton_clicked()
{
    reject();
}
