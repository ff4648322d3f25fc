#include <QTest>

#include "marquee_text.h"

class TestMarquee : public QObject {
    Q_OBJECT

private:
    qint64 _now = 0;

    std::unique_ptr<MarqueeText> make(const QString& text, int width)
    {
        auto view = std::make_unique<MarqueeText>(text);
        view->setAutoTick(false);
        view->setClock([this] { return _now; });
        view->resize(width, 20);
        _now = 0;
        view->setClock([this] { return _now; }); // restart the pass at 0 after the resize
        return view;
    }

private slots:
    void textThatFitsStandsStill()
    {
        auto view = make("Germany", 400);
        QVERIFY(!view->isScrolling());
        for (qint64 t : {0, 500, 1000, 60000}) {
            _now = t;
            view->tick();
            QCOMPARE(view->offset(), 0.0);
        }
    }

    void longTextScrollsAndPauses_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<qreal>("expected"); // < 0: "pass length minus 45 px per s" check below
        QTest::newRow("start") << qint64(0) << 0.0;
        QTest::newRow("after 1 s: 45 px") << qint64(1000) << 45.0;
        QTest::newRow("after 2 s: 90 px") << qint64(2000) << 90.0;
    }

    void longTextScrollsAndPauses()
    {
        QFETCH(qint64, time);
        QFETCH(qreal, expected);
        auto view = make("premium, streaming, gaming, torrents, low latency     ", 60);
        QVERIFY(view->isScrolling());
        QVERIFY(view->textWidth() > 100);
        _now = time;
        view->tick();
        QVERIFY2(qAbs(view->offset() - expected) < 0.01, qPrintable(QString::number(view->offset())));
    }

    void eachPassEndsWithAOneSecondPause()
    {
        auto view = make("premium, streaming, gaming, torrents, low latency     ", 60);
        const qreal width = view->textWidth();
        const qint64 moving = qint64(width / 45.0 * 1000.0);
        // Just before the pass ends the text has moved almost its own width...
        _now = moving - 1;
        view->tick();
        QVERIFY(view->offset() > width - 1);
        // ...then it rests at the start for one second...
        for (qint64 t : {moving, moving + 500, moving + 999}) {
            _now = t;
            view->tick();
            QCOMPARE(view->offset(), 0.0);
        }
        // ...and the next pass starts.
        _now = moving + 1000 + 1000;
        view->tick();
        QVERIFY(qAbs(view->offset() - 45.0) < 0.01);
    }

    void speedAndPauseAreSettings()
    {
        auto view = make("a long line that does not fit the view at all", 40);
        view->setSpeed(90);
        view->setPause(0);
        _now = 1000;
        view->tick();
        QVERIFY(qAbs(view->offset() - 90.0) < 0.01);
    }

    void widerViewStopsTheScrolling()
    {
        auto view = make("a long line that does not fit", 40);
        _now = 1000;
        view->tick();
        QVERIFY(view->offset() > 0);
        view->resize(2000, 20);
        view->tick();
        QVERIFY(!view->isScrolling());
        QCOMPARE(view->offset(), 0.0);
    }

    void autoTickRunsOnlyWhileScrollingAndShown()
    {
        MarqueeText view("a long line that does not fit the view");
        view.resize(30, 20);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(view.offset() > 0); // the real timer moves it
        view.hide();
        const qreal stopped = view.offset();
        QTest::qWait(60);
        QCOMPARE(view.offset(), stopped);
    }
};

QTEST_MAIN(TestMarquee)
#include "tst_marquee.moc"
