// The display name, quality and broadcast dialogs, headless: their forms, what a
// unit's value shows and what OK hands back.

#include "apihighqualitymodedialog.h"
#include "highqualitymodedialog.h"
#include "osdnamedialog.h"
#include "uplinkmodedialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// The kind strings are the ones the data tables use. "name" has no test of its own and reaches the
// last return, as would any unknown or misspelled kind. modeLists() casts the result back to its
// concrete class by the same strings, so a kind must keep its class in both places.
std::unique_ptr<QDialog> makeDialog(const QString& kind)
{
    if (kind == "quality")
        return std::make_unique<highqualitymodedialog>();
    if (kind == "apiquality")
        return std::make_unique<apihighqualitymodedialog>();
    if (kind == "broadcast")
        return std::make_unique<uplinkmodedialog>();
    return std::make_unique<osdnamedialog>();
}

// Collects the texts in list order, so one comparison checks the wording, the order and the number
// of entries.
QStringList entries(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, so both names
// have to change together.
class TestModeDialogs : public QObject
{
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
    void buttonsAcceptAndReject_data();
    void buttonsAcceptAndReject();
    void modeLists_data();
    void modeLists();
    void nameField_data();
    void nameField();
};

void TestModeDialogs::forms_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    // Object name of the combo box. An empty one marks the dialog that has a line edit instead and
    // sends forms() down its other branch.
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("okText");
    QTest::addColumn<QString>("cancelText");

    QTest::newRow("quality") << "quality" << "Form" << QSize(405, 248) << "highQualityModeComboBox"
                             << QStringList{"Off", "On"} << "OK" << "Cancel";
    QTest::newRow("api quality") << "apiquality" << "Quality Mode Selection" << QSize(453, 275)
                                 << "apihighQualityModeComboBox"
                                 << QStringList{"Maximum Range", "Balanced", "Maximum Quality"} << "OK"
                                 << "Cancel";
    QTest::newRow("broadcast") << "broadcast" << "Broadcast Mode Selection" << QSize(385, 300)
                               << "uplinkModeComboBox" << QStringList{"Off", "On"} << "OK" << "Cancel";
    QTest::newRow("name") << "name" << "OSD Name Selection" << QSize(300, 192) << QString() << QStringList()
                          << "Ok" << "Cancel";
}

// Widgets are looked up by object name, so renaming one in a form breaks its row here.
void TestModeDialogs::forms()
{
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(QString, list);
    QFETCH(QStringList, items);
    QFETCH(QString, okText);
    QFETCH(QString, cancelText);

    const std::unique_ptr<QDialog> dialog = makeDialog(kind);
    QCOMPARE(dialog->windowTitle(), title);
    // The dialog is not shown in this test, so this is the size it was built with, not one a
    // window system has adjusted.
    QCOMPARE(dialog->size(), size);
    // None of them is fixed.
    QVERIFY(dialog->minimumSize() != dialog->maximumSize());
    QCOMPARE(dialog->findChild<QPushButton*>("applyButton")->text(), okText);
    QCOMPARE(dialog->findChild<QPushButton*>("closeButton")->text(), cancelText);

    if (list.isEmpty()) {
        const auto* edit = dialog->findChild<QLineEdit*>("TxOsdNameLineEdit");
        QVERIFY(edit);
        // The limit counts characters, not bytes. Nine ASCII letters plus a closing zero fill the
        // ten-byte field; longer encodings are covered by nameField().
        QCOMPARE(edit->maxLength(), 9);
        QVERIFY(edit->isClearButtonEnabled());
        QCOMPARE(dialog->findChild<QLabel*>("TxOsdlabel")->text(), QString("OSD Name"));
        QVERIFY(dialog->findChild<QLabel*>("warningLabel")->text().contains(
            "re-pair the units in order to get the updated TX name on the RX."));
        return;
    }
    const auto* box = dialog->findChild<QComboBox*>(list);
    QVERIFY(box);
    QCOMPARE(entries(box), items);
    QCOMPARE(box->currentIndex(), 0);
    QCOMPARE(box->parentWidget()->objectName(), QString("AreaGroupBox"));
}

void TestModeDialogs::buttonsAcceptAndReject_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    // Two rows for each kind, eight in all, tagged for example "quality ok" and "quality cancel".
    for (const char* kind : {"quality", "apiquality", "broadcast", "name"}) {
        QTest::addRow("%s ok", kind) << kind << "applyButton" << int(QDialog::Accepted);
        QTest::addRow("%s cancel", kind) << kind << "closeButton" << int(QDialog::Rejected);
    }
}

void TestModeDialogs::buttonsAcceptAndReject()
{
    QFETCH(QString, kind);
    QFETCH(QString, button);
    QFETCH(int, result);

    const std::unique_ptr<QDialog> dialog = makeDialog(kind);
    // The spy has to be connected before the click, or the signal would be missed.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    // open() returns at once, whereas exec() would wait for the dialog to close and the click
    // below would not be reached.
    dialog->open();
    QVERIFY(dialog->isVisible());
    dialog->findChild<QPushButton*>(button)->click();
    // Exactly one: a button wired up twice, or not at all, fails here.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), result);
    QVERIFY(!dialog->isVisible());
}

void TestModeDialogs::modeLists_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("unitValue");
    // A choice of 0 or more is made after the unit's value is set, as a user would do it.
    QTest::addColumn<int>("choose");  // -1: OK without touching the list
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("handedBack");

    // 7 lies beyond the three entries, so the list falls back to index 0, and that is what OK
    // returns, not the 7.
    QTest::newRow("api quality 7 opens on the first") << "apiquality" << 7 << -1 << "Maximum Range" << 0;
    QTest::newRow("api quality 2") << "apiquality" << 2 << -1 << "Maximum Quality" << 2;
    QTest::newRow("api quality, Balanced chosen") << "apiquality" << 0 << 1 << "Balanced" << 1;
    QTest::newRow("quality 2 opens on Off") << "quality" << 2 << -1 << "Off" << 0;
    QTest::newRow("quality 1") << "quality" << 1 << -1 << "On" << 1;
    QTest::newRow("quality, On chosen") << "quality" << 0 << 1 << "On" << 1;
    // Unlike the quality lists, broadcast does not fall back to the first entry: 2 leaves the list
    // without a selection, yet still reads back as on.
    QTest::newRow("broadcast 2 shows nothing, counts as on") << "broadcast" << 2 << -1 << QString() << 1;
    QTest::newRow("broadcast 255") << "broadcast" << 255 << -1 << QString() << 1;
    QTest::newRow("broadcast 0") << "broadcast" << 0 << -1 << "Off" << 0;
    QTest::newRow("broadcast 1") << "broadcast" << 1 << -1 << "On" << 1;
    // An explicit choice replaces the unknown value, so the result turns from on to off.
    QTest::newRow("broadcast 2, Off chosen") << "broadcast" << 2 << 0 << "Off" << 0;
}

void TestModeDialogs::modeLists()
{
    QFETCH(QString, kind);
    QFETCH(int, unitValue);
    QFETCH(int, choose);
    QFETCH(QString, shown);
    QFETCH(int, handedBack);

    const std::unique_ptr<QDialog> dialog = makeDialog(kind);
    const quint8 value = quint8(unitValue);
    // Searched by type alone, because the object name of the list differs from dialog to dialog.
    auto* box = dialog->findChild<QComboBox*>();
    QVERIFY(box);
    box->setCurrentIndex(1);  // a previous run's choice must not survive the unit's value

    // No row expects -2, so a branch that forgot to set it would fail the last comparison.
    int got = -2;
    if (kind == "quality") {
        auto* d = static_cast<highqualitymodedialog*>(dialog.get());
        d->setHighQualityMode(value);
        if (choose >= 0)
            box->setCurrentIndex(choose);
        QCOMPARE(box->currentText(), shown);
        got = d->highQualityMode();
    } else if (kind == "apiquality") {
        auto* d = static_cast<apihighqualitymodedialog*>(dialog.get());
        d->setQualityMode(value);
        if (choose >= 0)
            box->setCurrentIndex(choose);
        QCOMPARE(box->currentText(), shown);
        got = d->qualityMode();
    } else {
        auto* d = static_cast<uplinkmodedialog*>(dialog.get());
        d->setBroadcastMode(value);
        if (choose >= 0)
            box->setCurrentIndex(choose);
        QCOMPARE(box->currentText(), shown);
        // Empty text alone could also come from a blank entry; a negative index shows that nothing
        // is selected.
        QCOMPARE(box->currentIndex() < 0, shown.isEmpty());
        got = d->isBroadcastMode() ? 1 : 0;
    }
    QCOMPARE(got, handedBack);
}

// Lengths are given explicitly wherever a literal holds zeros, since QByteArray would otherwise
// stop at the first one.
void TestModeDialogs::nameField_data()
{
    QTest::addColumn<QByteArray>("unitName");  // the worker's buffer, exactly as many bytes
    // The 30-byte row raises this to 40, so that all 30 letters fit and any of the ten Z bytes
    // read after them would show.
    QTest::addColumn<int>("maxLength");        // 0: the form's own
    QTest::addColumn<bool>("retype");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("field");

    const QByteArray zeros(10, '\0');
    // The unused five bytes must be zeros, with nothing left of the longer old name.
    QTest::newRow("five letters over a longer name")
        << QByteArray("LONGERNAME\0", 11) << 0 << true << "HELLO" << "HELLO"
        << QByteArray("HELLO\0\0\0\0\0", 10);
    // Nine of these take 18 bytes. Four make 8 and a fifth would need 10, one more than the nine
    // available, so four are kept and two zeros follow.
    QTest::newRow("nine two-byte characters keep whole ones")
        << QByteArray("OLD\0", 4) << 0 << true << QString(9, QChar(0xE9)) << QString(9, QChar(0xE9))
        << QByteArray(QString(4, QChar(0xE9)).toUtf8() + QByteArray(2, '\0'));
    // Seven letters plus four bytes make 11, so the last character is dropped whole rather than
    // split. The line edit still shows it, because it counts as two and 7 + 2 is within nine.
    QTest::newRow("a four-byte character past the ninth byte")
        << QByteArray("OLD\0", 4) << 0 << true << QString::fromUtf8("abcdefg\xF0\x9F\x98\x80")
        << QString::fromUtf8("abcdefg\xF0\x9F\x98\x80") << QByteArray("abcdefg\0\0\0", 10);
    // 3 x 3 bytes is exactly nine, so nothing is cut and the tenth byte is the closing zero.
    QTest::newRow("three three-byte characters fill nine bytes")
        << QByteArray("OLD\0", 4) << 0 << true << QString::fromUtf8("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")
        << QString::fromUtf8("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")
        << QByteArray("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\0", 10);
    QTest::newRow("a long unit name opens on its first nine")
        << QByteArray("CAMERA ONE LEFT\0", 16) << 0 << false << QString() << "CAMERA ON"
        << QByteArray("CAMERA ON\0", 10);
    QTest::newRow("a two-byte name as read") << QByteArray("K\xC3\xB6ln\0", 6) << 0 << false << QString()
                                             << QString::fromUtf8("K\xC3\xB6ln") << QByteArray("K\xC3\xB6ln\0\0\0\0\0", 10);
    // 30 bytes and no terminating zero: nothing past the buffer is read.
    QTest::newRow("thirty bytes without a zero")
        << QByteArray(30, 'A') << 40 << false << QString() << QString(30, 'A') << QByteArray(9, 'A') + '\0';
    QTest::newRow("empty name") << QByteArray(30, '\0') << 0 << false << QString() << QString() << zeros;
    // A default-constructed QByteArray is null, which nameField() turns into a null pointer; the
    // row above is empty but not null.
    QTest::newRow("no name at all") << QByteArray() << 0 << false << QString() << QString() << zeros;
    QTest::newRow("cleared name") << QByteArray("CAM 1\0", 6) << 0 << true << QString() << QString() << zeros;
}

void TestModeDialogs::nameField()
{
    QFETCH(QByteArray, unitName);
    QFETCH(int, maxLength);
    QFETCH(bool, retype);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QByteArray, field);

    osdnamedialog dialog;
    auto* edit = dialog.findChild<QLineEdit*>("TxOsdNameLineEdit");
    // Set before the name, because the line edit cuts text to the limit in force when it arrives.
    if (maxLength)
        dialog.setNameMaxLength(maxLength);
    // Gives the null case something to clear, as that branch does not set the text itself.
    edit->setText("STALE");

    if (unitName.isNull()) {
        dialog.setOsdName(nullptr);
    } else {
        // Once with non-zero bytes running on past the name, once with exactly its bytes
        // so that a read past them is caught by the sanitizer.
        const QByteArray runOn = unitName + QByteArray(10, 'Z') + '\0';
        const int size = unitName.size();
        // QByteArray keeps an extra zero behind its data, which would hide a read one byte too
        // far; this array ends at the last byte of the name.
        std::unique_ptr<char[]> exact(new char[size_t(size)]);
        std::memcpy(exact.get(), unitName.constData(), size_t(size));
        for (const char* name : {runOn.constData(), static_cast<const char*>(exact.get())}) {
            // Reset for each pass, so the second cannot succeed on text left by the first.
            edit->setText("STALE");
            dialog.setOsdName(name);
            if (!retype)
                QCOMPARE(edit->text(), shown);
        }
    }
    // Replaces the name through the widget, so its length limit applies. With an empty typed text
    // only the deletion remains, which is the cleared-name case.
    if (retype) {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        edit->insert(typed);
    }
    QCOMPARE(edit->text(), shown);

    char buffer[30];
    // A non-zero fill shows that osdName() writes the padding zeros itself and makes any write
    // after the tenth byte visible.
    std::memset(buffer, 0x55, sizeof buffer);
    dialog.osdName(buffer);
    // The explicit length keeps the zeros in the comparison: HELLO has to be followed by five of
    // them.
    QCOMPARE(QByteArray(buffer, 10), field);
    // Only the 10-byte field is written.
    QCOMPARE(QByteArray(buffer + 10, 20), QByteArray(20, char(0x55)));
}

QTEST_MAIN(TestModeDialogs)
#include "tst_modedialogs.moc"
