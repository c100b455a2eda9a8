// How fast the host's file callbacks feed the link library: a trace definition
// file of about 1 MB loaded into a library object, and a 16 MB .mrn section for
// the other chip skipped by the firmware reader, both through the files on disk
// as the entry points open them. Prints wall and CPU time of each.
//   bench_hostfiles [repeats]

#include "firmwarereader.h"
#include "host/eventmanager.h"
#include "host/lockfactory.h"
#include "host/memorymanager.h"
#include "host/ostrahandle.h"
#include "mrnbuilder.h"
#include "mrnlibrary.h"
#include "tracexml.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVector>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Builds both input files in a temporary directory, times the two readers over them in turn, and
// prints the best figures of each against a limit in seconds. Each timed function makes its own
// OstraHandle, opens its file with fopen before the clock starts and passes on a host callback
// together with that handle. The handle's file pointer therefore has to be set before the timed
// call and stay open until it returns. Every run yields a Timing, and report reduces a list of
// them to one result. Runs share nothing here but the files on disk.
constexpr int kDefinitionBytes = 1 << 20;
constexpr uint32_t kSkippedBytes = 16u << 20;

// Adds user and system time over all threads of the process, so the kernel's part of the file
// reads counts as well.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// A short write counts as failure. The file closes when the function returns, before anything
// opens it again by path.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Ascending indexes with long formats, as many as fill about 1 MB (under the
// tables' 3000 entries).
QByteArray definitions()
{
    QVector<tracexml::Definition> list;
    qint64 size = 0;
    // Each text ends up 338 to 341 characters long, so an entry counts as about 380 bytes and the
    // loop stops after 2756 entries.
    for (quint16 index = 1; size < kDefinitionBytes; ++index) {
        QByteArray text = "entry " + QByteArray::number(index) + " value %d state %x ";
        while (text.size() < 330)
            text += "padding text ";
        size += text.size() + 40;  // the elements around it
        list.append({index, text});
    }
    return tracexml::definitionFile(list);
}

// The result of one run. A run that returns before its clock starts leaves ok false and both times
// zero.
struct Timing
{
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

Timing loadDefinitions(const QByteArray& path)
{
    MrnLibraryConfig config;
    config.lockFactory = &ostraLockFactory();
    config.memory = &ostraMemoryManager();
    config.events = &ostraEventManager();
    OstraHandle handle;
    config.user = &handle;
    MrnLibrary* library = MrnLibrary::Create(config);
    Timing t;
    handle.traceFile = std::fopen(path.constData(), "r");
    if (!library || !handle.traceFile)
        return t;
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    // A return of 0 is success. Creating and destroying the library lie outside the timed span.
    t.ok = library->LoadAppTraceFile(ostraReadTraceFile) == 0;
    t.wall = double(wall.nsecsElapsed()) / 1e9;
    t.cpu = cpuSeconds() - cpu0;
    std::fclose(handle.traceFile);
    handle.traceFile = nullptr;
    MrnLibrary::Destroy(library);
    return t;
}

Timing skipSection(const QByteArray& path)
{
    OstraHandle handle;
    Timing t;
    handle.firmwareFile = std::fopen(path.constData(), "rb");
    if (!handle.firmwareFile)
        return t;
    FirmwareReader reader(ostraReadFirmwareFile, &handle);
    reader.SetProgressEnabled(false);
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    // The second skip runs only if the first returned the full header size; a short count from
    // either fails the run.
    t.ok = reader.Skip(MrnBuilder::kHeaderSize) == uint32_t(MrnBuilder::kHeaderSize)
        && reader.Skip(kSkippedBytes) == kSkippedBytes;
    t.wall = double(wall.nsecsElapsed()) / 1e9;
    t.cpu = cpuSeconds() - cpu0;
    std::fclose(handle.firmwareFile);
    handle.firmwareFile = nullptr;
    return t;
}

void report(const char* name, qint64 bytes, const QVector<Timing>& runs, double limit)
{
    // The two minima are taken separately, so they may come from different runs. A run that never
    // started its clock brings a best wall time of 0, hence the check before the division below
    // and the test of ok before the target can be met.
    double best = 1e9, cpu = 1e9;
    bool ok = true;
    for (const Timing& t : runs) {
        best = std::min(best, t.wall);
        cpu = std::min(cpu, t.cpu);
        ok = ok && t.ok;
    }
    std::printf("%-28s %9lld bytes  %s  best wall %.4f s  cpu %.4f s  %.1f MB/s  (target %.3f s: %s)\n",
                name, static_cast<long long>(bytes), ok ? "ok    " : "FAILED", best, cpu,
                best > 0 ? double(bytes) / best / 1e6 : 0.0, limit,
                ok && best <= limit ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    // Text that is no number gives 0 from atoi, which becomes one run, so report never gets an
    // empty list.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QString tracePath = dir.filePath(QStringLiteral("app.xml"));
    const QString mrnPath = dir.filePath(QStringLiteral("radio.mrn"));
    const QByteArray trace = definitions();
    // The receiver section is added first because skipSection passes over the header and then
    // kSkippedBytes straight after it.
    const QByteArray mrn = MrnBuilder()
                               .addSection(MrnBuilder::Application, MrnBuilder::Receiver,
                                           MrnBuilder::image(int(kSkippedBytes), 7))
                               .addSection(MrnBuilder::Application, MrnBuilder::Transmitter,
                                           MrnBuilder::image(1024, 3))
                               .build();
    if (!dir.isValid() || !writeFile(tracePath, trace) || !writeFile(mrnPath, mrn)) {
        std::fprintf(stderr, "bench_hostfiles: cannot write the files\n");
        return 1;
    }

    QVector<Timing> loads, skips;
    for (int i = 0; i < repeats; ++i) {
        loads.append(loadDefinitions(QFile::encodeName(tracePath)));
        skips.append(skipSection(QFile::encodeName(mrnPath)));
    }
    // Failed runs and missed targets appear only in the printed text; the exit status is 1 only
    // when the files could not be set up.
    report("load trace definitions", trace.size(), loads, 0.050);
    report("skip .mrn section", kSkippedBytes, skips, 0.200);
    return 0;
}
