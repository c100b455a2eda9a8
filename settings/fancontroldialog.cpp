#include "fancontroldialog.h"
#include "ui_fancontroldialog.h"

#include <QComboBox>

FanControlDialog::FanControlDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::FanControlDialog)
{
    ui->setupUi(this);
    connect(ui->fanCtrlComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged),
            this, &FanControlDialog::updateApplyButton);
}

FanControlDialog::~FanControlDialog()
{
    delete ui;
}

void FanControlDialog::setFanMode(quint8 mode)
{
    // A mode past the list leaves it empty rather than showing a wrong entry.
    ui->fanCtrlComboBox->setCurrentIndex(mode < ui->fanCtrlComboBox->count() ? int(mode) : -1);
    updateApplyButton();
}

int FanControlDialog::fanMode() const
{
    return ui->fanCtrlComboBox->currentIndex();
}

// An empty list means the unit reported a mode we do not know; OK waits
// for the user to pick one so only a listed mode is requested.
void FanControlDialog::updateApplyButton()
{
    ui->applyButton->setEnabled(ui->fanCtrlComboBox->currentIndex() >= 0);
}

void FanControlDialog::on_applyButton_clicked()
{
    accept();
}

void FanControlDialog::on_closeButton_clicked()
{
    reject();
}
