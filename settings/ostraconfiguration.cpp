/*
 * Translates between a region code and a row of the country list through the six-region table, so
 * the form's rows must keep that table's order. Apply is disabled while no row is selected.
 */
#include "ostraconfiguration.h"
#include "ui_ostraconfiguration.h"

#include "listchoice.h"

ostraconfiguration::ostraconfiguration(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::ostraconfiguration>())
{
    ui->setupUi(this);
    applyOnlyWithSelection(ui->ostraCountryComboBox, ui->applyButton);
}

ostraconfiguration::~ostraconfiguration() = default;

void ostraconfiguration::setRegion(RegionCode code)
{
    // A code outside the table gives -1, which clears the list and so disables Apply.
    ui->ostraCountryComboBox->setCurrentIndex(sixRegionIndex(code));
}

int ostraconfiguration::region() const
{
    return sixRegionCode(ui->ostraCountryComboBox->currentIndex());
}


void ostraconfiguration::on_warningLabel_linkActivated(QString link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}

void ostraconfiguration::on_applyButton_clicked()
{
    accept();
}

void ostraconfiguration::on_closeButton_clicked()
{
    reject();
}
