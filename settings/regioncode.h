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

// The family a code belongs to, as the usage events name it; empty for other codes.
inline const char* regionFamily(int code)
{
    switch (code) {
    case 4: case 10: case 11: case 12: return "USA";
    case 3: case 13: case 14: case 15: return "Europe";
    case 2: case 7: case 16: case 17: return "Japan";
    case 5: return "China";
    case 18: case 19: return "Australia";
    case 20: case 21: return "Canada";
    default: return "";
    }
}
