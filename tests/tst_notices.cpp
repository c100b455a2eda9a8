// The two notices an upgrade puts up when the user has to act on the unit.

#include "originapyloresetlupdatedialog.h"
#include "reconnectusbcabledialog.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

// Each test builds its own dialog and reaches the widgets by object name, so the names in the
// forms must match the strings used here. No dialog is passed from one test to the next.
class TestNotices : public QObject
{
    Q_OBJECT

private slots:
    void directionsShowThePictureOfTheModel_data();
    void directionsShowThePictureOfTheModel();
    void cancelButtonAsksOnceAndLeavesTheDialogUp_data();
    void cancelButtonAsksOnceAndLeavesTheDialogUp();
    void closingTheDirectionsCancels();
    void reconnectNotice();
};

void TestNotices::directionsShowThePictureOfTheModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("picture");

    // Models 720 and 725 each have a picture of their own. 768 and 0 both expect sdi2ktxLabel, so
    // an unread model gets a picture too, not an empty space.
    QTest::newRow("first-generation transmitter") << 720 << "sdi300txLabel";
    QTest::newRow("first-generation receiver") << 725 << "sdi300rxLabel";
    QTest::newRow("second generation") << 768 << "sdi2ktxLabel";
    QTest::newRow("no model yet") << 0 << "sdi2ktxLabel";
}

void TestNotices::directionsShowThePictureOfTheModel()
{
    QFETCH(int, model);
    QFETCH(QString, picture);

    OriginaPyloResetlUpdateDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Firmware Upgrade Directions"));
    QCOMPARE(dialog.size(), QSize(631, 481));
    const QStringList pictures{"sdi2ktxLabel", "sdi300rxLabel", "sdi300txLabel"};
    // The dialog is not shown in this test, so isVisible() would be false for its children
    // whatever their state. isHidden() tells only whether a label was hidden explicitly.
    for (const QString& name : pictures)
        QVERIFY(!dialog.findChild<QLabel*>(name)->isHidden());  // all three until a model is known
    dialog.showDirectionsFor(model);
    // Comparing the two booleans checks both directions at once: the expected label must be
    // showing and the other two must be hidden.
    for (const QString& name : pictures)
        QCOMPARE(!dialog.findChild<QLabel*>(name)->isHidden(), name == picture);
}

void TestNotices::cancelButtonAsksOnceAndLeavesTheDialogUp_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("the button") << false;
    QTest::newRow("Escape does what the button does") << true;
}

void TestNotices::cancelButtonAsksOnceAndLeavesTheDialogUp()
{
    QFETCH(bool, escape);

    OriginaPyloResetlUpdateDialog dialog;
    dialog.show();
    QSignalSpy cancel(&dialog, &OriginaPyloResetlUpdateDialog::cancelUpgrade);
    auto* button = dialog.findChild<QPushButton*>("closeButton");
    QCOMPARE(button->text(), QStringLiteral("Cancel Upgrade"));
    // QDialog's own answer to Escape is reject(), which hides the dialog. Here Escape has to end
    // like the button: one cancelUpgrade signal and the dialog still up.
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        button->click();
    QCOMPARE(cancel.count(), 1);
    QVERIFY(dialog.isVisible());  // the window hides it when it cancels
}

void TestNotices::closingTheDirectionsCancels()
{
    OriginaPyloResetlUpdateDialog dialog;
    dialog.show();
    QSignalSpy cancel(&dialog, &OriginaPyloResetlUpdateDialog::cancelUpgrade);
    // close() returns true only when the close event was accepted. On this path the dialog does
    // disappear, unlike after the button, but cancelUpgrade must still come exactly once.
    QVERIFY(dialog.close());
    QCOMPARE(cancel.count(), 1);
    QVERIFY(!dialog.isVisible());
}

void TestNotices::reconnectNotice()
{
    reconnectUSBcableDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("User Action Required"));
    QCOMPARE(dialog.size(), QSize(352, 141));
    auto* box = dialog.findChild<QGroupBox*>("ActionGroupBox");
    QVERIFY(box && box->title().isEmpty());
    const QString text = dialog.findChild<QLabel*>("InstructionsLabel")->text();
    QVERIFY(text.contains("*Disconnect the USB cable attached to the device."));
    QVERIFY(text.indexOf("Step 1:") < text.indexOf("Step 2:"));
    QVERIFY(dialog.findChildren<QPushButton*>().isEmpty());
}

QTEST_MAIN(TestNotices)
#include "tst_notices.moc"
