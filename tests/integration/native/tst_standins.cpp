#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

#include "run_task.h"

using Json = nlohmann::ordered_json;

namespace {

const QString xrayProgram = QStringLiteral(KORVA_XRAY_STANDIN);
const QString singBoxProgram = QStringLiteral(KORVA_SINGBOX_STANDIN);

Json loadFixture(const char* name)
{
    QFile file(QStringLiteral(KORVA_TEST_DATA "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return Json();
    }
    return Json::parse(file.readAll().toStdString());
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The documents the configuration builders produce, with fresh ports.
struct Ports {
    quint16 inbound = freePort();
    quint16 api = freePort();
    quint16 controller = freePort();
};

Json xrayDocument(const Ports& ports)
{
    Json document = loadFixture("xray_good.json");
    document["inbounds"][0]["port"] = ports.inbound;
    document["inbounds"][1]["port"] = ports.api;
    return document;
}

Json singBoxDocument(const Ports& ports)
{
    Json document = loadFixture("singbox_good.json");
    document["outbounds"][0]["server_port"] = ports.inbound;
    document["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(ports.controller);
    return document;
}

// Bad documents: a JSON patch (RFC 6902) of a good one, or "raw:" text, and what the
// stand-in must say about it.
struct BadCase {
    const char* name;
    const char* patch;
    const char* message;
};

const BadCase badXray[] = {
    {"not JSON", "raw:{\"log\":", "parse"},
    {"inbound port as a string",
     R"([{"op":"replace","path":"/inbounds/0/port","value":"13001"}])",
     "inbounds[0].port: expected a port number"},
    {"inbound port out of range", R"([{"op":"replace","path":"/inbounds/1/port","value":70000}])",
     "inbounds[1].port: port out of range"},
    {"inbound without listen address", R"([{"op":"remove","path":"/inbounds/0/listen"}])",
     "inbounds[0].listen: missing"},
    {"inbound on every interface",
     R"([{"op":"replace","path":"/inbounds/0/listen","value":"0.0.0.0"}])",
     "loopback addresses only"},
    {"unknown inbound protocol",
     R"([{"op":"replace","path":"/inbounds/0/protocol","value":"socks5"}])",
     "unknown or unsupported protocol: socks5"},
    {"unknown socks auth",
     R"([{"op":"replace","path":"/inbounds/0/settings/auth","value":"none"}])",
     "inbounds[0].settings.auth: unknown value"},
    {"unknown sniffing protocol",
     R"([{"op":"add","path":"/inbounds/0/sniffing/destOverride/-","value":"dns"}])",
     "unknown protocol: dns"},
    {"VLESS user without encryption",
     R"([{"op":"remove","path":"/outbounds/0/settings/vnext/0/users/0/encryption"}])",
     "encryption"},
    {"VLESS server port as a string",
     R"([{"op":"replace","path":"/outbounds/1/settings/vnext/0/port","value":"8443"}])",
     "outbounds[1].settings.vnext[0].port: expected a port number"},
    {"unknown flow",
     R"([{"op":"replace","path":"/outbounds/0/settings/vnext/0/users/0/flow","value":"xtls-rprx-direct"}])",
     "flow: unknown value"},
    {"user id neither UUID nor short text",
     R"([{"op":"replace","path":"/outbounds/0/settings/vnext/0/users/0/id","value":"0b6a4f8e-5c1d-4a53-9f1e-2a7f6c9d8e01-extra"}])",
     "invalid user id"},
    {"user id of 31 characters",
     R"([{"op":"replace","path":"/outbounds/0/settings/vnext/0/users/0/id","value":"0b6a4f8e-5c1d-4a53-9f1e-2a7f6c9"}])",
     "invalid user id"},
    {"VLESS server port 0",
     R"([{"op":"replace","path":"/outbounds/0/settings/vnext/0/port","value":0}])",
     "outbounds[0].settings.vnext[0].port"},
    {"REALITY without publicKey",
     R"([{"op":"remove","path":"/outbounds/0/streamSettings/realitySettings/publicKey"}])",
     "invalid \"publicKey\""},
    {"REALITY publicKey of the wrong length",
     R"([{"op":"replace","path":"/outbounds/0/streamSettings/realitySettings/publicKey","value":"abcd"}])",
     "invalid \"publicKey\""},
    {"REALITY without fingerprint",
     R"([{"op":"remove","path":"/outbounds/0/streamSettings/realitySettings/fingerprint"}])",
     "empty \"fingerprint\""},
    {"REALITY shortId of odd length",
     R"([{"op":"replace","path":"/outbounds/2/streamSettings/realitySettings/shortId","value":"abc"}])",
     "invalid \"shortId\""},
    {"REALITY over WebSocket",
     R"([{"op":"replace","path":"/outbounds/0/streamSettings/network","value":"ws"}])",
     "REALITY only supports"},
    {"security in another letter case",
     R"([{"op":"replace","path":"/outbounds/0/streamSettings/security","value":"REALITY"}])",
     "security: unknown value \"REALITY\""},
    {"unknown TLS fingerprint",
     R"([{"op":"replace","path":"/outbounds/1/streamSettings/tlsSettings/fingerprint","value":"netscape"}])",
     "unknown fingerprint: netscape"},
    {"unknown transport",
     R"([{"op":"replace","path":"/outbounds/1/streamSettings/network","value":"quic2"}])",
     "network: unknown value"},
    {"unknown xhttp mode",
     R"([{"op":"replace","path":"/outbounds/2/streamSettings/xhttpSettings/mode","value":"fast"}])",
     "mode: unknown value"},
    {"repeated outbound tag", R"([{"op":"replace","path":"/outbounds/1/tag","value":"de-1"}])",
     "existing tag found: de-1"},
    {"mux concurrency above 1024",
     R"([{"op":"replace","path":"/outbounds/0/mux/concurrency","value":1025}])",
     "invalid mux concurrency: 1025"},
    {"mux concurrency 0",
     R"([{"op":"replace","path":"/outbounds/0/mux/concurrency","value":0}])",
     "invalid mux concurrency: 0"},
    {"REALITY with the unsafe fingerprint",
     R"([{"op":"replace","path":"/outbounds/0/streamSettings/realitySettings/fingerprint","value":"unsafe"}])",
     "invalid \"fingerprint\": unsafe"},
    {"no usable endpoint: an empty balancer", R"([{"op":"replace","path":"/outbounds","value":[{"protocol":"dns","tag":"dns-out"}]},
        {"op":"replace","path":"/observatory/subjectSelector","value":[]},
        {"op":"replace","path":"/routing/balancers/0/selector","value":[]}])",
     "empty selector list"},
    {"unknown outbound protocol",
     R"([{"op":"replace","path":"/outbounds/4/protocol","value":"dnsx"}])",
     "unknown config id: dnsx"},
    {"rule without target", R"([{"op":"remove","path":"/routing/rules/1/outboundTag"}])",
     "neither outboundTag nor balancerTag"},
    {"rule naming a missing balancer",
     R"([{"op":"replace","path":"/routing/rules/4/balancerTag","value":"auto"}])",
     "balancer auto not found"},
    {"rule naming a missing inbound",
     R"([{"op":"replace","path":"/routing/rules/3/inboundTag","value":["api"]}])",
     "no inbound tagged api"},
    {"rule with an unknown network",
     R"([{"op":"replace","path":"/routing/rules/1/network","value":"udp,icmp"}])",
     "unknown network: icmp"},
    {"control API without its routing rule", R"([{"op":"remove","path":"/routing/rules/3"}])",
     "no routing rule sends an inbound to the api tag"},
    {"unknown API service",
     R"([{"op":"add","path":"/api/services/-","value":"FooService"}])",
     "unknown service: FooService"},
    {"leastPing without observatory", R"([{"op":"remove","path":"/observatory"}])",
     "leastPing needs an observatory"},
    {"probe interval without unit",
     R"([{"op":"replace","path":"/observatory/probeInterval","value":"300"}])",
     "invalid duration"},
    {"unknown log level", R"([{"op":"replace","path":"/log/loglevel","value":"warn"}])",
     "log.loglevel: unknown value"},
    // The core knows no fragmentation on an outbound and drops the member unread.
    {"fragmentation on a VLESS outbound",
     R"([{"op":"add","path":"/outbounds/0/fragment","value":{"packets":"tlshello","length":"100-200","interval":"10-20"}}])",
     "outbounds[0].fragment: not an outbound field"},
    {"fragmentation from packet 0",
     R"([{"op":"replace","path":"/outbounds/3/settings/fragment/packets","value":"0-3"}])",
     "PacketsFrom can't be 0"},
    {"fragments of length 0",
     R"([{"op":"replace","path":"/outbounds/3/settings/fragment/length","value":"0-5"}])",
     "LengthMin can't be 0"},
    {"fragment length that is no range",
     R"([{"op":"replace","path":"/outbounds/3/settings/fragment/length","value":" 100-200"}])",
     "outbounds[3].settings.fragment.length: Invalid integer range"},
    {"fragmentation without an interval",
     R"([{"op":"remove","path":"/outbounds/3/settings/fragment/interval"}])",
     "Interval can't be empty"},
    {"dialing through a missing outbound",
     R"([{"op":"replace","path":"/outbounds/1/streamSettings/sockopt/dialerProxy","value":"fragment-9"}])",
     "outbounds[1].streamSettings.sockopt.dialerProxy: no outbound tagged fragment-9"},
    {"balancer falling back to a missing outbound",
     R"([{"op":"replace","path":"/routing/balancers/0/fallbackTag","value":"xx-1"}])",
     "routing.balancers[0].fallbackTag: no outbound tagged xx-1"},
    {"rule naming the DNS module's tag without a DNS section tag",
     R"([{"op":"remove","path":"/dns/tag"}])", "no inbound tagged dns-in"},
    // How the servers' own names are resolved: sockopt.domainStrategy and a DNS server the
    // core queries without routing.
    {"unknown domain strategy for the server's name",
     R"([{"op":"replace","path":"/outbounds/0/streamSettings/sockopt/domainStrategy","value":"PreferIPv4"}])",
     "outbounds[0].streamSettings.sockopt.domainStrategy: unsupported domain strategy: PreferIPv4"},
    {"domain strategy as a number",
     R"([{"op":"replace","path":"/outbounds/1/streamSettings/sockopt/domainStrategy","value":4}])",
     "outbounds[1].streamSettings.sockopt.domainStrategy: expected a string"},
    {"DNS server URL of a scheme the core has no client for",
     R"([{"op":"replace","path":"/dns/servers/0/address","value":"tls+local://1.1.1.1"}])",
     "dns.servers[0].address: no DNS client for the scheme \"tls+local\""},
    {"DNS server URL with a port out of range",
     R"([{"op":"replace","path":"/dns/servers/0/address","value":"tcp+local://1.1.1.1:70000"}])",
     "dns.servers[0].address: invalid"},
    {"DNS server URL without a host",
     R"([{"op":"replace","path":"/dns/servers/0/address","value":"tcp+local://"}])",
     "dns.servers[0].address: invalid DNS server URL"},
    {"DNS domain from a geosite list",
     R"([{"op":"replace","path":"/dns/servers/0/domains/1","value":"geosite:category-ru"}])",
     "dns.servers[0].domains[1]: failed to load geosite"},
    {"DNS domain rule that does not compile",
     R"([{"op":"replace","path":"/dns/servers/0/domains/0","value":"regexp:(de"}])",
     "dns.servers[0].domains[0]: invalid domain rule"},
    {"dotless DNS domain rule with a dot",
     R"([{"op":"replace","path":"/dns/servers/0/domains/0","value":"dotless:de.korva"}])",
     "substr in dotless rule should not contain a dot"},
    {"skipFallback as text",
     R"([{"op":"replace","path":"/dns/servers/0/skipFallback","value":"true"}])",
     "dns.servers[0].skipFallback: expected a boolean"},
    {"disableFallbackIfMatch as text",
     R"([{"op":"replace","path":"/dns/disableFallbackIfMatch","value":"true"}])",
     "dns.disableFallbackIfMatch: expected a boolean"},
};

const BadCase badSingBox[] = {
    {"not JSON", "raw:[", "parse"},
    {"unknown top-level member", R"([{"op":"add","path":"/tunnel","value":{}}])",
     "unknown field \"tunnel\""},
    {"unknown TUN member",
     R"([{"op":"add","path":"/inbounds/0/interfacename","value":"KorvaVPN"}])",
     "unknown field \"interfacename\""},
    {"SOCKS version as a number",
     R"([{"op":"replace","path":"/outbounds/0/version","value":5}])",
     "outbounds[0].version: expected a string"},
    {"unknown SOCKS version", R"([{"op":"replace","path":"/outbounds/0/version","value":"6"}])",
     "outbounds[0].version: unknown value"},
    {"SOCKS port as a string",
     R"([{"op":"replace","path":"/outbounds/0/server_port","value":"13001"}])",
     "outbounds[0].server_port: expected a port number"},
    {"unknown outbound type", R"([{"op":"replace","path":"/outbounds/1/type","value":"freedom"}])",
     "unknown outbound type: freedom"},
    {"rule to a missing outbound",
     R"([{"op":"replace","path":"/route/rules/1/outbound","value":"proxy"}])",
     "outbound not found for rule: proxy"},
    {"final to a missing outbound", R"([{"op":"replace","path":"/route/final","value":"proxy"}])",
     "default outbound not found: proxy"},
    {"process names not strings",
     R"([{"op":"replace","path":"/route/rules/0/process_name","value":[1,2]}])",
     "process_name[0]: expected a string"},
    {"unknown log level", R"([{"op":"replace","path":"/log/level","value":"verbose"}])",
     "log.level: unknown value"},
    {"log output in a missing folder",
     R"([{"op":"replace","path":"/log/output","value":"missing/sing-box.log"}])",
     "set log output"},
    {"TUN address without prefix length",
     R"([{"op":"replace","path":"/inbounds/0/address/0","value":"172.17.0.1"}])",
     "invalid prefix: 172.17.0.1"},
    {"TUN without address", R"([{"op":"remove","path":"/inbounds/0/address"}])",
     "inbounds[0].address: missing"},
    {"unknown TUN stack", R"([{"op":"replace","path":"/inbounds/0/stack","value":"lwip"}])",
     "stack: unknown value"},
    {"unknown domain strategy",
     R"([{"op":"replace","path":"/inbounds/0/domain_strategy","value":"prefer_ipv5"}])",
     "domain_strategy: unknown value"},
    {"MTU as text", R"([{"op":"replace","path":"/inbounds/0/mtu","value":"1280"}])",
     "mtu: expected a whole number"},
    {"auto_route as text", R"([{"op":"replace","path":"/inbounds/0/auto_route","value":"true"}])",
     "auto_route: expected a boolean"},
    {"unsupported inbound type", R"([{"op":"replace","path":"/inbounds/0/type","value":"mixed"}])",
     "supports tun inbounds only"},
    {"controller without port",
     R"([{"op":"replace","path":"/experimental/clash_api/external_controller","value":"127.0.0.1"}])",
     "expected HOST:PORT"},
    {"controller on every interface",
     R"([{"op":"replace","path":"/experimental/clash_api/external_controller","value":"0.0.0.0:13999"}])",
     "loopback addresses only"},
    // Deprecated fields whose removal is due in the next release: fatal without an override.
    {"TUN address in the legacy field",
     R"([{"op":"add","path":"/inbounds/0/inet4_address","value":["172.19.0.1/30"]}])",
     "legacy tun address fields is deprecated in sing-box 1.10.0"},
    {"TUN route address in the legacy field",
     R"([{"op":"add","path":"/inbounds/0/inet6_route_exclude_address","value":["fd00::/8"]}])",
     "ENABLE_DEPRECATED_TUN_ADDRESS_X=true"},
    {"TUN GSO option", R"([{"op":"add","path":"/inbounds/0/gso","value":true}])",
     "GSO option in tun is deprecated in sing-box 1.11.0"},
};

const char* const proxyMode =
    R"([{"op":"replace","path":"/inbounds/0/protocol","value":"http"}])";

const char* const noSecret = R"([{"op":"remove","path":"/experimental/clash_api/secret"}])";

QCoro::Task<int> deleteConnections(quint16 port, QByteArray authorization)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/connections/").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!authorization.isEmpty()) {
        request.setRawHeader("Authorization", authorization);
    }
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, "DELETE"));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace

class TestStandIns : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    std::vector<std::unique_ptr<QProcess>> _running;

    // Starts PROGRAM run -c on DOCUMENT (or raw TEXT) in a folder with lib_win/, under
    // SCENARIO when given.
    QProcess* start(const QString& program, const QByteArray& document,
                    const QByteArray& scenario = {})
    {
        const QString config = _dir.filePath("config.json");
        QFile file(config);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(document);
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!scenario.isEmpty()) {
            QFile scenarioFile(_dir.filePath("scenario.json"));
            scenarioFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
            scenarioFile.write(scenario);
            environment.insert("KORVA_STANDIN_SCENARIO", scenarioFile.fileName());
        } else {
            environment.remove("KORVA_STANDIN_SCENARIO");
        }
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(_dir.filePath("work"));
        process->start(program, {"run", "-c", config});
        _running.push_back(std::move(process));
        return _running.back().get();
    }

    static bool waitUntilStarted(QProcess* process)
    {
        QByteArray output;
        for (int i = 0; i < 100 && !output.contains("stand-in started"); ++i) {
            if (process->state() == QProcess::NotRunning) {
                return false;
            }
            process->waitForReadyRead(100);
            output += process->readAllStandardOutput();
        }
        return output.contains("stand-in started");
    }

    static QByteArray applyPatch(const Json& good, const char* patch)
    {
        if (QByteArray(patch).startsWith("raw:")) {
            return QByteArray(patch).mid(4);
        }
        return QByteArray::fromStdString(good.patch(Json::parse(patch)).dump());
    }

    static bool acceptsTcp(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(3000);
    }

    static bool speaksGrpc(quint16 port)
    {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
        return channel->WaitForConnected(std::chrono::system_clock::now() +
                                         std::chrono::seconds(5));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(_dir.filePath("work/lib_win")));
        QVERIFY(loadFixture("xray_good.json").is_object());
        QVERIFY(loadFixture("singbox_good.json").is_object());
    }

    void cleanup()
    {
        for (auto& process : _running) {
            process->kill();
            process->waitForFinished(5000);
        }
        _running.clear();
    }

    // ---- documents ----------------------------------------------------------------------

    void xrayAcceptsGoodDocuments_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::newRow("VPN mode, three endpoints") << "[]";
        QTest::newRow("proxy mode") << proxyMode;
        // The core reads these in any letter case and knows these rule forms.
        QTest::newRow("domain strategy in lower case")
            << R"([{"op":"replace","path":"/outbounds/0/streamSettings/sockopt/domainStrategy","value":"forceipv4"}])";
        QTest::newRow("DNS server URL scheme in capitals, with a port")
            << R"([{"op":"replace","path":"/dns/servers/0/address","value":"TCP+LOCAL://8.8.8.8:53"}])";
        QTest::newRow("other DNS domain rule forms")
            << R"([{"op":"replace","path":"/dns/servers/0/domains","value":["domain:korva.example","keyword:korva","regexp:^de\\.","dotless:host","de.korva.example"]}])";
    }

    void xrayAcceptsGoodDocuments()
    {
        QFETCH(QString, patch);
        const Ports ports;
        QProcess* xray = start(xrayProgram, applyPatch(xrayDocument(ports), qPrintable(patch)));
        QVERIFY2(waitUntilStarted(xray), xray->readAllStandardError().constData());
        QVERIFY(acceptsTcp(ports.inbound));
        QVERIFY(speaksGrpc(ports.api));
        QCOMPARE(xray->state(), QProcess::Running);
    }

    void xrayRejectsBadDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("message");
        const Json good = xrayDocument(Ports());
        for (const BadCase& bad : badXray) {
            QTest::newRow(bad.name) << applyPatch(good, bad.patch) << QString(bad.message);
        }
    }

    void xrayRejectsBadDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, message);
        QProcess* xray = start(xrayProgram, document);
        QVERIFY(xray->waitForFinished(10000));
        // The core explains on its standard output.
        const QString output = QString::fromUtf8(xray->readAllStandardOutput());
        QCOMPARE(xray->exitCode(), 23);
        QVERIFY2(output.startsWith("Failed to start: "), qPrintable(output));
        QVERIFY2(output.contains(message), qPrintable(output));
    }

    void singBoxAcceptsGoodDocuments_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::newRow("with management secret") << "[]";
        QTest::newRow("without management secret") << noSecret;
    }

    void singBoxAcceptsGoodDocuments()
    {
        QFETCH(QString, patch);
        const Ports ports;
        QFile::remove(_dir.filePath("work/lib_win/sing-box.log"));
        QProcess* singBox =
            start(singBoxProgram, applyPatch(singBoxDocument(ports), qPrintable(patch)));
        QVERIFY2(waitUntilStarted(singBox), singBox->readAllStandardError().constData());
        QVERIFY(acceptsTcp(ports.controller));
        QVERIFY(QFileInfo(_dir.filePath("work/lib_win/sing-box.log")).size() > 0);
    }

    void singBoxRejectsBadDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("message");
        const Json good = singBoxDocument(Ports());
        for (const BadCase& bad : badSingBox) {
            QTest::newRow(bad.name) << applyPatch(good, bad.patch) << QString(bad.message);
        }
    }

    void singBoxRejectsBadDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, message);
        QProcess* singBox = start(singBoxProgram, document);
        QVERIFY(singBox->waitForFinished(10000));
        const QString errors = QString::fromUtf8(singBox->readAllStandardError());
        QCOMPARE(singBox->exitCode(), 1);
        QVERIFY2(errors.startsWith("FATAL") && errors.contains(message), qPrintable(errors));
    }

    void portInUseStopsXray_data()
    {
        QTest::addColumn<bool>("apiPort");
        QTest::newRow("inbound port") << false;
        QTest::newRow("API port") << true;
    }

    void portInUseStopsXray()
    {
        QFETCH(bool, apiPort);
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        Ports ports;
        (apiPort ? ports.api : ports.inbound) = occupant.serverPort();
        QProcess* xray = start(xrayProgram, QByteArray::fromStdString(xrayDocument(ports).dump()));
        QVERIFY(xray->waitForFinished(10000));
        QCOMPARE(xray->exitCode(), 23);
        const QString output = QString::fromUtf8(xray->readAllStandardOutput());
        QVERIFY2(output.contains("failed to listen on 127.0.0.1:" +
                                 QString::number(occupant.serverPort())),
                 qPrintable(output));
    }

    void commandLineOtherThanRunIsRefused()
    {
        QProcess xray;
        xray.start(xrayProgram, {"-c", _dir.filePath("config.json")});
        QVERIFY(xray.waitForFinished(10000));
        QCOMPARE(xray.exitCode(), 2);
        QVERIFY(xray.readAllStandardError().contains("usage: xray run -c FILE"));
    }

    // ---- scenarios ----------------------------------------------------------------------

    void scenarios_data()
    {
        QTest::addColumn<bool>("xray");
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("errorLine");  // expected on standard error
        QTest::addColumn<int>("exitCode");       // -1: still running

        QTest::newRow("xray FATAL, then hold")
            << true << QByteArray("{\"xray\":{\"fatalAfterMs\":100}}")
            << "xray stand-in: FATAL scenario failure" << -1;
        QTest::newRow("sing-box FATAL with its own text")
            << false
            << QByteArray("{\"sing-box\":{\"fatalAfterMs\":50,\"fatalText\":\"FATAL[0005] tun: "
                          "configure: permission denied\"}}")
            << "FATAL[0005] tun: configure: permission denied" << -1;
        QTest::newRow("xray exits with a code")
            << true << QByteArray("{\"xray\":{\"exitAfterMs\":100,\"exitCode\":7}}") << "" << 7;
        QTest::newRow("FATAL, then exit")
            << false
            << QByteArray("{\"sing-box\":{\"fatalAfterMs\":50,\"exitAfterMs\":300,\"exitCode\":1}}")
            << "sing-box stand-in: FATAL scenario failure" << 1;
        QTest::newRow("the other stand-in's section is not followed")
            << true << QByteArray("{\"sing-box\":{\"exitAfterMs\":50,\"exitCode\":3}}") << ""
            << -1;
    }

    void scenarios()
    {
        QFETCH(bool, xray);
        QFETCH(QByteArray, scenario);
        QFETCH(QString, errorLine);
        QFETCH(int, exitCode);
        const Ports ports;
        const Json document = xray ? xrayDocument(ports) : singBoxDocument(ports);
        QProcess* process = start(xray ? xrayProgram : singBoxProgram,
                                  QByteArray::fromStdString(document.dump()), scenario);
        QVERIFY(waitUntilStarted(process));
        if (exitCode >= 0) {
            QVERIFY(process->waitForFinished(10000));
            QCOMPARE(process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(process->exitCode(), exitCode);
        } else {
            QTest::qWait(600);
            QCOMPARE(process->state(), QProcess::Running);
        }
        const QString errors = QString::fromUtf8(process->readAllStandardError());
        if (errorLine.isEmpty()) {
            QCOMPARE(errors, QString());
        } else {
            QCOMPARE(errors, errorLine + "\n");
        }
    }

    void unreadableScenarioIsRefused()
    {
        QProcess* xray = start(xrayProgram, QByteArray::fromStdString(xrayDocument(Ports()).dump()),
                               "{\"xray\":{\"exitAfterMs\":\"soon\"}}");
        QVERIFY(xray->waitForFinished(10000));
        QCOMPARE(xray->exitCode(), 2);
        QVERIFY(xray->readAllStandardOutput().contains("exitAfterMs"));
    }

    // ---- sing-box management API --------------------------------------------------------

    void deleteConnectionsIsServedAndRecorded()
    {
        const Ports ports;
        const QString requests = _dir.filePath("requests.jsonl");
        QFile::remove(requests);
        const QByteArray scenario = QByteArray::fromStdString(
            Json{{"sing-box", {{"requestLog", requests.toStdString()}}}}.dump());
        QProcess* singBox =
            start(singBoxProgram, QByteArray::fromStdString(singBoxDocument(ports).dump()), scenario);
        QVERIFY(waitUntilStarted(singBox));

        QCOMPARE(runTask(deleteConnections(ports.controller, "Bearer test-secret")), 204);
        QCOMPARE(runTask(deleteConnections(ports.controller, {})), 401);
        QCOMPARE(runTask(deleteConnections(ports.controller, "Bearer other")), 401);

        QFile file(requests);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        // Each request as one compact JSON line.
        auto member = [&](int line, const char* key) {
            const Json entry = Json::parse(lines[line].toStdString());
            return QString::fromStdString(entry[key].is_string() ? entry[key].get<std::string>()
                                                                 : entry[key].dump());
        };
        QCOMPARE(member(0, "method"), QStringLiteral("DELETE"));
        QCOMPARE(member(0, "path"), QStringLiteral("/connections/"));
        QCOMPARE(member(0, "authorization"), QStringLiteral("Bearer test-secret"));
        QCOMPARE(member(0, "contentType"), QStringLiteral("application/json"));
        QCOMPARE(member(0, "status"), QStringLiteral("204"));
        QCOMPARE(member(1, "authorization"), QStringLiteral("null"));
        QCOMPARE(member(1, "status"), QStringLiteral("401"));
        QCOMPARE(member(2, "authorization"), QStringLiteral("Bearer other"));
        QCOMPARE(member(2, "status"), QStringLiteral("401"));
    }

    // ---- children die with their parent -------------------------------------------------

    void killedParentLeavesNoStandIn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("survives");
        QTest::newRow("started through the platform function") << "prepared" << false;
        // The control: without it the stand-in outlives its parent, so the test can tell.
        QTest::newRow("started plainly") << "plain" << true;
    }

    void killedParentLeavesNoStandIn()
    {
        QFETCH(QString, mode);
        QFETCH(bool, survives);
        // Orphans come to this process, which can then see how they ended.
        QCOMPARE(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

        const Ports ports;
        const QString config = _dir.filePath("parent-config.json");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(xrayDocument(ports).dump()));
        file.close();

        QProcess parent;
        parent.setWorkingDirectory(_dir.filePath("work"));
        parent.start(QStringLiteral(KORVA_STANDIN_PARENT), {xrayProgram, config, mode});
        QVERIFY(parent.waitForStarted(5000));
        QVERIFY(parent.waitForReadyRead(10000));
        const pid_t standIn = parent.readAllStandardOutput().trimmed().toInt();
        QVERIFY(standIn > 0);
        int status = 0;
        pid_t reaped = 0;
        // Whatever the outcome, no stand-in outlives the test.
        const auto guard = qScopeGuard([&] {
            if (reaped != standIn) {
                kill(standIn, SIGKILL);
                waitpid(standIn, &status, 0);
            }
        });
        QCOMPARE(kill(standIn, 0), 0);

        QCOMPARE(kill(static_cast<pid_t>(parent.processId()), SIGKILL), 0);
        QVERIFY(parent.waitForFinished(5000));

        for (int i = 0; i < 50 && reaped == 0; ++i) {
            reaped = waitpid(standIn, &status, WNOHANG);
            if (reaped == 0) {
                QTest::qWait(50);
            }
        }
        if (survives) {
            QCOMPARE(reaped, 0);
            return;
        }
        QCOMPARE(reaped, standIn);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);
    }
};

QTEST_GUILESS_MAIN(TestStandIns)
#include "tst_standins.moc"
