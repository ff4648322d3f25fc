#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "ui_test_support.h"

namespace {

QWidget* page(const QString& name)
{
    auto* w = new QWidget;
    w->setObjectName(name);
    return w;
}

// A dialog whose content is two focusable buttons in a box that accepts presses.
QWidget* twoButtonDialog()
{
    auto* dialog = new QWidget;
    dialog->setObjectName("dialog");
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QPushButton("first"));
    layout->addWidget(new QPushButton("second"));
    return dialog;
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT

private slots:
    void homeRouteCannotBePopped()
    {
        TestWindow w;
        QCOMPARE(w.navigator->routeCount(), 1);
        QVERIFY(!w.navigator->canPop());
        QVERIFY(!w.navigator->maybePop(QVariant(1)));
        QCOMPARE(w.navigator->routeCount(), 1);
        QCOMPARE(w.navigator->topRoute(), w.home);
    }

    void pagesStackAndHideWhatIsBeneath()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        QWidget* first = page("first");
        QWidget* second = page("second");
        w.navigator->push(first);
        w.navigator->push(second);
        QCOMPARE(w.navigator->routeCount(), 3);
        QCOMPARE(w.navigator->topRoute(), second);
        QCOMPARE(second->geometry(), w.navigator->rect());
        QVERIFY(second->isVisible());
        QVERIFY(!first->isVisible());
        QVERIFY(!w.home->isVisible());

        QPointer<QWidget> popped(second);
        QVERIFY(w.navigator->maybePop());
        QVERIFY(first->isVisible());
        QVERIFY(!w.navigator->isOpen(second));
        QTRY_VERIFY(popped.isNull()); // deleted once the event loop runs
    }

    void pushForResultGivesThePopValue_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("hasValue");
        QTest::newRow("a value") << QVariant(42) << true;
        QTest::newRow("no value") << QVariant() << false;
    }

    void pushForResultGivesThePopValue()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, hasValue);
        TestWindow w;
        auto result = awaitLater(w.navigator->pushForResult(page("p")));
        QVERIFY(!result->has_value());
        w.navigator->maybePop(hasValue ? std::optional<QVariant>(value) : std::nullopt);
        QVERIFY(!result->has_value()); // resumes from the event loop, after the pop
        QTRY_VERIFY(result->has_value());
        QCOMPARE((*result)->has_value(), hasValue);
        if (hasValue) {
            QCOMPARE(***result, value);
        }
    }

    void dialogBarrier_data()
    {
        QTest::addColumn<bool>("dismissible");
        QTest::newRow("closes on a click") << true;
        QTest::newRow("stays on a click") << false;
    }

    void dialogBarrier()
    {
        QFETCH(bool, dismissible);
        TestWindow w;
        QVERIFY(w.showActive());
        auto* dialog = new QWidget;
        auto result = awaitLater(w.navigator->showDialog(dialog, {0.5, dismissible, true}));
        QVERIFY(w.navigator->topBarrier());
        QVERIFY(w.home->isVisible()); // a dialog leaves the route beneath visible

        // 50 % black over the white home route.
        const QImage shot = w.window.grab().toImage();
        QVERIFY(qAbs(qRed(shot.pixel(5, 5)) - 128) <= 2);

        w.clickWindowAt(QPoint(5, 5));
        if (dismissible) {
            QTRY_VERIFY(result->has_value());
            QVERIFY(!(*result)->has_value());
            QCOMPARE(w.navigator->routeCount(), 1);
        } else {
            QTest::qWait(20);
            QVERIFY(!result->has_value());
            QCOMPARE(w.navigator->routeCount(), 2);
        }
    }

    void pressesOnTheDialogDoNotReachTheBarrier()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        auto* dialog = new QWidget;
        auto* button = new QPushButton("inside", dialog);
        button->setGeometry(100, 100, 120, 40);
        int clicks = 0;
        connect(button, &QPushButton::clicked, [&] { ++clicks; });
        awaitLater(w.navigator->showDialog(dialog));
        w.click(button);
        QCOMPARE(clicks, 1);
        QTest::qWait(20);
        QCOMPARE(w.navigator->routeCount(), 2);
    }

    void focusMovesIntoARouteAndBack()
    {
        TestWindow w;
        auto* field = new QLineEdit(w.home);
        QVERIFY(w.showActive());
        field->setFocus();
        QVERIFY(field->hasFocus());

        QWidget* p = page("p");
        auto* inner = new QLineEdit(p);
        w.navigator->push(p);
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused == p || p->isAncestorOf(focused));
        inner->setFocus();
        QVERIFY(w.navigator->maybePop());
        QCOMPARE(QApplication::focusWidget(), field);
    }

    void dialogsTakeTheFocusAwayFirst()
    {
        TestWindow w;
        auto* field = new QLineEdit(w.home);
        QVERIFY(w.showActive());
        field->setFocus();
        awaitLater(w.navigator->showDialog(new QWidget, {0.75, true, true}));
        QVERIFY(!field->hasFocus());
        w.navigator->maybePop();
        QVERIFY(!field->hasFocus()); // not given back
    }

    void tabStaysInTheTopRoute()
    {
        TestWindow w;
        auto* homeButton = new QPushButton("home", w.home);
        auto* homeField = new QLineEdit(w.home);
        homeField->move(0, 50);
        QVERIFY(w.showActive());
        QWidget* dialog = twoButtonDialog();
        awaitLater(w.navigator->showDialog(dialog));
        QSet<QWidget*> visited;
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w.window, Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            QVERIFY2(dialog->isAncestorOf(focused), "Tab left the dialog");
            visited.insert(focused);
        }
        QCOMPARE(visited.size(), 2);
        QVERIFY(!homeButton->hasFocus());
    }

    void removeRouteClosesAPageBeneathADialog()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        QWidget* p = page("screen");
        w.navigator->push(p);
        auto dialogResult = awaitLater(w.navigator->showDialog(new QWidget));
        QVERIFY(w.navigator->removeRoute(p));
        QCOMPARE(w.navigator->routeCount(), 2);
        QVERIFY(w.navigator->topBarrier()); // the dialog is still on top
        QVERIFY(!w.navigator->removeRoute(w.home)); // the home route stays
        QVERIFY(w.home->isVisible());
    }

    void destroyingTheNavigatorEndsWaitingCallers_data()
    {
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<bool>("poppedFirst");
        QTest::newRow("open dialog") << true << false;
        QTest::newRow("open page") << false << false;
        QTest::newRow("dialog popped, caller not yet resumed") << true << true;
    }

    // The window goes after the event loop has stopped when the program ends: waiting
    // callers resume inside the navigator's destructor (with the popped value, or none for
    // a route still open), not from a loop that will never run again.
    void destroyingTheNavigatorEndsWaitingCallers()
    {
        QFETCH(bool, dialog);
        QFETCH(bool, poppedFirst);
        auto* w = new TestWindow;
        auto result = dialog ? awaitLater(w->navigator->showDialog(new QWidget))
                             : awaitLater(w->navigator->pushForResult(page("p")));
        if (poppedFirst) {
            QVERIFY(w->navigator->maybePop(QVariant(7)));
        }
        delete w;
        QVERIFY(result->has_value());
        QCOMPARE((*result)->has_value(), poppedFirst);  // a popped route keeps its value
    }

    // A caller resumed by the destruction finds nothing open, and a route it opens then is
    // refused: its content is deleted and it completes with none.
    void nothingOpensWhileTheNavigatorGoes()
    {
        auto* w = new TestWindow;
        Navigator* navigator = w->navigator;
        auto reopened = std::make_shared<std::optional<std::optional<QVariant>>>();
        auto stillOpen = std::make_shared<int>(-1);
        QPointer<QWidget> second = new QWidget;
        [](Navigator* nav, QPointer<QWidget> next, auto routes, auto out) -> QCoro::Task<> {
            co_await nav->showDialog(new QWidget);
            *routes = nav->routeCount();
            *out = co_await nav->showDialog(next);
        }(navigator, second, stillOpen, reopened);
        QCOMPARE(navigator->routeCount(), 2);
        delete w;
        QCOMPARE(*stillOpen, 0);
        QVERIFY(reopened->has_value());
        QVERIFY(!(*reopened)->has_value());
        QVERIFY(second.isNull());
    }

    void deletedContentClosesItsRoute()
    {
        TestWindow w;
        auto* dialog = new QWidget;
        auto result = awaitLater(w.navigator->showDialog(dialog));
        delete dialog;
        QCOMPARE(w.navigator->routeCount(), 1);
        QTRY_VERIFY(result->has_value());
    }

    void slideTransition()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        QWidget* p = page("sliding");
        w.navigator->push(p, 120);
        QVERIFY(w.home->isVisible()); // still visible while the page slides in
        QTRY_COMPARE(p->pos(), QPoint(0, 0));
        QTRY_VERIFY(!w.home->isVisible());
        QPointer<QWidget> guard(p);
        w.navigator->maybePop();
        QVERIFY(w.home->isVisible());
        QTRY_VERIFY(guard.isNull());
    }

    void ofFindsTheNavigator()
    {
        TestWindow w;
        auto* inner = new QWidget(w.home);
        QCOMPARE(Navigator::of(inner), w.navigator);
        QCOMPARE(Navigator::of(&w.window), w.navigator);
        QWidget lonely;
        QCOMPARE(Navigator::of(&lonely), nullptr);
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
