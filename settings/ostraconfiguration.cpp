#include "ostraconfiguration.h"
#include "ui_ostraconfiguration.h"

#include <QComboBox>

ostraconfiguration::ostraconfiguration(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::ostraconfiguration)
{
    ui->setupUi(this);
    connect(ui->ostraCountryComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged),
            this, &ostraconfiguration::updateApplyButton);
}

ostraconfiguration::~ostraconfiguration()
{
    delete ui;
}

void ostraconfiguration::setRegion(RegionCode code)
{
    ui->ostraCountryComboBox->setCurrentIndex(sixRegionIndex(code));
    updateApplyButton();
}

int ostraconfiguration::region() const
{
    return sixRegionCode(ui->ostraCountryComboBox->currentIndex());
}

// A code this list does not offer must not reach the unit, so OK waits
// until the user picks an entry.
void ostraconfiguration::updateApplyButton()
{
    ui->applyButton->setEnabled(ui->ostraCountryComboBox->currentIndex() >= 0);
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
