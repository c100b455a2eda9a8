// Times our load and resample of a 65-point .cube to 17 points against
// ffmpeg's load of the same file (its run with the lut3d filter minus its run
// without), medians of five. Prints figures; it is not a test.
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
#include <cmath>
#include <cstdio>

namespace {

constexpr int kRuns = 5;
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QString ffmpeg = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        out << "ffmpeg not found: install the Debian package ffmpeg\n";
        return 2;
    }

    QTemporaryDir dir;
    const QString cube = dir.filePath(QStringLiteral("bench65.cube"));
    if (!dir.isValid() || !writeCube(cube)) {
        out << "cannot write " << cube << "\n";
        return 2;
    }

    // Our reader logs a few lines per call; keep them off the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    static quint8 packed[kPackedLutMaxBytes];
    QVector<double> ours, withLut, without;
    for (int i = 0; i < kRuns; ++i) {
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
        const double a = ffmpegRun(ffmpeg, cube);
        const double b = ffmpegRun(ffmpeg, QString());
        if (a < 0 || b < 0) {
            out << "ffmpeg failed\n";
            return 1;
        }
        withLut << a;
        without << b;
    }

    const double ourMedian = median(ours);
    const double ffmpegLoad = median(withLut) - median(without);
    out << QStringLiteral("65-point .cube (%1 bytes), medians of %2 runs\n").arg(QFile(cube).size()).arg(kRuns);
    out << QStringLiteral("  ours: load and resample to 17   %1 ms\n").arg(ourMedian, 0, 'f', 1);
    out << QStringLiteral("  ffmpeg with lut3d               %1 ms\n").arg(median(withLut), 0, 'f', 1);
    out << QStringLiteral("  ffmpeg without                  %1 ms\n").arg(median(without), 0, 'f', 1);
    out << QStringLiteral("  ffmpeg's load (difference)      %1 ms\n").arg(ffmpegLoad, 0, 'f', 1);
    out << QStringLiteral("  ratio ours / ffmpeg             %1 (%2)\n")
               .arg(ourMedian / ffmpegLoad, 0, 'f', 2)
               .arg(ourMedian <= ffmpegLoad / 2 ? "at most half" : "more than half");
    return 0;
}
