#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class FanControlDialog;
}

// Choice of the unit's fan operation mode; the list index is the mode.
class FanControlDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FanControlDialog(QWidget* parent = nullptr);
    ~FanControlDialog() override;

    void setFanMode(quint8 mode);
    int fanMode() const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::FanControlDialog> ui;
};
