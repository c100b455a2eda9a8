/*
 * Runs the device worker on its own thread and shows its state in one label. The constructor moves
 * the worker, makes the connections and only then calls startThread, so no early signal is missed.
 * The thread's started signal runs threadTask, and the worker's reports update the label through
 * this object's slots.
 */
#include "appshell.h"

#include "pylocommsthread.h"
#include "pylomodels.h"

#include <QLabel>
#include <QThread>
#include <QVBoxLayout>

AppShell::AppShell(QWidget* parent)
    : QDialog(parent)
    , m_status(new QLabel(tr("No device connected"), this))
    , m_thread(new QThread)
    , m_worker(new PyloCommsThread)
{
    setWindowTitle(QStringLiteral("Fernwheel"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_status);
    resize(420, 120);

    m_worker->moveToThread(m_thread);
    commsThreadInstance = m_worker;
    connect(m_worker, &PyloCommsThread::threadStartRequested, m_thread,
            [this] { m_thread->start(); });
    connect(m_thread, &QThread::started, m_worker, &PyloCommsThread::threadTask);
    // Direct, so that quit runs in the emitting thread: a queued call would need this thread's
    // event loop, which is blocked in wait() during destruction.
    connect(m_worker, &PyloCommsThread::threadStopped, m_thread, &QThread::quit,
            Qt::DirectConnection);
    connect(m_worker, &PyloCommsThread::connectionChange, this, &AppShell::connectionChange);
    connect(m_worker, &PyloCommsThread::deviceInfoChanged, this, &AppShell::deviceInfoChanged);
    m_worker->startThread();
}

AppShell::~AppShell()
{
    // The order matters: the thread must have ended before it and the worker it runs are deleted.
    m_worker->stopThread();
    m_thread->wait();
    delete m_thread;
    delete m_worker;
}

void AppShell::connectionChange(bool isConnected, int usbCommsMode)
{
    static const char* const modes[] = {"none", "controller", "radio module", "bootloader"};
    const char* mode = (usbCommsMode >= 0 && usbCommsMode <= 3) ? modes[usbCommsMode] : "?";
    m_status->setText(isConnected ? tr("Connected (%1)").arg(QLatin1String(mode))
                                  : tr("No device connected"));
}

void AppShell::deviceInfoChanged(qlonglong deviceInfoId)
{
    // The id is tested as a bit mask; a change without the Model bit leaves the label as it was.
    if (!(deviceInfoId & DeviceInfoBits::Model))
        return;
    const PyloModelInfo info = m_worker->modelInfo();
    QString name;
    modelNameForCode(info.model, name);
    m_status->setText(tr("%1, serial %2").arg(name).arg(info.serial));
}
