#include "lutreader.h"

#include "colorlog.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QLoggingCategory>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

// Under AddressSanitizer the cubes come from the heap, so their bounds are checked.
#if defined(__SANITIZE_ADDRESS__)
#define LUT_CUBES_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUT_CUBES_ON_HEAP 1
#endif
#endif
#if defined(__linux__) && !defined(LUT_CUBES_ON_HEAP)
#define LUT_CUBES_MAPPED 1
#include <sys/mman.h>
#endif

namespace {

// A whole source cube for the generators. It is large and a call touches only
// the corner its LUT fills. Fresh zeroed pages from the kernel, huge where it
// can, keep that corner cheap; a heap block of this size would be cleared in
// full or fault page by page.
class Cube
{
public:
    explicit Cube(int points) : m_bytes(size_t(points) * sizeof(ColorTriple))
    {
#ifdef LUT_CUBES_MAPPED
        void* p = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        madvise(p, m_bytes, MADV_HUGEPAGE);
        m_data = static_cast<ColorTriple*>(p);
#else
        m_data = static_cast<ColorTriple*>(std::calloc(size_t(points), sizeof(ColorTriple)));
#endif
    }
    ~Cube()
    {
        if (!m_data)
            return;
#ifdef LUT_CUBES_MAPPED
        munmap(m_data, m_bytes);
#else
        std::free(m_data);
#endif
    }
    Cube(const Cube&) = delete;
    Cube& operator=(const Cube&) = delete;

    ColorTriple* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    // Read only when the cubes are mapped.
    [[maybe_unused]] size_t m_bytes;
    ColorTriple* m_data = nullptr;
};

// A cube's points in memory: where point (r, g, b) is.
struct CubeView
{
    const ColorTriple* data;
    int strideR;
    int strideG;
    int strideB;

    const ColorTriple& at(int r, int g, int b) const { return data[r * strideR + g * strideG + b * strideB]; }
};

// Where a parse puts its points. Its own cube holds the largest size the file
// has declared so far, with the axis the file runs fastest next in memory:
// rows land one after the other, and only the declared points are cleared,
// not a whole cube of 129 points per axis. Being small it comes from the
// heap, whose pages a later load finds mapped already. A larger size declared
// later moves what was read into a larger cube. Or a caller's cube of the
// public layout, which holds any size.
class SourceCube
{
public:
    enum class Fastest { Red, Blue };

    explicit SourceCube(Fastest fastest) : m_fastest(fastest) {}
    explicit SourceCube(ColorTriple* cube)
        : m_data(cube), m_dim(kLutCubeMaxSize), m_strideR(kLutCubeStrideR), m_strideG(kLutCubeStrideG), m_strideB(1)
    {
    }

    // Room for size points per axis (at most 129); false when memory runs out.
    bool reserve(int size)
    {
        if (size <= m_dim)
            return true;
        // Doubling: a file that steps its size up copies the points a few times, not once a step.
        const int dim = qMin(kLutCubeMaxSize, qMax(size, 2 * m_dim));
        Points grown(static_cast<ColorTriple*>(std::calloc(size_t(dim) * dim * dim, sizeof(ColorTriple))));
        if (!grown)
            return false;
        const int strideR = m_fastest == Fastest::Red ? 1 : dim * dim;
        const int strideB = m_fastest == Fastest::Red ? dim * dim : 1;
        const CubeView old = view();
        ColorTriple* to = grown.get();
        for (int r = 0; r < m_dim; ++r) {
            for (int g = 0; g < m_dim; ++g) {
                for (int b = 0; b < m_dim; ++b)
                    to[r * strideR + g * dim + b * strideB] = old.at(r, g, b);
            }
        }
        m_points = std::move(grown);
        m_data = to;
        m_dim = dim;
        m_strideR = strideR;
        m_strideG = dim;
        m_strideB = strideB;
        return true;
    }

    // A point inside the room reserved.
    ColorTriple& at(int r, int g, int b) { return m_data[r * m_strideR + g * m_strideG + b * m_strideB]; }
    CubeView view() const { return CubeView{m_data, m_strideR, m_strideG, m_strideB}; }

private:
    struct Free
    {
        void operator()(ColorTriple* p) const { std::free(p); }
    };
    using Points = std::unique_ptr<ColorTriple, Free>;

    Fastest m_fastest = Fastest::Blue;
    Points m_points;
    ColorTriple* m_data = nullptr;
    int m_dim = 0;
    int m_strideR = 0;
    int m_strideG = 0;
    int m_strideB = 0;
};

// Also maps NaN to 0, so nothing undefined reaches the integer conversion.
float clampUnit(float v)
{
    if (v > 0.0f)
        return v < 1.0f ? v : 1.0f;
    return 0.0f;
}

float toFloat(double v)
{
    constexpr double kMax = 3.0e38;
    if (v > kMax)
        return float(kMax);
    if (v < -kMax)
        return float(-kMax);
    return float(v);
}

// ' ', or one of '\t' '\n' '\v' '\f' '\r', which are 9 to 13.
bool isSpace(char c)
{
    return c == ' ' || unsigned(c - '\t') <= unsigned('\r' - '\t');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the fields of one line the way the C conversions %f, %d and %s would,
// but never through the process locale: "0.5" is one half everywhere.
class LineScanner
{
public:
    LineScanner(const char* begin, const char* end) : m_p(begin), m_end(end) {}

    // Inlined: a .cube row is three of these, and the calls cost what the rest does.
    Q_ALWAYS_INLINE bool readFloat(float& out)
    {
        skipSpace();
        const char* p = m_p;
        bool negative = false;
        if (p < m_end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        // Digits or a point must follow; inf, nan and hex forms are not LUT data.
        if (p >= m_end || !(isDigit(*p) || (*p == '.' && p + 1 < m_end && isDigit(p[1]))))
            return false;
        double value = 0.0;
        const auto result = std::from_chars(p, m_end, value, std::chars_format::general);
        if (result.ptr == p)
            return false;
        if (result.ec == std::errc::result_out_of_range)
            value = exponentIsNegative(p, result.ptr) ? 0.0 : 1.0e300;
        m_p = result.ptr;
        out = toFloat(negative ? -value : value);
        return true;
    }

    bool readInt(int& out)
    {
        skipSpace();
        const char* p = m_p;
        bool negative = false;
        if (p < m_end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        if (p >= m_end || !isDigit(*p))
            return false;
        qint64 value = 0;
        for (; p < m_end && isDigit(*p); ++p) {
            if (value <= qint64(1) << 32)
                value = value * 10 + (*p - '0');
        }
        value = negative ? -value : value;
        if (value > INT_MAX)
            value = INT_MAX;
        if (value < INT_MIN)
            value = INT_MIN;
        m_p = p;
        out = int(value);
        return true;
    }

    bool readWord(QByteArray& out)
    {
        skipSpace();
        const char* p = m_p;
        while (p < m_end && !isSpace(*p))
            ++p;
        if (p == m_p)
            return false;
        out = QByteArray(m_p, int(p - m_p));
        m_p = p;
        return true;
    }

    // An ordinary character of a format: matched as is, no space skipped.
    bool matchLiteral(const char* text)
    {
        const size_t length = std::strlen(text);
        if (size_t(m_end - m_p) < length || std::memcmp(m_p, text, length) != 0)
            return false;
        m_p += length;
        return true;
    }

private:
    void skipSpace()
    {
        while (m_p < m_end && isSpace(*m_p))
            ++m_p;
    }

    static bool exponentIsNegative(const char* begin, const char* end)
    {
        for (const char* p = begin; p + 1 < end; ++p) {
            if (*p == 'e' || *p == 'E')
                return p[1] == '-';
        }
        return false;
    }

    const char* m_p;
    const char* m_end;
};

// Walks a file one whole line at a time through a small buffer rather than the
// whole text at once, so a refusal costs only what was read before it. A line
// past kLutMaxLineBytes ends the walk: no LUT has such lines, and holding one
// would let a video renamed .cube take the memory it likes.
class LineReader
{
public:
    // The buffer never grows past its first size.
    explicit LineReader(QIODevice& device) : m_device(device) { m_buffer.reserve(kLutMaxLineBytes + kChunk); }

    bool next(LineScanner& line)
    {
        if (m_refused)
            return false;
        if (!m_started)
            skipByteOrderMark();
        for (;;) {
            const char* data = m_buffer.constData();
            const int size = m_buffer.size();
            const int lf = m_lf.next(data, m_scan, size);
            const int cr = m_cr.next(data, m_scan, size);
            if (lf >= 0 || cr >= 0) {
                const int end = lf < 0 ? cr : cr < 0 ? lf : qMin(lf, cr);
                return take(line, end, end + 1, data[end]);
            }
            m_scan = size;
            if (size - m_pos > kLutMaxLineBytes)
                return refuse();
            if (m_atEnd) {
                if (m_pos >= size)
                    return false;
                return take(line, size, size, '\0');
            }
            fill();
        }
    }

    // When a line too long for a LUT file ended the walk: its number.
    bool refused() const { return m_refused; }
    qint64 refusedLine() const { return m_lines + 1; }

private:
    static constexpr int kChunk = 32 * 1024;

    // The next place of one line-end byte, found by memchr. What a search
    // passed over is not searched again, so a file of '\r' lines is not
    // searched to the buffer's end for a '\n' once a line.
    class EndFinder
    {
    public:
        explicit EndFinder(char byte) : m_byte(byte) {}

        // The byte's first index from scan on, or -1 when none is below size.
        int next(const char* data, int scan, int size)
        {
            if (m_at >= scan)
                return m_at;
            const int from = qMax(scan, m_clearTo);
            const void* hit = from < size ? std::memchr(data + from, m_byte, size_t(size - from)) : nullptr;
            if (!hit) {
                m_clearTo = size;
                m_at = -1;
                return -1;
            }
            m_at = int(static_cast<const char*>(hit) - data);
            return m_at;
        }
        // The buffer lost its first removed bytes.
        void shift(int removed)
        {
            m_at = m_at >= removed ? m_at - removed : -1;
            m_clearTo = qMax(0, m_clearTo - removed);
        }

    private:
        char m_byte;
        int m_at = -1;      // a found byte, or -1
        int m_clearTo = 0;  // none of the byte from the scan up to here
    };

    // Editors on Windows start UTF-8 text with one.
    void skipByteOrderMark()
    {
        m_started = true;
        while (m_buffer.size() < 3 && !m_atEnd)
            fill();
        if (m_buffer.startsWith("\xEF\xBB\xBF"))
            m_pos = m_scan = 3;
    }

    bool take(LineScanner& line, int end, int next, char ending)
    {
        if (end - m_pos > kLutMaxLineBytes)
            return refuse();
        // CR LF ends one line for the count, though the parsers see an empty one between.
        if (!(ending == '\n' && m_lastEnding == '\r' && end == m_pos))
            ++m_lines;
        m_lastEnding = ending;
        line = LineScanner(m_buffer.constData() + m_pos, m_buffer.constData() + end);
        m_pos = m_scan = next;
        return true;
    }

    bool refuse()
    {
        m_refused = true;
        return false;
    }

    void fill()
    {
        m_buffer.remove(0, m_pos);
        m_lf.shift(m_pos);
        m_cr.shift(m_pos);
        m_scan -= m_pos;
        m_pos = 0;
        const int kept = m_buffer.size();
        m_buffer.resize(kept + kChunk);
        const qint64 got = m_device.read(m_buffer.data() + kept, kChunk);
        m_buffer.resize(kept + int(got > 0 ? got : 0));
        if (got <= 0)
            m_atEnd = true;
    }

    QIODevice& m_device;
    QByteArray m_buffer;
    int m_pos = 0;
    int m_scan = 0;
    EndFinder m_lf{'\n'};
    EndFinder m_cr{'\r'};
    qint64 m_lines = 0;
    char m_lastEnding = '\0';
    bool m_started = false;
    bool m_atEnd = false;
    bool m_refused = false;
};

bool refuse(LutParse& result, LutFault fault, qint64 detail = 0)
{
    result.fault = fault;
    result.detail = detail;
    return false;
}

bool refuseLongLine(LutParse& result, const LineReader& lines)
{
    return refuse(result, LutFault::LineTooLong, lines.refusedLine());
}

Q_ALWAYS_INLINE bool readThreeFloats(LineScanner& line, ColorTriple& t)
{
    return line.readFloat(t.r) && line.readFloat(t.g) && line.readFloat(t.b);
}

bool readThreeInts(LineScanner& line, int& a, int& b, int& c)
{
    return line.readInt(a) && line.readInt(b) && line.readInt(c);
}

// A count of points is a whole cube of 2 to 128 points per axis.
int cubeSizeForCount(qint64 count)
{
    for (qint64 n = 1; n <= 128; ++n) {
        const qint64 cube = n * n * n;
        if (cube == count)
            return n >= 2 ? int(n) : 0;
        if (cube > count)
            return 0;
    }
    return 0;
}

// Moves (r, g, b) one point on, the last index fastest; false past the end.
bool advanceBFastest(int& r, int& g, int& b, int n)
{
    if (++b >= n) {
        b = 0;
        if (++g >= n) {
            g = 0;
            if (++r >= n)
                return false;
        }
    }
    return true;
}

// .dat: rows of three floats; .3dl and .lut: rows of three 12-bit integers,
// the .3dl's first row being its input mesh.
enum class RowKind { Floats, Integers };

bool readRowLut(QIODevice& text, RowKind kind, bool meshLine, SourceCube& cube, int& n, LutParse& result)
{
    n = 0;
    auto readRow = [kind](LineScanner& line, ColorTriple& t) {
        if (kind == RowKind::Floats)
            return readThreeFloats(line, t);
        int a = 0, b = 0, c = 0;
        if (!readThreeInts(line, a, b, c))
            return false;
        t = ColorTriple{float(a) / 4096.0f, float(b) / 4096.0f, float(c) / 4096.0f};
        return true;
    };

    qint64 count = 0;
    {
        LineReader lines(text);
        LineScanner line(nullptr, nullptr);
        ColorTriple t;
        while (lines.next(line)) {
            if (readRow(line, t))
                ++count;
        }
        if (lines.refused())
            return refuseLongLine(result, lines);
    }
    const int size = cubeSizeForCount(meshLine ? count - 1 : count);
    if (size == 0)
        return refuse(result, LutFault::PointCount, count);
    qCDebug(lcLut, "Loading LUT of size %d", size);

    // A pipe cannot be read twice; asking it would only add Qt's warning.
    if (text.isSequential() || !text.seek(0))
        return refuse(result, LutFault::Rewind);
    if (!cube.reserve(size))
        return refuse(result, LutFault::NoMemory);
    LineReader lines(text);
    LineScanner line(nullptr, nullptr);
    ColorTriple t;
    bool skipMesh = meshLine;
    int r = 0, g = 0, b = 0;
    while (lines.next(line)) {
        if (!readRow(line, t))
            continue;
        if (skipMesh) {
            skipMesh = false;
            continue;
        }
        cube.at(r, g, b) = t;
        if (!advanceBFastest(r, g, b, size))
            break;
    }
    // The file may have changed since the count.
    if (lines.refused())
        return refuseLongLine(result, lines);
    n = size;
    return true;
}

bool readM3dLut(QIODevice& text, SourceCube& cube, int& n, LutParse& result)
{
    n = 0;
    int outValue = 2;
    int column[3] = {0, 0, 0};
    int r = 0, g = 0, b = 0;
    // A file may repeat its "in" line endlessly; each size is told once.
    bool sizeLogged[kLutCubeMaxSize + 1] = {};

    LineReader lines(text);
    LineScanner line(nullptr, nullptr);
    while (lines.next(line)) {
        LineScanner row = line;
        int index = 0;
        int values[3] = {0, 0, 0};
        if (row.readInt(index) && readThreeInts(row, values[0], values[1], values[2])) {
            if (n == 0)
                return refuse(result, LutFault::RowBeforeSize);
            // A later "in" line may shrink the cube under the position.
            if (r < n && g < n && b < n) {
                const double scale = double(outValue) - 1.0;
                cube.at(r, g, b) = ColorTriple{toFloat(values[column[0]] / scale),
                                               toFloat(values[column[1]] / scale),
                                               toFloat(values[column[2]] / scale)};
            }
            if (!advanceBFastest(r, g, b, n))
                return true;
            continue;
        }

        LineScanner keyword = line;
        int value = 0;
        if (keyword.matchLiteral("in") && keyword.readInt(value)) {
            const int size = cubeSizeForCount(value);
            if (size == 0) {
                n = 0;
                return refuse(result, LutFault::PointCount, value);
            }
            if (!cube.reserve(size)) {
                n = 0;
                return refuse(result, LutFault::NoMemory);
            }
            n = size;
            if (!sizeLogged[n]) {
                sizeLogged[n] = true;
                qCDebug(lcLut, "Loading LUT of size %d", n);
            }
            continue;
        }

        keyword = line;
        if (keyword.matchLiteral("out") && keyword.readInt(value)) {
            if (value <= 1) {
                n = 0;
                return refuse(result, LutFault::OutValue, value);
            }
            outValue = value;
            continue;
        }

        keyword = line;
        QByteArray names[3];
        if (keyword.matchLiteral("values") && keyword.readWord(names[0]) && keyword.readWord(names[1])
            && keyword.readWord(names[2])) {
            for (int i = 0; i < 3; ++i) {
                if (names[i].startsWith('g'))
                    column[i] = 1;
                else if (names[i].startsWith('b'))
                    column[i] = 2;
            }
        }
    }
    if (lines.refused()) {
        n = 0;
        return refuseLongLine(result, lines);
    }
    return true;
}

void packTriple(const ColorTriple& t, quint8* out)
{
    const quint32 red = quint32(clampUnit(t.r) * 1023.0f);
    const quint32 green = quint32(clampUnit(t.g) * 1023.0f);
    const quint32 blue = quint32(clampUnit(t.b) * 1023.0f);
    const quint32 word = (red << 20) | (green << 10) | blue;
    out[0] = quint8(word >> 24);
    out[1] = quint8(word >> 16);
    out[2] = quint8(word >> 8);
    out[3] = quint8(word);
}

ColorTriple lerp(const ColorTriple& a, const ColorTriple& b, float f)
{
    return ColorTriple{a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

bool sizeInRange(int size)
{
    return size >= 3 && size <= kLutCubeMaxSize;
}

float adjustComponent(float x, float gain, float offset, float power)
{
    return std::pow(x * gain + offset, power);
}

ColorTriple adjustPoint(const ColorAdjustParams& p, float r, float g, float b)
{
    ColorTriple t{adjustComponent(r, p.gainR, p.offsetR, p.powerR), adjustComponent(g, p.gainG, p.offsetG, p.powerG),
                  adjustComponent(b, p.gainB, p.offsetB, p.powerB)};
    const float luma = 0.2126f * t.r + 0.7152f * t.g + 0.0722f * t.b;
    t.r = clampUnit(luma + p.saturation * (t.r - luma));
    t.g = clampUnit(luma + p.saturation * (t.g - luma));
    t.b = clampUnit(luma + p.saturation * (t.b - luma));
    return t;
}

// The trilinear value at normalised coordinates r, g, b.
void sampleCube(ColorTriple& out, const CubeView& cube, int n, float r, float g, float b)
{
    if (n <= 0 || n > kLutCubeMaxSize) {
        out = ColorTriple();
        return;
    }
    int i0[3], i1[3];
    float f[3];
    const float coordinates[3] = {r, g, b};
    for (int axis = 0; axis < 3; ++axis) {
        // Composed or generated inputs may stray; the cube is only read inside.
        const float c = clampUnit(coordinates[axis]);
        const float p = c * float(n - 1);
        int lower = int(p) % 256;
        if (lower > n - 1)
            lower = n - 1;
        i0[axis] = lower;
        i1[axis] = lower + 1 < n ? lower + 1 : n - 1;
        f[axis] = p - float(lower);
    }
    auto at = [&cube](int ri, int gi, int bi) -> const ColorTriple& { return cube.at(ri, gi, bi); };
    const ColorTriple c00 = lerp(at(i0[0], i0[1], i0[2]), at(i1[0], i0[1], i0[2]), f[0]);
    const ColorTriple c10 = lerp(at(i0[0], i1[1], i0[2]), at(i1[0], i1[1], i0[2]), f[0]);
    const ColorTriple c01 = lerp(at(i0[0], i0[1], i1[2]), at(i1[0], i0[1], i1[2]), f[0]);
    const ColorTriple c11 = lerp(at(i0[0], i1[1], i1[2]), at(i1[0], i1[1], i1[2]), f[0]);
    const ColorTriple c0 = lerp(c00, c10, f[1]);
    const ColorTriple c1 = lerp(c01, c11, f[1]);
    out = lerp(c0, c1, f[2]);
}

template<typename At>
void expand1DTo3D(const ColorTriple* table, int tableSize, int cubeSize, At at)
{
    auto sample = [table, tableSize, cubeSize](int i, float ColorTriple::*component) {
        const float p = float(i) * float(tableSize - 1) / float(cubeSize - 1);
        int lower = int(p);
        if (lower > tableSize - 1)
            lower = tableSize - 1;
        const int upper = lower + 1 < tableSize ? lower + 1 : tableSize - 1;
        const float f = p - float(lower);
        return table[lower].*component + (table[upper].*component - table[lower].*component) * f;
    };
    for (int r = 0; r < cubeSize; ++r) {
        const float red = sample(r, &ColorTriple::r);
        for (int g = 0; g < cubeSize; ++g) {
            const float green = sample(g, &ColorTriple::g);
            for (int b = 0; b < cubeSize; ++b)
                at(r, g, b) = ColorTriple{red, green, sample(b, &ColorTriple::b)};
        }
    }
}

// Succeeds at the end of the text even with rows missing; n is then the size
// (0 when a 1-D size is refused by the expansion, whose size goes to size1DOut).
bool readCube(QIODevice& text, SourceCube& cube, int& n, int& size1DOut, LutParse& result)
{
    n = 0;
    int size3D = 0;
    int size1D = 0;
    float minimum = 0.0f;
    float maximum = 1.0f;
    bool rescale = false;
    int r = 0, g = 0, b = 0;
    ColorTriple table[kLut1DTableSize] = {};
    int tableRows = 0;
    // Into the input range, and onto 0 to 1 when it is not that.
    auto limit = [&minimum, &maximum, &rescale](float v) {
        if (!(v >= minimum))
            v = minimum;
        if (v > maximum)
            v = maximum;
        return rescale ? (v - minimum) / (maximum - minimum) : v;
    };

    LineReader lines(text);
    LineScanner line(nullptr, nullptr);
    while (lines.next(line)) {
        LineScanner row = line;
        ColorTriple t;
        if (readThreeFloats(row, t)) {
            if (size1D > 0) {
                if (tableRows < size1D && tableRows < kLut1DTableSize)
                    table[tableRows++] = t;
                continue;
            }
            // Rows count only inside a cube of a usable size.
            if (size3D < 2 || size3D > kLutCubeMaxSize)
                continue;
            if (r < size3D && g < size3D && b < size3D) {
                ColorTriple& point = cube.at(r, g, b);
                point = ColorTriple{limit(t.r), limit(t.g), limit(t.b)};
            }
            if (++r >= size3D) {
                r = 0;
                if (++g >= size3D) {
                    g = 0;
                    if (++b >= size3D)
                        break;
                }
            }
            continue;
        }

        LineScanner keyword = line;
        QByteArray name;
        int value = 0;
        if (keyword.readWord(name) && keyword.readInt(value)) {
            if (name == "LUT_1D_SIZE") {
                size1D = value;
            } else if (name == "LUT_3D_SIZE") {
                size3D = value;
                if (value > kLutCubeMaxSize)
                    return refuse(result, LutFault::CubeTooBig, value);
                if (value >= 2 && !cube.reserve(value))
                    return refuse(result, LutFault::NoMemory);
            }
        }

        keyword = line;
        float low = 0.0f, high = 0.0f;
        if (keyword.readWord(name) && keyword.readFloat(low) && keyword.readFloat(high)
            && name == "LUT_3D_INPUT_RANGE") {
            minimum = low;
            maximum = high;
            if (!(minimum == 0.0f && maximum == 1.0f)) {
                // Told once, however many range lines the file holds.
                if (!rescale)
                    qCWarning(lcLut,
                              "Most probably won't be able to apply this LUT properly due to unusual input range");
                rescale = true;
            }
        }
    }
    if (lines.refused())
        return refuseLongLine(result, lines);

    size1DOut = size1D;
    if (size1D > 0) {
        if (!sizeInRange(size1D)) {
            n = 0;
            return true;
        }
        if (!cube.reserve(size1D))
            return refuse(result, LutFault::NoMemory);
        expand1DTo3D(table, size1D, size1D, [&cube](int r, int g, int b) -> ColorTriple& { return cube.at(r, g, b); });
        n = size1D;
    } else {
        n = size3D;
    }
    return true;
}

// A single point per axis has no spacing to sample at.
bool hardwareSizeUsable(int hardwareSize)
{
    return hardwareSize >= 0 && hardwareSize < 50 && hardwareSize != 1;
}

// The debug-log line that gives a refusal's reason.
QString faultText(const LutParse& result, LutFormat format)
{
    switch (result.fault) {
    case LutFault::None:
        break;
    case LutFault::HardwareSize:
        return QStringLiteral("Incorrect hardware module size");
    case LutFault::NoMemory:
        return QStringLiteral("Not enough memory to read the 3D LUT");
    case LutFault::LineTooLong:
        return QStringLiteral("Not a LUT file: line %1 is longer than %2 bytes")
            .arg(result.detail)
            .arg(kLutMaxLineBytes);
    case LutFault::PointCount:
        return QStringLiteral("Wrong number of data points in the .%1 file (%2)")
            .arg(QLatin1String(lutFormatExtension(format)))
            .arg(result.detail);
    case LutFault::CubeTooBig:
        return QStringLiteral("*.cube 3D LUT table is too big (%1)").arg(result.detail);
    case LutFault::OutValue:
        return QStringLiteral("wrong 'out' value in .m3d file");
    case LutFault::RowBeforeSize:
        return QStringLiteral("Data row before the 'in' line of .m3d file");
    case LutFault::NoSize:
        return QStringLiteral("No usable LUT size in the file (%1)").arg(result.detail);
    case LutFault::Table1DSize:
        return QStringLiteral("*.cube 1D LUT table size is unusable (%1)").arg(result.detail);
    case LutFault::Rewind:
        return QStringLiteral("Can't read the file again from its start");
    }
    return QString();
}

} // namespace

bool readCubeLut(const QByteArray& text, ColorTriple* cube, int& n)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    LutParse result;
    int size1D = 0;
    SourceCube store(cube);
    if (readCube(buffer, store, n, size1D, result))
        return true;
    qCWarning(lcLut).noquote() << faultText(result, LutFormat::Cube);
    return false;
}

void interpolateLut3D(ColorTriple& out, const ColorTriple* cube, int n, float r, float g, float b)
{
    sampleCube(out, CubeView{cube, kLutCubeStrideR, kLutCubeStrideG, 1}, n, r, g, b);
}

bool expandLut1DTo3D(const ColorTriple* table, int tableSize, ColorTriple* cube, int cubeSize)
{
    if (!sizeInRange(tableSize) || !sizeInRange(cubeSize))
        return false;
    expand1DTo3D(table, tableSize, cubeSize,
                 [cube](int r, int g, int b) -> ColorTriple& { return cube[lutCubeIndex(r, g, b)]; });
    return true;
}

namespace {

// Both entry points parse here, the text read as it is needed, so a refusal
// reads no further than its fault. hardwareSize is a usable one.
LutParse parseText(QIODevice& text, LutFormat format, int hardwareSize)
{
    LutParse result;
    // A .cube runs red fastest, the others blue.
    SourceCube source(format == LutFormat::Cube ? SourceCube::Fastest::Red : SourceCube::Fastest::Blue);
    int n = 0;
    int size1D = 0;
    bool parsed = false;
    switch (format) {
    case LutFormat::Dat:
        parsed = readRowLut(text, RowKind::Floats, false, source, n, result);
        break;
    case LutFormat::ThreeDl:
        parsed = readRowLut(text, RowKind::Integers, true, source, n, result);
        break;
    case LutFormat::Lut:
        parsed = readRowLut(text, RowKind::Integers, false, source, n, result);
        break;
    case LutFormat::Cube:
        parsed = readCube(text, source, n, size1D, result);
        break;
    case LutFormat::M3d:
        parsed = readM3dLut(text, source, n, result);
        break;
    }
    if (!parsed)
        return result;
    if (n <= 1) {
        if (format == LutFormat::Cube && size1D > 0)
            refuse(result, LutFault::Table1DSize, size1D);
        else
            refuse(result, LutFault::NoSize, n);
        return result;
    }

    // Each point is packed as it is sampled.
    const int h = hardwareSize;
    const CubeView src = source.view();
    result.byteCount = h * h * h * 4;
    result.packed.resize(result.byteCount);
    quint8* word = reinterpret_cast<quint8*>(result.packed.data());
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < h; ++j) {
            for (int k = 0; k < h; ++k, word += 4) {
                ColorTriple point;
                if (h == n) {
                    point = src.at(i, j, k);
                } else {
                    const float step = float(h - 1);
                    sampleCube(point, src, n, float(i) / step, float(j) / step, float(k) / step);
                }
                packTriple(point, word);
            }
        }
    }
    result.fileSize = n;
    return result;
}

} // namespace

LutParse parseLut(const QByteArray& bytes, LutFormat format, int hardwareSize)
{
    LutParse result;
    if (!hardwareSizeUsable(hardwareSize)) {
        refuse(result, LutFault::HardwareSize, hardwareSize);
        return result;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return parseText(buffer, format, hardwareSize);
}

bool loadLutFile(const QString& path, quint8 hardwareSize, quint8& fileSize, int& byteCount, quint8* packed)
{
    if (!hardwareSizeUsable(hardwareSize)) {
        qCWarning(lcLut, "Incorrect hardware module size");
        return false;
    }
    qCDebug(lcLut, "Loading 3D LUT from file %s", qUtf8Printable(path));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcLut, "Can't open file %s", qUtf8Printable(path));
        return false;
    }
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        qCWarning(lcLut, "Can't figure out file extension/type (file %s)", qUtf8Printable(path));
        return false;
    }
    const LutFileFormat* entry = lutFileFormatFor(path.mid(dot + 1));
    if (!entry) {
        qCWarning(lcLut, "Don't know how to decode %s", qUtf8Printable(path));
        return false;
    }
    const LutFormat format = entry->format;

    const LutParse result = parseText(file, format, hardwareSize);
    file.close();
    if (result.fault != LutFault::None) {
        qCWarning(lcLut).noquote() << faultText(result, format);
        if (result.fault != LutFault::NoMemory)
            qCWarning(lcLut, "Error in 3D LUT format");
        return false;
    }
    if (result.byteCount > 0)
        std::memcpy(packed, result.packed.constData(), size_t(result.byteCount));
    fileSize = quint8(result.fileSize);
    byteCount = result.byteCount;
    return true;
}

void resetColorAdjust(ColorAdjustParams& params)
{
    params = ColorAdjustParams();
}

bool generateColorAdjustLut3D(const ColorAdjustParams& params, ColorTriple* cube, int size)
{
    if (!sizeInRange(size))
        return false;
    const float step = float(size - 1);
    for (int r = 0; r < size; ++r) {
        for (int g = 0; g < size; ++g) {
            for (int b = 0; b < size; ++b)
                cube[lutCubeIndex(r, g, b)] = adjustPoint(params, float(r) / step, float(g) / step, float(b) / step);
        }
    }
    return true;
}

bool generateColorAdjustLut1D(const ColorAdjustParams& params, ColorTriple* table, int size)
{
    if (!sizeInRange(size))
        return false;
    const float step = float(size - 1);
    for (int i = 0; i < size; ++i)
        table[i] = adjustPoint(params, float(i) / step, float(i) / step, float(i) / step);
    return true;
}

bool packLut3D(const ColorTriple* cube, int size, int& byteCount, quint8* bytes)
{
    if (!sizeInRange(size))
        return false;
    quint8* word = bytes;
    for (int r = 0; r < size; ++r) {
        for (int g = 0; g < size; ++g) {
            for (int b = 0; b < size; ++b, word += 4)
                packTriple(cube[lutCubeIndex(r, g, b)], word);
        }
    }
    byteCount = size * size * size * 4;
    return true;
}

bool makeColorAdjustLut(const ColorAdjustParams& params, quint8 size, int& byteCount, quint8* bytes)
{
    if (!sizeInRange(size))
        return false;
    const Cube cube(kLutCubePoints);
    if (!cube)
        return false;
    generateColorAdjustLut3D(params, cube.get(), size);
    return packLut3D(cube.get(), size, byteCount, bytes);
}

bool unpackLut3D(int byteCount, const quint8* bytes, ColorTriple* cube, int& size)
{
    int s = 3;
    while (s <= 128 && s * s * s * 4 < byteCount)
        ++s;
    if (s > 128 || s * s * s * 4 != byteCount)
        return false;
    const quint8* word = bytes;
    for (int r = 0; r < s; ++r) {
        for (int g = 0; g < s; ++g) {
            for (int b = 0; b < s; ++b, word += 4) {
                const quint32 w = quint32(word[0]) << 24 | quint32(word[1]) << 16 | quint32(word[2]) << 8 | word[3];
                cube[lutCubeIndex(r, g, b)] = ColorTriple{float((w >> 20) & 0x3FF) / 1023.0f,
                                                          float((w >> 10) & 0x3FF) / 1023.0f,
                                                          float(w & 0x3FF) / 1023.0f};
            }
        }
    }
    size = s;
    return true;
}

bool resampleLut3D(const ColorTriple* source, int sourceSize, ColorTriple* destination, int destinationSize)
{
    if (!sizeInRange(sourceSize) || !sizeInRange(destinationSize))
        return false;
    const float step = float(destinationSize - 1);
    for (int i = 0; i < destinationSize; ++i) {
        for (int j = 0; j < destinationSize; ++j) {
            for (int k = 0; k < destinationSize; ++k) {
                ColorTriple& out = destination[lutCubeIndex(i, j, k)];
                if (sourceSize == destinationSize)
                    out = source[lutCubeIndex(i, j, k)];
                else
                    interpolateLut3D(out, source, sourceSize, float(i) / step, float(j) / step, float(k) / step);
            }
        }
    }
    return true;
}

bool resampleLut1D(const ColorTriple* source, int sourceSize, ColorTriple* destination, int destinationSize)
{
    if (!sizeInRange(sourceSize) || !sizeInRange(destinationSize))
        return false;
    for (int i = 0; i < destinationSize; ++i) {
        if (sourceSize == destinationSize) {
            destination[i] = source[i];
            continue;
        }
        const float p = float(i) * float(sourceSize - 1) / float(destinationSize - 1);
        int lower = int(p);
        if (lower > sourceSize - 1)
            lower = sourceSize - 1;
        const int upper = lower + 1 < sourceSize ? lower + 1 : sourceSize - 1;
        destination[i] = lerp(source[lower], source[upper], p - float(lower));
    }
    return true;
}

bool composeLut3D(const ColorTriple* cubeA, int sizeA, const ColorTriple* cubeB, int sizeB,
                  ColorTriple* destination, int destinationSize)
{
    if (!sizeInRange(sizeA) || !sizeInRange(sizeB) || !sizeInRange(destinationSize))
        return false;
    const float step = float(destinationSize - 1);
    for (int i = 0; i < destinationSize; ++i) {
        for (int j = 0; j < destinationSize; ++j) {
            for (int k = 0; k < destinationSize; ++k) {
                ColorTriple a;
                interpolateLut3D(a, cubeA, sizeA, float(i) / step, float(j) / step, float(k) / step);
                interpolateLut3D(destination[lutCubeIndex(i, j, k)], cubeB, sizeB, a.r, a.g, a.b);
            }
        }
    }
    return true;
}
