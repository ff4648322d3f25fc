#include <chrono>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "allowed_domains.h"
#include "channel_capture.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "service_standin.h"
#include "vpn_keys_provider.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const QString userId = QStringLiteral("0c9a8b7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d");

QString link(const QString& host) {
    return QStringLiteral("vless://") + userId + QLatin1Char('@') + host +
           QStringLiteral(":443?security=tls&type=tcp#Estonia 1");
}

QByteArray twoLinks() {
    return (link("ee1.example") + "\n" + link("ee2.example")).toUtf8();
}

PreferencesStore* store() {
    return runTask(Preferences::getInstance());
}

void storeKeys(const QList<VpnKeyNew>& keys) {
    ordered_json list = ordered_json::array();
    for (const auto& key : keys) {
        list.push_back(key.toJson());
    }
    runTask(store()->setString(Preferences::keyVpnKeysNew, QString::fromStdString(list.dump())));
}

QList<VpnKeyNew> storedKeys() {
    Preferences::resetForTests();
    QList<VpnKeyNew> keys;
    if (const auto text = store()->getString(Preferences::keyVpnKeysNew)) {
        for (const auto& element : ordered_json::parse(text->toStdString())) {
            if (auto key = VpnKeyNew::fromJson(element)) {
                keys.append(*key);
            }
        }
    }
    return keys;
}

QStringList addresses(const VpnKeyNew& key) {
    QStringList list;
    for (const auto& endpoint : key.vlessStatics) {
        list.append(endpoint.address);
    }
    return list;
}

// Timers that never fire during a test.
const VpnKeysProvider::Timing quiet{std::chrono::hours(1), std::chrono::hours(2)};

}  // namespace

// Subscriptions here are foreign (the allowed domains name another service), so each refresh
// asks the stand-in at the subscription URL itself.
class TestSubscriptionRefresh : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;
    std::unique_ptr<ServiceStandin> _server;
    VpnKeyNew _subscription;

    QString url(const QString& path) const { return _server->url(path); }

    // The provider after its load, with one pasted key and the subscription key "Sub".
    std::unique_ptr<VpnKeysProvider> loadedProvider(VpnKeysProvider::Timing timing = quiet) {
        auto pasted = VpnKeyNew::fromText(link("pasted.example"), std::nullopt);
        pasted->title = "Pasted";
        storeKeys({*pasted, _subscription});
        auto provider = std::make_unique<VpnKeysProvider>(timing);
        if (!QTest::qWaitFor([&] { return provider->isLoaded(); })) {
            qFatal("provider did not load");
        }
        return provider;
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        QVERIFY(_documents.isValid());
        _server = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.1")));
        QVERIFY2(_server->start(), qPrintable(_server->errorString()));
        const auto installed = installStandinDeployment(ordered_json::object());
        QVERIFY2(installed.config, qPrintable(installed.error));
    }

    void init() {
        AllowedDomains::resetForTests();
        AllowedDomains::domains = {"korva.example"};
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        Log::resetForTests(_documents.path());
        _server->clearAnswers();
        _server->clearRequests();
        _server->setAnswer("GET", "/s/1", StandinAnswer::text(200, twoLinks()));

        _subscription = *VpnKeyNew::fromText(link("old.example"), url("/s/1"));
        _subscription.title = "Sub";
    }

    void cleanupTestCase() { AllowedDomains::resetForTests(); }

    void refreshReplacesTheEndpoints() {
        auto provider = loadedProvider();
        ChannelCapture capture;
        const QString oldTag = provider->vpnKeys()[1].vlessStatics[0].tag;

        runTask(provider->_refreshAllSubscriptions());

        QCOMPARE(_server->requests().size(), 1);
        const VpnKeyNew& key = provider->vpnKeys()[1];
        QCOMPARE(key.id, _subscription.id);
        QCOMPARE(key.title, QString("Sub"));
        QCOMPARE(key.subscriptionLink, std::optional(url("/s/1")));
        QCOMPARE(addresses(key), QStringList({"ee1.example", "ee2.example"}));
        QVERIFY(key.vlessStatics[0].tag != oldTag);
        QCOMPARE(addresses(provider->vpnKeys()[0]), QStringList{"pasted.example"});
        QCOMPARE(
            capture.logMessages(),
            QStringList({"VpnKeysProvider: refreshing 1 subscription(s)",
                         QString::fromUtf8("VpnKeysProvider: refreshed \"Sub\" — 2 statics")}));
        QCOMPARE(addresses(storedKeys()[1]), QStringList({"ee1.example", "ee2.example"}));
        QVERIFY(!provider->refreshInFlight());
        QVERIFY(!capture.everything().contains(userId));
    }

    void failedRefreshKeepsTheOldEndpoints() {
        _server->setAnswer("GET", "/s/1", StandinAnswer::text(503, "busy"));
        auto provider = loadedProvider();
        ChannelCapture capture;

        runTask(provider->_refreshAllSubscriptions());

        QCOMPARE(addresses(provider->vpnKeys()[1]), QStringList{"old.example"});
        QCOMPARE(capture.logMessages().last(),
                 QString::fromUtf8(
                     "VpnKeysProvider: refresh failed for \"Sub\" — extractFrom returned null"));
        QVERIFY(!provider->refreshInFlight());
    }

    void keyDeletedDuringItsRefreshStaysDeleted() {
        _server->setAnswer("GET", "/s/1",
                           StandinAnswer::text(200, twoLinks(), "text/plain", 300ms));
        auto provider = loadedProvider();
        connect(_server.get(), &ServiceStandin::requestReceived, provider.get(),
                [&] { provider->deleteKey(_subscription); });
        ChannelCapture capture;

        runTask(provider->_refreshAllSubscriptions());

        QCOMPARE(provider->vpnKeys().size(), 1);
        QCOMPARE(provider->vpnKeys()[0].title, QString("Pasted"));
        QCOMPARE(capture.logMessages().last(),
                 QString::fromUtf8("VpnKeysProvider: refresh dropped for \"Sub\" — key was removed "
                                   "during refresh"));
        QCOMPARE(storedKeys().size(), 1);
    }

    void renameDuringItsRefreshIsKept() {
        _server->setAnswer("GET", "/s/1",
                           StandinAnswer::text(200, twoLinks(), "text/plain", 300ms));
        auto provider = loadedProvider();
        VpnKeyNew renamed = _subscription;
        renamed.title = "Renamed";
        connect(_server.get(), &ServiceStandin::requestReceived, provider.get(),
                [&] { provider->changeKey(renamed); });

        runTask(provider->_refreshAllSubscriptions());

        QCOMPARE(provider->vpnKeys()[1].title, QString("Renamed"));
        QCOMPARE(addresses(provider->vpnKeys()[1]), QStringList({"ee1.example", "ee2.example"}));
        QCOMPARE(storedKeys()[1].title, QString("Renamed"));
    }

    void sourceChangedDuringItsRefreshIsKept() {
        _server->setAnswer("GET", "/s/1",
                           StandinAnswer::text(200, twoLinks(), "text/plain", 300ms));
        auto provider = loadedProvider();
        VpnKeyNew changed = *VpnKeyNew::fromText(link("pasted-now.example"), std::nullopt);
        changed.id = _subscription.id;
        changed.title = "Sub";
        connect(_server.get(), &ServiceStandin::requestReceived, provider.get(),
                [&] { provider->changeKey(changed); });
        ChannelCapture capture;

        runTask(provider->_refreshAllSubscriptions());

        QCOMPARE(addresses(provider->vpnKeys()[1]), QStringList{"pasted-now.example"});
        QCOMPARE(capture.logMessages().last(),
                 QString::fromUtf8("VpnKeysProvider: refresh dropped for \"Sub\" — key was changed "
                                   "during refresh"));
    }

    void tickWhileInFlightIsSkipped() {
        _server->setAnswer("GET", "/s/1",
                           StandinAnswer::text(200, twoLinks(), "text/plain", 300ms));
        auto provider = loadedProvider();
        ChannelCapture capture;

        auto first = provider->_refreshAllSubscriptions();
        QVERIFY(provider->refreshInFlight());
        runTask(provider->_refreshAllSubscriptions());  // returns at once
        QCOMPARE(capture.logMessages(),
                 QStringList({"VpnKeysProvider: refreshing 1 subscription(s)",
                              "VpnKeysProvider: previous subscription refresh still in flight, "
                              "skipping tick"}));
        runTask(std::move(first));
        QVERIFY(!provider->refreshInFlight());
        QCOMPARE(_server->requests().size(), 1);

        // Not queued, and the next tick runs normally.
        runTask(provider->_refreshAllSubscriptions());
        QCOMPARE(_server->requests().size(), 2);
    }

    void timersStartRefreshesUntilDisposed() {
        ChannelCapture capture;
        auto provider = loadedProvider({100ms, 250ms});
        QCOMPARE(capture.logMessages().first(),
                 QString("VpnKeysProvider: subscription auto-refresh started, initial "
                         "delay=100ms, period=250ms (isDev=false)"));
        QTRY_VERIFY_WITH_TIMEOUT(_server->requests().size() >= 3, 5000);
        provider->dispose();
        QTRY_VERIFY(!provider->refreshInFlight());
        const auto count = _server->requests().size();
        QTest::qWait(600);
        QCOMPARE(_server->requests().size(), count);
    }

    void migrationFetchesLegacySubscriptions() {
        // A legacy subscription key and a current list that breaks off at its second element.
        const ordered_json legacy = ordered_json::array(
            {{{"title", "Legacy"}, {"access", url("/s/1").toStdString()}, {"base64", nullptr}}});
        runTask(store()->setString(Preferences::keyLegacyVpnKeys,
                                   QString::fromStdString(legacy.dump())));
        VpnKeyNew current = *VpnKeyNew::fromText(link("current.example"), std::nullopt);
        current.title = "Current";
        runTask(store()->setString(
            Preferences::keyVpnKeysNew,
            QString::fromStdString(ordered_json::array({current.toJson(), 7}).dump())));

        VpnKeysProvider provider(quiet);
        QVERIFY(provider.isMigrating());  // waiting for the subscription
        QList<bool> migrating;
        connect(&provider, &VpnKeysProvider::changed, this,
                [&] { migrating.append(provider.isMigrating()); });
        QTRY_VERIFY(provider.isLoaded());

        // The end of the load is announced despite the damaged current list.
        QCOMPARE(migrating, QList<bool>({false}));
        QCOMPARE(provider.vpnKeys().size(), 2);
        QCOMPARE(provider.vpnKeys()[0].title, QString("Legacy"));
        QCOMPARE(provider.vpnKeys()[0].subscriptionLink, std::optional(url("/s/1")));
        QCOMPARE(provider.vpnKeys()[1].title, QString("Current"));
        QCOMPARE(store()->getString(Preferences::keyLegacyVpnKeys), std::nullopt);
        const auto stored = storedKeys();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].title, QString("Legacy"));
    }

    // The first refresh tick comes while the migration still waits for a slow source.
    void refreshDuringMigrationStoresEveryKeyOnce() {
        _server->setAnswer("GET", "/fast", StandinAnswer::text(200, link("fast.example").toUtf8()));
        _server->setAnswer("GET", "/slow",
                           StandinAnswer::text(200, link("slow.example").toUtf8(), "text/plain",
                                               800ms));
        const ordered_json legacy = ordered_json::array(
            {{{"title", "Fast"}, {"access", url("/fast").toStdString()}, {"base64", nullptr}},
             {{"title", "Slow"}, {"access", url("/slow").toStdString()}, {"base64", nullptr}}});
        runTask(store()->setString(Preferences::keyLegacyVpnKeys,
                                   QString::fromStdString(legacy.dump())));

        VpnKeysProvider provider({50ms, std::chrono::hours(1)});
        QTRY_VERIFY_WITH_TIMEOUT(provider.isLoaded(), 5000);
        QTRY_VERIFY(!provider.refreshInFlight());

        QStringList titles;
        QSet<QString> ids;
        for (const auto& key : provider.vpnKeys()) {
            titles.append(key.title);
            ids.insert(key.id);
        }
        QCOMPARE(titles, QStringList({"Fast", "Slow"}));
        QCOMPARE(ids.size(), 2);
        const auto stored = storedKeys();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].title, QString("Fast"));
        QCOMPARE(stored[1].title, QString("Slow"));
    }

    // The first refresh tick comes while the migration waits for a source that then fails:
    // the key kept without endpoints is fetched when the load ends, not an hour later.
    void keyLeftEmptyByTheMigrationIsFetchedAtItsEnd() {
        _server->setAnswer("GET", "/s/1",
                           StandinAnswer::text(503, "blocked", "text/plain", 400ms));
        const ordered_json legacy = ordered_json::array(
            {{{"title", "Offline"}, {"access", url("/s/1").toStdString()}, {"base64", nullptr}}});
        runTask(store()->setString(Preferences::keyLegacyVpnKeys,
                                   QString::fromStdString(legacy.dump())));
        ChannelCapture capture;

        VpnKeysProvider provider({50ms, std::chrono::hours(1)});
        QTRY_COMPARE(_server->requests().size(), 1);
        _server->setAnswer("GET", "/s/1", StandinAnswer::text(200, twoLinks()));
        QTRY_VERIFY_WITH_TIMEOUT(provider.isLoaded(), 5000);
        QCOMPARE(provider.vpnKeys().size(), 1);
        QTRY_COMPARE(addresses(provider.vpnKeys()[0]),
                     QStringList({"ee1.example", "ee2.example"}));
        QCOMPARE(provider.vpnKeys()[0].title, QString("Offline"));
        QCOMPARE(capture.logMessages().filter("refreshing 1 subscription(s)").size(), 1);
    }

    void legacySubscriptionIsKeptWhenItsSourceFails_data() {
        QTest::addColumn<bool>("withBase64");
        QTest::newRow("no Base64 text") << false;
        QTest::newRow("with Base64 text") << true;
    }

    void legacySubscriptionIsKeptWhenItsSourceFails() {
        QFETCH(bool, withBase64);
        _server->setAnswer("GET", "/s/1", StandinAnswer::text(503, "blocked"));
        const ordered_json base64 =
            withBase64 ? ordered_json(link("b64.example").toUtf8().toBase64().toStdString())
                       : ordered_json(nullptr);
        const ordered_json legacy = ordered_json::array(
            {{{"title", "Offline"}, {"access", url("/s/1").toStdString()}, {"base64", base64}},
             {{"title", "Junk"}, {"access", "no key in here"}, {"base64", nullptr}}});
        runTask(store()->setString(Preferences::keyLegacyVpnKeys,
                                   QString::fromStdString(legacy.dump())));

        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());

        QCOMPARE(provider.vpnKeys().size(), 1);
        const VpnKeyNew kept = provider.vpnKeys()[0];
        QCOMPARE(kept.title, QString("Offline"));
        QCOMPARE(kept.subscriptionLink, std::optional(url("/s/1")));
        QCOMPARE(addresses(kept), withBase64 ? QStringList{"b64.example"} : QStringList());
        // The entry that gave no key stays where it was.
        QCOMPARE(store()->getString(Preferences::keyLegacyVpnKeys),
                 std::optional(QString::fromStdString(ordered_json::array({legacy[1]}).dump())));
        const auto stored = storedKeys();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].id, kept.id);
        QCOMPARE(stored[0].subscriptionLink, std::optional(url("/s/1")));

        // Once the source answers again, the next refresh fills the key in.
        _server->setAnswer("GET", "/s/1", StandinAnswer::text(200, twoLinks()));
        runTask(provider._refreshAllSubscriptions());
        QCOMPARE(provider.vpnKeys()[0].id, kept.id);
        QCOMPARE(provider.vpnKeys()[0].title, QString("Offline"));
        QCOMPARE(addresses(provider.vpnKeys()[0]), QStringList({"ee1.example", "ee2.example"}));
    }
};

QTEST_GUILESS_MAIN(TestSubscriptionRefresh)
#include "tst_subscription_refresh.moc"
