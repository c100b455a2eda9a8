// How fast the host turns the wireless chip's trace stream into lines. A library
// unit's simulated controller relays its chip while the chip sends formatted and
// native application traces and MAC trace records; the IN transfers it delivers are
// recorded once, then replayed through the channel demultiplexer, the library's
// packet reader and reassembly (MrnLibrary::ReceiveData with a trace callback) and
// the formatter into a sink that only counts. Only the replay is timed. Prints
// lines/s and MB/s of the stream, and how that compares with a full-speed link.
// Then the packet reader alone on hostile streams (each stream of the reader's fuzz
// corpus repeated, and 04 FF repeated) of 1, 4 and 16 MB, against the same link.
//   bench_traces [megabytes] [repeats]

#include "host/eventmanager.h"
#include "host/lockfactory.h"
#include "host/memorymanager.h"
#include "host/ostrastream.h"
#include "mrnlibrary.h"
#include "packetreader.h"
#include "simbus.h"
#include "tracexml.h"
#include "usbtransport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double kLinkMBps = 1.2;  // a full-speed USB link, in MB/s
// Comes to 185600007, which fits in 32 bits. record() registers its simulated controller under
// this number.
constexpr quint32 kLibraryUnitSerial = 1856u * 100000u + 7;

// String arguments point into the tables by the low 16 bits of their value.
constexpr quint16 kAppStation = 100;
// Stands both as the key of "ASSOCIATED" in the MAC table and as the argument sent with record 3.
// It must differ from the format ids 1 to 4 of that table, and 50 holds no byte that macSafe()
// would change.
constexpr quint16 kMacState = 50;

// The ids here and the argument lists in record() must agree: each format is sent with one value
// per conversion, in the same order. An entry that is pointed to by a %s, such as kAppStation,
// sits in the same table as the formats and needs an id of its own.
QVector<tracexml::Definition> appDefinitions()
{
    return {
        {1, "rx frame %d len %u"},
        {2, "addr 0x%08x state %X"},
        {3, "station %s joined on channel %d"},
        {4, "char %c level %3d%%"},
        {5, "link up"},
        {6, "rssi %d dBm snr %d"},
        {7, "%ld ticks since boot, queue %-4u|"},
        {kAppStation, "alpha-station"},
    };
}

QVector<tracexml::Definition> macDefinitions()
{
    return {
        {1, "mac tx seq %u retries %d"},
        {2, "mac rx from %x rate %u"},
        {3, "mac state %s"},
        {4, "mac beacon"},
        {kMacState, "ASSOCIATED"},
    };
}

// A small fixed generator, so every run records the same stream.
class Sequence
{
public:
    quint32 next()
    {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The low bits of such a
        // generator repeat quickly (the lowest just alternates), so the bottom eight are dropped
        // and callers get 24-bit values. From the seed, the first state is 87628868 and the first
        // result 342300, which % 11 picks case 2 in record().
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }

private:
    quint32 m_state = 12345;
};

QByteArray be(quint32 value, int size)
{
    return tracexml::bigEndian(value, size);
}

// A MAC record's bytes must not hold the record's end marker.
QByteArray macSafe(quint32 value, int size)
{
    QByteArray bytes = be(value, size);
    // Replacing D9 by 59 alters the value that gets printed, but neither the size of the argument
    // nor the number of records, and the benchmark compares only counts. Only arguments pass
    // through here, not the bytes that macRecord() adds.
    for (char& c : bytes)
        if (quint8(c) == 0xD9)
            c = char(0x59);
    return bytes;
}

// Filled from two sides: drain() adds the transfers and their bytes, while record() counts traces
// as it asks the chip to send them. The counts therefore do not depend on what arrived, which lets
// printLines() detect losses.
struct Recording
{
    QVector<QByteArray> transfers;  // IN transfers as the controller delivered them
    qint64 bytes = 0;
    qint64 appTraces = 0;
    qint64 nativeTraces = 0;
    qint64 macRecords = 0;
};

// Reads every IN transfer the unit has queued.
bool drain(sim::SimBus& bus, UsbDeviceHandle* handle, Recording& out)
{
    unsigned char buffer[512];
    for (;;) {
        int got = 0;
        const int rc = bus.bulkTransfer(handle, UsbEndpointIn, buffer, sizeof buffer, &got, 1);
        // A timeout without data means the queue is empty and is the only successful way out of
        // the loop. A timeout that did bring bytes falls through to the error branch, so a partial
        // read is not recorded.
        if (rc == UsbErrorTimeout && got == 0)
            return true;
        if (rc != UsbSuccess) {
            std::fprintf(stderr, "bench_traces: IN read failed (%d)\n", rc);
            return false;
        }
        // This constructor copies the bytes, which is needed because the next read overwrites the
        // buffer.
        out.transfers.append(QByteArray(reinterpret_cast<const char*>(buffer), got));
        out.bytes += got;
    }
}

// The target is checked only between batches of 256 traces, so the recording normally ends
// somewhat above it. MB means 1000000 bytes throughout.
bool record(qint64 targetBytes, Recording& out)
{
    sim::FastClock clock(1000.0);
    sim::SimBus bus(&clock);
    sim::SimUnit* unit = bus.addController(kLibraryUnitSerial);
    // Read, changed and written back, so that the other fields of the state keep their values.
    sim::ControllerState state = unit->state();
    state.passThrough = true;
    unit->setState(state);

    // The unit is opened only if the bus came up; either failure leaves a null handle and is
    // reported by the one check below.
    UsbDeviceHandle* handle = bus.init() == UsbSuccess ? bus.openClaimed(unit) : nullptr;
    if (!handle) {
        std::fprintf(stderr, "bench_traces: cannot open the simulated unit\n");
        return false;
    }

    sim::SimChip& chip = unit->chip();
    Sequence random;
    while (out.bytes < targetBytes) {
        for (int i = 0; i < 256; ++i) {
            // Two draws per trace: r picks the kind and v supplies the values. Of the eleven
            // cases, 0 to 6 are formatted traces, 7 is native and 8 to 10 are MAC records.
            const quint32 r = random.next();
            const quint32 v = random.next();
            switch (r % 11) {
            case 0:
                // v has at most 24 bits, so v >> 8 fits the two bytes given to it.
                chip.emitTrace(1, {be(v & 0xFFFF, 2), be(v >> 8, 2)});
                break;
            case 1:
                chip.emitTrace(2, {be(v, 4), be(v & 0xFF, 1)});
                break;
            case 2:
                // 0x55000000 | 100 is 0x55000064. Its low 16 bits are 100, the id of
                // "alpha-station", and the high bits must be ignored when the string is looked up.
                chip.emitTrace(0x00010003, {be(0x55000000u | kAppStation, 4), be(v % 14, 1)});
                break;
            case 3:
                chip.emitTrace(4, {be('A' + v % 26, 4), be(v % 100, 1)});
                break;
            case 4:
                chip.emitTrace(5, {});
                break;
            case 5:
                // The value lies between 0xFF00 and 0xFFFF, so as a signed 16-bit number it is
                // negative: a low byte of 0xB0 gives 0xFFB0, which is -80 dBm. The second argument
                // is three bytes wide, a size the other traces do not use.
                chip.emitTrace(6, {be(0xFF00u | (v & 0xFF), 2), be(v % 40, 3)});
                break;
            case 6:
                chip.emitTrace(7, {be(v, 4), be(v % 500, 2)});
                break;
            case 7:
                // Adding '\0' appends a real zero byte to the array, so the text is sent with its
                // terminator.
                chip.emitNativeTrace(QByteArray("native: buffer level ") + QByteArray::number(v % 1000)
                                     + '\0');
                ++out.nativeTraces;
                break;
            case 8:
                chip.emitMacRecord(tracexml::macRecord(1, {macSafe(v & 0xFFFF, 2), macSafe(v % 7, 1)}),
                                   0xAA, quint8(v % 4));
                break;
            case 9:
                chip.emitMacRecord(tracexml::macRecord(2, {macSafe(v, 4), macSafe(v % 54, 2)}), 0xBB);
                break;
            default:
                chip.emitMacRecord(v & 1 ? tracexml::macRecord(3, {macSafe(kMacState, 4)})
                                         : tracexml::macRecord(4, {}),
                                   0xAA, 1);
                break;
            }
            // These ranges repeat the case numbers above and must change with them. Case 7 matches
            // neither branch because it counts itself.
            if (r % 11 < 7)
                ++out.appTraces;
            else if (r % 11 > 7)
                ++out.macRecords;
        }
        chip.clearPacketLog();
        // out.bytes grows only in drain(), so the outer loop depends on this call to make
        // progress.
        if (!drain(bus, handle, out))
            return false;
    }
    bus.close(handle);
    bus.exit();
    return true;
}

uint32_t readFile(uint32_t offset, uint8_t* buffer, uint32_t length, const QByteArray& file)
{
    // Checked before the subtraction below, which would otherwise wrap to a huge unsigned count.
    // At or past the end the answer is 0 bytes; for a 100-byte file, offset 90 and length 64 give
    // the last 10.
    if (offset >= uint32_t(file.size()))
        return 0;
    const uint32_t n = std::min(length, uint32_t(file.size()) - offset);
    std::memcpy(buffer, file.constData() + offset, n);
    return n;
}

// Where the lines go: counted, nothing kept but the first few to show.
struct Sink
{
    qint64 lines = 0;
    qint64 bytes = 0;
    qint64 unknown = 0;
    QVector<QByteArray> samples;

    void take(const char* text)
    {
        const size_t n = std::strlen(text);
        ++lines;
        bytes += qint64(n);
        // The prefix is 15 characters long, and testing n first keeps memcmp inside the text. Such
        // a line still counts in `lines`, so `unknown` is a part of the total and not an addition
        // to it.
        if (n >= 15 && std::memcmp(text, "Unknown trace: ", 15) == 0)
            ++unknown;
        // Copied, because the caller formats the next line into the same buffer.
        if (samples.size() < 12)
            samples.append(QByteArray(text, int(n)));
    }
};

// How far a replay goes: the demultiplexer alone, then the library's reader and
// reassembly with the packets only counted, then everything formatted.
enum class Stage { Demux, Reassembly, Formatting };

// Both trace definition files, as the chip's tables give them.
bool loadDefinitions(MrnLibrary* library)
{
    // The callbacks below capture these arrays by reference, so they may be used only until this
    // function returns.
    const QByteArray appFile = tracexml::definitionFile(appDefinitions());
    const QByteArray macFile = tracexml::definitionFile(macDefinitions());
    const int appLoaded = library->LoadAppTraceFile(
        [&](uint32_t offset, uint8_t* buffer, uint32_t length, void*) {
            return readFile(offset, buffer, length, appFile);
        });
    const int macLoaded = library->LoadMacTraceFile(
        [&](uint32_t offset, uint8_t* buffer, uint32_t length, void*) {
            return readFile(offset, buffer, length, macFile);
        });
    // Both loads are tried before either result is looked at, so the message shows both codes.
    // Zero is success.
    if (appLoaded != 0 || macLoaded != 0) {
        std::fprintf(stderr, "bench_traces: the trace definitions did not load (%d, %d)\n", appLoaded,
                     macLoaded);
        return false;
    }
    return true;
}

// What one whole run gave, against what the recording holds.
void printLines(const Sink& last, const Recording& recording)
{
    // The chip's last MAC record is handed on only when the next record starts.
    const qint64 expectedLines = recording.appTraces + recording.nativeTraces + recording.macRecords
        - (recording.macRecords > 0 ? 1 : 0);
    // With 700 formatted, 100 native and 300 MAC traces, for example, 1099 lines are expected.
    std::printf("lines per run: %lld of %lld expected, %lld not understood; %.2f MB of text\n",
                static_cast<long long>(last.lines), static_cast<long long>(expectedLines),
                static_cast<long long>(last.unknown), double(last.bytes) / 1e6);
    std::printf("first lines:\n");
    for (const QByteArray& sample : last.samples)
        std::printf("  %s\n", sample.constData());
    // Two tests are needed: a trace that could not be understood still produces a line, so the
    // totals can match while the text is wrong. This prints a note only and does not change the
    // exit code.
    if (last.lines != expectedLines || last.unknown != 0)
        std::printf("note: some traces were lost or not understood on the way\n");
}

// Counts what the reader hands on; a packet view is valid only during the call.
class CountingListener : public ApplicationPacketListenerInterface,
                         public BootloaderPacketListenerInterface
{
public:
    // Packets of all kinds go into one total. The class implements both listener interfaces so
    // that one object can be passed to the reader in both roles.
    void OnApplicationPacket(ApplicationPacket*) override { ++packets; }
    void OnAck(AckPacket*) override { ++packets; }
    void OnNack(NackPacket*) override { ++packets; }
    void OnDataPacket(DataPacket*) override { ++packets; }
    void OnShortWritePacket(ShortWritePacket*) override { ++packets; }

    qint64 packets = 0;
};

// The pattern is a single period of the stream; repeatedTo() stretches it to the size being
// measured.
struct HostileStream
{
    QString name;
    QByteArray pattern;
};

// The reader's fuzz inputs carry a count byte and that many read lengths before the stream.
QVector<HostileStream> hostileStreams()
{
    QVector<HostileStream> streams;
    // Added first and without touching the disk, so the list is never empty even when the corpus
    // directory is.
    streams.append({QStringLiteral("04 ff"), QByteArray::fromHex("04ff")});
    const QDir corpus(QStringLiteral(PACKETREADER_CORPUS));
    // Sorted by name, which keeps the rows in the same order from run to run. A file that cannot
    // be opened is left out without a message.
    for (const QString& name : corpus.entryList(QDir::Files, QDir::Name)) {
        QFile file(corpus.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray input = file.readAll();
        // The first byte modulo 17 gives 0 to 16 read lengths, plus one for the byte itself: a
        // first byte of 20 means 3 lengths, so 4 bytes are skipped. The cast to quint8 keeps bytes
        // from 0x80 up from turning negative where char is signed.
        const int skip = input.isEmpty() ? 0 : 1 + quint8(input.at(0)) % 17;
        // Inputs with nothing after the header are dropped. This also guarantees that repeatedTo()
        // gets no empty pattern.
        if (input.size() > skip)
            streams.append({name, input.mid(skip)});
    }
    return streams;
}

// The pattern must not be empty, or the loop would never end. The last copy is cut to give exactly
// the size asked for: 3 bytes repeated to 10 are three full copies and one more byte.
QByteArray repeatedTo(const QByteArray& pattern, qint64 bytes)
{
    QByteArray out;
    out.reserve(int(bytes));
    while (out.size() < bytes)
        out.append(pattern.left(int(std::min<qint64>(pattern.size(), bytes - out.size()))));
    return out;
}

// The best of `repeats` reads of the whole stream, in seconds, fed in reads of an IN
// transfer's size.
double readerSeconds(const QByteArray& stream, int repeats, qint64& packets)
{
    constexpr int kRead = 512;
    MemoryManager memory;
    double best = 0;
    for (int run = 0; run < repeats; ++run) {
        // A new listener and reader for each run, so that no half-read packet or count carries
        // over. Both are built before the timer starts.
        CountingListener listener;
        PacketReader reader(&memory, &listener, &listener, 0);
        QElapsedTimer timer;
        timer.start();
        const auto* bytes = reinterpret_cast<const uint8_t*>(stream.constData());
        // The last read may be shorter: 1000000 bytes are 1953 reads of 512 and one of 64.
        for (int offset = 0; offset < stream.size(); offset += kRead)
            reader.Receive(bytes + offset, uint32_t(std::min(kRead, stream.size() - offset)));
        // At least one nanosecond, so the caller can divide by the result and a `best` of 0 can
        // only mean that no run has finished.
        const double seconds = double(std::max<qint64>(timer.nsecsElapsed(), 1)) / 1e9;
        if (best == 0 || seconds < best)
            best = seconds;
        // Overwritten by each run, so the caller gets the count of the last one, which read the
        // same bytes as the fastest.
        packets = listener.packets;
    }
    return best;
}

void benchHostileStreams(int repeats)
{
    std::printf("\npacket reader alone on hostile streams (512-byte reads, best of %d), against "
                "the %.1f MB/s at which a full-speed USB link delivers the chip's bytes\n",
                repeats, kLinkMBps);
    std::printf("%-16s %4s %10s %10s %10s %10s\n", "stream", "MB", "ms", "MB/s", "x USB link",
                "packets");
    const QVector<HostileStream> streams = hostileStreams();
    // If the reader's cost per byte is constant, a stream shows about the same MB/s at all three
    // sizes. A rate that falls as the size grows points to work that rises faster than the input.
    for (const int megabytes : {1, 4, 16}) {
        QString worst;
        double worstMBps = 0;
        for (const HostileStream& hostile : streams) {
            const QByteArray stream = repeatedTo(hostile.pattern, qint64(megabytes) * 1000 * 1000);
            qint64 packets = 0;
            const double seconds = readerSeconds(stream, repeats, packets);
            const double mbps = double(stream.size()) / 1e6 / seconds;
            std::printf("%-16s %4d %10.1f %10.2f %10.1f %10lld\n", qPrintable(hostile.name), megabytes,
                        seconds * 1e3, mbps, mbps / kLinkMBps, static_cast<long long>(packets));
            // An empty name marks that no stream has been compared yet, so the first one is taken
            // whatever its speed.
            if (worst.isEmpty() || mbps < worstMBps) {
                worst = hostile.name;
                worstMBps = mbps;
            }
        }
        std::printf("worst at %d MB: %s, %.2f MB/s, %.1f times the %.1f MB/s of a full-speed USB "
                    "link%s\n",
                    megabytes, qPrintable(worst), worstMBps, worstMBps / kLinkMBps, kLinkMBps,
                    worstMBps >= 10 * kLinkMBps ? "" : " (less than ten times)");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, so such an argument becomes 1, while a missing
    // one becomes 4 MB or 5 repeats. At least one repeat is required, since the timing functions
    // return 0 without one and their results are used as divisors.
    const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    QElapsedTimer timer;
    timer.start();
    Recording recording;
    if (!record(qint64(megabytes) * 1000 * 1000, recording))
        return 1;
    std::printf("recorded %.2f MB in %d IN transfers (%lld ms): %lld formatted and %lld native "
                "application traces, %lld MAC records\n",
                double(recording.bytes) / 1e6, recording.transfers.size(),
                static_cast<long long>(timer.elapsed()), static_cast<long long>(recording.appTraces),
                static_cast<long long>(recording.nativeTraces),
                static_cast<long long>(recording.macRecords));

    sim::FastClock clock(1000.0);
    EventManager events(&clock);
    MemoryManager memory;
    LockFactory locks;
    Sink sink;
    // Declared ahead of the configuration because the trace callback captures the pointer by
    // reference. Create() fills it in later, before the replay sends any data through the library.
    MrnLibrary* library = nullptr;
    char line[1024];

    MrnLibraryConfig config;
    config.lockFactory = &locks;
    config.events = &events;
    config.memory = &memory;
    // Outgoing bytes are dropped and reported as fully written, as there is no device behind the
    // library here.
    config.write = [](const uint8_t*, uint32_t length, void*) { return int(length); };
    Stage stage = Stage::Formatting;
    qint64 packets = 0;
    // The callback reads `stage` at each call, so replay() can switch the amount of work without
    // building a new library object.
    config.trace = [&](const uint8_t* bytes, uint32_t length) {
        ++packets;
        if (stage == Stage::Formatting) {
            library->FormatAppTrace(bytes, length, line, sizeof line);
            sink.take(line);
        }
    };
    library = MrnLibrary::Create(config);
    if (!library) {
        std::fprintf(stderr, "bench_traces: the library object was not created\n");
        return 1;
    }

    // From here on, each way out of main has to destroy the library object.
    if (!loadDefinitions(library)) {
        MrnLibrary::Destroy(library);
        return 1;
    }

    // The first callback gets the bytes meant for the packet reader, the second the MAC records,
    // which bypass the reader and the reassembly. In the Demux stage the first one stops at
    // counting, so the library sees nothing.
    OstraStream stream(
        [&](const std::uint8_t* data, std::uint16_t length) {
            if (stage == Stage::Demux)
                ++packets;
            else
                library->ReceiveData(data, length);
        },
        [&](const std::uint8_t* data, std::uint16_t length) {
            ++packets;
            if (stage == Stage::Formatting) {
                library->FormatMacTrace(data, length, line, sizeof line);
                sink.take(line);
            }
        });

    // Returns the best of `repeats` replays, in seconds.
    auto replay = [&](Stage what, bool show) {
        // Set before the first transfer, since the callbacks decide by it what to do with the
        // data.
        stage = what;
        double best = 0;
        for (int run = 1; run <= repeats; ++run) {
            // Cleared for each run, so after a replay the sink describes its last run alone.
            sink = Sink();
            packets = 0;
            // Drops what the demultiplexer still holds from the run before, such as the last MAC
            // record waiting for a successor. Otherwise it could surface in the next run and upset
            // the line count.
            stream.Reset();
            timer.restart();
            for (const QByteArray& transfer : recording.transfers)
                stream.demuxBytes(reinterpret_cast<const std::uint8_t*>(transfer.constData()),
                                  std::size_t(transfer.size()));
            // Taken before the row is printed, so console output is not part of the measured time.
            const double seconds = double(std::max<qint64>(timer.nsecsElapsed(), 1)) / 1e9;
            if (show) {
                const double mbps = double(recording.bytes) / 1e6 / seconds;
                std::printf("%-6d %10.1f %12.0f %10.2f %10.2f %8.1f\n", run, seconds * 1e3,
                            double(sink.lines) / seconds, mbps, double(sink.bytes) / 1e6 / seconds,
                            mbps / kLinkMBps);
            }
            if (best == 0 || seconds < best)
                best = seconds;
        }
        return best;
    };

    std::printf("%-6s %10s %12s %10s %10s %8s\n", "run", "ms", "lines/s", "MB/s", "out MB/s",
                "x link");
    const double whole = replay(Stage::Formatting, true);
    // Copied now because the two replays below clear the sink and format nothing.
    const Sink last = sink;
    printLines(last, recording);

    // Each stage includes the work of the one before, so the cost of a part is a difference. Best
    // times of 10, 40 and 100 ms give 10 ms for the demultiplexer, 30 ms for reader and reassembly
    // and 60 ms for formatting; the three always add up to the whole.
    const double demux = replay(Stage::Demux, false);
    const double reassembly = replay(Stage::Reassembly, false);
    const double mbps = double(recording.bytes) / 1e6 / whole;
    std::printf("best run: %.0f lines/s, %.2f MB/s of stream, %.1f times the %.1f MB/s of a "
                "full-speed link%s\n",
                double(last.lines) / whole, mbps, mbps / kLinkMBps, kLinkMBps,
                mbps >= 10 * kLinkMBps ? "" : " (less than ten times)");
    std::printf("where the time goes (best runs): demultiplexer %.1f ms (%.0f%%), library reader "
                "and reassembly %.1f ms (%.0f%%), formatting %.1f ms (%.0f%%)\n",
                demux * 1e3, 100 * demux / whole, (reassembly - demux) * 1e3,
                100 * (reassembly - demux) / whole, (whole - reassembly) * 1e3,
                100 * (whole - reassembly) / whole);

    MrnLibrary::Destroy(library);
    // Capped at three runs because each stream is read at three sizes, up to 16 MB. The result is
    // still at least 1, as readerSeconds() needs.
    benchHostileStreams(std::min(repeats, 3));
    return 0;
}
