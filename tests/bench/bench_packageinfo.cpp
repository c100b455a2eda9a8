// How long and in how much memory "packageinfo.json" members of the largest size a
// package may carry (1 MiB) are read: the supported models (parsePackageInfo) and the
// choice of components for a unit (selectComponentsForDevice). Both run on the window's
// thread; the target is at most 100 ms and 50 MB each. Prints the worst of three runs
// and the peak resident memory above what the process held before the call; not a test.
//   bench_packageinfo

#include "firmwarepackageinfo.h"

#include "procmemory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <malloc.h>

#include <cstdio>
#include <functional>

namespace {

constexpr int kRuns = 3;
constexpr double kTargetMs = 100;
constexpr qint64 kTargetKb = 50 * 1000;

const char* const kComponents[] = {"fx3",        "fpga",          "xmega",
                                   "miranoapp",  "miranomac",     "miranodual",
                                   "miranostorage", "miranoappupgradestorage", "ble"};

QList<int> everyCode()
{
    QList<int> codes;
    for (int model = 0; model < 3000; ++model) {
        if (isPackageModelId(model))
            codes << model;
    }
    return codes;
}

QByteArray codeList(const QList<int>& codes)
{
    QByteArray list;
    for (int code : codes)
        list += QByteArray::number(code) + ',';
    list.chop(1);
    return list;
}

// Every revision key that names a range, `middles` times over (they differ in the middle
// character), each with `offered` as its value.
QByteArray everyRange(int middles, const QByteArray& offered)
{
    QByteArray revisions = "{";
    for (char from = '@'; from <= 'Z'; ++from) {
        for (int m = 0; m < middles; ++m) {
            for (char to = '@'; to <= 'Z'; ++to)
                revisions += '"' + QByteArray(1, from) + char('0' + m) + to + "\":" + offered + ',';
        }
    }
    revisions.chop(1);
    return revisions + '}';
}

// All nine components, each with a version and a member the package holds.
QByteArray everyComponent()
{
    QByteArray offered = "{";
    for (const char* key : kComponents)
        offered += '"' + QByteArray(key) + R"(":{"version":"1.2.3","filename":")" + key + R"(.bin"},)";
    offered.chop(1);
    return offered + '}';
}

const QByteArray kHead = R"({"packagetype":"upgrade","packageversion":"3.1","packagedescription":"notes")";

// One model key that lists `codes` over and over until the member is full.
QByteArray repeatedCodes(const QList<int>& codes, const QByteArray& revisions)
{
    const QByteArray list = codeList(codes) + ',';
    const int room = kMaxPackageInfoBytes - kHead.size() - revisions.size() - 5;
    QByteArray key = list.repeated(room / list.size());
    key.chop(1);
    return kHead + ",\"" + key + "\":" + revisions + '}';
}

// As many model keys as fit, made distinct by `tail(k)`, each holding `value`.
QByteArray manyKeys(const QByteArray& list, const std::function<QByteArray(int)>& tail, const QByteArray& value)
{
    QByteArray json = kHead;
    for (int k = 0;; ++k) {
        const QByteArray next = ",\"" + list + tail(k) + "\":" + value;
        if (json.size() + next.size() + 1 > kMaxPackageInfoBytes)
            break;
        json += next;
    }
    return json + '}';
}

// Values that are no model key at all: what the JSON reader alone costs.
QByteArray emptyObjects()
{
    QByteArray json = kHead + R"(,"padding":[)";
    while (json.size() + 5 < kMaxPackageInfoBytes)
        json += "{},";
    json.chop(1);
    return json + "]}";
}

struct Shape {
    const char* title;
    QByteArray json;
    int model;
    quint8 revision;
    int members; // packageFiles besides the nine images
};

struct Figures {
    double worstMs = 0;
    qint64 worstPeakKb = -1;
};

template <typename Run>
Figures measure(Run run)
{
    Figures figures;
    for (int i = 0; i < kRuns; ++i) {
        malloc_trim(0);
        const bool peakKnown = procmemory::resetPeakRss();
        const qint64 baseKb = procmemory::statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        run();
        figures.worstMs = qMax(figures.worstMs, timer.nsecsElapsed() / 1e6);
        if (peakKnown)
            figures.worstPeakKb = qMax(figures.worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
    }
    return figures;
}

bool within(const Figures& figures)
{
    return figures.worstMs <= kTargetMs && figures.worstPeakKb >= 0 && figures.worstPeakKb <= kTargetKb;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The record's constructor reads the address settings; keep the user's own out of it.
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid())
        return 2;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    const QList<int> codes = everyCode();
    const QByteArray component = everyComponent();
    const Shape shapes[] = {
        {"one code over and over", repeatedCodes({1856}, everyRange(10, "{}")), 1856, 27, 0},
        {"every code over and over", repeatedCodes(codes, everyRange(10, "{}")), 2567, 27, 0},
        {"every code, every range, many keys",
         manyKeys(codeList(codes), [](int k) { return "," + QByteArray(k, ' '); }, everyRange(1, "0")), 2567, 27, 0},
        {"nine lines in every range, 65536 members", repeatedCodes(codes, everyRange(1, component)), 2567, 26,
         65536 - 9},
        {"many keys for one unit",
         manyKeys("1856", [](int k) { return "," + QByteArray::number(k); }, "{\"A\":" + component + '}'), 1856, 1, 0},
        {"no model keys, only empty objects", emptyObjects(), 1856, 1, 0},
    };

    std::printf("packageinfo.json of up to %d bytes; target: at most %.0f ms and %lld MB each\n",
                kMaxPackageInfoBytes, kTargetMs, static_cast<long long>(kTargetKb / 1000));
    std::printf("%-42s %8s %8s %10s %14s %10s %14s  %s\n", "member", "KiB", "entries", "parse ms",
                "parse peak KiB", "select ms", "select peak KiB", "within");
    bool allWithin = true;
    for (const Shape& shape : shapes) {
        if (shape.json.size() > kMaxPackageInfoBytes) {
            std::fprintf(stderr, "%s: %d bytes, past the cap\n", shape.title, shape.json.size());
            return 2;
        }
        FirmwarePackageInfo prototype;
        for (const char* key : kComponents)
            prototype.packageFiles.append(PackageRecord{1, QLatin1String(key) + QLatin1String(".bin"), "image"});
        for (int m = 0; m < shape.members; ++m)
            prototype.packageFiles.append(PackageRecord{2, QStringLiteral("other%1.bin").arg(m), "image"});

        int entries = -1;
        bool accepted = true;
        const Figures parse = measure([&] {
            FirmwarePackageInfo info = prototype;
            accepted = accepted && info.parsePackageInfo(shape.json);
            entries = info.supportedModels.size();
        });
        FirmwarePackageInfo chooser = prototype;
        const Figures select = measure([&] { chooser.selectComponentsForDevice(shape.json, shape.model, shape.revision); });
        const bool ok = accepted && within(parse) && within(select);
        allWithin = allWithin && ok;
        std::printf("%-42s %8.1f %8d %10.1f %14lld %10.1f %14lld  %s\n", shape.title, shape.json.size() / 1024.0,
                    entries, parse.worstMs, static_cast<long long>(parse.worstPeakKb), select.worstMs,
                    static_cast<long long>(select.worstPeakKb), !accepted ? "NOT ACCEPTED" : ok ? "yes" : "NO");
    }
    return allWithin ? 0 : 1;
}
