// How fast and in how much memory loadLutFile refuses 64 MB files that are no LUT:
// one line of 64 MB, a .dat of random bytes, a binary file renamed .cube, and a .dat
// of well-formed rows one too many for a cube (read to its end twice over: the
// slowest refusal there is). Prints the worst of three runs and the peak resident
// memory above what the process held before the call; not a test.
//   bench_lutreader

#include "lutreader.h"

#include "procmemory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr qint64 kFileBytes = 64 * 1024 * 1024;
constexpr int kRuns = 3;

QString g_lastMessage;

// The parser's own message, if it gave one, is the reason.
void keepLast(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message != QLatin1String("Error in 3D LUT format") && !message.startsWith(QLatin1String("Loading 3D LUT")))
        g_lastMessage = message;
}

// Writes kFileBytes made by piece(i), 1 MiB at a time.
bool writeFile(const QString& path, const std::function<QByteArray(int)>& piece)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (int i = 0; file.size() < kFileBytes; ++i) {
        const QByteArray bytes = piece(i).left(int(kFileBytes - file.size()));
        if (file.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

QByteArray randomMiB(int i)
{
    QByteArray bytes(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(quint32(i + 1)).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes;
}

struct Case
{
    const char* title;
    const char* name;
    std::function<QByteArray(int)> piece;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }

    // Rows whose line ends were lost, and rows kept: about 4.47 million, between 164^3 and 165^3.
    QByteArray numbers, rows;
    while (numbers.size() < 1024 * 1024)
        numbers += "0.125 0.25 0.5 ";
    while (rows.size() < 1024 * 1024)
        rows += "0.125 0.25 0.5\n";
    const Case cases[] = {
        {"one 64 MB line", "line.cube", [&numbers](int) { return numbers; }},
        {"random bytes", "garbage.dat", randomMiB},
        {"binary renamed", "video.cube", [](int i) { return randomMiB(i + 1000); }},
        {"rows, no cube", "rows.dat", [&rows](int) { return rows; }},
    };

    qInstallMessageHandler(keepLast);
    static quint8 packed[kPackedLutMaxBytes];
    // One load first, so what Qt sets up once is not counted against the first case.
    {
        const QString warm = dir.filePath(QStringLiteral("warm.dat"));
        QFile file(warm);
        if (!file.open(QIODevice::WriteOnly) || file.write("0 0 0\n1 1 1\n0 0 0\n1 1 1\n0 0 0\n1 1 1\n0 0 0\n1 1 1\n") != 48)
            return 2;
        file.close();
        quint8 fileSize = 0;
        int byteCount = 0;
        if (!loadLutFile(warm, 17, fileSize, byteCount, packed)) {
            std::fprintf(stderr, "a good LUT did not load\n");
            return 1;
        }
    }
    std::printf("%-16s %-12s %10s %12s %14s  %s\n", "file", "name", "MB", "worst ms", "peak extra KiB",
                "reason");
    bool allRefused = true;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QLatin1String(c.name));
        if (!writeFile(path, c.piece)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 2;
        }
        double worstMs = 0;
        qint64 worstPeakKb = -1;
        bool refused = true;
        for (int run = 0; run < kRuns; ++run) {
            malloc_trim(0);
            const bool peakKnown = procmemory::resetPeakRss();
            const qint64 baseKb = procmemory::statusKb("VmRSS:");
            quint8 fileSize = 0;
            int byteCount = 0;
            g_lastMessage = QStringLiteral("(none of its own)");
            QElapsedTimer timer;
            timer.start();
            const bool loaded = loadLutFile(path, 17, fileSize, byteCount, packed);
            worstMs = qMax(worstMs, timer.nsecsElapsed() / 1e6);
            if (peakKnown)
                worstPeakKb = qMax(worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
            refused = refused && !loaded;
        }
        allRefused = allRefused && refused;
        std::printf("%-16s %-12s %10.1f %12.1f %14lld  %s\n", c.title, c.name, QFile(path).size() / 1e6, worstMs,
                    static_cast<long long>(worstPeakKb),
                    refused ? qPrintable(g_lastMessage) : "LOADED, not refused");
        QFile::remove(path);
    }
    return allRefused ? 0 : 1;
}
