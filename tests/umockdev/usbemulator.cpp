// umockdev's headers come first: GLib's names must not meet Qt's keyword macros.
#include <umockdev.h>

#include "usbemulator.h"

#include <QMutex>
#include <QMutexLocker>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>

using namespace sim;

namespace {

// Both identities of a unit carry these two ids. plug() writes the same numbers once more as sysfs
// text, "03eb" and "2fde", so a change here has to be made there too.
constexpr quint16 Vendor = 0x03EB;
constexpr quint16 Product = 0x2FDE;

// One URB between its SUBMITURB and the REAPURBNDELAY that hands it back.
struct Urb {
    UMockdevIoctlData* data = nullptr;    // the client's struct, owned reference
    UMockdevIoctlData* buffer = nullptr;  // its transfer buffer (null when empty)
    unsigned char endpoint = 0;
    int length = 0;
    int status = 0;
    int actual = 0;
};

// An Urb is a plain struct whose copies share the two references without counting them, so of the
// copies made on the way from queue to queue a single one may end here. Cleared pointers make a
// second call on the same Urb do nothing.
void release(Urb& urb)
{
    if (urb.buffer)
        g_object_unref(urb.buffer);
    if (urb.data)
        g_object_unref(urb.data);
    urb.buffer = nullptr;
    urb.data = nullptr;
}

// Success has no case and would come out as EIO, so callers test for 0 before they ask.
int errnoFor(int usbResult)
{
    switch (usbResult) {
    case UsbErrorNotFound: return ENOENT;
    case UsbErrorBusy: return EBUSY;
    case UsbErrorNoDevice: return ENODEV;
    case UsbErrorInvalidParam: return EINVAL;
    case UsbErrorAccess: return EACCES;
    case UsbErrorPipe: return EPIPE;
    default: return EIO;
    }
}

// Words for the log that requests() returns. A code without a case shows its number: EACCES, 13 on
// Linux, is logged as "errno 13".
QString errnoName(int code)
{
    switch (code) {
    case 0: return QStringLiteral("ok");
    case ENOENT: return QStringLiteral("ENOENT");
    case EBUSY: return QStringLiteral("EBUSY");
    case ENODEV: return QStringLiteral("ENODEV");
    case EINVAL: return QStringLiteral("EINVAL");
    case ENODATA: return QStringLiteral("ENODATA");
    default: return QStringLiteral("errno %1").arg(code);
    }
}

void appendLe16(QByteArray& out, int value)
{
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

// Device and configuration descriptors as sysfs' "descriptors" file holds them.
QByteArray descriptorsFor(Identity identity, quint16 release)
{
    const bool dfu = identity == Identity::DfuBootloader;
    QByteArray out;
    out.append(char(18)).append(char(1));
    appendLe16(out, 0x0200);
    out.append(char(0)).append(char(0)).append(char(0)).append(char(64));
    appendLe16(out, Vendor);
    appendLe16(out, Product);
    appendLe16(out, release);
    out.append(char(0)).append(char(0)).append(char(0)).append(char(1));

    QByteArray interfaces;
    if (dfu) {
        // The bootloader offers its DFU interface only; there is no bulk pair to claim.
        interfaces.append(QByteArray::fromHex("0904000000fe010200"));
    } else {
        interfaces.append(QByteArray::fromHex("0904000000ff000000"));  // interface 0, no endpoints
        interfaces.append(QByteArray::fromHex("0904010002ff000000"));  // interface 1, the bulk pair
        interfaces.append(QByteArray::fromHex("07050202400000"));         // bulk OUT 0x02, 64 bytes
        interfaces.append(QByteArray::fromHex("07058102400000"));         // bulk IN 0x81, 64 bytes
    }
    QByteArray config;
    config.append(char(9)).append(char(2));
    // The length covers the configuration descriptor and what follows it: 9 + 9 = 18 for the
    // bootloader, 9 + 9 + 9 + 7 + 7 = 41 otherwise. A parser finds the end of the interfaces by
    // it.
    appendLe16(config, 9 + interfaces.size());
    config.append(char(dfu ? 1 : 2)).append(char(1)).append(char(0)).append(char(0x80)).append(char(50));
    return out + config + interfaces;
}

// A sysfs attribute as the kernel writes it, ending in a newline.
QByteArray attribute(const char* name, const QByteArray& value)
{
    // An "H:" line of a umockdev record gives the content in hex, so the newline is encoded with
    // the value: "busnum" with "1" becomes "H: busnum=310a".
    return QByteArray("H: ") + name + '=' + (value + '\n').toHex() + '\n';
}

quint16 releaseFor(Identity identity)
{
    return identity == Identity::DfuBootloader ? 0x0004 : 0x0100;
}

// Where the units hang: the root hub's sysfs device and its own device node.
const char RootHubPath[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

// The bus's root hub, address 1, as the kernel shows it: libusb lists it with the
// units and finds in it the parent of each "1-<port>".
QByteArray rootHubRecord()
{
    // A high-speed hub: one configuration, the hub interface, its status endpoint.
    const QByteArray descriptors = QByteArray::fromHex("12010002090001406b1d020006060302010109021900010100e000"
                                                       "090400000109000000"
                                                       "0705810304000c");
    // The path on the "P:" line is RootHubPath without its "/sys"; the two must stay alike, since
    // plug() hangs its devices under that path. The descriptors bypass attribute(), whose newline
    // would be a stray byte in a binary file.
    return QByteArray("P: /devices/pci0000:00/0000:00:14.0/usb1\n"
                      "N: bus/usb/001/001\n"
                      "E: DEVNAME=/dev/bus/usb/001/001\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: SUBSYSTEM=usb\n"
                      "E: BUSNUM=001\n"
                      "E: DEVNUM=001\n")
        + attribute("busnum", "1") + attribute("devnum", "1") + attribute("speed", "480")
        + attribute("bConfigurationValue", "1") + attribute("idVendor", "1d6b") + attribute("idProduct", "0002")
        + attribute("bcdDevice", "0606") + attribute("maxchild", "15") + "H: descriptors=" + descriptors.toHex()
        + '\n';
}

} // namespace

// One plug of a unit. A replug adds a record and leaves the old one, marked gone, in place until
// the emulator ends, because clients that still have the old node open point to it.
struct UnitRecord {
    UsbEmulator::Private* owner = nullptr;
    SimUnit* unit = nullptr;
    QString sysfsPath;
    QString devnode;
    UMockdevIoctlBase* handler = nullptr;
    bool gone = false;
};

// One open of a device node. IN URBs wait in pendingIn until data, an error or a discard ends them
// and moves them to done; OUT URBs go to done straight from submit(). reap() takes from done,
// oldest first.
struct ClientRecord {
    UnitRecord* unit = nullptr;
    UMockdevIoctlClient* client = nullptr;
    UsbDeviceHandle* handle = nullptr;
    std::deque<Urb> pendingIn;
    std::deque<Urb> done;
    unsigned claimed = 0;  // bit n: interface n claimed through this handle
};

// The mutex guards the records and the two logs, which the ioctl handlers change while a test
// reads them. unreadableNodes stays outside it, so setNodesUnreadable() and the plugging calls
// belong on one thread.
struct UsbEmulator::Private {
    UMockdevTestbed* testbed = nullptr;
    SimBus bus{Clock::system()};
    mutable QMutex mutex;
    // Signal handlers and ClientRecord keep pointers into this deque. push_back() leaves existing
    // elements where they are and nothing is erased, so the pointers stay valid; a vector would
    // move the records.
    std::deque<UnitRecord> units;
    std::map<UMockdevIoctlClient*, ClientRecord> clients;
    QStringList urbs;
    QStringList requests;
    bool unreadableNodes = false;

    // Gives the unit, plugged on the model's bus, its device on the unit's port, with
    // the address the model gave this plug.
    SimUnit* plug(SimUnit* unit);
    // The unit's current plug, null when it has none.
    UnitRecord* liveRecordOf(SimUnit* unit);

    // GLib calls these with an untyped pointer. It is the UnitRecord for clientConnected() and
    // handleIoctl(), but the Private itself for clientClosed().
    static void clientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static void clientClosed(GObject* client, GParamSpec*, gpointer data);
    static gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);

    void connectClient(UnitRecord* unit, UMockdevIoctlClient* client);
    void closeClient(UMockdevIoctlClient* client);
    // Answers one request; returns the ioctl result and sets `error` to its errno.
    long answer(ClientRecord& c, unsigned long request, UMockdevIoctlData* arg, int* error);
    // These run inside answer() with the mutex held by handleIoctl(). QMutex is not recursive by
    // default, so locking it here again would hang.
    long submit(ClientRecord& c, UMockdevIoctlData* arg, int* error);
    long reap(ClientRecord& c, UMockdevIoctlData* arg, int* error);
    long discard(ClientRecord& c, UMockdevIoctlData* arg, int* error);
    void logUrb(const Urb& urb, const QString& outcome);
    // As the kernel does on a reset: usbfs lets go of every interface other handles
    // of the unit hold, whatever program holds them.
    void dropOtherClaims(const ClientRecord& resetting);
};

UsbEmulator::UsbEmulator()
    : d(new Private)
{
    d->testbed = umockdev_testbed_new();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(d->testbed, rootHubRecord().constData(), &error)) {
        qWarning("umockdev: %s", error ? error->message : "cannot add the root hub");
        g_clear_error(&error);
    }
}

UsbEmulator::~UsbEmulator()
{
    // Detaching comes first, while the testbed and the handlers still exist. Plugs that have gone
    // are passed over, since unplug() has removed their devices.
    for (UnitRecord& u : d->units) {
        if (!u.gone)
            umockdev_testbed_detach_ioctl(d->testbed, u.devnode.toUtf8().constData(), nullptr);
    }
    {
        QMutexLocker lock(&d->mutex);
        // What closeClient() does for one client, done here for those still open. The handles are
        // closed while the bus lives; it goes with Private, after this body.
        for (auto& entry : d->clients) {
            ClientRecord& c = entry.second;
            for (Urb& urb : c.pendingIn)
                release(urb);
            for (Urb& urb : c.done)
                release(urb);
            if (c.handle)
                d->bus.close(c.handle);
            g_object_unref(c.client);
        }
        d->clients.clear();
    }
    g_object_unref(d->testbed);
    for (UnitRecord& u : d->units) {
        if (u.handler)
            g_object_unref(u.handler);
    }
}

bool UsbEmulator::available()
{
    return umockdev_in_mock_environment();
}

SimBus& UsbEmulator::bus()
{
    return d->bus;
}

SimUnit* UsbEmulator::plugController(const ControllerState& state)
{
    return d->plug(d->bus.addController(state));
}

SimUnit* UsbEmulator::plugDfuBootloader()
{
    return d->plug(d->bus.addDfuBootloader());
}

// The order matters: the old record is marked gone, the model then gives the unit a new address,
// and plug() names the new node by it. For a unit already out, the first step does nothing.
void UsbEmulator::replug(SimUnit* unit)
{
    unplug(unit);
    unit->plug();
    d->plug(unit);
}

SimUnit* UsbEmulator::Private::plug(SimUnit* unit)
{
    const int devnum = unit->address();
    const quint16 release = releaseFor(unit->identity());
    // Three digits with leading zeros, as usbfs names its nodes: address 7 gives "007" and the
    // node /dev/bus/usb/001/007.
    const QString dev = QStringLiteral("%1").arg(devnum, 3, 10, QLatin1Char('0'));
    // The kernel names a device by its port path: "1-3" is port 3 of bus 1's root hub.
    const QString name = QStringLiteral("1-%1").arg(unit->port());
    const QByteArray descriptors = descriptorsFor(unit->identity(), release);
    // The two-argument arg() fills %1 and %2 wherever they stand; the single ones then take the
    // lowest marker left, %3 and after it %4. Attribute values and descriptors go in as hex, so
    // they bring no marker of their own.
    const QString text = QStringLiteral(
        "P: /devices/pci0000:00/0000:00:14.0/usb1/%1\n"
        "N: bus/usb/001/%2\n"
        "E: DEVNAME=/dev/bus/usb/001/%2\n"
        "E: DEVTYPE=usb_device\n"
        "E: SUBSYSTEM=usb\n"
        "E: BUSNUM=001\n"
        "E: DEVNUM=%2\n"
        "%3"
        "H: descriptors=%4\n")
        .arg(name, dev)
        .arg(QString(attribute("busnum", "1") + attribute("devnum", QByteArray::number(devnum))
                     + attribute("speed", "480") + attribute("bConfigurationValue", "1")
                     + attribute("idVendor", "03eb") + attribute("idProduct", "2fde")
                     + attribute("bcdDevice", QByteArray::number(release, 16).rightJustified(4, '0'))))
        .arg(QString::fromLatin1(descriptors.toHex()));

    UnitRecord record;
    record.owner = this;
    record.unit = unit;
    record.sysfsPath = QLatin1String(RootHubPath) + QLatin1Char('/') + name;
    record.devnode = QStringLiteral("/dev/bus/usb/001/") + dev;
    record.handler = umockdev_ioctl_base_new();
    {
        QMutexLocker lock(&mutex);
        units.push_back(record);
    }
    UnitRecord* stored = &units.back();
    // Connected before the handler is attached, so that the first open of the node already finds
    // its listener.
    g_signal_connect(stored->handler, "client-connected", G_CALLBACK(&Private::clientConnected), stored);
    g_signal_connect(stored->handler, "handle-ioctl", G_CALLBACK(&Private::handleIoctl), stored);

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.toUtf8().constData(), &error)) {
        qWarning("umockdev: %s", error ? error->message : "cannot add the device");
        g_clear_error(&error);
        return unit;
    }
    if (!umockdev_testbed_attach_ioctl(testbed, stored->devnode.toUtf8().constData(), stored->handler, &error)) {
        qWarning("umockdev: %s", error ? error->message : "cannot attach the ioctl handler");
        g_clear_error(&error);
    }
    // Before the uevent: no client may see the node while it is still open to all.
    if (unreadableNodes) {
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        const QByteArray node = QByteArray(root) + stored->devnode.toUtf8();
        g_free(root);
        if (::chmod(node.constData(), 0) != 0)
            qWarning("umockdev: cannot take the rights from %s", node.constData());
    }
    umockdev_testbed_uevent(testbed, stored->sysfsPath.toUtf8().constData(), "add");
    return unit;
}

// To be called with the mutex held. A unit that was replugged has several records, of which at
// most one is not gone.
UnitRecord* UsbEmulator::Private::liveRecordOf(SimUnit* unit)
{
    for (UnitRecord& u : units) {
        if (u.unit == unit && !u.gone)
            return &u;
    }
    return nullptr;
}

void UsbEmulator::setNodesUnreadable(bool unreadable)
{
    d->unreadableNodes = unreadable;
}

void UsbEmulator::unplug(SimUnit* unit)
{
    UnitRecord* record = nullptr;
    {
        QMutexLocker lock(&d->mutex);
        record = d->liveRecordOf(unit);
        if (!record)
            return;
        // From here a submit, claim or reset on this plug fails with ENODEV, even before the model
        // has let the unit go. The pointer outlives the lock, as records are not erased.
        record->gone = true;
    }
    // The model's handles die with it; the reaps that follow see the disconnect.
    unit->unplug();
    const QByteArray path = record->sysfsPath.toUtf8();
    // The event names a sysfs path, so it is sent while that path still exists.
    umockdev_testbed_uevent(d->testbed, path.constData(), "remove");
    umockdev_testbed_remove_device(d->testbed, path.constData());
}

QStringList UsbEmulator::urbs() const
{
    QMutexLocker lock(&d->mutex);
    return d->urbs;
}

int UsbEmulator::pendingInUrbs() const
{
    QMutexLocker lock(&d->mutex);
    int count = 0;
    for (const auto& entry : d->clients)
        count += int(entry.second.pendingIn.size());
    return count;
}

QStringList UsbEmulator::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

void UsbEmulator::clearLogs()
{
    QMutexLocker lock(&d->mutex);
    d->urbs.clear();
    d->requests.clear();
}

void UsbEmulator::Private::clientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* unit = static_cast<UnitRecord*>(data);
    unit->owner->connectClient(unit, client);
}

// Finds the unit by opening the model's devices one after another, keeping the first handle whose
// unit matches and closing the rest. If none matches, the record is stored with a null handle and
// its transfers and claims end in ENODEV.
void UsbEmulator::Private::connectClient(UnitRecord* unit, UMockdevIoctlClient* client)
{
    // Each open of the node is one handle on the model's unit.
    UsbDeviceHandle* handle = nullptr;
    std::vector<UsbDevice*> devices;
    if (bus.getDeviceList(devices) > 0) {
        for (UsbDevice* device : devices) {
            UsbDeviceHandle* h = nullptr;
            if (bus.open(device, &h) != 0)
                continue;
            if (!handle && bus.unitFor(h) == unit->unit)
                handle = h;
            else
                bus.close(h);
        }
        bus.freeDeviceList(devices);
    }
    {
        QMutexLocker lock(&mutex);
        ClientRecord& c = clients[client];
        c.unit = unit;
        c.client = client;
        c.handle = handle;
        g_object_ref(client);
    }
    g_signal_connect(client, "notify::connected", G_CALLBACK(&Private::clientClosed), this);
}

// The signal tells that "connected" changed but not which way, so the value is asked.
void UsbEmulator::Private::clientClosed(GObject* client, GParamSpec*, gpointer data)
{
    auto* self = static_cast<Private*>(data);
    if (!umockdev_ioctl_client_get_connected(UMOCKDEV_IOCTL_CLIENT(client)))
        self->closeClient(UMOCKDEV_IOCTL_CLIENT(client));
}

// Takes the record out of the map under the lock and frees its contents afterwards. A second call
// finds no entry and returns, so no reference is dropped twice.
void UsbEmulator::Private::closeClient(UMockdevIoctlClient* client)
{
    ClientRecord c;
    {
        QMutexLocker lock(&mutex);
        auto it = clients.find(client);
        if (it == clients.end())
            return;
        c = std::move(it->second);
        clients.erase(it);
    }
    for (Urb& urb : c.pendingIn)
        release(urb);
    for (Urb& urb : c.done)
        release(urb);
    if (c.handle)
        bus.close(c.handle);
    g_object_unref(c.client);
}

gboolean UsbEmulator::Private::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    Private* self = static_cast<UnitRecord*>(data)->owner;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int error = 0;
    long result = -1;
    {
        // Held for the whole answer, so urbs() and requests() see the effects of a request
        // complete or not at all, and may have to wait for a transfer.
        QMutexLocker lock(&self->mutex);
        auto it = self->clients.find(client);
        if (it == self->clients.end()) {
            error = ENODEV;
        } else {
            result = self->answer(it->second, request, arg, &error);
        }
    }
    // An errno wins over the result: several cases of answer() return 0 with an error set, such as
    // a claim that fails with EBUSY, and the client must get -1 for them.
    umockdev_ioctl_client_complete(client, error ? -1 : result, error);
    return TRUE;
}

long UsbEmulator::Private::answer(ClientRecord& c, unsigned long request, UMockdevIoctlData* arg, int* error)
{
    GError* gerror = nullptr;
    // Follows the client's pointer to length bytes of its memory. The result is a reference the
    // calling case has to drop, or null, which the cases turn into EFAULT.
    auto resolve = [&](gsize length) -> UMockdevIoctlData* {
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, length, &gerror);
        g_clear_error(&gerror);
        return out;
    };
    const bool gone = c.unit->gone || !c.handle;

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolve(sizeof(quint32));
        if (!caps) {
            *error = EFAULT;
            return -1;
        }
        // Fixed bits that do not depend on the unit, hence no look at gone: a vanished unit gets
        // this answer too.
        const quint32 value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        return 0;
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_getdriver));
        if (!data) {
            *error = EFAULT;
            return -1;
        }
        auto* query = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        // Results other than 1 count as no driver, errors included, and end in ENODATA, which
        // libusb reads as no kernel driver being active.
        const bool active = !gone && bus.kernelDriverActive(c.handle, int(query->interface)) == 1;
        if (active)
            std::strcpy(query->driver, "pylo-kernel");
        g_object_unref(data);
        *error = gone ? ENODEV : active ? 0 : ENODATA;
        return 0;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_ioctl));
        if (!data) {
            *error = EFAULT;
            return -1;
        }
        const usbdevfs_ioctl command = *reinterpret_cast<usbdevfs_ioctl*>(data->data);
        g_object_unref(data);
        if (command.ioctl_code != int(USBDEVFS_DISCONNECT)) {
            *error = ENOTTY;
            return -1;
        }
        // A missing driver has to reach libusb as ENODATA, as from the kernel, whereas errnoFor()
        // would make it ENOENT. Other failures do go through errnoFor().
        const int rc = gone ? int(UsbErrorNoDevice) : bus.detachKernelDriver(c.handle, command.ifno);
        *error = rc == 0 ? 0 : rc == UsbErrorNotFound ? ENODATA : errnoFor(rc);
        requests.append(QStringLiteral("detach %1 %2").arg(command.ifno).arg(errnoName(*error)));
        return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* data = resolve(sizeof(unsigned int));
        if (!data) {
            *error = EFAULT;
            return -1;
        }
        unsigned int number = 0;
        std::memcpy(&number, data->data, sizeof number);
        g_object_unref(data);
        const bool claim = request == USBDEVFS_CLAIMINTERFACE;
        // Keeps this value for a unit that has gone, so the request ends in ENODEV and is still
        // logged, as "claim 1 ENODEV".
        int rc = UsbErrorNoDevice;
        if (!gone)
            rc = claim ? bus.claimInterface(c.handle, int(number)) : bus.releaseInterface(c.handle, int(number));
        *error = rc == 0 ? 0 : errnoFor(rc);
        requests.append(QStringLiteral("%1 %2 %3").arg(claim ? "claim" : "release").arg(number).arg(errnoName(*error)));
        // The mask has 32 bits, and a shift by 32 or more is undefined. Claiming interface 1 sets
        // bit 1, value 2; releasing it clears that bit.
        if (rc == 0 && number < 32) {
            if (claim)
                c.claimed |= 1u << number;
            else
                c.claimed &= ~(1u << number);
        }
        return 0;
    }
    case USBDEVFS_RESET: {
        const int rc = gone ? int(UsbErrorNoDevice) : bus.resetDevice(c.handle);
        *error = rc == 0 ? 0 : errnoFor(rc);
        requests.append(QStringLiteral("reset %1").arg(errnoName(*error)));
        // Runs after the log line above, so "reset ok" comes before the "claim 1 lost" lines. A
        // failed reset takes no claims.
        if (rc == 0)
            dropOtherClaims(c);
        return 0;
    }
    case USBDEVFS_SUBMITURB:
        return submit(c, arg, error);
    case USBDEVFS_REAPURBNDELAY:
        return reap(c, arg, error);
    case USBDEVFS_DISCARDURB:
        return discard(c, arg, error);
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        *error = gone ? ENODEV : 0;
        return 0;
    default:
        *error = ENOTTY;
        return -1;
    }
}

// Resolves the client's struct and buffer and passes both references on: an IN URB is parked for
// reap(), an OUT URB is carried out here and put in done. The error paths drop them, and the URB
// enters no queue.
long UsbEmulator::Private::submit(ClientRecord& c, UMockdevIoctlData* arg, int* error)
{
    GError* gerror = nullptr;
    Urb urb;
    urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &gerror);
    g_clear_error(&gerror);
    if (!urb.data) {
        *error = EFAULT;
        return -1;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    urb.endpoint = raw->endpoint;
    urb.length = raw->buffer_length;
    // The length is checked before it is cast to an unsigned size, where -1 would become a huge
    // number.
    if (raw->type != USBDEVFS_URB_TYPE_BULK || urb.length < 0
        || (urb.endpoint != UsbEndpointOut && urb.endpoint != UsbEndpointIn)) {
        release(urb);
        *error = EINVAL;
        return -1;
    }
    if (urb.length > 0) {
        // The buffer pointer lies inside the client's struct, so it is resolved at that field's
        // offset. A transfer of 0 bytes skips this and has no buffer.
        urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer), gsize(urb.length), &gerror);
        g_clear_error(&gerror);
        if (!urb.buffer) {
            release(urb);
            *error = EFAULT;
            return -1;
        }
    }
    // Comes after the checks on the URB, so a malformed one gets EINVAL or EFAULT even when the
    // unit has gone.
    if (c.unit->gone || !c.handle) {
        logUrb(urb, QStringLiteral("ENODEV"));
        release(urb);
        *error = ENODEV;
        return -1;
    }
    if (urb.endpoint == UsbEndpointIn) {
        c.pendingIn.push_back(urb);
        return 0;
    }
    // The unit takes an OUT transfer at once.
    int transferred = 0;
    const int rc = bus.bulkTransfer(c.handle, UsbEndpointOut, urb.buffer ? urb.buffer->data : nullptr,
                                    urb.length, &transferred, 1000);
    if (rc == UsbErrorNoDevice) {
        logUrb(urb, QStringLiteral("ENODEV"));
        release(urb);
        *error = ENODEV;
        return -1;
    }
    // Failures other than a missing device, a timeout included, let the submit succeed; the client
    // finds -EPIPE when it reaps. The log line then reads as for a success, for example "OUT 0x02
    // 64".
    urb.status = rc == 0 ? 0 : -EPIPE;
    urb.actual = transferred;
    logUrb(urb, QString());
    c.done.push_back(urb);
    return 0;
}

// IN transfers move forward here, when the client asks. A call that finds nothing done tries the
// oldest pending URB once, so IN URBs end in the order they were submitted unless discarded.
long UsbEmulator::Private::reap(ClientRecord& c, UMockdevIoctlData* arg, int* error)
{
    if (c.done.empty() && !c.pendingIn.empty()) {
        Urb& urb = c.pendingIn.front();
        int transferred = 0;
        // A short look at the unit, so a waiting libusb does not spin this thread.
        const int rc = c.handle ? bus.bulkTransfer(c.handle, UsbEndpointIn, urb.buffer ? urb.buffer->data : nullptr,
                                                   urb.length, &transferred, 1)
                                : int(UsbErrorNoDevice);
        // A timeout means the unit has nothing to send yet: the URB stays at the front for the
        // next call.
        if (rc != UsbErrorTimeout) {
            // A vanished unit kills its URBs with ESHUTDOWN, as the kernel does.
            urb.status = rc == 0 ? 0 : rc == UsbErrorNoDevice ? -ESHUTDOWN : -EPIPE;
            urb.actual = transferred;
            logUrb(urb, rc == 0 ? QStringLiteral("got %1").arg(transferred)
                                : rc == UsbErrorNoDevice ? QStringLiteral("shutdown") : QStringLiteral("stall"));
            c.done.push_back(urb);
            c.pendingIn.pop_front();
        }
    }
    // EAGAIN tells the client to come back later. ENODEV waits until no URB is left: after an
    // unplug with two IN URBs pending, the first two reaps return them as shutdown and the third
    // gets ENODEV.
    if (c.done.empty()) {
        *error = (c.unit->gone && c.pendingIn.empty()) ? ENODEV : EAGAIN;
        return -1;
    }

    Urb urb = c.done.front();
    c.done.pop_front();
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    raw->status = urb.status;
    raw->actual_length = urb.actual;

    GError* gerror = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &gerror);
    g_clear_error(&gerror);
    if (!slot) {
        release(urb);
        *error = EFAULT;
        return -1;
    }
    // The client learns which of its URBs this is; the struct and, for IN, the
    // bytes go back with the answer.
    umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
    g_object_unref(slot);
    release(urb);
    return 0;
}

long UsbEmulator::Private::discard(ClientRecord& c, UMockdevIoctlData* arg, int* error)
{
    // Here the argument is itself the URB's address in the client, so it is compared and not
    // followed.
    unsigned long address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto it = c.pendingIn.begin(); it != c.pendingIn.end(); ++it) {
        if (it->data->client_addr != address)
            continue;
        // Copied before the erase, which destroys the element and ends the iterator; the loop
        // cannot go on after it.
        Urb urb = *it;
        c.pendingIn.erase(it);
        // A discarded URB still has to be reaped: the client gets it back with -ENOENT and no
        // bytes.
        urb.status = -ENOENT;
        urb.actual = 0;
        logUrb(urb, QStringLiteral("discarded"));
        c.done.push_back(urb);
        return 0;
    }
    *error = EINVAL;
    return -1;
}

// The mutex is held already. Comparing unit records, not units, limits this to handles opened on
// the same plug.
void UsbEmulator::Private::dropOtherClaims(const ClientRecord& resetting)
{
    for (auto& entry : clients) {
        ClientRecord& other = entry.second;
        if (&other == &resetting || other.unit != resetting.unit || !other.handle)
            continue;
        for (int number = 0; number < 32; ++number) {
            if (!(other.claimed & (1u << number)))
                continue;
            bus.releaseInterface(other.handle, number);
            requests.append(QStringLiteral("claim %1 lost").arg(number));
        }
        other.claimed = 0;
    }
}

void UsbEmulator::Private::logUrb(const Urb& urb, const QString& outcome)
{
    // Bit 7 of an endpoint address is its direction, so 0x81 logs as IN and 0x02 as OUT. The
    // length is the one asked for; what an IN transfer brought stands in the outcome.
    QString line = QStringLiteral("%1 0x%2 %3")
                       .arg(urb.endpoint & 0x80 ? "IN" : "OUT")
                       .arg(urb.endpoint, 2, 16, QLatin1Char('0'))
                       .arg(urb.length);
    if (!outcome.isEmpty())
        line += QLatin1Char(' ') + outcome;
    urbs.append(line);
}
