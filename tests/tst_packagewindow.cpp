// The window with a firmware package: loading from file and from the update service,
// the upgrade table and wizard panel it fills, and the package cache.

#include "appsettings.h"
#include "cappedfile.h"
#include "firmwarepackage.h"
#include "firmwarepackageinfo.h"
#include "pylomodels.h"
#include "testhttpserver.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace sim;

namespace {

constexpr quint32 Corvid4kTx = 2521u * 100000u + 42;  // controller, video processor and BLE
constexpr quint32 SecondGenTx = 951u * 100000u + 5;

// A package for model 2521 (all revisions) offering the controller and video processor.
QByteArray makePackage(const QString& passphrase, const QByteArray& version = "2.0.1",
                       const QByteArray& type = "upgrade", bool withInfo = true, bool withStorage = false)
{
    QByteArray storage = withStorage ? R"(,"miranostorage":{"version":"1.0","filename":"storage.txt"})" : "";
    const QByteArray json = R"({"packagetype":")" + type + R"(","packageversion":")" + version
        + R"(","packagedescription":"Release notes )" + version + R"(",)"
        + R"("2521":{"@-Z":{"xmega":{"version":"1.7","filename":"xmega.bin"},)"
        + R"("fpga":{"version":"2.3.0","filename":"fpga.bin"})" + storage + "}}}";
    QList<PackageRecord> records;
    if (withInfo)
        records.append({1, QStringLiteral("packageinfo.json"), json});
    records.append({2, QStringLiteral("xmega.bin"), QByteArray(300, char(0x5A))});
    records.append({3, QStringLiteral("fpga.bin"), QByteArray(1000, char(0x33))});
    records.append({4, QStringLiteral("storage.txt"), QByteArray("write 1 2\n")});
    QByteArray out;
    if (!buildFirmwarePackage(passphrase, records, out, 1, 1))
        qFatal("package not built");
    return out;
}

// A package under `passphrase` whose first record's checksum is one bit off.
QByteArray damagedPackage(const QString& passphrase)
{
    QByteArray stream;
    appendPackageRecord(stream, {1, QStringLiteral("packageinfo.json"), QByteArray(R"({"packagetype":"upgrade"})")});
    stream[stream.size() - 1] = char(stream.at(stream.size() - 1) ^ 0x01);
    QByteArray packed;
    compressPayload(stream, packed);
    AesCipher aes;
    QByteArray body;
    if (!aes.init(passphrase.toUtf8(), nullptr, 1) || !aes.encrypt(packed, body))
        qFatal("package not built");
    return QByteArrayLiteral("VQFP\x01\x01") + body;
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("fixture not written");
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every item as a user sees it with all of them opened.
QStringList treeLines(QTreeWidget* tree)
{
    QStringList lines;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        lines << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
        item->setExpanded(true);
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

QCheckBox* rowBox(Ui_updatesdialog* ui, int tableRow)
{
    QWidget* cell = ui->tableWidget->cellWidget(tableRow, 3);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

QString newVersion(Ui_updatesdialog* ui, int tableRow)
{
    return ui->tableWidget->item(tableRow, 2)->text();
}

QProgressDialog* statusDialog(updatesdialog* window)
{
    for (QProgressDialog* dialog : window->findChildren<QProgressDialog*>()) {
        if (dialog->windowTitle() == QLatin1String("Status"))
            return dialog;
    }
    return nullptr;
}

// Picks `path` in a file dialog; any other dialog is rejected.
std::function<void(QDialog*)> pickFile(const QString& path)
{
    return [path](QDialog* dialog) {
        if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
            files->selectFile(path);
            dialog->accept();
        } else {
            dialog->reject();
        }
    };
}

// Picks `path` in the next file dialog.
void chooseFile(WindowHarness& h, const QString& path)
{
    h.answerer.onDialog = pickFile(path);
}

// What becomes of a chosen file before the window has read it.
enum class Change { None, Removed, CutShortWhileRead };

// Picks `path` in the next file dialog and removes it once the dialog has taken it.
std::function<void(QDialog*)> pickThenRemove(const QString& path)
{
    return [path](QDialog* dialog) {
        pickFile(path)(dialog);
        if (qobject_cast<QFileDialog*>(dialog) && !QFile::remove(path))
            qFatal("cannot remove %s", qPrintable(path));
    };
}

// The start-up check must have ended before a firmware check can start.
bool startUpCheckDone(WindowHarness& h)
{
    return h.waitFor([&] { return h.window->downloads().getStatus() != DM_DOWNLOADING; });
}

QByteArray indexFor(const QByteArray& packageUrl, const QByteArray& version = "2.0.1")
{
    return R"({"vireo":{"firmware":{"latest":{"version":")" + version + R"(","url":")" + packageUrl + R"("}}}})";
}

// What a user sees of the tree: the items of every open item, none opened for it.
QStringList shownLines(QTreeWidget* tree)
{
    QStringList lines;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        lines << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
        if (item->isExpanded()) {
            for (int i = 0; i < item->childCount(); ++i)
                walk(item->child(i), depth + 1);
        }
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

int itemCount(QTreeWidget* tree)
{
    int items = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        ++items;
    return items;
}

// Every model code a package may name, under every revision range, each offering every
// component: 656,100 lines under 10,935 model items.
QByteArray everyModelInEveryRange()
{
    QByteArray codes;
    for (int model = 0; model < 100000; ++model) {
        if (isPackageModelId(model))
            codes += QByteArray::number(model) + ',';
    }
    codes.chop(1);
    QByteArray offered = "{";
    for (const char* key : packageComponentKeys)
        offered += '\"' + QByteArray(key) + R"(":{"version":"1.2.3","filename":")" + key + R"(.bin"},)";
    offered.chop(1);
    offered += '}';
    QByteArray ranges;
    for (char from = '@'; from <= 'Z'; ++from) {
        for (char to = '@'; to <= 'Z'; ++to)
            ranges += '\"' + QByteArray(1, from) + '-' + to + "\":" + offered + ',';
    }
    ranges.chop(1);
    const QByteArray json = "{\"packagetype\":\"upgrade\",\"packageversion\":\"3.1\",\"packagedescription\":\"notes\",\""
                            + codes + "\":{" + ranges + "}}";
    QList<PackageRecord> records{{1, QStringLiteral("packageinfo.json"), json}};
    for (const char* key : packageComponentKeys)
        records.append({2, QLatin1String(key) + QLatin1String(".bin"), QByteArray("image")});
    QByteArray package;
    if (!buildFirmwarePackage(QStringLiteral("mulbero"), records, package, 1, 1))
        qFatal("package not built");
    return package;
}

} // namespace

class TestPackageWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void loadFromFileWithTheSecondPassphrase();
    void filesAreReadUpToTheirCap_data();
    void filesAreReadUpToTheirCap();
    void whatWasCheckedIsWhatIsRead_data();
    void whatWasCheckedIsWhatIsRead();
    void failedLoadsKeepThePackageBefore_data();
    void failedLoadsKeepThePackageBefore();
    void supportedModelsOpenOnDemand_data();
    void supportedModelsOpenOnDemand();
    void openAllKeyOpensASmallTreeWhole();
    void openAllKeyOnTheLargestTreeIsBounded();
    void packageForAnotherModel();
    void zeroVersionsOnTheUnit();
    void silentReloadOfTheCachedPackage_data();
    void silentReloadOfTheCachedPackage();
    void oddCacheFilesAreRefusedSilently_data();
    void oddCacheFilesAreRefusedSilently();
    void aReadThatDoesNotEnd_data();
    void aReadThatDoesNotEnd();
    void loadsWaitForTheFileBeingRead_data();
    void loadsWaitForTheFileBeingRead();
    void theUserFileGoesBeforeTheCache_data();
    void theUserFileGoesBeforeTheCache();
    void updateCheckDownloadsLoadsAndCaches();
    void cancelDuringAStalledPackage();
    void failedPackageDownloadKeepsTheCache();
    void userCheckTakesOverFromAStalledStartUpCheck();
    void downloadProgressBar_data();
    void downloadProgressBar();
};

void TestPackageWindow::loadFromFileWithTheSecondPassphrase()
{
    WindowHarness h;
    h.bus.addController(Corvid4kTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("...not loaded..."));
    QVERIFY(!ui->upgradeBtn->isEnabled());

    const QString path = writeFile(h.scope.path() + "/downloads/fw.bin", makePackage("oreblum", "2.0.1", "upgrade", true, true));
    chooseFile(h, path);
    ui->updateFromFileBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);  // the first passphrase's failure says nothing
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Firmware File Load Status"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QVERIFY(h.statusLog().contains("Firmware File Load Status - Successfully loaded firmware file.\n"));
    QVERIFY(h.window->isPackageLoaded());

    QString folder;
    loadPackageFileLocation(folder);
    QCOMPARE(folder, h.scope.path() + "/downloads");

    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QCOMPARE(ui->s1_fwVerLabel->text(), QStringLiteral("2.0.1"));
    QCOMPARE(ui->s1_releaseNotesTextBrowser->toPlainText(), QStringLiteral("Release notes 2.0.1"));
    QVERIFY(ui->upgradeBtn->isEnabled());
    QCOMPARE(ui->deviceCompatibleLabel->text(), QStringLiteral("( supports current device )"));
    QCOMPARE(newVersion(ui, 0), QStringLiteral("1.7"));
    QCOMPARE(newVersion(ui, 1), QStringLiteral("2.3.0"));
    QCOMPARE(newVersion(ui, 2), QStringLiteral("Not Included"));
    QVERIFY(rowBox(ui, 0)->isEnabled());
    QVERIFY(rowBox(ui, 1)->isEnabled());
    QVERIFY(!rowBox(ui, 2)->isEnabled());
    // The package offers a storage script, which is the separate radio's: this library unit has none.
    QVERIFY(ui->tableWidget->isRowHidden(6));

    QString name;
    modelNameForCode(2521, name);
    QCOMPARE(treeLines(ui->fwpackageTreeWidget),
             (QStringList{"Supported Device Models:", "  " + name + " [ for all revs ]", "    ( Controller: 1.7 )",
                          "    ( Video Processor: 2.3.0 )", "    ( Storage: 1.0 )"}));

    // The wizard's panel: the controller reads 1.6 on the unit, so it is due.
    const QString panel = ui->s2_pyloDeviceFwInfoLabel->text();
    QVERIFY(panel.contains("- Controller:</td><td width=\"50%\"><i>Scheduled for update</i>"));
    QVERIFY(!panel.contains("- Storage:"));
    QVERIFY(panel.endsWith("<br>A firmware upgrade is recommended.<br>"));
    QVERIFY(ui->s2_upgradeBtn->isEnabled());
}

void TestPackageWindow::supportedModelsOpenOnDemand_data()
{
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("item expanded") << false;
    QTest::newRow("right arrow on the item") << true;
}

void TestPackageWindow::supportedModelsOpenOnDemand()
{
    QFETCH(bool, byKeyboard);
    WindowHarness h;
    h.start();
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":"2.0.1","packagedescription":"notes",)"
                            R"("2521":{"@-Z":{"xmega":{"version":"1.7","filename":"xmega.bin"},)"
                            R"("fpga":{"version":"2.3.0","filename":"fpga.bin"}},"B":{}},)"
                            R"("1856":{"C-E":{"xmega":{"version":"1.0","filename":"xmega.bin"}}}})";
    QByteArray package;
    QVERIFY(buildFirmwarePackage(QStringLiteral("mulbero"),
                                 {{1, QStringLiteral("packageinfo.json"), json},
                                  {2, QStringLiteral("xmega.bin"), QByteArray(300, char(0x5A))},
                                  {3, QStringLiteral("fpga.bin"), QByteArray(1000, char(0x33))}},
                                 package, 1, 1));
    QVERIFY(h.window->loadFirmwarePackage(package, false));

    QTreeWidget* tree = h.window->form()->fwpackageTreeWidget;
    QCOMPARE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    QCOMPARE(root->text(0), QStringLiteral("Supported Device Models:"));
    QVERIFY(root->isExpanded());
    QString corvid, other;
    modelNameForCode(2521, corvid);
    modelNameForCode(1856, other);
    QStringList models;
    for (int i = 0; i < root->childCount(); ++i)
        models << root->child(i)->text(0);
    QCOMPARE(models, (QStringList{other + " [ revs. C to E ]", corvid + " [ for all revs ]", corvid + " [ rev. B ]"}));

    // Until a model is opened the tree holds only its item, which still shows it can be opened.
    int items = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        ++items;
    QCOMPARE(items, 4);
    QTreeWidgetItem* allRevisions = root->child(1);
    QCOMPARE(allRevisions->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    QCOMPARE(root->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    QTreeWidgetItem* noLines = root->child(2);
    QVERIFY(noLines->childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator);

    auto open = [&](QTreeWidgetItem* item) {
        if (byKeyboard) {
            tree->setCurrentItem(item);
            QTest::keyClick(tree, Qt::Key_Right);
        } else {
            item->setExpanded(true);
        }
    };
    const QStringList lines{"( Controller: 1.7 )", "( Video Processor: 2.3.0 )"};
    for (int round = 0; round < 2; ++round) {  // opened again, its lines are not made twice
        open(allRevisions);
        QVERIFY(allRevisions->isExpanded());
        QStringList shown;
        for (int i = 0; i < allRevisions->childCount(); ++i)
            shown << allRevisions->child(i)->text(0);
        QCOMPARE(shown, lines);
        allRevisions->setExpanded(false);
    }
    open(noLines);
    QCOMPARE(noLines->childCount(), 0);
    QCOMPARE(root->child(0)->childCount(), 0);  // the others stay closed

    // The next package's tree replaces this one.
    QVERIFY(h.window->loadFirmwarePackage(makePackage("mulbero"), false));
    QCOMPARE(treeLines(tree), (QStringList{"Supported Device Models:", "  " + corvid + " [ for all revs ]",
                                           "    ( Controller: 1.7 )", "    ( Video Processor: 2.3.0 )"}));
}

// The view's `*` on the root opens every model with its lines, as it always did.
void TestPackageWindow::openAllKeyOpensASmallTreeWhole()
{
    WindowHarness h;
    h.start();
    const QByteArray json = R"({"packagetype":"upgrade","packageversion":"2.0.1","packagedescription":"notes",)"
                            R"("2521":{"@-Z":{"xmega":{"version":"1.7","filename":"xmega.bin"}},"B":{}},)"
                            R"("1856":{"C-E":{"fpga":{"version":"1.0","filename":"fpga.bin"}}}})";
    QByteArray package;
    QVERIFY(buildFirmwarePackage(QStringLiteral("mulbero"),
                                 {{1, QStringLiteral("packageinfo.json"), json},
                                  {2, QStringLiteral("xmega.bin"), QByteArray(300, char(0x5A))},
                                  {3, QStringLiteral("fpga.bin"), QByteArray(1000, char(0x33))}},
                                 package, 1, 1));
    QVERIFY(h.window->loadFirmwarePackage(package, false));
    QTreeWidget* tree = h.window->form()->fwpackageTreeWidget;
    QString corvid, other;
    modelNameForCode(2521, corvid);
    modelNameForCode(1856, other);
    QCOMPARE(shownLines(tree), (QStringList{"Supported Device Models:", "  " + other + " [ revs. C to E ]",
                                            "  " + corvid + " [ for all revs ]", "  " + corvid + " [ rev. B ]"}));

    tree->setCurrentItem(tree->topLevelItem(0));
    QTest::keyClick(tree, Qt::Key_Asterisk);
    QCOMPARE(shownLines(tree), (QStringList{"Supported Device Models:", "  " + other + " [ revs. C to E ]",
                                            "    ( Video Processor: 1.0 )", "  " + corvid + " [ for all revs ]",
                                            "    ( Controller: 1.7 )", "  " + corvid + " [ rev. B ]"}));
}

// On the largest tree a package can bring, `*` makes a few thousand lines, not all
// 656,100: the first models open, the next shows it can be opened, and another `*` goes
// on from there.
void TestPackageWindow::openAllKeyOnTheLargestTreeIsBounded()
{
    WindowHarness h;
    h.start();
    QVERIFY(h.window->loadFirmwarePackage(everyModelInEveryRange(), false));
    QTreeWidget* tree = h.window->form()->fwpackageTreeWidget;
    QTreeWidgetItem* root = tree->topLevelItem(0);
    QCOMPARE(root->childCount(), 10935);
    const int unopened = itemCount(tree);
    QCOMPARE(unopened, 1 + 10935);

    int opened = 0;
    for (int press = 1; press <= 2; ++press) {
        const int before = itemCount(tree);
        tree->setCurrentItem(root);
        QTest::keyClick(tree, Qt::Key_Asterisk);
        const int made = itemCount(tree) - before;
        QVERIFY2(made > 0 && made <= 5000, qPrintable(QString::number(made)));

        // What is open is one run from the top, each model with all its lines.
        const int openBefore = opened;
        while (opened < root->childCount() && root->child(opened)->isExpanded())
            ++opened;
        QVERIFY(opened > openBefore);
        for (int i = opened; i < root->childCount(); ++i)
            QVERIFY2(!root->child(i)->isExpanded() && root->child(i)->childCount() == 0, qPrintable(QString::number(i)));
        QCOMPARE(root->child(opened)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        int lines = 0;
        for (int i = 0; i < opened; ++i)
            lines += root->child(i)->childCount();
        QCOMPARE(itemCount(tree), unopened + lines);
        QCOMPARE(root->child(0)->child(0)->text(0), QStringLiteral("( Controller: 1.2.3 )"));
    }

    // One closed model still opens with all its lines.
    QTreeWidgetItem* next = root->child(opened);
    next->setExpanded(true);
    QVERIFY(next->childCount() > 0);
    QCOMPARE(next->childCount() % 9, 0);
}

void TestPackageWindow::filesAreReadUpToTheirCap_data()
{
    QTest::addColumn<QString>("path");  // "" for a file of `size` bytes written here
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("odd");  // the OddFile put here instead; -1: none
    QTest::addColumn<int>("result");

    QTest::newRow("at the cap") << QString() << qint64(1024) << -1 << int(FileRead::Read);
    QTest::newRow("a byte past it") << QString() << qint64(1025) << -1 << int(FileRead::TooLarge);
    QTest::newRow("empty") << QString() << qint64(0) << -1 << int(FileRead::Read);
    // A device is refused before it is opened, and so before it could be read without end.
    QTest::newRow("endless") << QStringLiteral("/dev/zero") << qint64(0) << -1 << int(FileRead::NotRegular);
    QTest::newRow("missing") << QStringLiteral("/nonexistent/package.bin") << qint64(0) << -1 << int(FileRead::Missing);
    // The test must simply return: opened for reading, a FIFO with no writer waits for one.
    for (const OddFileCase& odd : OddFileCases) {
        const FileRead result = odd.kind == OddFile::Unreadable ? FileRead::Unreadable : FileRead::NotRegular;
        QTest::newRow(odd.name) << QString() << qint64(0) << int(odd.kind) << int(result);
    }
    QTest::newRow("socket") << QString() << qint64(0) << int(OddFile::Socket) << int(FileRead::NotRegular);
    // A regular file of size 0 that never ends, and reads only in 8-byte entries.
    QTest::newRow("endless, though of size 0") << QStringLiteral("/proc/self/pagemap") << qint64(0) << -1
                                               << int(FileRead::TooLarge);
}

void TestPackageWindow::filesAreReadUpToTheirCap()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(int, odd);
    QFETCH(int, result);

    QTemporaryDir scratch;
    QByteArray written;
    if (path.isEmpty()) {
        for (qint64 i = 0; i < size; ++i)
            written.append(char(i * 7));
        path = writeFile(scratch.filePath(QStringLiteral("file.bin")), written);
    }
    if (odd >= 0)
        QVERIFY(putOddFile(OddFile(odd), path));
    const FileReadResult file = readFileUpTo(path, 1024);
    QCOMPARE(int(file.read), result);
    QCOMPARE(file.bytes, result == int(FileRead::Read) ? written : QByteArray());
}

void TestPackageWindow::whatWasCheckedIsWhatIsRead_data()
{
    QTest::addColumn<int>("swapIn");  // the OddFile put at the path once it is checked; -1: none
    QTest::addColumn<qint64>("cutTo");  // the size the file is cut to once open; -1: not cut
    QTest::addColumn<int>("result");

    QTest::newRow("a FIFO in its place once checked") << int(OddFile::Fifo) << qint64(-1) << int(FileRead::Read);
    QTest::newRow("a device in its place once checked") << int(OddFile::Device) << qint64(-1) << int(FileRead::Read);
    QTest::newRow("cut short once open") << -1 << qint64(600) << int(FileRead::Changed);
    QTest::newRow("emptied once open") << -1 << qint64(0) << int(FileRead::Changed);
}

// The file read is the one checked, whatever takes its path meanwhile, and a file that
// gives fewer bytes than it held when it was opened is not taken for the file chosen.
void TestPackageWindow::whatWasCheckedIsWhatIsRead()
{
    QFETCH(int, swapIn);
    QFETCH(qint64, cutTo);
    QFETCH(int, result);

    QTemporaryDir scratch;
    QByteArray written;
    for (int i = 0; i < 1000; ++i)
        written.append(char(i * 13));
    const QString path = writeFile(scratch.filePath(QStringLiteral("file.bin")), written);
    const QByteArray name = QFile::encodeName(path);
    bool swapped = false;
    bool fifoHasReader = false;
    FileReadSteps steps;
    steps.checked = [&] {
        if (swapIn >= 0)
            swapped = putOddFile(OddFile(swapIn), path);
    };
    steps.opened = [&] {
        // A FIFO takes a writer that does not wait only while someone has it open to read.
        if (swapIn == int(OddFile::Fifo)) {
            const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            fifoHasReader = writer >= 0;
            if (writer >= 0)
                ::close(writer);
        }
        if (cutTo >= 0)
            QVERIFY(::truncate(name.constData(), off_t(cutTo)) == 0);
    };
    const FileReadResult file = readFileUpTo(path, 1024, steps);
    QCOMPARE(swapped, swapIn >= 0);
    QVERIFY(!fifoHasReader);
    QCOMPARE(int(file.read), result);
    QCOMPARE(file.bytes, result == int(FileRead::Read) ? written : QByteArray());
}

void TestPackageWindow::failedLoadsKeepThePackageBefore_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");  // "": none
    QTest::addColumn<QString>("reason");  // the status log's word on it; "": none
    QTest::addColumn<bool>("namesFile");  // the reason is the file's, and its line names it
    QTest::addColumn<qint64>("fileSize");  // past its bytes, a hole up to this size; 0: its bytes alone
    QTest::addColumn<int>("odd");  // the OddFile the chosen file becomes once chosen; -1: it stays
    QTest::addColumn<int>("change");  // what happens to it once chosen (Change)

    const QString title = QStringLiteral("Firmware File Load Status");
    const QString extract = QStringLiteral("Error - Failed to extract firmware file!");
    const QString info = QStringLiteral("Error - failed to get info on extracted firmware file!");
    const QString extractLine = QStringLiteral("Firmware File Load Status - Failed to extract firmware file.\n");
    const QString infoLine = QStringLiteral("Firmware File Load Status - Failed to get info on extracted firmware file.\n");
    QTest::newRow("garbage") << QByteArray("this is not a package at all") << title << extract << extractLine
                             << "not a firmware package" << false << qint64(0) << -1 << int(Change::None);
    QTest::newRow("empty file") << QByteArray() << title << extract << extractLine << "not a firmware package" << false
                                << qint64(0) << -1 << int(Change::None);
    QTest::newRow("another passphrase") << makePackage("elsewhere") << title << extract << extractLine
                                        << "wrong passphrase (decryption failed)" << false << qint64(0) << -1
                                        << int(Change::None);
    // The second passphrase fails to decrypt it; the first finds the damage, which says more.
    QTest::newRow("damaged under the first passphrase") << damagedPackage("mulbero") << title << extract << extractLine
                                                        << "bad record checksum" << false << qint64(0) << -1
                                                        << int(Change::None);
    QTest::newRow("cut short") << makePackage("oreblum").chopped(7) << title << extract << extractLine << "cut short"
                               << false << qint64(0) << -1 << int(Change::None);
    QTest::newRow("no package information") << makePackage("mulbero", "3.0.0", "upgrade", false) << title << info
                                            << infoLine << "no packageinfo.json" << false << qint64(0) << -1
                                            << int(Change::None);
    QTest::newRow("not an upgrade package") << makePackage("mulbero", "3.0.0", "upgrade ") << title << info << infoLine
                                            << "packagetype is not upgrade" << false << qint64(0) << -1
                                            << int(Change::None);

    // A few kilobytes that inflate to 80 MiB, and package information past 1 MiB.
    QByteArray expands;
    QVERIFY(buildFirmwarePackage("mulbero",
                                 {{1, QStringLiteral("packageinfo.json"), QByteArray(R"({"packagetype":"upgrade"})")},
                                  {3, QStringLiteral("fpga.bin"), QByteArray(80 << 20, char(0xFF))}},
                                 expands, 1, 1));
    QTest::newRow("expands past the size bound") << expands << title << extract << extractLine << "over the size limit"
                                                 << false << qint64(0) << -1 << int(Change::None);
    QByteArray notes(800 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char& c : notes)
        c = char(generator.bounded(256));
    const QByteArray bigInfo = R"({"packagetype":"upgrade","packagedescription":")" + notes.toBase64() + R"("})";
    QByteArray largeInfo;
    QVERIFY(buildFirmwarePackage("mulbero", {{1, QStringLiteral("packageinfo.json"), bigInfo}}, largeInfo, 1, 1));
    QTest::newRow("package information past 1 MiB")
        << largeInfo << title << extract << extractLine << "packageinfo.json over the size limit" << false << qint64(0)
        << -1 << int(Change::None);
    // A file past what a package may be is refused before a byte of it is held: a hole
    // makes it that large on disk without the bytes.
    QTest::newRow("file past the package cap") << makePackage("oreblum") << title << extract << extractLine
                                               << "over the size limit" << true << (kMaxPackageDownloadBytes + 1) << -1
                                               << int(Change::None);
    // Refused before they are opened (a FIFO would wait there for a writer, a device
    // may never end), or as unreadable rather than as no package.
    for (const OddFileCase& odd : OddFileCases)
        QTest::newRow(odd.name) << QByteArray() << title << extract << extractLine << odd.reason << true << qint64(0)
                                << int(odd.kind) << int(Change::None);
    // A whole package, but not all of it reaches the window.
    QTest::newRow("cut short while it is read") << makePackage("mulbero", "3.0.0") << title << extract << extractLine
                                                << "changed while it was read" << true << qint64(0) << -1
                                                << int(Change::CutShortWhileRead);
    // Whether it is there is asked with the read; the answer is the button's own.
    QTest::newRow("gone once chosen") << makePackage("mulbero", "3.0.0") << "File Load Status"
                                      << "Error - Firmware file does not exist!" << QString() << QString() << false
                                      << qint64(0) << -1 << int(Change::Removed);
}

void TestPackageWindow::failedLoadsKeepThePackageBefore()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, line);
    QFETCH(QString, reason);
    QFETCH(bool, namesFile);
    QFETCH(qint64, fileSize);
    QFETCH(int, odd);
    QFETCH(int, change);

    WindowHarness h;
    const QString path = h.scope.path() + "/bad.bin";
    if (change == int(Change::CutShortWhileRead))
        h.readFile = cutShortOnceOpened(path, bytes.size() / 2);
    h.bus.addController(Corvid4kTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    QVERIFY(h.window->loadFirmwarePackage(makePackage("mulbero"), true));
    rowBox(ui, 0)->setChecked(true);
    h.answerer.boxes.clear();

    writeFile(path, bytes);
    if (fileSize > 0)
        QVERIFY(QFile::resize(path, fileSize));
    if (odd >= 0)
        h.answerer.onDialog = pickOddFile(path, OddFile(odd));
    else if (change == int(Change::Removed))
        h.answerer.onDialog = pickThenRemove(path);
    else
        chooseFile(h, path);
    ui->updateFromFileBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, title);
    QCOMPARE(h.answerer.boxes.first().text, text);
    if (!line.isEmpty())
        QVERIFY(h.waitFor([&] { return h.statusLog().contains(line); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    // The reason goes to the log alone, and the passphrases never do; a file refused for
    // what it is, rather than for its package, is named.
    const QString log = h.statusLog();
    if (reason.isEmpty()) {
        QVERIFY2(!log.contains("Firmware package refused"), qPrintable(log));
    } else {
        const QString refusal = "Firmware package refused: " + (namesFile ? path + ": " : QString()) + reason + "\n";
        QVERIFY2(log.contains(line + refusal), qPrintable(log));
    }
    QVERIFY(!log.contains("mulbero") && !log.contains("oreblum"));

    QVERIFY(h.window->isPackageLoaded());
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QCOMPARE(newVersion(ui, 0), QStringLiteral("1.7"));
    QVERIFY(rowBox(ui, 0)->isChecked());
    QVERIFY(firmwarePackageInfo().findPackageFile("fpga.bin"));
}

// A package for other models offers no upgrade on either page; a unit it is for, plugged
// in its place, gets both pages' Start, and the other unit again neither.
void TestPackageWindow::packageForAnotherModel()
{
    WindowHarness h;
    SimUnit* unit = h.bus.addController(SecondGenTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text() == "95100005 A"; }));
    QVERIFY(h.window->loadFirmwarePackage(makePackage("mulbero"), false));
    QVERIFY(h.answerer.boxes.isEmpty());  // not interactive

    QCOMPARE(ui->deviceCompatibleLabel->text(), QStringLiteral("( does not support current device )"));
    QCOMPARE(ui->s1_deviceCompatibleLabel->text(), QStringLiteral("( does not support current device )"));
    for (int row = 0; row < 7; ++row) {
        QVERIFY(!rowBox(ui, row)->isEnabled());
        QVERIFY(!rowBox(ui, row)->isChecked());
    }
    for (int row = 0; row < 8; ++row)
        QCOMPARE(newVersion(ui, row), QStringLiteral("...not supported..."));
    QCOMPARE(ui->s2_pyloDeviceFwInfoLabel->text(), QStringLiteral("( Firmware upgrade file does not support current device )<br>"));
    QVERIFY(!ui->s2_upgradeBtn->isEnabled());
    QVERIFY(!ui->upgradeBtn->isEnabled());
    QVERIFY(ui->tableWidget->isRowHidden(6));  // no storage script in this package

    unit->unplug();
    SimUnit* supported = h.bus.addController(Corvid4kTx);
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    QVERIFY(h.waitFor([&] { return ui->s2_upgradeBtn->isEnabled(); }));
    QCOMPARE(ui->deviceCompatibleLabel->text(), QStringLiteral("( supports current device )"));
    QVERIFY(ui->upgradeBtn->isEnabled());

    supported->unplug();
    unit->plug();
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text() == "95100005 A"; }));
    QVERIFY(h.waitFor([&] { return !ui->s2_upgradeBtn->isEnabled(); }));
    QCOMPARE(ui->deviceCompatibleLabel->text(), QStringLiteral("( does not support current device )"));
    QVERIFY(!ui->upgradeBtn->isEnabled());
}

void TestPackageWindow::zeroVersionsOnTheUnit()
{
    WindowHarness h;
    ControllerState state;
    state.serial = Corvid4kTx;
    state.videoProcessorVersion[0] = state.videoProcessorVersion[1] = state.videoProcessorVersion[2] = 0;
    state.bleVersion[0] = state.bleVersion[1] = 0;
    h.bus.addController(state);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(1, 1)->text() == "Not programmed"; }));
    QCOMPARE(ui->tableWidget->item(3, 1)->text(), QStringLiteral("Unknown"));  // radio 1 behind an empty video processor
    QCOMPARE(ui->tableWidget->item(4, 1)->text(), QStringLiteral("Unknown"));
    QCOMPARE(ui->tableWidget->item(0, 1)->text(), QStringLiteral("1.6"));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("...not loaded..."));
    for (int row = 0; row < 8; ++row)
        QCOMPARE(newVersion(ui, row), QStringLiteral("...not loaded..."));
}

void TestPackageWindow::silentReloadOfTheCachedPackage_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("cacheKind");
    QTest::addColumn<bool>("garbage");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<qint64>("fileSize");  // past its bytes, a hole up to this size; 0: its bytes alone

    QTest::newRow("4K unit, 4K cache") << Corvid4kTx << 2 << false << "2.0.1" << 0 << qint64(0);
    QTest::newRow("4K unit, standard cache only") << Corvid4kTx << 1 << false << "...not loaded..." << 0 << qint64(0);
    QTest::newRow("standard unit, standard cache") << SecondGenTx << 1 << false << "2.0.1" << 0 << qint64(0);
    // The cache can be damaged behind our back: the status log says so once, naming it,
    // as for every cache that cannot be used.
    QTest::newRow("damaged cache") << Corvid4kTx << 2 << true << "...not loaded..." << 0 << qint64(0);
    // A cache file that cannot be used is the log's alone (see the odd cache files).
    QTest::newRow("cache past the package cap")
        << Corvid4kTx << 2 << false << "...not loaded..." << 0 << (kMaxPackageDownloadBytes + 1);
}

void TestPackageWindow::silentReloadOfTheCachedPackage()
{
    QFETCH(quint32, serial);
    QFETCH(int, cacheKind);
    QFETCH(bool, garbage);
    QFETCH(QString, label);
    QFETCH(int, boxes);
    QFETCH(qint64, fileSize);

    WindowHarness h;
    const QString cache =
        writeFile(packageCacheFilePath(cacheKind), garbage ? QByteArray("VQFP\x01\x01garbage") : makePackage("mulbero"));
    if (fileSize > 0)
        QVERIFY(QFile::resize(cache, fileSize));
    h.bus.addController(serial);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return ui->tableWidget->item(0, 1)->text() == "1.6"; }));
    if (garbage) {
        const QString said = QStringLiteral("Firmware File Load Status - Did not load the cached firmware file %1.\n"
                                            "Firmware package refused: ")
                                 .arg(cache);
        QVERIFY2(h.waitFor([&] { return h.statusLog().contains(said); }), qPrintable(h.statusLog()));
        QCOMPARE(h.statusLog().count(said), 1);
    }
    h.waitFor([&] { return ui->fwVerLabel->text() == label && h.answerer.boxes.size() == boxes; }, 3000);
    QCOMPARE(ui->fwVerLabel->text(), label);
    QCOMPARE(h.answerer.boxes.size(), boxes);
    if (boxes)
        QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to extract firmware file!"));
    QVERIFY(!h.statusLog().contains("Successfully loaded"));
}

void TestPackageWindow::oddCacheFilesAreRefusedSilently_data()
{
    QTest::addColumn<int>("odd");  // the OddFile the cache is; -1: a package
    QTest::addColumn<qint64>("fileSize");  // past the package, a hole up to this size; 0: the package alone
    QTest::addColumn<bool>("cutShort");  // cut short while it is read
    QTest::addColumn<QString>("reason");

    for (const OddFileCase& odd : OddFileCases)
        QTest::newRow(odd.name) << int(odd.kind) << qint64(0) << false << QString::fromLatin1(odd.reason);
    QTest::newRow("past the package cap") << -1 << (kMaxPackageDownloadBytes + 1) << false << "over the size limit";
    QTest::newRow("cut short while it is read") << -1 << qint64(0) << true << "changed while it was read";
}

// A cache that is no regular file, cannot be read, is too large or changes while it is
// read is refused when its kind of unit comes, in the status log alone, naming the cache
// file; an image the console loaded before the unit stays.
void TestPackageWindow::oddCacheFilesAreRefusedSilently()
{
    QFETCH(int, odd);
    QFETCH(qint64, fileSize);
    QFETCH(bool, cutShort);
    QFETCH(QString, reason);

    WindowHarness h;
    const QString cache = packageCacheFilePath(DM_FIRMWARE_4K);
    if (odd >= 0) {
        QVERIFY(putOddFile(OddFile(odd), cache));
    } else {
        const QByteArray package = makePackage("mulbero");
        writeFile(cache, package);
        if (fileSize > 0)
            QVERIFY(QFile::resize(cache, fileSize));
        if (cutShort)
            h.readFile = cutShortOnceOpened(cache, package.size() / 2);
    }
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    const QString image = writeFile(h.scope.path() + "/images/video.rpd", "fpga bytes");
    h.answerer.onDialog = answerTextInput(QStringLiteral("loadfilefpga"), pickFile(image));
    ui->sendMessageBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("FPGA File has loaded successfully!"));
    h.answerer.boxes.clear();

    // The cache is read when the controller's version arrives.
    h.bus.addController(Corvid4kTx);
    const QString refused = "Firmware File Load Status - Did not load the cached firmware file " + cache
        + ".\nFirmware package refused: " + reason + "\n";
    QVERIFY2(h.waitFor([&] { return h.statusLog().contains(refused); }), qPrintable(h.statusLog()));
    QVERIFY(h.answerer.boxes.isEmpty());
    QVERIFY(!h.statusLog().contains("Failed to extract"));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("...not loaded..."));
    const FirmwarePackageInfo& info = firmwarePackageInfo();
    QCOMPARE(info.components[ComponentFpga].version, QStringLiteral("FPGA"));
    QVERIFY(info.findPackageFile(QStringLiteral("FPGA")));
    QCOMPARE(info.findPackageFile(QStringLiteral("FPGA"))->data, QByteArray("fpga bytes"));
    QVERIFY(h.window->isPackageLoaded());
}

void TestPackageWindow::aReadThatDoesNotEnd_data()
{
    QTest::addColumn<bool>("cache");  // the cached package at start; else Load from PC
    QTest::addColumn<bool>("cancel");  // the user cancels; else the read runs to its bound

    QTest::newRow("Load from PC, no answer") << false << false;
    QTest::newRow("Load from PC, cancelled") << false << true;
    QTest::newRow("cached package, no answer") << true << false;
    QTest::newRow("cached package, cancelled") << true << true;
}

// A file that never answers (a network share that stopped) holds no part of the window:
// after half a second the window says it is reading it, with a Cancel; after 10 s it
// gives it up, as the road gives up a file it cannot use. The package or image loaded
// before stays, and the read, when it returns at last, is not heard.
void TestPackageWindow::aReadThatDoesNotEnd()
{
    QFETCH(bool, cache);
    QFETCH(bool, cancel);

    WindowHarness h;
    h.holdFileReads();
    const QString cacheFile = writeFile(packageCacheFilePath(DM_FIRMWARE_4K), makePackage("mulbero", "3.0.0"));
    const QString chosen = writeFile(h.scope.path() + "/share/fw.bin", makePackage("mulbero", "3.0.0"));
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    const QString before = cache ? QStringLiteral("...not loaded...") : QStringLiteral("2.0.1");
    if (cache) {
        // What the console loaded before the unit came.
        const QString image = writeFile(h.scope.path() + "/images/video.rpd", "fpga bytes");
        h.answerer.onDialog = answerTextInput(QStringLiteral("loadfilefpga"), pickFile(image));
        ui->sendMessageBtn->click();
        QVERIFY(h.waitFor([&] { return h.heldReads.started() == 1; }));
        QVERIFY(h.heldReads.release());
        QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
        QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("FPGA File has loaded successfully!"));
        h.bus.addController(Corvid4kTx);
    } else {
        QVERIFY(h.window->loadFirmwarePackage(makePackage("mulbero"), false));
        chooseFile(h, chosen);
        ui->updateFromFileBtn->click();
    }
    h.answerer.boxes.clear();
    const int reads = cache ? 2 : 1;
    QVERIFY(h.waitFor([&] { return h.heldReads.started() == reads; }));
    QCOMPARE(h.heldReads.paths().last(), cache ? cacheFile : chosen);
    QVERIFY(!h.heldReads.cameOnGuiThread());

    // The window goes on: its events are handled, the unit comes up.
    QVERIFY(h.live());
    if (cache)
        QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    h.readClock.advance(499);
    QVERIFY(!h.readingNoteShown());
    h.readClock.advance(1);
    QVERIFY(h.readingNoteShown());
    QProgressDialog* note = h.readingNote();
    QCOMPARE(note->windowTitle(), QStringLiteral("Firmware File Load Status"));
    QCOMPARE(note->labelText(), cache ? QStringLiteral("Reading Pylo-4k_fw.bin...") : QStringLiteral("Reading fw.bin..."));
    QCOMPARE(note->windowModality(), Qt::WindowModal);
    QPushButton* cancelButton = note->findChild<QPushButton*>();
    QVERIFY(cancelButton && cancelButton->isVisible());
    QCOMPARE(cancelButton->text(), QStringLiteral("Cancel"));
    QVERIFY(h.live());

    const QString reason = cancel ? QStringLiteral("cancelled") : QStringLiteral("the file did not answer");
    if (cancel) {
        cancelButton->click();
    } else {
        h.readClock.advance(9499);
        QVERIFY(h.readingNoteShown());
        QVERIFY(h.answerer.boxes.isEmpty());
        QVERIFY(!h.statusLog().contains(reason));
        // The box is answered while the bound's call runs.
        h.readClock.advance(1);
    }
    QVERIFY(!h.readingNoteShown());
    const QString log = h.statusLog();
    if (cache) {
        QVERIFY(h.answerer.boxes.isEmpty());
        QVERIFY2(log.contains("Firmware File Load Status - Did not load the cached firmware file " + cacheFile
                              + ".\nFirmware package refused: " + reason + "\n"),
                 qPrintable(log));
        QVERIFY(!log.contains("Failed to extract"));
    } else if (cancel) {
        QVERIFY(h.answerer.boxes.isEmpty());
        QVERIFY2(log.contains("Firmware package refused: " + chosen + ": cancelled\n"), qPrintable(log));
        QVERIFY(!log.contains("Failed to extract"));
    } else {
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
        QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Firmware File Load Status"));
        QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Failed to extract firmware file!"));
        QVERIFY2(log.contains("Firmware File Load Status - Failed to extract firmware file.\nFirmware package refused: "
                              + chosen + ": the file did not answer\n"),
                 qPrintable(log));
    }
    QCOMPARE(ui->fwVerLabel->text(), before);
    if (cache)
        QCOMPARE(firmwarePackageInfo().findPackageFile(QStringLiteral("FPGA"))->data, QByteArray("fpga bytes"));

    // The file system answers at last, with a good package: nobody is listening.
    const int boxes = h.answerer.boxes.size();
    QVERIFY(h.heldReads.release());
    QVERIFY(h.readsReturned());
    QCOMPARE(h.heldReads.returned(), reads);
    QCOMPARE(ui->fwVerLabel->text(), before);
    QCOMPARE(h.answerer.boxes.size(), boxes);
    QVERIFY(!h.statusLog().contains("Successfully loaded firmware file"));
    QCOMPARE(h.heldReads.started(), reads);
}

void TestPackageWindow::loadsWaitForTheFileBeingRead_data()
{
    QTest::addColumn<QString>("road");  // a button, or a console word

    QTest::newRow("Load from PC again") << "updateFromFileBtn";
    QTest::newRow("Load from PC on Step 1") << "s1_updateFromFileBtn";
    QTest::newRow("Load from Web") << "s1_checkUpdatesBtn";
    QTest::newRow("a console load word") << "loadfilefpga";
}

// While a file the user chose is read, no other load starts, so none can land out of
// turn: the file read lands, and after it the road asks for its file again.
void TestPackageWindow::loadsWaitForTheFileBeingRead()
{
    QFETCH(QString, road);

    WindowHarness h;
    h.holdFileReads();
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(startUpCheckDone(h));
    const QString first = writeFile(h.scope.path() + "/downloads/first.bin", makePackage("mulbero", "2.0.1"));
    const QString second = writeFile(h.scope.path() + "/downloads/second.rpd", makePackage("mulbero", "3.0.0"));
    chooseFile(h, first);
    ui->updateFromFileBtn->click();
    QVERIFY(h.waitFor([&] { return h.heldReads.started() == 1; }));
    QVERIFY(!h.heldReads.cameOnGuiThread());
    h.answerer.dialogClasses.clear();

    const bool console = road.startsWith(QLatin1String("loadfile"));
    auto ask = [&] {
        if (console) {
            h.answerer.onDialog = answerTextInput(road, pickFile(second));
            ui->sendMessageBtn->click();
        } else {
            chooseFile(h, second);
            auto* button = ui->upgradeStackedWidget->findChild<QPushButton*>(road);
            QVERIFY(button);
            button->click();
        }
    };
    const QString webLine = QStringLiteral("Download Status - Attempting to load latest firmware file from the Internet.\n");
    ask();
    QVERIFY(h.live());
    QCOMPARE(h.heldReads.started(), 1);
    QCOMPARE(h.answerer.dialogClasses, console ? QStringList{"QInputDialog"} : QStringList());
    QVERIFY(!h.statusLog().contains(webLine));
    QVERIFY(!statusDialog(h.window.get()) || !statusDialog(h.window.get())->isVisible());
    QVERIFY(h.answerer.boxes.isEmpty());

    QVERIFY(h.heldReads.release());
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QVERIFY(h.readsReturned());
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));

    // Done with it, the road is open again.
    ask();
    if (road == QLatin1String("s1_checkUpdatesBtn")) {
        QVERIFY(h.statusLog().contains(webLine));
    } else {
        QVERIFY(h.waitFor([&] { return h.heldReads.started() == 2; }));
        QCOMPARE(h.heldReads.paths().last(), second);
    }
}

void TestPackageWindow::theUserFileGoesBeforeTheCache_data()
{
    QTest::addColumn<bool>("userFileLoads");

    QTest::newRow("the user's package loads") << true;
    QTest::newRow("the user's file is no package") << false;
}

// The cache read when a unit comes is the window's own idea: a file the user chooses
// meanwhile is read instead, and the cache is tried again only if that file did not
// load. What the cache read finds after the user chose is never loaded.
void TestPackageWindow::theUserFileGoesBeforeTheCache()
{
    QFETCH(bool, userFileLoads);

    WindowHarness h;
    h.holdFileReads();
    const QString cache = writeFile(packageCacheFilePath(DM_FIRMWARE_4K), makePackage("mulbero", "1.9.0"));
    const QString chosen = writeFile(h.scope.path() + "/downloads/fw.bin",
                                     userFileLoads ? makePackage("mulbero", "2.0.1") : QByteArray("no package"));
    h.bus.addController(Corvid4kTx);
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return h.heldReads.started() == 1; }));
    QCOMPARE(h.heldReads.paths().first(), cache);
    QVERIFY(!h.heldReads.cameOnGuiThread());

    chooseFile(h, chosen);
    ui->updateFromFileBtn->click();
    QVERIFY(h.waitFor([&] { return h.heldReads.started() == 2; }));
    QCOMPARE(h.heldReads.paths().last(), chosen);
    // The cache's read comes back first, with its package: it is not loaded.
    QVERIFY(h.heldReads.release());
    QVERIFY(h.waitFor([&] { return h.window->fileReader()->threadsInRead() == 1; }));
    QCoreApplication::processEvents();
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("...not loaded..."));
    QVERIFY(h.answerer.boxes.isEmpty());

    QVERIFY(h.heldReads.release());
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().text, userFileLoads ? QStringLiteral("Successfully loaded firmware file.")
                                                          : QStringLiteral("Error - Failed to extract firmware file!"));
    if (userFileLoads) {
        QVERIFY(h.readsReturned());
        QCOMPARE(h.heldReads.started(), 2);
        QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    } else {
        // The user's file did not load: the cache is read again, and loads.
        QVERIFY(h.waitFor([&] { return h.heldReads.started() == 3; }));
        QCOMPARE(h.heldReads.paths().last(), cache);
        QVERIFY(h.heldReads.release());
        QVERIFY(h.waitFor([&] { return ui->fwVerLabel->text() == QLatin1String("1.9.0"); }));
        QCOMPARE(h.answerer.boxes.size(), 1);
    }
    QVERIFY(!h.statusLog().contains("Did not load the cached firmware file"));
}

void TestPackageWindow::updateCheckDownloadsLoadsAndCaches()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray package = makePackage("mulbero");
    server.route("GET", "/json/", TestHttpServer::Response::ok(indexFor(server.url("/get/fw").toEncoded())));
    server.route("GET", "/get/fw", TestHttpServer::Response::redirect("/mirror/fw"));
    server.route("GET", "/mirror/fw", TestHttpServer::Response::redirect(server.url("/files/Pylo-4k_fw.bin").toEncoded(), 301));
    server.route("GET", "/files/Pylo-4k_fw.bin", TestHttpServer::Response::ok(package, "application/octet-stream"));

    WindowHarness h;
    h.bus.addController(Corvid4kTx);
    h.start(server.url("/json/").toString() + "?v=2");
    Ui_updatesdialog* ui = h.window->form();
    QVERIFY(h.waitFor([&] { return server.requestCount() == 1; }));  // the start-up program check
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text().startsWith("252100042"); }));
    QVERIFY(startUpCheckDone(h));
    server.clearRequests();

    QCOMPARE(ui->upgradeStackedWidget->currentIndex(), 1);
    QCOMPARE(ui->s1_modelComboBox->currentIndex(), 0);  // the 4K package
    ui->s1_checkUpdatesBtn->click();
    QProgressDialog* dialog = statusDialog(h.window.get());
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->labelText(), QStringLiteral("Checking for latest available firmware file..."));
    QVERIFY(h.statusLog().contains("Download Status - Attempting to load latest firmware file from the Internet.\n"));

    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(ui->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QProgressBar* bar = dialog->findChild<QProgressBar*>();
    QCOMPARE(bar->value(), 100);
    QCOMPARE(bar->format(), QStringLiteral("100.0%"));

    QCOMPARE(server.requestCount(), 4);
    QCOMPARE(server.requests().at(1).header("User-Agent"), QByteArray("PyloManager"));
    QVERIFY(server.requests().at(2).header("User-Agent") != "PyloManager");  // later hops are plain requests
    QCOMPARE(server.requests().at(3).path, QByteArray("/files/Pylo-4k_fw.bin"));
    const QString cache = packageCacheFilePath(DM_FIRMWARE_4K);
    QVERIFY(cache.endsWith("/pylo-4k_fw/Pylo-4k_fw.bin"));
    QVERIFY(cache.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));  // the user's cache
    QVERIFY(!cache.startsWith(QDir::currentPath() + "/pylo"));  // not the working folder
    QCOMPARE(readFile(cache), package);
}

void TestPackageWindow::cancelDuringAStalledPackage()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/json/", TestHttpServer::Response::ok(indexFor(server.url("/fw.bin").toEncoded())));
    server.route("GET", "/fw.bin", TestHttpServer::Response::stall("never sent"));

    WindowHarness h;
    h.bus.addController(Corvid4kTx);
    h.start(server.url("/json/").toString() + "?v=2");
    QVERIFY(h.waitFor([&] { return h.window->form()->serialNumLabel->text().startsWith("252100042"); }));
    QVERIFY(startUpCheckDone(h));
    h.window->form()->s1_checkUpdatesBtn->click();
    QProgressDialog* dialog = statusDialog(h.window.get());
    QVERIFY(h.waitFor([&] { return server.requestCount() == 3; }));
    QCOMPARE(dialog->labelText(), QStringLiteral("Downloading the latest firmware file..."));
    QVERIFY(dialog->isVisible());

    QPushButton* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    cancel->click();
    QVERIFY(!dialog->isVisible());
    // The user ended it: the download ends without a failure warning.
    QVERIFY(h.waitFor([&] { return h.window->downloads().getStatus() == DM_FAILED; }));
    QCoreApplication::processEvents();
    QVERIFY(h.answerer.boxes.isEmpty());
    QVERIFY(!h.statusLog().contains("Download Status - Failed to download firmware file"));
    QVERIFY(!QFile::exists(packageCacheFilePath(DM_FIRMWARE_4K)));
    QCOMPARE(h.window->form()->fwVerLabel->text(), QStringLiteral("...not loaded..."));
}

void TestPackageWindow::failedPackageDownloadKeepsTheCache()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/json/", TestHttpServer::Response::ok(indexFor(server.url("/fw.bin").toEncoded())));
    server.route("GET", "/fw.bin", TestHttpServer::Response::withStatus(404, "<html>not found</html>"));
    const QByteArray earlier = makePackage("mulbero", "1.9.0");
    WindowHarness h;
    writeFile(packageCacheFilePath(DM_FIRMWARE), earlier);
    h.start(server.url("/json/").toString() + "?v=2");
    QVERIFY(startUpCheckDone(h));
    h.window->form()->s1_modelComboBox->setCurrentIndex(1);  // the standard package
    h.window->form()->s1_checkUpdatesBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Failed to download firmware file"));
    QCOMPARE(server.requests().last().path, QByteArray("/fw.bin"));
    QCOMPARE(readFile(packageCacheFilePath(DM_FIRMWARE)), earlier);
}

void TestPackageWindow::userCheckTakesOverFromAStalledStartUpCheck()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray package = makePackage("mulbero", "2.0.1");
    int indexRequests = 0;
    // The start-up check's index hangs after its headers; the user's is answered.
    server.route("GET", "/json/", [&](const TestHttpServer::Request&) {
        return ++indexRequests == 1 ? TestHttpServer::Response::stall("never sent")
                                    : TestHttpServer::Response::ok(indexFor(server.url("/fw.bin").toEncoded()));
    });
    server.route("GET", "/fw.bin", TestHttpServer::Response::ok(package, "application/octet-stream"));

    WindowHarness h;
    h.start(server.url("/json/").toString() + "?v=2");
    QVERIFY(h.waitFor([&] { return server.requestCount() == 1; }));
    QCOMPARE(h.window->downloads().getStatus(), int(DM_DOWNLOADING));
    h.window->form()->s1_checkUpdatesBtn->click();
    QProgressDialog* dialog = statusDialog(h.window.get());
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(h.statusLog().contains("Download Status - Attempting to load latest firmware file from the Internet.\n"));
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }));
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully loaded firmware file."));
    QCOMPARE(h.window->form()->fwVerLabel->text(), QStringLiteral("2.0.1"));
    QCOMPARE(server.requests().last().path, QByteArray("/fw.bin"));
    QVERIFY(!dialog->isVisible());
}

void TestPackageWindow::downloadProgressBar_data()
{
    QTest::addColumn<qlonglong>("read");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("format");

    QTest::newRow("half") << 50LL << 100LL << 100 << 50 << "50.0%";
    QTest::newRow("a third, truncated") << 1LL << 3LL << 100 << 33 << "33.3%";
    QTest::newRow("nothing announced") << 0LL << 0LL << 100 << 0 << "0.0%";
    QTest::newRow("no length: busy") << 4096LL << -1LL << 0 << 0 << "";
}

void TestPackageWindow::downloadProgressBar()
{
    QFETCH(qlonglong, read);
    QFETCH(qlonglong, total);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(QString, format);

    WindowHarness h;
    h.start();
    // The shared dialog is the window's first progress dialog.
    QProgressBar* bar = h.window->findChildren<QProgressDialog*>().first()->findChild<QProgressBar*>();
    bar->setFormat(QString());
    h.window->downloadProgess(read, total);
    QCOMPARE(bar->maximum(), maximum);
    QCOMPARE(bar->value(), value);
    if (!format.isEmpty())
        QCOMPARE(bar->format(), format);
}

QTEST_MAIN(TestPackageWindow)
#include "tst_packagewindow.moc"
