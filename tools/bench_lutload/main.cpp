// Times our load and resample of a 65-point .cube to 17 points against a plain
// loop of std::from_chars over the same file (the floor of any reader of its
// numbers) and against ffmpeg's load of it (its run with the lut3d filter minus
// its run without). Medians; without ffmpeg only the plain loop is compared.
// Prints figures; it is not a test.
//
//   build/tests/tests/bench_lutload [ffmpeg]

#include "lutreader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kRuns = 5;
// Our load and the plain loop are cheap: more runs steady their medians.
constexpr int kLocalRuns = 15;
constexpr int kSize = 65;

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool writeCube(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text = "TITLE \"bench 65\"\nLUT_3D_SIZE 65\n";
    const double s = kSize - 1;
    char line[96];
    for (int b = 0; b < kSize; ++b) {
        for (int g = 0; g < kSize; ++g) {
            for (int r = 0; r < kSize; ++r) {
                const double x = r / s, y = g / s, z = b / s;
                const double red = 0.1 + 0.8 * x * x * (0.7 + 0.3 * y) + 0.1 * z;
                const double green = 0.05 + 0.9 * (0.5 * y + 0.5 * x * z);
                const double blue = 0.5 + 0.45 * std::sin(2.5 * z - 1.2 * x * y);
                const int n = std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", red, green, blue);
                text.append(line, n);
            }
        }
    }
    return file.write(text) == text.size();
}

// Milliseconds of one ffmpeg run on a 16x16 frame, or a negative value on failure.
double ffmpegRun(const QString& ffmpeg, const QString& cube)
{
    QStringList args{"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=size=16x16"};
    if (!cube.isEmpty())
        args << "-vf" << QStringLiteral("lut3d=%1").arg(cube);
    args << "-frames:v" << "1" << "-f" << "null" << "-";
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(ffmpeg, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1.0;
    return timer.nsecsElapsed() / 1e6;
}

// Reads the file and parses every number in it as a double; what it does not
// parse (keywords, the title) it steps over a byte at a time.
double plainLoop(const QString& path, qint64& numbers)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1.0;
    const QByteArray text = file.readAll();
    const char* p = text.constData();
    const char* const end = p + text.size();
    double sum = 0.0;
    numbers = 0;
    while (p < end) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        double value = 0.0;
        const auto result = std::from_chars(p, end, value);
        if (result.ptr == p) {
            ++p;
            continue;
        }
        sum += value;
        ++numbers;
        p = result.ptr;
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QString ffmpeg = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));

    QTemporaryDir dir;
    const QString cube = dir.filePath(QStringLiteral("bench65.cube"));
    if (!dir.isValid() || !writeCube(cube)) {
        out << "cannot write " << cube << "\n";
        return 2;
    }

    // Our reader logs a few lines per call; keep them off the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    static quint8 packed[kPackedLutMaxBytes];
    QVector<double> ours, plain;
    qint64 numbers = 0;
    for (int i = 0; i < kLocalRuns; ++i) {
        quint8 fileSize = 0;
        int byteCount = 0;
        QElapsedTimer timer;
        timer.start();
        const bool ok = loadLutFile(cube, 17, fileSize, byteCount, packed);
        ours << timer.nsecsElapsed() / 1e6;
        if (!ok || fileSize != kSize || byteCount != 19652) {
            out << "our reader failed on " << cube << "\n";
            return 1;
        }
        timer.restart();
        const double sum = plainLoop(cube, numbers);
        plain << timer.nsecsElapsed() / 1e6;
        if (sum < 0 || numbers != 3LL * kSize * kSize * kSize + 3) {
            out << "the plain loop failed on " << cube << "\n";
            return 1;
        }
    }
    const double ourMedian = median(ours);
    const double plainMedian = median(plain);
    out << QStringLiteral("65-point .cube (%1 bytes, %2 numbers)\n").arg(QFile(cube).size()).arg(numbers);
    out << QStringLiteral("  ours: load and resample to 17   %1 ms (median of %2)\n")
               .arg(ourMedian, 0, 'f', 1)
               .arg(kLocalRuns);
    out << QStringLiteral("  plain from_chars loop           %1 ms (median of %2)\n")
               .arg(plainMedian, 0, 'f', 1)
               .arg(kLocalRuns);
    out << QStringLiteral("  ratio ours / plain loop         %1\n").arg(ourMedian / plainMedian, 0, 'f', 2);

    if (ffmpeg.isEmpty()) {
        out << "ffmpeg not found (install the Debian package ffmpeg): no comparison with it\n";
        return 0;
    }
    QVector<double> withLut, without;
    for (int i = 0; i < kRuns; ++i) {
        const double a = ffmpegRun(ffmpeg, cube);
        const double b = ffmpegRun(ffmpeg, QString());
        if (a < 0 || b < 0) {
            out << "ffmpeg failed\n";
            return 1;
        }
        withLut << a;
        without << b;
    }
    const double ffmpegLoad = median(withLut) - median(without);
    out << QStringLiteral("  ffmpeg with lut3d               %1 ms (median of %2)\n")
               .arg(median(withLut), 0, 'f', 1)
               .arg(kRuns);
    out << QStringLiteral("  ffmpeg without                  %1 ms\n").arg(median(without), 0, 'f', 1);
    out << QStringLiteral("  ffmpeg's load (difference)      %1 ms\n").arg(ffmpegLoad, 0, 'f', 1);
    out << QStringLiteral("  ratio ours / ffmpeg             %1 (%2)\n")
               .arg(ourMedian / ffmpegLoad, 0, 'f', 3)
               .arg(ourMedian <= ffmpegLoad / 10 ? "at most a tenth" : "more than a tenth");
    out << QStringLiteral("  ratio plain loop / ffmpeg       %1\n").arg(plainMedian / ffmpegLoad, 0, 'f', 3);
    return 0;
}
