// Where the program finds what it ships with: beside itself in a build tree, under
// share/fernwheel/ when installed with the executable in bin/.

#include "defaultlutfolder.h"
#include "shippedfolder.h"

#include <QtTest>

class TestShippedFolder : public QObject
{
    Q_OBJECT

private slots:
    void foundOnDisk_data();
    void foundOnDisk();
};

void TestShippedFolder::foundOnDisk_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QString>("expected");  // below the prefix

    for (const char* name : {"defaultLUTs", "utils"}) {
        const QString n = QLatin1String(name);
        QTest::addRow("%s, build tree", name) << n << true << false << "bin/" + n;
        QTest::addRow("%s, installed", name) << n << false << true << "share/fernwheel/" + n;
        QTest::addRow("%s, both", name) << n << true << true << "bin/" + n;
        // Nothing on disk: messages name the place beside the program.
        QTest::addRow("%s, neither", name) << n << false << false << "bin/" + n;
    }
}

void TestShippedFolder::foundOnDisk()
{
    QFETCH(QString, name);
    QFETCH(bool, beside);
    QFETCH(bool, shared);
    QFETCH(QString, expected);

    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    QDir root(prefix.path());
    QVERIFY(root.mkpath(QStringLiteral("bin")));
    if (beside)
        QVERIFY(root.mkpath(QStringLiteral("bin/") + name));
    if (shared)
        QVERIFY(root.mkpath(QStringLiteral("share/fernwheel/") + name));

    const QString application = root.filePath(QStringLiteral("bin"));
    const QString found = name == QLatin1String("defaultLUTs") ? defaultLutFolder(application)
                                                               : shippedFolder(application, name);
    QCOMPARE(found, root.filePath(expected));
}

QTEST_GUILESS_MAIN(TestShippedFolder)
#include "tst_shippedfolder.moc"
