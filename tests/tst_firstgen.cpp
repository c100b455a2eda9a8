/*
 * Drives the first-generation model dialogs and their code mappings through Qt Test with no user
 * present: widgets are found by object name, and a pick is imitated by setting an index and
 * emitting the signal. The table tests check how a model code, a combo box selection and a unit's
 * model and revision map to one another, then set the same codes on a real dialog and read what it
 * shows. The last two tests run a whole window on a simulated bus, with a callback answering the
 * dialogs it opens. Settings and recorded URLs are shared, so init() resets them before each row.
 */
#include "originalpylomodelselectdialog.h"
#include "pyloids.h"
#include "pylotypes.h"
#include "selectpylomodeldialog.h"
#include "serialrevhelpdialog.h"
#include "ui_updatesdialog.h"
#include "swapbench.h"
#include "windowharness.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <climits>

// QTest::addColumn() and QFETCH carry this enum inside a QVariant, which needs the type declared
// as a metatype. It has to stand at global scope and ahead of the first
// addColumn<FirstGenRevisionList>().
Q_DECLARE_METATYPE(FirstGenRevisionList)

namespace {

using R = FirstGenRevisionList;

// The order is fixed: nameOf() picks entries by position, so swapping two names would make the
// tests look for the wrong list. shownRevisionList() walks the same array, so a new revision list
// belongs here too.
const char* const revisionListNames[] = {
    "origPyloProSDITxRevComboBox",
    "origPyloProSDIRxRevComboBox",
    "origPyloPro2KTxRevComboBox",
};

QString nameOf(R list)
{
    // None leaves the switch and gives a null QString. That compares equal to what
    // shownRevisionList() returns when no list is visible, so the two results can be compared
    // directly in every row.
    switch (list) {
    case R::ProSdiTx: return revisionListNames[0];
    case R::ProSdiRx: return revisionListNames[1];
    case R::Pro2kTx: return revisionListNames[2];
    case R::None: break;
    }
    return QString();
}

// Searches the dialog's children recursively by object name and type. A widget that is not found
// ends the whole test program through qFatal() instead of failing one test, which is why callers
// use the pointer without a check.
template <typename T>
T* part(QWidget* dialog, const char* name)
{
    T* widget = dialog->findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("missing widget %s", name);
    return widget;
}

bool shown(QWidget* dialog, const char* name)
{
    // isVisibleTo() tells whether the widget would be visible if the dialog were shown. Most tests
    // never show their dialog, and plain isVisible() would be false for each widget in it.
    return part<QWidget>(dialog, name)->isVisibleTo(dialog);
}

QStringList entries(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// What a user's pick does: the index changes, then activated is emitted.
void choose(QWidget* dialog, const char* name, int index)
{
    QComboBox* box = part<QComboBox>(dialog, name);
    // QComboBox turns an index past the end into -1. Without this check a wrong index in a test
    // would quietly exercise the empty selection.
    if (index >= box->count())
        qFatal("%s has no entry %d", name, index);
    box->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated, which Qt keeps for user interaction, so a slot
    // connected to it would not run without this line. The signal goes out even when the index was
    // already current.
    emit box->activated(index);
}

// The revision list shown, or an empty name; fails when more than one is.
QString shownRevisionList(QWidget* dialog)
{
    QStringList visible;
    for (const char* name : revisionListNames)
        if (shown(dialog, name))
            visible << name;
    // The failure is reported as text that matches no object name, so the caller's QCOMPARE fails
    // and prints which lists were visible together.
    if (visible.size() > 1)
        return QStringLiteral("several: ") + visible.join(',');
    // value(0) gives an empty string for an empty list, where at(0) would assert.
    return visible.value(0);
}

// Stands in for the browser. QDesktopServices calls a handler by slot name through the meta-object
// system, so this must be a QObject with a slot taking a QUrl; while it is registered, http and
// https links end up in the list and nothing is launched.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, and each slot ending in _data
// supplies the rows for the test it is named after. Moving a declaration therefore changes the run
// order.
class TestFirstGen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void codeTable_data();
    void codeTable();
    void noUnit_data();
    void noUnit();
    void codeForSelectionEdges_data();
    void codeForSelectionEdges();

    void freshDialog();
    void userChoice_data();
    void userChoice();
    void revisionChoiceSwitchesNote_data();
    void revisionChoiceSwitchesNote();
    void pylo2000DropsHdmiAndKeepsDirection_data();
    void pylo2000DropsHdmiAndKeepsDirection();
    void hdmiEntriesReturnBeforeInterfaceIsSet();
    void execResultAndKeptSelection();

    void helpWindow();
    void downloadLinkOpensMakerPage();
    void downloadHostIsASetting_data();
    void downloadHostIsASetting();

    void originalPyloChoice();

    // The window's question for a unit that reports 720; last, as it brings a window up.
    void closedQuestionComesBackWhenTheUnitIsLinkedAgain();
    void choiceStaysWithItsUnit_data();
    void choiceStaysWithItsUnit();

private:
    // The redirected settings live in this directory, which is deleted together with the test
    // object. It has to exist for as long as any test may write a setting.
    QTemporaryDir m_settingsDir;
    // Registered with QDesktopServices by address, so it must outlive each openUrl() call the
    // tests cause.
    UrlRecorder m_urls;
};

// Called by Qt Test once at the start and by init() again before each row, so every step here must
// be harmless when repeated. setPath() affects only QSettings objects created afterwards, so the
// redirection has to come before the first one.
void TestFirstGen::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
}

void TestFirstGen::init()
{
    // A window test's scope takes the settings and the browser for its own.
    initTestCase();
    // Must follow the redirection above, or the clear would hit whichever settings path was in
    // force before. It also removes the host that a downloadHostIsASetting() row stored, so the
    // next row starts from the built-in one.
    QSettings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel")).clear();
    m_urls.urls.clear();
}

// The model, iface and revision columns are combo box indexes, with revision -1 where the
// selection has no revision list; the last two columns are what the unit counts as. Code 7, for
// example, is model 1, interface 0 and entry 1 of the PRO SDI TX list, and stands for a 720 of
// revision 6. Codes 11 and 12 both give a 768 of revision 2, so a unit cannot be turned back into
// one code.
void TestFirstGen::codeTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("iface");
    QTest::addColumn<FirstGenRevisionList>("list");
    QTest::addColumn<int>("revision");
    QTest::addColumn<int>("unitModel");
    QTest::addColumn<int>("unitRevision");

    QTest::newRow("Pylo SDI TX") << 0 << 0 << 0 << R::None << -1 << 700 << 0;
    QTest::newRow("Pylo SDI RX") << 1 << 0 << 1 << R::None << -1 << 705 << 0;
    QTest::newRow("Pylo HDMI TX") << 2 << 0 << 2 << R::None << -1 << 800 << 0;
    QTest::newRow("Pylo HDMI RX") << 3 << 0 << 3 << R::None << -1 << 805 << 0;
    QTest::newRow("PRO HDMI TX") << 4 << 1 << 2 << R::None << -1 << 820 << 0;
    QTest::newRow("PRO HDMI RX") << 5 << 1 << 3 << R::None << -1 << 825 << 0;
    QTest::newRow("PRO SDI TX rev E") << 6 << 1 << 0 << R::ProSdiTx << 0 << 720 << 0;
    QTest::newRow("PRO SDI TX rev F") << 7 << 1 << 0 << R::ProSdiTx << 1 << 720 << 6;
    QTest::newRow("PRO SDI RX rev B") << 8 << 1 << 1 << R::ProSdiRx << 0 << 725 << 0;
    QTest::newRow("PRO SDI RX rev C") << 9 << 1 << 1 << R::ProSdiRx << 1 << 725 << 3;
    QTest::newRow("2000 TX rev A") << 10 << 2 << 0 << R::Pro2kTx << 0 << 768 << 0;
    QTest::newRow("2000 TX rev B") << 11 << 2 << 0 << R::Pro2kTx << 1 << 768 << 2;
    QTest::newRow("2000 TX 981") << 12 << 2 << 0 << R::Pro2kTx << 2 << 768 << 2;
    QTest::newRow("2000 RX") << 13 << 2 << 1 << R::None << -1 << 769 << 0;
}

// Code → selection → code, code → unit, and the dialog set to each code from
// a fresh state and from the Pylo 2000's two-entry interface list.
void TestFirstGen::codeTable()
{
    QFETCH(int, code);
    QFETCH(int, model);
    QFETCH(int, iface);
    QFETCH(FirstGenRevisionList, list);
    QFETCH(int, revision);
    QFETCH(int, unitModel);
    QFETCH(int, unitRevision);

    const FirstGenSelection selection = SelectPyloModelDialog::selectionForCode(code);
    QCOMPARE(selection.model, model);
    QCOMPARE(selection.iface, iface);
    QCOMPARE(selection.revisionList, list);
    QCOMPARE(selection.revision, revision);
    // The list can be derived from model and interface alone, so this must agree with the list
    // stored in the selection; the dialog's choice of visible list is checked against the same
    // value further down.
    QCOMPARE(SelectPyloModelDialog::revisionListFor(model, iface), list);
    QCOMPARE(SelectPyloModelDialog::codeForSelection(model, iface, revision), code);

    const std::optional<FirstGenUnit> unit = firstGenUnit(code);
    QVERIFY(unit.has_value());
    QCOMPARE(unit->model, unitModel);
    QCOMPARE(unit->revision, unitRevision);
    const PyloModelInfo info = firstGenModelInfo(code);
    QCOMPARE(info.model, unitModel);
    // The serial is made up from the model: 720 gives 72000000, with zeros where a real unit has
    // its own number.
    QCOMPARE(info.serial, quint32(unitModel) * 100000u);
    QCOMPARE(info.revision, unitRevision);

    // The -1 only marks the fresh dialog and is never passed to setModelCode(). Starting from 13
    // matters for interfaces 2 and 3, which the two-entry list cannot hold until it has been
    // refilled.
    for (const int before : {-1, 13}) {
        SelectPyloModelDialog dialog;
        if (before >= 0)
            dialog.setModelCode(before);
        dialog.setModelCode(code);
        const QString from = QStringLiteral(" (after %1)").arg(before);

        // QVERIFY2 is used because its message can carry both the code that was read and the
        // starting state; QCOMPARE would not tell which pass of the loop failed.
        QVERIFY2(dialog.modelCode() == code, qPrintable(QString::number(dialog.modelCode()) + from));
        QCOMPARE(part<QComboBox>(&dialog, "origPyloComboBox")->currentIndex(), model);
        QComboBox* interfaces = part<QComboBox>(&dialog, "origPyloRxTxComboBox");
        QCOMPARE(interfaces->currentIndex(), iface);
        QCOMPARE(interfaces->count(), model == 2 ? 2 : 4);
        QVERIFY(interfaces->isVisibleTo(&dialog));
        QCOMPARE(shownRevisionList(&dialog), nameOf(list));
        if (list != R::None)
            QCOMPARE(part<QComboBox>(&dialog, qPrintable(nameOf(list)))->currentIndex(), revision);
        QCOMPARE(shown(&dialog, "snAndRevLabel"), list != R::None);
        QCOMPARE(shown(&dialog, "helpButton"), list != R::None);
        // Entry 0 of each revision list is the oldest hardware and the only choice that gets the
        // not-upgradeable note. Code 8 has revision 0 and shows it; code 4 has no revision list
        // and counts as upgradeable.
        const bool oldest = list != R::None && revision == 0;
        QVERIFY2(shown(&dialog, "warningNotUpgradeableLabel") == oldest, qPrintable(from));
        QVERIFY2(shown(&dialog, "warningUpgradableLabel") == !oldest, qPrintable(from));
    }
}

// Code 14 lies just past the codes that name a unit, 0 to 13. The other rows lie outside the range
// on both sides, up to the limits of int, where a lookup without a range check would read outside
// its table.
void TestFirstGen::noUnit_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("Other") << 14;
    QTest::newRow("-1") << -1;
    QTest::newRow("15") << 15;
    QTest::newRow("INT_MIN") << INT_MIN;
    QTest::newRow("INT_MAX") << INT_MAX;
}

void TestFirstGen::noUnit()
{
    QFETCH(int, code);

    QVERIFY(!firstGenUnit(code).has_value());
    const PyloModelInfo info = firstGenModelInfo(code);
    QCOMPARE(info.model, -1);
    // The model -1 is multiplied like any other, and -100000 wraps modulo 2^32 to 4294867296. The
    // window tests meet the same value as the text "-100000".
    QCOMPARE(info.serial, quint32(-100000));
    QCOMPARE(info.revision, 0);

    const FirstGenSelection selection = SelectPyloModelDialog::selectionForCode(code);
    QCOMPARE(selection.model, -1);
    QCOMPARE(selection.revisionList, R::None);

    // From a selection that shows everything there is to hide.
    SelectPyloModelDialog dialog;
    dialog.setModelCode(6);
    dialog.setModelCode(code);
    // Whatever code went in, the dialog reads back 14: an unusable code is not remembered, so -1
    // or INT_MAX does not come out again.
    QCOMPARE(dialog.modelCode(), 14);
    QCOMPARE(part<QComboBox>(&dialog, "origPyloComboBox")->currentIndex(), -1);
    // The interface list is hidden here but still goes back to its first entry, so the next model
    // the user picks starts from SDI TX and not from an old choice.
    QCOMPARE(part<QComboBox>(&dialog, "origPyloRxTxComboBox")->currentIndex(), 0);
    for (const char* name : {"origPyloRxTxComboBox", "origPyloProSDITxRevComboBox",
                             "origPyloProSDIRxRevComboBox", "origPyloPro2KTxRevComboBox",
                             "snAndRevLabel", "helpButton", "warningUpgradableLabel",
                             "warningNotUpgradeableLabel"})
        QVERIFY2(!shown(&dialog, name), name);
    QVERIFY(shown(&dialog, "origPyloComboBox"));
}

// A revision outside its list falls to the last entry: PRO SDI TX with -1 gives 7, and 2000 TX
// with either -1 or 5 gives 12. A model or interface out of range, or a pair that does not exist
// such as the 2000 with HDMI TX, gives 14 whatever the revision.
void TestFirstGen::codeForSelectionEdges_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("iface");
    QTest::addColumn<int>("revision");
    QTest::addColumn<int>("code");

    QTest::newRow("PRO SDI TX, no revision") << 1 << 0 << -1 << 7;
    QTest::newRow("PRO SDI RX, no revision") << 1 << 1 << -1 << 9;
    QTest::newRow("2000 TX, no revision") << 2 << 0 << -1 << 12;
    QTest::newRow("2000 TX, revision 5") << 2 << 0 << 5 << 12;
    QTest::newRow("no model") << -1 << 0 << 0 << 14;
    QTest::newRow("Pylo, no interface") << 0 << -1 << 0 << 14;
    QTest::newRow("PRO, no interface") << 1 << -1 << 0 << 14;
    QTest::newRow("2000, no interface") << 2 << -1 << 0 << 14;
    QTest::newRow("2000 HDMI TX") << 2 << 2 << 0 << 14;
    QTest::newRow("model 3") << 3 << 0 << 0 << 14;
    QTest::newRow("Pylo interface 4") << 0 << 4 << 0 << 14;
}

void TestFirstGen::codeForSelectionEdges()
{
    QFETCH(int, model);
    QFETCH(int, iface);
    QFETCH(int, revision);
    QFETCH(int, code);
    QCOMPARE(SelectPyloModelDialog::codeForSelection(model, iface, revision), code);
}

void TestFirstGen::freshDialog()
{
    SelectPyloModelDialog dialog;
    QVERIFY(dialog.isHidden());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Device Selection"));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    QCOMPARE(dialog.minimumSize(), QSize(441, 331));
    QCOMPARE(dialog.maximumSize(), QSize(441, 331));
    QCOMPARE(dialog.modelCode(), 14);

    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloComboBox")),
             QStringList({"Pylo", "Pylo PRO", "Pylo 2000"}));
    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloRxTxComboBox")),
             QStringList({"SDI TX", "SDI RX", "HDMI TX", "HDMI RX"}));
    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloProSDITxRevComboBox")),
             QStringList({"Rev. E & under", "Rev. F & above"}));
    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloProSDIRxRevComboBox")),
             QStringList({"Rev. B & under", "Rev. C & above"}));
    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloPro2KTxRevComboBox")),
             QStringList({"Serials 768xxxxx | Rev. A & under", "Serials 768xxxxx | Rev. B & above",
                          "Serials 981xxxxx | Any Rev."}));

    // Only the group title, "Model:", an empty model list and the two buttons.
    QStringList visible;
    // Children without a name, and those Qt names with a qt_ prefix, are parts of other widgets
    // and can differ between styles and platforms. Leaving them out keeps the comparison to the
    // form's own widgets.
    for (QWidget* w : dialog.findChildren<QWidget*>())
        if (!w->objectName().isEmpty() && !w->objectName().startsWith("qt_") && w->isVisibleTo(&dialog))
            visible << w->objectName();
    // findChildren() follows the object tree, so sorting makes the result independent of the order
    // in which the form creates its widgets.
    visible.sort();
    QCOMPARE(visible, QStringList({"AreaGroupBox", "applyButton", "closeButton", "modelTypeLabel",
                                   "origPyloComboBox"}));
    QCOMPARE(part<QComboBox>(&dialog, "origPyloComboBox")->currentIndex(), -1);

    // One help window, owned by the dialog and not shown yet.
    const QList<serialRevHelpDialog*> helps = dialog.findChildren<serialRevHelpDialog*>();
    QCOMPARE(helps.size(), 1);
    QVERIFY(helps.first()->isHidden());
}

// The notUpgradeable column is false in every row because no row touches a revision list, and the
// index each list starts with is never 0. PRO SDI TX therefore gives 7 and not 6, and 2000 SDI TX
// gives 12.
void TestFirstGen::userChoice_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("iface");
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("notUpgradeable");
    QTest::addColumn<int>("code");

    // The revision lists keep their form indexes: 1, 1 and 2.
    QTest::newRow("Pylo SDI TX") << 0 << 0 << QString() << false << 0;
    QTest::newRow("Pylo SDI RX") << 0 << 1 << QString() << false << 1;
    QTest::newRow("Pylo HDMI TX") << 0 << 2 << QString() << false << 2;
    QTest::newRow("Pylo HDMI RX") << 0 << 3 << QString() << false << 3;
    QTest::newRow("PRO SDI TX") << 1 << 0 << nameOf(R::ProSdiTx) << false << 7;
    QTest::newRow("PRO SDI RX") << 1 << 1 << nameOf(R::ProSdiRx) << false << 9;
    QTest::newRow("PRO HDMI TX") << 1 << 2 << QString() << false << 4;
    QTest::newRow("PRO HDMI RX") << 1 << 3 << QString() << false << 5;
    QTest::newRow("2000 SDI TX") << 2 << 0 << nameOf(R::Pro2kTx) << false << 12;
    QTest::newRow("2000 SDI RX") << 2 << 1 << QString() << false << 13;
}

// The user picks a model, then an interface.
void TestFirstGen::userChoice()
{
    QFETCH(int, model);
    QFETCH(int, iface);
    QFETCH(QString, list);
    QFETCH(bool, notUpgradeable);
    QFETCH(int, code);

    // Here the dialog is driven only through picks, so its slots are under test, while codeTable()
    // goes through setModelCode(). The model has to come first, because the interface list stays
    // hidden until a model is chosen.
    SelectPyloModelDialog dialog;
    choose(&dialog, "origPyloComboBox", model);
    QVERIFY(shown(&dialog, "origPyloRxTxComboBox"));
    choose(&dialog, "origPyloRxTxComboBox", iface);

    QCOMPARE(dialog.modelCode(), code);
    QCOMPARE(shownRevisionList(&dialog), list);
    QCOMPARE(shown(&dialog, "snAndRevLabel"), !list.isEmpty());
    QCOMPARE(shown(&dialog, "helpButton"), !list.isEmpty());
    QCOMPARE(shown(&dialog, "warningNotUpgradeableLabel"), notUpgradeable);
    QCOMPARE(shown(&dialog, "warningUpgradableLabel"), !notUpgradeable);
}

// Each code is that of the list's first revision plus the index: 6 + 1 = 7 for PRO TX rev F, 10 +
// 2 = 12 for the 981 entry.
void TestFirstGen::revisionChoiceSwitchesNote_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("iface");
    QTest::addColumn<int>("revision");
    QTest::addColumn<int>("code");

    QTest::newRow("PRO TX rev E") << 1 << 0 << 0 << 6;
    QTest::newRow("PRO TX rev F") << 1 << 0 << 1 << 7;
    QTest::newRow("PRO RX rev B") << 1 << 1 << 0 << 8;
    QTest::newRow("PRO RX rev C") << 1 << 1 << 1 << 9;
    QTest::newRow("2000 TX rev A") << 2 << 0 << 0 << 10;
    QTest::newRow("2000 TX rev B") << 2 << 0 << 1 << 11;
    QTest::newRow("2000 TX 981") << 2 << 0 << 2 << 12;
}

void TestFirstGen::revisionChoiceSwitchesNote()
{
    QFETCH(int, model);
    QFETCH(int, iface);
    QFETCH(int, revision);
    QFETCH(int, code);

    SelectPyloModelDialog dialog;
    choose(&dialog, "origPyloComboBox", model);
    choose(&dialog, "origPyloRxTxComboBox", iface);
    // Each row must be a pair that has a revision list. For any other pair the name would be empty
    // and part() would end the program.
    const QString list = nameOf(SelectPyloModelDialog::revisionListFor(model, iface));
    // Go through both notes so that a stale one would show.
    for (const int r : {0, 1, revision}) {
        choose(&dialog, qPrintable(list), r);
        // In a row with revision 0 the passes are 0, 1, 0, so the not-upgradeable note must go
        // away and come back; with revision 2 they are 0, 1, 2, and it must stay away for both
        // later entries.
        QCOMPARE(shown(&dialog, "warningNotUpgradeableLabel"), r == 0);
        QCOMPARE(shown(&dialog, "warningUpgradableLabel"), r != 0);
    }
    QCOMPARE(dialog.modelCode(), code);
    QCOMPARE(shownRevisionList(&dialog), list);
}

// The SDI entry with the same direction is the HDMI index minus 2: HDMI RX at 3 becomes SDI RX at
// 1. For TX the 2000's code is 12 because its untouched revision list stands at entry 2.
void TestFirstGen::pylo2000DropsHdmiAndKeepsDirection_data()
{
    QTest::addColumn<int>("hdmi");
    QTest::addColumn<int>("sdi");
    QTest::addColumn<int>("code2000");
    QTest::addColumn<int>("codePylo");
    QTest::newRow("HDMI TX") << 2 << 0 << 12 << 0;
    QTest::newRow("HDMI RX") << 3 << 1 << 13 << 1;
}

void TestFirstGen::pylo2000DropsHdmiAndKeepsDirection()
{
    QFETCH(int, hdmi);
    QFETCH(int, sdi);
    QFETCH(int, code2000);
    QFETCH(int, codePylo);

    SelectPyloModelDialog dialog;
    // The pointer is kept across both model changes, so the dialog has to refill this combo box
    // and not replace it.
    QComboBox* interfaces = part<QComboBox>(&dialog, "origPyloRxTxComboBox");
    choose(&dialog, "origPyloComboBox", 0);
    choose(&dialog, "origPyloRxTxComboBox", hdmi);

    choose(&dialog, "origPyloComboBox", 2);
    QCOMPARE(entries(interfaces), QStringList({"SDI TX", "SDI RX"}));
    QCOMPARE(interfaces->currentIndex(), sdi);
    QCOMPARE(dialog.modelCode(), code2000);
    QCOMPARE(shownRevisionList(&dialog), sdi == 0 ? nameOf(R::Pro2kTx) : QString());
    QCOMPARE(shown(&dialog, "helpButton"), sdi == 0);

    choose(&dialog, "origPyloComboBox", 0);
    QCOMPARE(entries(interfaces), QStringList({"SDI TX", "SDI RX", "HDMI TX", "HDMI RX"}));
    // Going back to the Pylo brings the HDMI entries back but not the HDMI choice: the SDI index
    // taken for the 2000 stays, so HDMI TX ends as code 0 and not 2.
    QCOMPARE(interfaces->currentIndex(), sdi);
    QCOMPARE(dialog.modelCode(), codePylo);
    QCOMPARE(shownRevisionList(&dialog), QString());
    QVERIFY(shown(&dialog, "warningUpgradableLabel"));
}

// Code 13 leaves the interface list with two entries, and code 4 needs entry 2. If the index were
// set before the list was refilled, the combo box would fall to -1 and the dialog would read back
// 14.
void TestFirstGen::hdmiEntriesReturnBeforeInterfaceIsSet()
{
    SelectPyloModelDialog dialog;
    dialog.setModelCode(13);
    QCOMPARE(dialog.modelCode(), 13);
    dialog.setModelCode(4);
    QCOMPARE(part<QComboBox>(&dialog, "origPyloComboBox")->currentText(), QStringLiteral("Pylo PRO"));
    QComboBox* interfaces = part<QComboBox>(&dialog, "origPyloRxTxComboBox");
    QCOMPARE(interfaces->count(), 4);
    QCOMPARE(interfaces->currentText(), QStringLiteral("HDMI TX"));
    QCOMPARE(dialog.modelCode(), 4);
}

void TestFirstGen::execResultAndKeptSelection()
{
    SelectPyloModelDialog dialog;
    dialog.setModelCode(9);

    const auto runPressing = [&dialog](const char* button) {
        // exec() does not return until the dialog ends, so the click has to be queued beforehand.
        // The zero timer fires once the loop inside exec() is running.
        QTimer::singleShot(0, &dialog, [&dialog, button] {
            part<QPushButton>(&dialog, button)->click();
        });
        return dialog.exec();
    };

    QCOMPARE(runPressing("applyButton"), 1);
    QCOMPARE(dialog.modelCode(), 9);

    // Cancel keeps what the user changed during the run.
    QTimer::singleShot(0, &dialog, [&dialog] {
        // Entry 0 of the PRO SDI RX list turns code 9 into 8. The change is made just before the
        // cancel, so the check after exec() tells a kept selection from a restored one.
        choose(&dialog, "origPyloProSDIRxRevComboBox", 0);
        part<QPushButton>(&dialog, "closeButton")->click();
    });
    QCOMPARE(dialog.exec(), 0);
    QCOMPARE(dialog.modelCode(), 8);

    // Closing the window counts as a rejection and gives 0. The run after it shows that the same
    // dialog can be used again and that an earlier 0 does not stick.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.close(); });
    QCOMPARE(dialog.exec(), 0);
    QCOMPARE(runPressing("applyButton"), 1);
    QCOMPARE(dialog.modelCode(), 8);
}

void TestFirstGen::helpWindow()
{
    SelectPyloModelDialog dialog;
    dialog.setModelCode(6);
    QPushButton* help = part<QPushButton>(&dialog, "helpButton");
    serialRevHelpDialog* window = dialog.findChild<serialRevHelpDialog*>();
    QVERIFY(window);
    QCOMPARE(window->parent(), &dialog);

    // The picture must come from the library's own resources.
    QVERIFY(!part<QLabel>(window, "findSNImageLabel")->pixmap(Qt::ReturnByValue).isNull());

    // The help opens without a loop of its own, and stays usable while the
    // selection runs modally.
    bool helpVisibleDuringRun = false;
    int helpWindows = 0;
    QTimer::singleShot(0, &dialog, [&] {
        // The second click must reuse the window that is already open; the count of help windows
        // taken below would be 2 if each click made a new one.
        help->click();
        help->click();
        // Results are stored and checked only after exec(). A failing QVERIFY inside the lambda
        // would return from the lambda alone and leave the dialog's loop running with nobody to
        // end it.
        helpVisibleDuringRun = window->isVisible() && !window->isModal();
        helpWindows = dialog.findChildren<serialRevHelpDialog*>().size();
        // Looked up in the help window, because the selection dialog has a button of the same
        // name. Pressing this one closes the help only, so the dialog still needs its own
        // accept().
        part<QPushButton>(window, "applyButton")->click();
        dialog.accept();
    });
    QCOMPARE(dialog.exec(), 1);
    QVERIFY(helpVisibleDuringRun);
    QCOMPARE(helpWindows, 1);
    QVERIFY(!window->isVisible());
}

void TestFirstGen::downloadLinkOpensMakerPage()
{
    SelectPyloModelDialog dialog;
    dialog.setModelCode(10);
    QLabel* note = part<QLabel>(&dialog, "warningNotUpgradeableLabel");
    QVERIFY(note->isVisibleTo(&dialog));
    QVERIFY(note->text().contains(QStringLiteral("href=\"pyloutility\"")));

    // The target does not depend on the link text: both links must open the same downloads page. A
    // slot that opened the text it was given would be caught, since https is routed to the
    // recorder as well.
    for (const QString& link : {QStringLiteral("pyloutility"), QStringLiteral("https://elsewhere.example/x")})
        emit note->linkActivated(link);

    QCOMPARE(m_urls.urls.size(), 2);
    for (const QUrl& url : m_urls.urls) {
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QVERIFY(!url.host().isEmpty());
        QCOMPARE(url.path(), QStringLiteral("/pages/downloads"));
        QCOMPARE(url.fragment(), QStringLiteral("pylo"));
        QCOMPARE(url, firstGenDownloadsPageUrl());
    }
}

void TestFirstGen::downloadHostIsASetting_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("used");
    QTest::newRow("host name") << "downloads.maker.example" << true;
    QTest::newRow("with a path") << "evil.example/x?y" << false;
    QTest::newRow("with a user") << "user@evil.example" << false;
    QTest::newRow("with a space") << "two words" << false;
    QTest::newRow("empty") << "" << false;
}

void TestFirstGen::downloadHostIsASetting()
{
    QFETCH(QString, stored);
    QFETCH(bool, used);

    // Read before the setting is stored. init() has just cleared the settings, so this is the
    // address without any override and serves as the expected host for the rows that are not used.
    const QUrl builtIn = firstGenDownloadsPageUrl();
    {
        // The inner block destroys this object before the dialog is made, and QSettings writes
        // pending changes out when it is destroyed.
        QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
        settings.setValue(QStringLiteral("Settings/WebHost"), stored);
    }
    SelectPyloModelDialog dialog;
    dialog.setModelCode(6);
    emit part<QLabel>(&dialog, "warningNotUpgradeableLabel")->linkActivated(QStringLiteral("pyloutility"));

    QCOMPARE(m_urls.urls.size(), 1);
    const QUrl url = m_urls.urls.first();
    QCOMPARE(url.host(), used ? stored : builtIn.host());
    // With the host removed, the rest of the address must be the same in every row, so a stored
    // value can change the host and nothing else.
    QCOMPARE(url.toString(QUrl::RemoveAuthority), QStringLiteral("http:/pages/downloads#pylo"));
    QVERIFY(url.userInfo().isEmpty());
}

void TestFirstGen::originalPyloChoice()
{
    OriginalPyloModelSelectDialog dialog;
    QVERIFY(dialog.isHidden());
    QCOMPARE(dialog.model(), -1);
    QCOMPARE(entries(part<QComboBox>(&dialog, "origPyloComboBox")), QStringList({"Pylo", "Pylo PRO"}));

    // OK with nothing chosen still accepts.
    QTimer::singleShot(0, &dialog, [&dialog] { part<QPushButton>(&dialog, "applyButton")->click(); });
    // The result 1 alone does not mean that a model was chosen; a caller also has to look at
    // model(), which is still -1 here.
    QCOMPARE(dialog.exec(), 1);
    QCOMPARE(dialog.model(), -1);

    // Entry 1 comes first so that setting 0 afterwards is a real change and is not confused with a
    // default.
    for (const int index : {1, 0}) {
        dialog.setModel(index);
        QCOMPARE(dialog.model(), index);
    }
    for (const int outside : {2, -2, INT_MAX}) {
        // Setting a valid entry first makes the -1 below prove a reset: an out-of-range value
        // clears the choice and does not leave the old one. The first value, 2, is just past the
        // two entries.
        dialog.setModel(1);
        dialog.setModel(outside);
        QCOMPARE(dialog.model(), -1);
    }

    dialog.setModel(1);
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.close(); });
    QCOMPARE(dialog.exec(), 0);
    QCOMPARE(dialog.model(), 1);

    // A user's pick is what model() reports.
    QTimer::singleShot(0, &dialog, [&dialog] {
        choose(&dialog, "origPyloComboBox", 0);
        part<QPushButton>(&dialog, "applyButton")->click();
    });
    QCOMPARE(dialog.exec(), 1);
    QCOMPARE(dialog.model(), 0);
}

// Closed without a choice, the question stays closed while the unit stays linked, which
// shows as an unknown model meanwhile; plugged in again, it is asked again.
void TestFirstGen::closedQuestionComesBackWhenTheUnitIsLinkedAgain()
{
    WindowHarness h;
    sim::SimUnit* unit = h.bus.addController(72000001u, 4);  // reports 720: Pylo or Pylo PRO?
    // Joins three parts of the window into one string, so a single comparison covers them together
    // and a failure prints them all. Inside this test the name hides the shown() helper for
    // dialogs.
    auto shown = [&] {
        Ui_updatesdialog* ui = h.window->form();
        return QStringLiteral("%1 / %2 / controller row %3")
            .arg(ui->deviceTypeLabel->text(), ui->serialNumLabel->text(),
                 ui->tableWidget->isRowHidden(0) ? "hidden" : "shown");
    };
    QStringList shownWhenAsked;
    int pingsWhenClosed = -1;
    // Must be set before h.start(), since the question can come up as soon as the window runs.
    // Dialogs of another type are rejected so that they do not block the run.
    h.answerer.onDialog = [&](QDialog* dialog) {
        auto* question = qobject_cast<OriginalPyloModelSelectDialog*>(dialog);
        if (!question) {
            dialog->reject();
            return;
        }
        shownWhenAsked << shown();
        if (shownWhenAsked.size() == 1) {
            // The ping count at the moment of closing is the baseline for the later wait, so that
            // only passes made after the close are counted.
            pingsWhenClosed = unit->commands().count(CmdPing);
            question->close();
            return;
        }
        question->setModel(1);  // Pylo PRO
        question->accept();
    };
    h.start();
    QVERIFY(h.waitFor([&] { return shownWhenAsked.size() == 1; }));
    QVERIFY(h.waitFor([&] { return shown() == QStringLiteral("Unrecognized Device / -100000 / controller row hidden"); }));
    // Three identity passes later the unit was not asked again, nor read again.
    QVERIFY(h.waitFor([&] { return unit->commands().count(CmdPing) >= pingsWhenClosed + 3; }));
    QCOMPARE(unit->commands().count(CmdIdentity), 1);
    // The worker must hold no open question either; otherwise the window could be made to ask
    // again while the unit stays linked.
    QVERIFY(!h.window->worker()->firstGenQuestion());
    QCOMPARE(shownWhenAsked.size(), 1);
    QCOMPARE(shown(), QStringLiteral("Unrecognized Device / -100000 / controller row hidden"));

    unit->unplug();
    // The loss has to be noticed before the unit comes back. If it were plugged in at once, the
    // worker might never see a break and the question would have no reason to return.
    QVERIFY(h.waitFor([&] { return !h.window->worker()->isConnected(); }));
    unit->plug();
    QVERIFY(h.waitFor([&] { return shownWhenAsked.size() == 2; }));
    // The worker takes the answer first and the window follows, so each is awaited on its own. An
    // answered 720 shows "N/A" and its controller row, where the closed question left -100000 and
    // a hidden row.
    QVERIFY(h.waitFor([&] { return h.window->worker()->modelInfo().model == 720; }));
    QVERIFY(h.waitFor([&] { return h.window->form()->serialNumLabel->text() == "N/A"; }));
    QCOMPARE(shown(), QStringLiteral("Unrecognized Device / N/A / controller row shown"));
    QVERIFY(!h.window->worker()->firstGenQuestion());
    QCOMPARE(shownWhenAsked.size(), 2);
}

void TestFirstGen::choiceStaysWithItsUnit_data()
{
    QTest::addColumn<bool>("bootloader");  // the first unit: a 720's bootloader, or a 720 that asks
    QTest::addColumn<int>("choice");       // its answer: a code, or for the 720 0/1 (-1 closed)
    QTest::addColumn<QString>("next");
    QTest::newRow("720 named Pylo PRO, plugged in again") << false << 1 << "same unit";
    QTest::newRow("720 question closed, plugged in again") << false << -1 << "same unit";
    // The choice is read by whichever dialog asks. For a bootloader, 7 is a model code, PRO SDI TX
    // rev F in codeTable_data(); for the 720, 1 is the second entry of the two-entry list.
    QTest::newRow("bootloader named, a 986 linked while its question is open") << true << 7 << "986";
    QTest::newRow("bootloader named, another bootloader") << true << 7 << "bootloader";
}

// A first-generation unit the user named, then gone: the model chosen for it stays its
// own. No other unit takes it, the unit plugged in again is looked for by the serial it
// reported (not one made up for the model), and the list and the dialogs start the
// next unit with no choice.
void TestFirstGen::choiceStaysWithItsUnit()
{
    QFETCH(bool, bootloader);
    QFETCH(int, choice);
    QFETCH(QString, next);

    WindowHarness h;
    sim::SimUnit* first = bootloader ? h.bus.addDfuBootloader() : h.bus.addController(72000001u, 4);
    sim::SimUnit* second = nullptr;
    if (next == QLatin1String("986"))
        second = h.bus.addController(98600008u, 1);
    else if (next == QLatin1String("bootloader"))
        second = h.bus.addDfuBootloader();
    // The second unit is put on the bus and taken off again before h.start(), so the window meets
    // only the first one until the test plugs the other in.
    if (second)
        second->unplug();
    // Both are captured by reference and filled in right after h.start(). They have to be set
    // before the first wait, because the callback uses them while it answers.
    PyloCommsThread* worker = nullptr;
    Ui_updatesdialog* ui = nullptr;

    int asked = 0;
    // Neither dialog reports -2, so a value that was never written cannot pass for -1, a real
    // answer meaning nothing chosen.
    int codeWhenAskedAgain = -2;
    int listWhenAskedAgain = -2;
    h.answerer.onDialog = [&](QDialog* dialog) {
        auto* select = qobject_cast<SelectPyloModelDialog*>(dialog);
        auto* original = qobject_cast<OriginalPyloModelSelectDialog*>(dialog);
        if (!select && !original) {
            dialog->reject();
            return;
        }
        // Only the first question gets the row's answer. A repeated one is read for what it offers
        // before anyone touches it, and then rejected.
        if (++asked > 1) {
            codeWhenAskedAgain = select ? select->modelCode() : original->model();
            listWhenAskedAgain = ui->origPyloComboBox->currentIndex();
            dialog->reject();
            return;
        }
        if (next == QLatin1String("986")) {
            // Answered before the window has heard of the swap: the worker has the 986
            // linked and identified by then.
            first->unplug();
            second->plug();
            // An ordinary waitFor() could let the window learn of the swap before the answer is
            // given, and the case under test would be gone.
            QVERIFY(waitWithoutEvents([&] { return worker->isConnected() && worker->modelInfo().model == 986; }));
        }
        if (select) {
            select->setModelCode(choice);
            select->accept();
        } else if (choice >= 0) {
            original->setModel(choice);
            original->accept();
        } else {
            original->close();
        }
    };
    h.start();
    worker = h.window->worker();
    ui = h.window->form();
    QVERIFY(h.waitFor([&] { return asked >= 1; }));

    if (next == QLatin1String("986")) {
        QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text() == QStringLiteral("98600008 A"); }));
        // Passes later the 986 is still itself, read once: the worker never held the
        // bootloader's model for it.
        QVERIFY(h.waitFor([&] { return second->commands().count(CmdPing) >= 3; }));
        QCOMPARE(second->commands().count(CmdIdentity), 1);
        QCOMPARE(worker->modelInfo().model, 986);
        QCOMPARE(worker->modelInfo().serial, 98600008u);
        {
            // The worker thread shares this field with the window, so it is read under the
            // worker's mutex. The braces release the lock before the test goes on.
            QMutexLocker lock(&worker->mutex);
            QVERIFY(!worker->modelFromWindow);
        }
        QCOMPARE(ui->serialNumLabel->text(), QStringLiteral("98600008 A"));
        QCOMPARE(ui->origPyloComboBox->currentIndex(), FirstGenCodeNone);
        QCOMPARE(asked, 1);
        // This row ends here: the steps below unplug the first unit and wait for a second
        // question, while here that unit is already gone and only one question is expected.
        return;
    }

    // A unit that was named shows "N/A", as its model is known but not its serial. Only the 720
    // whose question was closed keeps the -100000 of an unknown model.
    const QString named = bootloader ? QStringLiteral("N/A") : choice >= 0 ? QStringLiteral("N/A") : QStringLiteral("-100000");
    QVERIFY(h.waitFor([&] { return ui->serialNumLabel->text() == named; }));
    first->unplug();
    // The wait ends when bit 31 of the link number is set after the unplug. Only then is the call
    // log cleared, so that calls made for the old link are not counted with the new one.
    QVERIFY(h.waitFor([&] { return worker->linkNumber() & 0x80000000u; }));
    h.bus.clearCalls();
    (second ? second : first)->plug();
    QVERIFY(h.waitFor([&] { return asked == 2; }));
    // Asked again with nothing chosen: the last unit's answer is not offered as this one's.
    QCOMPARE(codeWhenAskedAgain, bootloader ? FirstGenCodeNone : -1);
    QCOMPARE(listWhenAskedAgain, FirstGenCodeNone);
    if (!bootloader) {
        // Taken at the first look: one open of the unit, which kept it.
        QCOMPARE(h.bus.calls().filter(QRegularExpression(QStringLiteral("^0 open"))).size(), 1);
    }
}

// The program's main() creates a QApplication, which the widgets need. The .moc file has to be
// included at the end because the Q_OBJECT classes are defined in this source and not in a header.
QTEST_MAIN(TestFirstGen)
#include "tst_firstgen.moc"
