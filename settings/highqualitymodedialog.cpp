/*
 * Shows the quality mode as a list index and returns the selected index, with Apply and Close
 * setting the dialog's result.
 */
#include "highqualitymodedialog.h"
#include "ui_highqualitymodedialog.h"

highqualitymodedialog::highqualitymodedialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::highqualitymodedialog>())
{
    ui->setupUi(this);
}

highqualitymodedialog::~highqualitymodedialog() = default;

void highqualitymodedialog::setHighQualityMode(quint8 mode)
{
    // Only 0 and 1 are taken as they are; a larger value, such as 2, selects entry 0.
    ui->highQualityModeComboBox->setCurrentIndex(mode <= 1 ? mode : 0);
}

int highqualitymodedialog::highQualityMode() const
{
    return ui->highQualityModeComboBox->currentIndex();
}

void highqualitymodedialog::on_applyButton_clicked()
{
    accept();
}

void highqualitymodedialog::on_closeButton_clicked()
{
    reject();
}
