/*
 * Checks that a dialog holder creates its dialog on first use and that one walk over a window's
 * holders creates those still missing. Creation is observed from outside, through the window's
 * direct children, a callback and static counters. Compile-time checks also rule out two ways of
 * reading a holder that would create its dialog as a side effect.
 */
#include "lazydialog.h"

#include <QDialog>
#include <QtTest>

#include <type_traits>
#include <utility>

namespace {

// A dialog that counts how often one of its kind was made.
template <int Kind>
class CountedDialog : public QDialog
{
public:
    explicit CountedDialog(QWidget* parent) : QDialog(parent) { ++made; }
    static int made;
};
template <int Kind>
int CountedDialog<Kind>::made = 0;

template <class H, class = void>
struct HasArrow : std::false_type {};
// Chosen only when a const H has a callable operator->; otherwise substitution fails quietly and
// the false primary template stands.
template <class H>
struct HasArrow<H, std::void_t<decltype(std::declval<const H&>().operator->())>> : std::true_type {};

using Holder = LazyDialog<QDialog>;
// Reading a holder through `->` or as a pointer would make its dialog unasked.
static_assert(!HasArrow<Holder>::value, "a holder read through -> makes its dialog");
static_assert(!std::is_convertible<const Holder&, QDialog*>::value, "a holder read as a pointer makes its dialog");

// A window as a newcomer writes one: the holders are declared, and listed nowhere else.
class Window : public QWidget
{
public:
    // Must stay above the holders: members are initialised in declaration order, and each holder's
    // constructor is given this object.
    LazyDialogs dialogs{this};
    LazyDialog<CountedDialog<1>> first{dialogs};
    LazyDialog<CountedDialog<2>> second{dialogs};
    LazyDialog<CountedDialog<3>> third{dialogs};
};

int dialogChildren(const QWidget& window)
{
    return window.findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly).size();
}

} // namespace

class TestLazyDialog : public QObject
{
    Q_OBJECT

private slots:
    void stateIsReadWithoutMakingTheDialog();
    void oneWalkMakesEveryDeclaredDialog();
};

void TestLazyDialog::stateIsReadWithoutMakingTheDialog()
{
    QWidget window;
    LazyDialogs dialogs(&window);
    Holder holder(dialogs);
    int madeCalls = 0;
    holder.onMade([&](QDialog* dialog) {
        ++madeCalls;
        // On a mismatch QCOMPARE returns from the lambda alone, so the test is marked failed but
        // its body runs on.
        QCOMPARE(dialog->parent(), &window);
    });

    QVERIFY(!holder.isVisible());
    holder.hide();
    QVERIFY(!holder.ifMade());
    QCOMPARE(dialogChildren(window), 0);
    QCOMPARE(madeCalls, 0);

    QDialog* dialog = holder.use();
    QVERIFY(dialog);
    QCOMPARE(holder.ifMade(), dialog);
    QCOMPARE(holder.use(), dialog);
    QCOMPARE(madeCalls, 1);
    QCOMPARE(dialogChildren(window), 1);

    // The dialog is a top-level window, so it becomes visible although its parent is never shown.
    dialog->show();
    QVERIFY(holder.isVisible());
    holder.hide();
    QVERIFY(!dialog->isVisible());
    QVERIFY(!holder.isVisible());
}

void TestLazyDialog::oneWalkMakesEveryDeclaredDialog()
{
    Window window;
    CountedDialog<2>* used = window.second.use();
    // Taken after second.use(), so the second count already includes its dialog and must not move,
    // while the first and third each rise by one.
    const int before[] = {CountedDialog<1>::made, CountedDialog<2>::made, CountedDialog<3>::made};

    window.dialogs.makeAll();
    QVERIFY(window.first.ifMade());
    QCOMPARE(window.second.ifMade(), used);
    QVERIFY(window.third.ifMade());
    QCOMPARE(dialogChildren(window), 3);

    // However often it walks, each dialog is made once.
    window.dialogs.makeAll();
    QCOMPARE(dialogChildren(window), 3);
    QCOMPARE(CountedDialog<1>::made, before[0] + 1);
    QCOMPARE(CountedDialog<2>::made, before[1]);
    QCOMPARE(CountedDialog<3>::made, before[2] + 1);
}

QTEST_MAIN(TestLazyDialog)
#include "tst_lazydialog.moc"
