#pragma once

#include "lutformats.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One point of a LUT: the output red, green and blue, nominally 0 to 1.
struct ColorTriple
{
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
};

// A source cube holds up to 129 points per axis, indexed [r][g][b].
constexpr int kLutCubeMaxSize = 129;
constexpr int kLutCubeStrideR = kLutCubeMaxSize * kLutCubeMaxSize;
constexpr int kLutCubeStrideG = kLutCubeMaxSize;
constexpr int kLutCubePoints = kLutCubeMaxSize * kLutCubeMaxSize * kLutCubeMaxSize;
// The resampled cube for the unit: at most 49 points per axis.
constexpr int kLutOutputMaxSize = 49;
constexpr int kLutOutputPoints = kLutOutputMaxSize * kLutOutputMaxSize * kLutOutputMaxSize;
// Rows of the 1-D table a .cube file may fill.
constexpr int kLut1DTableSize = 130;
// Enough for a packed LUT of the largest hardware size (49^3 words).
constexpr int kPackedLutMaxBytes = 490000;

inline int lutCubeIndex(int r, int g, int b)
{
    return r * kLutCubeStrideR + g * kLutCubeStrideG + b;
}

struct ColorAdjustParams
{
    float gainR = 1.0f;
    float gainG = 1.0f;
    float gainB = 1.0f;
    float offsetR = 0.0f;
    float offsetG = 0.0f;
    float offsetB = 0.0f;
    float powerR = 1.0f;
    float powerG = 1.0f;
    float powerB = 1.0f;
    float saturation = 1.0f;
};

// Why parseLut refused its bytes.
enum class LutFault {
    None,
    HardwareSize,  // hardwareSize is 1 or above 49
    NoMemory,      // the cubes could not be allocated
    LineTooLong,   // detail: the line's number, counted from 1
    PointCount,    // detail: the points found (rows, or an .m3d "in" value)
    CubeTooBig,    // detail: a LUT_3D_SIZE above 129
    OutValue,      // an .m3d "out" of 1 or less
    RowBeforeSize, // an .m3d data row before its "in" line
    NoSize,        // detail: the size given (0 when none); fewer than 2 points per axis
    Table1DSize,   // detail: a LUT_1D_SIZE the expansion refuses (outside 3 to 129)
    Rewind,        // a two-pass format's file could not be read again (a pipe)
};

// Longer lines are no LUT's.
constexpr int kLutMaxLineBytes = 64 * 1024;

struct LutParse
{
    LutFault fault = LutFault::None;
    qint64 detail = 0;
    // On success: the points per axis of the source, and the packed LUT of
    // hardwareSize^3 words (byteCount bytes, none for size 0).
    int fileSize = 0;
    int byteCount = 0;
    QByteArray packed;
};

// Parses a LUT file's bytes, resamples them to hardwareSize points per axis
// and packs them. Progress lines go to the debug lines of the "fernwheel.lut"
// log category; the reason of a refusal is only returned.
LutParse parseLut(const QByteArray& bytes, LutFormat format, int hardwareSize);

// Reads a LUT file (an extension of kLutFileFormats), resamples it to
// hardwareSize points per axis and packs it into 4-byte big-endian words.
// fileSize, byteCount and packed are written only on success; packed must
// hold hardwareSize^3 * 4 bytes. A UTF-8 byte-order mark at the start is
// skipped; a line longer than 64 KiB fails the load. It parses as parseLut
// does but reads the file as it goes, so a refusal reads no further than its
// fault. Messages go to the "fernwheel.lut" log category only: progress as
// debug lines (off unless enabled), a refusal and its reason as warnings.
bool loadLutFile(const QString& path, quint8 hardwareSize, quint8& fileSize, int& byteCount, quint8* packed);

// The .cube parser on a whole file's text. cube is a zeroed source cube of
// kLutCubePoints triples; n receives the points per axis (0 when unknown).
bool readCubeLut(const QByteArray& text, ColorTriple* cube, int& n);

// The cube's trilinear value at normalised coordinates r, g, b.
void interpolateLut3D(ColorTriple& out, const ColorTriple* cube, int n, float r, float g, float b);

// Makes a separable cube from a 1-D table; false unless both sizes are 3 to 129.
bool expandLut1DTo3D(const ColorTriple* table, int tableSize, ColorTriple* cube, int cubeSize);

// Generators, packers and resamplers on source cubes (stride 129).
void resetColorAdjust(ColorAdjustParams& params);
bool generateColorAdjustLut3D(const ColorAdjustParams& params, ColorTriple* cube, int size);
bool generateColorAdjustLut1D(const ColorAdjustParams& params, ColorTriple* table, int size);
bool packLut3D(const ColorTriple* cube, int size, int& byteCount, quint8* bytes);
bool makeColorAdjustLut(const ColorAdjustParams& params, quint8 size, int& byteCount, quint8* bytes);
bool unpackLut3D(int byteCount, const quint8* bytes, ColorTriple* cube, int& size);
bool resampleLut3D(const ColorTriple* source, int sourceSize, ColorTriple* destination, int destinationSize);
bool resampleLut1D(const ColorTriple* source, int sourceSize, ColorTriple* destination, int destinationSize);
bool composeLut3D(const ColorTriple* cubeA, int sizeA, const ColorTriple* cubeB, int sizeB,
                  ColorTriple* destination, int destinationSize);
