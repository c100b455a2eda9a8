/*
 * Rearranges a packed LUT cube into four interleaved banks. Whether a point's a and b indices are
 * odd picks its bank, and layoutExponent gives the bank dimensions. Sizes below 1 or from 50 up
 * return 0 with the image already cleared.
 */
#include "hwlayout.h"
#include "colorlog.h"

#include <cstring>

namespace {

// k with n = 2^k + 1, or 0 when n has no such form.
int layoutExponent(int n)
{
    for (int k = 1; k < n && k < 31; ++k) {
        if ((1 << k) + 1 == n)
            return k;
        if ((1 << k) + 1 > n)
            break;
    }
    return 0;
}

} // namespace

bool isHardwareLayoutSize(int n)
{
    return n > 1 && n < 50 && layoutExponent(n) > 0;
}

int layoutLutForHardware(const quint8* packed, int n, quint8* image)
{
    // Banks of unequal size share one stride, so the smaller ones leave gaps that stay zero.
    std::memset(image, 0, kHardwareLutImageBytes);
    if (n <= 0)
        return 0;
    // For n = 2^k + 1, n + 1 is 2H, making this four banks of n * H * H words; n = 49 would fill
    // the image exactly.
    const int used = n * (n + 1) * (n + 1) * 4;
    // Neither the packed LUT nor the image could hold a larger cube.
    if (n >= 50) {
        qCDebug(lcLut).noquote() << QStringLiteral("Incorrect hw lut module size");
        return 0;
    }
    const int k = layoutExponent(n);
    const int H = k > 0 ? (1 << (k - 1)) + 1 : 0;
    const int S = H - 1;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            for (int c = 0; c < n; ++c) {
                const int q = 2 * (b % 2) + (a % 2);
                const int a2 = (a / 2) % 256;
                const int b2 = (b / 2) % 256;
                int offset = 0;
                if (n <= 1 || k == 0) {
                    qCDebug(lcLut).noquote() << QStringLiteral("Incorrect hw lut module size");
                } else {
                    int t = 0;
                    switch (q) {
                    case 0:
                        t = c * H * H + b2 * H + a2;
                        break;
                    case 1:
                        t = c * H * S + b2 * S + a2;
                        break;
                    case 2:
                        // Only b is odd here, so b2 has just S values and runs fastest instead of
                        // a2.
                        t = c * H * S + a2 * S + b2;
                        break;
                    default:
                        t = c * S * S + b2 * S + a2;
                        break;
                    }
                    // With n = 5 (H = 3, S = 2), a = 1, b = 2, c = 3 gives q = 1, t = 20 and
                    // offset 324.
                    offset = (4 * t + q) * 4;
                }
                std::memcpy(image + offset, packed + ((a * n + b) * n + c) * 4, 4);
            }
        }
    }
    return used;
}

int byteSum(const quint8* bytes, int count)
{
    quint32 sum = 0;
    for (int i = 0; i < count; ++i)
        sum += bytes[i];
    return int(sum);
}
