#pragma once

#include <QtGlobal>

// One byte, as the unit reports it and the region request carries it.
using RegionCode = quint8;

// The six-region lists offer these codes, in list order.
inline int sixRegionCode(int index)
{
    static const int codes[] = {10, 13, 20, 16, 17, 18};
    return index >= 0 && index < 6 ? codes[index] : -1;
}

inline int sixRegionIndex(int code)
{
    for (int i = 0; i < 6; ++i)
        if (sixRegionCode(i) == code)
            return i;
    return -1;
}
