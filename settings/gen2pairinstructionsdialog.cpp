/*
 * Builds the instructions window from its form; the Apply button only closes it, as there is no
 * choice to hand back.
 */
#include "gen2pairinstructionsdialog.h"
#include "ui_gen2pairinstructionsdialog.h"

gen2PairInstructionsDialog::gen2PairInstructionsDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::gen2PairInstructionsDialog>())
{
    ui->setupUi(this);
}

gen2PairInstructionsDialog::~gen2PairInstructionsDialog() = default;

void gen2PairInstructionsDialog::on_applyButton_clicked()
{
    close();
}
