#include <grpcpp/grpcpp.h>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "assets.h"
#include "change_location_dialog.h"
#include "channel_capture.h"
#include "form_dialog.h"
#include "marquee_text.h"
#include "routes.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "ui_test_support.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using State = ConnectionProviderState;

namespace {

// A REALITY endpoint the xray stand-in accepts, with the tag, title, country and groups given.
VlessStaticNew endpoint(const QString& tag, const QString& title,
                        std::optional<VlessLocationNew> location = std::nullopt,
                        const QStringList& groups = {})
{
    VlessStaticNew e = launchtest::testKey().vlessStatics.first();
    e.tag = tag;
    e.title = title;
    e.location = location;
    e.tags = groups;
    return e;
}

VpnKeyNew keyOf(const QList<VlessStaticNew>& endpoints)
{
    VpnKeyNew key = launchtest::testKey();
    key.vlessStatics = endpoints;
    return key;
}

// {"status": [...]} from "tag=delay" pairs, and the balancer's preferred tag.
ordered_json step(const QStringList& delays, const QString& preferred = {})
{
    ordered_json status = ordered_json::array();
    for (const QString& pair : delays) {
        const QStringList parts = pair.split(QLatin1Char('='));
        status.push_back({{"tag", parts[0].toStdString()}, {"delay", parts[1].toLongLong()}});
    }
    ordered_json s = {{"status", status}};
    if (!preferred.isEmpty()) {
        s["principle"] = {preferred.toStdString()};
    }
    return s;
}

QStringList titles(const QList<LocationRow*>& rows)
{
    QStringList list;
    for (const LocationRow* row : rows) {
        list.append(row->isAuto() ? QStringLiteral("(auto)") : row->text());
    }
    return list;
}

QList<bool> actives(const QList<LocationRow*>& rows)
{
    QList<bool> list;
    for (const LocationRow* row : rows) {
        list.append(row->isActive());
    }
    return list;
}

}  // namespace

// The chooser over a ConnectionProvider connected to the xray stand-in: latencies and the
// preferred location come from the stand-in's scenario steps, pins go to its balancer.
class TestLocationChooser : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;

    QString stepFile() const { return _f.folder->path(QStringLiteral("step.txt")); }

    void scenario(const QList<ordered_json>& steps)
    {
        ordered_json control;
        control["steps"] = ordered_json::array();
        for (const ordered_json& s : steps) {
            control["steps"].push_back(s);
        }
        control["stepFile"] = stepFile().toStdString();
        _f.folder->setScenario(QByteArray::fromStdString(ordered_json{{"control", control}}.dump()));
        setStep(0);
    }

    void setStep(int index) { QVERIFY(launchtest::writeFile(stepFile(), QByteArray::number(index))); }

    // Connected on KEY, refreshed once from the current step.
    bool connected(const VpnKeyNew& key)
    {
        if (!_f.connectKey(key)) {
            return false;
        }
        ConnectionProvider& connection = _f.state->connection();
        if (!connection.channel()->WaitForConnected(std::chrono::system_clock::now() + 5s)) {
            return false;
        }
        QTest::qWait(50);
        // Pings first: the stand-in's preferred location follows the step last asked for.
        runTask(connection._getPings());
        runTask(connection._getCurrentVlessStatic());
        return true;
    }

    void tick(int stepIndex)
    {
        setStep(stepIndex);
        runTask(_f.state->connection().tick());
    }

    ChangeLocationDialog* open(TestWindow& window)
    {
        Routes::openLocationChooser(window.home, *_f.state);
        auto* chooser = qobject_cast<ChangeLocationDialog*>(window.navigator->topRoute());
        if (chooser) {
            QTest::qWait(20);  // the first frame's focus and scroll
        }
        return chooser;
    }

    static LocationRow* rowTitled(ChangeLocationDialog* chooser, const QString& title)
    {
        for (LocationRow* row : chooser->rows()) {
            if (!row->isAuto() && row->text() == title) {
                return row;
            }
        }
        return nullptr;
    }

private slots:
    void initTestCase() { QVERIFY(_f.setUp(true)); }
    void init()
    {
        QVERIFY(_f.reset());
        _f.state->connection().changeSortType(VlessSortType::byAlphabet);
    }
    void cleanup() { _f.tearDown(); }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void notOpenedWithoutAConnection()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        Routes::openLocationChooser(window.home, *_f.state);
        QCOMPARE(window.navigator->routeCount(), 1);
    }

    void oneLocationMakesBothRowsActive()
    {
        scenario({step({"a=80"})});
        QVERIFY(connected(keyOf({endpoint("a", "Germany 1", VlessLocationNew::germany)})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        QVERIFY(chooser);
        QCOMPARE(chooser->header()->title(), QStringLiteral("location.exe"));
        QCOMPARE(titles(chooser->rows()), (QStringList{"(auto)", "Germany 1"}));
        QCOMPARE(actives(chooser->rows()), (QList<bool>{true, true}));
        QCOMPARE(chooser->autoRow()->text(), QStringLiteral("N/A"));
        QCOMPARE(chooser->rows()[1]->latency()->number(), QStringLiteral("40"));
    }

    void automaticThenPinned()
    {
        scenario({step({"a=100", "b=200", "c=300"}, "b")});
        QVERIFY(connected(keyOf({endpoint("a", "Austria"), endpoint("b", "Belgium"), endpoint("c", "Chile")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        QCOMPARE(titles(chooser->rows()), (QStringList{"(auto)", "Austria", "Belgium", "Chile"}));
        QCOMPARE(actives(chooser->rows()), (QList<bool>{true, false, false, false}));
        // The automatic row shows the balancer's preferred location.
        QCOMPARE(chooser->autoRow()->text(), QStringLiteral("Belgium"));
        QVERIFY(chooser->autoRow()->hasFocus());

        window.click(rowTitled(chooser, "Chile"));
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        ConnectionProvider& connection = _f.state->connection();
        QTRY_VERIFY(connection.currentKey()->currentVlessStatic &&
                    connection.currentKey()->currentVlessStatic->tag == "c");

        chooser = open(window);
        QCOMPARE(actives(chooser->rows()), (QList<bool>{false, false, false, true}));
        QVERIFY(rowTitled(chooser, "Chile")->hasFocus());

        // The automatic row by keyboard releases the pin.
        chooser->autoRow()->setFocus();
        QTest::keyClick(chooser->autoRow(), Qt::Key_Return);
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        QTRY_VERIFY(!connection.currentKey()->currentVlessStatic);
    }

    void searchOrdersByScore()
    {
        scenario({step({})});
        QVERIFY(connected(keyOf({endpoint("g1", "Germany 1"), endpoint("f", "Finland"),
                                 endpoint("g2", "Germany 1"), endpoint("s", "Sweden")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        const QStringList unsearched = titles(chooser->rows());
        chooser->list()->verticalScrollBar()->setValue(chooser->list()->verticalScrollBar()->maximum());

        chooser->searchBox()->edit()->setText(QStringLiteral("GERMANY 1"));
        QList<LocationRow*> rows = chooser->rows();
        QCOMPARE(rows.size(), 4);
        QVERIFY(!chooser->autoRow()->isVisible());
        // Equal scores: the reverse of their order in the key.
        QCOMPARE(*rows[0]->tag(), QStringLiteral("g2"));
        QCOMPARE(*rows[1]->tag(), QStringLiteral("g1"));
        QCOMPARE(chooser->list()->verticalScrollBar()->value(), 0);

        chooser->searchBox()->edit()->setText(QStringLiteral("finl"));
        QCOMPARE(chooser->rows().first()->text(), QStringLiteral("Finland"));

        chooser->searchBox()->edit()->clear();
        QCOMPARE(titles(chooser->rows()), unsearched);
        QVERIFY(chooser->autoRow()->isVisible());
    }

    void latencyKinds()
    {
        scenario({step({"a=99999999", "b=301"})});
        QVERIFY(connected(keyOf({endpoint("a", "Austria"), endpoint("b", "Belgium"), endpoint("c", "Chile")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        LatencyView* austria = rowTitled(chooser, "Austria")->latency();
        LatencyView* belgium = rowTitled(chooser, "Belgium")->latency();
        LatencyView* chile = rowTitled(chooser, "Chile")->latency();
        QCOMPARE(austria->kind(), LatencyView::Kind::unreachable);
        QCOMPARE(austria->number(), QString());
        QCOMPARE(belgium->kind(), LatencyView::Kind::measured);
        QCOMPARE(belgium->number(), QStringLiteral("150"));
        QCOMPARE(chile->kind(), LatencyView::Kind::loading);
        QVERIFY(chile->loading()->isVisible());
        QVERIFY(chile->loading()->isTicking());
        const int before = chile->loading()->step();
        chile->loading()->tick();
        QCOMPARE(chile->loading()->step(), (before + 1) % 5);
        QVERIFY(!austria->loading()->isVisible());
        // Closed: the animation stops at its next tick.
        chile->loading()->hide();
        chile->loading()->tick();
        QVERIFY(!chile->loading()->isTicking());
    }

    void optimalTitlesShowTheSpeedImage()
    {
        scenario({step({}, "o")});
        QVERIFY(connected(keyOf({endpoint("o", "ОПТИМАЛЬНЫЙ сервер", VlessLocationNew::germany),
                                 endpoint("f", "Finland", VlessLocationNew::finland),
                                 endpoint("n", "Nowhere")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        QCOMPARE(rowTitled(chooser, "ОПТИМАЛЬНЫЙ сервер")->flag()->kind(), LocationFlag::Kind::speed);
        QCOMPARE(chooser->autoRow()->flag()->kind(), LocationFlag::Kind::speed);
        QCOMPARE(rowTitled(chooser, "Nowhere")->flag()->kind(), LocationFlag::Kind::placeholder);
        const LocationFlag::Kind finland = Assets::hasImage(VlessLocations::flagAsset(VlessLocationNew::finland))
                                               ? LocationFlag::Kind::flag
                                               : LocationFlag::Kind::placeholder;
        QCOMPARE(rowTitled(chooser, "Finland")->flag()->kind(), finland);
        // Every flag cell has one width, so titles line up.
        QCOMPARE(rowTitled(chooser, "Finland")->flag()->width(), rowTitled(chooser, "Nowhere")->flag()->width());
    }

    void tagsLineStandsOrScrolls()
    {
        scenario({step({})});
        QVERIFY(connected(keyOf({endpoint("s", "Short", std::nullopt, {"TV"}),
                                 endpoint("l", "Long", std::nullopt,
                                          {"Gemini", "Roblox", "YouTube", "Instagram", "ChatGPT",
                                           "Discord", "Telegram", "WhatsApp"}),
                                 endpoint("n", "None")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        MarqueeText* shortLine = rowTitled(chooser, "Short")->tagsLine();
        MarqueeText* longLine = rowTitled(chooser, "Long")->tagsLine();
        QCOMPARE(shortLine->text(), QStringLiteral("TV     "));
        QVERIFY(!shortLine->isScrolling());
        QVERIFY(longLine->isScrolling());
        QCOMPARE(longLine->speed(), 45.0);
        QCOMPARE(longLine->pause(), 1000);
        QVERIFY(!rowTitled(chooser, "None")->tagsLine()->isVisible());
    }

    void barrierClickDoesNothing()
    {
        scenario({step({})});
        QVERIFY(connected(keyOf({endpoint("a", "Austria"), endpoint("b", "Belgium")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        window.clickWindowAt(QPoint(5, 5));
        window.clickWindowAt(QPoint(5, 740));
        QTest::qWait(50);
        QCOMPARE(window.navigator->topRoute(), chooser);
        window.click(chooser->header()->closeButton());
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        QCOMPARE(_f.state->connection().state(), State::connect);
    }

    void latencyTickUpdatesInPlace()
    {
        QList<VlessStaticNew> endpoints;
        QStringList first;
        QStringList second;
        for (int i = 0; i < 14; ++i) {
            const QString tag = QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0'));
            endpoints.append(endpoint(tag, QStringLiteral("Location %1").arg(i, 2, 10, QLatin1Char('0'))));
            first.append(tag + QStringLiteral("=200"));
            second.append(tag + QStringLiteral("=%1").arg(400 + 2 * i));
        }
        scenario({step(first), step(second)});
        QVERIFY(connected(keyOf(endpoints)));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        LocationRow* row = rowTitled(chooser, "Location 10");
        QCOMPARE(row->latency()->number(), QStringLiteral("100"));
        QScrollBar* bar = chooser->list()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum() / 2);
        const int scrolled = bar->value();
        row->setFocus();

        tick(1);
        QCOMPARE(rowTitled(chooser, "Location 10"), row);
        QCOMPARE(row->latency()->number(), QStringLiteral("210"));
        QCOMPARE(bar->value(), scrolled);
        QVERIFY(row->hasFocus());
    }

    void sortPanel()
    {
        scenario({step({"a=400", "b=100", "c=200"})});
        QVERIFY(connected(keyOf({endpoint("a", "Austria"), endpoint("b", "Belgium"), endpoint("c", "Chile")})));
        TestWindow window;
        QVERIFY(window.showActive());
        ChangeLocationDialog* chooser = open(window);
        QVERIFY(!chooser->sortPanel()->isVisible());
        window.click(chooser->sortButton());
        QVERIFY(chooser->sortPanel()->isVisible());
        QVERIFY(chooser->alphabeticalButton()->isActive());
        QVERIFY(!chooser->byPingButton()->isActive());

        window.click(chooser->byPingButton());
        QCOMPARE(_f.state->connection().sortType(), VlessSortType::byPing);
        QVERIFY(chooser->byPingButton()->isActive());
        QVERIFY(chooser->sortPanel()->isVisible());
        QCOMPARE(titles(chooser->rows()), (QStringList{"(auto)", "Belgium", "Chile", "Austria"}));

        window.click(chooser->sortButton());
        QVERIFY(!chooser->sortPanel()->isVisible());
    }

    void closesWhenTheConnectionEnds()
    {
        scenario({step({})});
        QVERIFY(connected(keyOf({endpoint("a", "Austria"), endpoint("b", "Belgium")})));
        TestWindow window;
        QVERIFY(window.showActive());
        QVERIFY(open(window));
        _f.state->connection().disconnect();
        QTRY_COMPARE(window.navigator->routeCount(), 1);
    }
};

QTEST_MAIN(TestLocationChooser)
#include "tst_location_chooser.moc"
