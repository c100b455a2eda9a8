#pragma once

#include <QtGlobal>

// Size of the hardware image a layout fills.
constexpr int kHardwareLutImageBytes = 490000;

// Lays a packed LUT of n points per axis out in the unit's four-bank form
// (n = 2^k + 1). Clears all kHardwareLutImageBytes of image first and returns
// the number of bytes to send, n * (n + 1) * (n + 1) * 4.
int layoutLutForHardware(const quint8* packed, int n, quint8* image);

// True when n is 2^k + 1 for some k >= 1, the sizes the layout can bank.
bool isHardwareLayoutSize(int n);

// Sum of count unsigned bytes; 0 for count <= 0.
int byteSum(const quint8* bytes, int count);
