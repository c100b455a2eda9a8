#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class serialRevHelpDialog;
}

// Shows where a unit's serial number and revision are printed.
class serialRevHelpDialog : public QDialog
{
    Q_OBJECT

public:
    explicit serialRevHelpDialog(QWidget* parent = nullptr);
    ~serialRevHelpDialog() override;

private slots:
    void on_applyButton_clicked();

private:
    std::unique_ptr<Ui::serialRevHelpDialog> ui;
};
