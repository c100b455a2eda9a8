// Version texts: the numeric order, and the Radio 2 rule of which versions differ.

#include "versioncompare.h"

#include <QtTest>

class TestVersions : public QObject
{
    Q_OBJECT

private slots:
    void numericOrder_data();
    void numericOrder();
    void radioMacVersions_data();
    void radioMacVersions();
};

void TestVersions::numericOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");

    QTest::newRow("ten after three") << "1.1.10" << "1.1.3" << 1;
    QTest::newRow("major wins") << "10.0.0" << "2.2.0" << 1;
    QTest::newRow("equal") << "1.1.3" << "1.1.3" << 0;
    QTest::newRow("missing parts are zero") << "2" << "2.0.0" << 0;
    QTest::newRow("text parts are zero") << "1.x.1" << "1.0.1" << 0;
    QTest::newRow("a fourth part") << "1.1.3" << "1.1.3.1" << -1;
    QTest::newRow("line end of the resource text") << "1.1.3\n" << "1.1.4" << -1;
}

void TestVersions::numericOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int result = compareVersions(a, b);
    QCOMPARE((result > 0) - (result < 0), sign);
    QCOMPARE((compareVersions(b, a) > 0) - (compareVersions(b, a) < 0), -sign);
}

void TestVersions::radioMacVersions_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");
    QTest::addColumn<bool>("differ");

    QTest::newRow("a fifth part is not looked at") << "3.1.2.7" << "3.1.2.7.1" << false;
    QTest::newRow("three parts against four") << "3.1.2" << "3.1.2.0" << false;
    QTest::newRow("fourth parts differ") << "3.1.2.7" << "3.1.2.8" << true;
    QTest::newRow("third parts differ") << "3.1.2" << "3.1.3.0" << true;
    QTest::newRow("two parts never differ") << "3.1" << "4.0.0.0" << false;
    QTest::newRow("empty parts are kept") << "3..2.1" << "3.0.2.1" << true;
}

void TestVersions::radioMacVersions()
{
    QFETCH(QString, current);
    QFETCH(QString, next);
    QFETCH(bool, differ);
    QCOMPARE(radioMacVersionsDiffer(current, next), differ);
}

QTEST_MAIN(TestVersions)
#include "tst_versions.moc"
