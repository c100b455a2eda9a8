#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class gen3PairInstructionsDialog;
}

// How to pair third-generation units on the units themselves, with a picture of the transmitter.
class gen3PairInstructionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit gen3PairInstructionsDialog(QWidget* parent = nullptr);
    ~gen3PairInstructionsDialog() override;

private slots:
    void on_applyButton_clicked();

private:
    std::unique_ptr<Ui::gen3PairInstructionsDialog> ui;
};
