/*
 * Edits a mode whose value is the list index, set before showing and read back after acceptance.
 */
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class uplinkmodedialog;
}

// The broadcast (uplink) mode of a transmitter.
class uplinkmodedialog : public QDialog
{
    Q_OBJECT

public:
    explicit uplinkmodedialog(QWidget* parent = nullptr);
    ~uplinkmodedialog() override;

    void setBroadcastMode(quint8 mode);
    // Tells on from off only: modes 1 and 2 both give true.
    bool isBroadcastMode() const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::uplinkmodedialog> ui;
};
