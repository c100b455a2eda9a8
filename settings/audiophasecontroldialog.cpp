#include "audiophasecontroldialog.h"
#include "ui_audiophasecontroldialog.h"

#include <QComboBox>

AudioPhaseControlDialog::AudioPhaseControlDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::AudioPhaseControlDialog)
{
    ui->setupUi(this);
    connect(ui->audioPhaseCtrlComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged),
            this, &AudioPhaseControlDialog::updateApplyButton);
}

AudioPhaseControlDialog::~AudioPhaseControlDialog()
{
    delete ui;
}

void AudioPhaseControlDialog::setAudioPhaseMode(quint8 mode)
{
    // A mode past the list leaves it empty rather than showing a wrong entry.
    ui->audioPhaseCtrlComboBox->setCurrentIndex(mode < ui->audioPhaseCtrlComboBox->count() ? int(mode) : -1);
    updateApplyButton();
}

int AudioPhaseControlDialog::audioPhaseMode() const
{
    return ui->audioPhaseCtrlComboBox->currentIndex();
}

// An empty list means the unit reported a mode we do not know; OK waits
// for the user to pick one so only a listed mode is requested.
void AudioPhaseControlDialog::updateApplyButton()
{
    ui->applyButton->setEnabled(ui->audioPhaseCtrlComboBox->currentIndex() >= 0);
}

void AudioPhaseControlDialog::on_applyButton_clicked()
{
    accept();
}

void AudioPhaseControlDialog::on_closeButton_clicked()
{
    reject();
}
