#pragma once

#include <QDialog>

class QLabel;
class QThread;
class PyloCommsThread;

// The application's shell until the full window stands: it owns the worker and
// its thread and shows the state of the USB link.
class AppShell : public QDialog
{
    Q_OBJECT

public:
    explicit AppShell(QWidget* parent = nullptr);
    ~AppShell() override;

private slots:
    void connectionChange(bool isConnected, int usbCommsMode);
    void deviceInfoChanged(qlonglong deviceInfoId);

private:
    QLabel* m_status;
    QThread* m_thread;
    PyloCommsThread* m_worker;
};
