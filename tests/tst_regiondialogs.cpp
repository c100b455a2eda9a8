// Headless checks of the region, fan mode and audio phase dialogs: what a
// pushed value shows, what the dialog hands back, and when OK may be pressed.
#include "apiconfiguration.h"
#include "audiophasecontroldialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "ostraconfiguration.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>

#include <memory>

namespace {

// Builds a dialog from the kind string that the data rows carry. The callers use the result
// without a null check, so a row's kind must match one of these five names exactly, capitals
// included. A new dialog needs a branch here, one in listName, and for pushedValue one in each of
// its two lambdas.
std::unique_ptr<QDialog> makeDialog(const QString& kind)
{
    if (kind == "Configuration")
        return std::make_unique<Configuration>();
    if (kind == "apiconfiguration")
        return std::make_unique<apiconfiguration>();
    if (kind == "ostraconfiguration")
        return std::make_unique<ostraconfiguration>();
    if (kind == "FanControlDialog")
        return std::make_unique<FanControlDialog>();
    if (kind == "AudioPhaseControlDialog")
        return std::make_unique<AudioPhaseControlDialog>();
    return nullptr;
}

// The one list whose entry decides the dialog's value.
QString listName(const QString& kind)
{
    // A kind that matches none of the tests below gets the audio phase list's name rather than an
    // error, so a misspelt kind shows up later as a list that can't be found.
    if (kind == "Configuration")
        return "countryComboBox";
    if (kind == "apiconfiguration")
        return "apiCountryComboBox";
    if (kind == "ostraconfiguration")
        return "ostraCountryComboBox";
    if (kind == "FanControlDialog")
        return "fanCtrlComboBox";
    return "audioPhaseCtrlComboBox";
}

// Collects the item texts in list order, so comparing two results checks wording, order and count
// at once.
QStringList entries(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// The order matters: forms compares it entry by entry, and pushedValue_data expects its codes at
// the same positions, such as 20 at index 2, Canada.
const QStringList sixRegions = {"USA", "Europe", "Canada", "Japan Indoors", "Japan Outdoors", "Australia"};

} // namespace

// Qt Test runs each private slot as a test and calls it once per row of the slot with the same
// name plus _data. Every test builds its own dialog, so no state passes from one row to the next.
class TestRegionDialogs : public QObject
{
    Q_OBJECT

private slots:
    void configurationShowsCode_data();
    void configurationShowsCode();
    void configurationCountryPick();
    void pushedValue_data();
    void pushedValue();
    void forms_data();
    void forms();
    void buttons_data();
    void buttons();
};

void TestRegionDialogs::configurationShowsCode_data()
{
    // A code pushed first, to give the dialog a state to move away from; -1 means none is pushed.
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("indoor");
    QTest::addColumn<bool>("indoorShown");
    QTest::addColumn<int>("boxHeight");
    QTest::addColumn<int>("region");

    QTest::newRow("Japan outdoor") << -1 << 7 << "Japan" << "Outdoor" << true << 91 << 7;
    // Starting from outdoor means Indoor has to come from code 2 and can't simply be the list's
    // initial entry.
    QTest::newRow("Japan indoor after outdoor") << 7 << 2 << "Japan" << "Indoor" << true << 91 << 2;
    // Pushing a listed code also puts the indoor list back to Indoor, even though that list is
    // then hidden.
    QTest::newRow("USA after Japan outdoor") << 7 << 4 << "USA" << "Indoor" << false << 61 << 4;
    QTest::newRow("Europe") << -1 << 3 << "Europe" << "Indoor" << false << 61 << 3;
    // A code outside the four keeps the last choice; only the box follows it.
    QTest::newRow("China keeps Japan outdoor") << 7 << 5 << "Japan" << "Outdoor" << true << 61 << 7;
    // Code 10 belongs to the six-entry dialogs; here it leaves Europe selected, so region() still
    // gives 3.
    QTest::newRow("new USA code keeps Europe") << 3 << 10 << "Europe" << "Indoor" << false << 61 << 3;
}

void TestRegionDialogs::configurationShowsCode()
{
    QFETCH(int, before);
    QFETCH(int, code);
    QFETCH(QString, country);
    QFETCH(QString, indoor);
    QFETCH(bool, indoorShown);
    QFETCH(int, boxHeight);
    QFETCH(int, region);

    Configuration dialog;
    // The lookup goes by object name, so renaming a widget in the dialog makes findChild return
    // null. The QVERIFY below then ends the test before any pointer is used.
    auto* countryBox = dialog.findChild<QComboBox*>("countryComboBox");
    auto* indoorBox = dialog.findChild<QComboBox*>("indoorComboBox");
    auto* group = dialog.findChild<QGroupBox*>("AreaGroupBox");
    auto* ok = dialog.findChild<QPushButton*>("applyButton");
    QVERIFY(countryBox && indoorBox && group && ok);

    if (before >= 0)
        dialog.setRegion(RegionCode(before));
    dialog.setRegion(RegionCode(code));

    QCOMPARE(countryBox->currentText(), country);
    QCOMPARE(indoorBox->currentText(), indoor);
    // The dialog is never shown here, so isVisible() would be false for every child. isHidden()
    // tells whether the list itself has been hidden, whatever the state of its parent.
    QCOMPARE(!indoorBox->isHidden(), indoorShown);
    QCOMPARE(group->geometry(), QRect(30, 20, 431, boxHeight));
    QVERIFY(ok->isEnabled());

    // Reading the region also brings the box height into line with the kept choice, so the height
    // must be compared both before and after this call. In the China row the box is 61 high after
    // the push, region() returns 7, and the box is then 91.
    QCOMPARE(dialog.region(), region);
    const int settled = (region == 2 || region == 7) ? 91 : 61;
    QCOMPARE(group->geometry(), QRect(30, 20, 431, settled));
}

void TestRegionDialogs::configurationCountryPick()
{
    Configuration dialog;
    auto* countryBox = dialog.findChild<QComboBox*>("countryComboBox");
    auto* indoorBox = dialog.findChild<QComboBox*>("indoorComboBox");
    auto* group = dialog.findChild<QGroupBox*>("AreaGroupBox");

    // Code 7 leaves the indoor list on Outdoor, which the Japan picks below depend on.
    dialog.setRegion(7);
    QCOMPARE(group->height(), 91);

    // The user's picks, in turn: each country shows or hides the indoor list.
    const struct {
        // Position in the country list: 0 is USA, 1 is Europe and 2 is Japan.
        int index;
        bool indoorShown;
        int height;
        int region;
    } picks[] = {{0, false, 61, 4}, {2, true, 91, 7}, {1, false, 61, 3}, {2, true, 91, 7}, {0, false, 61, 4}};
    // Japan gives 7 both times, although USA or Europe is picked in between: a country pick keeps
    // the hidden indoor choice, unlike setRegion, which resets it. The geometry is compared before
    // region() because that call can itself change the height.
    for (const auto& pick : picks) {
        countryBox->setCurrentIndex(pick.index);
        QCOMPARE(!indoorBox->isHidden(), pick.indoorShown);
        QCOMPARE(group->geometry(), QRect(30, 20, 431, pick.height));
        QCOMPARE(dialog.region(), pick.region);
    }
    // USA is still selected from the last pick, so this changes the indoor list while it is
    // hidden. Going back to Japan must then give 2 instead of 7.
    indoorBox->setCurrentIndex(0);
    countryBox->setCurrentIndex(2);
    QCOMPARE(dialog.region(), 2);
}

void TestRegionDialogs::pushedValue_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("value");
    // Expected list position; -1 is what QComboBox reports when nothing is selected, and the
    // dialogs return -1 as the value too.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("result");

    // Listed in the order of the dialog's entries, so the loop counter doubles as the expected
    // index: code 16 is at i = 3 and must select entry 3.
    const int codes[] = {10, 13, 20, 16, 17, 18};
    for (const QString kind : {"apiconfiguration", "ostraconfiguration"}) {
        for (int i = 0; i < 6; ++i)
            QTest::addRow("%s %d", qPrintable(kind), codes[i]) << kind << codes[i] << i << codes[i];
        // Codes the list does not offer, China and the older four among them.
        for (const int code : {5, 4, 7, 14, 21, 0, 255})
            QTest::addRow("%s %d not offered", qPrintable(kind), code) << kind << code << -1 << -1;
    }
    for (const QString kind : {"FanControlDialog", "AudioPhaseControlDialog"}) {
        // For these two dialogs the mode is the list position, so one number serves as value,
        // index and result.
        for (int mode = 0; mode < 3; ++mode)
            QTest::addRow("%s %d", qPrintable(kind), mode) << kind << mode << mode << mode;
        // Values must stay within 0 to 255, because push narrows them to quint8: 256 would arrive
        // as 0 and select the first entry.
        for (const int mode : {3, 5, 255})
            QTest::addRow("%s %d unknown", qPrintable(kind), mode) << kind << mode << -1 << -1;
    }
}

// A value off the list leaves it empty and OK disabled until the user picks.
void TestRegionDialogs::pushedValue()
{
    QFETCH(QString, kind);
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, result);

    const auto dialog = makeDialog(kind);
    auto* list = dialog->findChild<QComboBox*>(listName(kind));
    auto* ok = dialog->findChild<QPushButton*>("applyButton");
    QVERIFY(list && ok);

    // Picks the setter by the dialog's real type, since the setters have different names and
    // QDialog has none of them. qobject_cast gives null for a type that doesn't match, which moves
    // on to the next branch.
    const auto push = [&](int v) {
        if (auto* d = qobject_cast<apiconfiguration*>(dialog.get()))
            d->setRegion(RegionCode(v));
        else if (auto* d = qobject_cast<ostraconfiguration*>(dialog.get()))
            d->setRegion(RegionCode(v));
        else if (auto* d = qobject_cast<FanControlDialog*>(dialog.get()))
            d->setFanMode(quint8(v));
        else if (auto* d = qobject_cast<AudioPhaseControlDialog*>(dialog.get()))
            d->setAudioPhaseMode(quint8(v));
    };
    // The counterpart of push. The return type is deduced, so all the getters must return the same
    // type or the lambda won't compile.
    const auto read = [&]() {
        if (auto* d = qobject_cast<apiconfiguration*>(dialog.get()))
            return d->region();
        if (auto* d = qobject_cast<ostraconfiguration*>(dialog.get()))
            return d->region();
        if (auto* d = qobject_cast<FanControlDialog*>(dialog.get()))
            return d->fanMode();
        return qobject_cast<AudioPhaseControlDialog*>(dialog.get())->audioPhaseMode();
    };

    // Start from a different entry so a setter that ignores the value shows.
    list->setCurrentIndex(1);
    push(value);
    QCOMPARE(list->currentIndex(), index);
    QCOMPARE(read(), result);
    QCOMPARE(ok->isEnabled(), index >= 0);

    // The user picks the last entry: OK comes back and the value follows.
    list->setCurrentIndex(list->count() - 1);
    QVERIFY(ok->isEnabled());
    // The value behind the last entry: 18 at index 5 for the region dialogs, mode 2 at index 2 for
    // the others. The match is case-sensitive, so it covers apiconfiguration and
    // ostraconfiguration but would miss Configuration, which has no rows here.
    const int last = kind.endsWith("configuration") ? 18 : 2;
    QCOMPARE(read(), last);

    // A listed value pushed after an unlisted one enables OK again.
    push(value);
    // The pick above enabled OK, so an unlisted value has to disable it a second time.
    QCOMPARE(ok->isEnabled(), index >= 0);
    // Code 13 sits at index 1 in the region lists and mode 0 at index 0 in the others.
    push(kind.endsWith("configuration") ? 13 : 0);
    QVERIFY(ok->isEnabled());
    QCOMPARE(list->currentIndex(), 0 + (kind.endsWith("configuration") ? 1 : 0));
}

void TestRegionDialogs::forms_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("initial");
    QTest::addColumn<QRect>("close");
    QTest::addColumn<QRect>("apply");
    // Empty means the dialog must have no warning label at all.
    QTest::addColumn<QString>("noteFirstLine");

    const QString txRx = "* TX and RX devices must use the same region settings.";
    // The box is 91 high here with USA selected, because nothing has been pushed, picked or read
    // yet. Once code 4 is pushed, the height becomes 61, as configurationShowsCode expects.
    QTest::newRow("Configuration")
        << "Configuration" << "Region Selection" << QSize(491, 290) << true << "Select Region:"
        << QRect(30, 20, 431, 91) << QStringList{"USA", "Europe", "Japan"} << 0 << QRect(230, 240, 114, 32)
        << QRect(350, 240, 114, 32) << txRx;
    QTest::newRow("apiconfiguration")
        << "apiconfiguration" << "Region Selection" << QSize(493, 300) << false << "Select Region:"
        << QRect(27, 20, 431, 71) << sixRegions << 0 << QRect(227, 240, 114, 32) << QRect(347, 240, 114, 32)
        << txRx;
    QTest::newRow("ostraconfiguration")
        << "ostraconfiguration" << "Form" << QSize(465, 300) << false << "Select Region:" << QRect(15, 20, 431, 71)
        << sixRegions << 0 << QRect(202, 240, 114, 32) << QRect(322, 240, 114, 32)
        << "* When the new region has been set on the TX, it will send the configuration to the RX next time "
           "they are linked";
    QTest::newRow("FanControlDialog")
        << "FanControlDialog" << "Fan Control Settings" << QSize(471, 161) << true << "Select Fan Control Setting:"
        << QRect(20, 20, 431, 71)
        << QStringList{"Run at constant low speed | Always on", "Run at constant low speed | Off for recording",
                       "Temperature controlled speed | Off for recording"}
        << 0 << QRect(220, 110, 114, 32) << QRect(340, 110, 114, 32) << QString();
    QTest::newRow("AudioPhaseControlDialog")
        << "AudioPhaseControlDialog" << "Dialog" << QSize(411, 161) << true
        << "Select Audio Phase Detection Setting:" << QRect(20, 20, 361, 71)
        << QStringList{"Automatic (Recommended)", "Ignore Audio Phase", "Don't Ignore Audio Phase"} << 0
        << QRect(150, 110, 114, 32) << QRect(270, 110, 114, 32) << QString();
}

void TestRegionDialogs::forms()
{
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(bool, fixed);
    QFETCH(QString, boxTitle);
    QFETCH(QRect, box);
    QFETCH(QStringList, entries);
    QFETCH(int, initial);
    QFETCH(QRect, close);
    QFETCH(QRect, apply);
    QFETCH(QString, noteFirstLine);

    const auto dialog = makeDialog(kind);
    QCOMPARE(dialog->windowTitle(), title);
    QCOMPARE(dialog->size(), size);
    // A window is fixed when its minimum and maximum both equal its size. Rows with false fail if
    // the dialog becomes fixed, so the check works both ways.
    QCOMPARE(dialog->minimumSize() == size && dialog->maximumSize() == size, fixed);

    auto* group = dialog->findChild<QGroupBox*>("AreaGroupBox");
    QVERIFY(group);
    QCOMPARE(group->title(), boxTitle);
    QCOMPARE(group->geometry(), box);
    auto* list = dialog->findChild<QComboBox*>(listName(kind));
    QVERIFY(list);
    QCOMPARE(list->parentWidget(), group);
    // The leading :: is needed because QFETCH has declared a local variable named entries, which
    // hides the helper function.
    QCOMPARE(::entries(list), entries);
    QCOMPARE(list->currentIndex(), initial);

    auto* closeButton = dialog->findChild<QPushButton*>("closeButton");
    auto* applyButton = dialog->findChild<QPushButton*>("applyButton");
    QVERIFY(closeButton && applyButton);
    QCOMPARE(closeButton->text(), QString("Cancel"));
    QCOMPARE(applyButton->text(), QString("OK"));
    QCOMPARE(closeButton->geometry(), close);
    QCOMPARE(applyButton->geometry(), apply);
    QVERIFY(applyButton->isEnabled());

    auto* note = dialog->findChild<QLabel*>("warningLabel");
    // Fails for a missing note as well as for one that shouldn't be there.
    QCOMPARE(note != nullptr, !noteFirstLine.isEmpty());
    if (note) {
        QVERIFY(note->wordWrap());
        QCOMPARE(note->textFormat(), Qt::RichText);
        // Laying the HTML out in a document compares the text a user reads, not the markup.
        // toRawText keeps non-breaking spaces and the Unicode line and paragraph separators, which
        // toPlainText would replace. The split therefore accepts either separator, and the indents
        // can be matched exactly.
        QTextDocument doc;
        doc.setHtml(note->text());
        const QStringList lines = doc.toRawText().split(QRegularExpression(QStringLiteral("[\\n\\x{2028}\\x{2029}]")));
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines.first(), noteFirstLine);
        const QString nbsp3(3, QChar::Nbsp);
        QCOMPARE(lines.at(2), nbsp3 + "wireless devices in the 5GHz range. Please consult the regulations");
        QCOMPARE(lines.last(), nbsp3 + "to operate equipment in your region.");
    }
    if (kind == "Configuration") {
        auto* indoor = dialog->findChild<QComboBox*>("indoorComboBox");
        QVERIFY(indoor);
        // The extra parentheses keep the preprocessor from taking the comma inside the braces as
        // another macro argument.
        QCOMPARE(::entries(indoor), (QStringList{"Indoor", "Outdoor"}));
        QCOMPARE(indoor->currentIndex(), 0);
        QCOMPARE(indoor->geometry(), QRect(130, 60, 151, 26));
    }
}

void TestRegionDialogs::buttons_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");

    for (const QString kind :
         {"Configuration", "apiconfiguration", "ostraconfiguration", "FanControlDialog", "AudioPhaseControlDialog"}) {
        // The cast matches the int column; Qt Test rejects row data whose type differs from the
        // declared one, and an enum value would.
        QTest::addRow("%s OK", qPrintable(kind)) << kind << "applyButton" << int(QDialog::Accepted);
        QTest::addRow("%s Cancel", qPrintable(kind)) << kind << "closeButton" << int(QDialog::Rejected);
    }
}

void TestRegionDialogs::buttons()
{
    QFETCH(QString, kind);
    QFETCH(QString, button);
    QFETCH(int, result);

    const auto dialog = makeDialog(kind);
    // The spy must be connected before the click, or the signal would be missed.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    // open() returns at once, while exec() would block in its own event loop and the click below
    // would never be reached.
    dialog->open();
    QVERIFY(dialog->isVisible());
    auto* pushButton = dialog->findChild<QPushButton*>(button);
    QVERIFY(pushButton);
    QTest::mouseClick(pushButton, Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    // The first emission's first argument is the dialog's result code, 1 for Accepted and 0 for
    // Rejected.
    QCOMPARE(finished.first().first().toInt(), result);
    QVERIFY(!dialog->isVisible());
}

// Supplies main() with an application object, which must exist before any widget is created. The
// moc include after it is needed because the Q_OBJECT class is defined in a source file and not in
// a header.
QTEST_MAIN(TestRegionDialogs)
#include "tst_regiondialogs.moc"
