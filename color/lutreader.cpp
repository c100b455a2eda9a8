#include "lutreader.h"

bool loadLutFile(const QString&, quint8, quint8&, int&, quint8*) { return false; }
bool readCubeLut(const QByteArray&, ColorTriple*, int& n) { n = 0; return false; }
void interpolateLut3D(ColorTriple& out, const ColorTriple*, int, float, float, float) { out = ColorTriple(); }
bool expandLut1DTo3D(const ColorTriple*, int, ColorTriple*, int) { return false; }
void resetColorAdjust(ColorAdjustParams& params) { params = ColorAdjustParams(); }
bool generateColorAdjustLut3D(const ColorAdjustParams&, ColorTriple*, int) { return false; }
bool generateColorAdjustLut1D(const ColorAdjustParams&, ColorTriple*, int) { return false; }
bool packLut3D(const ColorTriple*, int, int&, quint8*) { return false; }
bool makeColorAdjustLut(const ColorAdjustParams&, quint8, int&, quint8*) { return false; }
bool unpackLut3D(int, const quint8*, ColorTriple*, int&) { return false; }
bool resampleLut3D(const ColorTriple*, int, ColorTriple*, int) { return false; }
bool resampleLut1D(const ColorTriple*, int, ColorTriple*, int) { return false; }
bool composeLut3D(const ColorTriple*, int, const ColorTriple*, int, ColorTriple*, int) { return false; }
