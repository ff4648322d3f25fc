#include <QTest>

#include "about_tab.h"
#include "about_tab_slot.h"
#include "controls.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "url_launcher.h"

using nlohmann::ordered_json;

// The About tab over the real LinksProvider, whose links come from the admin API stand-in.
class TestAboutTab : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;
    QStringList _opened;

    // The y of each entry, in display order.
    static QList<int> rowsOf(const AboutTab& tab)
    {
        QList<int> ys;
        for (const MyLabel* label : tab.entries()) {
            ys.append(label->y());
        }
        return ys;
    }

private slots:
    void initTestCase() { QVERIFY(_f.setUp(false)); }
    void init()
    {
        QVERIFY(_f.reset());
        _opened.clear();
        UrlLauncher::setHandler([this](const QUrl& url) {
            _opened.append(url.toString());
            return true;
        });
    }
    void cleanup()
    {
        UrlLauncher::setHandler({});
        _f.tearDown();
    }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void layoutFollowsTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("rows");
        QTest::newRow("500: two rows") << 500 << 2;
        QTest::newRow("499: four rows") << 499 << 4;
        QTest::newRow("393: four rows") << 393 << 4;
        QTest::newRow("800: two rows") << 800 << 2;
    }

    void layoutFollowsTheWidth()
    {
        QFETCH(int, width);
        QFETCH(int, rows);
        AboutTab tab(*_f.state);
        tab.resize(width, 900);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QCOMPARE(tab.rowCount(), rows);
        const QList<int> y = rowsOf(tab);
        if (rows == 2) {
            QCOMPARE(QSet<int>(y.begin(), y.begin() + 4).size(), 1);
            QCOMPARE(QSet<int>(y.begin() + 4, y.end()).size(), 1);
            QVERIFY(y[4] > y[0]);
            QCOMPARE(tab.entries()[0]->width(), width / 4);
        } else {
            QCOMPARE(y[0], y[1]);
            QCOMPARE(y[2], y[3]);
            QCOMPARE(y[4], y[5]);
            QVERIFY(y[0] < y[2] && y[2] < y[4] && y[4] < y[6]);
            // "faq" alone, centred at its own width.
            const MyLabel* faq = tab.entries()[6];
            QVERIFY(qAbs(faq->geometry().center().x() - width / 2) <= 1);
            QVERIFY(faq->width() < width);
        }
        // Spread over the height: the last row ends near the bottom, 16 and an equal gap away.
        const MyLabel* last = tab.entries().last();
        const int below = tab.height() - last->geometry().bottom() - 1;
        const int above = tab.entries()[0]->y();
        QVERIFY2(qAbs(below - above) <= rows + 1, qPrintable(QStringLiteral("%1 %2").arg(above).arg(below)));
    }

    void scrollsWhenTheRowsDoNotFit()
    {
        AboutTab tab(*_f.state);
        tab.resize(393, 400);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        const MyLabel* last = tab.entries().last();
        // 16 above the first row and below the last, no gap in between.
        QCOMPARE(tab.entries()[0]->y(), 16);
        QCOMPARE(last->parentWidget()->height(), last->geometry().bottom() + 1 + 16);
        QVERIFY(last->parentWidget()->height() > tab.height());
    }

    void eachEntryOpensItsLinkAtTheClick()
    {
        LinksProvider& links = _f.state->links();
        QTRY_VERIFY(_f.admin->requests("/api/app_links").size() >= 1);
        AboutTab tab(*_f.state);
        tab.resize(393, 700);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        MyLabel* faq = tab.findChild<MyLabel*>("about:faq");
        QVERIFY(faq);
        QTest::mouseClick(faq, Qt::LeftButton);
        QCOMPARE(_opened, QStringList{links.faqLink()});

        // The admin API publishes a new set; the tab is not rebuilt, the click reads it.
        ordered_json published = ordered_json::object();
        for (const char* key : {"bot_link", "email", "support_link", "site_link", "login_lk", "tgk_link",
                                "privacy_policy", "conditions", "buy_link"}) {
            published[key] = std::string("https://new.example/") + key;
        }
        published["faq_link"] = "https://new.example/faq";
        _f.admin->setAnswer("GET", "/api/app_links", StandinAnswer::json(200, published));
        runTask(links._getLinks());
        QCOMPARE(links.faqLink(), QStringLiteral("https://new.example/faq"));
        QCOMPARE(tab.findChild<MyLabel*>("about:faq"), faq);
        QTest::mouseClick(faq, Qt::LeftButton);
        QCOMPARE(_opened.last(), QStringLiteral("https://new.example/faq"));
        QTest::mouseClick(tab.findChild<MyLabel*>("about:telegramBot"), Qt::LeftButton);
        QCOMPARE(_opened.last(), QStringLiteral("https://new.example/bot_link"));
        // Keyboard activation runs the same action and keeps the focus.
        faq->setFocus();
        QTest::keyClick(faq, Qt::Key_Return);
        QCOMPARE(_opened.size(), 4);
        QVERIFY(faq->hasFocus());
    }

    void invalidLinkOpensNothing()
    {
        LinksProvider& links = _f.state->links();
        ordered_json published = ordered_json::object();
        for (const char* key : {"bot_link", "email", "support_link", "site_link", "login_lk", "tgk_link",
                                "privacy_policy", "conditions", "buy_link"}) {
            published[key] = std::string("https://new.example/") + key;
        }
        published["faq_link"] = "ht tp://bad link";
        _f.admin->setAnswer("GET", "/api/app_links", StandinAnswer::json(200, published));
        runTask(links._getLinks());
        AboutTab tab(*_f.state);
        tab.resize(393, 700);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QTest::mouseClick(tab.findChild<MyLabel*>("about:faq"), Qt::LeftButton);
        QVERIFY(_opened.isEmpty());
        QCOMPARE(tab.findChildren<QWidget*>().contains(nullptr), false);
    }

    void languageChangeRelabels()
    {
        AboutTab tab(*_f.state);
        tab.resize(393, 700);
        MyLabel* privacy = tab.findChild<MyLabel*>("about:privacy");
        QCOMPARE(privacy->label(), QStringLiteral("Политика\nконфиденциальности"));
        _f.state->appState().changeLocale(_f.state->appState().locale().english());
        QCOMPARE(privacy->label(), QStringLiteral("Privacy"));
        QCOMPARE(privacy->accessibleName(), QStringLiteral("Privacy"));
    }

    void slotMakesTheTab()
    {
        QWidget parent;
        QWidget* tab = makeAboutTab(*_f.state, &parent);
        QVERIFY(qobject_cast<AboutTab*>(tab));
        QCOMPARE(tab->parentWidget(), &parent);
    }
};

QTEST_MAIN(TestAboutTab)
#include "tst_about_tab.moc"
