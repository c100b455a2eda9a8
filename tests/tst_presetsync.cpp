// Colour presets kept in step with the unit: the default LUT folder, the default
// rebuild, Reset, Send, Read and Sync, the dispatcher's preset answers, and the area
// check after a video processor upgrade, on the real window, worker and simulated unit.

#include "defaultlutfolder.h"
#include "firmwarepackage.h"
#include "formindexes.h"
#include "presetflash.h"
#include "pylomodels.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>
#include <algorithm>

using namespace sim;

namespace {

constexpr quint32 OlderTx = 906u * 100000u + 7;     // not a library unit: 16 presets in the 8 MB window
constexpr quint32 LibraryTx = 2521u * 100000u + 42;  // a library unit with the 32 MB window
constexpr quint32 ConsoleOnlyRx = 907u * 100000u + 7;  // controller, USB driver and video processor; no package fits it
constexpr quint32 LowBase = 0x320000;
constexpr quint32 LowTable = 0x7F0000;
constexpr quint32 LowHeader = 0x7FFF00;
constexpr int Packed17 = 17 * 17 * 17 * 4;  // 19,652 bytes

// A file that can't be written, or is written short, ends the whole program with qFatal: the tests
// after it would otherwise fail for a reason that has nothing to do with presets.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A 2-point .cube; `shade` tells the files apart.
QByteArray cube2(double shade)
{
    // Red runs fastest, then green, then blue, as a .cube lists its points. shade scales red and
    // green and leaves blue alone: 1.0 gives the identity, and 0.5 ends at 0.500 0.500 1.000.
    QByteArray text = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                text += QByteArray::number(r * shade, 'f', 3) + ' ' + QByteArray::number(g * shade, 'f', 3) + ' '
                    + QByteArray::number(b, 'f', 3) + '\n';
    return text;
}

// A 3-point .3dl: the mesh line, then 27 rows of 12-bit values.
QByteArray lut3dl3()
{
    QByteArray text = "0 2048 4095\n";
    for (int r = 0; r < 3; ++r)
        for (int g = 0; g < 3; ++g)
            for (int b = 0; b < 3; ++b)
                text += QByteArray::number(r * 2000) + ' ' + QByteArray::number(g * 2000) + ' '
                    + QByteArray::number(b * 1000) + '\n';
    return text;
}

// The defaults folder of the example, plus things the rebuild must pass over.
QString makeDefaults(const QString& root)
{
    const QString folder = root + QStringLiteral("/defaults");
    // A folder with a LUT's extension, which the rebuild has to pass over like notes.txt. mkpath
    // also makes the defaults folder itself, so this goes before the files. The three files left
    // come out as A, Rec709, b: capitals sort before small letters.
    QDir().mkpath(folder + QStringLiteral("/nested.cube"));
    writeFile(folder + QStringLiteral("/b.cube"), cube2(0.5));
    writeFile(folder + QStringLiteral("/A.cube"), cube2(1.0));
    writeFile(folder + QStringLiteral("/Rec709.new.3dl"), lut3dl3());
    writeFile(folder + QStringLiteral("/notes.txt"), "not a LUT\n");
    return folder;
}

// The number is padded to two digits, so that the files sort in the order they were made: L09
// before L10.
QString makeManyDefaults(const QString& root, int count)
{
    const QString folder = root + QStringLiteral("/many");
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i)
        writeFile(folder + QStringLiteral("/L%1.cube").arg(i, 2, 10, QLatin1Char('0')), cube2(0.05 * (i + 1)));
    return folder;
}

// Preset names and data offsets of an area.
using AreaList = QList<QPair<QString, quint32>>;

struct FlashEntry {
    QString name;
    quint32 offset;
    quint32 length;
};

// Needs four bytes from at on; there is no check here. The bytes go through quint8 first, because
// a plain char may be signed, and 0xF0 would then spread ones over the higher bytes.
quint32 be32(const QByteArray& bytes, int at)
{
    return quint32(quint8(bytes.at(at))) << 24 | quint32(quint8(bytes.at(at + 1))) << 16
        | quint32(quint8(bytes.at(at + 2))) << 8 | quint32(quint8(bytes.at(at + 3)));
}

// The entry table as the unit holds it.
QList<FlashEntry> flashEntries(SimUnit* unit, quint32 table)
{
    QList<FlashEntry> out;
    // Room for 32 entries of 64 bytes, more than the 30 of the larger limit. The walk ends at the
    // first entry without the 0xA5 marker, so one behind a gap isn't counted.
    const QByteArray bytes = unit->flash(table, 64 * 32);
    for (int at = 0; at + 64 <= bytes.size() && quint8(bytes.at(at)) == 0xA5; at += 64) {
        // The name field is 16 bytes from byte 14. It ends at its first zero, or at 16 when a long
        // name fills it; offset and length are big-endian at bytes 2 and 6.
        const QByteArray name = bytes.mid(at + 14, 16);
        out.append({QString::fromUtf8(name.left(name.indexOf('\0') < 0 ? 16 : name.indexOf('\0'))),
                    be32(bytes, at + 2), be32(bytes, at + 6)});
    }
    return out;
}

QStringList tableNames(Ui_updatesdialog* ui)
{
    QStringList names;
    // Names read back from the unit are padded to 16 characters with zeros, which are taken out
    // here so that they compare with plain names.
    for (int row = 0; row < ui->editPresetsTableWidget->rowCount(); ++row)
        names.append(ui->editPresetsTableWidget->item(row, 0)->text().remove(QChar(0)));
    return names;
}

// The buttons shown, in a fixed order, as one text.
QString shownButtons(Ui_updatesdialog* ui)
{
    const QPair<const char*, QPushButton*> buttons[] = {
        {"up", ui->editPresetsUpBtn},        {"down", ui->editPresetsDownBtn}, {"add", ui->editPresetsAddBtn},
        {"modify", ui->editPresetsModifyBtn}, {"delete", ui->editPresetsDeleteBtn}, {"read", ui->editPresetsLoadBtn},
        {"send", ui->editPresetsApplyBtn},   {"sync", ui->editPresetsSyncBtn},   {"reset", ui->editPresetsResetBtn},
        {"apply", ui->loadLutUploadBtn},
    };
    QStringList shown;
    for (const auto& b : buttons) {
        // isHidden tells what was done to the button itself. isVisible would also be false
        // whenever the window is not on screen.
        if (!b.second->isHidden())
            shown.append(QString::fromLatin1(b.first) + (b.second->isEnabled() ? "" : "(off)"));
    }
    return shown.join(' ');
}

// Texts as shownButtons builds them, in its order. Sync is not among the edit state's buttons, and
// with no preset in the list the upload button is shown but off.
const QString EditState = QStringLiteral("up down add modify delete read send reset apply");
const QString EditStateEmpty = QStringLiteral("up down add modify delete read send reset apply(off)");

QProgressDialog* busyDialog(updatesdialog* window)
{
    return window->findChildren<QProgressDialog*>().first();
}

SimUnit* attach(WindowHarness& h, quint32 serial, const QByteArray& controller = QByteArray::fromHex("0106"),
                const QByteArray& videoProcessor = QByteArray::fromHex("020200"), quint8 lutSize = 17)
{
    ControllerState state;
    state.serial = serial;
    // The versions come as raw bytes, two for the controller and three for the video processor:
    // 0106 is 1.6 and 020200 is 2.2.0, the defaults, which pass the firmware gate.
    state.controllerVersion[0] = quint8(controller.at(0));
    state.controllerVersion[1] = quint8(controller.at(1));
    for (int i = 0; i < 3; ++i)
        state.videoProcessorVersion[i] = quint8(videoProcessor.at(i));
    state.lutSize = lutSize;
    return h.bus.addController(state);
}

bool unitShown(WindowHarness& h, const QString& controller = QStringLiteral("1.6"))
{
    // A connection alone is not enough to go on: the controller's version has to stand in the
    // window's table as well. A test that attaches another controller version must pass its text,
    // or the wait runs out.
    return h.waitFor([&] {
        return h.window->worker()->isConnected() && h.window->form()->tableWidget->item(0, 1)->text() == controller;
    });
}

// The image under the worker's lock.
template <typename F>
auto withImage(WindowHarness& h, F use)
{
    // The worker shares the image, so it is read under the mutex, and the result is returned by
    // value so that nothing refers to the image after the lock is gone. use has to be short and
    // may not wait for the worker, which can need the same mutex.
    QMutexLocker lock(h.window->worker()->sharedMutex());
    return use(h.window->presetImage());
}

// An area of `names` (17-point presets of distinct data) at `base` of the low window,
// entries at the given offsets, made as the unit would hold it.
void loadArea(SimUnit* unit, quint32 base, const AreaList& presets)
{
    PresetFlashImage image;
    // base may lie above the usual start, but the end is fixed, so header and entry table have
    // their usual addresses and the header carries the base.
    image.end = 0x800000;
    image.reset(base);
    for (int i = 0; i < presets.size(); ++i) {
        Preset3DLUTStruct preset;
        preset.name = presets.at(i).first;
        preset.fileLutSize = 17;
        preset.lutSize = 17;
        preset.slotIndex = quint8(i);
        for (int k = 0; k < Packed17; ++k)
            preset.data[k] = char(k * (i + 3));
        PresetFlashEntry entry;
        entry.dataLength = Packed17;
        // makeEntry takes the offset from next, so next is set by hand to place the block; this is
        // how an area out of offset order is made.
        image.next = base + presets.at(i).second;
        image.makeEntry(entry, preset);
        image.entries.append(entry);
        image.presets.append(preset);
    }
    image.rebuild();
    unit->loadFlash(0x800000 - 0x100, image.header);
    // With no presets the table is empty and there is nothing to load; the area is then a header
    // and no entries.
    if (!image.entryTable.isEmpty())
        unit->loadFlash(0x800000 - 0x10000, image.entryTable);
    // rebuild packs the data end to end, so preset i is cut out at i * 19,652 and loaded at its
    // own offset.
    for (int i = 0; i < presets.size(); ++i)
        unit->loadFlash(base + presets.at(i).second, image.data.mid(i * Packed17, Packed17));
}

QByteArray videoProcessorImage()
{
    QByteArray image;
    for (int i = 0; i < 4096; ++i)
        image.append(char(i * 7 + 1));
    return image;
}

// The first box with exactly this text, or -1. The answerer keeps boxes from earlier steps, so
// tests clear the list before they wait for a text that has come already.
int boxIndex(const WindowHarness& h, const QString& text)
{
    for (int i = 0; i < h.answerer.boxes.size(); ++i)
        if (h.answerer.boxes.at(i).text == text)
            return i;
    return -1;
}

// Types a console load word and picks `path` in the file dialog that follows; true once
// the load's box came.
bool consoleLoad(WindowHarness& h, const QString& word, const QString& path)
{
    // Counted before the click, because earlier boxes may still be in the list. The new box's text
    // isn't looked at; callers do that.
    const int before = h.answerer.boxes.size();
    // The word goes into the text input, and the handler passed along answers the dialog after it.
    // If that isn't a file dialog it is rejected, so the test fails on its wait and does not hang
    // in a modal dialog.
    h.answerer.onDialog = answerTextInput(word, [path](QDialog* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files) {
            dialog->reject();
            return;
        }
        files->selectFile(path);
        dialog->accept();
    });
    h.window->form()->sendMessageBtn->click();
    h.answerer.onDialog = [](QDialog* d) { d->reject(); };
    return h.waitFor([&] { return h.answerer.boxes.size() > before; });
}

// Upgrades the video processor from the window and waits for the batch's box. That box
// comes once the restarted unit reports its versions, as the preset check after the
// upgrade runs, so the two checks' boxes may come in either order.
bool upgradeVideoProcessor(WindowHarness& h, SimUnit* unit)
{
    unit->setRestartOnUpgradeEnd(true, 500);
    unit->setVersionAfterImage(ImageComponent::VideoProcessor, QByteArray::fromHex("020300"));
    // No package supports this unit: the console is the way to write.
    const QString path = h.scope.path() + QStringLiteral("/vp.rpd");
    writeFile(path, videoProcessorImage());
    // takeLast removes the load's box, so callers see the batch's box and what comes after. The ||
    // keeps it from running when the load's box never came.
    if (!consoleLoad(h, QStringLiteral("loadfilefpga"), path)
        || h.answerer.boxes.takeLast().text != QLatin1String("FPGA File has loaded successfully!"))
        return false;
    Ui_updatesdialog* ui = h.window->form();
    QWidget* cell = ui->tableWidget->cellWidget(1, 3);
    // The tick box sits somewhere inside the cell's widget. Without one the upgrade can't be
    // chosen, and the helper fails at once rather than after the long wait.
    QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
    if (!box)
        return false;
    box->setChecked(true);
    ui->upgradeBtn->click();
    // A console-loaded file's result names the version the unit reports after the first line.
    return h.waitFor([&] {
        // The box stays in the list, so a caller's count of boxes includes it.
        return std::any_of(h.answerer.boxes.cbegin(), h.answerer.boxes.cend(), [](const DialogAnswerer::Box& b) {
            return b.text.section(QLatin1Char('\n'), 0, 0) == QLatin1String("Firmware upgrade completed successfully.");
        });
    }, 60000);
}

int boxCount(const WindowHarness& h, const QString& text)
{
    int n = 0;
    for (const DialogAnswerer::Box& box : h.answerer.boxes)
        n += box.text == text ? 1 : 0;
    return n;
}

} // namespace

Q_DECLARE_METATYPE(quint64)

class TestPresetSync : public QObject
{
    Q_OBJECT

private slots:
    void defaultFolder_data();
    void defaultFolder();
    void presetNames_data();
    void presetNames();
    void dispatcherRows_data();
    void dispatcherRows();
    void readGate_data();
    void readGate();
    void readSetsTheNextAddress_data();
    void readSetsTheNextAddress();
    void refusals();
    void resetKeepsTheUnitsBase();
    void defaultRebuildStops_data();
    void defaultRebuildStops();
    void videoProcessorUpgradeRebuildsTheDefaults();
    void transferFailureInTheCheckLeavesTheArea();
    void batchEndedEarlyChecksTheAreaOnce_data();
    void batchEndedEarlyChecksTheAreaOnce();
};

// The rows fix which rule wins. A folder named Qt on the way up, in either case, comes first, even
// over a bundle; a program in a bundle uses its Contents folder; the installed program uses the
// folder above its own; the other rows use the program's own folder. Qt must be the whole folder
// name: Qtools doesn't count.
void TestPresetSync::defaultFolder_data()
{
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("folder");

    QTest::newRow("installed") << "C:/Program Files (x86)/Vantrel/PyloManager" << "C:/Program Files (x86)/Vantrel/defaultLUTs";
    QTest::newRow("installed, lower case")
        << "c:/program files (x86)/vantrel/pylomanager" << "C:/Program Files (x86)/Vantrel/defaultLUTs";
    QTest::newRow("bundle") << "/Applications/Tool.app/Contents/MacOS" << "/Applications/Tool.app/Contents/defaultLUTs";
    QTest::newRow("bundle in the build tree")
        << "/Users/vazarezad/Qt/build/Tool.app/Contents/MacOS" << "/Users/vazarezad/Qt/defaultLUTs";
    QTest::newRow("build tree") << "D:/work/Qt/build/release" << "D:/work/Qt/defaultLUTs";
    QTest::newRow("build tree, lower case qt") << "D:/work/qt/build" << "D:/work/qt/defaultLUTs";
    QTest::newRow("Qt itself") << "/home/me/Qt" << "/home/me/Qt/defaultLUTs";
    QTest::newRow("Qt only inside a name") << "/home/me/Qtools/bin" << "/home/me/Qtools/bin/defaultLUTs";
    // No "Qt" on the way up: beside the program, never at the top of the disk.
    QTest::newRow("no Qt folder, drive") << "D:/tools/lutapp" << "D:/tools/lutapp/defaultLUTs";
    QTest::newRow("no Qt folder") << "/opt/fernwheel/bin" << "/opt/fernwheel/bin/defaultLUTs";
    QTest::newRow("trailing separator") << "/opt/fernwheel/bin/" << "/opt/fernwheel/bin/defaultLUTs";
    QTest::newRow("top of the disk") << "/" << "/defaultLUTs";
}

void TestPresetSync::defaultFolder()
{
    QFETCH(QString, application);
    QFETCH(QString, folder);
    // Compared without case first, as a lower-case program path may give the folder in another
    // case. The exact comparison then runs for rows with a capital in the path: D:/work/qt/build
    // gets it, /opt/fernwheel/bin does not.
    QCOMPARE(defaultLutFolder(application).toLower(), folder.toLower());
    if (application.toLower() == application)
        return;
    QCOMPARE(defaultLutFolder(application), folder);
}

// The name ends at the first dot of the file's own name, so Rec709.new.3dl gives Rec709, while a
// dot in a folder's name does not count. A file that is an extension and nothing more gives an
// empty name.
void TestPresetSync::presetNames_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::newRow("one dot") << "A.cube" << "A";
    QTest::newRow("two dots") << "Rec709.new.3dl" << "Rec709";
    QTest::newRow("no dot") << "Neutral" << "Neutral";
    QTest::newRow("only an extension") << ".cube" << "";
    QTest::newRow("a path") << "/a.b/Warm.cube" << "Warm";
}

void TestPresetSync::presetNames()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    QCOMPARE(defaultPresetName(file), name);
}

// Each row is one id bit with its flag, as the worker would report it. For the two sum faults the
// flag makes no difference. A missing header has two ends: an old video processor is sent for an
// update, while a new enough one, or a library unit, gets the area rebuilt and written.
void TestPresetSync::dispatcherRows_data()
{
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<quint64>("id");
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<QByteArray>("videoProcessor");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("buttons");
    QTest::addColumn<quint32>("header");  // where a rebuild wrote the area header; 0: no write

    const QByteArray vp220 = QByteArray::fromHex("020200");
    const QString written = QStringLiteral("Successfully written LUTs.");
    const QString writtenLog = QStringLiteral("Flash Memory Status - LUTs writing completed successfully.");
    const QString readFailedLog = QStringLiteral("Flash Memory Status - LUTs reading appears to have failed.");

    QTest::newRow("write answered") << true << quint64(0x400000) << OlderTx << vp220 << written << writtenLog
                                    << EditStateEmpty << 0u;
    QTest::newRow("write failed") << false << quint64(0x400000) << OlderTx << vp220
                                  << "Failed to write LUTs. Please try again."
                                  << "Flash Memory Status - LUTs writing appears to have failed." << EditStateEmpty << 0u;
    QTest::newRow("read answered") << true << quint64(0x800000) << OlderTx << vp220 << "Successfully read LUTs."
                                   << "Flash Memory Status - LUTs reading completed successfully." << EditStateEmpty << 0u;
    QTest::newRow("read failed") << false << quint64(0x800000) << OlderTx << vp220
                                 << "Failed to read LUTs. Please try again." << readFailedLog << EditStateEmpty << 0u;
    QTest::newRow("header sum") << false << quint64(0x2000000) << OlderTx << vp220
                                << "Failed to read LUTs.\nPlease update Video Processor firmware." << readFailedLog
                                << "sync" << 0u;
    QTest::newRow("header sum, flag set") << true << quint64(0x2000000) << OlderTx << vp220
                                          << "Failed to read LUTs.\nPlease update Video Processor firmware."
                                          << readFailedLog << "sync" << 0u;
    QTest::newRow("entry sum") << false << quint64(0x4000000) << OlderTx << vp220
                               << "Failed to read LUTs.\nLUTs appear to be corrupted." << readFailedLog << "reset" << 0u;
    QTest::newRow("entry sum, flag set") << true << quint64(0x4000000) << OlderTx << vp220
                                         << "Failed to read LUTs.\nLUTs appear to be corrupted." << readFailedLog
                                         << "reset" << 0u;
    QTest::newRow("no header, old video processor")
        << false << quint64(0x1000000) << OlderTx << QByteArray::fromHex("020109")
        << "Please update to the latest Video Processor version."
        << "Flash Memory Status - Video Processor needs to be updated to the latest version." << EditStateEmpty << 0u;
    // Compared as numbers, 10.0.0 is new enough.
    QTest::newRow("no header, video processor 10.0.0") << false << quint64(0x1000000) << OlderTx
                                                       << QByteArray::fromHex("0A0000") << written << writtenLog
                                                       << EditStateEmpty << LowHeader;
    QTest::newRow("no header, library unit") << true << quint64(0x1000000) << LibraryTx << QByteArray::fromHex("010000")
                                             << written << writtenLog << EditStateEmpty << 0x1FFFF00u;
    // The check's bit lies above bit 31, so the value is widened before the shift; shifting a
    // 32-bit int by 32 is undefined. The flag is false when the check begins and true when it
    // ends.
    QTest::newRow("check begins") << false << (quint64(0x40) << 32) << OlderTx << vp220 << QString() << QString()
                                  << EditStateEmpty << 0u;
    QTest::newRow("check ends") << true << (quint64(0x40) << 32) << OlderTx << vp220 << QString() << QString()
                                << EditStateEmpty << 0u;
}

// The dispatcher's preset answers, each from the edit state.
void TestPresetSync::dispatcherRows()
{
    QFETCH(bool, succeeded);
    QFETCH(quint64, id);
    QFETCH(quint32, serial);
    QFETCH(QByteArray, videoProcessor);
    QFETCH(QString, text);
    QFETCH(QString, log);
    QFETCH(QString, buttons);
    QFETCH(quint32, header);

    WindowHarness h;
    SimUnit* unit = attach(h, serial, QByteArray::fromHex("0106"), videoProcessor);
    h.start();
    QVERIFY(unitShown(h));
    Ui_updatesdialog* ui = h.window->form();
    // Starting from the edit state makes a change of buttons show; the logs are cleared so that
    // what the unit was sent while connecting does not count.
    h.window->setPresetButtonState(updatesdialog::PresetButtonState::Edit);
    unit->clearLogs();
    QProgressDialog* busy = busyDialog(h.window.get());

    // Calls the window directly, as if the worker had answered. In the plain rows the box is there
    // on return; a rebuild goes on over the link and has to be waited for.
    h.window->setFinished(succeeded, qlonglong(id));
    if (header) {
        // A rebuild in a fresh window, written without asking.
        QVERIFY(busy->isVisible());
        QCOMPARE(busy->windowTitle(), QStringLiteral("Device Color Processing Operation"));
        QCOMPARE(busy->labelText(), QStringLiteral("Unable to read LUTs.\nReinitializing..."));
        QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
        QCOMPARE(quint8(unit->flash(header, 1).at(0)), quint8(0xAA));
    }
    if (text.isEmpty()) {
        QVERIFY(h.answerer.boxes.isEmpty());
    } else {
        // Exactly one box, also for a rebuild: it has not asked before it wrote.
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("information"));
        QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Flash Memory Status"));
        QCOMPARE(h.answerer.boxes.first().text, text);
        QVERIFY(h.statusLog().contains(log));
    }
    QCOMPARE(shownButtons(ui), buttons);
    // 80 is the erase that a write needs, so rows without a rebuild may not send it.
    if (!header)
        QVERIFY(!unit->commands().contains(80));
    // The check keeps the progress dialog up from its begin report to its end report; after the
    // other answers it is closed by now.
    if (id == (quint64(0x40) << 32)) {
        QCOMPARE(busy->isVisible(), !succeeded);
        if (!succeeded) {
            QCOMPARE(busy->windowTitle(), QStringLiteral("Device Color Processing Operation"));
            QCOMPARE(busy->labelText(), QStringLiteral("Validating LUTs Filesystem..."));
        }
    } else {
        QVERIFY(!busy->isVisible());
    }
}

// The same gate as colourFirmware in the rules, here through the real window: 010A is 1.10 and
// 0A0000 is 10.0.0, both newer than what is asked for, and a library unit is not held to either
// version.
void TestPresetSync::readGate_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<QByteArray>("controller");
    QTest::addColumn<QByteArray>("videoProcessor");
    QTest::addColumn<bool>("reads");

    QTest::newRow("1.6 and 2.2.0") << OlderTx << QByteArray::fromHex("0106") << QByteArray::fromHex("020200") << true;
    QTest::newRow("controller 1.10") << OlderTx << QByteArray::fromHex("010A") << QByteArray::fromHex("020200") << true;
    QTest::newRow("controller 1.5") << OlderTx << QByteArray::fromHex("0105") << QByteArray::fromHex("020200") << false;
    QTest::newRow("video processor 2.1.9") << OlderTx << QByteArray::fromHex("0106") << QByteArray::fromHex("020109")
                                           << false;
    QTest::newRow("video processor 10.0.0") << OlderTx << QByteArray::fromHex("0106") << QByteArray::fromHex("0A0000")
                                            << true;
    QTest::newRow("library unit") << LibraryTx << QByteArray::fromHex("0105") << QByteArray::fromHex("010000") << true;
}

void TestPresetSync::readGate()
{
    QFETCH(quint32, serial);
    QFETCH(QByteArray, controller);
    QFETCH(QByteArray, videoProcessor);
    QFETCH(bool, reads);

    WindowHarness h;
    SimUnit* unit = attach(h, serial, controller, videoProcessor);
    h.start();
    // The wait needs this row's own version text, made from the two bytes: 010A gives 1.10.
    QVERIFY(unitShown(h, QString::asprintf("%d.%d", controller.at(0), controller.at(1))));
    Ui_updatesdialog* ui = h.window->form();
    unit->clearLogs();
    QProgressDialog* busy = busyDialog(h.window.get());

    ui->editPresetsLoadBtn->click();
    if (reads) {
        QCOMPARE(busy->windowTitle(), QStringLiteral("Device Flash Memory Operation"));
        QCOMPARE(busy->labelText(), QStringLiteral("Please wait.\nReading LUTs from Vantrel device..."));
        QVERIFY(h.waitFor([&] { return unit->commands().contains(84); }));
        // The read's answer may have come by now, so a box is allowed, provided it has the flash
        // status title.
        QVERIFY(h.answerer.boxes.isEmpty() || h.answerer.boxes.first().title == QStringLiteral("Flash Memory Status"));
    } else {
        // The refusal is decided in the click itself: the box is there without a wait, and no
        // read, command 84, goes out.
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Flash Memory Status"));
        QCOMPARE(h.answerer.boxes.first().text,
                 QStringLiteral("Please update the Controller and the Video Processor firmware to the latest version."));
        QVERIFY(h.statusLog().contains(
            "Flash Memory Status - Vantrel device firmware needs to be updated to the latest version."));
        QVERIFY(!busy->isVisible());
        QVERIFY(!unit->commands().contains(84));
    }
}

// next is counted from the base here. Two 17-point blocks end at 2 * 19,712 = 39,424 in either
// list order; an area without entries leaves next at the base.
void TestPresetSync::readSetsTheNextAddress_data()
{
    QTest::addColumn<AreaList>("area");
    QTest::addColumn<quint32>("next");

    QTest::newRow("no entry") << AreaList{} << 0u;
    QTest::newRow("two in order") << AreaList{{"One", 0}, {"Two", 19712}} << 39424u;
    // After a move the list is out of offset order: new data still goes past both.
    QTest::newRow("out of offset order") << AreaList{{"Two", 19712}, {"One", 0}} << 39424u;
}

void TestPresetSync::readSetsTheNextAddress()
{
    QFETCH(AreaList, area);
    QFETCH(quint32, next);

    WindowHarness h;
    SimUnit* unit = attach(h, OlderTx);
    loadArea(unit, LowBase, area);
    h.start();
    QVERIFY(unitShown(h));
    Ui_updatesdialog* ui = h.window->form();

    ui->editPresetsLoadBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully read LUTs."));
    QCOMPARE(withImage(h, [](const PresetFlashImage& image) { return image.next; }), LowBase + next);
    QStringList names;
    // The table follows the entries' order in the unit, not their offsets.
    for (const auto& preset : area)
        names.append(preset.first);
    QCOMPARE(tableNames(ui), names);
    QCOMPARE(shownButtons(ui), area.isEmpty() ? EditStateEmpty : EditState);
}

void TestPresetSync::refusals()
{
    WindowHarness h;
    h.answerer.questionButton = QMessageBox::No;
    h.start();
    Ui_updatesdialog* ui = h.window->form();

    // Sync with no unit.
    ui->editPresetsSyncBtn->click();
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Device Color Processing Settings"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - Cannot communicate with Vantrel device!"));

    SimUnit* unit = attach(h, OlderTx);
    QVERIFY(unitShown(h));
    // The wait goes on until the radio's details are in as well, so that a refusal below is due to
    // the case tested and not to a unit that is half read.
    QVERIFY(h.waitFor([&] { return quint8(h.window->worker()->radioInfo().at(0)) != 0; }));
    unit->clearLogs();
    h.answerer.boxes.clear();

    // Send with nothing to send.
    ui->editPresetsApplyBtn->click();
    QCOMPARE(h.answerer.boxes.size(), 1);
    QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Device Color Processing Settings"));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Error - No Presets were added!"));
    QVERIFY(!busyDialog(h.window.get())->isVisible());

    // Reset answered No, and with Enter at once: No is the default.
    for (const bool enter : {false, true}) {
        // The first pass presses No, the second presses Enter on whatever button is the default,
        // which shows that a hasty Enter doesn't erase the unit's presets.
        h.answerer.enterOnQuestions = enter;
        h.answerer.boxes.clear();
        ui->editPresetsResetBtn->click();
        QCOMPARE(h.answerer.boxes.size(), 1);
        QCOMPARE(h.answerer.boxes.first().kind, QStringLiteral("question"));
        QCOMPARE(h.answerer.boxes.first().title, QStringLiteral("Color Proccessing Status"));
        QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("This will erase any previously loaded LUTs.\nContinue?"));
        QVERIFY(!busyDialog(h.window.get())->isVisible());
        QVERIFY(!h.statusLog().contains("Applying default LUT files"));
    }
    h.answerer.enterOnQuestions = false;

    // Sync with the unit there reads.
    h.answerer.boxes.clear();
    ui->editPresetsSyncBtn->click();
    QVERIFY(h.waitFor([&] { return unit->commands().contains(84); }));
}

// Reset keeps a base the unit's header gave; reinitialising puts it back at the start.
void TestPresetSync::resetKeepsTheUnitsBase()
{
    WindowHarness h;
    h.defaultLutFolder = makeDefaults(h.scope.path());
    h.answerer.questionButton = QMessageBox::Yes;
    SimUnit* unit = attach(h, OlderTx);
    // The area starts at 0x400000 and not at the usual 0x320000, so the two bases can be told
    // apart in the header.
    loadArea(unit, 0x400000, {{"Mine", 0}});
    h.start();
    QVERIFY(unitShown(h));
    Ui_updatesdialog* ui = h.window->form();
    ui->editPresetsLoadBtn->click();
    QVERIFY(h.waitFor([&] { return boxIndex(h, "Successfully read LUTs.") >= 0; }, 60000));
    QCOMPARE(withImage(h, [](const PresetFlashImage& image) { return image.base; }), 0x400000u);

    h.answerer.boxes.clear();
    ui->editPresetsResetBtn->click();
    QProgressDialog* busy = busyDialog(h.window.get());
    QCOMPARE(busy->windowTitle(), QStringLiteral("Device Flash Memory Operation"));
    QCOMPARE(busy->labelText(), QStringLiteral("Please wait.\nWriting LUTs to Vantrel device..."));
    QVERIFY(h.waitFor([&] { return boxIndex(h, "Successfully written LUTs.") >= 0; }, 60000));
    // Bytes 4 and 5 are the base in units of 0x10000, and bytes 6 and 7 the size from there to the
    // end: 0x800000 - 0x400000 gives 0040. At the usual base they are 0032 and, as 0x80 - 0x32,
    // 004e.
    QCOMPARE(unit->flash(LowHeader, 8).toHex(), QByteArray("aa01007f00400040"));
    const QList<FlashEntry> entries = flashEntries(unit, LowTable);
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0).name, QStringLiteral("A"));
    QCOMPARE(entries.at(0).offset, 0u);
    // The last point of A, white: three 10-bit values of 1023 make 0x3FFFFFFF. It is found from
    // the unit's base, so the data went where the header says.
    QCOMPARE(unit->flash(0x400000 + Packed17 - 4, 4).toHex(), QByteArray("3fffffff"));
    QCOMPARE(tableNames(ui), (QStringList{"A", "Rec709", "b"}));

    h.answerer.boxes.clear();
    h.window->reinitializeLUTs();
    QVERIFY(h.waitFor([&] { return boxIndex(h, "Successfully written LUTs.") >= 0; }, 60000));
    QCOMPARE(unit->flash(LowHeader, 8).toHex(), QByteArray("aa01007f0032004e"));
    QCOMPARE(unit->flash(LowBase + Packed17 - 4, 4).toHex(), QByteArray("3fffffff"));
}

// Each row offers more files than the unit can hold. The first two stop at the preset limit, the
// third at the space: 0x4D0000 bytes hold 10 blocks of 470,784, though the limit is 16.
void TestPresetSync::defaultRebuildStops_data()
{
    QTest::addColumn<quint32>("serial");
    QTest::addColumn<int>("lutSize");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("presets");

    QTest::newRow("sixteen on an older unit") << OlderTx << 17 << 17 << 16;
    QTest::newRow("thirty on a library unit") << LibraryTx << 17 << 31 << 30;
    // 49-point presets: ten fit below the entry table of the 8 MB window.
    QTest::newRow("below the entry table") << OlderTx << 49 << 12 << 10;
}

void TestPresetSync::defaultRebuildStops()
{
    QFETCH(quint32, serial);
    QFETCH(int, lutSize);
    QFETCH(int, files);
    QFETCH(int, presets);

    WindowHarness h;
    h.defaultLutFolder = makeManyDefaults(h.scope.path(), files);
    h.answerer.questionButton = QMessageBox::Yes;
    SimUnit* unit = attach(h, serial, QByteArray::fromHex("0106"), QByteArray::fromHex("020200"), quint8(lutSize));
    // The write itself is not what is looked at here: the unit refuses its erase.
    CommandRule refuse;
    refuse.kind = CommandRule::Silence;
    // The defaults are already laid out in the image when the write fails, so the image can still
    // be examined, and no long transfer is needed.
    unit->script(80, refuse);
    h.start();
    QVERIFY(unitShown(h));
    // A new image starts at 17 points. For another size the test waits until the unit's own has
    // arrived, or the defaults would be made too small and more of them would fit.
    if (lutSize != 17)
        QVERIFY(h.waitFor([&] { return withImage(h, [](const PresetFlashImage& i) { return i.presetLutSize; }) == quint32(lutSize); }));
    h.window->form()->editPresetsResetBtn->click();
    QVERIFY(h.waitFor([&] { return boxIndex(h, "Failed to write LUTs. Please try again.") >= 0; }, 60000));

    const auto held = withImage(h, [](const PresetFlashImage& image) {
        // The highest end is added up in 64 bits so that it can't wrap. It must not pass image.end
        // - 0x10000, where the entry table begins.
        quint64 top = 0;
        for (const PresetFlashEntry& e : image.entries)
            top = std::max<quint64>(top, quint64(image.base) + e.dataOffset + e.dataLength);
        return qMakePair(image.presets.size(), top <= image.end - 0x10000);
    });
    QCOMPARE(held.first, presets);
    QVERIFY(held.second);
}

// The road: an upgrade of the video processor on a unit whose preset area was
// never written rebuilds the defaults and writes them.
void TestPresetSync::videoProcessorUpgradeRebuildsTheDefaults()
{
    WindowHarness h;
    const QString folder = makeDefaults(h.scope.path());
    h.defaultLutFolder = folder;
    // No area is loaded, so the check after the upgrade finds no header.
    SimUnit* unit = attach(h, OlderTx);
    h.start();
    QVERIFY(unitShown(h));
    QVERIFY(upgradeVideoProcessor(h, unit));
    QVERIFY(h.waitFor([&] { return boxIndex(h, "Successfully written LUTs.") >= 0; }, 60000));
    // The upgrade's box and the write's; upgradeVideoProcessor took the load's box away. A third
    // box would mean a question or a second write.
    QCOMPARE(h.answerer.boxes.size(), 2);
    QCOMPARE(h.answerer.boxes.at(boxIndex(h, "Successfully written LUTs.")).title, QStringLiteral("Flash Memory Status"));

    const QString log = h.statusLog();
    const int apply = log.indexOf("Applying default LUT files from directory: " + QDir(folder).absolutePath() + "\n");
    const int write = log.indexOf("Upgrade Status - Writing Flash Filesystem");
    const int done = log.indexOf("Flash Memory Status - LUTs writing completed successfully.");
    QVERIFY(apply >= 0);
    // The count runs between the two log lines, so it takes in this rebuild's files: the three
    // LUTs, without notes.txt and the nested.cube folder.
    QCOMPARE(log.mid(apply, write - apply).count("LUT file read correctly!\n"), 3);
    QVERIFY(write > apply);
    QVERIFY(done > write);

    const QByteArray header = unit->flash(LowHeader, 256);
    QCOMPARE(header.left(8).toHex(), QByteArray("aa01007f0032004e"));
    QCOMPARE(header.mid(8, 244), QByteArray(244, char(0xFF)));
    // The sum of the 252 bytes before: 0xAA + 0x01 + 0x7F + 0x32 + 0x4E = 426, plus 244 * 255 =
    // 62,220, makes 62,646 or 0xF4B6.
    QCOMPARE(header.right(4).toHex(), QByteArray("0000f4b6"));
    const QList<FlashEntry> entries = flashEntries(unit, LowTable);
    QCOMPARE(entries.size(), 3);
    const QStringList names{"A", "Rec709", "b"};
    const quint32 offsets[] = {0, 19712, 39424};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(entries.at(i).name, names.at(i));
        QCOMPARE(entries.at(i).offset, offsets[i]);
        QCOMPARE(entries.at(i).length, quint32(Packed17));
    }
    // The last point of each: A is the identity, b halves red and green.
    QCOMPARE(unit->flash(LowBase + Packed17 - 4, 4).toHex(), QByteArray("3fffffff"));
    // Half of 1023 is 511.5, stored as 511; blue, left at full, is in the lowest ten bits.
    QCOMPARE(be32(unit->flash(LowBase + 39424 + Packed17 - 4, 4), 0), quint32(511 << 20 | 511 << 10 | 1023));
    QCOMPARE(withImage(h, [](const PresetFlashImage& image) { return image.next; }), LowBase + 3 * 19712);

    // Read back, the table shows them.
    Ui_updatesdialog* ui = h.window->form();
    h.answerer.boxes.clear();
    ui->editPresetsLoadBtn->click();
    QVERIFY(h.waitFor([&] { return !h.answerer.boxes.isEmpty(); }, 60000));
    QCOMPARE(h.answerer.boxes.first().text, QStringLiteral("Successfully read LUTs."));
    QCOMPARE(tableNames(ui), names);
    // The size in the file, then the size in the unit: the entry keeps both, so they survive the
    // reading back.
    QCOMPARE(ui->editPresetsTableWidget->item(0, 2)->text(), QStringLiteral("2x2x2->17x17x17"));
    QCOMPARE(ui->editPresetsTableWidget->item(1, 2)->text(), QStringLiteral("3x3x3->17x17x17"));
    QCOMPARE(shownButtons(ui), EditState);
}

// A read that fails on the way is no reason to replace what the unit holds.
void TestPresetSync::transferFailureInTheCheckLeavesTheArea()
{
    WindowHarness h;
    h.defaultLutFolder = makeDefaults(h.scope.path());
    SimUnit* unit = attach(h, OlderTx);
    loadArea(unit, LowBase, {{"Mine", 0}});
    // The first piece reaches from the entry table to the window's end and so includes the header;
    // the second is the first 0x10000 bytes of data, more than the one preset takes.
    const QByteArray before = unit->flash(LowTable, 0x10000) + unit->flash(LowBase, 0x10000);
    h.start();
    QVERIFY(unitShown(h));
    CommandRule fail;
    fail.kind = CommandRule::Silence;
    // Two unanswered calls of command 85 are enough for the read to fail; the transfer is at fault
    // then and not the area.
    fail.times = 2;
    unit->script(85, fail);
    QVERIFY(upgradeVideoProcessor(h, unit));
    QVERIFY(h.waitFor([&] { return h.answerer.boxes.size() >= 2; }, 60000));
    const int failed = boxIndex(h, "Failed to read LUTs. Please try again.");
    QVERIFY(failed >= 0);
    QCOMPARE(h.answerer.boxes.at(failed).title, QStringLiteral("Flash Memory Status"));
    QVERIFY(h.statusLog().contains("Flash Memory Status - LUTs reading appears to have failed."));
    QVERIFY(!h.statusLog().contains("Applying default LUT files"));
    const QList<int> commands = unit->commands();
    QVERIFY(!commands.contains(80));
    QVERIFY(!commands.contains(81));
    QCOMPARE(unit->flash(LowTable, 0x10000) + unit->flash(LowBase, 0x10000), before);
    QVERIFY(!busyDialog(h.window.get())->isVisible());
}

void TestPresetSync::batchEndedEarlyChecksTheAreaOnce_data()
{
    QTest::addColumn<bool>("eraseRefused");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("the defaults are written") << false << "Successfully written LUTs.";
    QTest::newRow("the defaults are refused") << true << "Failed to write LUTs. Please try again.";
}

// A batch that writes the video processor and then fails at the USB driver ends with
// the unit still on its link. Its area, never written, is checked once and the defaults
// are written once, whether or not the unit takes them; the passes after that check
// nothing again.
void TestPresetSync::batchEndedEarlyChecksTheAreaOnce()
{
    QFETCH(bool, eraseRefused);
    QFETCH(QString, outcome);

    WindowHarness h;
    h.defaultLutFolder = makeDefaults(h.scope.path());
    SimUnit* unit = attach(h, ConsoleOnlyRx);
    unit->setRestartOnUpgradeEnd(true, 500);
    CommandRule refuse;
    refuse.kind = CommandRule::Status;
    refuse.status = 1;
    // Status 1 makes the USB driver's start fail, after the video processor has been written, and
    // so ends the batch early.
    unit->script(65, refuse);  // the USB driver's start
    if (eraseRefused) {
        // The unit doesn't answer the erase, so the write of the defaults fails and the area is
        // still without a header afterwards. This is the case where a check could most easily come
        // round again.
        CommandRule silence;
        silence.kind = CommandRule::Silence;
        unit->script(80, silence);
    }
    h.start();
    QVERIFY(unitShown(h));
    // Checks that came again would each open their boxes inside the last one's: the
    // third ends the road by taking the unit away, so that the boxes close.
    int checks = 0;
    QObject bound;
    // The worker reports from its own thread; the queued connection with bound as its context runs
    // the count in the test's thread. bound is declared after checks and h, so it goes first and
    // the connection ends before they do. ++checks is reached on begin reports alone, where
    // succeeded is false.
    connect(h.window->worker(), &PyloCommsThread::setFinished, &bound, [&](bool succeeded, qlonglong id) {
        if (!succeeded && quint64(id) == SettingRequestBits::PresetCheck && ++checks == 3)
            unit->unplug();
    }, Qt::QueuedConnection);

    // On this unit the console is the way to write.
    const QString fpga = h.scope.path() + QStringLiteral("/vp.rpd");
    const QString fx3 = h.scope.path() + QStringLiteral("/usb.img");
    writeFile(fpga, QByteArray(4096, 'v'));
    writeFile(fx3, QByteArray(3000, 'u'));
    QVERIFY(consoleLoad(h, QStringLiteral("loadfilefpga"), fpga));
    QVERIFY(consoleLoad(h, QStringLiteral("loadfilefx3"), fx3));
    QCOMPARE(h.answerer.boxes.takeFirst().text, QStringLiteral("FPGA File has loaded successfully!"));
    QCOMPARE(h.answerer.boxes.takeFirst().text, QStringLiteral("FX3 File has loaded successfully!"));
    Ui_updatesdialog* ui = h.window->form();
    for (int row : {int(UpgradeTable::VideoProcessorRow), int(UpgradeTable::UsbDriverRow)}) {
        QWidget* cell = ui->tableWidget->cellWidget(row, UpgradeTable::UpgradeColumn);
        QCheckBox* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
        QVERIFY(box && box->isEnabled());
        box->setChecked(true);
    }
    ui->upgradeBtn->click();
    QVERIFY(h.waitFor([&] { return boxIndex(h, outcome) >= 0; }, 60000));
    QCOMPARE(unit->receivedImage(ImageComponent::VideoProcessor), QByteArray(4096, 'v'));

    // Each pass of the link pings the unit; a check or a rebuild the passes bring again
    // ends the wait as soon as it shows.
    const auto areaReads = [&] {
        int reads = 0;
        unit->withPresetFlash([&](PresetFlash& flash) { reads = flash.readBegins(); });
        return reads;
    };
    const auto rebuilds = [&] { return h.statusLog().count("Applying default LUT files from directory: "); };
    // Cleared so that the pings, command 0, count from here. Four of them give the link several
    // passes in which a repeat could come; the other conditions end the wait early when one does,
    // and the comparisons below then fail.
    unit->clearLogs();
    QVERIFY(h.waitFor([&] {
        return unit->commands().count(0) >= 4 || areaReads() > 1 || rebuilds() > 1 || boxCount(h, outcome) > 1;
    }));
    QCOMPARE(checks, 1);
    QCOMPARE(areaReads(), 1);
    QCOMPARE(rebuilds(), 1);
    QCOMPARE(boxCount(h, outcome), 1);
    // Still plugged in: the cut at the third check was not used.
    QVERIFY(unit->isPlugged());
    if (!eraseRefused) {
        QCOMPARE(flashEntries(unit, LowTable).size(), 3);
        QCOMPARE(unit->flash(LowHeader, 2).toHex(), QByteArray("aa01"));
    }
}

QTEST_MAIN(TestPresetSync)
#include "tst_presetsync.moc"
