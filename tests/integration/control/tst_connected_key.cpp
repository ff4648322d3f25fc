#include <chrono>
#include <memory>

#include <grpcpp/grpcpp.h>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app_config.h"
#include "channel_capture.h"
#include "connected_key.h"
#include "connection_provider.h"
#include "dll.h"
#include "launch_support.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "vpn_keys_provider.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using State = ConnectionProviderState;

// The key store's record of the connected key shows what the connection learns about it
// (latencies, pinned and preferred location, order), and the next connect receives that
// record: a real provider against the xray stand-in, linked as start-up links them.
namespace {

VlessStaticNew endpoint(const QString& tag, const QString& title)
{
    VlessStaticNew e = launchtest::testKey().vlessStatics.first();
    e.tag = tag;
    e.title = title;
    return e;
}

QStringList orderOf(const VpnKeyNew& key)
{
    QStringList tags;
    for (const VlessStaticNew& e : key.vlessStatics) {
        tags.append(e.tag + QLatin1Char('=') +
                    (e.ping ? QString::number(*e.ping) : QStringLiteral("none")));
    }
    return tags;
}

QString tagOf(const std::optional<VlessStaticNew>& e)
{
    return e ? e->tag : QStringLiteral("none");
}

}  // namespace

class TestConnectedKey : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;
    std::unique_ptr<launchtest::ProgramFolder> _folder;
    launchtest::ConnectivityServer _connectivity;

    QString stepFile() const { return _folder->path(QStringLiteral("step.txt")); }

    QStringList storedOrder() const
    {
        Preferences::resetForTests();
        const auto text = runTask(Preferences::getInstance())->getString(Preferences::keyVpnKeysNew);
        QStringList tags;
        if (text) {
            const ordered_json list = ordered_json::parse(text->toStdString());
            for (const auto& e : list[0]["vlessStatics"]) {
                tags.append(QString::fromStdString(e["tag"].get<std::string>()));
            }
        }
        return tags;
    }

    // The outbound tags of the document the latest launch gave Xray, in order.
    QStringList launchedOrder() const
    {
        const QByteArray text =
            launchtest::readFile(_folder->libWin(QStringLiteral("xrayconfig.json")));
        QStringList tags;
        const ordered_json document = ordered_json::parse(text.toStdString());
        for (const auto& outbound : document["outbounds"]) {
            const QString tag = QString::fromStdString(outbound.value("tag", ""));
            if (tag == "a" || tag == "b" || tag == "c") {
                tags.append(tag);
            }
        }
        return tags;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_documents.isValid());
        qputenv("HOME", _documents.filePath(QStringLiteral("home")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        Log::resetForTests(_documents.path());
        _folder = std::make_unique<launchtest::ProgramFolder>();
        QVERIFY2(_folder->isValid(), qPrintable(_folder->error()));
        QVERIFY(_connectivity.start());
        DeploymentConfig deployment = AppConfig::deployment();
        deployment.connectivityCheckUrl = _connectivity.url();
        AppConfig::setDeployment(deployment);
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        Dll::setLibraryPath(_folder->libraryPath());
    }

    void cleanupTestCase()
    {
        Dll::stopSingBox();
        QFile::remove(Preferences::filePath());
        _folder.reset();
        AppConfig::resetForTests();
    }

    void connectedKeyRecordFollowsTheConnection()
    {
        // A title that quotes a link: its user id is never written anywhere.
        VpnKeyNew stored = launchtest::testKey();
        stored.title = QStringLiteral("My vless://") + launchtest::userId +
                       QStringLiteral("@host.example:443 key");
        stored.vlessStatics = {endpoint("a", "Alpha"), endpoint("b", "Beta"),
                               endpoint("c", "Gamma vless://" + launchtest::userId + "@x.example")};
        runTask(runTask(Preferences::getInstance())
                    ->setString(Preferences::keyVpnKeysNew,
                                QString::fromStdString(
                                    ordered_json::array({stored.toJson()}).dump())));
        const ordered_json control = {
            {"steps", ordered_json::array({ordered_json{
                          {"status", ordered_json::array({{{"tag", "a"}, {"delay", 300}},
                                                          {{"tag", "b"}, {"delay", 100}},
                                                          {{"tag", "c"}, {"delay", 99999999}}})}}})},
            {"stepFile", stepFile().toStdString()}};
        _folder->setScenario(QByteArray::fromStdString(ordered_json{{"control", control}}.dump()));
        QVERIFY(launchtest::writeFile(stepFile(), "0"));

        ChannelCapture capture;
        VpnKeysProvider keys(VpnKeysProvider::Timing{1h, 2h});
        QTRY_VERIFY(keys.isLoaded());
        ConnectionProvider::Options options;
        options.workingDirectory = _folder->work();
        options.tickPeriod = 1h;  // ticks are run by hand
        options.settleDelay = 200ms;
        ConnectionProvider connection(options);
        shareConnectedKey(connection, keys);
        QTest::qWait(20);  // the stored settings are read

        connection.connect(keys.vpnKeys()[0]);
        QTRY_VERIFY_WITH_TIMEOUT(connection.state() == State::connect, 15000);
        QVERIFY(connection.channel()->WaitForConnected(std::chrono::system_clock::now() + 5s));
        QCOMPARE(launchedOrder(), QStringList({"a", "b", "c"}));
        runTask(connection.tick());

        // Sorted by latency, optimal ones first: the cards read this record.
        QCOMPARE(orderOf(keys.vpnKeys()[0]), QStringList({"b=50", "a=150", "c=99999999"}));
        QCOMPARE(orderOf(keys.vpnKeys()[0]), orderOf(*connection.currentKey()));

        runTask(connection.changeLocation(keys.vpnKeys()[0].vlessStatics[1]));
        QTRY_COMPARE(tagOf(keys.vpnKeys()[0].currentVlessStatic), QString("a"));
        QCOMPARE(keys.vpnKeys()[0].currentVlessStatic->ping, std::optional<int>(150));

        // Runtime state is not saved by itself.
        QCOMPARE(storedOrder(), QStringList({"a", "b", "c"}));

        connection.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(connection.state() == State::disconnect, 10000);
        QCOMPARE(tagOf(keys.vpnKeys()[0].currentVlessStatic), QString("none"));
        QCOMPARE(orderOf(keys.vpnKeys()[0]), QStringList({"b=50", "a=150", "c=99999999"}));

        // The next connect lists the outbounds in the sorted order.
        connection.connect(keys.vpnKeys()[0]);
        QTRY_VERIFY_WITH_TIMEOUT(connection.state() == State::connect, 15000);
        QCOMPARE(launchedOrder(), QStringList({"b", "a", "c"}));
        connection.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(connection.state() == State::disconnect, 10000);

        Log::flush();
        const QString everything =
            capture.everything() +
            QString::fromUtf8(launchtest::readFile(_documents.filePath("korvavpn.log")));
        QVERIFY(everything.contains(QStringLiteral("My vless://@host.example:443 key")));
        for (const QString& line : everything.split(QLatin1Char('\n'))) {
            QVERIFY2(!line.contains(launchtest::userId), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TestConnectedKey)
#include "tst_connected_key.moc"
