#include "uplinkmodedialog.h"
#include "ui_uplinkmodedialog.h"

uplinkmodedialog::uplinkmodedialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::uplinkmodedialog>())
{
    ui->setupUi(this);
}

uplinkmodedialog::~uplinkmodedialog() = default;

// A value the list does not hold leaves no entry selected.
void uplinkmodedialog::setBroadcastMode(quint8 mode)
{
    ui->uplinkModeComboBox->setCurrentIndex(mode);
}

// Only "Off" is off: an empty selection counts as on.
bool uplinkmodedialog::isBroadcastMode() const
{
    return ui->uplinkModeComboBox->currentIndex() != 0;
}

void uplinkmodedialog::on_applyButton_clicked()
{
    accept();
}

void uplinkmodedialog::on_closeButton_clicked()
{
    reject();
}
