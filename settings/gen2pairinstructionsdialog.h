#pragma once

#include <QDialog>

#include <memory>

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
    std::unique_ptr<Ui::gen2PairInstructionsDialog> ui;
};
