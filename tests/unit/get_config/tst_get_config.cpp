#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app_config.h"
#include "channel_capture.h"
#include "get_config.h"
#include "log.h"

using nlohmann::ordered_json;

// The builders against documents written by hand: each row's key (stored form) under keys/,
// the document it must give under golden/.
namespace {

const QString probeUrl = QStringLiteral("http://connectivity.test.example/generate_204");
const QString userId = QStringLiteral("7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37");
const QString publicKey = QStringLiteral("Zl8Jb3Jk2mQ0yqXh5r1nVtE6uWcA9sLdPfGiHoKeTxY");

QString dataPath(const QString& relative)
{
    return QStringLiteral(KORVA_TEST_DATA "/") + relative;
}

ordered_json readJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    const QByteArray text = file.readAll();
    return ordered_json::parse(text.constData(), text.constData() + text.size());
}

VpnKeyNew readKey(const QString& name)
{
    const auto key = VpnKeyNew::fromJson(readJson(dataPath(QStringLiteral("keys/") + name)));
    if (!key) {
        throw std::runtime_error("unusable key file " + name.toStdString());
    }
    return *key;
}

// The golden document as compact text: parsing and dumping keeps its member order.
QString goldenText(const QString& name)
{
    return QString::fromStdString(readJson(dataPath(QStringLiteral("golden/") + name)).dump());
}

// A usable endpoint of SECURITY and TYPE, with the parameters that combination needs.
VlessStaticNew endpoint(const QString& security, const QString& type)
{
    VlessStaticNew e;
    e.staticLink = QStringLiteral("vless://") + userId + QStringLiteral("@host.example.net:443");
    e.tag = QStringLiteral("c0ffee00-0000-4000-8000-000000000001");
    e.title = QStringLiteral("Germany 1");
    e.address = QStringLiteral("host.example.net");
    e.port = 443;
    e.uuid = userId;
    e.sni = QStringLiteral("www.example.com");
    e.security = security;
    e.fingerprint = QStringLiteral("chrome");
    e.type = type;
    if (security == QLatin1String("reality")) {
        e.publicKey = publicKey;
        e.shortId = QStringLiteral("0a1b");
    }
    if (type == QLatin1String("xhttp")) {
        e.xhttpParams = XhttpParams{QStringLiteral("auto"), QStringLiteral("/x")};
    }
    if (type == QLatin1String("ws")) {
        e.wsParams = WsParams{QStringLiteral("/ws"), QStringLiteral("cdn.example.com")};
    }
    return e;
}

const QString absent = QStringLiteral("<absent>");

std::optional<QString> optionalValue(const QString& value)
{
    return value == absent ? std::nullopt : std::optional<QString>(value);
}

// Sets FIELD of E to VALUE ("<absent>" removes an optional member).
void mutate(VlessStaticNew& e, const QString& field, const QString& value)
{
    if (field == QLatin1String("address")) {
        e.address = value;
    } else if (field == QLatin1String("address+uuid")) {
        e.address = value;
        e.uuid = value;
    } else if (field == QLatin1String("uuid")) {
        e.uuid = value;
    } else if (field == QLatin1String("sni")) {
        e.sni = value;
    } else if (field == QLatin1String("fingerprint")) {
        e.fingerprint = value;
    } else if (field == QLatin1String("security")) {
        e.security = value;
    } else if (field == QLatin1String("publicKey")) {
        e.publicKey = optionalValue(value);
    } else if (field == QLatin1String("shortId")) {
        e.shortId = optionalValue(value);
    } else if (field == QLatin1String("xhttpParams")) {
        e.xhttpParams.reset();
    } else if (field == QLatin1String("xhttpMode")) {
        e.xhttpParams->mode = value;
    } else if (field == QLatin1String("xhttpPath")) {
        e.xhttpParams->path = value;
    } else if (field == QLatin1String("wsParams")) {
        e.wsParams.reset();
    } else if (field == QLatin1String("type")) {
        e.type = value;
        if (value == QLatin1String("ws")) {
            e.wsParams = WsParams{QStringLiteral("/ws"), QString()};
        }
    } else if (field == QLatin1String("flow")) {
        e.flow = optionalValue(value);
    } else if (field == QLatin1String("mux")) {
        e.muxConcurrency = value.toInt();
    } else if (field == QLatin1String("port")) {
        e.port = value.toInt();
    } else if (!field.isEmpty()) {
        qFatal("unknown field %s", qPrintable(field));
    }
}

ordered_json xrayDocument(const VpnKeyNew& key, bool proxy = false)
{
    return ordered_json::parse(GetConfig::xrayVless(key, 13001, 13002, proxy).toStdString());
}

// Where the core sends a connection: the target of the first rule whose every condition
// holds ("balancer:TAG" or "outbound:TAG"), or "default" when none does (the core then
// uses its first outbound). Only the conditions the builder writes are known here.
QString routeOf(const ordered_json& rules, const std::string& inboundTag, int port,
                const std::string& network)
{
    const auto listHas = [](const ordered_json& list, const std::string& value) {
        for (const auto& item : list) {
            if (item == value) {
                return true;
            }
        }
        return false;
    };
    for (const ordered_json& rule : rules) {
        bool matches = true;
        for (auto member = rule.begin(); member != rule.end(); ++member) {
            const std::string& name = member.key();
            if (name == "type" || name == "ruleTag" || name == "outboundTag" ||
                name == "balancerTag") {
                continue;
            }
            if (name == "inboundTag") {
                matches = matches && listHas(*member, inboundTag);
            } else if (name == "port") {
                matches = matches && member->is_number_integer() && member->get<int>() == port;
            } else if (name == "network") {
                const QStringList names =
                    QString::fromStdString(member->get<std::string>()).split(QLatin1Char(','));
                matches = matches && names.contains(QString::fromStdString(network));
            } else if (name == "protocol") {
                matches = false;  // nothing here is sniffed as DNS
            } else {
                return QStringLiteral("unknown rule condition ") + QString::fromStdString(name);
            }
        }
        if (matches) {
            return rule.contains("balancerTag")
                       ? QStringLiteral("balancer:") +
                             QString::fromStdString(rule["balancerTag"].get<std::string>())
                       : QStringLiteral("outbound:") +
                             QString::fromStdString(rule["outboundTag"].get<std::string>());
        }
    }
    return QStringLiteral("default");
}

// Whether the DNS module's domain rule RULE takes NAME. Only the forms the builder writes
// are known here; any other makes the caller fail.
std::optional<bool> domainRuleTakes(const std::string& rule, const std::string& name)
{
    if (rule.rfind("full:", 0) == 0) {
        return rule.substr(5) == name;
    }
    return std::nullopt;
}

// Where the DNS module's queries for NAME go, one entry per server it asks, in order:
// "unrouted" for a server whose queries the core sends straight out (a "+local" address),
// otherwise the route of a query to the server's port carrying the DNS section's tag.
// Servers whose domains take NAME come first; then, unless the section stops there for a
// name some server took, every server not marked skipFallback.
QStringList dnsRoutesOf(const ordered_json& document, const std::string& name,
                        const std::string& network)
{
    const ordered_json& dns = document["dns"];
    const ordered_json& servers = dns["servers"];
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        for (const auto& rule : servers[i].value("domains", ordered_json::array())) {
            const auto takes = domainRuleTakes(rule.get<std::string>(), name);
            if (!takes) {
                return {QStringLiteral("unknown domain rule ") +
                        QString::fromStdString(rule.get<std::string>())};
            }
            if (*takes) {
                order.push_back(i);
                break;
            }
        }
    }
    const bool matched = !order.empty();
    if (!(dns.value("disableFallback", false) ||
          (dns.value("disableFallbackIfMatch", false) && matched))) {
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (std::find(order.begin(), order.end(), i) == order.end() &&
                !servers[i].value("skipFallback", false)) {
                order.push_back(i);
            }
        }
    }
    if (order.empty()) {
        order.push_back(0);  // the core then asks its first server
    }
    QStringList routes;
    const std::string tag = dns.value("tag", std::string("xray.system.made-up"));
    for (const std::size_t i : order) {
        const std::string address = servers[i]["address"].get<std::string>();
        if (address.find("+local://") != std::string::npos) {
            routes.append(QStringLiteral("unrouted"));
        } else if (address.find("://") != std::string::npos) {
            routes.append(QStringLiteral("unknown server address ") +
                          QString::fromStdString(address));
        } else {
            routes.append(routeOf(document["routing"]["rules"], tag,
                                  servers[i].value("port", 53), network));
        }
    }
    return routes;
}

QStringList stringsOf(const ordered_json& list)
{
    QStringList result;
    for (const auto& item : list) {
        result.append(QString::fromStdString(item.get<std::string>()));
    }
    return result;
}

// The VLESS outbounds' tags, in document order.
QStringList endpointOutboundTags(const ordered_json& document)
{
    QStringList tags;
    for (const auto& outbound : document["outbounds"]) {
        if (outbound["protocol"] == "vless") {
            tags.append(QString::fromStdString(outbound["tag"].get<std::string>()));
        }
    }
    return tags;
}

const ordered_json* outboundTagged(const ordered_json& document, const std::string& tag)
{
    for (const auto& outbound : document["outbounds"]) {
        if (outbound.value("tag", std::string()) == tag) {
            return &outbound;
        }
    }
    return nullptr;
}

}  // namespace

class TestGetConfig : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;

private slots:
    void initTestCase()
    {
        QVERIFY(_documents.isValid());
        Log::resetForTests(_documents.path());
        DeploymentConfig deployment = AppConfig::deployment();
        deployment.connectivityCheckUrl = probeUrl;
        AppConfig::setDeployment(deployment);
    }

    void cleanupTestCase() { AppConfig::resetForTests(); }

    // ---- Xray document -------------------------------------------------------------------

    void xrayDocumentMatchesGolden_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<QString>("golden");
        QTest::addColumn<int>("inboundPort");
        QTest::addColumn<int>("apiPort");
        QTest::addColumn<bool>("proxy");

        QTest::newRow("REALITY over TCP with flow")
            << "reality-tcp.json" << "reality-tcp.json" << 13001 << 13002 << false;
        QTest::newRow("proxy mode: HTTP inbound, same tag and settings")
            << "reality-tcp.json" << "proxy-mode.json" << 13999 << 13000 << true;
        QTest::newRow("TLS over WebSocket: alpn list, defaults for path and host, skipped xhttp")
            << "tls-ws.json" << "tls-ws.json" << 13101 << 13102 << false;
        QTest::newRow("TLS over XHTTP with an empty alpn list")
            << "tls-xhttp.json" << "tls-xhttp.json" << 13201 << 13202 << false;
        QTest::newRow("mux; fragmentation through freedom dialers; grpc gets no transport object")
            << "mux-fragment.json" << "mux-fragment.json" << 13301 << 13302 << false;
        QTest::newRow("special groups stay out of the balancer and come after the primaries")
            << "special-groups.json" << "special-groups.json" << 13401 << 13402 << false;
        QTest::newRow("only special endpoints: the balancer takes them all")
            << "all-special.json" << "all-special.json" << 13501 << 13502 << false;
        QTest::newRow("no usable endpoint")
            << "no-usable.json" << "no-usable.json" << 13601 << 13602 << false;
    }

    void xrayDocumentMatchesGolden()
    {
        QFETCH(QString, keyFile);
        QFETCH(QString, golden);
        QFETCH(int, inboundPort);
        QFETCH(int, apiPort);
        QFETCH(bool, proxy);

        const VpnKeyNew key = readKey(keyFile);
        const QString document = GetConfig::xrayVless(key, inboundPort, apiPort, proxy);
        // Same text: same members in the same order, same types, no whitespace, raw UTF-8.
        QCOMPARE(document, goldenText(golden));
    }

    void xrayDocumentIsCompactUtf8()
    {
        const QString document =
            GetConfig::xrayVless(readKey(QStringLiteral("tls-ws.json")), 13101, 13102, false);
        QVERIFY(!document.contains(QLatin1Char('\n')));
        QVERIFY(!document.contains(QStringLiteral("\": ")));
        QVERIFY(document.contains(QStringLiteral("\"path\":\"/ws/путь\"")));
    }

    // Text that JSON must escape, and characters beyond the first plane, come out as the
    // JSON library writes them: the document reads back to the same values and dumps to
    // the same text.
    void xrayDocumentEscapesLikeTheJsonLibrary()
    {
        VpnKeyNew key;
        key.id = QString::fromUtf16(u"id \"quoted\" back\\slash\ttab\x01\x1f\x7f");
        VlessStaticNew e = endpoint(QStringLiteral("tls"), QStringLiteral("ws"));
        e.sni = QString::fromUtf16(u"sni\nline\r\b\f Белые 😀 ✓");
        e.wsParams = WsParams{QString::fromUtf16(u"/path\\\"x"), QString()};
        key.vlessStatics = {e};
        const QString document = GetConfig::xrayVless(key, 13001, 13002, false);
        const QByteArray utf8 = document.toUtf8();
        const ordered_json parsed = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(),
                                                        nullptr, /*allow_exceptions=*/false);
        QVERIFY(parsed.is_object());
        QCOMPARE(QString::fromStdString(parsed.dump()), document);
        QCOMPARE(QString::fromStdString(parsed["keyID"].get<std::string>()), key.id);
        const ordered_json& stream = parsed["outbounds"][0]["streamSettings"];
        QCOMPARE(QString::fromStdString(stream["tlsSettings"]["serverName"].get<std::string>()), e.sni);
        QCOMPARE(QString::fromStdString(stream["wsSettings"]["headers"]["Host"].get<std::string>()), e.sni);
        QCOMPARE(QString::fromStdString(stream["wsSettings"]["path"].get<std::string>()), e.wsParams->path);
    }

    // ---- validation -----------------------------------------------------------------------

    void validateForXray_data()
    {
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");

        QTest::newRow("usable REALITY") << "reality" << "tcp" << "" << "" << "";
        QTest::newRow("usable TLS without REALITY keys") << "tls" << "ws" << "" << "" << "";
        QTest::newRow("TLS ignores a blank public key")
            << "tls" << "tcp" << "publicKey" << "none" << "";
        QTest::newRow("address of blanks") << "reality" << "tcp" << "address" << "   "
                                           << "blank address";
        QTest::newRow("uuid none") << "reality" << "tcp" << "uuid" << "none" << "blank uuid";
        QTest::newRow("sni NULL") << "tls" << "tcp" << "sni" << " NULL " << "blank sni";
        QTest::newRow("empty fingerprint") << "tls" << "tcp" << "fingerprint" << ""
                                           << "blank fingerprint";
        QTest::newRow("REALITY without public key")
            << "reality" << "tcp" << "publicKey" << absent
            << "reality with blank publicKey (value=\"null\")";
        QTest::newRow("REALITY with public key None")
            << "reality" << "tcp" << "publicKey" << "None"
            << "reality with blank publicKey (value=\"None\")";
        QTest::newRow("REALITY with empty short id")
            << "reality" << "tcp" << "shortId" << "" << "reality with blank shortId (value=\"\")";
        QTest::newRow("REALITY without short id")
            << "reality" << "tcp" << "shortId" << absent
            << "reality with blank shortId (value=\"null\")";
        QTest::newRow("security in capitals") << "reality" << "tcp" << "security" << "REALITY"
                                              << "unsupported security \"REALITY\"";
        QTest::newRow("security none") << "tls" << "tcp" << "security" << "none"
                                       << "unsupported security \"none\"";
        QTest::newRow("xhttp without parameters") << "tls" << "xhttp" << "xhttpParams" << ""
                                                  << "xhttp without xhttpParams";
        QTest::newRow("xhttp with mode null") << "tls" << "xhttp" << "xhttpMode" << "null"
                                              << "xhttp with blank mode";
        QTest::newRow("xhttp with blank path") << "tls" << "xhttp" << "xhttpPath" << " "
                                               << "xhttp with blank path";
        QTest::newRow("ws without parameters") << "tls" << "ws" << "wsParams" << ""
                                               << "ws without wsParams";
        // Values the core refuses for the whole document.
        QTest::newRow("unknown transport") << "tls" << "tcp" << "type" << "quic2"
                                           << "unsupported type \"quic2\"";
        QTest::newRow("transport in capitals") << "tls" << "tcp" << "type" << "WS"
                                               << "unsupported type \"WS\"";
        QTest::newRow("grpc is a transport") << "reality" << "tcp" << "type" << "grpc" << "";
        QTest::newRow("unknown fingerprint") << "tls" << "tcp" << "fingerprint" << "netscape"
                                             << "unknown fingerprint \"netscape\"";
        QTest::newRow("fingerprint in capitals") << "reality" << "tcp" << "fingerprint"
                                                 << "Firefox" << "";
        // Lower-cased, not case-folded: the long s folds to "s" but is no "s" to the core.
        QTest::newRow("fingerprint with a long s")
            << "tls" << "tcp" << "fingerprint" << QStringLiteral("\u017Fafari")
            << QStringLiteral("unknown fingerprint \"\u017Fafari\"");
        QTest::newRow("a uTLS hello name") << "tls" << "tcp" << "fingerprint"
                                           << "hellochrome_120" << "";
        QTest::newRow("unsafe over TLS") << "tls" << "tcp" << "fingerprint" << "unsafe" << "";
        QTest::newRow("unsafe over REALITY") << "reality" << "tcp" << "fingerprint" << "unsafe"
                                             << "unknown fingerprint \"unsafe\"";
        QTest::newRow("vision flow") << "reality" << "tcp" << "flow" << "xtls-rprx-vision" << "";
        QTest::newRow("flow none is no flow") << "reality" << "tcp" << "flow" << "none" << "";
        QTest::newRow("unknown flow") << "reality" << "tcp" << "flow" << "xtls-rprx-origin"
                                      << "unknown flow \"xtls-rprx-origin\"";
        QTest::newRow("xhttp mode stream-one") << "reality" << "xhttp" << "xhttpMode"
                                               << "stream-one" << "";
        QTest::newRow("unknown xhttp mode") << "tls" << "xhttp" << "xhttpMode" << "fast"
                                            << "unknown xhttp mode \"fast\"";
        QTest::newRow("public key of 42 characters")
            << "reality" << "tcp" << "publicKey" << publicKey.left(42)
            << "reality with malformed publicKey (not a 32-byte key in base64url, 43 characters)";
        QTest::newRow("public key with base64 padding")
            << "reality" << "tcp" << "publicKey" << publicKey + QStringLiteral("=")
            << "reality with malformed publicKey (not a 32-byte key in base64url, 43 characters)";
        QTest::newRow("public key with a line break after it")
            << "reality" << "tcp" << "publicKey" << publicKey + QStringLiteral("\n")
            << "reality with malformed publicKey (not a 32-byte key in base64url, 43 characters)";
        QTest::newRow("public key in standard base64")
            << "reality" << "tcp" << "publicKey" << QString(publicKey).replace(0, 1, "+")
            << "reality with malformed publicKey (not a 32-byte key in base64url, 43 characters)";
        QTest::newRow("short id of 16 digits") << "reality" << "tcp" << "shortId"
                                               << "0123456789ABCDEF" << "";
        QTest::newRow("short id of odd length")
            << "reality" << "tcp" << "shortId" << "abc"
            << "reality with malformed shortId (not an even number of up to 16 hexadecimal digits)";
        QTest::newRow("short id of 18 digits")
            << "reality" << "tcp" << "shortId" << "0123456789abcdef01"
            << "reality with malformed shortId (not an even number of up to 16 hexadecimal digits)";
        QTest::newRow("short id not hexadecimal")
            << "reality" << "tcp" << "shortId" << "0g"
            << "reality with malformed shortId (not an even number of up to 16 hexadecimal digits)";
        QTest::newRow("REALITY over WebSocket") << "reality" << "tcp" << "type" << "ws"
                                                << "reality over \"ws\" (only tcp, raw, xhttp and grpc)";
        QTest::newRow("mux 1") << "tls" << "tcp" << "mux" << "1" << "";
        QTest::newRow("mux 1024") << "tls" << "tcp" << "mux" << "1024" << "";
        QTest::newRow("mux 0") << "tls" << "tcp" << "mux" << "0"
                               << "mux concurrency 0 out of range (1 to 1024)";
        QTest::newRow("mux 1025") << "tls" << "tcp" << "mux" << "1025"
                                  << "mux concurrency 1025 out of range (1 to 1024)";
        QTest::newRow("mux -1") << "tls" << "tcp" << "mux" << "-1"
                                << "mux concurrency -1 out of range (1 to 1024)";
        QTest::newRow("uuid without dashes") << "tls" << "tcp" << "uuid"
                                             << "0d3e00000000400080000000000000aa" << "";
        QTest::newRow("uuid as a short text the core maps") << "tls" << "tcp" << "uuid"
                                                            << "my-password-30-bytes-long-ok12" << "";
        QTest::newRow("uuid of 31 characters")
            << "tls" << "tcp" << "uuid" << "0d3e0000-0000-4000-8000-0000000"
            << "malformed uuid (not a UUID with or without dashes, nor a text of 1 to 30 bytes)";
        QTest::newRow("uuid with a letter that is not hexadecimal")
            << "tls" << "tcp" << "uuid" << "0d3e0000-0000-4000-8000-00000000000g"
            << "malformed uuid (not a UUID with or without dashes, nor a text of 1 to 30 bytes)";
        QTest::newRow("uuid with dashes in the wrong places")
            << "tls" << "tcp" << "uuid" << "0d3e00000-000-4000-8000-0000000000aa"
            << "malformed uuid (not a UUID with or without dashes, nor a text of 1 to 30 bytes)";
        QTest::newRow("port 0") << "tls" << "tcp" << "port" << "0" << "port 0 out of range (1 to 65535)";
        QTest::newRow("port 65536") << "tls" << "tcp" << "port" << "65536"
                                    << "port 65536 out of range (1 to 65535)";
        QTest::newRow("port 65535") << "tls" << "tcp" << "port" << "65535" << "";
        QTest::newRow("first failing rule wins: address before uuid")
            << "reality" << "tcp" << "address+uuid" << "" << "blank address";
    }

    void validateForXray()
    {
        QFETCH(QString, security);
        QFETCH(QString, type);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, reason);

        VlessStaticNew e = endpoint(security, type);
        mutate(e, field, value);
        QCOMPARE(GetConfig::_validateForXray(e), reason);
    }

    // The core knows no flow named "none": a blank flow goes out as no flow.
    void blankFlowIsNoFlow()
    {
        VpnKeyNew key;
        key.id = QStringLiteral("k");
        VlessStaticNew e = endpoint(QStringLiteral("reality"), QStringLiteral("tcp"));
        e.flow = QStringLiteral("None");
        key.vlessStatics = {e};
        const auto document =
            nlohmann::ordered_json::parse(GetConfig::xrayVless(key, 13001, 13002, false).toStdString());
        QCOMPARE(document["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"].get<std::string>(),
                 std::string());
    }

    // ---- routing ----------------------------------------------------------------------------

    // Where each kind of traffic leaves. The DNS module's own queries to its servers carry
    // the DNS section's tag (or, without one, a tag the core makes up) and go through the
    // same routing as everything else: they must reach a location, never "dns-out", which
    // would send them straight out of the physical adapter in plain text. The one exception
    // is the lookup of a server's own name (the key's server is de1.example.net): the core
    // looks it up to open the tunnel, so through the tunnel it would wait for itself.
    void routing_data()
    {
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<QString>("inbound");  // "<dns>": the DNS module's own queries
        QTest::addColumn<QString>("name");     // what the DNS module looks up
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("route");

        const QString balancer = QStringLiteral("balancer:auto-leastping");
        QTest::newRow("DNS module: an application's name over UDP, VPN mode")
            << false << "<dns>" << "www.example.org" << 53 << "udp" << balancer;
        QTest::newRow("DNS module: an application's name over TCP, proxy mode")
            << true << "<dns>" << "www.example.org" << 53 << "tcp" << balancer;
        QTest::newRow("DNS module: a name under the server's name")
            << false << "<dns>" << "www.de1.example.net" << 53 << "udp" << balancer;
        QTest::newRow("DNS module: the server's own name, VPN mode")
            << false << "<dns>" << "de1.example.net" << 53 << "udp" << "unrouted";
        QTest::newRow("DNS module: the server's own name, proxy mode")
            << true << "<dns>" << "de1.example.net" << 53 << "tcp" << "unrouted";
        QTest::newRow("an application's lookup to port 53")
            << false << "socks-in" << "" << 53 << "udp" << "outbound:dns-out";
        QTest::newRow("an application's connection")
            << false << "socks-in" << "" << 443 << "tcp" << balancer;
        QTest::newRow("a control API call")
            << false << "api-in" << "" << 13002 << "tcp" << "outbound:api";
    }

    void routing()
    {
        QFETCH(bool, proxy);
        QFETCH(QString, inbound);
        QFETCH(QString, name);
        QFETCH(int, port);
        QFETCH(QString, network);
        QFETCH(QString, route);

        const ordered_json document =
            xrayDocument(readKey(QStringLiteral("reality-tcp.json")), proxy);
        const ordered_json& dns = document["dns"];
        if (inbound == QLatin1String("<dns>")) {
            // Every server the module asks for the name goes the same way.
            const QStringList routes =
                dnsRoutesOf(document, name.toStdString(), network.toStdString());
            QVERIFY(!routes.isEmpty());
            for (const QString& each : routes) {
                QCOMPARE(each, route);
            }
        } else {
            QCOMPARE(routeOf(document["routing"]["rules"], inbound.toStdString(), port,
                             network.toStdString()),
                     route);
        }
        // The DNS module's tag is no inbound's: it must not catch the applications' traffic.
        for (const ordered_json& in : document["inbounds"]) {
            QVERIFY(in["tag"] != dns.value("tag", std::string()));
        }
    }

    // An endpoint whose server address is a name has the core resolve it with its own DNS
    // module (sockopt.domainStrategy; the system resolver's query would enter the tunnel in
    // VPN mode), and the DNS section gets a first server, unrouted, for exactly those names,
    // which neither serves other names nor lets these go on to the routed servers. Addresses
    // need neither; without a named server the section is as before.
    void serverNames_data()
    {
        // Endpoints as "address", "address|fragment" (TLS fragmentation) or "address|!"
        // (unusable: skipped by the builder).
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QList<bool>>("resolvedByCore");  // per usable endpoint, in order
        QTest::addColumn<QStringList>("unroutedNames");   // the unrouted server's domains

        QTest::newRow("two names")
            << QStringList{"de1.example.net", "nl1.example.net"} << QList<bool>{true, true}
            << QStringList{"full:de1.example.net", "full:nl1.example.net"};
        QTest::newRow("IPv4 and IPv6 addresses: no unrouted server")
            << QStringList{"203.0.113.5", "2001:db8::1", "[2001:db8::2]", "::ffff:198.51.100.9"}
            << QList<bool>{false, false, false, false} << QStringList{};
        QTest::newRow("a name among addresses")
            << QStringList{"198.51.100.7", "de1.example.net", "2001:db8::7"}
            << QList<bool>{false, true, false} << QStringList{"full:de1.example.net"};
        QTest::newRow("one name for two endpoints, listed once")
            << QStringList{"de1.example.net", "de1.example.net"} << QList<bool>{true, true}
            << QStringList{"full:de1.example.net"};
        QTest::newRow("a final dot: the core looks the name up without it")
            << QStringList{"de1.example.net."} << QList<bool>{true}
            << QStringList{"full:de1.example.net"};
        QTest::newRow("a fragmenting endpoint keeps its dialer")
            << QStringList{"de1.example.net|fragment", "198.51.100.7|fragment"}
            << QList<bool>{true, false} << QStringList{"full:de1.example.net"};
        QTest::newRow("a skipped endpoint's name is not listed")
            << QStringList{"de1.example.net|!", "198.51.100.7"} << QList<bool>{false}
            << QStringList{};
    }

    void serverNames()
    {
        QFETCH(QStringList, endpoints);
        QFETCH(QList<bool>, resolvedByCore);
        QFETCH(QStringList, unroutedNames);

        VpnKeyNew key;
        key.id = QStringLiteral("named-servers");
        QStringList fragmented;
        for (const QString& spec : endpoints) {
            const QStringList parts = spec.split(QLatin1Char('|'));
            VlessStaticNew e = endpoint(QStringLiteral("reality"), QStringLiteral("tcp"));
            e.address = parts[0];
            e.title = QStringLiteral("Location %1").arg(key.vlessStatics.size() + 1);
            e.tag = QStringLiteral("c0ffee00-0000-4000-8000-%1")
                        .arg(key.vlessStatics.size() + 1, 12, 10, QLatin1Char('0'));
            if (parts.value(1) == QLatin1String("!")) {
                e.sni = QString();
            } else if (parts.value(1) == QLatin1String("fragment")) {
                e.fragmentParams = FragmentParams{QStringLiteral("tlshello"),
                                                  QStringLiteral("100-200"), QStringLiteral("10")};
                fragmented.append(e.tag);
            }
            key.vlessStatics.append(e);
        }

        const ordered_json document = xrayDocument(key);
        QList<bool> resolved;
        for (const ordered_json& outbound : document["outbounds"]) {
            if (outbound["protocol"] != "vless") {
                continue;
            }
            const ordered_json& stream = outbound["streamSettings"];
            const ordered_json sockopt = stream.value("sockopt", ordered_json::object());
            const std::string strategy = sockopt.value("domainStrategy", std::string());
            QVERIFY2(strategy.empty() || strategy == "UseIPv4v6", strategy.c_str());
            resolved.append(!strategy.empty());
            const QString tag = QString::fromStdString(outbound["tag"].get<std::string>());
            QCOMPARE(sockopt.contains("dialerProxy"), fragmented.contains(tag));
        }
        QCOMPARE(resolved, resolvedByCore);

        const ordered_json& dns = document["dns"];
        const ordered_json& servers = dns["servers"];
        ordered_json routed = ordered_json::array();
        if (unroutedNames.isEmpty()) {
            routed = servers;
            QVERIFY(!dns.contains("disableFallbackIfMatch"));
        } else {
            ordered_json domains = ordered_json::array();
            for (const QString& name : unroutedNames) {
                domains.push_back(name.toStdString());
            }
            const ordered_json unrouted = {{"address", "tcp+local://1.1.1.1"},
                                           {"domains", domains},
                                           {"skipFallback", true}};
            QCOMPARE(servers[0].dump(), unrouted.dump());
            QCOMPARE(dns.value("disableFallbackIfMatch", false), true);
            routed.insert(routed.end(), servers.begin() + 1, servers.end());
        }
        // The routed servers stay as they were.
        const ordered_json expectedRouted = ordered_json::array(
            {{{"address", "1.1.1.1"}, {"port", 53}, {"domains", ordered_json::array()}},
             {{"address", "8.8.8.8"}, {"port", 53}, {"domains", ordered_json::array()}}});
        QCOMPARE(routed.dump(), expectedRouted.dump());
    }

    // With no live location in its selector the balancer picks nothing and the core falls
    // back: to the balancer's fallbackTag, else to its first outbound. Both must be a
    // location the balancer may pick, whatever order the key's endpoints are in: sorting by
    // latency or by name often puts a special location first.
    void firstOutboundIsOneTheBalancerMayPick_data()
    {
        // Endpoints as "title" or "title|group"; "!" as the group makes an unusable one.
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QStringList>("outboundOrder");  // titles
        QTest::addColumn<QString>("fallback");           // title

        QTest::newRow("by name: Albania before Germany")
            << QStringList{"Albania 1", "Germany 1", "Netherlands 2"}
            << QStringList{"Germany 1", "Netherlands 2", "Albania 1"} << "Germany 1";
        QTest::newRow("by latency: the white-list location is fastest")
            << QStringList{"Germany 2|Белые списки", "Finland 1", "Germany 1"}
            << QStringList{"Finland 1", "Germany 1", "Germany 2|Белые списки"}
            << "Finland 1";
        QTest::newRow("by latency: the Gemini group first")
            << QStringList{"USA 1|gemini, roblox", "Poland 1"}
            << QStringList{"Poland 1", "USA 1|gemini, roblox"} << "Poland 1";
        QTest::newRow("by latency: Ukraine and Russia ahead, primaries interleaved")
            << QStringList{"Ukraine 1", "Sweden 1", "Russia 2", "Latvia 1"}
            << QStringList{"Sweden 1", "Latvia 1", "Ukraine 1", "Russia 2"} << "Sweden 1";
        QTest::newRow("an unusable primary before a special one")
            << QStringList{"Germany 1|!", "Russia 1", "Austria 1"}
            << QStringList{"Austria 1", "Russia 1"} << "Austria 1";
        QTest::newRow("primaries already first: stored order kept")
            << QStringList{"Finland 1", "Estonia 1", "Russia 1"}
            << QStringList{"Finland 1", "Estonia 1", "Russia 1"} << "Finland 1";
        QTest::newRow("only special locations: the balancer takes them all")
            << QStringList{"Russia 1", "Albania 1|Белые списки"}
            << QStringList{"Russia 1", "Albania 1|Белые списки"} << "Russia 1";
    }

    void firstOutboundIsOneTheBalancerMayPick()
    {
        QFETCH(QStringList, endpoints);
        QFETCH(QStringList, outboundOrder);
        QFETCH(QString, fallback);

        VpnKeyNew key;
        key.id = QStringLiteral("sorted-key");
        QHash<QString, QString> tagOfTitle;
        for (const QString& spec : endpoints) {
            VlessStaticNew e = endpoint(QStringLiteral("reality"), QStringLiteral("tcp"));
            const QStringList parts = spec.split(QLatin1Char('|'));
            e.title = parts[0];
            e.tag = QStringLiteral("c0ffee00-0000-4000-8000-%1")
                        .arg(key.vlessStatics.size() + 1, 12, 10, QLatin1Char('0'));
            if (parts.size() > 1 && parts[1] == QLatin1String("!")) {
                e.sni = QString();
            } else if (parts.size() > 1) {
                e.tags = {parts[1]};
            }
            tagOfTitle.insert(spec, e.tag);
            key.vlessStatics.append(e);
        }

        const ordered_json document = xrayDocument(key);
        const ordered_json& balancer = document["routing"]["balancers"][0];
        const QStringList selector = stringsOf(balancer["selector"]);
        const QString first =
            QString::fromStdString(document["outbounds"][0]["tag"].get<std::string>());
        QVERIFY2(selector.contains(first), qPrintable(first));
        QVERIFY(balancer.contains("fallbackTag"));
        const QString fallbackTag =
            QString::fromStdString(balancer["fallbackTag"].get<std::string>());
        QVERIFY(selector.contains(fallbackTag));
        QCOMPARE(fallbackTag, tagOfTitle.value(fallback));

        QStringList expected;
        for (const QString& title : outboundOrder) {
            expected.append(tagOfTitle.value(title));
        }
        QCOMPARE(endpointOutboundTags(document), expected);
    }

    // ---- TLS fragmentation ------------------------------------------------------------------

    // The core has no fragmentation setting on an outbound: it fragments in a freedom
    // outbound, which the endpoint's outbound dials through (sockopt.dialerProxy). Equal
    // settings share one such dialer. A value the core would refuse would stop the whole
    // document, so such settings are left out and the endpoint goes without fragmentation.
    void fragmentation_data()
    {
        QTest::addColumn<QString>("packets");
        QTest::addColumn<QString>("length");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<bool>("written");

        QTest::newRow("TLS hello, as links write it") << "tlshello" << "100-200" << "10-20" << true;
        QTest::newRow("TLS hello in capitals") << "TLSHello" << "100-200" << "10-20" << true;
        QTest::newRow("every packet") << "" << "100-200" << "10-20" << true;
        QTest::newRow("packets 1 to 3, single numbers") << "1-3" << "5" << "1" << true;
        QTest::newRow("no interval") << "tlshello" << "3-5" << "" << true;
        QTest::newRow("a range written high to low") << "tlshello" << "200-100" << "20-10" << true;
        QTest::newRow("packets from 0") << "0-3" << "100-200" << "10-20" << false;
        QTest::newRow("length 0") << "tlshello" << "0" << "10" << false;
        QTest::newRow("no length") << "tlshello" << "" << "10" << false;
        QTest::newRow("a blank before the length") << "tlshello" << " 100-200" << "10-20" << false;
        QTest::newRow("a word for packets") << "hello" << "100-200" << "10-20" << false;
        QTest::newRow("three numbers in a range") << "tlshello" << "1-2-3" << "10" << false;
        QTest::newRow("a negative interval") << "tlshello" << "100-200" << "-5" << false;
        QTest::newRow("a length beyond 32 bits") << "tlshello" << "4294967297" << "10" << false;
    }

    void fragmentation()
    {
        QFETCH(QString, packets);
        QFETCH(QString, length);
        QFETCH(QString, interval);
        QFETCH(bool, written);

        VpnKeyNew key;
        key.id = QStringLiteral("fragments");
        VlessStaticNew first = endpoint(QStringLiteral("reality"), QStringLiteral("tcp"));
        first.fragmentParams = FragmentParams{packets, length, interval};
        VlessStaticNew same = first;
        same.tag = QStringLiteral("c0ffee00-0000-4000-8000-000000000002");
        same.title = QStringLiteral("Germany 2");
        VlessStaticNew other = endpoint(QStringLiteral("tls"), QStringLiteral("ws"));
        other.tag = QStringLiteral("c0ffee00-0000-4000-8000-000000000003");
        other.fragmentParams =
            FragmentParams{QStringLiteral("1-1"), QStringLiteral("7"), QString()};
        key.vlessStatics = {first, same, other};

        ChannelCapture capture;
        const ordered_json document = xrayDocument(key);

        const ordered_json& outbounds = document["outbounds"];
        for (const ordered_json& outbound : outbounds) {
            QVERIFY2(!outbound.contains("fragment"), outbound.dump().c_str());
        }
        QCOMPARE(endpointOutboundTags(document).size(), 3);
        const auto dialerOf = [&](int index) {
            const ordered_json& stream = outbounds[std::size_t(index)]["streamSettings"];
            return stream.contains("sockopt")
                       ? stream["sockopt"].value("dialerProxy", std::string())
                       : std::string();
        };
        // The third endpoint's settings are always usable and differ from the others'.
        const std::string otherDialer = dialerOf(2);
        QVERIFY(!otherDialer.empty());
        const std::string dialer = dialerOf(0);
        QCOMPARE(dialerOf(1), dialer);
        if (!written) {
            QVERIFY(dialer.empty());
            QVERIFY(capture.logMessages().filter(QStringLiteral("fragment")).size() == 2);
            QCOMPARE(outbounds.size(), std::size_t(5));  // three endpoints, one dialer, dns-out
            return;
        }
        QVERIFY(!dialer.empty());
        QVERIFY(dialer != otherDialer);
        QCOMPARE(outbounds.size(), std::size_t(6));  // three endpoints, two dialers, dns-out
        const ordered_json* freedom = outboundTagged(document, dialer);
        QVERIFY(freedom);
        QCOMPARE((*freedom)["protocol"].get<std::string>(), "freedom");
        const ordered_json expected = {{"packets", packets.toStdString()},
                                       {"length", length.toStdString()},
                                       {"interval", interval.toStdString()}};
        QCOMPARE((*freedom)["settings"]["fragment"].dump(), expected.dump());
        // A dialer goes straight out: neither the balancer nor the observatory may take it
        // (both select outbounds by tag prefix).
        for (const auto* list : {&document["routing"]["balancers"][0]["selector"],
                                 &document["observatory"]["subjectSelector"]}) {
            for (const QString& prefix : stringsOf(*list)) {
                QVERIFY(!QString::fromStdString(dialer).startsWith(prefix));
                QVERIFY(!QString::fromStdString(otherDialer).startsWith(prefix));
            }
        }
    }

    // ---- log lines ------------------------------------------------------------------------

    void oneLogLinePerEndpointWithoutKeyMaterial()
    {
        VpnKeyNew key = readKey(QStringLiteral("tls-ws.json"));
        key.vlessStatics.prepend(readKey(QStringLiteral("reality-tcp.json")).vlessStatics.first());

        ChannelCapture capture;
        GetConfig::xrayVless(key, 13001, 13002, false);

        const QStringList expected = {
            "xrayVless: building outbound tag=a1000000-0000-4000-8000-000000000001 "
            "title=\"Germany 1\" address=de1.example.net:443 security=reality type=tcp "
            "sni=www.example.com pbk=<set> sid=<set>",
            "xrayVless: building outbound tag=b2000000-0000-4000-8000-000000000001 "
            "title=\"Netherlands 1\" address=nl1.example.net:443 security=tls type=ws "
            "sni=nl.example.org pbk=null sid=null",
            "xrayVless: building outbound tag=b2000000-0000-4000-8000-000000000002 "
            "title=\"Finland 2\" address=fi1.example.net:8443 security=tls type=ws "
            "sni=fi.example.org pbk=null sid=null",
            "xrayVless: skipping outbound tag=b2000000-0000-4000-8000-000000000003 "
            "title=\"Sweden 3\" address=se3.example.net security=tls type=xhttp — "
            "xhttp with blank mode",
        };
        QCOMPARE(capture.logMessages(), expected);
        QVERIFY(!capture.everything().contains(userId));
        QVERIFY(!capture.everything().contains(publicKey));
        QVERIFY(!capture.everything().contains(QStringLiteral("0a1b2c3d")));
    }

    // ---- sing-box document ----------------------------------------------------------------

    void singBoxDocumentMatchesGolden()
    {
        const QString document = GetConfig::singBoxTun(
            13007, 13010,
            QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
        QCOMPARE(document, goldenText(QStringLiteral("sing-box.json")));
    }

    void singBoxDocumentVariesOnlyByPortsAndSecret()
    {
        const QString a = GetConfig::singBoxTun(13000, 14000, QStringLiteral("s1"));
        const QString b = GetConfig::singBoxTun(13999, 13001, QStringLiteral("s2"));
        QVERIFY(a.contains(QStringLiteral("\"server_port\":13000,")));
        QVERIFY(a.contains(QStringLiteral("\"external_controller\":\"127.0.0.1:14000\"")));
        QString normalised = b;
        normalised.replace(QStringLiteral("13999"), QStringLiteral("13000"))
            .replace(QStringLiteral("13001"), QStringLiteral("14000"))
            .replace(QStringLiteral("\"s2\""), QStringLiteral("\"s1\""));
        QCOMPARE(normalised, a);
    }

    void controllerSecretsAreFreshHex()
    {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        const QString first = GetConfig::newControllerSecret();
        const QString second = GetConfig::newControllerSecret();
        QVERIFY2(hex.match(first).hasMatch(), qPrintable(first));
        QVERIFY(hex.match(second).hasMatch());
        QVERIFY(first != second);
    }

    // ---- the document for messages --------------------------------------------------------

    void withoutUserIdsDropsOnlyTheIds()
    {
        const QString document =
            GetConfig::xrayVless(readKey(QStringLiteral("tls-ws.json")), 13101, 13102, false);
        const QString redacted = GetConfig::withoutUserIds(document);
        QVERIFY(document.contains(userId));
        QVERIFY(!redacted.contains(userId));

        QString expected = document;
        expected.remove(QStringLiteral("\"id\":\"") + userId + QStringLiteral("\","));
        QCOMPARE(redacted, expected);
        QCOMPARE(GetConfig::withoutUserIds(QStringLiteral("{\"broken\"")),
                 QStringLiteral("<not a JSON document>"));
    }
};

QTEST_GUILESS_MAIN(TestGetConfig)
#include "tst_get_config.moc"
