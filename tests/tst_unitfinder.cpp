// Which device a batch takes for its unit after a restart, from one look at the bus.
// Each row is a bus before the restart and a bus now; the unit is A.

#include "unitfinder.h"

#include <QtTest>

#include <algorithm>

// Runs chooseUnit and confirmsUnit over tables of cases and compares their answers with what each
// row expects. Small builders make device descriptors and followed units from a role, a port and
// an address, so a row can spell out a bus in a few numbers. The first table covers picking
// candidates from one look at the bus; the second covers accepting or refusing a candidate by the
// serial or side it reports. The metatype declarations let Qt Test carry these types in its table
// columns. No USB hardware takes part, and the cases share no state.
Q_DECLARE_METATYPE(UsbDeviceDescriptor)
Q_DECLARE_METATYPE(FollowedUnit)
Q_DECLARE_METATYPE(UnitMiss)

namespace {

using Devices = QList<UsbDeviceDescriptor>;

// A device of `role` on root hub port `port` of bus 1 (0: the bus reports no ports).
UsbDeviceDescriptor device(UnitRole role, int port, int address)
{
    UsbDeviceDescriptor d;
    // A controller and its bootloader share vendor and product id here; the release number and
    // device class are what tell them apart. A radio module has ids of its own.
    switch (role) {
    case UnitRole::Controller:
    case UnitRole::Bootloader:
        d.vendorId = UsbIds::ControllerVendor;
        d.productId = UsbIds::ControllerProduct;
        d.bcdDevice = role == UnitRole::Bootloader ? UsbIds::BootloaderRelease : 0x0100;
        d.deviceClass = role == UnitRole::Bootloader ? 0 : 0xFF;
        break;
    case UnitRole::RadioModule:
        d.vendorId = UsbIds::RadioVendor;
        d.productId = UsbIds::RadioProduct;
        break;
    // These roles get no ids, only a bus number and an address.
    case UnitRole::UsbDriverBoot:
    case UnitRole::None:
        break;
    }
    d.busNumber = 1;
    d.deviceAddress = quint8(address);
    // With port 0 the port fields keep their defaults, which is how the "no ports" rows describe a
    // bus that reports none.
    if (port != 0) {
        d.portNumbers[0] = quint8(port);
        d.portCount = 1;
    }
    return d;
}

// In these shorthands the port comes first and the address second: controller(3, 10) is at port 3
// with address 10.
UsbDeviceDescriptor controller(int port, int address) { return device(UnitRole::Controller, port, address); }
UsbDeviceDescriptor bootloader(int port, int address) { return device(UnitRole::Bootloader, port, address); }
UsbDeviceDescriptor module(int port, int address) { return device(UnitRole::RadioModule, port, address); }

// A, which sat as `sat`, comes back as `role`; `before` is the bus as it was told to restart.
FollowedUnit follow(UnitRole role, const UsbDeviceDescriptor& sat, const Devices& before, quint32 serial = 0,
                    int side = 0)
{
    FollowedUnit unit;
    unit.comesBackAs = role;
    // Left at 0, serial and side mean "not known"; the confirming rows rely on that.
    unit.serial = serial;
    unit.side = side;
    unit.sat = sat;
    // Set for every unit built here, so whether the unit "stays" depends only on the bus in the
    // row.
    unit.satKnown = true;
    unit.before = before;
    return unit;
}

// Keeps the order of the list, because the order in which candidates are to be opened is part of
// the expected result. Addresses suffice to identify devices, as no row lists the same address
// twice on its bus.
QList<int> addresses(const Devices& devices)
{
    QList<int> list;
    for (const UsbDeviceDescriptor& d : devices)
        list << d.deviceAddress;
    return list;
}

constexpr quint32 SerialA = 252100042;

} // namespace

// Qt Test runs each function ending in _data first, then calls its partner once for each row.
// Column names and types must match the QFETCH lines in the partner.
class TestUnitFinder : public QObject
{
    Q_OBJECT

private slots:
    void chooses_data();
    void chooses();
    void confirms_data();
    void confirms();
};

void TestUnitFinder::chooses_data()
{
    QTest::addColumn<FollowedUnit>("unit");
    QTest::addColumn<Devices>("bus");
    QTest::addColumn<UnitMiss>("miss");
    QTest::addColumn<QList<int>>("take");  // addresses, in the order to open them

    // A is a controller at port 3 (address 10); X, another unit's bootloader, sits at port 5.
    const Devices withX{controller(3, 10), bootloader(5, 11)};
    const FollowedUnit toBootloader = follow(UnitRole::Bootloader, controller(3, 10), withX);
    // Address 11 was on the bus before and is passed over; 12 is new and sits on port 3, where A
    // sat, so it alone is taken.
    QTest::newRow("bootloader: where the unit sat, beside another's")
        << toBootloader << Devices{bootloader(5, 11), bootloader(3, 12)} << UnitMiss::None << QList<int>{12};
    QTest::newRow("bootloader: only the one there before")
        << toBootloader << Devices{bootloader(5, 11)} << UnitMiss::OnlyEarlier << QList<int>{};
    QTest::newRow("bootloader: the unit not gone yet")
        << toBootloader << withX << UnitMiss::Stays << QList<int>{};
    QTest::newRow("bootloader: a new one elsewhere")
        << toBootloader << Devices{bootloader(5, 11), bootloader(6, 13)} << UnitMiss::Elsewhere << QList<int>{};
    // Address 13 is new, but the controller at address 10 is still listed. That the unit has not
    // left outranks the new bootloader elsewhere; the next row drops the controller and the same
    // bootloader gives Elsewhere.
    QTest::newRow("bootloader: the other one power-cycled, on its own port, the unit not gone yet")
        << toBootloader << Devices{controller(3, 10), bootloader(5, 13)} << UnitMiss::Stays << QList<int>{};
    QTest::newRow("bootloader: the other one power-cycled, on its own port")
        << toBootloader << Devices{bootloader(5, 13)} << UnitMiss::Elsewhere << QList<int>{};
    // The port decides here, so a stranger on port 3 is still offered as a candidate.
    QTest::newRow("bootloader: a unit never seen, plugged where the unit sat")
        << toBootloader << Devices{bootloader(5, 11), bootloader(3, 14)} << UnitMiss::None << QList<int>{14};

    // The same without port numbers.
    const Devices withXNoPorts{controller(0, 10), bootloader(0, 11)};
    const FollowedUnit toBootloaderNoPorts = follow(UnitRole::Bootloader, controller(0, 10), withXNoPorts);
    // Without ports, only the comparison with the earlier bus is left: 11 was there, 12 was not,
    // and being the only new one it is taken.
    QTest::newRow("no ports, bootloader: a lone new one")
        << toBootloaderNoPorts << Devices{bootloader(0, 11), bootloader(0, 12)} << UnitMiss::None << QList<int>{12};
    // Both 12 and 13 are new and nothing tells them apart, so neither is taken, and the test
    // expects this miss to be final.
    QTest::newRow("no ports, bootloader: two new ones")
        << toBootloaderNoPorts << Devices{bootloader(0, 11), bootloader(0, 12), bootloader(0, 13)}
        << UnitMiss::Several << QList<int>{};
    // While the unit is still a controller, whatever appears is another unit's.
    QTest::newRow("no ports, bootloader: a new one while the unit stays")
        << toBootloaderNoPorts << Devices{controller(0, 10), bootloader(0, 11), bootloader(0, 13)} << UnitMiss::Stays
        << QList<int>{};
    QTest::newRow("no ports, bootloader: the other one power-cycled while the unit stays")
        << toBootloaderNoPorts << Devices{controller(0, 10), bootloader(0, 13)} << UnitMiss::Stays << QList<int>{};
    FollowedUnit afterOneBeside = toBootloaderNoPorts;
    // Records a bootloader that turned up while the unit was still listed, so it cannot be the
    // unit. In the next row 13 is discounted just as 11 is, which leaves 14 as the lone new one.
    afterOneBeside.beside = {bootloader(0, 13)};
    QTest::newRow("no ports, bootloader: the unit's appears beside one that came while it stayed")
        << afterOneBeside << Devices{bootloader(0, 11), bootloader(0, 13), bootloader(0, 14)} << UnitMiss::None
        << QList<int>{14};
    // With 13 gone, 14 may be that same device back under a new address, so being the only new one
    // no longer proves it is the unit.
    QTest::newRow("no ports, bootloader: one that came while the unit stayed has left again")
        << afterOneBeside << Devices{bootloader(0, 11), bootloader(0, 14)} << UnitMiss::EarlierLeft << QList<int>{};
    QTest::newRow("no ports, bootloader: the other one gone, the unit's appears")
        << toBootloaderNoPorts << Devices{bootloader(0, 12)} << UnitMiss::EarlierLeft << QList<int>{};
    QTest::newRow("no ports, bootloader: the other one gone, nothing new yet")
        << toBootloaderNoPorts << Devices{controller(0, 10)} << UnitMiss::Stays << QList<int>{};
    // Address 11 has left here too, but with no bootloader listed there is nothing to mistake for
    // the unit. The miss is NothingYet, which is not final.
    QTest::newRow("no ports, bootloader: both gone, nothing new yet")
        << toBootloaderNoPorts << Devices{} << UnitMiss::NothingYet << QList<int>{};

    // A controller that says its serial is found by it wherever it is.
    const FollowedUnit bySerial = follow(UnitRole::Controller, controller(3, 10), withX, SerialA);
    // The bus lists 20 before 21, yet 21 must come first because it is on port 3. The other stays
    // in the list, since the serial can still settle which one is A.
    QTest::newRow("serial: every controller is asked, the one where it sat first")
        << bySerial << Devices{controller(5, 20), controller(3, 21)} << UnitMiss::None << QList<int>{21, 20};
    QTest::newRow("serial: replugged elsewhere, still asked")
        << bySerial << Devices{controller(7, 22)} << UnitMiss::None << QList<int>{22};
    QTest::newRow("serial: a bootloader is no controller")
        << bySerial << Devices{bootloader(5, 11)} << UnitMiss::NothingYet << QList<int>{};
    // A restart always gives a new address: the device it was, still listed, did not restart.
    QTest::newRow("serial: still at its old address")
        << bySerial << Devices{controller(3, 10), bootloader(5, 11)} << UnitMiss::Stays << QList<int>{};
    QTest::newRow("serial: still at its old address, another plugged in")
        << bySerial << Devices{controller(3, 10), controller(6, 24)} << UnitMiss::Stays << QList<int>{};
    QTest::newRow("no ports, serial: still at its old address")
        << follow(UnitRole::Controller, controller(0, 10), withXNoPorts, SerialA) << Devices{controller(0, 10)}
        << UnitMiss::Stays << QList<int>{};

    // After its bootloader at port 3 was flashed, with no serial known: only the controller
    // that comes back there, alone.
    const FollowedUnit afterFlash = follow(UnitRole::Controller, bootloader(3, 12), {bootloader(3, 12), bootloader(5, 11)});
    QTest::newRow("after a flash: back where the bootloader sat, another's bootloader beside")
        << afterFlash << Devices{bootloader(5, 11), controller(3, 22)} << UnitMiss::None << QList<int>{22};
    QTest::newRow("after a flash: another controller plugged elsewhere")
        << afterFlash << Devices{bootloader(5, 11), controller(6, 23)} << UnitMiss::Elsewhere << QList<int>{};
    // Address 22 is on the right port, but with no serial to ask for, a second controller on the
    // bus is enough to hold the choice back.
    QTest::newRow("after a flash: back beside another controller")
        << afterFlash << Devices{controller(6, 23), controller(3, 22)} << UnitMiss::Beside << QList<int>{};
    const FollowedUnit afterFlashNoPorts = follow(UnitRole::Controller, bootloader(0, 12), {bootloader(0, 12), controller(0, 30)});
    QTest::newRow("no ports, after a flash: a controller there before is not it")
        << afterFlashNoPorts << Devices{controller(0, 30)} << UnitMiss::OnlyEarlier << QList<int>{};
    // Only 22 is new, yet it is not taken: unlike the bootloader rows without ports, an earlier
    // device of the same kind beside it blocks the choice.
    QTest::newRow("no ports, after a flash: back beside that one")
        << afterFlashNoPorts << Devices{controller(0, 30), controller(0, 22)} << UnitMiss::Beside << QList<int>{};
    QTest::newRow("no ports, after a flash: back alone")
        << follow(UnitRole::Controller, bootloader(0, 12), {bootloader(0, 12)}) << Devices{controller(0, 22)}
        << UnitMiss::None << QList<int>{22};
    // What stays is judged by the device the unit was, here a bootloader, not by the kind it comes
    // back as.
    QTest::newRow("no ports, after a flash: a controller appears while the bootloader stays")
        << follow(UnitRole::Controller, bootloader(0, 12), {bootloader(0, 12)})
        << Devices{bootloader(0, 12), controller(0, 22)} << UnitMiss::Stays << QList<int>{};
    QTest::newRow("after a flash: the bootloader still there, nothing new")
        << afterFlash << Devices{bootloader(3, 12), bootloader(5, 11)} << UnitMiss::Stays << QList<int>{};

    // A bare radio module A at port 3; B is another module.
    const FollowedUnit radio = follow(UnitRole::RadioModule, module(3, 40), {controller(6, 50), module(3, 40)}, 0, 1);
    // The controller at port 6 does not count as company; only another radio module does, as the
    // row with address 42 shows.
    QTest::newRow("radio: back alone where it sat")
        << radio << Devices{controller(6, 50), module(3, 41)} << UnitMiss::None << QList<int>{41};
    QTest::newRow("radio: not gone yet") << radio << Devices{module(3, 40)} << UnitMiss::Stays << QList<int>{};
    QTest::newRow("radio: back beside another")
        << radio << Devices{module(3, 41), module(5, 42)} << UnitMiss::Beside << QList<int>{};
    QTest::newRow("radio: another alone, elsewhere")
        << radio << Devices{module(5, 42)} << UnitMiss::Elsewhere << QList<int>{};
    // The port cannot reveal the swap, so 43 is offered. This unit carries side 1, and
    // confirmsUnit is expected to refuse a module that answers with the other side.
    QTest::newRow("radio: another swapped into its port")
        << radio << Devices{module(3, 43)} << UnitMiss::None << QList<int>{43};
    const FollowedUnit radioNoPorts = follow(UnitRole::RadioModule, module(0, 40), {module(0, 40), module(0, 42)});
    // 42 was beside the unit and is gone, so 44 could be either of the two.
    QTest::newRow("no ports, radio: the one beside power-cycled while the unit is away")
        << radioNoPorts << Devices{module(0, 44)} << UnitMiss::EarlierLeft << QList<int>{};
    QTest::newRow("no ports, radio: back alone")
        << follow(UnitRole::RadioModule, module(0, 40), {module(0, 40)}) << Devices{module(0, 41)} << UnitMiss::None
        << QList<int>{41};
    QTest::newRow("no ports, radio: a new one while the unit stays")
        << follow(UnitRole::RadioModule, module(0, 40), {module(0, 40)}) << Devices{module(0, 40), module(0, 41)}
        << UnitMiss::Stays << QList<int>{};
    // The direct radio link's way into the controller's bootloader.
    QTest::newRow("no ports, from a module to its bootloader: a new one while the module stays")
        << follow(UnitRole::Bootloader, module(0, 40), {module(0, 40)}) << Devices{module(0, 40), bootloader(0, 45)}
        << UnitMiss::Stays << QList<int>{};
    // Even with ports known, Stays outranks Elsewhere while the old device is listed.
    QTest::newRow("from a module to its bootloader: one elsewhere while the module stays")
        << follow(UnitRole::Bootloader, module(3, 40), {module(3, 40)}) << Devices{module(3, 40), bootloader(5, 45)}
        << UnitMiss::Stays << QList<int>{};
}

void TestUnitFinder::chooses()
{
    QFETCH(FollowedUnit, unit);
    QFETCH(Devices, bus);
    QFETCH(UnitMiss, miss);
    QFETCH(QList<int>, take);

    const UnitChoice choice = chooseUnit(unit, bus);
    // Compared as int so that a failure prints both values.
    QCOMPARE(int(choice.miss), int(miss));
    QCOMPARE(addresses(choice.take), take);
    // Final is expected for exactly these two misses; in every other row, including one that takes
    // a device, it must be false.
    QCOMPARE(choice.final(), miss == UnitMiss::Several || miss == UnitMiss::EarlierLeft);
    // What the status log can name: a miss that passed units over lists them.
    if (miss == UnitMiss::Elsewhere)
        QVERIFY(!choice.elsewhere.isEmpty());
    if (miss == UnitMiss::OnlyEarlier)
        QVERIFY(!choice.earlier.isEmpty());
    // Only while the device it was is listed; what appeared beside it is named.
    QCOMPARE(choice.stays, unit.satKnown && std::any_of(bus.begin(), bus.end(), [&unit](const UsbDeviceDescriptor& d) {
                               // The expected value is worked out from the row's bus, so no column
                               // is needed for it.
                               return sameUsbInstance(d, unit.sat);
                           }));
    if (miss == UnitMiss::Stays)
        QVERIFY(choice.stays);
    // While it stays, what else of its kind is there is sorted for the status log.
    if (miss == UnitMiss::Stays)
        QVERIFY(choice.take.isEmpty());
    // An ambiguous result must name at least one candidate; which ones is not compared.
    if (choice.final() || miss == UnitMiss::Beside)
        QVERIFY(!choice.couldBe.isEmpty());
}

void TestUnitFinder::confirms_data()
{
    QTest::addColumn<FollowedUnit>("unit");
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("confirmed");

    const FollowedUnit bySerial = follow(UnitRole::Controller, controller(3, 10), {}, SerialA);
    const FollowedUnit noSerial = follow(UnitRole::Controller, bootloader(3, 12), {});
    const FollowedUnit tx = follow(UnitRole::RadioModule, module(3, 40), {}, 0, 1);
    const FollowedUnit sideUnknown = follow(UnitRole::RadioModule, module(3, 40), {});
    QTest::newRow("its serial") << bySerial << SerialA << 0 << true;
    QTest::newRow("another serial") << bySerial << SerialA + 1 << 0 << false;
    // The u suffix matters: the column is quint32, and Qt Test rejects a plain int streamed into
    // it.
    QTest::newRow("no serial read") << bySerial << 0u << 0 << false;
    // With no serial to compare, any serial read is enough, but the next row shows that reading
    // none still refuses the controller.
    QTest::newRow("serial not known: one read") << noSerial << SerialA + 1 << 0 << true;
    QTest::newRow("serial not known: none read") << noSerial << 0u << 0 << false;
    QTest::newRow("its side") << tx << 0u << 1 << true;
    QTest::newRow("the other side") << tx << 0u << 2 << false;
    // A silent module passes although its side was known, unlike a controller that gives no
    // serial. Only a contradicting side, 2 against 1 in the row above, refuses it.
    QTest::newRow("side not answered") << tx << 0u << 0 << true;
    QTest::newRow("side not known before") << sideUnknown << 0u << 2 << true;
    QTest::newRow("a bootloader says nothing") << follow(UnitRole::Bootloader, controller(3, 10), {}) << 0u << 0 << true;
}

void TestUnitFinder::confirms()
{
    QFETCH(FollowedUnit, unit);
    QFETCH(quint32, serial);
    QFETCH(int, side);
    QFETCH(bool, confirmed);
    QCOMPARE(confirmsUnit(unit, serial, side), confirmed);
}

// Starts a QCoreApplication rather than a GUI one, so the test needs no display.
QTEST_GUILESS_MAIN(TestUnitFinder)
#include "tst_unitfinder.moc"
