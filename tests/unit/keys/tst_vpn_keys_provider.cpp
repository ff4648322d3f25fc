#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "channel_capture.h"
#include "key_fixtures.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "vpn_keys_provider.h"

using nlohmann::ordered_json;

namespace {

QString tlsLink(const QString& host) {
    return QStringLiteral("vless://") + testUserId + QLatin1Char('@') + host +
           QStringLiteral(":443?security=tls&type=tcp#Latvia 1");
}

VpnKeyNew pastedKey(const QString& host) {
    auto key = VpnKeyNew::fromText(tlsLink(host), std::nullopt);
    if (!key) {
        qFatal("fixture link did not parse");
    }
    return *key;
}

VpnKeyNew subscriptionKey(const QString& url, const QString& title) {
    auto key = VpnKeyNew::fromText(tlsLink("sub.example"), url);
    if (!key) {
        qFatal("fixture link did not parse");
    }
    key->title = title;
    return *key;
}

// The stored list holding subscriptionKey("https://s.example/1", "Sub") with fixed ids,
// written out by hand: members in the stored order, absent values as null.
const QString storedSubscriptionKey = QStringLiteral(
    R"([{"id":"5d0c9a4e-1f2b-4c3d-8e7f-a1b2c3d4e5f6","title":"Sub",)"
    R"("subscriptionLink":"https://s.example/1","vlessStatics":[{)"
    R"("staticLink":"vless://7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37@sub.example:443?security=tls&type=tcp#Latvia 1",)"
    R"("tag":"b7e1d2c3-4a5b-4c6d-9e8f-0a1b2c3d4e5f","title":"Latvia 1","location":"Latvia",)"
    R"("address":"sub.example","port":443,"uuid":"7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37",)"
    R"("sni":"sub.example","security":"tls","publicKey":null,"shortId":null,)"
    R"("fingerprint":"chrome","flow":null,"type":"tcp","xhttpParams":null,"wsParams":null,)"
    R"("alpn":null,"fragmentParams":null,"muxConcurrency":null,"tags":[]}]}])");

PreferencesStore* store() {
    return runTask(Preferences::getInstance());
}

void setStored(const QString& name, const QString& text) {
    runTask(store()->setString(name, text));
}

// The key list as the store holds it now, read back from the settings file.
QList<VpnKeyNew> storedKeys() {
    Preferences::resetForTests();
    const auto text = store()->getString(Preferences::keyVpnKeysNew);
    QList<VpnKeyNew> keys;
    if (text) {
        for (const auto& element : ordered_json::parse(text->toStdString())) {
            if (auto key = VpnKeyNew::fromJson(element)) {
                keys.append(*key);
            }
        }
    }
    return keys;
}

QStringList titles(const QList<VpnKeyNew>& keys) {
    QStringList list;
    for (const auto& key : keys) {
        list.append(key.title);
    }
    return list;
}

ordered_json legacyEntry(const QString& title, const QString& access,
                         std::optional<QString> base64 = std::nullopt) {
    return {{"id", nullptr},
            {"title", title.toStdString()},
            {"access", access.toStdString()},
            {"initIsAuto", nullptr},
            {"initCurrentVlessStaticTitle", nullptr},
            {"sni", nullptr},
            {"base64", base64 ? ordered_json(base64->toStdString()) : ordered_json(nullptr)},
            {"lastLocationWin", nullptr}};
}

// The stored text of key lists made from the keys A and C, whole or damaged in one way.
struct StoredListCase {
    QString text;
    QStringList loaded;  // the titles that load
    bool whole;
};

StoredListCase storedListCase(const QString& damage) {
    VpnKeyNew a = pastedKey("a.example");
    a.title = "A";
    VpnKeyNew c = pastedKey("c.example");
    c.title = "C";
    const QString textA = QString::fromStdString(a.toJson().dump());
    ordered_json jsonC = c.toJson();
    const auto textC = [&jsonC] { return QString::fromStdString(jsonC.dump()); };
    if (damage == "whole, with white space") {
        return {"[ " + textA + " ,\n " + textC() + " ]", {"A", "C"}, true};
    }
    if (damage == "trailing comma") {
        return {"[" + textA + "," + textC() + ",]", {}, false};
    }
    if (damage == "element that is not an object") {
        return {"[" + textA + ",\"text\"," + textC() + "]", {"A"}, false};
    }
    if (damage == "array where a string belongs") {
        jsonC["title"] = ordered_json::array({"C"});
        return {"[" + textA + "," + textC() + "]", {"A"}, false};
    }
    if (damage == "endpoint that does not load") {
        jsonC["vlessStatics"][0]["port"] = "443";
        return {"[" + textA + "," + textC() + "]", {"A", "C"}, false};
    }
    return {"[{", {}, false};  // cut off
}

// Timers that never fire during a test.
const VpnKeysProvider::Timing quiet{std::chrono::hours(1), std::chrono::hours(2)};

}  // namespace

class TestVpnKeysProvider : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        QVERIFY(_documents.isValid());
    }

    void init() {
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        Log::resetForTests(_documents.path());
    }

    void migratesLegacyKeysUnderTheirTitles() {
        const QString base64 = QString::fromLatin1(tlsLink("b.example").toUtf8().toBase64());
        const ordered_json legacy =
            ordered_json::array({legacyEntry("First", tlsLink("a.example")), "not an object",
                                 ordered_json{{"access", "no title"}},
                                 legacyEntry("Second", "garbage that gives no key", base64),
                                 legacyEntry("Lost", "garbage")});
        setStored(Preferences::keyLegacyVpnKeys, QString::fromStdString(legacy.dump()));

        ChannelCapture capture;
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());

        QCOMPARE(titles(provider.vpnKeys()), QStringList({"First", "Second"}));
        QCOMPARE(provider.vpnKeys()[1].vlessStatics[0].address, QString("b.example"));
        QCOMPARE(provider.vpnKeys()[0].subscriptionLink, std::nullopt);
        QVERIFY(!provider.isMigrating());
        QCOMPARE(titles(storedKeys()), QStringList({"First", "Second"}));
        QVERIFY(!capture.everything().contains(testUserId));
        // What gave no key stays where it was, in its order, and the converted entries go.
        const ordered_json unconverted = ordered_json::array(
            {"not an object", ordered_json{{"access", "no title"}}, legacyEntry("Lost", "garbage")});
        QCOMPARE(store()->getString(Preferences::keyLegacyVpnKeys),
                 std::optional(QString::fromStdString(unconverted.dump())));
        QCOMPARE(capture.logMessages().filter("could not be converted").size(), 1);
    }

    void migratedKeysComeFirst() {
        setStored(Preferences::keyLegacyVpnKeys,
                  QString::fromStdString(
                      ordered_json::array({legacyEntry("Old", tlsLink("old.example"))}).dump()));
        VpnKeyNew current = pastedKey("new.example");
        current.title = "Current";
        setStored(Preferences::keyVpnKeysNew,
                  QString::fromStdString(ordered_json::array({current.toJson()}).dump()));

        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QCOMPARE(titles(provider.vpnKeys()), QStringList({"Old", "Current"}));
        QCOMPARE(provider.vpnKeys()[1].id, current.id);
        QCOMPARE(store()->getString(Preferences::keyLegacyVpnKeys), std::nullopt);
        QCOMPARE(titles(storedKeys()), QStringList({"Old", "Current"}));
    }

    void damagedLegacyListIsRemoved_data() {
        QTest::addColumn<QString>("legacy");
        QTest::newRow("not JSON") << "[{";
        QTest::newRow("not an array") << "{\"title\":\"x\"}";
    }

    void damagedLegacyListIsRemoved() {
        QFETCH(QString, legacy);
        setStored(Preferences::keyLegacyVpnKeys, legacy);

        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QVERIFY(provider.vpnKeys().isEmpty());
        QCOMPARE(store()->getString(Preferences::keyLegacyVpnKeys), std::nullopt);
        QCOMPARE(store()->getString(Preferences::keyVpnKeysNew), std::nullopt);
    }

    void damagedCurrentListKeepsWhatCameBefore() {
        VpnKeyNew a = pastedKey("a.example");
        a.title = "A";
        VpnKeyNew c = pastedKey("c.example");
        c.title = "C";
        ordered_json unusable = a.toJson();
        unusable["id"] = 5;
        const ordered_json list = ordered_json::array({a.toJson(), unusable, "text", c.toJson()});
        setStored(Preferences::keyVpnKeysNew, QString::fromStdString(list.dump()));

        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QCOMPARE(titles(provider.vpnKeys()), QStringList({"A"}));

        VpnKeyNew b = pastedKey("b.example");
        b.title = "B";
        QVERIFY(provider.addKey(b));
        QCOMPARE(titles(storedKeys()), QStringList({"A", "B"}));
    }

    // A settings file that cannot be opened keeps its keys: nothing of this run is saved.
    void unreadableSettingsFileKeepsItsKeys() {
        VpnKeyNew a = pastedKey("a.example");
        a.title = "A";
        setStored(Preferences::keyVpnKeysNew,
                  QString::fromStdString(ordered_json::array({a.toJson()}).dump()));
        QFile file(Preferences::filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        Preferences::resetForTests();
        Preferences::setOpenRetryForTests(2, std::chrono::milliseconds(10));
        Preferences::setOpenHookForTests([] { return false; });

        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QVERIFY(provider.vpnKeys().isEmpty());
        VpnKeyNew b = pastedKey("b.example");
        b.title = "B";
        QVERIFY(provider.addKey(b));
        provider.deleteKey(b);
        QTest::qWait(50);

        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        QCOMPARE(Preferences::takeNotices().size(), std::size_t(1));
        QCOMPARE(titles(storedKeys()), QStringList({"A"}));
    }

    // A stored list that does not load whole is kept, as it was, beside the list before the
    // first save replaces it, and the user is told once; a whole one is left alone.
    void damagedListIsKeptAside_data() {
        QTest::addColumn<QString>("damage");
        for (const char* damage : {"whole, with white space", "trailing comma",
                                   "element that is not an object", "array where a string belongs",
                                   "endpoint that does not load", "cut off"}) {
            QTest::newRow(damage) << QString::fromLatin1(damage);
        }
    }

    void damagedListIsKeptAside() {
        QFETCH(QString, damage);
        const StoredListCase stored = storedListCase(damage);
        setStored(Preferences::keyVpnKeysNew, stored.text);

        ChannelCapture capture;
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QCOMPARE(titles(provider.vpnKeys()), stored.loaded);
        QCOMPARE(provider.takeDamagedListNotice(), !stored.whole);
        QVERIFY(!provider.takeDamagedListNotice());
        QCOMPARE(capture.logMessages().filter("could not be read whole").size(),
                 stored.whole ? 0 : 1);

        VpnKeyNew b = pastedKey("b.example");
        b.title = "B";
        QVERIFY(provider.addKey(b));
        QVERIFY(Preferences::flush());
        QCOMPARE(titles(storedKeys()), stored.loaded + QStringList{"B"});
        QCOMPARE(store()->getString(Preferences::keyVpnKeysNewDamaged),
                 stored.whole ? std::nullopt : std::optional(stored.text));
    }

    // The same damaged list found again at the next start (nothing saved it meanwhile) is
    // kept already and not told again; another damaged list takes its place.
    void damagedListIsToldOnce() {
        const StoredListCase first = storedListCase("trailing comma");
        setStored(Preferences::keyVpnKeysNew, first.text);
        {
            VpnKeysProvider provider(quiet);
            QTRY_VERIFY(provider.isLoaded());
            QVERIFY(provider.takeDamagedListNotice());
        }
        QVERIFY(Preferences::flush());
        Preferences::resetForTests();
        {
            VpnKeysProvider provider(quiet);
            QTRY_VERIFY(provider.isLoaded());
            QVERIFY(!provider.takeDamagedListNotice());
        }
        const StoredListCase second = storedListCase("cut off");
        setStored(Preferences::keyVpnKeysNew, second.text);
        Preferences::resetForTests();
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QVERIFY(provider.takeDamagedListNotice());
        QVERIFY(Preferences::flush());
        QCOMPARE(store()->getString(Preferences::keyVpnKeysNewDamaged), std::optional(second.text));
    }

    void storedListIsNotAnArray() {
        setStored(Preferences::keyVpnKeysNew, "{}");
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QVERIFY(provider.vpnKeys().isEmpty());
    }

    void addChangeDelete() {
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QSignalSpy changed(&provider, &VpnKeysProvider::changed);

        // Pasted keys are never duplicates, even with the same links.
        VpnKeyNew first = pastedKey("a.example");
        VpnKeyNew second = pastedKey("a.example");
        QVERIFY(provider.addKey(first));
        QVERIFY(provider.addKey(second));
        QCOMPARE(provider.vpnKeys().size(), 2);

        // A second key for the same subscription URL is refused and changes nothing.
        QVERIFY(provider.addKey(subscriptionKey("https://s.example/1", "Sub")));
        QCOMPARE(changed.count(), 3);
        QVERIFY(!provider.addKey(subscriptionKey("https://s.example/1", "Sub again")));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(titles(provider.vpnKeys()), QStringList({"", "", "Sub"}));
        QVERIFY(provider.addKey(subscriptionKey("https://s.example/2", "Other")));
        QCOMPARE(changed.count(), 4);

        VpnKeyNew renamed = second;
        renamed.title = "Renamed";
        provider.changeKey(renamed);
        QCOMPARE(changed.count(), 5);
        QCOMPARE(titles(provider.vpnKeys()), QStringList({"", "Renamed", "Sub", "Other"}));

        VpnKeyNew unknown = pastedKey("z.example");
        provider.changeKey(unknown);
        provider.deleteKey(unknown);
        QCOMPARE(changed.count(), 5);

        provider.deleteKey(first);
        QCOMPARE(changed.count(), 6);
        QCOMPARE(titles(provider.vpnKeys()), QStringList({"Renamed", "Sub", "Other"}));
        QCOMPARE(titles(storedKeys()), QStringList({"Renamed", "Sub", "Other"}));
    }

    void storedFormIsTheWholeList() {
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        VpnKeyNew key = subscriptionKey("https://s.example/1", "Sub");
        key.id = QStringLiteral("5d0c9a4e-1f2b-4c3d-8e7f-a1b2c3d4e5f6");
        key.vlessStatics[0].tag = QStringLiteral("b7e1d2c3-4a5b-4c6d-9e8f-0a1b2c3d4e5f");
        QVERIFY(provider.addKey(key));
        const auto text = store()->getString(Preferences::keyVpnKeysNew);
        QVERIFY(text);
        QCOMPARE(*text, storedSubscriptionKey);
    }

    void startLineAndQuietTicksWithoutSubscriptions() {
        ChannelCapture capture;
        VpnKeysProvider provider;  // production timing
        QTRY_VERIFY(provider.isLoaded());
        QVERIFY(provider.addKey(pastedKey("a.example")));
        runTask(provider._refreshAllSubscriptions());
        runTask(provider._refreshAllSubscriptions());
        QCOMPARE(capture.logMessages(),
                 QStringList{"VpnKeysProvider: subscription auto-refresh started, initial "
                             "delay=10s, period=3600s (isDev=false)"});
        QVERIFY(!provider.refreshInFlight());
    }

    void disposeStopsNotifying() {
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QSignalSpy changed(&provider, &VpnKeysProvider::changed);
        int heard = 0;
        connect(&provider, &VpnKeysProvider::changed, this, [&] { ++heard; });
        provider.dispose();
        QVERIFY(provider.addKey(pastedKey("a.example")));
        QCOMPARE(heard, 0);
        QCOMPARE(changed.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVpnKeysProvider)
#include "tst_vpn_keys_provider.moc"
