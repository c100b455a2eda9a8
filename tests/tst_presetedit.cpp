// The colour presets' window side: the preset edit dialog, the live LUT (browse, version
// gate, preset upload, file changes), the preset list editing and its table, with the
// real window and worker on a simulated unit.

#include "lutreader.h"
#include "presetflash.h"
#include "presetseditdialog.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QLineEdit>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace sim;

namespace {

constexpr quint32 SecondGenRx = 952u * 100000u + 5;
constexpr quint32 PresetEntrySpan17 = 19712;  // a 17-point preset's 19,652 bytes and padding

// A .cube text of n points per axis: out = in * gain, red fastest. Formatted into one
// buffer: a 33-point text is 36,000 rows, and a string a number under ASan's full
// allocation stacks made each row cost more than the test itself.
QByteArray cubeText(int n, float gain = 1.0f)
{
    QByteArray text = "LUT_3D_SIZE " + QByteArray::number(n) + "\n";
    text.reserve(text.size() + n * n * n * 27);
    char row[96];
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const int length = std::snprintf(row, sizeof row, "%.6f %.6f %.6f\n", double(gain * r / (n - 1)),
                                                 double(gain * g / (n - 1)), double(gain * b / (n - 1)));
                text.append(row, length);
            }
    return text;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What the reader makes of `path` at 17 points.
QByteArray packed17(const QString& path)
{
    QByteArray bytes(PresetDataCapacity, 0);
    quint8 fileSize = 0;
    int count = 0;
    if (!loadLutFile(path, 17, fileSize, count, reinterpret_cast<quint8*>(bytes.data())))
        return QByteArray();
    return bytes.left(count);
}

// The window on a second-generation receiver whose versions the test chooses.
struct PresetWindow {
    explicit PresetWindow(const QByteArray& controller = QByteArray("\x01\x06", 2),
                          const QByteArray& videoProcessor = QByteArray("\x02\x02\x00", 3), quint8 lutSize = 17)
    {
        unit = h.bus.addController(SecondGenRx);
        ControllerState state = unit->state();
        std::memcpy(state.controllerVersion, controller.constData(), 2);
        std::memcpy(state.videoProcessorVersion, videoProcessor.constData(), 3);
        state.lutSize = lutSize;
        unit->setState(state);
        h.answerer.onDialog = [this](QDialog* dialog) { answer(dialog); };
    }

    bool start()
    {
        h.start();
        busy = h.window->findChild<QProgressDialog*>();
        return h.waitFor([&] {
            return h.window->worker()->isConnected() && h.window->worker()->controllerVersion() != 0
                && h.window->worker()->videoProcessorVersion() != QByteArray(3, '\0');
        });
    }

    Ui_updatesdialog* ui() const { return h.window->form(); }
    QString path(const QString& name) const { return h.scope.path() + QLatin1Char('/') + name; }

    // Copies taken under the worker's mutex.
    QVector<Preset3DLUTStruct> presets() const
    {
        QMutexLocker lock(h.window->worker()->sharedMutex());
        return h.window->presetImage().presets;
    }
    QVector<PresetFlashEntry> entries() const
    {
        QMutexLocker lock(h.window->worker()->sharedMutex());
        return h.window->presetImage().entries;
    }
    quint32 nextOffset() const
    {
        QMutexLocker lock(h.window->worker()->sharedMutex());
        return h.window->presetImage().next - h.window->presetImage().base;
    }
    QByteArray uploadBuffer() const
    {
        QMutexLocker lock(h.window->worker()->sharedMutex());
        const LutUploadBuffer& buffer = *h.window->presetImage().uploadBuffer;
        // The length is not set before the first load.
        return QByteArray(reinterpret_cast<const char*>(buffer.packedLut),
                          int(std::min<quint32>(buffer.length, PresetDataCapacity)));
    }
    QStringList names() const
    {
        QStringList list;
        for (const Preset3DLUTStruct& p : presets())
            list << p.name;
        return list;
    }
    QStringList column(int c) const
    {
        QStringList texts;
        QTableWidget* table = ui()->editPresetsTableWidget;
        for (int row = 0; row < table->rowCount(); ++row)
            texts << (table->item(row, c) ? table->item(row, c)->text() : QStringLiteral("<none>"));
        return texts;
    }

    // Add with these files already chosen in the edit dialog, and a typed name.
    void add(const QStringList& files, const QString& typedName = QString())
    {
        h.window->presetsDialog()->lutFiles = files;
        editName = typedName;
        ui()->editPresetsAddBtn->click();
    }
    void select(int row) { ui()->editPresetsTableWidget->setCurrentCell(row, 0); }
    int count(const QString& logText) const { return h.statusLog().count(logText); }
    int uploadsRequested() const { return count(QStringLiteral("Upgrade Status - Uploading 3D LUT to")); }
    int uploadsAnswered() const
    {
        return count(QStringLiteral("LUT upload request succeeded")) + count(QStringLiteral("Failed to upload LUT"));
    }
    QFileSystemWatcher* watcher() const { return h.window->findChild<QFileSystemWatcher*>(); }

    void answer(QDialog* dialog)
    {
        if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
            fileFilters << files->nameFilters();
            if (chosen.isEmpty()) {
                dialog->reject();
                return;
            }
            files->selectFile(chosen.takeFirst());
            dialog->accept();
            return;
        }
        if (qobject_cast<PresetsEditDialog*>(dialog)) {
            if (!editName.isNull())
                dialog->findChild<QLineEdit*>(QStringLiteral("PresetNameLineEdit"))->setText(editName);
            dialog->findChild<QPushButton*>(editOk ? QStringLiteral("applyButton") : QStringLiteral("cancelButton"))
                ->click();
            return;
        }
        dialog->reject();
    }

    WindowHarness h;
    SimUnit* unit = nullptr;
    QProgressDialog* busy = nullptr;
    QStringList chosen;       // files the next file dialogs choose
    QStringList fileFilters;  // what they offered
    QString editName;         // typed into the edit dialog's name field (null: untouched)
    bool editOk = true;
};

// The edit dialog alone, its file dialogs answered; settings of the test's own.
struct EditDialog {
    EditDialog()
    {
        answerer.onDialog = [this](QDialog* dialog) {
            auto* files = qobject_cast<QFileDialog*>(dialog);
            if (files) {
                filters = files->nameFilters();
                startFolder = files->directory().absolutePath();
            }
            if (!files || chosen.isEmpty()) {
                dialog->reject();
                return;
            }
            files->selectFile(chosen.takeFirst());
            dialog->accept();
        };
    }
    QString path(const QString& name) const { return scope.path() + QLatin1Char('/') + name; }
    QLineEdit* nameEdit() { return dialog.findChild<QLineEdit*>(QStringLiteral("PresetNameLineEdit")); }
    void browse() { dialog.findChild<QPushButton*>(QStringLiteral("lutBrowsePushBtn"))->click(); }

    WindowTestScope scope;
    DialogAnswerer answerer;
    PresetsEditDialog dialog;
    QStringList chosen;  // one selection per file dialog: a path, or quoted paths
    QStringList filters;
    QString startFolder;
};

QString quoted(const QStringList& paths)
{
    QStringList names;
    for (const QString& p : paths)
        names << QLatin1Char('"') + p + QLatin1Char('"');
    return names.join(QLatin1Char(' '));
}

} // namespace

class TestPresetEdit : public QObject
{
    Q_OBJECT

private slots:
    void editDialogBrowse_data();
    void editDialogBrowse();
    void editDialogKeepsItsListAndFolder();
    void liveLutVersionGate_data();
    void liveLutVersionGate();
    void liveLutBrowseCancelledOrUnreadable();
    void presetUploadSendsTheSelectedPreset();
    void addShowsSizesAndNames();
    void addStopsAtTheModelLimit();
    void addStopsBeforeTheEntryTable();
    void deleteOfTheMiddlePreset();
    void moveThenAddKeepsBlocksApart();
    void buttonStates_data();
    void buttonStates();
    void linkLossResetsTheDisplay();
    void fileChangeDuringAnUploadWaitsForItsAnswer();
    void watchLostToARenameIsRenewed();
};

// Browsing names the preset after the first file unless the user typed a name; several
// files close the dialog at once.
void TestPresetEdit::editDialogBrowse_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("name up to the first dot") << QStringList{"Warm.Look.cube"} << QString() << QString("Warm") << false;
    QTest::newRow("typed name kept") << QStringList{"Warm.Look.cube"} << QString("Mine") << QString("Mine") << false;
    QTest::newRow("dot file, empty name") << QStringList{".cube"} << QString() << QString("") << false;
    QTest::newRow("long name cut at 16") << QStringList{"abcdefghijklmnopqrst"} << QString() << QString("abcdefghijklmnop")
                                         << false;
    QTest::newRow("three files accept at once") << QStringList{"one.cube", "two.3dl", "three.lut"} << QString()
                                                << QString("one") << true;
}

void TestPresetEdit::editDialogBrowse()
{
    QFETCH(QStringList, files);
    QFETCH(QString, typed);
    QFETCH(QString, name);
    QFETCH(bool, accepted);

    EditDialog d;
    QStringList paths;
    for (const QString& f : files) {
        paths << d.path(f);
        QVERIFY(writeFile(paths.last(), cubeText(2)));
    }
    d.dialog.setPresetName(QStringLiteral("Old"));
    if (!typed.isEmpty()) {
        d.nameEdit()->clear();
        QTest::keyClicks(d.nameEdit(), typed);
    }
    d.chosen << (paths.size() == 1 ? paths.first() : quoted(paths));
    d.dialog.setResult(QDialog::Rejected);
    d.browse();

    QCOMPARE(d.filters.value(0), QStringLiteral("LUT Files (*.dat *.3dl *.cube *.lut *.m3d *.mga)"));
    QCOMPARE(d.dialog.lutFiles, paths);
    QCOMPARE(d.dialog.lutFileName(), paths.first());
    QCOMPARE(d.dialog.presetName(), name);
    QCOMPARE(d.dialog.result() == QDialog::Accepted, accepted);
    // Setting the text clears the typed flag: the next browse names the field again.
    d.dialog.setPresetName(QStringLiteral("Set"));
    d.chosen << paths.first();
    d.browse();
    QCOMPARE(d.dialog.presetName(), name == QLatin1String("Mine") ? QStringLiteral("Warm") : name);
}

// A cancelled browse repeats the last choice; the folder is remembered across runs under
// its own key, apart from the window's package folder.
void TestPresetEdit::editDialogKeepsItsListAndFolder()
{
    EditDialog d;
    QDir().mkpath(d.path("looks"));
    const QStringList paths{d.path("looks/a.cube"), d.path("looks/b.cube")};
    for (const QString& p : paths)
        QVERIFY(writeFile(p, cubeText(2)));
    d.chosen << quoted(paths);
    d.browse();
    QCOMPARE(d.dialog.result(), int(QDialog::Accepted));

    d.dialog.clearFields();
    QCOMPARE(d.dialog.lutFiles, paths);
    d.dialog.setResult(QDialog::Rejected);
    d.browse();  // cancelled: the kept list again
    QCOMPARE(d.dialog.lutFileName(), paths.first());
    QCOMPARE(d.dialog.presetName(), QStringLiteral("a"));
    QCOMPARE(d.dialog.result(), int(QDialog::Accepted));
    QCOMPARE(d.startFolder, d.path("looks"));

    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    QCOMPARE(settings.value(QStringLiteral("Settings/PresetFileLocation")).toString(), d.path("looks"));
    QSettings window(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    QVERIFY(!window.contains(QStringLiteral("Settings/PresetFileLocation")));
    PresetsEditDialog later;  // the folder outlives the dialog
    QString folder;
    loadPresetFileLocation(folder);
    QCOMPARE(folder, d.path("looks"));
}

// The live LUT's gate compares versions as numbers: 1.10 is newer than 1.6.
void TestPresetEdit::liveLutVersionGate_data()
{
    QTest::addColumn<QByteArray>("controller");
    QTest::addColumn<QByteArray>("videoProcessor");
    QTest::addColumn<bool>("passes");

    QTest::newRow("1.6 and 2.2.0") << QByteArray("\x01\x06", 2) << QByteArray("\x02\x02\x00", 3) << true;
    QTest::newRow("1.10 passes") << QByteArray("\x01\x0A", 2) << QByteArray("\x02\x02\x00", 3) << true;
    QTest::newRow("2.0 and 2.2.1") << QByteArray("\x02\x00", 2) << QByteArray("\x02\x02\x01", 3) << true;
    QTest::newRow("2.10.0 passes") << QByteArray("\x01\x06", 2) << QByteArray("\x02\x0A\x00", 3) << true;
    QTest::newRow("controller 1.5") << QByteArray("\x01\x05", 2) << QByteArray("\x02\x02\x00", 3) << false;
    QTest::newRow("video processor 2.1.9") << QByteArray("\x01\x0A", 2) << QByteArray("\x02\x01\x09", 3) << false;
}

void TestPresetEdit::liveLutVersionGate()
{
    QFETCH(QByteArray, controller);
    QFETCH(QByteArray, videoProcessor);
    QFETCH(bool, passes);

    PresetWindow w(controller, videoProcessor);
    const QString lut = w.path("big33.cube");
    QVERIFY(writeFile(lut, cubeText(33, 0.5f)));
    QVERIFY(w.start());
    w.chosen << lut;
    w.ui()->loadLutBrowseBtn->click();

    QCOMPARE(w.fileFilters.value(0), QStringLiteral("LUT Files (*.dat *.3dl *.cube *.lut *.m3d *.mga)"));
    QCOMPARE(w.ui()->loadLutFilenameLineEdit->text(), lut);
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    QCOMPARE(settings.value(QStringLiteral("Settings/PackageFileLocation")).toString(), w.h.scope.path());
    if (!passes) {
        QCOMPARE(w.h.answerer.boxes.size(), 1);
        QCOMPARE(w.h.answerer.boxes.at(0).title, QStringLiteral("Flash Memory Status"));
        QCOMPARE(w.h.answerer.boxes.at(0).text,
                 QStringLiteral("Please update the controller and the video processor firmware to the latest version."));
        QCOMPARE(w.count("Flash Memory Status - Vantrel device firmware needs to be updated to the latest version.\n"), 1);
        QCOMPARE(w.watcher()->files(), QStringList());
        QVERIFY(!w.busy->isVisible());
        return;
    }
    // 33 points resampled to the unit's 17 before it goes.
    QCOMPARE(w.uploadBuffer().size(), 19652);
    QCOMPARE(w.uploadBuffer(), packed17(lut));
    QCOMPARE(w.watcher()->files(), QStringList{lut});
    QCOMPARE(w.busy->labelText(), QStringLiteral("Please wait.\nUploading 3D LUT to Vantrel device..."));
    QCOMPARE(w.busy->windowTitle(), QStringLiteral("Device Color Processing Operation"));
    QVERIFY(w.h.waitFor([&] { return w.uploadsAnswered() == 1; }));
    QCOMPARE(w.uploadsRequested(), 1);
}

// A cancelled browse only empties the file field; an unreadable file clears the buffer,
// says so and keeps the watched file.
void TestPresetEdit::liveLutBrowseCancelledOrUnreadable()
{
    PresetWindow w;
    const QString good = w.path("good.cube");
    const QString bad = w.path("notes.txt");
    QVERIFY(writeFile(good, cubeText(17)));
    QVERIFY(writeFile(bad, "not a LUT\n"));
    QVERIFY(w.start());
    w.chosen << good;
    w.ui()->loadLutBrowseBtn->click();
    QVERIFY(w.h.waitFor([&] { return w.uploadsAnswered() == 1; }));

    const int boxes = w.h.answerer.boxes.size();  // the upload's own answer, if any
    w.ui()->loadLutBrowseBtn->click();  // nothing chosen
    QCOMPARE(w.ui()->loadLutFilenameLineEdit->text(), QString());
    QCOMPARE(w.uploadBuffer(), packed17(good));
    QCOMPARE(w.watcher()->files(), QStringList{good});
    QCOMPARE(w.h.answerer.boxes.size(), boxes);

    w.chosen << bad;
    w.ui()->loadLutBrowseBtn->click();
    QCOMPARE(w.h.answerer.boxes.size(), boxes + 1);
    QCOMPARE(w.h.answerer.boxes.last().title, QStringLiteral("Load 3D LUT Browse Status"));
    QCOMPARE(w.h.answerer.boxes.last().text, QStringLiteral("Cannot parse the file!"));
    QCOMPARE(w.uploadBuffer().size(), 0);
    QCOMPARE(w.watcher()->files(), QStringList{good});
    QCOMPARE(w.ui()->loadLutFilenameLineEdit->text(), bad);
    QCOMPARE(w.uploadsRequested(), 1);
}

// Apply to Video sends the selected preset's data and shows its name.
void TestPresetEdit::presetUploadSendsTheSelectedPreset()
{
    PresetWindow w;
    const QStringList files{w.path("a.cube"), w.path("b.cube")};
    QVERIFY(writeFile(files.at(0), cubeText(9, 0.25f)));
    QVERIFY(writeFile(files.at(1), cubeText(5, 0.75f)));
    QVERIFY(w.start());
    w.add(files);
    QCOMPARE(w.names(), (QStringList{"a", "b"}));
    w.h.window->setPresetButtonState(updatesdialog::PresetButtonState::Edit);
    QVERIFY(w.ui()->loadLutUploadBtn->isEnabled());

    w.select(1);
    w.ui()->loadLutUploadBtn->click();
    QCOMPARE(w.uploadBuffer(), packed17(files.at(1)));
    QCOMPARE(w.ui()->loadLutFilenameLineEdit->text(), QStringLiteral("b"));
    QCOMPARE(w.busy->labelText(), QStringLiteral("Please wait.\nUploading 3D LUT to Vantrel device..."));
    QVERIFY(w.h.waitFor([&] { return w.uploadsAnswered() == 1; }));
    QCOMPARE(w.watcher()->files(), QStringList());  // a preset upload watches nothing
}

// Add: one preset per file, the typed name for the first only, the Size column showing
// a resampled file, offsets handed out in order.
void TestPresetEdit::addShowsSizesAndNames()
{
    PresetWindow w;
    const QStringList files{w.path("big.cube"), w.path("b.cube")};
    QVERIFY(writeFile(files.at(0), cubeText(33)));
    QVERIFY(writeFile(files.at(1), cubeText(17, 0.5f)));
    QVERIFY(w.start());
    w.add(files, QStringLiteral("Warm"));

    QCOMPARE(w.names(), (QStringList{"Warm", "b"}));
    QCOMPARE(w.column(0), (QStringList{"Warm", "b"}));
    QCOMPARE(w.column(1), (QStringList{"3D LUT", "3D LUT"}));
    QCOMPARE(w.column(2), (QStringList{"33x33x33->17x17x17", "17x17x17"}));
    QCOMPARE(w.ui()->editPresetsTableWidget->item(0, 2)->textAlignment(), 132);
    const QFont header = w.ui()->editPresetsTableWidget->horizontalHeader()->font();
    QVERIFY(header.bold() && header.italic());
    const QVector<PresetFlashEntry> entries = w.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).dataOffset, 0u);
    QCOMPARE(entries.at(1).dataOffset, PresetEntrySpan17);
    QCOMPARE(entries.at(1).slotIndex, quint8(1));
    QCOMPARE(entries.at(1).dataLength, 19652u);
    QCOMPARE(w.presets().at(1).data.left(19652), packed17(files.at(1)));
    QCOMPARE(w.nextOffset(), 2 * PresetEntrySpan17);
    QVERIFY(w.h.window->presetsEdited());
    QCOMPARE(w.count("Lut file read correctly!\n"), 2);
    QCOMPARE(w.count("Device Color Processing - Adding preset.\n"), 1);
    QCOMPARE(w.h.window->presetsDialog()->presetName(), QString());
}

// 16 presets on a model that is not a library model: the files past the limit are
// dropped from the dialog's list, then Add refuses.
void TestPresetEdit::addStopsAtTheModelLimit()
{
    PresetWindow w;
    QStringList files;
    for (int i = 0; i < 14; ++i) {
        files << w.path(QStringLiteral("p%1.cube").arg(i));
        QVERIFY(writeFile(files.last(), cubeText(2, 1.0f - i / 32.0f)));
    }
    QVERIFY(w.start());
    w.add(files);
    QCOMPARE(w.presets().size(), 14);

    w.add(QStringList{files.at(0), files.at(1), files.at(2)});
    QCOMPARE(w.h.window->presetsDialog()->lutFiles, (QStringList{files.at(0), files.at(1)}));
    QCOMPARE(w.presets().size(), 16);
    QCOMPARE(w.entries().at(15).slotIndex, quint8(15));
    QCOMPARE(w.ui()->editPresetsTableWidget->rowCount(), 16);
    QVERIFY(w.h.answerer.boxes.isEmpty());

    w.add(QStringList{files.at(3)});
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.answerer.boxes.at(0).kind, QStringLiteral("warning"));
    QCOMPARE(w.h.answerer.boxes.at(0).title, QStringLiteral("Preset Add Status"));
    QCOMPARE(w.h.answerer.boxes.at(0).text, QStringLiteral("Error - Can't add more Presets.\nMax Limit Reached!"));
    QCOMPARE(w.presets().size(), 16);
}

// At the unit's largest LUT size only ten blocks fit below the entry table (5,046,272
// bytes, 470,784 each): Add stops there, before the model's limit of 16.
void TestPresetEdit::addStopsBeforeTheEntryTable()
{
    PresetWindow w(QByteArray("\x01\x06", 2), QByteArray("\x02\x02\x00", 3), 49);
    QStringList files;
    for (int i = 0; i < 12; ++i) {
        files << w.path(QStringLiteral("p%1.cube").arg(i));
        QVERIFY(writeFile(files.last(), cubeText(2)));
    }
    QVERIFY(w.start());
    QVERIFY(w.h.waitFor([&] {
        QMutexLocker lock(w.h.window->worker()->sharedMutex());
        return w.h.window->presetImage().presetLutSize == 49;
    }));
    w.add(files);
    QCOMPARE(w.presets().size(), 10);
    const QVector<PresetFlashEntry> entries = w.entries();
    const quint32 table = 0x7F0000 - 0x320000;
    QVERIFY(entries.last().dataOffset + entries.last().dataLength <= table);
    QCOMPARE(w.h.window->presetsDialog()->lutFiles.size(), 10);

    w.add(QStringList{files.at(0)});
    QCOMPARE(w.h.answerer.boxes.size(), 1);
    QCOMPARE(w.h.answerer.boxes.at(0).text, QStringLiteral("Error - Can't add more Presets.\nMax Limit Reached!"));
    QCOMPARE(w.presets().size(), 10);
}

// Delete of the middle of three: the last takes over its data place, next free address
// at the old place of the last.
void TestPresetEdit::deleteOfTheMiddlePreset()
{
    PresetWindow w;
    const QStringList files{w.path("a.cube"), w.path("b.cube"), w.path("c.cube")};
    for (int i = 0; i < 3; ++i)
        QVERIFY(writeFile(files.at(i), cubeText(3, 0.3f * (i + 1))));
    QVERIFY(w.start());
    w.add(files);
    QCOMPARE(w.nextOffset(), 3 * PresetEntrySpan17);

    w.select(1);
    w.ui()->editPresetsDeleteBtn->click();
    QCOMPARE(w.names(), (QStringList{"a", "c"}));
    QCOMPARE(w.column(0), (QStringList{"a", "c"}));
    const QVector<PresetFlashEntry> entries = w.entries();
    QCOMPARE(entries.at(0).dataOffset, 0u);
    QCOMPARE(entries.at(1).dataOffset, PresetEntrySpan17);
    QCOMPARE(entries.at(1).slotIndex, quint8(1));
    QCOMPARE(w.presets().at(1).slotIndex, quint8(1));
    QCOMPARE(entries.at(1).entrySum, entryChecksum(entries.at(1)));
    QCOMPARE(w.presets().at(1).data.left(19652), packed17(files.at(2)));
    QCOMPARE(w.nextOffset(), 2 * PresetEntrySpan17);
    QVERIFY(w.h.window->presetsEdited());
}

// After a move the last preset need not hold the highest block; new data still goes
// clear of every block in use.
void TestPresetEdit::moveThenAddKeepsBlocksApart()
{
    PresetWindow w;
    QStringList files;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        files << w.path(QLatin1String(name) + QStringLiteral(".cube"));
        QVERIFY(writeFile(files.last(), cubeText(3, 0.2f * files.size())));
    }
    QVERIFY(w.start());
    w.add(files.mid(0, 3));

    w.select(2);
    w.ui()->editPresetsUpBtn->click();  // a, c, b
    QCOMPARE(w.names(), (QStringList{"a", "c", "b"}));
    QCOMPARE(w.column(0), (QStringList{"a", "c", "b"}));
    QCOMPARE(w.ui()->editPresetsTableWidget->currentRow(), 1);
    QCOMPARE(w.entries().at(1).dataOffset, 2 * PresetEntrySpan17);  // each keeps its place
    QCOMPARE(w.entries().at(1).slotIndex, quint8(1));
    w.ui()->editPresetsDeleteBtn->click();  // c: b takes its place, the next address drops below b's old one
    QCOMPARE(w.names(), (QStringList{"a", "b"}));
    w.add(files.mid(3, 2));

    QCOMPARE(w.names(), (QStringList{"a", "b", "d", "e"}));
    const QVector<PresetFlashEntry> entries = w.entries();
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries.at(i).slotIndex, quint8(i));
        for (int j = i + 1; j < entries.size(); ++j) {
            const quint32 a = entries.at(i).dataOffset, b = entries.at(j).dataOffset;
            QVERIFY2(a + PresetEntrySpan17 <= b || b + PresetEntrySpan17 <= a,
                     qPrintable(QStringLiteral("blocks %1 and %2 overlap").arg(i).arg(j)));
        }
    }
}

// The ten preset buttons in their four states; On, Off and Split come back with the first.
void TestPresetEdit::buttonStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("withPreset");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("uploadEnabled");

    const QStringList edit{"editPresetsUpBtn",    "editPresetsDownBtn", "editPresetsAddBtn",
                           "editPresetsModifyBtn", "editPresetsDeleteBtn", "editPresetsLoadBtn",
                           "editPresetsApplyBtn", "editPresetsResetBtn", "loadLutUploadBtn"};
    QTest::newRow("edit with a preset") << int(updatesdialog::PresetButtonState::Edit) << true << edit << true;
    QTest::newRow("edit without") << int(updatesdialog::PresetButtonState::Edit) << false << edit << false;
    QTest::newRow("sync") << int(updatesdialog::PresetButtonState::Sync) << true << QStringList{"editPresetsSyncBtn"}
                          << false;
    QTest::newRow("reset only") << int(updatesdialog::PresetButtonState::ResetOnly) << true
                                << QStringList{"editPresetsResetBtn"} << false;
}

void TestPresetEdit::buttonStates()
{
    QFETCH(int, state);
    QFETCH(bool, withPreset);
    QFETCH(QStringList, shown);
    QFETCH(bool, uploadEnabled);

    PresetWindow w;
    const QString file = w.path("a.cube");
    QVERIFY(writeFile(file, cubeText(2)));
    QVERIFY(w.start());
    QWidget* box = w.ui()->editPresetsGroupBox;
    const QStringList all{"editPresetsUpBtn",     "editPresetsDownBtn",  "editPresetsAddBtn", "editPresetsModifyBtn",
                          "editPresetsDeleteBtn", "editPresetsLoadBtn",  "editPresetsApplyBtn", "editPresetsSyncBtn",
                          "editPresetsResetBtn",  "loadLutUploadBtn"};
    auto visible = [&] {
        QStringList names;
        for (const QString& name : all)
            if (box->findChild<QPushButton*>(name)->isVisibleTo(box))
                names << name;
        return names;
    };
    QCOMPARE(visible(), QStringList{"editPresetsSyncBtn"});  // as constructed
    if (withPreset)
        w.add({file});
    w.ui()->loadLutUploadBtn->setEnabled(!uploadEnabled);

    w.h.window->setPresetButtonState(updatesdialog::PresetButtonState(state));
    QCOMPARE(visible(), shown);
    QCOMPARE(w.ui()->loadLutUploadBtn->isEnabled(), uploadEnabled);

    w.ui()->loadLutOnBtn->hide();
    w.h.window->setPresetButtonState(updatesdialog::PresetButtonState::Initial);
    QCOMPARE(visible(), QStringList{"editPresetsSyncBtn"});
    QVERIFY(w.ui()->loadLutOnBtn->isVisibleTo(w.ui()->controlLutGroupBox));
}

// A lost link empties the table and drops the edited mark; the presets stay in the image.
void TestPresetEdit::linkLossResetsTheDisplay()
{
    PresetWindow w;
    const QStringList files{w.path("a.cube"), w.path("b.cube")};
    for (const QString& f : files)
        QVERIFY(writeFile(f, cubeText(2)));
    QVERIFY(w.start());
    w.add(files);
    w.h.window->setPresetButtonState(updatesdialog::PresetButtonState::Edit);
    QCOMPARE(w.ui()->editPresetsTableWidget->rowCount(), 2);
    QVERIFY(w.h.window->presetsEdited());

    w.unit->unplug();
    QVERIFY(w.h.waitFor([&] { return w.ui()->editPresetsTableWidget->rowCount() == 0; }, 60000));
    QVERIFY(w.count("Connection Status - Disconnected from Vantrel device.\n") >= 1);
    QVERIFY(!w.h.window->presetsEdited());
    QVERIFY(w.ui()->editPresetsSyncBtn->isVisibleTo(w.ui()->editPresetsGroupBox));
    QVERIFY(!w.ui()->editPresetsAddBtn->isVisibleTo(w.ui()->editPresetsGroupBox));
    QCOMPARE(w.names(), (QStringList{"a", "b"}));
}

// A change of the watched file while its upload is with the worker leaves the buffer
// alone and goes out once that upload is answered.
void TestPresetEdit::fileChangeDuringAnUploadWaitsForItsAnswer()
{
    PresetWindow w;
    const QString lut = w.path("live.cube");
    const QString second = w.path("second.cube");
    QVERIFY(writeFile(lut, cubeText(9, 0.5f)));
    QVERIFY(writeFile(second, cubeText(9, 0.9f)));
    const QByteArray first = packed17(lut);
    const QByteArray changed = packed17(second);
    QVERIFY(first != changed);
    QVERIFY(w.start());
    w.watcher()->blockSignals(true);  // as with the auto-load box unticked: only this test reports the change

    w.chosen << lut;
    w.ui()->loadLutBrowseBtn->click();
    // The answer is queued to this thread, so the upload is still open here.
    QVERIFY(writeFile(lut, cubeText(9, 0.9f)));
    QVERIFY(QMetaObject::invokeMethod(w.h.window.get(), "LUTFileChanged", Qt::DirectConnection, Q_ARG(QString, lut)));
    QCOMPARE(w.uploadBuffer(), first);

    QVERIFY(w.h.waitFor([&] { return w.uploadsAnswered() == 2; }));
    QCOMPARE(w.uploadsRequested(), 2);
    QCOMPARE(w.uploadBuffer(), changed);
    QCOMPARE(w.busy->labelText(),
             QStringLiteral("Please wait.\nChange in 3D LUT file detected.\nUploading to Vantrel device..."));
    QVERIFY(!w.busy->isVisible());
}

// Editors save by writing a new file and renaming it over the old: each such save
// re-uploads, also the second.
void TestPresetEdit::watchLostToARenameIsRenewed()
{
    PresetWindow w;
    const QString lut = w.path("live.cube");
    QVERIFY(writeFile(lut, cubeText(5, 0.5f)));
    QVERIFY(w.start());
    w.ui()->loadLutUploadCheckBox->setChecked(true);
    w.watcher()->blockSignals(false);  // what the next device-information refresh does with the box ticked
    w.chosen << lut;
    w.ui()->loadLutBrowseBtn->click();
    QVERIFY(w.h.waitFor([&] { return w.uploadsAnswered() == 1; }));

    for (int save = 1; save <= 2; ++save) {
        const QString temporary = w.path(QStringLiteral("saving%1.cube").arg(save));
        QVERIFY(writeFile(temporary, cubeText(5, 0.5f + 0.2f * save)));
        const QByteArray saved = packed17(temporary);
        const int before = w.uploadsAnswered();
        QCOMPARE(std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(lut).constData()), 0);
        QVERIFY2(w.h.waitFor([&] { return w.uploadsAnswered() > before && w.uploadBuffer() == saved; }),
                 qPrintable(QStringLiteral("save %1").arg(save)));
        QCOMPARE(w.watcher()->files(), QStringList{lut});
    }
}

QTEST_MAIN(TestPresetEdit)
#include "tst_presetedit.moc"
