#pragma once

#include <QDialog>

// Asks the user to unplug and replug the USB cable while the radio restarts.
class reconnectUSBcableDialog : public QDialog
{
    Q_OBJECT

public:
    explicit reconnectUSBcableDialog(QWidget* parent = nullptr);
};
