#include "apiconfiguration.h"
#include "ui_apiconfiguration.h"

#include <QComboBox>

apiconfiguration::apiconfiguration(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::apiconfiguration)
{
    ui->setupUi(this);
    connect(ui->apiCountryComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged),
            this, &apiconfiguration::updateApplyButton);
}

apiconfiguration::~apiconfiguration()
{
    delete ui;
}

void apiconfiguration::setRegion(RegionCode code)
{
    ui->apiCountryComboBox->setCurrentIndex(sixRegionIndex(code));
    updateApplyButton();
}

int apiconfiguration::region() const
{
    return sixRegionCode(ui->apiCountryComboBox->currentIndex());
}

// A code this list does not offer must not reach the unit, so OK waits
// until the user picks an entry.
void apiconfiguration::updateApplyButton()
{
    ui->applyButton->setEnabled(ui->apiCountryComboBox->currentIndex() >= 0);
}

void apiconfiguration::on_warningLabel_linkActivated(QString link)
{
    Q_UNUSED(link);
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
