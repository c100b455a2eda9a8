/*
 * Tests the LUT loader, the in-memory parser, the hardware layout and the fuzz seed selector by
 * writing small table files whose packed words can be worked out by hand. Most cases go through
 * load(), which calls loadLutFile with marked output buffers and a captured log, so results, log
 * lines and untouched memory are checked together. QtTest runs initTestCase first; it makes the
 * large tables and the raw node image that the later comparisons read. Other cases feed named
 * pipes, an endless device and repeated lines to bound what is read and logged. The last group
 * compares the words at 17 nodes per axis with ffmpeg and OpenColorIO.
 */
#include "hwlayout.h"
#include "lutformats.h"
#include "lutreader.h"
#include "lutseed.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One expected packed word: its index and value.
using WordCheck = QPair<int, quint32>;
using WordChecks = QVector<WordCheck>;
// QFETCH takes a column out of a QVariant, which needs the type declared here. The alias matters
// too: the comma inside QPair<int, quint32> would split the macro's single argument in two.
Q_DECLARE_METATYPE(WordChecks)
Q_DECLARE_METATYPE(LutFormat)
Q_DECLARE_METATYPE(LutFault)

namespace {

// Global because a Qt message handler is a plain function with no place for an object pointer. It
// keeps its lines until the next DebugCapture clears it.
QStringList g_debugLog;
// Set while a DebugCapture lives. There is one slot only, so captures must not nest: an inner one
// would store collectDebug itself here, and a message passed on would call it without end.
QtMessageHandler g_previousHandler = nullptr;

// The reader's own lines of every kind, and any other debug line.
void collectDebug(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Debug lines are kept whatever their category, while warnings are kept only from the reader's
    // category. Other messages, such as a Qt warning, still reach the test output through the
    // earlier handler.
    if (type == QtDebugMsg || qstrcmp(context.category, "fernwheel.lut") == 0)
        g_debugLog << message;
    else if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Collects the debug log of one call.
class DebugCapture
{
public:
    // Starts from an empty log, so lines of an earlier call can't satisfy a check on this one.
    DebugCapture()
    {
        g_debugLog.clear();
        g_previousHandler = qInstallMessageHandler(collectDebug);
        // setFilterRules replaces the rules set before, including those of initTestCase. The
        // destructor doesn't put them back, so this wider rule stays in force after the first
        // capture.
        QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.*.debug=true"));
    }
    // Only the handler is restored. The collected lines stay in the global list, and lines() hands
    // out a copy that a later capture can't change.
    ~DebugCapture() { qInstallMessageHandler(g_previousHandler); }
    QStringList lines() const { return g_debugLog; }
};

// Fill for memory the loader must leave alone. A packed word has 30 bits, so its first byte is at
// most 0x3F and a written word can't look like four of these bytes.
constexpr char kUntouched = char(0xA5);

// Holds what one loadLutFile call gave back. The defaults are marks rather than results: a failed
// load must leave fileSize at 0xEE, byteCount at -7 and packed at its fill, which reader() checks.
struct LoadResult
{
    bool ok = false;
    quint8 fileSize = 0xEE;
    int byteCount = -7;
    // Allocated at the largest size for each load, so bytes written past the expected end show as
    // changed fill instead of going unnoticed.
    QByteArray packed = QByteArray(kPackedLutMaxBytes, kUntouched);
    QStringList log;
};

// Runs one load with the log captured. The size is narrowed to quint8 for the call, so rows must
// stay within 0 to 255; the largest one used is 50.
LoadResult load(const QString& path, int hardwareSize)
{
    LoadResult r;
    DebugCapture capture;
    r.ok = loadLutFile(path, quint8(hardwareSize), r.fileSize, r.byteCount,
                       reinterpret_cast<quint8*>(r.packed.data()));
    r.log = capture.lines();
    return r;
}

// Reads a big-endian word; index counts words, not bytes, and must lie inside the array as nothing
// checks it. The bytes are widened to unsigned before shifting, so a high first byte doesn't reach
// a sign bit.
quint32 wordAt(const QByteArray& bytes, int index)
{
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData()) + index * 4;
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

// Red sits at bit 20, green at bit 10 and blue at bit 0. Each argument must be at most 1023 or it
// spills into its neighbour. For example, word(511, 255, 767) is 0x1FF3FEFF.
constexpr quint32 word(quint32 r, quint32 g, quint32 b)
{
    return r << 20 | g << 10 | b;
}

// Calls line with 0 to count - 1 and ends each result with a newline, the last one too. A count of
// 0 gives an empty text.
QByteArray lines(int count, const std::function<QByteArray(int)>& line)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += line(i) + '\n';
    return text;
}

QByteArray repeated(int count, const QByteArray& line)
{
    return lines(count, [&](int) { return line; });
}

// Three exact binary fractions per row, so packed fields are known exactly.
QByteArray row(double r, double g, double b)
{
    // Eight decimals are enough for the finest step used, 1/128, which prints as 0.00781250
    // without loss. QByteArray::number writes a point as the decimal sign in any locale.
    return QByteArray::number(r, 'f', 8) + ' ' + QByteArray::number(g, 'f', 8) + ' ' + QByteArray::number(b, 'f', 8);
}

// Builds a size 2 cube where only the first of the eight points can differ from black. The header
// goes in front as it is, so it must bring its own line end.
QByteArray cube2(const QByteArray& header, const QByteArray& firstRow)
{
    return header + "LUT_3D_SIZE 2\n" + firstRow + '\n' + repeated(7, "0 0 0");
}

// The UTF-8 byte-order mark some editors put at the start of a file.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// The longest line a LUT file may hold, and the refusal of a longer one.
constexpr int kLineLimit = 64 * 1024;

// Lines count from 1. The limit is spelled out in the text, so a change of kLineLimit needs a
// change here as well.
QString tooLong(int line)
{
    return QStringLiteral("Not a LUT file: line %1 is longer than 65536 bytes").arg(line);
}

// Feeds a named pipe from a thread: head once, then tail again and again
// until cap bytes are out or the reader has closed its end.
class PipeFeeder
{
public:
    // The thread keeps a pointer to this object and reads its members, so the object must stay in
    // place until finish() has joined it. Ignoring SIGPIPE holds for the whole process and isn't
    // undone.
    PipeFeeder(const QString& path, const QByteArray& head, const QByteArray& tail, qint64 cap)
        : m_path(QFile::encodeName(path))
    {
        // A write after the reader has gone fails rather than ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        QByteArray block = tail;
        // Short tails are joined into blocks of at least 64 KiB to avoid millions of tiny writes.
        // The six bytes of "0 0 0\n" are repeated 10923 times, giving 65538. An empty tail must
        // skip the loop, as it would never grow.
        while (!tail.isEmpty() && block.size() < 64 * 1024)
            block += tail;
        // Head and block are captured by value because the constructor's arguments may be gone
        // while the thread still writes.
        m_thread = std::thread([this, head, block, cap] {
            // Opening a pipe for writing blocks until something opens it for reading, which is why
            // this runs in a thread and not in the test itself.
            const int fd = ::open(m_path.constData(), O_WRONLY);
            if (fd < 0)
                return;
            bool open = writeAll(fd, head);
            // The cap is checked between blocks, so the total may pass it by less than one block.
            // A failed write ends the loop, which is how a reader that closes early stops the
            // feed.
            while (open && !block.isEmpty() && m_written < cap)
                open = writeAll(fd, block);
            ::close(fd);
        });
    }
    // A std::thread destroyed while still joinable ends the program, so the join must also happen
    // when a test returns early.
    ~PipeFeeder() { finish(); }

    // The bytes the reader let through. A reader that never opened the pipe
    // is stood in for, so this returns whatever the reader did.
    qint64 finish()
    {
        // Makes a second call harmless: after an explicit finish() the destructor finds nothing to
        // join and just gets the count again.
        if (m_thread.joinable()) {
            // O_NONBLOCK lets this open return at once even with no writer. It frees a thread
            // stuck in its own open, and after the close the thread's next write fails. The pipe
            // must still have its name here, so call finish() before removing the file.
            const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            // The count is a plain integer written by the thread, so it may be read only after the
            // join.
            m_thread.join();
        }
        return m_written;
    }

private:
    // Writes all the bytes, however many pieces write() takes them in, and returns false once the
    // pipe refuses more. Bytes that went out before a failure stay counted.
    bool writeAll(int fd, const QByteArray& bytes)
    {
        for (int done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            // A signal that interrupts write() isn't a closed pipe, so the same bytes are tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += int(n);
            m_written += n;
        }
        return true;
    }

    QByteArray m_path;
    // Touched only by the thread until finish() has joined it.
    qint64 m_written = 0;
    std::thread m_thread;
};

// LUT_FIXTURES has to be a string literal, since QStringLiteral takes nothing else.
QString fixturesDir()
{
    return QStringLiteral(LUT_FIXTURES);
}

// False for a folder as well as for a missing path, so a directory with a fixture's name isn't
// taken for the fixture.
bool fileExists(const QString& path)
{
    return QFileInfo(path).isFile();
}

} // namespace

// QtTest runs the private slots in order, and before a slot named x it runs x_data, whose rows x
// then goes through one by one. A helper placed under private slots would be run as a test, so
// helpers stay in the plain private section.
class TestLutReader : public QObject
{
    Q_OBJECT

private:
    // Small files written by the tests. Its path must hold no dot, which initTestCase checks. The
    // folder goes away with the test object.
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/lutreader-XXXXXX")};
    // Receives the tables that make_luts.py writes with --big; fixture() looks here second.
    QTemporaryDir m_big{QDir::tempPath() + QStringLiteral("/lutbig-XXXXXX")};
    // Path of the raw node image, written once by initTestCase and given to ffmpeg as its input
    // frame.
    QString m_nodesRaw;

    // A committed file wins over a generated one of the same name. The path returned for an
    // unknown name doesn't exist, so callers check it or the load that follows.
    QString fixture(const QString& name) const
    {
        const QString committed = fixturesDir() + QLatin1Char('/') + name;
        return fileExists(committed) ? committed : m_big.filePath(name);
    }
    QByteArray ourWords(const QString& path);
    void compareWithTool(const QString& tool, const QByteArray& ours, const QVector<float>& rgb);

private slots:
    void initTestCase();

    void reader_data();
    void reader();
    void cube1DTableStartsZeroed();
    void numbersIgnoreTheLocale();
    void byteOrderMarkSkipped_data();
    void byteOrderMarkSkipped();
    void repeatedLinesLogOnce_data();
    void repeatedLinesLogOnce();
    void endlessLineRefused_data();
    void endlessLineRefused();
    void parseFaults_data();
    void parseFaults();
    void pipeReadOnce_data();
    void pipeReadOnce();

    void formatTableChoosesTheParser_data();
    void formatTableChoosesTheParser();
    void formatTableGivesTheFilter();
    void fuzzSeedsKeepTheirFormat();

    void layoutOffsets_data();
    void layoutOffsets();
    void layoutSizes_data();
    void layoutSizes();
    void hardwareLayoutSize_data();
    void hardwareLayoutSize();
    void byteSums_data();
    void byteSums();

    void ffmpegAgrees_data();
    void ffmpegAgrees();
    void openColorIoAgrees_data();
    void openColorIoAgrees();
    void lutWithoutMeshMatches3dl();
};

// Prepares what the later slots share. A failed check here makes QtTest skip the remaining tests,
// so a missing tool is reported once with its cause.
void TestLutReader::initTestCase()
{
    // The reader's progress lines are off unless asked for.
    QLoggingCategory::setFilterRules(QStringLiteral("fernwheel.lut.debug=true"));
    QVERIFY(m_dir.isValid());
    QVERIFY(m_big.isValid());
    // The no-extension case needs a path without any dot.
    QVERIFY2(!m_dir.path().contains(QLatin1Char('.')), qPrintable(m_dir.path()));

    // The large tables come from the same script as the committed ones.
    QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/python3")),
             "/usr/bin/python3 is missing: install the Debian package python3");
    QProcess script;
    script.start(QStringLiteral("/usr/bin/python3"),
                 {fixturesDir() + QStringLiteral("/make_luts.py"), QStringLiteral("--big"), m_big.path()});
    // Waits up to five minutes. It also returns false when the script couldn't be started at all.
    QVERIFY(script.waitForFinished(300000));
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0,
             script.readAllStandardError().constData());

    // The 17^3 nodes (i/16, j/16, k/16), red slowest, as planar G, B, R floats.
    QVector<float> planes[3];
    // Blue runs fastest, so a node's place in each plane equals its word index in our packed
    // output. Node (1, 2, 3) is entry (1 * 17 + 2) * 17 + 3 = 326, with 2/16 in the green plane,
    // 3/16 in blue and 1/16 in red.
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            for (int k = 0; k < 17; ++k) {
                planes[0] << float(j) / 16.0f;
                planes[1] << float(k) / 16.0f;
                planes[2] << float(i) / 16.0f;
            }
        }
    }
    m_nodesRaw = m_dir.filePath(QStringLiteral("nodes.raw"));
    QFile raw(m_nodesRaw);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    // The planes follow one another without a header, 4913 floats or 19652 bytes each. The floats
    // go out in the machine's own byte order while ffmpeg is told little-endian, so the test needs
    // a little-endian machine. The file is flushed and closed when raw goes out of scope.
    for (const QVector<float>& plane : planes)
        raw.write(reinterpret_cast<const char*>(plane.constData()), plane.size() * int(sizeof(float)));
}

// A name starting with "!" is not created, and %path in a log line stands for the full path. Word
// indexes are (r * n + g) * n + b for hardware size n. Expected fields are cut off, not rounded:
// 0.5 * 1023 = 511.5 gives 511. A refused row needs at least one logged line, as reader() compares
// its last one.
void TestLutReader::reader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("hardwareSize");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("notLogged");
    QTest::addColumn<WordChecks>("words");

    const QString error = QStringLiteral("Error in 3D LUT format");
    // The bits of i are the coordinates: red is bit 2, green bit 1 and blue bit 0, so row 6 is "1
    // 1 0". Each point maps to itself.
    const QByteArray identity2 = lines(8, [](int i) { return row(i >> 2, (i >> 1) & 1, i & 1); });

    // .dat
    QTest::newRow("dat 4913 rows copied point for point")
        << "copy.dat" << ("0.25 0.5 0.75\n" + repeated(4912, "1 1 1")) << 17 << true << 17
        << QStringList{"Loading LUT of size 17"} << QStringList{}
        << WordChecks{{0, word(255, 511, 767)}, {4912, word(1023, 1023, 1023)}};
    // Row i must land in word i. Row 1 holds 0.125, and 0.125 * 1023 = 127.875 packs as 127; row 7
    // holds 0.875 and packs as 895.
    QTest::newRow("dat 8 rows, blue fastest")
        << "order.dat" << lines(8, [](int i) { return row(i * 0.125, 0, 0); }) << 2 << true << 2
        << QStringList{"Loading LUT of size 2"} << QStringList{}
        << WordChecks{{1, word(127, 0, 0)}, {4, word(511, 0, 0)}, {7, word(895, 0, 0)}};
    // Interpolating an identity gives back the node's own position. Node (8, 4, 16) is (0.5, 0.25,
    // 1), so word 2396 holds 511, 255 and 1023. The size line in front must not be counted as a
    // point.
    QTest::newRow("dat 8 rows resampled to 17")
        << "two.dat" << ("3DLUTSIZE 2\n" + identity2) << 17 << true << 2 << QStringList{} << QStringList{}
        << WordChecks{{(8 * 17 + 4) * 17 + 16, word(511, 255, 1023)}, {4912, word(1023, 1023, 1023)}};
    QTest::newRow("dat 1 row") << "one.dat" << QByteArray("0 0 0\n") << 17 << false << 0
                               << QStringList{"Wrong number of data points in the .dat file (1)", error}
                               << QStringList{} << WordChecks{};
    // Nine isn't the cube of a whole number, so no size fits the rows.
    QTest::newRow("dat 9 rows") << "nine.dat" << repeated(9, "0.5 0.5 0.5") << 17 << false << 0
                                << QStringList{"Wrong number of data points in the .dat file (9)", error}
                                << QStringList{} << WordChecks{};
    // The widest line a LUT file may have, and one byte more; either spans several reads.
    const QByteArray wideHead = "0.5", wideTail = "0.25\t0.75 trailing";
    // The head has 3 bytes and the tail 18, so 65515 spaces bring the line to exactly 65536 bytes
    // without its line end. The text after the third number must be ignored.
    const QByteArray widest = wideHead + QByteArray(kLineLimit - wideHead.size() - wideTail.size(), ' ') + wideTail;
    // Puts one more space after the head, which makes 65537 bytes with the same three numbers.
    // Only the length can cause the refusal.
    const QByteArray tooWide = wideHead + ' ' + widest.mid(wideHead.size());
    QTest::newRow("dat row of the line limit is one line")
        << "wide.dat" << (repeated(7, "0 0 0") + widest + '\n') << 2 << true << 2 << QStringList{} << QStringList{}
        << WordChecks{{7, word(511, 255, 767)}};
    QTest::newRow("dat row past the line limit")
        << "toowide.dat" << (repeated(7, "0 0 0") + tooWide + '\n') << 2 << false << 0
        << QStringList{tooLong(8), error} << QStringList{QStringLiteral("Loading LUT of size 2")} << WordChecks{};
    // Clamping has to come before packing, or 1.5 would spill out of its ten bits. 1.5 becomes
    // 1023, -0.25 becomes 0 and 2 becomes 1023.
    QTest::newRow("dat components clamped before packing")
        << "clamp.dat" << ("1.5 -0.25 0.5\n" + repeated(7, "0 2 0")) << 2 << true << 2 << QStringList{}
        << QStringList{} << WordChecks{{0, word(1023, 0, 511)}, {1, word(0, 1023, 0)}};

    // .3dl and .lut
    QByteArray mesh17;
    // Integer division gives the steps 0, 63, 127 and so on up to 1023.
    for (int i = 0; i < 17; ++i)
        mesh17 += QByteArray::number(i * 1023 / 16) + ' ';
    // Values are divided by 4096, so the highest 12-bit value doesn't reach full scale: 4095 /
    // 4096 * 1023 is about 1022.75 and packs as 1022.
    QTest::newRow("3dl 12-bit values over 4096")
        << "full.3dl" << (mesh17 + '\n' + repeated(4913, "4095 4095 4095")) << 17 << true << 17
        << QStringList{"Loading LUT of size 17"} << QStringList{}
        << WordChecks{{0, word(1022, 1022, 1022)}, {4912, word(1022, 1022, 1022)}};
    QByteArray longMesh;
    // Sixty-five numbers from 0 to 1024 make a line of 254 characters.
    for (int i = 0; i <= 64; ++i)
        longMesh += QByteArray::number(i * 16) + ' ';
    // If the mesh line were split, its pieces would raise the line count and the size would no
    // longer come out as 2. The last row packs as 2048 / 4096 = 0.5 to 511 and 1024 / 4096 = 0.25
    // to 255.
    QTest::newRow("3dl mesh line longer than 127 characters is one line")
        << "longmesh.3dl" << (longMesh + '\n' + repeated(7, "0 0 0") + "2048 1024 4095\n") << 2 << true << 2
        << QStringList{"Loading LUT of size 2"} << QStringList{} << WordChecks{{7, word(511, 255, 1022)}};
    // A .3dl file of size 2 takes nine lines, the mesh line and eight rows. Eight lines in all are
    // refused, though the same text as .lut would be a full table.
    QTest::newRow("3dl without mesh line")
        << "nomesh.3dl" << repeated(8, "0 0 0") << 2 << false << 0
        << QStringList{"Wrong number of data points in the .3dl file (8)", error} << QStringList{} << WordChecks{};
    QTest::newRow("3dl mesh line past the line limit, CR line ends")
        << "widemesh.3dl" << (mesh17 + QByteArray(kLineLimit, ' ') + '\r' + repeated(4913, "0 0 0\r")) << 17
        << false << 0 << QStringList{tooLong(1), error} << QStringList{} << WordChecks{};
    QTest::newRow("lut row past the line limit, CR LF line ends")
        << "widerow.lut" << ("0 0 0\r\n\r\n0 0 0\r\n" + QByteArray(kLineLimit + 1, '1') + "\r\n" + repeated(5, "0 0 0\r")) << 2
        << false << 0 << QStringList{tooLong(4), error} << QStringList{} << WordChecks{};
    QTest::newRow("lut rows over 4096")
        << "plain.lut" << (repeated(7, "0 0 0") + "2048 1024 4095\n") << 2 << true << 2 << QStringList{}
        << QStringList{} << WordChecks{{7, word(511, 255, 1022)}};
    QTest::newRow("lut wrong count") << "short.lut" << repeated(7, "0 0 0") << 2 << false << 0
                                     << QStringList{"Wrong number of data points in the .lut file (7)", error}
                                     << QStringList{} << WordChecks{};

    // Names and paths
    QTest::newRow("upper-case extension") << "LUT.CUBE" << cube2("", "0.5 0 0") << 2 << true << 2
                                          << QStringList{} << QStringList{} << WordChecks{{0, word(511, 0, 0)}};
    QTest::newRow("no dot in the path") << "lut" << cube2("", "0.5 0 0") << 2 << false << 0
                                        << QStringList{"Can't figure out file extension/type (file %path)"}
                                        << QStringList{} << WordChecks{};
    // Here the path does have a dot, so the search for one succeeds and the refusal comes one step
    // later with another message than in the row above.
    QTest::newRow("dot only in a folder name") << "a.b/lut" << cube2("", "0.5 0 0") << 2 << false << 0
                                               << QStringList{"Don't know how to decode %path"} << QStringList{}
                                               << WordChecks{};
    QTest::newRow("unknown extension") << "look.txt" << cube2("", "0.5 0 0") << 2 << false << 0
                                       << QStringList{"Don't know how to decode %path"} << QStringList{}
                                       << WordChecks{};
    QTest::newRow("missing file") << "!absent.cube" << QByteArray() << 17 << false << 0
                                  << QStringList{"Loading 3D LUT from file %path", "Can't open file %path"}
                                  << QStringList{} << WordChecks{};

    // .cube
    const QByteArray scaled33 = "LUT_3D_SIZE 33\n" + lines(33 * 33 * 33, [](int i) {
        // Red fastest; the axes are scaled apart so a swapped order shows.
        return row((i % 33) / 32.0, ((i / 33) % 33) / 64.0, (i / 1089) / 128.0);
    });
    // Node (1, 2, 3) falls on file point (2, 4, 6), as 33 points have two steps for each of the
    // 17. That point holds 2/32, 4/64 and 6/128, which pack as 63, 63 and 47. The three axes end
    // at 1, 1/2 and 1/4.
    QTest::newRow("cube 33 sampled at 17 nodes")
        << "big.cube" << scaled33 << 17 << true << 33 << QStringList{} << QStringList{}
        << WordChecks{{(1 * 17 + 2) * 17 + 3, word(63, 63, 47)}, {4912, word(1023, 511, 255)}};
    QTest::newRow("cube size 130") << "huge.cube" << QByteArray("LUT_3D_SIZE 130\n0 0 0\n") << 17 << false << 0
                                   << QStringList{"*.cube 3D LUT table is too big (130)", error} << QStringList{}
                                   << WordChecks{};
    // Red runs fastest in the file. The first two rows go to (0,0,0) and (1,0,0), words 0 and 81
    // of a 9-cube. The position then wraps to (0,1,0), word 9, and stays there when the size
    // becomes 3. Word 162 would be filled if the third row went to (2,0,0).
    QTest::newRow("cube size raised twice keeps the rows before")
        << "grown.cube" << QByteArray("LUT_3D_SIZE 2\n1 0 0\n0 1 0\nLUT_3D_SIZE 3\n0 0 1\nLUT_3D_SIZE 9\n") << 9 << true
        << 9 << QStringList{} << QStringList{}
        << WordChecks{{0, word(1023, 0, 0)}, {81, word(0, 1023, 0)}, {9, word(0, 0, 1023)}, {1, 0u}, {162, 0u}};
    const QString unusualRange =
        QStringLiteral("Most probably won't be able to apply this LUT properly due to unusual input range");
    // Values are scaled by the range: 1.0 of 0 to 2 is 0.5 and packs as 511, while 3.0 becomes 1.5
    // and is clamped.
    QTest::newRow("cube input range 0 2 rescales")
        << "range.cube" << cube2("LUT_3D_INPUT_RANGE 0.0 2.0\n", "1.0 3.0 0.0") << 2 << true << 2
        << QStringList{unusualRange} << QStringList{} << WordChecks{{0, word(511, 1023, 0)}};
    QTest::newRow("cube input range 0 1 is plain")
        << "unit.cube" << cube2("LUT_3D_INPUT_RANGE 0 1\n", "1.2 0.5 0") << 2 << true << 2 << QStringList{}
        << QStringList{unusualRange} << WordChecks{{0, word(1023, 511, 0)}};
    // The title, comment and domain lines must be passed over without taking a point from the rows
    // that follow.
    QTest::newRow("cube value above 1 clamped")
        << "over.cube" << cube2("TITLE \"x\"\n# comment\nDOMAIN_MIN 0 0 0\n", "1.2 0.5 -3") << 2 << true << 2
        << QStringList{} << QStringList{} << WordChecks{{0, word(1023, 511, 0)}};
    // Each component looks up its own row. For node (1, 2, 3) red is 1/16 from row 1, green is 1 -
    // 2/16 from row 2 and blue is 3/32 from row 3, so the fields are 63, 895 and 95.
    QTest::newRow("cube 1-D 17 rows is separable")
        << "curve.cube" << ("LUT_1D_SIZE 17\n" + lines(17, [](int i) { return row(i / 16.0, 1 - i / 16.0, i / 32.0); }))
        << 17 << true << 17 << QStringList{} << QStringList{}
        << WordChecks{{(1 * 17 + 2) * 17 + 3, word(63, 895, 95)}, {16 * 17 * 17, word(1023, 1023, 0)}};
    QTest::newRow("cube 1-D size 2") << "two1d.cube" << ("LUT_1D_SIZE 2\n" + repeated(2, "0 0 0")) << 17 << false
                                     << 0 << QStringList{error} << QStringList{} << WordChecks{};
    QTest::newRow("cube 1-D size 130") << "big1d.cube" << ("LUT_1D_SIZE 130\n" + repeated(130, "0 0 0")) << 17
                                       << false << 0 << QStringList{error} << QStringList{} << WordChecks{};
    // Had the three early rows been stored, word 0 would be white and the 0.5 row would land
    // further on.
    QTest::newRow("cube rows before the size are dropped")
        << "early.cube" << (repeated(3, "1 1 1") + cube2("", "0.5 0 0")) << 2 << true << 2 << QStringList{}
        << QStringList{} << WordChecks{{0, word(511, 0, 0)}, {7, 0}};
    // 40 rows fill a 4-cube up to (r, g, b) = (0, 2, 2); the size then shrinks under
    // the position and a flood of rows must neither land anywhere nor run on.
    const QByteArray firstRows = lines(40, [](int i) { return row(i / 64.0, 0, 0); });
    // The rows before the change keep their grid places. In the 4-cube (0,0,1) was row 16, 16/64
    // or 255, and (1,1,1) was row 1 + 4 + 16 = 21, 21/64 or 335. The white rows must not change
    // either.
    QTest::newRow("cube size changed under the position")
        << "shrink.cube" << ("LUT_3D_SIZE 4\n" + firstRows + "LUT_3D_SIZE 2\n" + repeated(40000, "1 1 1")) << 2
        << true << 2 << QStringList{} << QStringList{}
        << WordChecks{{1, word(255, 0, 0)}, {7, word(335, 0, 0)}};
    // Word 26 is node (2, 2, 2), the last of three per axis, which takes the last row the declared
    // size allows. The 300 rows after it must not replace it.
    QTest::newRow("cube extra 1-D rows ignored")
        << "long1d.cube" << ("LUT_1D_SIZE 3\n" + repeated(3, "0.5 0.5 0.5") + repeated(300, "1 1 1")) << 3 << true
        << 3 << QStringList{} << QStringList{} << WordChecks{{26, word(511, 511, 511)}};
    // The limit holds for comments as well, although their text isn't used.
    QTest::newRow("cube comment past the line limit")
        << "widecomment.cube" << ("TITLE \"x\"\n#" + QByteArray(kLineLimit, 'x') + '\n' + cube2("", "1 1 1")) << 2
        << false << 0 << QStringList{tooLong(2), error} << QStringList{} << WordChecks{};
    // Only the first mark is the file's; one further on is part of its line.
    QTest::newRow("cube mark at the start and on a row")
        << "marks.cube" << (kBom + "LUT_3D_SIZE 2\n" + kBom + "1 1 1\n" + repeated(8, "0.5 0.5 0.5")) << 2 << true << 2
        << QStringList{} << QStringList{} << WordChecks{{0, word(511, 511, 511)}, {7, word(511, 511, 511)}};
    // Eight lines give only seven points, because the fourth begins with a mark and so isn't a row
    // of numbers.
    QTest::newRow("dat mark at the start and on a row")
        << "marks.dat" << (kBom + repeated(3, "0 0 0") + kBom + repeated(5, "1 1 1")) << 2 << false << 0
        << QStringList{"Wrong number of data points in the .dat file (7)", error} << QStringList{} << WordChecks{};
    QTest::newRow("cube rows missing stay black")
        << "missing.cube" << QByteArray("LUT_3D_SIZE 2\n1 1 1\n") << 2 << true << 2 << QStringList{}
        << QStringList{} << WordChecks{{0, word(1023, 1023, 1023)}, {1, 0}, {7, 0}};

    // .m3d and .mga
    const QByteArray m3dRows = "0 1023 0 0\n1 0 1023 0\n2 0 0 1023\n" + lines(5, [](int i) {
        return QByteArray::number(i + 3) + " 0 0 0";
    });
    // The values line names the columns, so the first value of each row is blue here. The scale is
    // out minus one: 1023 / 1023 gives full 1023, where 1023 / 1024 would pack as 1022.
    QTest::newRow("m3d values b g r")
        << "cols.m3d" << ("in 8\nout 1024\nvalues b g r\n" + m3dRows) << 2 << true << 2
        << QStringList{"Loading LUT of size 2"} << QStringList{}
        << WordChecks{{0, word(0, 0, 1023)}, {1, word(0, 1023, 0)}, {2, word(1023, 0, 0)}};
    QTest::newRow("mga values red green blue")
        << "cols.mga" << ("# pandora\nin 8\nout 1024\nformat: lut\nvalues red green blue\n" + m3dRows) << 2
        << true << 2 << QStringList{} << QStringList{}
        << WordChecks{{0, word(1023, 0, 0)}, {1, word(0, 1023, 0)}, {2, word(0, 0, 1023)}};
    // With no values line the first value serves all three components. 2000 is clamped to full
    // scale and the word is white, although the other two values are 0.
    QTest::newRow("m3d value above out clamped")
        << "over.m3d" << ("in 8\nout 1024\n0 2000 0 0\n" + lines(7, [](int i) {
               return QByteArray::number(i + 1) + " 0 0 0";
           }))
        << 2 << true << 2 << QStringList{} << QStringList{} << WordChecks{{0, word(1023, 1023, 1023)}};
    QTest::newRow("m3d out 1") << "out.m3d" << ("in 8\nout 1\n" + m3dRows) << 2 << false << 0
                               << QStringList{"wrong 'out' value in .m3d file", error} << QStringList{}
                               << WordChecks{};
    // The in value is the number of points, not the size per axis. 8 gives size 2, while 9 is no
    // cube.
    QTest::newRow("m3d in 9") << "nine.m3d" << ("in 9\n" + m3dRows) << 2 << false << 0
                              << QStringList{"Wrong number of data points in the .m3d file (9)", error}
                              << QStringList{} << WordChecks{};
    QTest::newRow("m3d row before in") << "early.m3d" << ("0 0 0 0\nin 8\n" + m3dRows) << 2 << false << 0
                                       << QStringList{error} << QStringList{} << WordChecks{};
    // The two header lines and eight rows make the last line number 10. Its line end is cut off
    // and 65536 spaces are added, so the limit must also hold where the file ends inside a line.
    QTest::newRow("m3d last line past the line limit, no line end")
        << "wideend.m3d" << ("in 8\nout 1024\n" + m3dRows.left(m3dRows.size() - 1) + QByteArray(kLineLimit, ' ')) << 2
        << false << 0 << QStringList{tooLong(10), error} << QStringList{} << WordChecks{};
    // Blue runs fastest here, so point (1, 1, 1) of the 3-cube is row 13, one of the first twenty.
    // Both checked words must keep that red after the size drops to 2, whatever the 40000 green
    // rows do.
    QTest::newRow("m3d second in line shrinks the cube")
        << "twice.m3d"
        << ("in 27\nout 1024\nvalues red green blue\n" + lines(20, [](int i) { return QByteArray::number(i) + " 1023 0 0"; }) + "in 8\n"
            + lines(40000, [](int i) { return QByteArray::number(i) + " 0 1023 0"; }))
        << 2 << true << 2 << QStringList{"Loading LUT of size 3", "Loading LUT of size 2"} << QStringList{}
        << WordChecks{{0, word(1023, 0, 0)}, {7, word(1023, 0, 0)}};

    // The number at the start of a row doesn't place it. The row marked 2 lands at (0,1,0), the
    // next position after (0,0,1) in the 2-cube, which is word 9 of the 9-cube. Word 2 must stay
    // black.
    QTest::newRow("m3d in line raised twice keeps the rows before")
        << "grown.m3d"
        << QByteArray("in 8\nout 1024\nvalues red green blue\n0 1023 0 0\n1 0 1023 0\nin 27\n2 0 0 1023\nin 729\n")
        << 9 << true << 9 << QStringList{"Loading LUT of size 2", "Loading LUT of size 3", "Loading LUT of size 9"}
        << QStringList{}
        << WordChecks{{0, word(1023, 0, 0)}, {1, word(0, 1023, 0)}, {9, word(0, 0, 1023)}, {81, 0u}, {2, 0u}};

    // Hardware sizes
    QTest::newRow("hardware 49") << "h49.cube" << cube2("", "1 1 1") << 49 << true << 2 << QStringList{}
                                 << QStringList{} << WordChecks{{0, word(1023, 1023, 1023)}};
    // Size 0 is accepted but writes no words: the byte count is 0 and the whole buffer keeps its
    // fill.
    QTest::newRow("hardware 0") << "h0.cube" << cube2("", "1 1 1") << 0 << true << 2 << QStringList{}
                                << QStringList{} << WordChecks{};
    // The size is checked before the file is touched, so the line that announces the load must be
    // missing.
    QTest::newRow("hardware 50 refused at once")
        << "h50.cube" << cube2("", "1 1 1") << 50 << false << 0 << QStringList{"Incorrect hardware module size"}
        << QStringList{"Loading 3D LUT from file %path"} << WordChecks{};
    QTest::newRow("hardware 1 refused at once")
        << "h1.cube" << cube2("", "1 1 1") << 1 << false << 0 << QStringList{"Incorrect hardware module size"}
        << QStringList{"Loading 3D LUT from file %path"} << WordChecks{};
}

// Writes the row's file, loads it and checks result, log and memory. A refused load must leave the
// outputs as they were; a good one may write its expected bytes and nothing behind them.
void TestLutReader::reader()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, hardwareSize);
    QFETCH(bool, ok);
    QFETCH(int, fileSize);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, notLogged);
    QFETCH(WordChecks, words);

    const bool create = !name.startsWith(QLatin1Char('!'));
    if (!create)
        name.remove(0, 1);
    const QString path = m_dir.filePath(name);
    if (create) {
        // Needed for the row whose name has a folder in it, a.b/lut.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    const LoadResult r = load(path, hardwareSize);
    QCOMPARE(r.ok, ok);
    // Each search starts behind the last match, so the lines must come in the given order, though
    // others may stand between them. A list entry has to match a whole log line, not a part of
    // one.
    int from = 0;
    for (QString line : logged) {
        line.replace(QLatin1String("%path"), path);
        const int at = r.log.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("not logged in order: ") + line + "\nlog: " + r.log.join('|')));
        from = at + 1;
    }
    for (QString line : notLogged) {
        line.replace(QLatin1String("%path"), path);
        QVERIFY2(!r.log.contains(line), qPrintable(line));
    }

    if (!ok) {
        // Nothing of the caller's is written on failure.
        QCOMPARE(int(r.fileSize), 0xEE);
        QCOMPARE(r.byteCount, -7);
        QCOMPARE(r.packed, QByteArray(kPackedLutMaxBytes, kUntouched));
        QCOMPARE(r.log.last(), logged.last().replace(QLatin1String("%path"), path));
        return;
    }
    QCOMPARE(int(r.fileSize), fileSize);
    const int expectedBytes = hardwareSize * hardwareSize * hardwareSize * 4;
    QCOMPARE(r.byteCount, expectedBytes);
    // Everything behind the packed words must still be fill. At size 17 the words take 4913 * 4 =
    // 19652 bytes.
    QCOMPARE(r.packed.mid(expectedBytes), QByteArray(kPackedLutMaxBytes - expectedBytes, kUntouched));
    for (const WordCheck& check : words)
        QVERIFY2(wordAt(r.packed, check.first) == check.second,
                 qPrintable(QStringLiteral("word %1: %2, expected %3")
                                .arg(check.first)
                                .arg(wordAt(r.packed, check.first), 8, 16, QLatin1Char('0'))
                                .arg(check.second, 8, 16, QLatin1Char('0'))));
}

// Loads a complete 1-D table and then one with only two of its four rows. Values left over from
// the first load would show up in the rows the second doesn't give.
void TestLutReader::cube1DTableStartsZeroed()
{
    // A full table first, then one whose size promises rows it never gives.
    const QString full = m_dir.filePath(QStringLiteral("full1d.cube"));
    const QString partial = m_dir.filePath(QStringLiteral("partial1d.cube"));
    QFile f(full);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("LUT_1D_SIZE 4\n" + repeated(4, "1 1 1"));
    f.close();
    QFile p(partial);
    QVERIFY(p.open(QIODevice::WriteOnly));
    p.write("LUT_1D_SIZE 4\n" + repeated(2, "0.5 0.5 0.5"));
    p.close();

    // Must come first, as it is the load that could leave its values behind.
    QVERIFY(load(full, 4).ok);
    const LoadResult r = load(partial, 4);
    QVERIFY(r.ok);
    QCOMPARE(wordAt(r.packed, 0), word(511, 511, 511));
    QCOMPARE(wordAt(r.packed, (3 * 4 + 3) * 4 + 3), 0u);
    // Node (1, 2, 1) takes red and blue from row 1, which is 0.5, and green from row 2, which the
    // file lacks. The word is therefore 511, 0, 511.
    QCOMPARE(wordAt(r.packed, (1 * 4 + 2) * 4 + 1), word(511, 0, 511));
}

// The size, range and rows must be read with a point as the decimal sign whatever the user's
// locale. A parser that stopped at the point would turn 0.5 into 0.
void TestLutReader::numbersIgnoreTheLocale()
{
    const QString path = m_dir.filePath(QStringLiteral("locale.cube"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(cube2("LUT_3D_INPUT_RANGE 0.0 1.0\n", "0.5 0.25 0.75"));
    f.close();

    // A comma-decimal locale for Qt and, where the system has it, for C.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The text setlocale returns may be overwritten by the next call, so it is copied before the
    // locale is changed.
    const QByteArray cNumeric = std::setlocale(LC_NUMERIC, nullptr);
    // Returns null and changes nothing where the system lacks this locale; the test then covers
    // only the Qt side.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const LoadResult r = load(path, 2);
    // Both locales are put back before the first check, because a failed QVERIFY leaves the
    // function at once and would carry the German locale into later tests.
    std::setlocale(LC_NUMERIC, cNumeric.constData());
    QLocale::setDefault(previous);

    QVERIFY(r.ok);
    QCOMPARE(wordAt(r.packed, 0), word(511, 255, 767));
    QVERIFY(!r.log.contains(
        QStringLiteral("Most probably won't be able to apply this LUT properly due to unusual input range")));
}

void TestLutReader::byteOrderMarkSkipped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");

    // Each first line counts: with the mark left in it the file fails or loses a point.
    const QByteArray m3dRows = "0 1023 512 0\n" + lines(7, [](int i) { return QByteArray::number(i + 1) + " 0 0 1023"; });
    QTest::newRow("dat") << "bom.dat" << ("0.25 0.5 0.75\n" + repeated(7, "1 0 1"));
    QTest::newRow("3dl") << "bom.3dl" << ("0 2048 4095\n" + repeated(7, "4095 0 0") + "2048 1024 4095\n");
    QTest::newRow("cube") << "bom.cube" << cube2("", "0.5 0.25 1");
    QTest::newRow("lut") << "bom.lut" << ("2048 1024 4095\n" + repeated(7, "0 4095 0"));
    QTest::newRow("m3d") << "bom.m3d" << ("in 8\nout 1024\n" + m3dRows);
    QTest::newRow("mga") << "bom.mga" << ("in 8\nvalues blue green red\nout 1024\n" + m3dRows);
}

// Loads the same content without and with the mark and expects equal results. The file's index
// goes in front of its name, so the extension still chooses the parser.
void TestLutReader::byteOrderMarkSkipped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);

    LoadResult results[2];
    const QByteArray forms[2] = {content, kBom + content};
    for (int i = 0; i < 2; ++i) {
        const QString path = m_dir.filePath(QString::number(i) + name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(forms[i]), qint64(forms[i].size()));
        file.close();
        // At five nodes per axis the eight points of a size 2 file fall exactly on corner nodes,
        // so a lost or shifted point changes the output.
        results[i] = load(path, 5);
        QVERIFY2(results[i].ok, qPrintable(results[i].log.join('|')));
    }
    QCOMPARE(int(results[1].fileSize), int(results[0].fileSize));
    QCOMPARE(results[1].byteCount, results[0].byteCount);
    QCOMPARE(results[1].packed, results[0].packed);
}

void TestLutReader::repeatedLinesLogOnce_data()
{
    QTest::addColumn<QString>("name");
    // Given once in one file and many times in the other, before the same rest.
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("rest");

    const QByteArray m3dRows =
        "out 1024\n0 1023 512 0\n" + lines(7, [](int i) { return QByteArray::number(i + 1) + " 0 0 1023"; });
    QTest::newRow("m3d in lines") << "in.m3d" << QByteArray("in 8\n") << m3dRows;
    // The size changes back and forth with each repeat, so remembering only the last size logged
    // wouldn't keep the log short.
    QTest::newRow("m3d in lines of two sizes") << "two.m3d" << QByteArray("in 27\nin 8\n") << m3dRows;
    QTest::newRow("cube input range lines")
        << "range.cube" << QByteArray("LUT_3D_INPUT_RANGE 0.0 2.0\n") << cube2("", "1.0 3.0 0.5");
}

void TestLutReader::repeatedLinesLogOnce()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, rest);

    // A line that logs is logged once per load, however often the file repeats
    // it; the load is that of the file that gives it once.
    constexpr int kRepeats = 200000;
    LoadResult results[2];
    QStringList logs[2];
    for (int i = 0; i < 2; ++i) {
        const QString path = m_dir.filePath(QString::number(i) + name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray content;
        // One block for the first file and 200000 for the second; with "in 8\n" that is a million
        // bytes.
        for (int n = i == 0 ? 1 : kRepeats; n > 0; --n)
            content += block;
        content += rest;
        QCOMPARE(file.write(content), qint64(content.size()));
        file.close();
        results[i] = load(path, 5);
        QVERIFY2(results[i].ok, qPrintable(results[i].log.join('|')));
        // The two files have different names, so their paths are replaced before the logs are
        // compared.
        logs[i] = results[i].log.replaceInStrings(path, QStringLiteral("%path"));
    }
    // One line announces the load. A second must come from the block or the rest, or the
    // comparison of logs would prove nothing.
    QVERIFY2(logs[0].size() >= 2, qPrintable(logs[0].join('|')));
    QCOMPARE(logs[1].size(), logs[0].size());
    QCOMPARE(logs[1], logs[0]);
    QCOMPARE(int(results[1].fileSize), int(results[0].fileSize));
    QCOMPARE(results[1].byteCount, results[0].byteCount);
    QCOMPARE(results[1].packed, results[0].packed);
}

void TestLutReader::endlessLineRefused_data()
{
    QTest::addColumn<QString>("extension");
    // The counting formats would read to the end first, the others until a row.
    for (const char* extension : {"dat", "cube", "m3d"})
        QTest::newRow(extension) << QString::fromLatin1(extension);
}

void TestLutReader::endlessLineRefused()
{
    QFETCH(QString, extension);
    // A file that never ends and never ends a line: refused once past the limit,
    // not held in memory until it runs out.
    const QString zero = QStringLiteral("/dev/zero");
    if (!QFileInfo(zero).exists())
        QSKIP("no /dev/zero");
    const QString path = m_dir.filePath(QStringLiteral("endless.") + extension);
    // Making a link fails where the name is already taken.
    QFile::remove(path);
    QVERIFY(QFile::link(zero, path));
    const LoadResult r = load(path, 17);
    QVERIFY(!r.ok);
    QVERIFY2(r.log.contains(tooLong(1)), qPrintable(r.log.join('|')));
    QCOMPARE(r.log.last(), QStringLiteral("Error in 3D LUT format"));
    QCOMPARE(r.packed, QByteArray(kPackedLutMaxBytes, kUntouched));
}

// The detail depends on the fault: a line number for a long line, the count or size found for the
// others, and 0 where there is nothing to give.
void TestLutReader::parseFaults_data()
{
    QTest::addColumn<LutFormat>("format");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("hardwareSize");
    QTest::addColumn<LutFault>("fault");
    QTest::addColumn<qint64>("detail");
    // The line loadLutFile gives as the reason; empty where no file is made.
    QTest::addColumn<QString>("reason");

    const QByteArray longLine(kLineLimit + 1, 'y');
    const QString noSize = QStringLiteral("No usable LUT size in the file (%1)");

    QTest::newRow("none") << LutFormat::Cube << cube2("", "1 1 1") << 2 << LutFault::None << qint64(0) << QString();
    QTest::newRow("hardware size") << LutFormat::Cube << cube2("", "1 1 1") << 50 << LutFault::HardwareSize
                                   << qint64(50) << "Incorrect hardware module size";
    // The lines are a row, an empty line, a row and the long one. Counting CR and LF apart would
    // give 6 instead of 4.
    QTest::newRow("long line, CR LF counted once")
        << LutFormat::Dat << ("1 1 1\r\n\n1 1 1\r\n" + longLine) << 17 << LutFault::LineTooLong << qint64(4)
        << tooLong(4);
    QTest::newRow("dat point count") << LutFormat::Dat << repeated(9, "1 1 1") << 17 << LutFault::PointCount
                                     << qint64(9) << "Wrong number of data points in the .dat file (9)";
    QTest::newRow("3dl point count without its mesh line")
        << LutFormat::ThreeDl << repeated(8, "1 1 1") << 17 << LutFault::PointCount << qint64(8)
        << "Wrong number of data points in the .3dl file (8)";
    QTest::newRow("m3d in value") << LutFormat::M3d << QByteArray("in 9\n") << 17 << LutFault::PointCount
                                  << qint64(9) << "Wrong number of data points in the .m3d file (9)";
    QTest::newRow("cube too big") << LutFormat::Cube << QByteArray("LUT_3D_SIZE 130\n") << 17
                                  << LutFault::CubeTooBig << qint64(130) << "*.cube 3D LUT table is too big (130)";
    QTest::newRow("out value") << LutFormat::M3d << QByteArray("in 8\nout 1\n") << 17 << LutFault::OutValue
                               << qint64(1) << "wrong 'out' value in .m3d file";
    QTest::newRow("row before size") << LutFormat::M3d << QByteArray("0 1 2 3\nin 8\n") << 17
                                     << LutFault::RowBeforeSize << qint64(0)
                                     << "Data row before the 'in' line of .m3d file";
    QTest::newRow("cube without size") << LutFormat::Cube << repeated(8, "1 1 1") << 17 << LutFault::NoSize
                                       << qint64(0) << noSize.arg(0);
    QTest::newRow("cube of one point") << LutFormat::Cube << cube2("", "1 1 1").replace("SIZE 2", "SIZE 1") << 17
                                       << LutFault::NoSize << qint64(1) << noSize.arg(1);
    QTest::newRow("m3d without in") << LutFormat::M3d << QByteArray("out 1024\n") << 17 << LutFault::NoSize
                                    << qint64(0) << noSize.arg(0);
    QTest::newRow("1-D size") << LutFormat::Cube << ("LUT_1D_SIZE 2\n" + repeated(2, "1 1 1")) << 17
                              << LutFault::Table1DSize << qint64(2) << "*.cube 1D LUT table size is unusable (2)";
}

// Checks parseLut on bytes in memory, then writes the same bytes to a file and checks that
// loadLutFile logs the reason that belongs to the fault.
void TestLutReader::parseFaults()
{
    QFETCH(LutFormat, format);
    QFETCH(QByteArray, bytes);
    QFETCH(int, hardwareSize);
    QFETCH(LutFault, fault);
    QFETCH(qint64, detail);
    QFETCH(QString, reason);

    const LutParse r = parseLut(bytes, format, hardwareSize);
    QCOMPARE(r.fault, fault);
    QCOMPARE(r.detail, detail);
    // A size 2 result has 8 words of 4 bytes, hence 32. The white first row of cube2 is word 0,
    // and the last point is black.
    if (fault == LutFault::None) {
        QCOMPARE(r.fileSize, 2);
        QCOMPARE(r.byteCount, 32);
        QCOMPARE(r.packed.size(), 32);
        QCOMPARE(wordAt(r.packed, 0), word(1023, 1023, 1023));
        QCOMPARE(wordAt(r.packed, 7), 0u);
        return;
    }
    QCOMPARE(r.fileSize, 0);
    QCOMPARE(r.byteCount, 0);
    QVERIFY(r.packed.isEmpty());
    if (reason.isEmpty())
        return;

    // The same bytes as a file: loadLutFile names the reason, then the failure.
    const QString path = m_dir.filePath(QStringLiteral("fault.") + QLatin1String(lutFormatExtension(format)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    const LoadResult loaded = load(path, hardwareSize);
    QVERIFY(!loaded.ok);
    QVERIFY2(!loaded.log.isEmpty(), "nothing logged");
    // This refusal comes before the load is announced and without the general format error, so the
    // reason is the whole log.
    if (fault == LutFault::HardwareSize) {
        QCOMPARE(loaded.log, QStringList{reason});
        return;
    }
    QVERIFY2(loaded.log.size() >= 2, qPrintable(loaded.log.join('|')));
    // Only the last two lines are compared, since progress lines may come before them.
    QCOMPARE(loaded.log.mid(loaded.log.size() - 2), (QStringList{reason, QStringLiteral("Error in 3D LUT format")}));
}

void TestLutReader::pipeReadOnce_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("head");
    // Repeated after the head until far more than a refusal may read.
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("ok");
    // After "Loading 3D LUT from file ...".
    QTest::addColumn<QStringList>("logged");

    const QString error = QStringLiteral("Error in 3D LUT format");
    // The .dat and .3dl formats need one pass to count lines and another to read them. A pipe
    // can't go back to its start, so the load has to fail after the size is known, even though the
    // rows are good.
    QTest::newRow("dat counted, then not read twice")
        << "twice.dat" << repeated(8, "1 1 1") << QByteArray() << false
        << QStringList{"Loading LUT of size 2", "Can't read the file again from its start", error};
    QTest::newRow("3dl likewise") << "twice.3dl" << repeated(9, "0 0 0") << QByteArray() << false
                                  << QStringList{"Loading LUT of size 2", "Can't read the file again from its start",
                                                 error};
    QTest::newRow("cube read in one pass") << "once.cube" << cube2("", "1 1 1") << QByteArray() << true
                                           << QStringList{};
    QTest::newRow("cube too big, the rest unread")
        << "big.cube" << QByteArray("LUT_3D_SIZE 130\n") << QByteArray("0 0 0\n") << false
        << QStringList{"*.cube 3D LUT table is too big (130)", error};
    QTest::newRow("m3d out value, the rest unread")
        << "out.m3d" << QByteArray("in 8\nout 1\n") << QByteArray("0 0 0 0\n") << false
        << QStringList{"Loading LUT of size 2", "wrong 'out' value in .m3d file", error};
    QTest::newRow("m3d row before its size, the rest unread")
        << "row.m3d" << QByteArray("0 1 2 3\n") << QByteArray("4 5 6 7\n") << false
        << QStringList{"Data row before the 'in' line of .m3d file", error};
    QTest::newRow("dat line past the limit, the rest unread")
        << "long.dat" << QByteArray("0 0 0\n") << QByteArray("0 ") << false << QStringList{tooLong(2), error};
}

// Loads from a named pipe fed by a thread and measures how much the reader let through. A refusal
// has to stop reading early instead of draining the remaining megabytes.
void TestLutReader::pipeReadOnce()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(bool, ok);
    QFETCH(QStringList, logged);

    // A pipe is read as it comes and cannot be read again, like a file still being written.
    const QString path = m_dir.filePath(name);
    QFile::remove(path);
    // The pipe must exist before the feeder starts, or its open would fail and the reader would
    // wait for a writer.
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    constexpr qint64 kFed = 8 * 1024 * 1024;
    PipeFeeder feeder(path, head, tail, kFed);
    const LoadResult r = load(path, 2);
    // Has to come before the pipe is removed, as finish() opens it by name to free a feeder that
    // is still waiting.
    const qint64 written = feeder.finish();
    QFile::remove(path);

    QCOMPARE(r.log, QStringList{QStringLiteral("Loading 3D LUT from file %1").arg(path)} + logged);
    QCOMPARE(r.ok, ok);
    if (ok) {
        QCOMPARE(int(r.fileSize), 2);
        QCOMPARE(r.byteCount, 32);
        QCOMPARE(wordAt(r.packed, 0), word(1023, 1023, 1023));
    } else {
        QCOMPARE(r.packed, QByteArray(kPackedLutMaxBytes, kUntouched));
    }
    // Without a tail the feeder writes the head and stops, so the count must be exactly its size
    // whether or not the load succeeds.
    if (tail.isEmpty()) {
        QCOMPARE(written, qint64(head.size()));
    } else {
        // What was read, what the pipe held and one block in flight, not the whole feed.
        QVERIFY2(written < 1024 * 1024, qPrintable(QString::number(written)));
    }
}

void TestLutReader::formatTableChoosesTheParser_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<int>("format");
    // The rows come from the table itself, so a format added there is tested without a change
    // here. Each extension is tried in capitals too.
    for (const LutFileFormat& entry : kLutFileFormats) {
        const QString extension = QString::fromLatin1(entry.extension);
        QTest::newRow(entry.extension) << extension << int(entry.format);
        QTest::addRow("%s upper case", entry.extension) << extension.toUpper() << int(entry.format);
    }
}

void TestLutReader::formatTableChoosesTheParser()
{
    QFETCH(QString, extension);
    QFETCH(int, format);

    // Files of every layout under the one extension: each loads as its table entry's
    // parser reads it, whether that accepts or refuses them.
    QVector<QByteArray> contents{lines(8, [](int i) { return row(i * 0.125, 0, 0); })};
    // These add one file of each other layout to the plain rows above, so most contents don't
    // belong to the extension being tested.
    for (const char* name : {"random5.cube", "curve1d17.cube", "look17.3dl", "look17.lut", "look9.m3d", "look9.mga"}) {
        QFile fixtureFile(fixture(QString::fromLatin1(name)));
        QVERIFY2(fixtureFile.open(QIODevice::ReadOnly), name);
        contents << fixtureFile.readAll();
    }
    const QString path = m_dir.filePath(QStringLiteral("probe.") + extension);
    for (const QByteArray& content : contents) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), qint64(content.size()));
        file.close();

        const LoadResult loaded = load(path, 17);
        const LutParse parsed = parseLut(content, LutFormat(format), 17);
        // Refusing is as good a result as accepting, as long as both ways in agree. The same file
        // is truncated and written again for each content.
        QCOMPARE(loaded.ok, parsed.fault == LutFault::None);
        if (loaded.ok) {
            QCOMPARE(int(loaded.fileSize), parsed.fileSize);
            QCOMPARE(loaded.packed.left(loaded.byteCount), parsed.packed);
        }
    }
}

void TestLutReader::formatTableGivesTheFilter()
{
    // The file dialogs offer exactly the table's extensions, in its order.
    QStringList patterns;
    for (const LutFileFormat& entry : kLutFileFormats)
        patterns << QStringLiteral("*.") + QLatin1String(entry.extension);
    const QString filter = lutFileDialogFilter();
    // Two parts exactly: the table's patterns joined by spaces, then the entry for all files.
    const QStringList parts = filter.split(QStringLiteral(";;"));
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts.at(0), QStringLiteral("LUT Files (%1)").arg(patterns.join(QLatin1Char(' '))));
    QCOMPARE(parts.at(1), QStringLiteral("All Files (*.*)"));
}

void TestLutReader::fuzzSeedsKeepTheirFormat()
{
    // The table as it would be with one more format at its end.
    LutFileFormat grown[kLutFileFormatCount + 1];
    // Copying keeps the indexes equal, so entry i of the real table can be compared with entry i
    // of the longer one.
    std::copy(std::begin(kLutFileFormats), std::end(kLutFileFormats), grown);
    grown[kLutFileFormatCount] = {"new", LutFormat::Dat};

    // Each stored seed is named with the extension its first byte chooses.
    const QDir seeds(QStringLiteral(LUT_FUZZ_SEEDS));
    const QStringList names = seeds.entryList(QDir::Files);
    QVERIFY2(!names.isEmpty(), qPrintable(seeds.path()));
    for (const QString& name : names) {
        QFile seed(seeds.filePath(name));
        QVERIFY2(seed.open(QIODevice::ReadOnly), qPrintable(name));
        const QByteArray first = seed.read(1);
        QVERIFY2(first.size() == 1, qPrintable(name));
        const LutSeedChoice choice = lutSeedChoice(quint8(first.at(0)));
        // file is null for a first byte that chooses no format; a stored seed must not have such a
        // byte.
        QVERIFY2(choice.file, qPrintable(name));
        QCOMPARE(QFileInfo(name).suffix(), QString::fromLatin1(choice.file->extension));
        const LutSeedChoice later = lutSeedChoice(quint8(first.at(0)), grown, kLutFileFormatCount + 1);
        // The difference of the two pointers is the entry's index, which must choose the same
        // place in the longer table. If it moved, stored seeds would be read as another format
        // once one is added.
        QCOMPARE(later.file, &grown[choice.file - kLutFileFormats]);
        QCOMPARE(later.hardwareSize, choice.hardwareSize);
        QCOMPARE(later.repeat, choice.repeat);
    }

    // Every selector keeps its meaning; the added format takes a place that chose nothing.
    for (int selector = 0; selector < 256; ++selector) {
        const LutSeedChoice now = lutSeedChoice(quint8(selector));
        const LutSeedChoice later = lutSeedChoice(quint8(selector), grown, kLutFileFormatCount + 1);
        QCOMPARE(later.hardwareSize, now.hardwareSize);
        QCOMPARE(later.repeat, now.repeat);
        // A selector that chose a format must choose the same one. One that chose nothing may
        // still choose nothing or take the added entry, but not an old one.
        if (now.file)
            QCOMPARE(later.file, &grown[now.file - kLutFileFormats]);
        else if (later.file)
            QCOMPARE(later.file, &grown[kLutFileFormatCount]);
    }
}

// The expected offset is (4 * slot + bank) * 4 bytes, as each slot holds one word from each of
// four banks. Slot 11 of bank 0 is (44 + 0) * 4 = 176. In these rows an odd a adds 1 to the bank
// and an odd b adds 2.
void TestLutReader::layoutOffsets_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("offset");

    QTest::newRow("n3 (0,0,0) bank 0") << 3 << 0 << 0 << 0 << 0;
    QTest::newRow("n3 (1,0,0) bank 1") << 3 << 1 << 0 << 0 << 4;
    QTest::newRow("n3 (0,1,0) bank 2") << 3 << 0 << 1 << 0 << 8;
    QTest::newRow("n3 (1,1,0) bank 3") << 3 << 1 << 1 << 0 << 12;
    QTest::newRow("n3 (2,2,2) bank 0 slot 11") << 3 << 2 << 2 << 2 << 176;
    QTest::newRow("n3 (0,1,2) bank 2 slot 4") << 3 << 0 << 1 << 2 << (4 * 4 + 2) * 4;
    QTest::newRow("n5 (3,0,1) bank 1 slot 7") << 5 << 3 << 0 << 1 << (4 * 7 + 1) * 4;
    QTest::newRow("n5 (2,3,4) bank 2 slot 27") << 5 << 2 << 3 << 4 << (4 * 27 + 2) * 4;
    QTest::newRow("n17 (16,16,16) last group") << 17 << 16 << 16 << 16 << 22016;
}

// Marks a single point of a black table and looks for it in the image. The four marker bytes all
// differ, so a change of byte order would be noticed as well as a wrong place.
void TestLutReader::layoutOffsets()
{
    QFETCH(int, n);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, offset);

    QByteArray packed(n * n * n * 4, '\0');
    const int at = ((a * n + b) * n + c) * 4;
    const char marker[4] = {'\x12', '\x34', '\x56', '\x78'};
    std::memcpy(packed.data() + at, marker, 4);
    // Filled with a non-zero value, so the count of zero bytes below also proves that the layout
    // clears all the space it doesn't use.
    QByteArray image(kHardwareLutImageBytes, char(0x5A));
    layoutLutForHardware(reinterpret_cast<const quint8*>(packed.constData()), n,
                         reinterpret_cast<quint8*>(image.data()));
    QCOMPARE(image.indexOf(QByteArray(marker, 4)), offset);
    QCOMPARE(image.count('\0'), kHardwareLutImageBytes - 4);
}

// The used length is ((n + 1) / 2) squared * n * 16 bytes, with integer division. For 17 that is
// 81 * 17 * 16 = 22032, more than the 19652 bytes of the packed words, because some places stay
// empty.
void TestLutReader::layoutSizes_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("used");
    QTest::addColumn<bool>("banked");

    QTest::newRow("3") << 3 << 192 << true;
    QTest::newRow("5") << 5 << 720 << true;
    QTest::newRow("9") << 9 << 3600 << true;
    QTest::newRow("17") << 17 << 22032 << true;
    QTest::newRow("33") << 33 << 152592 << true;
    QTest::newRow("7 refused point by point") << 7 << 1792 << false;
    QTest::newRow("49 refused point by point") << 49 << 490000 << false;
    // Size 0 has no points, so nothing is refused or logged; banked here means only that no
    // complaint is expected.
    QTest::newRow("0") << 0 << 0 << true;
}

void TestLutReader::layoutSizes()
{
    QFETCH(int, n);
    QFETCH(int, used);
    QFETCH(bool, banked);

    // Every word distinct and non-zero, so a collision or a lost point shows.
    const int points = n * n * n;
    // Keeps the array from being empty at size 0, so the call still gets a pointer to real bytes.
    QByteArray packed(qMax(points, 1) * 4, '\0');
    for (int i = 0; i < points; ++i) {
        const quint32 w = quint32(i + 1);
        packed[i * 4] = char(w >> 24);
        packed[i * 4 + 1] = char(w >> 16);
        packed[i * 4 + 2] = char(w >> 8);
        packed[i * 4 + 3] = char(w);
    }
    QByteArray image(kHardwareLutImageBytes, char(0x5A));
    int result = 0;
    QStringList log;
    {
        DebugCapture capture;
        result = layoutLutForHardware(reinterpret_cast<const quint8*>(packed.constData()), n,
                                      reinterpret_cast<quint8*>(image.data()));
        log = capture.lines();
    }
    QCOMPARE(result, used);

    // For an unsupported size each point is reported and written to the first word, so the last
    // point stays there. Size 7 logs 343 lines and leaves 343 in word 0, with the rest of the
    // image zero.
    if (!banked) {
        QCOMPARE(log.size(), points);
        QCOMPARE(log.count(QStringLiteral("Incorrect hw lut module size")), points);
        QCOMPARE(wordAt(image, 0), quint32(points));
        QCOMPARE(image.mid(4), QByteArray(kHardwareLutImageBytes - 4, '\0'));
        return;
    }
    QVERIFY2(log.isEmpty(), qPrintable(log.join('|')));
    QSet<quint32> seen;
    for (int i = 0; i < kHardwareLutImageBytes / 4; ++i) {
        const quint32 w = wordAt(image, i);
        // A zero word is an unused place, since the points are numbered from 1.
        if (w == 0)
            continue;
        QVERIFY2(i * 4 < used, qPrintable(QStringLiteral("word at %1 past the used length").arg(i * 4)));
        QVERIFY(!seen.contains(w));
        seen.insert(w);
    }
    // Together with the duplicate check this shows that no point was overwritten by another.
    QCOMPARE(seen.size(), points);
}

void TestLutReader::hardwareLayoutSize_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("banked");
    for (int n : {3, 5, 9, 17, 33})
        QTest::newRow(qPrintable(QString::number(n))) << n << true;
    // Near misses around the five supported sizes. 65 and 129 continue the pattern of a power of
    // two plus one and are still refused, and so are 7 and 49, which layoutSizes puts through the
    // layout anyway.
    for (int n : {-1, 0, 1, 2, 4, 7, 16, 18, 49, 65, 129})
        QTest::newRow(qPrintable(QString::number(n))) << n << false;
}

void TestLutReader::hardwareLayoutSize()
{
    QFETCH(int, n);
    QFETCH(bool, banked);
    QCOMPARE(isHardwareLayoutSize(n), banked);
}

void TestLutReader::byteSums_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("sum");
    // 255 + 1 + 128 = 384. Read as signed bytes the same data would give -128.
    QTest::newRow("unsigned bytes") << QByteArray("\xFF\x01\x80", 3) << 3 << 384;
    QTest::newRow("zero bytes") << QByteArray("\xFF", 1) << 0 << 0;
    QTest::newRow("negative count") << QByteArray("\xFF", 1) << -5 << 0;
    QTest::newRow("a whole 17-point LUT of 0xFF") << QByteArray(19652, char(0xFF)) << 19652 << 19652 * 255;
}

void TestLutReader::byteSums()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, count);
    QFETCH(int, sum);
    QCOMPARE(byteSum(reinterpret_cast<const quint8*>(bytes.constData()), count), sum);
}

// Gives the 17 * 17 * 17 words of 4 bytes, 19652 in all, or an empty array if the load failed.
// Callers must check for empty before reading words from it.
QByteArray TestLutReader::ourWords(const QString& path)
{
    const LoadResult r = load(path, 17);
    if (!r.ok || r.byteCount != 19652)
        return QByteArray();
    return r.packed.left(19652);
}

// Our 10-bit fields against a tool's float output at the same nodes.
void TestLutReader::compareWithTool(const QString& tool, const QByteArray& ours, const QVector<float>& rgb)
{
    // rgb holds red, green and blue for each node in the order of our words, blue axis fastest. A
    // failed check returns from this function only, so callers make it their last step.
    QCOMPARE(rgb.size(), 4913 * 3);
    int worst = 0;
    for (int i = 0; i < 4913; ++i) {
        const quint32 w = wordAt(ours, i);
        const int fields[3] = {int((w >> 20) & 0x3FF), int((w >> 10) & 0x3FF), int(w & 0x3FF)};
        for (int c = 0; c < 3; ++c) {
            // A tool may return values outside 0 to 1, while our fields are clamped.
            const float v = qBound(0.0f, rgb[i * 3 + c], 1.0f);
            // Cut off like our own packing, so 0.5 becomes 511 on both sides.
            const int theirs = int(v * 1023.0f);
            const int diff = qAbs(theirs - fields[c]);
            worst = qMax(worst, diff);
            // One step is allowed because tiny float differences can fall on either side of a
            // whole number: 511.9999 gives 511 and 512.0001 gives 512.
            if (diff > 1)
                QFAIL(qPrintable(QStringLiteral("%1 differs at node (%2, %3, %4) component %5: ours %6, theirs %7")
                                     .arg(tool)
                                     .arg(i / 289)
                                     .arg(i / 17 % 17)
                                     .arg(i % 17)
                                     .arg(c)
                                     .arg(fields[c])
                                     .arg(theirs)));
        }
    }
    QVERIFY(worst <= 1);
}

void TestLutReader::ffmpegAgrees_data()
{
    QTest::addColumn<QString>("file");
    for (const char* name :
         {"random5.cube", "look17.cube", "look25.cube", "look32.cube", "look33.cube", "look17.3dl", "look33.dat"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Sends the raw node image through ffmpeg's lut3d filter, so that each pixel of the result is the
// table's value at one node.
void TestLutReader::ffmpegAgrees()
{
    QFETCH(QString, file);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QVERIFY2(!ffmpeg.isEmpty(), "ffmpeg not found: install the Debian package ffmpeg");

    const QString path = fixture(file);
    QVERIFY2(fileExists(path), qPrintable(path));
    // The path goes into a filter argument unquoted.
    QVERIFY(!path.contains(QRegularExpression(QStringLiteral("[:,;'\\\\\\[\\]=]"))));
    const QByteArray ours = ourWords(path);
    QVERIFY(!ours.isEmpty());

    const QString outRaw = m_dir.filePath(file + QStringLiteral(".ffmpeg.raw"));
    QProcess process;
    // A frame of 289 by 17 has 4913 pixels, one per node. Trilinear is asked for by name because
    // another interpolation would give other values between file points. Without -nostdin ffmpeg
    // would also watch its standard input.
    process.start(ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                           QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                           QStringLiteral("-pix_fmt"), QStringLiteral("gbrpf32le"), QStringLiteral("-s"),
                           QStringLiteral("289x17"), QStringLiteral("-i"), m_nodesRaw, QStringLiteral("-vf"),
                           QStringLiteral("lut3d=file=%1:interp=trilinear").arg(path), QStringLiteral("-f"),
                           QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("gbrpf32le"),
                           outRaw});
    QVERIFY2(process.waitForFinished(300000), "ffmpeg did not finish");
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             process.readAllStandardError().constData());

    QFile out(outRaw);
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QByteArray bytes = out.readAll();
    // Three planes of 4913 floats, 58956 bytes. A shorter result would make the reads below run
    // past the end.
    QCOMPARE(bytes.size(), 4913 * 3 * 4);
    const auto* planes = reinterpret_cast<const float*>(bytes.constData());
    QVector<float> rgb;
    // The output planes are green, blue and red, so red is taken from the third and the values are
    // put back in the order compareWithTool expects.
    for (int i = 0; i < 4913; ++i)
        rgb << planes[2 * 4913 + i] << planes[i] << planes[4913 + i];
    compareWithTool(QStringLiteral("ffmpeg"), ours, rgb);
}

void TestLutReader::openColorIoAgrees_data()
{
    QTest::addColumn<QString>("file");
    for (const char* name : {"random5.cube", "look25.cube", "look32.cube", "look33.cube", "curve1d17.cube",
                             "look17.3dl", "look9.m3d", "look9.mga"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Runs the same comparison through a Python script that applies the file with OpenColorIO. This
// covers layouts the ffmpeg list leaves out, such as .m3d, .mga and the 1-D cube.
void TestLutReader::openColorIoAgrees()
{
    QFETCH(QString, file);
    const QString python = QStringLiteral("/usr/bin/python3");
    QVERIFY2(QFileInfo::exists(python),
             "/usr/bin/python3 not found: install the Debian package python3-pyopencolorio");

    const QString path = fixture(file);
    QVERIFY2(fileExists(path), qPrintable(path));
    const QByteArray ours = ourWords(path);
    QVERIFY(!ours.isEmpty());

    QProcess process;
    process.start(python, {fixturesDir() + QStringLiteral("/ocio_apply.py"), path, QStringLiteral("17")});
    QVERIFY2(process.waitForFinished(300000), "OpenColorIO did not finish");
    // Read before the check so the script's own message, such as a missing module, can appear in
    // the failure text.
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(QStringLiteral("OpenColorIO failed (install the Debian package python3-pyopencolorio): ")
                        + QString::fromLocal8Bit(errors)));
    const QByteArray bytes = process.readAllStandardOutput();
    QCOMPARE(bytes.size(), 4913 * 3 * 4);
    const auto* values = reinterpret_cast<const float*>(bytes.constData());
    // The script's output is taken as red, green, blue per node already, so it goes on without
    // reordering.
    compareWithTool(QStringLiteral("OpenColorIO"), ours, QVector<float>(values, values + 4913 * 3));
}

void TestLutReader::lutWithoutMeshMatches3dl()
{
    const QByteArray lut = ourWords(fixture(QStringLiteral("look17.lut")));
    const QByteArray threeDl = ourWords(fixture(QStringLiteral("look17.3dl")));
    // One check is enough: if the .3dl load failed, its empty array would differ from this one
    // below.
    QVERIFY(!lut.isEmpty());
    QCOMPARE(lut, threeDl);
}

// Runs the slots with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestLutReader)
#include "tst_lutreader.moc"
