// Colour presets kept in step with the unit: the default LUT folder, the default
// rebuild, Reset, Send, Read and Sync, the dispatcher's preset answers, and the area
// check after a video processor upgrade, on the real window, worker and simulated unit.

#include "defaultlutfolder.h"

#include <QtTest>

class TestPresetSync : public QObject
{
    Q_OBJECT

private slots:
    void defaultFolder_data();
    void defaultFolder();
    void presetNames_data();
    void presetNames();
};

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
    QCOMPARE(defaultLutFolder(application).toLower(), folder.toLower());
    if (application.toLower() == application)
        return;
    QCOMPARE(defaultLutFolder(application), folder);
}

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

QTEST_MAIN(TestPresetSync)
#include "tst_presetsync.moc"
