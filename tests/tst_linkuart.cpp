/*
 * Checks how Uart cuts writes into bulk transfers, what its reads hand back and what it does while
 * closed, by swapping the USB transport under it. Most tests set the fields of a recording
 * transport, open a Uart on a made-up handle, and compare the returned counts with the transfers
 * noted. The last test installs a simulated bus instead and follows a byte stream through a read
 * that times out. The transport is set through the free function setUsbTransport(), so it has to
 * be in place before a Uart is used.
 */
#include "host/uart.h"

#include "bulkonlytransport.h"
#include "simbus.h"
#include "usbtransport.h"

#include <QtTest>

#include <cstring>
#include <vector>

// The expected lengths are a std::vector so that their count compares directly with
// transfers.size(); a QtTest column needs its type declared as a meta type.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Records every bulk transfer. IN transfers hand out `inBytes`, ending with
// `inResult` after `inDelivered` bytes; OUT pieces whose index is listed in
// `failingPieces` fail with an I/O error.
class RecordingTransport final : public sim::BulkOnlyTransport
{
public:
    struct Transfer
    {
        unsigned char endpoint;
        int length;
        unsigned int timeoutMs;
        QByteArray bytes;
    };


    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override
    {
        lastHandle = handle;
        if (endpoint == UsbEndpointIn) {
            // The copy stays within the caller's buffer, but nothing checks it against inBytes, so
            // a test must put at least inDelivered bytes there.
            const int n = qMin(length, inDelivered);
            std::memcpy(data, inBytes.constData(), size_t(n));
            transfers.push_back({endpoint, length, timeoutMs, QByteArray()});
            *transferred = n;
            // Bytes and count are handed over even with an error result, which lets a test play a
            // time-out part way through.
            return inResult;
        }
        // Counted before this piece is stored, so the first OUT piece is 0. A zero-length end
        // counts too: in a 64-byte write it is piece 1.
        const int index = int(outPieces());
        transfers.push_back({endpoint, length, timeoutMs,
                             QByteArray(reinterpret_cast<const char*>(data), length)});
        if (failingPieces.contains(index)) {
            *transferred = 0;
            return UsbErrorIo;
        }
        *transferred = length;
        return UsbSuccess;
    }

    size_t outPieces() const
    {
        size_t n = 0;
        for (const Transfer& t : transfers)
            n += t.endpoint == UsbEndpointOut ? 1 : 0;
        return n;
    }

    std::vector<Transfer> transfers;
    QList<int> failingPieces;
    QByteArray inBytes;
    int inDelivered = 0;
    int inResult = UsbSuccess;
    UsbDeviceHandle* lastHandle = nullptr;
};

UsbDeviceHandle* fakeHandle()
{
    // The address of a static gives a non-null handle that is the same on each call; the recorder
    // only compares it and never reads through it.
    static char record;
    return reinterpret_cast<UsbDeviceHandle*>(&record);
}

QByteArray pattern(int length)
{
    QByteArray bytes(length, '\0');
    // 7 is odd, so the values repeat only after 256 bytes and two neighbouring 64-byte pieces
    // differ; a piece sent twice or out of order shows.
    for (int i = 0; i < length; ++i)
        bytes[i] = char(i * 7 + 1);
    return bytes;
}

} // namespace

class TestLinkUart : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // QtTest calls init() before each data row, so the transfers and failures of one row
        // cannot reach the next.
        m_usb = RecordingTransport();
        setUsbTransport(&m_usb);
    }
    // Also runs after a failed check, so a test's own local bus does not stay set for the next
    // test.
    void cleanup() { setUsbTransport(nullptr); }

    void writeSplitsIntoPieces_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<std::vector<int>>("pieces");
        QTest::addColumn<int>("result");

        // A write that ends on a full 64-byte piece gets a zero-length transfer after it, as there
        // is no short packet to mark the end of the bulk transfer.
        QTest::newRow("64: one piece and a zero-length end") << 64 << QList<int>() << std::vector<int>{64, 0} << 64;
        QTest::newRow("65: 64 and 1, no zero-length end") << 65 << QList<int>() << std::vector<int>{64, 1} << 65;
        QTest::newRow("0: only a zero-length transfer") << 0 << QList<int>() << std::vector<int>{0} << 0;
        QTest::newRow("1") << 1 << QList<int>() << std::vector<int>{1} << 1;
        QTest::newRow("128: two pieces and a zero-length end")
            << 128 << QList<int>() << std::vector<int>{64, 64, 0} << 128;
        QTest::newRow("300") << 300 << QList<int>() << std::vector<int>{64, 64, 64, 64, 44} << 300;
        // A failed piece restarts the total at -1; the rest is still sent and counted.
        QTest::newRow("second of three fails") << 150 << QList<int>{1} << std::vector<int>{64, 64, 22} << 21;
        // Here 64 drops to -1 at the second piece and the empty end adds 0. In the row before, the
        // last 22 bytes bring -1 up to 21.
        QTest::newRow("last full piece fails, end still sent")
            << 128 << QList<int>{1} << std::vector<int>{64, 64, 0} << -1;
        QTest::newRow("zero-length end failing is ignored")
            << 64 << QList<int>{1} << std::vector<int>{64, 0} << 64;
    }

    void writeSplitsIntoPieces()
    {
        QFETCH(int, length);
        QFETCH(QList<int>, failing);
        QFETCH(std::vector<int>, pieces);
        QFETCH(int, result);

        m_usb.failingPieces = failing;
        Uart uart;
        QVERIFY(uart.Open(fakeHandle()));
        const QByteArray data = pattern(length);
        QCOMPARE(int(uart.Write(reinterpret_cast<const std::uint8_t*>(data.constData()), quint16(length))),
                 result);

        QCOMPARE(m_usb.transfers.size(), pieces.size());
        QByteArray sent;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const RecordingTransport::Transfer& t = m_usb.transfers[i];
            QCOMPARE(t.endpoint, UsbEndpointOut);
            QCOMPARE(t.length, pieces[i]);
            QCOMPARE(t.timeoutMs, 10u);
            sent += t.bytes;
        }
        // Failed pieces are in here too, so this also shows that the data pointer moves on past a
        // failure.
        QCOMPARE(sent, data);
        QCOMPARE(m_usb.lastHandle, fakeHandle());
    }

    void readReturnsWhatArrived_data()
    {
        QTest::addColumn<int>("delivered");
        QTest::addColumn<int>("usbResult");
        QTest::addColumn<int>("result");

        QTest::newRow("complete read") << 128 << int(UsbSuccess) << 128;
        QTest::newRow("short read") << 17 << int(UsbSuccess) << 17;
        // A time-out may come after bytes have already moved; dropping them would leave a hole in
        // the stream.
        QTest::newRow("time-out after 40 bytes keeps them") << 40 << int(UsbErrorTimeout) << 40;
        QTest::newRow("time-out with nothing") << 0 << int(UsbErrorTimeout) << 0;
        QTest::newRow("I/O error drops the bytes") << 40 << int(UsbErrorIo) << 0;
        QTest::newRow("device gone") << 0 << int(UsbErrorNoDevice) << 0;
    }

    void readReturnsWhatArrived()
    {
        QFETCH(int, delivered);
        QFETCH(int, usbResult);
        QFETCH(int, result);

        m_usb.inBytes = pattern(128);
        m_usb.inDelivered = delivered;
        m_usb.inResult = usbResult;
        Uart uart;
        uart.Open(fakeHandle());
        std::uint8_t buffer[128] = {};
        QCOMPARE(int(uart.Read(buffer, sizeof buffer)), result);
        // A reader tells a unit that went from a quiet one by this.
        QCOMPARE(uart.lastReadResult(), usbResult);

        QCOMPARE(m_usb.transfers.size(), size_t(1));
        QCOMPARE(m_usb.transfers[0].endpoint, UsbEndpointIn);
        QCOMPARE(m_usb.transfers[0].length, 128);
        QCOMPARE(m_usb.transfers[0].timeoutMs, 100u);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer), result), m_usb.inBytes.left(result));
    }

    // Closed, or never given a handle: nothing reaches the bus.
    void closedUartTouchesNoUsb()
    {
        std::uint8_t buffer[64] = {1, 2, 3};
        Uart fresh;
        QCOMPARE(int(fresh.Write(buffer, 3)), 0);
        QCOMPARE(int(fresh.Read(buffer, 64)), 0);

        Uart uart;
        uart.Open(fakeHandle());
        uart.Close();
        QVERIFY(!uart.isOpen());
        QCOMPARE(int(uart.Write(buffer, 3)), 0);
        // On an open Uart a write of 0 bytes still sends one zero-length transfer; a closed one
        // must not.
        QCOMPARE(int(uart.Write(buffer, 0)), 0);
        QCOMPARE(int(uart.Read(buffer, 64)), 0);
        QCOMPARE(uart.lastReadResult(), int(UsbErrorNoDevice));
        QCOMPARE(m_usb.transfers.size(), size_t(0));

        // A later open simply stores the handle again.
        QVERIFY(uart.Open(fakeHandle()));
        // Open() clears the no-device result that the read on the closed Uart left behind.
        QCOMPARE(uart.lastReadResult(), int(UsbSuccess));
        QCOMPARE(int(uart.Write(buffer, 3)), 3);
        QCOMPARE(m_usb.transfers.size(), size_t(1));
    }

    // On the simulated unit: the chip's stream survives a read that times out part way.
    void timedOutReadOnTheBusKeepsItsBytes()
    {
        sim::FastClock clock(20.0);
        sim::SimBus bus(&clock);
        sim::SimUnit* unit = bus.addController(252100042);  // a library model
        std::vector<UsbDevice*> devices;
        UsbDeviceHandle* handle = nullptr;
        QVERIFY(bus.getDeviceList(devices) == 1);
        QCOMPARE(bus.open(devices.front(), &handle), 0);
        bus.freeDeviceList(devices);
        QCOMPARE(bus.claimInterface(handle, 1), 0);
        setUsbTransport(&bus);

        Uart uart;
        uart.Open(handle);
        const std::uint8_t relayOn[] = {0x12, 0x34, 49, 0, 0, 0, 0};
        QCOMPARE(int(uart.Write(relayOn, sizeof relayOn)), 7);
        std::uint8_t buffer[128];
        QCOMPARE(int(uart.Read(buffer, sizeof buffer)), 5);  // the controller's empty answer

        unit->chip().emitEvent(9, QByteArray(40, '\x5A'));
        // The waiting stream is 55 bytes, a 5-byte frame head and a 50-byte packet, so this read
        // gets the first 40 and 15 remain.
        unit->timeOutNextReadAfter(40);
        QCOMPARE(int(uart.Read(buffer, sizeof buffer)), 40);
        QByteArray stream(reinterpret_cast<const char*>(buffer), 40);
        for (int n; (n = uart.Read(buffer, sizeof buffer)) > 0;)
            stream += QByteArray(reinterpret_cast<const char*>(buffer), n);

        // One channel-0 frame holding the whole event packet: 7 + 2 + 40 + 1 bytes.
        QCOMPARE(stream.size(), 5 + 50);
        // The head ends in 0x32, which is 50, the number of packet bytes after it.
        QCOMPARE(stream.left(5), QByteArray::fromHex("1234000032"));
        QCOMPARE(stream.mid(5, 3), QByteArray::fromHex("02a104"));
        QCOMPARE(stream.mid(14, 40), QByteArray(40, '\x5A'));
        bus.close(handle);
    }

private:
    RecordingTransport m_usb;
};

QTEST_GUILESS_MAIN(TestLinkUart)
#include "tst_linkuart.moc"
