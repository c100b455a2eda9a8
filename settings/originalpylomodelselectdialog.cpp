/*
 * Keeps the choice only as the combo box index: setModel goes before showing the dialog and model
 * is read after it is accepted. Nothing is selected at first and Apply does not check, so callers
 * must handle -1.
 */
#include "originalpylomodelselectdialog.h"
#include "ui_originalpylomodelselectdialog.h"

OriginalPyloModelSelectDialog::OriginalPyloModelSelectDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::OriginalPyloModelSelectDialog>())
{
    ui->setupUi(this);
    setModel(-1);
}

OriginalPyloModelSelectDialog::~OriginalPyloModelSelectDialog() = default;

void OriginalPyloModelSelectDialog::setModel(int index)
{
    if (index < 0 || index >= ui->origPyloComboBox->count())
        index = -1;
    ui->origPyloComboBox->setCurrentIndex(index);
}

int OriginalPyloModelSelectDialog::model() const
{
    return ui->origPyloComboBox->currentIndex();
}

void OriginalPyloModelSelectDialog::on_applyButton_clicked()
{
    accept();
}
