/*
 * Uses the combo box index itself as the quality mode, both ways; Apply and Close only set the
 * dialog's result.
 */
#include "apihighqualitymodedialog.h"
#include "ui_apihighqualitymodedialog.h"

apihighqualitymodedialog::apihighqualitymodedialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::apihighqualitymodedialog>())
{
    ui->setupUi(this);
}

apihighqualitymodedialog::~apihighqualitymodedialog() = default;

void apihighqualitymodedialog::setQualityMode(quint8 mode)
{
    // A mode above 2 selects entry 0, so 3 reads back as 0 if the user changes nothing.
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
