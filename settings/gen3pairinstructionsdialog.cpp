/*
 * Builds the third-generation instructions window from its form; its Apply button just closes it,
 * with no setting to return.
 */
#include "gen3pairinstructionsdialog.h"
#include "ui_gen3pairinstructionsdialog.h"

gen3PairInstructionsDialog::gen3PairInstructionsDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::gen3PairInstructionsDialog>())
{
    ui->setupUi(this);
}

gen3PairInstructionsDialog::~gen3PairInstructionsDialog() = default;

void gen3PairInstructionsDialog::on_applyButton_clicked()
{
    close();
}
