#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class OriginaPyloResetlUpdateDialog;
}

// Directions for putting the controller into its bootloader during an upgrade.
class OriginaPyloResetlUpdateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OriginaPyloResetlUpdateDialog(QWidget* parent = nullptr);
    ~OriginaPyloResetlUpdateDialog() override;

    // Leaves only the picture of this model's unit.
    void showDirectionsFor(int model);

signals:
    void cancelUpgrade();

public slots:
    // Escape gives up the upgrade as the button does; the window hides the dialog.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::OriginaPyloResetlUpdateDialog> ui;
};
