#include "apihighqualitymodedialog.h"
#include "ui_apihighqualitymodedialog.h"

apihighqualitymodedialog::apihighqualitymodedialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::apihighqualitymodedialog)
{
    ui->setupUi(this);
}

apihighqualitymodedialog::~apihighqualitymodedialog()
{
    delete ui;
}

void apihighqualitymodedialog::setQualityMode(quint8 mode)
{
    ui->apihighQualityModeComboBox->setCurrentIndex(mode <= 2 ? mode : 0);
}

int apihighqualitymodedialog::qualityMode() const
{
    return ui->apihighQualityModeComboBox->currentIndex();
}

void apihighqualitymodedialog::on_applyButton_clicked()
{
    accept();
}

void apihighqualitymodedialog::on_closeButton_clicked()
{
    reject();
}
