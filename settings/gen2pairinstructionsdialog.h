#pragma once

#include <QDialog>

namespace Ui {
class gen2PairInstructionsDialog;
}

// How to pair second-generation units on the units themselves, with a picture of the transmitter.
class gen2PairInstructionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit gen2PairInstructionsDialog(QWidget* parent = nullptr);
    ~gen2PairInstructionsDialog() override;

private slots:
    void on_applyButton_clicked();

private:
    Ui::gen2PairInstructionsDialog* ui;
};
