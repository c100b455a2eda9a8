/*
 * Shows the fan mode as a list entry and gives the selected index back, with Apply and Close
 * setting the dialog's result.
 */
#include "fancontroldialog.h"
#include "ui_fancontroldialog.h"

#include "listchoice.h"

FanControlDialog::FanControlDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::FanControlDialog>())
{
    ui->setupUi(this);
    applyOnlyWithSelection(ui->fanCtrlComboBox, ui->applyButton);
}

FanControlDialog::~FanControlDialog() = default;

void FanControlDialog::setFanMode(quint8 mode)
{
    // A mode past the list leaves it empty rather than showing a wrong entry.
    ui->fanCtrlComboBox->setCurrentIndex(mode < ui->fanCtrlComboBox->count() ? int(mode) : -1);
}

// Returns -1 while nothing is selected, as after setFanMode with a mode past the list.
int FanControlDialog::fanMode() const
{
    return ui->fanCtrlComboBox->currentIndex();
}


void FanControlDialog::on_applyButton_clicked()
{
    accept();
}

void FanControlDialog::on_closeButton_clicked()
{
    reject();
}
