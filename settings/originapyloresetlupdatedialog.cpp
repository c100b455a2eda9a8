/*
 * Shows one of three pictures according to the model's first-generation kind, and reports closing,
 * Escape and the button through the same cancelUpgrade signal.
 */
#include "originapyloresetlupdatedialog.h"
#include "ui_originapyloresetlupdatedialog.h"

#include "pylomodels.h"

#include <QCloseEvent>

OriginaPyloResetlUpdateDialog::OriginaPyloResetlUpdateDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::OriginaPyloResetlUpdateDialog>())
{
    ui->setupUi(this);
    setFixedSize(631, 481);
}

OriginaPyloResetlUpdateDialog::~OriginaPyloResetlUpdateDialog() = default;

void OriginaPyloResetlUpdateDialog::showDirectionsFor(int model)
{
    const FirstGenKind kind = modelFeatures(model).firstGen;
    ui->sdi300txLabel->setVisible(kind == FirstGenKind::ProSdiTx);
    ui->sdi300rxLabel->setVisible(kind == FirstGenKind::ProSdiRx);
    // The last picture serves every kind but the two Pro SDI ones, so exactly one label is left
    // visible.
    ui->sdi2ktxLabel->setVisible(kind != FirstGenKind::ProSdiTx && kind != FirstGenKind::ProSdiRx);
}

// Closing the directions gives up the upgrade, as the button does.
void OriginaPyloResetlUpdateDialog::closeEvent(QCloseEvent* event)
{
    // The base closeEvent is not called, because it goes through reject() and would emit the
    // signal a second time.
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
