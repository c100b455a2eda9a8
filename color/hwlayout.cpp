#include "hwlayout.h"

#include <cstring>

int layoutLutForHardware(const quint8*, int n, quint8* image)
{
    std::memset(image, 0, kHardwareLutImageBytes);
    return n > 0 ? n * (n + 1) * (n + 1) * 4 : 0;
}

bool isHardwareLayoutSize(int) { return false; }

int byteSum(const quint8* bytes, int count)
{
    int sum = 0;
    for (int i = 0; i < count; ++i)
        sum += bytes[i];
    return sum;
}
