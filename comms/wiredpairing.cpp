/*
 * Decides whether the listed units may be paired over the wire. wiredPairingCheck first brings the
 * transmitter to entry 0, and the range and region checks then measure the other entries against
 * that one, so the order of the steps matters.
 */
#include "wiredpairing.h"

#include "pylomodels.h"

const qint32 wiredPairingRangeTable[WiredPairingRangeRows][WiredPairingRangeColumns] = {
    {906, 907, 926, 927, 939, 1939, 936, 937, 1906, 1907, 1926, 1927, 1936, 1937, 1806, 1807},
    {956, 957, 966, 967, 968, 1969, 1956, 1957, 1966, 1967},
    {986, 987, 996, 997, 998, 1994, 1996, 1997, 999, 1999},
    {953, 954, 1953, 1954},
    {2101, 2102, 2112, 2122, 2202, 2212, 2222, 2139, 2239},
    {2111, 2112, 2122, 2102, 2202, 2212, 2222, 2139, 2239},
    {2121, 2122, 2102, 2112, 2202, 2212, 2222, 2139, 2239},
    {2511, 2512, 2516, 2517, 2521, 2522, 2531, 2532},
    {2551, 2552, 2566, 2567},
    {2201, 2202, 2212, 2222, 2102, 2112, 2122, 2139, 2239},
    {2211, 2212, 2222, 2202, 2102, 2112, 2122, 2139, 2239},
    {2221, 2222, 2212, 2202, 2102, 2112, 2122, 2139, 2239},
    {1856, 1857},
    {2138, 2139, 2239, 2102, 2112, 2122, 2202, 2212, 2222},
    {2104, 2105},
    {2238, 2139, 2239, 2102, 2112, 2122, 2202, 2212, 2222},
};

namespace {

bool rowHolds(int row, qint32 model)
{
    // Empty cells hold 0, which is no model code.
    if (model == 0)
        return false;
    for (qint32 code : wiredPairingRangeTable[row]) {
        if (code == model)
            return true;
    }
    return false;
}

} // namespace

// Rows overlap, and the first one wins: 2102 gives row 4 although row 5 holds it too. A result of
// 0 may also mean that no row has the model.
int wiredPairingRangeRow(qint32 model)
{
    for (int row = 0; row < WiredPairingRangeRows; ++row) {
        if (rowHolds(row, model))
            return row;
    }
    return 0;
}

bool wiredPairingRadioRecent(const quint8 version[3])
{
    // A part decides alone unless it equals the limit: 4.0.0 passes, 3.50.9 fails at the second
    // part, 3.51.3 just passes.
    if (version[0] != 3)
        return version[0] > 3;
    if (version[1] != 51)
        return version[1] > 51;
    return version[2] >= 3;
}

int wiredPairingCheck(QList<ConnectedDevice>& devices,
                      const std::function<int(const ConnectedDevice&)>& sideOf)
{
    if (devices.size() > 5)
        return WiredPairingTooMany;

    bool transmitterFound = false;
    for (int i = 0; i < devices.size(); ++i) {
        if (sideOf(devices.at(i)) != SideTx)
            continue;
        if (transmitterFound)
            return WiredPairingSecondTransmitter;
        transmitterFound = true;
        // The entry moved to `i` was already looked at and is no transmitter, so the swap hides
        // none from the loop.
        if (i != 0)
            devices.swapItemsAt(0, i);
        devices[0].selected = true;
    }

    if (devices.isEmpty())
        return WiredPairingOk;

    // Bound after the swaps, so this is the transmitter, or simply the first listed unit when
    // there is none.
    const ConnectedDevice& first = devices.first();
    if (devices.size() >= 2) {
        const int row = wiredPairingRangeRow(first.model);
        for (int i = 1; i < devices.size(); ++i) {
            const qint32 model = devices.at(i).model;
            // With 2101 first the row is 4: 2202 passes by that row, 953 by the universal row, and
            // 906 fails.
            if (!rowHolds(row, model) && !rowHolds(WiredPairingUniversalRow, model))
                return WiredPairingOutOfRange;
        }
    }
    // Library units keep their own region and radio version rules.
    for (int i = 1; i < devices.size(); ++i) {
        const ConnectedDevice& device = devices.at(i);
        if (!modelFeatures(device.model).libraryRadio && device.region != first.region)
            return WiredPairingOtherRegion;
    }
    // Unlike the region loop this one includes entry 0, so a unit listed alone is checked too.
    for (const ConnectedDevice& device : devices) {
        if (!modelFeatures(device.model).libraryRadio && !wiredPairingRadioRecent(device.radioVersion))
            return WiredPairingOldRadio;
    }
    return WiredPairingOk;
}
