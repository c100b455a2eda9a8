/*
 * Shows the phase mode as a list index and reads it back unchanged, while Apply and Close only set
 * the dialog's result.
 */
#include "audiophasecontroldialog.h"
#include "ui_audiophasecontroldialog.h"

#include "listchoice.h"

AudioPhaseControlDialog::AudioPhaseControlDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AudioPhaseControlDialog>())
{
    ui->setupUi(this);
    applyOnlyWithSelection(ui->audioPhaseCtrlComboBox, ui->applyButton);
}

AudioPhaseControlDialog::~AudioPhaseControlDialog() = default;

void AudioPhaseControlDialog::setAudioPhaseMode(quint8 mode)
{
    // A mode past the list leaves it empty rather than showing a wrong entry.
    ui->audioPhaseCtrlComboBox->setCurrentIndex(mode < ui->audioPhaseCtrlComboBox->count() ? int(mode) : -1);
}

int AudioPhaseControlDialog::audioPhaseMode() const
{
    // Gives -1 while nothing is selected, as after setAudioPhaseMode was passed a mode past the
    // list, so check for it before narrowing to quint8.
    return ui->audioPhaseCtrlComboBox->currentIndex();
}


void AudioPhaseControlDialog::on_applyButton_clicked()
{
    accept();
}

void AudioPhaseControlDialog::on_closeButton_clicked()
{
    reject();
}
