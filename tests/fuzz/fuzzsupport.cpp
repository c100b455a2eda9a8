/*
 * Gives the fuzz targets a Qt application that logs only fatal messages, settings kept in a
 * scratch folder, a clock that moves only when told to, and a USB transport that plays the input
 * back. A target hands its bytes over with setInput, and each IN transfer then decodes one control
 * byte and its data from the front of them. The transport moves the shared clock on as it goes, so
 * time-outs in the fuzzed code come due without real waiting. Clock and transport each have a
 * mutex, and the transport does not hold its own while it calls the clock.
 */
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QWaitCondition>
#include <QtGlobal>

#include <cstring>

namespace fuzz {

namespace {

void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The parsers log every refusal; thousands of runs a second would drown the stats.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
}

} // namespace

void ensureApplication()
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these must
    // be static and not locals of this call.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    qInstallMessageHandler(quietMessages);
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    Q_UNUSED(app);
}

void useScratchSettings()
{
    // Call this before any QSettings object is made, because setPath leaves existing ones as they
    // are. The process id in the folder name keeps fuzzers running side by side out of each
    // other's settings.
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    const QString scratch = QDir::tempPath() + QStringLiteral("/fernwheel-fuzz-%1").arg(QCoreApplication::applicationPid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, scratch);
}

qint64 StepClock::steadyMs() const
{
    QMutexLocker lock(&m_mutex);
    return m_now;
}

qint64 StepClock::utcSeconds() const
{
    return 1700000000 + steadyMs() / 1000;
}

void StepClock::sleepMs(qint64 ms)
{
    // At least one millisecond passes, so a loop that sleeps for 0 still reaches its deadline.
    advance(qMax<qint64>(ms, 1));
}

bool StepClock::wait(QWaitCondition&, QMutex&, qint64 ms)
{
    // Nobody else wakes the fuzzed worker: the wait always runs its full time.
    advance(qMax<qint64>(ms, 1));
    // False is how a wait reports a time-out. The caller's mutex is neither released nor touched
    // here.
    return false;
}

void StepClock::advance(qint64 ms)
{
    QMutexLocker lock(&m_mutex);
    m_now += ms;
}

InTransferTransport::InTransferTransport(StepClock* clock, quint16 vendor, quint16 product, quint16 release,
                                         quint8 deviceClass)
    : m_clock(clock)
{
    m_descriptor.vendorId = vendor;
    m_descriptor.productId = product;
    m_descriptor.bcdDevice = release;
    m_descriptor.deviceClass = deviceClass;
}

void InTransferTransport::setInput(const uint8_t* data, size_t size)
{
    // The bytes are borrowed, not copied, so they must outlive the transfers. Clearing the
    // unplugged flag lets the unit be found again.
    QMutexLocker lock(&m_mutex);
    m_data = data;
    m_size = size;
    m_pos = 0;
    m_unplugged = false;
    m_inBytes = 0;
}

qint64 InTransferTransport::inBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_inBytes;
}

void InTransferTransport::resetInBytes()
{
    QMutexLocker lock(&m_mutex);
    m_inBytes = 0;
}

bool InTransferTransport::exhausted() const
{
    QMutexLocker lock(&m_mutex);
    // Already true once the last byte is taken, although the unit only counts as unplugged from
    // the next IN transfer on.
    return m_unplugged || m_pos >= m_size;
}

int InTransferTransport::getDeviceList(std::vector<UsbDevice*>& devices)
{
    QMutexLocker lock(&m_mutex);
    devices.clear();
    if (!m_unplugged)
        devices.push_back(reinterpret_cast<UsbDevice*>(&m_device));
    return int(devices.size());
}

int InTransferTransport::getDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* out)
{
    if (device != reinterpret_cast<UsbDevice*>(&m_device) || !out)
        return UsbErrorInvalidParam;
    *out = m_descriptor;
    return UsbSuccess;
}

int InTransferTransport::open(UsbDevice* device, UsbDeviceHandle** handle)
{
    QMutexLocker lock(&m_mutex);
    if (m_unplugged)
        return UsbErrorNoDevice;
    if (device != reinterpret_cast<UsbDevice*>(&m_device) || !handle)
        return UsbErrorInvalidParam;
    *handle = reinterpret_cast<UsbDeviceHandle*>(&m_device);
    return UsbSuccess;
}

int InTransferTransport::claimInterface(UsbDeviceHandle*, int)
{
    QMutexLocker lock(&m_mutex);
    return m_unplugged ? UsbErrorNoDevice : UsbSuccess;
}

int InTransferTransport::bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                                      int length, int* transferred, unsigned int timeoutMs)
{
    if (transferred)
        *transferred = 0;
    if (handle != reinterpret_cast<UsbDeviceHandle*>(&m_device) || !data || length < 0 || !transferred)
        return UsbErrorInvalidParam;
    // Every transfer takes a little time, so a loop that only reads still runs out.
    m_clock->advance(1);
    QMutexLocker lock(&m_mutex);
    if (m_unplugged)
        return UsbErrorNoDevice;
    // Bit 7 of an endpoint address marks IN. OUT data is reported as fully sent and uses up no
    // input.
    if (!(endpoint & 0x80)) {
        *transferred = length;
        return UsbSuccess;
    }
    if (m_pos >= m_size) {
        m_unplugged = true;
        return UsbErrorNoDevice;
    }
    const uint8_t control = m_data[m_pos++];
    size_t count = 0;
    if (control < LongTransfer) {
        count = control;
    } else if (control == LongTransfer) {
        const size_t lo = m_pos < m_size ? m_data[m_pos++] : 0;
        const size_t hi = m_pos < m_size ? m_data[m_pos++] : 0;
        // Length bytes missing at the end read as 0. The remainder keeps the count within 0 to
        // 1024: 00 02 gives 512, while 01 04 is 1025 and gives 0.
        count = (lo | hi << 8) % 1025;
    } else {
        lock.unlock();
        switch (control) {
        case IoError: return UsbErrorIo;
        case Unplugged:
            m_mutex.lock();
            m_unplugged = true;
            m_mutex.unlock();
            return UsbErrorNoDevice;
        case Stall: return UsbErrorPipe;
        default:
            // A time-out costs the full time the caller allowed, on top of the millisecond each
            // transfer takes.
            m_clock->advance(qMax<qint64>(timeoutMs, 1));
            return UsbErrorTimeout;
        }
    }
    count = qMin(count, m_size - m_pos);
    // Data beyond the caller's length is not skipped. With control byte 0x20 and a length of 5,
    // five bytes are copied and the sixth is read as the next control byte.
    count = qMin(count, size_t(length));
    std::memcpy(data, m_data + m_pos, count);
    m_pos += count;
    m_inBytes += qint64(count);
    *transferred = int(count);
    return UsbSuccess;
}

} // namespace fuzz
