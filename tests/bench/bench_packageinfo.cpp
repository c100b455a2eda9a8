// How long and in how much memory "packageinfo.json" members of the largest size a
// package may carry (1 MiB) are read: the supported models (parsePackageInfo) and the
// choice of components for a unit (selectComponentsForDevice). Both run on the window's
// thread; the target is at most 100 ms of its CPU and 50 MB each. Each figure is the CPU
// of the window's thread over five runs, the best and the median (a busy machine
// stretches the wall time of a run, and its CPU less), with the best held to the target
// (the least disturbed run) and the median to show the spread, and the highest peak of resident memory above what the process held before the call.
// Then the supported models' tree the window shows for each member: the CPU its filling
// takes, the memory it keeps while the package is loaded (same target), and its items
// before and after every one is expanded. Then the window's whole load of a package that
// carries each member (opening it, the tree, the upgrade table). Last, a `*` pressed on
// the tree's root (a view's key for opening everything below an item): the CPU it costs
// the window's thread and the memory it takes (same target).
// Not a test; runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//   bench_packageinfo

#include "firmwarepackageinfo.h"

#include "procmemory.h"
#include "supportedmodelstree.h"
#include "windowharness.h"

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr int kRuns = 5;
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

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// CPU milliseconds of the runs: the best and the median.
struct CpuMs {
    QList<double> runs;
    double best() const { return runs.isEmpty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
    double median() const
    {
        if (runs.isEmpty())
            return 0;
        QList<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        const int n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    }
};

struct Figures {
    CpuMs cpu;
    qint64 worstPeakKb = -1;
};

Figures measure(const std::function<void()>& run, const std::function<void()>& before = {})
{
    Figures figures;
    for (int i = 0; i < kRuns; ++i) {
        if (before)
            before();
        malloc_trim(0);
        const bool peakKnown = procmemory::resetPeakRss();
        const qint64 baseKb = procmemory::statusKb("VmRSS:");
        const double start = threadCpuMs();
        run();
        figures.cpu.runs.append(threadCpuMs() - start);
        if (peakKnown)
            figures.worstPeakKb = qMax(figures.worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
    }
    return figures;
}

// The nine images the members name, and as many other members as the shape asks for.
QList<PackageRecord> members(const Shape& shape)
{
    QList<PackageRecord> records;
    for (const char* key : kComponents)
        records.append(PackageRecord{1, QLatin1String(key) + QLatin1String(".bin"), "image"});
    for (int m = 0; m < shape.members; ++m)
        records.append(PackageRecord{2, QStringLiteral("other%1.bin").arg(m), "image"});
    return records;
}

int countItems(QTreeWidget& tree)
{
    int items = 0;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        ++items;
    return items;
}

struct TreeFigures {
    CpuMs cpu;        // right after the member is read, as the window fills it
    CpuMs trimmedCpu; // on a heap handed back to the system first
    qint64 worstKeptKb = -1;
    qint64 worstPeakKb = -1;
    int items = 0;
    int expandedItems = 0;
};

// Fills a tree as the window does, right after reading the member; then again on a
// trimmed heap, where what it keeps while shown and its peak are measured; then every
// item is opened as a user could.
TreeFigures measureTree(const FirmwarePackageInfo& prototype, const QByteArray& json)
{
    TreeFigures figures;
    for (int i = 0; i < kRuns; ++i) {
        QTreeWidget tree;
        QObject::connect(&tree, &QTreeWidget::itemExpanded, &showSupportedModelLines);
        FirmwarePackageInfo info = prototype;
        info.parsePackageInfo(json);
        const double start = threadCpuMs();
        fillSupportedModelsTree(&tree, info.supportedModels);
        figures.cpu.runs.append(threadCpuMs() - start);
    }
    FirmwarePackageInfo info = prototype;
    info.parsePackageInfo(json);
    for (int i = 0; i < kRuns; ++i) {
        QTreeWidget tree;
        QObject::connect(&tree, &QTreeWidget::itemExpanded, &showSupportedModelLines);
        malloc_trim(0);
        const bool peakKnown = procmemory::resetPeakRss();
        const qint64 baseKb = procmemory::statusKb("VmRSS:");
        const double start = threadCpuMs();
        fillSupportedModelsTree(&tree, info.supportedModels);
        figures.trimmedCpu.runs.append(threadCpuMs() - start);
        if (peakKnown) {
            figures.worstPeakKb = qMax(figures.worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
            figures.worstKeptKb = qMax(figures.worstKeptKb, procmemory::statusKb("VmRSS:") - baseKb);
        }
        figures.items = countItems(tree);
        if (i == 0) {
            for (QTreeWidgetItemIterator it(&tree); *it; ++it)
                (*it)->setExpanded(true);
            figures.expandedItems = countItems(tree);
        }
    }
    return figures;
}

bool within(const Figures& figures)
{
    return figures.cpu.best() <= kTargetMs && figures.worstPeakKb >= 0 && figures.worstPeakKb <= kTargetKb;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Settings, caches and the rest of the window's files of its own.
    WindowHarness h;

    const QList<int> codes = everyCode();
    const QByteArray component = everyComponent();
    const Shape shapes[] = {
        {"one code over and over", repeatedCodes({1856}, everyRange(10, "{}")), 1856, 27, 0},
        {"every code over and over", repeatedCodes(codes, everyRange(10, "{}")), 2567, 27, 0},
        {"every code, every range, many keys",
         manyKeys(codeList(codes), [](int k) { return "," + QByteArray(k, ' '); }, everyRange(1, "0")), 2567, 27, 0},
        {"nine lines in every range, 65536 members", repeatedCodes(codes, everyRange(1, component)), 2567, 26,
         65536 - 10},
        {"many keys for one unit",
         manyKeys("1856", [](int k) { return "," + QByteArray::number(k); }, "{\"A\":" + component + '}'), 1856, 1, 0},
        {"no model keys, only empty objects", emptyObjects(), 1856, 1, 0},
    };

    std::printf("packageinfo.json of up to %d bytes; target: at most %.0f ms of CPU (the best of %d runs) and %lld MB each\n",
                kMaxPackageInfoBytes, kTargetMs, kRuns, static_cast<long long>(kTargetKb / 1000));
    std::printf("%-42s %8s %8s %17s %14s %17s %14s  %s\n", "member", "KiB", "entries", "parse cpu ms",
                "parse peak KiB", "select cpu ms", "select peak KiB", "within");
    std::printf("%-42s %8s %8s %17s %14s %17s %14s\n", "", "", "", "best / median", "", "best / median", "");
    bool allWithin = true;
    for (const Shape& shape : shapes) {
        if (shape.json.size() > kMaxPackageInfoBytes) {
            std::fprintf(stderr, "%s: %d bytes, past the cap\n", shape.title, shape.json.size());
            return 2;
        }
        FirmwarePackageInfo prototype;
        prototype.packageFiles = members(shape);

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
        std::printf("%-42s %8.1f %8d %7.1f / %7.1f %14lld %7.1f / %7.1f %14lld  %s\n", shape.title,
                    shape.json.size() / 1024.0, entries, parse.cpu.best(), parse.cpu.median(),
                    static_cast<long long>(parse.worstPeakKb), select.cpu.best(), select.cpu.median(),
                    static_cast<long long>(select.worstPeakKb), !accepted ? "NOT ACCEPTED" : ok ? "yes" : "NO");
    }

    std::printf("\nthe supported models' tree for that member (cpu: as the window fills it after reading the "
                "member; trimmed: on a heap given back to the system first)\n");
    std::printf("%-42s %17s %17s %10s %10s %8s %15s  %s\n", "member", "cpu ms", "trimmed cpu ms", "kept KiB",
                "peak KiB", "items", "items expanded", "within");
    std::printf("%-42s %17s %17s\n", "", "best / median", "best / median");
    for (const Shape& shape : shapes) {
        FirmwarePackageInfo prototype;
        prototype.packageFiles = members(shape);
        const TreeFigures tree = measureTree(prototype, shape.json);
        const bool ok = tree.cpu.best() <= kTargetMs && tree.worstPeakKb >= 0 && tree.worstPeakKb <= kTargetKb;
        allWithin = allWithin && ok;
        std::printf("%-42s %7.1f / %7.1f %7.1f / %7.1f %10lld %10lld %8d %15d  %s\n", shape.title, tree.cpu.best(),
                    tree.cpu.median(), tree.trimmedCpu.best(), tree.trimmedCpu.median(),
                    static_cast<long long>(tree.worstKeptKb), static_cast<long long>(tree.worstPeakKb), tree.items,
                    tree.expandedItems, ok ? "yes" : "NO");
    }

    // The window, with no unit attached, loads a package carrying each member.
    h.start();
    QByteArray small;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"),
                              {PackageRecord{0, QStringLiteral("packageinfo.json"), kHead + R"(,"1856":{"A":{}}})"}},
                              small, 1, 1)
        || !h.window->loadFirmwarePackage(small, false)) {
        std::fprintf(stderr, "the small package did not load\n");
        return 2;
    }
    std::printf("\nthe window's load of a package with that member (no unit attached)\n");
    std::printf("%-42s %10s %17s %14s %12s\n", "member", "package KiB", "load cpu ms", "load peak KiB", "tree items");
    std::printf("%-42s %10s %17s\n", "", "", "best / median");
    for (const Shape& shape : shapes) {
        QList<PackageRecord> records = members(shape);
        records.prepend(PackageRecord{0, QStringLiteral("packageinfo.json"), shape.json});
        QByteArray package;
        if (!buildFirmwarePackage(QStringLiteral("mulbero"), records, package, 1, 1)) {
            std::fprintf(stderr, "%s: no package built\n", shape.title);
            return 2;
        }
        bool loaded = true;
        // Each run starts from a small package, so it does not pay for taking down a large tree.
        const Figures load = measure([&] { loaded = h.window->loadFirmwarePackage(package, false) && loaded; },
                                     [&] { h.window->loadFirmwarePackage(small, false); });
        int items = 0;
        for (QTreeWidgetItemIterator it(h.window->findChild<QTreeWidget*>(QStringLiteral("fwpackageTreeWidget")));
             *it; ++it)
            ++items;
        std::printf("%-42s %10.1f %7.1f / %7.1f %14lld %12d%s\n", shape.title, package.size() / 1024.0,
                    load.cpu.best(), load.cpu.median(), static_cast<long long>(load.worstPeakKb), items,
                    loaded ? "" : "  NOT LOADED");
    }

    std::printf("\n'*' pressed on the root of the window's tree with that member\n");
    std::printf("%-42s %17s %10s %12s %14s  %s\n", "member", "cpu ms", "peak KiB", "tree items", "items after '*'",
                "within");
    std::printf("%-42s %17s\n", "", "best / median");
    auto* tree = h.window->findChild<QTreeWidget*>(QStringLiteral("fwpackageTreeWidget"));
    for (const Shape& shape : shapes) {
        QList<PackageRecord> records = members(shape);
        records.prepend(PackageRecord{0, QStringLiteral("packageinfo.json"), shape.json});
        QByteArray package;
        if (!buildFirmwarePackage(QStringLiteral("mulbero"), records, package, 1, 1)) {
            std::fprintf(stderr, "%s: no package built\n", shape.title);
            return 2;
        }
        TreeFigures press;
        for (int i = 0; i < kRuns; ++i) {
            h.window->loadFirmwarePackage(small, false);
            if (!h.window->loadFirmwarePackage(package, false)) {
                std::fprintf(stderr, "%s: the package did not load\n", shape.title);
                return 2;
            }
            press.items = countItems(*tree);
            tree->setCurrentItem(tree->topLevelItem(0));
            malloc_trim(0);
            const bool peakKnown = procmemory::resetPeakRss();
            const qint64 baseKb = procmemory::statusKb("VmRSS:");
            const double start = threadCpuMs();
            QTest::keyClick(tree, Qt::Key_Asterisk);
            press.cpu.runs.append(threadCpuMs() - start);
            if (peakKnown)
                press.worstPeakKb = qMax(press.worstPeakKb, procmemory::statusKb("VmHWM:") - baseKb);
            press.expandedItems = countItems(*tree);
        }
        const bool ok = press.cpu.best() <= kTargetMs && press.worstPeakKb >= 0 && press.worstPeakKb <= kTargetKb;
        allWithin = allWithin && ok;
        std::printf("%-42s %7.1f / %7.1f %10lld %12d %14d  %s\n", shape.title, press.cpu.best(), press.cpu.median(),
                    static_cast<long long>(press.worstPeakKb), press.items, press.expandedItems, ok ? "yes" : "NO");
    }
    return allWithin ? 0 : 1;
}
