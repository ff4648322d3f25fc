#include <chrono>
#include <memory>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app_config.h"
#include "channel_capture.h"
#include "connection_provider.h"
#include "dll.h"
#include "launch_support.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using State = ConnectionProviderState;

// Latencies, the current location, the location order and the fallback controller of a
// connected provider, through the real control channel against the xray stand-in. The
// stand-in answers GetOutboundStatus from the scenario step written in a step file, keeps
// the balancer's override, and records every control call it serves.
namespace {

constexpr qint64 unreachable = 99999999;
const QString whiteList = QStringLiteral("Белые списки");

// Field 1 of OverrideBalancerTargetRequest (key 0x0a, length 14, "auto-leastping").
const std::string balancerTagOnTheWire = "0a0e6175746f2d6c6561737470696e67";

// A REALITY endpoint the stand-in accepts, with the tag, title and group names given.
VlessStaticNew endpoint(const QString& tag, const QString& title, const QStringList& groups = {})
{
    VlessStaticNew e = launchtest::testKey().vlessStatics.first();
    e.tag = tag;
    e.title = title;
    e.tags = groups;
    return e;
}

VpnKeyNew keyOf(const QList<VlessStaticNew>& endpoints)
{
    VpnKeyNew key = launchtest::testKey();
    key.vlessStatics = endpoints;
    return key;
}

// The key the fallback walk uses: two primaries, two white-list endpoints, and two that
// play no part (a title the balancer leaves out, a special group).
VpnKeyNew fallbackKey()
{
    return keyOf({endpoint("p1", "Germany"), endpoint("p2", "Finland"),
                  endpoint("f1", "White 1", {whiteList}), endpoint("f2", "White 2", {whiteList}),
                  endpoint("r1", "Russia 1"), endpoint("g1", "Games", {"Gemini, Roblox"})});
}

// {"status": [...]} from "tag=delay" pairs.
ordered_json step(const QStringList& delays)
{
    ordered_json status = ordered_json::array();
    for (const QString& pair : delays) {
        const QStringList parts = pair.split(QLatin1Char('='));
        status.push_back({{"tag", parts[0].toStdString()}, {"delay", parts[1].toLongLong()}});
    }
    return {{"status", status}};
}

QString pingText(const std::optional<int>& ping)
{
    return ping ? QString::number(*ping) : QStringLiteral("none");
}

}  // namespace

class TestLocationControl : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;
    std::unique_ptr<launchtest::ProgramFolder> _folder;
    launchtest::ConnectivityServer _connectivity;
    std::unique_ptr<ConnectionProvider> _provider;

    QString stepFile() const { return _folder->path(QStringLiteral("step.txt")); }
    QString recordFile() const { return _folder->path(QStringLiteral("control.jsonl")); }

    // The stand-in's control scenario: STEPS, and MORE members of "control".
    void scenario(const QList<ordered_json>& steps, ordered_json more = ordered_json::object())
    {
        ordered_json control = std::move(more);
        control["steps"] = ordered_json::array();
        for (const ordered_json& s : steps) {
            control["steps"].push_back(s);
        }
        control["stepFile"] = stepFile().toStdString();
        control["recordFile"] = recordFile().toStdString();
        const ordered_json xray = {{"control", control}};
        _folder->setScenario(QByteArray::fromStdString(xray.dump()));
    }

    void setStep(int index)
    {
        QVERIFY(launchtest::writeFile(stepFile(), QByteArray::number(index)));
    }

    QList<ordered_json> records(const QString& method = {}) const
    {
        QList<ordered_json> list;
        for (const QByteArray& line : launchtest::readFile(recordFile()).split('\n')) {
            if (line.trimmed().isEmpty()) {
                continue;
            }
            ordered_json record = ordered_json::parse(line.toStdString());
            if (method.isEmpty() ||
                QString::fromStdString(record["method"].get<std::string>()).endsWith(method)) {
                list.append(record);
            }
        }
        return list;
    }

    // The targets of every OverrideBalancerTarget the stand-in served.
    QStringList overrides() const
    {
        QStringList targets;
        for (const ordered_json& record : records(QStringLiteral("/OverrideBalancerTarget"))) {
            targets.append(QString::fromStdString(record["target"].get<std::string>()));
        }
        return targets;
    }

    int singBoxDeletes() const
    {
        int count = 0;
        for (const QByteArray& line :
             launchtest::readFile(_folder->singBoxRequestLog()).split('\n')) {
            count += line.contains("DELETE") ? 1 : 0;
        }
        return count;
    }

    // A connected provider on KEY, refreshed once from the current step. The launch's own
    // first refreshes may come before the stand-in listens; these come after.
    ConnectionProvider& connected(const VpnKeyNew& key, VlessSortType sort = VlessSortType::byPing)
    {
        ConnectionProvider::Options options;
        options.workingDirectory = _folder->work();
        options.tickPeriod = 1h;  // ticks are run by hand
        options.settleDelay = 200ms;
        _provider = std::make_unique<ConnectionProvider>(options);
        // Settings reads finish before the test changes anything.
        QTest::qWait(20);
        _provider->changeSortType(sort);
        _provider->connect(key);
        if (!QTest::qWaitFor([&] { return _provider->state() == State::connect; }, 15000)) {
            qWarning("the provider did not connect: %s",
                     qPrintable(_provider->errorMessage().value_or(QString())));
            return *_provider;
        }
        if (!_provider->channel()->WaitForConnected(std::chrono::system_clock::now() + 5s)) {
            qWarning("the stand-in's control API does not answer");
        }
        QTest::qWait(50);
        runTask(_provider->_getCurrentVlessStatic());
        runTask(_provider->_getPings());
        return *_provider;
    }

    void tick(int stepIndex)
    {
        setStep(stepIndex);
        runTask(_provider->tick());
    }

    const VlessStaticNew* find(const QString& tag) const
    {
        for (const VlessStaticNew& e : _provider->currentKey()->vlessStatics) {
            if (e.tag == tag) {
                return &e;
            }
        }
        return nullptr;
    }

    QString pings() const
    {
        QStringList parts;
        for (const VlessStaticNew& e : _provider->currentKey()->vlessStatics) {
            parts.append(e.tag + QLatin1Char('=') + pingText(e.ping));
        }
        parts.sort();
        return parts.join(QLatin1Char(','));
    }

    QStringList order() const
    {
        QStringList tags;
        for (const VlessStaticNew& e : _provider->currentKey()->vlessStatics) {
            tags.append(e.tag);
        }
        return tags;
    }

    static QString tagOf(const std::optional<VlessStaticNew>& e)
    {
        return e ? e->tag : QStringLiteral("none");
    }

    static std::optional<QString> storedLastTag()
    {
        Preferences::resetForTests();
        return runTask(Preferences::getInstance())->getString(Preferences::keyLastTag);
    }

    QStringList fallbackLines(const ChannelCapture& capture) const
    {
        return capture.logMessages().filter(QStringLiteral("FallbackController: "));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_documents.isValid());
        qputenv("HOME", _documents.filePath(QStringLiteral("home")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        Log::resetForTests(_documents.path());
        _folder = std::make_unique<launchtest::ProgramFolder>();
        QVERIFY2(_folder->isValid(), qPrintable(_folder->error()));
        QVERIFY(_connectivity.start());
        DeploymentConfig deployment = AppConfig::deployment();
        deployment.connectivityCheckUrl = _connectivity.url();
        AppConfig::setDeployment(deployment);
    }

    void init()
    {
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        QVERIFY2(_folder->reset(), qPrintable(_folder->error()));
        QFile::remove(stepFile());
        QFile::remove(recordFile());
        Dll::setLibraryPath(_folder->libraryPath());
    }

    void cleanup()
    {
        _provider.reset();
        Dll::setLibraryPath(_folder->libraryPath());
        Dll::stopSingBox();
    }

    void cleanupTestCase()
    {
        QFile::remove(Preferences::filePath());
        _folder.reset();
        AppConfig::resetForTests();
    }

    // ---- latencies ----------------------------------------------------------------------

    void latenciesFromTheObservatory_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QString>("expected");
        QTest::newRow("failed probe kept, odd delay halved down, zero stays zero")
            << QStringList{} << QStringList{"a=99999999", "b=301", "c=0"} << "a=99999999,b=150,c=0";
        QTest::newRow("an outbound left out keeps its value")
            << QStringList{"a=100", "b=200", "c=300"} << QStringList{"b=41"} << "a=50,b=20,c=150";
        QTest::newRow("the first unknown tag ends the refresh")
            << QStringList{"a=100", "b=200", "c=300"} << QStringList{"a=10", "zz=4", "b=20"}
            << "a=5,b=100,c=150";
        QTest::newRow("an observatory failure keeps every value")
            << QStringList{"a=100", "c=300"} << QStringList{"error"} << "a=50,b=none,c=150";
    }

    void latenciesFromTheObservatory()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QString, expected);
        ordered_json failing = {{"error", "UNAVAILABLE"}};
        scenario({step(first), second == QStringList{"error"} ? failing : step(second)});
        setStep(0);
        connected(keyOf({endpoint("a", "A"), endpoint("b", "B"), endpoint("c", "C")}));
        QCOMPARE(_provider->state(), State::connect);

        ChannelCapture capture;
        tick(1);
        QCOMPARE(pings(), expected);
        // A failed refresh is silent.
        QVERIFY(!capture.diag().join('\n').contains(QStringLiteral("GetOutboundStatus")));
    }

    void latenciesClearedWhileNotConnected()
    {
        scenario({step({"a=100"})});
        setStep(0);
        // The launch fails at the xray start: the key stays current, not connected.
        QVERIFY(QFile::remove(_folder->libWin(QStringLiteral("xray"))));
        ConnectionProvider::Options options;
        options.workingDirectory = _folder->work();
        options.tickPeriod = 1h;
        options.settleDelay = 100ms;
        _provider = std::make_unique<ConnectionProvider>(options);
        VpnKeyNew key = keyOf({endpoint("a", "A"), endpoint("b", "B")});
        key.vlessStatics[0].ping = 40;
        key.vlessStatics[1].ping = unreachable;
        key.currentVlessStatic = key.vlessStatics[0];
        key.autoVlessStatic = key.vlessStatics[1];
        _provider->connect(key);
        QVERIFY(QTest::qWaitFor([&] { return _provider->errorMessage().has_value(); }, 10000));
        QCOMPARE(_provider->state(), State::disconnect);
        QVERIFY(_provider->currentKey());
        QCOMPARE(pings(), QStringLiteral("a=40,b=99999999"));

        // Each tick while the key is current but not connected.
        runTask(_provider->tick());
        QCOMPARE(pings(), QStringLiteral("a=none,b=none"));
        QTRY_VERIFY(!_provider->currentKey()->currentVlessStatic);
        QVERIFY(!_provider->currentKey()->autoVlessStatic);
        QVERIFY(!_provider->fallbackActive());
    }

    // ---- location order -----------------------------------------------------------------

    void locationOrder_data()
    {
        QTest::addColumn<VlessSortType>("sort");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("delays");
        QTest::addColumn<QStringList>("expected");
        // [not measured, 120, unreachable, 40, optimal unreachable]
        QTest::newRow("by ping: optimal, measured, not measured, unreachable")
            << VlessSortType::byPing
            << QStringList{"Not measured", "Slow", "Down", "Fast", "Оптимальный сервер"}
            << QStringList{"t2=240", "t3=99999999", "t4=80", "t5=99999999"}
            << QStringList{"t5", "t4", "t2", "t1", "t3"};
        QTest::newRow("by ping: a title without the word is not optimal, whatever its ping")
            << VlessSortType::byPing << QStringList{"Optimal", "Fast", "Самый оптимальный"}
            << QStringList{"t1=2", "t2=4", "t3=99999999"} << QStringList{"t3", "t1", "t2"};
        QTest::newRow("by name: optimal first, then UTF-16 code units, case-sensitive")
            << VlessSortType::byAlphabet
            << QStringList{"b", "Z", "a", "ОПТИМАЛЬНЫЙ", "É", "\U0001F600 smile", "\uFB01 ligature"}
            << QStringList{} << QStringList{"t4", "t2", "t3", "t1", "t5", "t6", "t7"};
    }

    void locationOrder()
    {
        QFETCH(VlessSortType, sort);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, delays);
        QFETCH(QStringList, expected);
        QList<VlessStaticNew> endpoints;
        for (int i = 0; i < titles.size(); ++i) {
            endpoints.append(endpoint(QStringLiteral("t%1").arg(i + 1), titles[i]));
        }
        scenario({step({}), step(delays)});
        setStep(0);
        connected(keyOf(endpoints), sort);
        QCOMPARE(_provider->state(), State::connect);

        int notified = 0;
        QObject::connect(_provider.get(), &ConnectionProvider::changed, [&] { ++notified; });
        tick(1);
        QCOMPARE(order(), expected);
        QVERIFY(notified >= 1);
    }

    void sortOrderChangeReorders()
    {
        scenario({step({"b=20", "a=200"})});
        setStep(0);
        connected(keyOf({endpoint("a", "Alpha"), endpoint("b", "Beta")}));
        QTRY_COMPARE(order(), (QStringList{"b", "a"}));
        _provider->changeSortType(VlessSortType::byAlphabet);
        QCOMPARE(order(), (QStringList{"a", "b"}));
        _provider->changeSortType(VlessSortType::byPing);
        QCOMPARE(order(), (QStringList{"b", "a"}));
    }

    void optimalTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("optimal");
        QTest::newRow("lower case") << "оптимальный" << true;
        QTest::newRow("capital first letter") << "Оптимальный сервер" << true;
        QTest::newRow("upper case inside") << "Самый ОПТИМАЛЬНЫЙ" << true;
        QTest::newRow("English word") << "Optimal" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("none") << QString() << false;
    }

    void optimalTitles()
    {
        QFETCH(QString, title);
        QFETCH(bool, optimal);
        QCOMPARE(isOptimalServerTitle(title), optimal);
    }

    // ---- current location ---------------------------------------------------------------

    void preferredLocation_data()
    {
        QTest::addColumn<QStringList>("principle");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one tag") << QStringList{"b"} << "b";
        QTest::newRow("brackets are stripped") << QStringList{"[b]"} << "b";
        QTest::newRow("several tags match nothing: the previous one stays")
            << QStringList{"a", "b"} << "a";
        QTest::newRow("no tag: the previous one stays") << QStringList{} << "a";
        QTest::newRow("an unknown tag: the previous one stays") << QStringList{"zz"} << "a";
    }

    void preferredLocation()
    {
        QFETCH(QStringList, principle);
        QFETCH(QString, expected);
        ordered_json second = step({});
        second["principle"] = ordered_json::array();
        for (const QString& tag : principle) {
            second["principle"].push_back(tag.toStdString());
        }
        ordered_json first = step({});
        first["principle"] = {"a"};
        scenario({first, second});
        setStep(0);
        connected(keyOf({endpoint("a", "A"), endpoint("b", "B")}));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->autoVlessStatic), QStringLiteral("a"));

        setStep(1);
        ChannelCapture capture;
        int notified = 0;
        QObject::connect(_provider.get(), &ConnectionProvider::changed, [&] { ++notified; });
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->autoVlessStatic), expected);
        QVERIFY(!_provider->currentKey()->currentVlessStatic);
        QCOMPARE(notified, 1);
        const QList<ordered_json> asked = records(QStringLiteral("/GetBalancerInfo"));
        QCOMPARE(asked.last()["tag"].get<std::string>(), std::string("auto-leastping"));
        QCOMPARE(capture.diag().filter(QStringLiteral("balancerInfo: ")).size(), 1);
        QVERIFY(capture.diag().contains(
            QStringLiteral("_getCurrentVlessStatic _currentKey?.currentVlessStatic?.title: null")));
    }

    void pinningAndReleasingALocation()
    {
        scenario({step({"a=10", "b=20"})}, {{"principle", {"a"}}});
        setStep(0);
        connected(keyOf({endpoint("a", "Alpha"), endpoint("b", "Beta")}));
        const int deletesBefore = singBoxDeletes();
        ChannelCapture capture;

        // The user pins b.
        runTask(_provider->changeLocation(*find(QStringLiteral("b"))));
        QCOMPARE(storedLastTag(), std::optional<QString>(QStringLiteral("b")));
        QVERIFY(QTest::qWaitFor([&] { return overrides() == QStringList{"b"}; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return singBoxDeletes() == deletesBefore + 1; }, 5000));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("b"));
        QVERIFY(capture.diag().contains(
            QStringLiteral("_getCurrentVlessStatic _currentKey?.currentVlessStatic?.title: Beta")));

        // A later refresh reading an empty override clears the pin.
        runTask(_provider->changeLocation(std::nullopt));
        QCOMPARE(storedLastTag(), std::optional<QString>(QString()));
        QVERIFY(QTest::qWaitFor([&] { return overrides() == QStringList({"b", ""}); }, 5000));
        // The release carries the balancer tag alone: proto3 leaves the empty target out.
        const QList<ordered_json> sent = records(QStringLiteral("/OverrideBalancerTarget"));
        QCOMPARE(sent.last()["request"].get<std::string>(), balancerTagOnTheWire);
        QCOMPARE(sent.first()["request"].get<std::string>(),
                 balancerTagOnTheWire + "120162");  // field 2, length 1, "b"
        runTask(_provider->_getCurrentVlessStatic());
        QVERIFY(!_provider->currentKey()->currentVlessStatic);
        QCOMPARE(tagOf(_provider->currentKey()->autoVlessStatic), QStringLiteral("a"));
        QVERIFY(!capture.everything().contains(launchtest::userId));
    }

    void anOverrideOfNoKnownEndpointClearsBoth()
    {
        scenario({step({})}, {{"principle", {"a"}}});
        setStep(0);
        connected(keyOf({endpoint("a", "Alpha"), endpoint("b", "Beta")}));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->autoVlessStatic), QStringLiteral("a"));

        ChannelCapture capture;
        runTask(_provider->changeLocation(endpoint("gone", "Gone")));
        QVERIFY(QTest::qWaitFor([&] { return overrides() == QStringList{"gone"}; }, 5000));
        runTask(_provider->_getCurrentVlessStatic());
        QVERIFY(!_provider->currentKey()->currentVlessStatic);
        QVERIFY(!_provider->currentKey()->autoVlessStatic);
        QVERIFY(!capture.diag().filter(QStringLiteral("_getCurrentVlessStatic ERROR: ")).isEmpty());
    }

    void changeLocationWhileNotConnectedDoesNothing()
    {
        ConnectionProvider::Options options;
        options.tickPeriod = 1h;
        _provider = std::make_unique<ConnectionProvider>(options);
        runTask(_provider->changeLocation(endpoint("a", "A")));
        runTask(_provider->changeLocation(std::nullopt));
        QCOMPARE(storedLastTag(), std::optional<QString>());
    }

    // ---- fallback controller ------------------------------------------------------------

    void fallbackWalk()
    {
        const QStringList allAlive{"p1=100", "p2=200", "f1=50", "f2=60", "r1=10", "g1=10"};
        scenario({
            step(allAlive),                                                          // 0
            step({"p1=99999999", "p2=99999999", "f1=300", "f2=99999999", "r1=10"}),  // 1
            step({"p1=99999999", "p2=99999999", "f1=300", "f2=99999999"}),           // 2
            step({"p1=99999999", "p2=99999999", "f1=300", "f2=100"}),                // 3
            step({"p1=99999999", "p2=99999999", "f1=99999999", "f2=99999999"}),      // 4
            step({"p1=99999999", "p2=99999999", "f1=300", "f2=99999999"}),           // 5
            step({"p1=80", "p2=99999999", "f1=300", "f2=99999999"}),                 // 6
            step({"p1=99999999", "p2=99999999", "f1=300", "f2=99999999"}),           // 7
        });
        setStep(0);
        connected(fallbackKey());
        ChannelCapture capture;
        QCOMPARE(_provider->primaryAliveTicks(), 0);

        // All alive: idle, the counter grows; reaching 2 while idle changes nothing.
        tick(0);
        tick(0);
        QCOMPARE(_provider->primaryAliveTicks(), 2);
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(overrides().isEmpty());

        // Every primary dead: the live white-list endpoint is pinned. The Russian and the
        // special endpoint stay alive, but play no part.
        const int deletes = singBoxDeletes();
        tick(1);
        QCOMPARE(overrides(), QStringList{"f1"});
        QVERIFY(_provider->fallbackActive());
        QCOMPARE(_provider->fallbackTag(), std::optional<QString>("f1"));
        QCOMPARE(_provider->primaryAliveTicks(), 0);
        QCOMPARE(fallbackLines(capture),
                 QStringList{"FallbackController: all primary dead — activating fallback "
                             "\"White 1\" (ping=150ms)"});
        QVERIFY(QTest::qWaitFor([&] { return singBoxDeletes() == deletes + 1; }, 5000));

        // The pinned one is still the best: nothing is sent.
        tick(2);
        QCOMPARE(overrides(), QStringList{"f1"});

        // A faster white-list endpoint: rotated to it.
        tick(3);
        QCOMPARE(overrides(), (QStringList{"f1", "f2"}));
        QCOMPARE(_provider->fallbackTag(), std::optional<QString>("f2"));
        QCOMPARE(fallbackLines(capture).last(),
                 QStringLiteral("FallbackController: rotating to \"White 2\" (previous fallback "
                                "dead) (ping=50ms)"));

        // Everything dead: the pin is released.
        tick(4);
        QCOMPARE(overrides(), (QStringList{"f1", "f2", ""}));
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(!_provider->fallbackTag());
        QCOMPARE(fallbackLines(capture).last(),
                 QStringLiteral("FallbackController: primary AND fallback all dead — releasing "
                                "fallback override"));
        // Dead and released stays released without another request.
        tick(4);
        QCOMPARE(overrides().size(), 3);

        // Pinned again; one live primary on one tick is not enough.
        tick(5);
        QCOMPARE(overrides().last(), QStringLiteral("f1"));
        QVERIFY(_provider->fallbackActive());
        tick(6);
        QCOMPARE(_provider->primaryAliveTicks(), 1);
        QVERIFY(_provider->fallbackActive());
        QCOMPARE(overrides().size(), 4);
        // The streak breaks: all dead again resets the counter, the pin stays.
        tick(7);
        QCOMPARE(_provider->primaryAliveTicks(), 0);
        QCOMPARE(overrides().size(), 4);

        // Two consecutive live ticks release it.
        tick(6);
        QVERIFY(_provider->fallbackActive());
        tick(6);
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(!_provider->fallbackTag());
        QCOMPARE(_provider->primaryAliveTicks(), 0);
        QCOMPARE(overrides().last(), QString());
        QCOMPARE(fallbackLines(capture).last(),
                 QStringLiteral("FallbackController: primary back (1/2 alive for 2 ticks) — "
                                "releasing fallback override"));
        QCOMPARE(fallbackLines(capture).size(), 5);
        QVERIFY(!capture.everything().contains(launchtest::userId));
    }

    void fallbackStaysIdle_data()
    {
        QTest::addColumn<QList<VlessStaticNew>>("endpoints");
        QTest::addColumn<QStringList>("delays");
        QTest::addColumn<int>("aliveTicks");
        const QList<VlessStaticNew> usual = fallbackKey().vlessStatics;
        QTest::newRow("one primary unmeasured, the other dead: not all dead, counter reset")
            << usual << QStringList{"p2=99999999", "f1=80"} << 0;
        QTest::newRow("unmeasured white-list endpoints are no candidates")
            << usual << QStringList{"p1=99999999", "p2=99999999", "f1=99999999"} << 0;
        QTest::newRow("only white-list endpoints: no primaries, never all dead")
            << QList<VlessStaticNew>{endpoint("f1", "W1", {whiteList}),
                                     endpoint("f2", "W2", {whiteList})}
            << QStringList{"f1=99999999", "f2=80"} << 0;
        QTest::newRow("only special endpoints and white-list ones")
            << QList<VlessStaticNew>{endpoint("r1", "Russia"), endpoint("u1", "Ukraine 2"),
                                     endpoint("a1", "Albania"),
                                     endpoint("g1", "G", {"gemini, roblox"}),
                                     endpoint("f1", "W1", {whiteList})}
            << QStringList{"r1=99999999", "u1=99999999", "a1=99999999", "g1=99999999", "f1=80"}
            << 0;
        QTest::newRow("both group tags: left out, not a fallback")
            << QList<VlessStaticNew>{endpoint("p1", "P"),
                                     endpoint("x1", "X", {whiteList, "Gemini, Roblox"})}
            << QStringList{"p1=99999999", "x1=80"} << 0;
        QTest::newRow("one live primary counts")
            << usual << QStringList{"p1=99999999", "p2=60"} << 1;
    }

    void fallbackStaysIdle()
    {
        QFETCH(QList<VlessStaticNew>, endpoints);
        QFETCH(QStringList, delays);
        QFETCH(int, aliveTicks);
        scenario({step({}), step(delays)});
        setStep(0);
        connected(keyOf(endpoints));
        ChannelCapture capture;
        tick(1);
        tick(1);
        QVERIFY(!_provider->fallbackActive());
        QCOMPARE(_provider->primaryAliveTicks(), aliveTicks * 2);
        QVERIFY(overrides().isEmpty());
        QVERIFY(fallbackLines(capture).isEmpty());
    }

    void aUsersPinIsNeverTouched()
    {
        scenario(
            {step({"p1=10", "p2=20", "f1=30"}), step({"p1=99999999", "p2=99999999", "f1=30"})});
        setStep(0);
        connected(fallbackKey());
        runTask(_provider->changeLocation(*find(QStringLiteral("p2"))));
        QVERIFY(QTest::qWaitFor(
            [&] { return tagOf(_provider->currentKey()->currentVlessStatic) == "p2"; }, 5000));

        ChannelCapture capture;
        for (int i = 0; i < 3; ++i) {
            tick(1);
        }
        QCOMPARE(overrides(), QStringList{"p2"});
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(fallbackLines(capture).isEmpty());
    }

    void aUsersChoiceEndsTheFallback()
    {
        scenario({step({"p1=99999999", "p2=99999999", "f1=30"})});
        setStep(0);
        connected(fallbackKey());
        tick(0);
        QVERIFY(_provider->fallbackActive());
        QCOMPARE(overrides(), QStringList{"f1"});
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("f1"));

        // The user picks the same white-list endpoint: from now on it is the user's pin.
        runTask(_provider->changeLocation(*find(QStringLiteral("f1"))));
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(!_provider->fallbackTag());
        QCOMPARE(_provider->primaryAliveTicks(), 0);
        QVERIFY(QTest::qWaitFor([&] { return overrides().size() == 2; }, 5000));
        runTask(_provider->_getCurrentVlessStatic());
        tick(0);
        tick(0);
        QCOMPARE(overrides(), (QStringList{"f1", "f1"}));
        QVERIFY(!_provider->fallbackActive());
    }

    // The user's choice comes while the controller's pin waits for the core's answer: the
    // choice goes out only after that answer, so the core applies it last, and the pass
    // leaves the fallback idle.
    void aChoiceDuringThePinWinsOverIt()
    {
        // Every answer takes a while, so the user's choice lands while the pass waits.
        scenario({step({"p1=99999999", "p2=99999999", "f1=30"})}, {{"replyDelayMs", 1500}});
        setStep(0);
        connected(fallbackKey());
        QVERIFY(QTest::qWaitFor([&] { return pings().contains("p2=99999999"); }, 5000));
        auto pass = _provider->_runFallbackController();
        QVERIFY(QTest::qWaitFor([&] { return overrides().size() == 1; }, 5000));
        runTask(_provider->changeLocation(*find(QStringLiteral("p1"))));
        // The pin is still unanswered: the choice waits behind it.
        QTest::qWait(300);
        QCOMPARE(overrides(), QStringList{"f1"});
        runTask(std::move(pass));
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(!_provider->fallbackTag());
        QVERIFY(QTest::qWaitFor([&] { return overrides().size() == 2; }, 5000));
        QCOMPARE(overrides(), (QStringList{"f1", "p1"}));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("p1"));
        runTask(_provider->tick());
        QCOMPARE(overrides(), (QStringList{"f1", "p1"}));
    }

    // A pass that runs after the user's choice, before the core has reported it, leaves it
    // alone: the controller does not pin over a choice still on its way.
    void aChoiceOnItsWayStands()
    {
        scenario({step({"p1=99999999", "p2=99999999", "f1=30"})});
        setStep(0);
        connected(fallbackKey());
        ChannelCapture capture;
        auto pick = _provider->changeLocation(*find(QStringLiteral("p1")));
        runTask(_provider->_runFallbackController());
        runTask(std::move(pick));
        QVERIFY(QTest::qWaitFor([&] { return !overrides().isEmpty(); }, 5000));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("p1"));
        tick(0);
        tick(0);
        QCOMPARE(overrides(), QStringList{"p1"});
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(fallbackLines(capture).isEmpty());
    }

    // A balancer query that fails says nothing about the pin: the user's choice stays shown
    // and stands against the controller.
    void aFailedBalancerQueryKeepsTheUsersPin()
    {
        const QStringList dead{"p1=99999999", "p2=99999999", "f1=30"};
        ordered_json failing = step(dead);
        failing["balancerInfoError"] = "UNAVAILABLE";
        scenario({step(dead), failing});
        setStep(0);
        connected(fallbackKey());
        runTask(_provider->changeLocation(*find(QStringLiteral("p1"))));
        QVERIFY(QTest::qWaitFor([&] { return overrides() == QStringList{"p1"}; }, 5000));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("p1"));

        setStep(1);
        ChannelCapture capture;
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(capture.diag().filter(QStringLiteral("_getCurrentVlessStatic ERROR: ")).size(), 1);
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("p1"));
        tick(1);
        tick(1);
        QCOMPARE(overrides(), QStringList{"p1"});
        QVERIFY(!_provider->fallbackActive());
        QVERIFY(fallbackLines(capture).isEmpty());
    }

    // The controller's release fails at the core, which keeps the controller's pin. That pin
    // is the controller's own, not a user's choice: once primaries live again it is released.
    void theControllersPinLeftAtTheCoreIsStillItsOwn()
    {
        const QStringList back{"p1=80", "p2=99999999", "f1=30"};
        ordered_json refusing = step(back);
        refusing["overrideError"] = "UNAVAILABLE";
        scenario({step({"p1=99999999", "p2=99999999", "f1=30"}), refusing, step(back)});
        setStep(0);
        connected(fallbackKey());
        tick(0);
        QCOMPARE(overrides(), QStringList{"f1"});
        QVERIFY(_provider->fallbackActive());

        // Primaries back on two ticks: the release is sent and refused.
        tick(1);
        tick(1);
        QCOMPARE(overrides(), (QStringList{"f1", ""}));
        runTask(_provider->_getCurrentVlessStatic());
        QCOMPARE(tagOf(_provider->currentKey()->currentVlessStatic), QStringLiteral("f1"));

        // The core answers again: the pin left there is released after two more live ticks.
        setStep(2);
        runTask(_provider->_getCurrentVlessStatic());
        tick(2);
        tick(2);
        QCOMPARE(overrides(), (QStringList{"f1", "", ""}));
        runTask(_provider->_getCurrentVlessStatic());
        QVERIFY(!_provider->currentKey()->currentVlessStatic);
        QVERIFY(!_provider->fallbackActive());
    }

    void aFailedOverrideIsLoggedAndTheControllerGoesOn()
    {
        scenario({step({"p1=99999999", "p2=99999999", "f1=30"})},
                 {{"overrideError", "UNAVAILABLE"}});
        setStep(0);
        connected(fallbackKey());
        const int deletes = singBoxDeletes();
        ChannelCapture capture;
        tick(0);
        QCOMPARE(capture.diag().filter(QStringLiteral("_setBalancerOverride error: ")).size(), 1);
        QVERIFY(_provider->fallbackActive());
        QCOMPARE(_provider->fallbackTag(), std::optional<QString>("f1"));
        QTest::qWait(200);
        QCOMPARE(singBoxDeletes(), deletes);
    }
};

QTEST_GUILESS_MAIN(TestLocationControl)
#include "tst_location_control.moc"
