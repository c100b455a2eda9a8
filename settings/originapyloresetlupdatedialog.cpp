#include "originapyloresetlupdatedialog.h"
#include "ui_originapyloresetlupdatedialog.h"

#include <QCloseEvent>

OriginaPyloResetlUpdateDialog::OriginaPyloResetlUpdateDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::OriginaPyloResetlUpdateDialog)
{
    ui->setupUi(this);
    setFixedSize(631, 481);
}

OriginaPyloResetlUpdateDialog::~OriginaPyloResetlUpdateDialog()
{
    delete ui;
}

void OriginaPyloResetlUpdateDialog::showDirectionsFor(int model)
{
    ui->sdi300txLabel->setVisible(model == 720);
    ui->sdi300rxLabel->setVisible(model == 725);
    ui->sdi2ktxLabel->setVisible(model != 720 && model != 725);
}

// Closing the directions gives up the upgrade, as the button does.
void OriginaPyloResetlUpdateDialog::closeEvent(QCloseEvent* event)
{
    emit cancelUpgrade();
    event->accept();
}

void OriginaPyloResetlUpdateDialog::reject()
{
    emit cancelUpgrade();
}

void OriginaPyloResetlUpdateDialog::on_closeButton_clicked()
{
    emit cancelUpgrade();
}
