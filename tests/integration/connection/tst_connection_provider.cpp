#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "channel_capture.h"
#include "connection_provider.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"

using namespace std::chrono_literals;

// The provider apart from a launch: stored settings, notifications, the tick, the fatal
// marker, free ports and deleteConnections without a management API.
class TestConnectionProvider : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;

    static void store(const QString& key, const std::optional<QString>& value)
    {
        auto* preferences = runTask(Preferences::getInstance());
        if (value) {
            runTask(preferences->setString(key, *value));
        } else {
            runTask(preferences->remove(key));
        }
    }

    static std::optional<QString> stored(const QString& key)
    {
        Preferences::resetForTests();
        return runTask(Preferences::getInstance())->getString(key);
    }

    static std::unique_ptr<ConnectionProvider> quietProvider()
    {
        ConnectionProvider::Options options;
        options.tickPeriod = 1h;
        return std::make_unique<ConnectionProvider>(options);
    }

private slots:
    void initTestCase()
    {
        // Settings of this suite's own, away from every other suite's.
        QVERIFY(_documents.isValid());
        qputenv("HOME", _documents.filePath(QStringLiteral("home")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_documents.isValid());
        Log::resetForTests(_documents.path());
    }

    void init()
    {
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
    }

    void cleanupTestCase() { QFile::remove(Preferences::filePath()); }

    // ---- stored settings -------------------------------------------------------------------

    void storedSettingsAreRead_data()
    {
        QTest::addColumn<std::optional<QString>>("mode");
        QTest::addColumn<std::optional<QString>>("sorting");
        QTest::addColumn<ConnectMode>("expectedMode");
        QTest::addColumn<VlessSortType>("expectedSorting");

        QTest::newRow("nothing stored") << std::optional<QString>() << std::optional<QString>()
                                        << ConnectMode::vpn << VlessSortType::byPing;
        QTest::newRow("proxy and byAlphabet")
            << std::optional<QString>("proxy") << std::optional<QString>("byAlphabet")
            << ConnectMode::proxy << VlessSortType::byAlphabet;
        QTest::newRow("vpn and byPing") << std::optional<QString>("vpn")
                                        << std::optional<QString>("byPing") << ConnectMode::vpn
                                        << VlessSortType::byPing;
        QTest::newRow("unknown texts") << std::optional<QString>("Proxy")
                                       << std::optional<QString>("alphabet") << ConnectMode::vpn
                                       << VlessSortType::byPing;
    }

    void storedSettingsAreRead()
    {
        QFETCH(std::optional<QString>, mode);
        QFETCH(std::optional<QString>, sorting);
        QFETCH(ConnectMode, expectedMode);
        QFETCH(VlessSortType, expectedSorting);

        store(Preferences::keyConnectMode, mode);
        store(Preferences::keyVlessSortType, sorting);
        Preferences::resetForTests();

        auto provider = quietProvider();
        QCOMPARE(provider->state(), ConnectionProviderState::disconnect);
        QCOMPARE(provider->connectMode(), expectedMode);
        QCOMPARE(provider->sortType(), expectedSorting);
        QVERIFY(!provider->currentKey());
        QVERIFY(!provider->errorMessage());
        QVERIFY(!provider->internetAvailable());
    }

    void changeConnectModeStoresAndNotifiesOnlyOnChange()
    {
        auto provider = quietProvider();
        QSignalSpy changed(provider.get(), &ConnectionProvider::changed);

        provider->changeConnectMode(ConnectMode::vpn);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!stored(Preferences::keyConnectMode));

        provider->changeConnectMode(ConnectMode::proxy);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(provider->connectMode(), ConnectMode::proxy);
        QCOMPARE(stored(Preferences::keyConnectMode), std::optional<QString>("proxy"));

        provider->changeConnectMode(ConnectMode::vpn);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(stored(Preferences::keyConnectMode), std::optional<QString>("vpn"));
    }

    void changeSortTypeWhileNotConnectedStoresWithoutNotifying()
    {
        auto provider = quietProvider();
        QSignalSpy changed(provider.get(), &ConnectionProvider::changed);

        provider->changeSortType(VlessSortType::byPing);
        QVERIFY(!stored(Preferences::keyVlessSortType));

        provider->changeSortType(VlessSortType::byAlphabet);
        QCOMPARE(provider->sortType(), VlessSortType::byAlphabet);
        QCOMPARE(stored(Preferences::keyVlessSortType), std::optional<QString>("byAlphabet"));
        QCOMPARE(changed.count(), 0);
    }

    // ---- the tick --------------------------------------------------------------------------

    void tickWhileDisconnectedClearsTheInternetFlag()
    {
        auto provider = quietProvider();
        QSignalSpy changed(provider.get(), &ConnectionProvider::changed);
        provider->tick();
        QCOMPARE(changed.count(), 1);
        QVERIFY(!provider->internetAvailable());
    }

    void tickRunsEveryPeriodUntilDisposed()
    {
        ConnectionProvider::Options options;
        options.tickPeriod = 40ms;
        ConnectionProvider provider(options);
        int ticks = 0;
        QObject::connect(&provider, &ConnectionProvider::changed, &provider, [&] { ++ticks; });
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));

        provider.dispose();
        const int afterDispose = ticks;
        QTest::qWait(200);
        QCOMPARE(ticks, afterDispose);
        // Nobody hears the provider any more, not even for a direct change.
        provider.changeConnectMode(ConnectMode::proxy);
        QCOMPARE(ticks, afterDispose);
    }

    // The console line that opens a connect names the key as its title is written, even a
    // title with "%1" or "%2" in it.
    void connectLineKeepsTheTitle()
    {
        QTemporaryDir folder;  // no programs in it: the launch fails after the line
        QVERIFY(folder.isValid());
        ConnectionProvider::Options options;
        options.workingDirectory = folder.path();
        options.tickPeriod = 1h;
        ConnectionProvider provider(options);
        VpnKeyNew key;
        key.id = QStringLiteral("title-key");
        key.title = QStringLiteral("Promo %1 50%2 off");
        key.vlessStatics = {VlessStaticNew(), VlessStaticNew()};

        ChannelCapture capture;
        provider.connect(key);
        QCOMPARE(capture.console().value(0),
                 QStringLiteral("=== Connecting to \"Promo %1 50%2 off\" (2 statics) ==="));
        QVERIFY(QTest::qWaitFor(
            [&] { return provider.state() == ConnectionProviderState::disconnect; }, 10000));
    }

    // ---- helpers of the launch -------------------------------------------------------------

    void fatalMarker_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<std::optional<QString>>("message");

        QTest::newRow("marker") << QByteArray("2024/01/01 main: FATAL bad config\n")
                                << std::optional<QString>("Xray error: 2024/01/01 main: FATAL "
                                                          "bad config\n");
        QTest::newRow("malformed UTF-8 is replaced")
            << QByteArray("FATAL \xff\xfe end")
            << std::optional<QString>(QStringLiteral("Xray error: FATAL \uFFFD\uFFFD end"));
        QTest::newRow("Cyrillic text") << QByteArray("FATAL: ошибка")
                                       << std::optional<QString>("Xray error: FATAL: ошибка");
        QTest::newRow("no marker") << QByteArray("warning: slow\n") << std::optional<QString>();
        QTest::newRow("marker in other case") << QByteArray("fatal: x") << std::optional<QString>();
        QTest::newRow("half a marker") << QByteArray("...FAT") << std::optional<QString>();
    }

    void fatalMarker()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(std::optional<QString>, message);
        QCOMPARE(ConnectionProvider::fatalMessage(QStringLiteral("Xray error: "), chunk), message);
    }

    void randomPortsAreFreeAndInRange()
    {
        // Every port but one of the range taken: the draw must find the free one.
        std::vector<std::unique_ptr<QTcpServer>> taken;
        int freePort = 0;
        for (int port = 13000; port <= 14000; ++port) {
            auto server = std::make_unique<QTcpServer>();
            if (freePort == 0 && server->listen(QHostAddress::LocalHost, port)) {
                server->close();
                freePort = port;
                continue;
            }
            if (server->listen(QHostAddress::LocalHost, port)) {
                taken.push_back(std::move(server));
            }
        }
        QVERIFY(freePort != 0);
        QCOMPARE(ConnectionProvider::getRandomPort(), freePort);
        taken.clear();

        for (int i = 0; i < 50; ++i) {
            const int port = ConnectionProvider::getRandomPort();
            QVERIFY(port >= 13000 && port <= 14000);
            QTcpServer server;
            QVERIFY2(server.listen(QHostAddress::LocalHost, port), "the port is not free");
        }
    }

    // With the whole range taken the search ends with an error instead of running forever.
    void noFreePortIsAnError()
    {
        std::vector<std::unique_ptr<QTcpServer>> taken;
        int last = 0;
        for (int port = 13000; port <= 14000; ++port) {
            auto server = std::make_unique<QTcpServer>();
            if (server->listen(QHostAddress::LocalHost, port)) {
                taken.push_back(std::move(server));
                last = port;
            }
        }
        // The search runs on a thread of its own, so that one without an end cannot hang
        // the suite; such a thread is left behind detached and dies with the process.
        struct Outcome {
            std::atomic<bool> done = false;
            std::atomic<bool> threw = false;
        };
        auto outcome = std::make_shared<Outcome>();
        std::thread([outcome] {
            try {
                ConnectionProvider::getRandomPort();
            } catch (const std::runtime_error&) {
                outcome->threw = true;
            }
            outcome->done = true;
        }).detach();
        QVERIFY2(QTest::qWaitFor([&] { return outcome->done.load(); }, 10000),
                 "the port search did not end");
        QVERIFY(outcome->threw);

        // A single free port that the caller already took is no answer either.
        taken.pop_back();
        QCOMPARE(ConnectionProvider::getRandomPort(), last);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ConnectionProvider::getRandomPort({last}));
    }

    void deleteConnectionsWithoutPortDoesNothing()
    {
        auto provider = quietProvider();
        ChannelCapture capture;
        runTask(provider->deleteConnections(std::nullopt));
        QVERIFY(capture.diag().isEmpty());
    }

    void deleteConnectionsErrorIsLogged()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const int port = closed.serverPort();
        closed.close();

        auto provider = quietProvider();
        ChannelCapture capture;
        runTask(provider->deleteConnections(port), 10000);
        QCOMPARE(capture.diag().size(), 1);
        QVERIFY2(capture.diag().first().startsWith(QStringLiteral("ERROR deleteConnections: ")),
                 qPrintable(capture.diag().first()));
    }
};

QTEST_GUILESS_MAIN(TestConnectionProvider)
#include "tst_connection_provider.moc"
