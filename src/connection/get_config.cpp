#include "get_config.h"

#include <string>

#include <QRandomGenerator>
#include <QRegularExpression>

#include "app_config.h"
#include "log.h"

using nlohmann::ordered_json;

namespace {

// Group names whose endpoints the balancer never picks by itself.
const QString whiteListGroup = QStringLiteral("Белые списки");
const QString geminiGroup = QStringLiteral("Gemini, Roblox");

const QString balancerTag = QStringLiteral("auto-leastping");

// The values the Xray core accepts where the client passes an endpoint's own text through.
const QStringList transports = {"tcp", "raw", "ws", "xhttp", "splithttp", "grpc", "httpupgrade",
                                "kcp", "mkcp"};
const QStringList realityTransports = {"tcp", "raw", "xhttp", "splithttp", "grpc"};
const QStringList flows = {"xtls-rprx-vision", "xtls-rprx-vision-udp443"};
const QStringList xhttpModes = {"auto", "packet-up", "stream-up", "stream-one"};
const QStringList fingerprints = {"chrome",  "firefox", "safari", "ios",
                                  "android", "edge",    "360",    "qq",
                                  "random",  "randomized", "randomizednoalpn", "unsafe"};

// The core reads the fingerprint in any letter case: a preset name or one of uTLS's own
// "hello…" names. REALITY refuses the two that would give Go's own TLS handshake away.
bool isKnownFingerprint(const QString& fingerprint, bool reality)
{
    const QString name = fingerprint.toLower();
    if (reality && (name == QLatin1String("unsafe") || name == QLatin1String("hellogolang"))) {
        return false;
    }
    return fingerprints.contains(name) ||
           (name.startsWith(QLatin1String("hello")) && name.size() > 5);
}

// An empty object with room for SIZE members. Members are pairs with a const key, which
// the vector copies (deeply) instead of moving when it grows: growing must not happen once
// large members are in.
ordered_json objectOf(std::size_t size)
{
    ordered_json object = ordered_json::object();
    object.get_ref<ordered_json::object_t&>().reserve(size);
    return object;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

QString orNull(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("null");
}

QString setOrNull(const std::optional<QString>& value)
{
    return value ? QStringLiteral("<set>") : QStringLiteral("null");
}

// Carries traffic only when the client pins it: the balancer leaves it out.
bool isSpecial(const VlessStaticNew& endpoint)
{
    // Titles are matched exactly as written ("russia" is not special); groups in any case.
    for (const char* country : {"Russia", "Ukraine", "Albania"}) {
        if (endpoint.title.contains(QLatin1String(country))) {
            return true;
        }
    }
    return endpoint.hasTag(whiteListGroup) || endpoint.hasTag(geminiGroup);
}

// Appends KEY = VALUE to OBJECT, all of whose keys are different by construction: the
// documents are built member by member in their fixed order.
void add(ordered_json& object, const char* key, ordered_json value)
{
    auto& members = object.get_ref<ordered_json::object_t&>();
    members.ordered_json::object_t::Container::emplace_back(key, std::move(value));
}

ordered_json streamSettings(const VlessStaticNew& endpoint)
{
    ordered_json stream = objectOf(4);
    add(stream, "network", text(endpoint.type));
    add(stream, "security", text(endpoint.security));
    if (endpoint.security == QLatin1String("reality")) {
        ordered_json reality = objectOf(4);
        add(reality, "fingerprint", text(endpoint.fingerprint));
        add(reality, "serverName", text(endpoint.sni));
        add(reality, "publicKey", text(endpoint.publicKey.value_or(QString())));
        add(reality, "shortId", text(endpoint.shortId.value_or(QString())));
        add(stream, "realitySettings", std::move(reality));
    } else if (endpoint.security == QLatin1String("tls")) {
        ordered_json tls = objectOf(4);
        add(tls, "allowInsecure", false);
        add(tls, "serverName", text(endpoint.sni));
        add(tls, "fingerprint", text(endpoint.fingerprint));
        // No list: no member. An empty list stays an empty array.
        if (endpoint.alpn) {
            ordered_json alpn = ordered_json::array();
            for (const QString& protocol : *endpoint.alpn) {
                alpn.push_back(text(protocol));
            }
            add(tls, "alpn", std::move(alpn));
        }
        add(stream, "tlsSettings", std::move(tls));
    }
    if (endpoint.type == QLatin1String("xhttp") && endpoint.xhttpParams) {
        ordered_json xhttp = objectOf(6);
        add(xhttp, "host", "");
        add(xhttp, "mode", text(endpoint.xhttpParams->mode));
        add(xhttp, "path", text(endpoint.xhttpParams->path));
        add(xhttp, "scMaxConcurrentPosts", 10);
        add(xhttp, "scMaxEachPostBytes", 1000000);
        add(xhttp, "scMinPostsIntervalMs", 30);
        add(stream, "xhttpSettings", std::move(xhttp));
    } else if (endpoint.type == QLatin1String("ws") && endpoint.wsParams) {
        const WsParams& params = *endpoint.wsParams;
        ordered_json headers = objectOf(1);
        add(headers, "Host", text(params.host.isEmpty() ? endpoint.sni : params.host));
        ordered_json ws = objectOf(2);
        add(ws, "path", text(params.path.isEmpty() ? QStringLiteral("/") : params.path));
        add(ws, "headers", std::move(headers));
        add(stream, "wsSettings", std::move(ws));
    }
    return stream;
}

ordered_json endpointOutbound(const VlessStaticNew& endpoint)
{
    ordered_json user = objectOf(3);
    add(user, "id", text(endpoint.uuid));
    // A blank flow ("none", "null") is no flow: the core knows no flow of that name.
    add(user, "flow", text(VlessStaticNew::isBlankParam(endpoint.flow) ? QString() : *endpoint.flow));
    add(user, "encryption", "none");
    ordered_json users = ordered_json::array();
    users.push_back(std::move(user));

    ordered_json server = objectOf(3);
    add(server, "address", text(endpoint.address));
    add(server, "port", endpoint.port);
    add(server, "users", std::move(users));
    ordered_json vnext = ordered_json::array();
    vnext.push_back(std::move(server));
    ordered_json settings = objectOf(1);
    add(settings, "vnext", std::move(vnext));

    ordered_json outbound = objectOf(6);
    add(outbound, "protocol", "vless");
    add(outbound, "tag", text(endpoint.tag));
    add(outbound, "settings", std::move(settings));
    add(outbound, "streamSettings", streamSettings(endpoint));
    if (endpoint.muxConcurrency) {
        ordered_json mux = objectOf(2);
        add(mux, "enabled", true);
        add(mux, "concurrency", *endpoint.muxConcurrency);
        add(outbound, "mux", std::move(mux));
    }
    if (endpoint.fragmentParams) {
        ordered_json fragment = objectOf(3);
        add(fragment, "packets", text(endpoint.fragmentParams->packets));
        add(fragment, "length", text(endpoint.fragmentParams->length));
        add(fragment, "interval", text(endpoint.fragmentParams->interval));
        add(outbound, "fragment", std::move(fragment));
    }
    return outbound;
}

ordered_json stringArray(const std::vector<std::string>& items)
{
    ordered_json array = ordered_json::array();
    for (const std::string& item : items) {
        array.push_back(item);
    }
    return array;
}

ordered_json dnsServer(const char* address)
{
    return {{"address", address}, {"port", 53}, {"domains", ordered_json::array()}};
}

}  // namespace

QString GetConfig::_validateForXray(const VlessStaticNew& endpoint)
{
    const auto blank = [](const QString& value) {
        return VlessStaticNew::isBlankParam(std::optional<QString>(value));
    };
    if (blank(endpoint.address)) {
        return QStringLiteral("blank address");
    }
    if (blank(endpoint.uuid)) {
        return QStringLiteral("blank uuid");
    }
    if (blank(endpoint.sni)) {
        return QStringLiteral("blank sni");
    }
    if (blank(endpoint.fingerprint)) {
        return QStringLiteral("blank fingerprint");
    }
    const bool reality = endpoint.security == QLatin1String("reality");
    if (reality && VlessStaticNew::isBlankParam(endpoint.publicKey)) {
        return QStringLiteral("reality with blank publicKey (value=\"%1\")")
            .arg(orNull(endpoint.publicKey));
    }
    if (reality && VlessStaticNew::isBlankParam(endpoint.shortId)) {
        return QStringLiteral("reality with blank shortId (value=\"%1\")")
            .arg(orNull(endpoint.shortId));
    }
    if (!reality && endpoint.security != QLatin1String("tls")) {
        return QStringLiteral("unsupported security \"%1\"").arg(endpoint.security);
    }
    if (endpoint.type == QLatin1String("xhttp")) {
        if (!endpoint.xhttpParams) {
            return QStringLiteral("xhttp without xhttpParams");
        }
        if (blank(endpoint.xhttpParams->mode)) {
            return QStringLiteral("xhttp with blank mode");
        }
        if (blank(endpoint.xhttpParams->path)) {
            return QStringLiteral("xhttp with blank path");
        }
    }
    if (endpoint.type == QLatin1String("ws") && !endpoint.wsParams) {
        return QStringLiteral("ws without wsParams");
    }
    // What the core refuses for the whole document: one such endpoint would stop every
    // other one from working.
    if (!transports.contains(endpoint.type)) {
        return QStringLiteral("unsupported type \"%1\"").arg(endpoint.type);
    }
    if (!isKnownFingerprint(endpoint.fingerprint, reality)) {
        return QStringLiteral("unknown fingerprint \"%1\"").arg(endpoint.fingerprint);
    }
    if (!VlessStaticNew::isBlankParam(endpoint.flow) && !flows.contains(*endpoint.flow)) {
        return QStringLiteral("unknown flow \"%1\"").arg(*endpoint.flow);
    }
    if (endpoint.type == QLatin1String("xhttp") && !xhttpModes.contains(endpoint.xhttpParams->mode)) {
        return QStringLiteral("unknown xhttp mode \"%1\"").arg(endpoint.xhttpParams->mode);
    }
    if (reality) {
        // The key material is not repeated: the reason goes to the log file.
        static const QRegularExpression publicKeyForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        static const QRegularExpression shortIdForm(QStringLiteral("^([0-9A-Fa-f]{2}){1,8}$"));
        if (!publicKeyForm.match(*endpoint.publicKey).hasMatch()) {
            return QStringLiteral("reality with malformed publicKey (not a 32-byte key in "
                                  "base64url, 43 characters)");
        }
        if (!shortIdForm.match(*endpoint.shortId).hasMatch()) {
            return QStringLiteral("reality with malformed shortId (not an even number of up to "
                                  "16 hexadecimal digits)");
        }
        if (!realityTransports.contains(endpoint.type)) {
            return QStringLiteral("reality over \"%1\" (only tcp, raw, xhttp and grpc)")
                .arg(endpoint.type);
        }
    }
    if (endpoint.muxConcurrency &&
        (*endpoint.muxConcurrency < 1 || *endpoint.muxConcurrency > 1024)) {
        return QStringLiteral("mux concurrency %1 out of range (1 to 1024)")
            .arg(*endpoint.muxConcurrency);
    }
    return QString();
}

QString GetConfig::xrayVless(const VpnKeyNew& key, int inboundPort, int apiPort,
                             bool isProxyMode)
{
    ordered_json outbounds = ordered_json::array();
    outbounds.get_ref<ordered_json::array_t&>().reserve(key.vlessStatics.size() + 1);
    std::vector<std::string> allTags;
    std::vector<std::string> primaryTags;

    for (const VlessStaticNew& endpoint : key.vlessStatics) {
        const QString reason = _validateForXray(endpoint);
        if (!reason.isEmpty()) {
            Log::log(QStringLiteral("xrayVless: skipping outbound tag=") + endpoint.tag +
                     QStringLiteral(" title=\"") + VpnKeyNew::redactedTitle(endpoint.title) +
                     QStringLiteral("\" address=") + endpoint.address +
                     QStringLiteral(" security=") + endpoint.security +
                     QStringLiteral(" type=") + endpoint.type + QStringLiteral(" — ") + reason);
            continue;
        }
        // The REALITY key material itself never reaches the log: only whether it is set.
        Log::log(QStringLiteral("xrayVless: building outbound tag=") + endpoint.tag +
                 QStringLiteral(" title=\"") + VpnKeyNew::redactedTitle(endpoint.title) + QStringLiteral("\" address=") +
                 endpoint.address + QLatin1Char(':') + QString::number(endpoint.port) +
                 QStringLiteral(" security=") + endpoint.security + QStringLiteral(" type=") +
                 endpoint.type + QStringLiteral(" sni=") + endpoint.sni +
                 QStringLiteral(" pbk=") + setOrNull(endpoint.publicKey) +
                 QStringLiteral(" sid=") + setOrNull(endpoint.shortId));

        allTags.push_back(text(endpoint.tag));
        if (!isSpecial(endpoint)) {
            primaryTags.push_back(text(endpoint.tag));
        }
        outbounds.push_back(endpointOutbound(endpoint));
    }
    outbounds.push_back({{"protocol", "dns"}, {"tag", "dns-out"}});

    ordered_json clientInbound = {
        {"listen", "127.0.0.1"},
        {"port", inboundPort},
        {"protocol", isProxyMode ? "http" : "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}},
        {"tag", "socks-in"},
    };
    ordered_json apiInbound = {
        {"tag", "api-in"},
        {"listen", "127.0.0.1"},
        {"port", apiPort},
        {"protocol", "dokodemo-door"},
        {"settings", {{"address", "127.0.0.1"}}},
    };

    // With no primary endpoint the balancer chooses among all of them rather than none.
    const std::vector<std::string>& selector = primaryTags.empty() ? allTags : primaryTags;
    ordered_json routing = objectOf(3);
    routing["domainStrategy"] = "IPIfNonMatch";
    routing["balancers"] = ordered_json::array({{
        {"tag", text(balancerTag)},
        {"selector", stringArray(selector)},
        {"strategy", {{"type", "leastPing"}}},
    }});
    routing["rules"] = ordered_json::array({
        {{"type", "field"}, {"port", 53}, {"network", "udp,tcp"}, {"outboundTag", "dns-out"}},
        {{"type", "field"}, {"protocol", {"dns"}}, {"outboundTag", "dns-out"}},
        {{"inboundTag", {"api-in"}}, {"outboundTag", "api"}},
        {{"ruleTag", "mainrule"},
         {"inboundTag", {"socks-in"}},
         {"balancerTag", text(balancerTag)}},
    });

    ordered_json document = objectOf(9);
    document["keyID"] = text(key.id);
    document["log"] = {{"loglevel", "warning"}};
    document["dns"] = {
        {"servers", ordered_json::array({dnsServer("1.1.1.1"), dnsServer("8.8.8.8")})},
        {"queryStrategy", "UseIP"},
    };
    document["inbounds"] = ordered_json::array({std::move(clientInbound), std::move(apiInbound)});
    document["outbounds"] = std::move(outbounds);
    document["api"] = {{"tag", "api"}, {"services", {"RoutingService", "ObservatoryService"}}};
    document["observatory"] = {
        {"subjectSelector", stringArray(allTags)},
        {"probeURL", text(AppConfig::deployment().connectivityCheckUrl)},
        {"probeInterval", "300s"},
        {"enableConcurrency", true},
    };
    document["routingSettings"] = {{"enableStats", true}};
    document["routing"] = std::move(routing);
    return QString::fromStdString(document.dump());
}

QString GetConfig::singBoxTun(int socksPort, int controllerPort, const QString& controllerSecret)
{
    ordered_json tun = {
        {"tag", "tun-in"},
        {"type", "tun"},
        {"interface_name", "KorvaVPN"},
        {"domain_strategy", "prefer_ipv4"},
        {"address", {"172.17.0.1/30"}},
        {"mtu", 1280},
        {"stack", "system"},
        {"auto_route", true},
        {"strict_route", true},
        {"sniff_override_destination", true},
    };
    ordered_json document;
    document["log"] = {
        {"disabled", false},
        {"level", "warning"},
        {"output", "lib_win/sing-box.log"},
        {"timestamp", true},
    };
    document["inbounds"] = ordered_json::array({std::move(tun)});
    document["outbounds"] = ordered_json::array({
        {{"type", "socks"},
         {"tag", "socks-out"},
         {"server", "127.0.0.1"},
         {"server_port", socksPort},
         {"version", "5"}},
        {{"type", "direct"}, {"tag", "direct"}},
    });
    document["route"] = {
        {"auto_detect_interface", true},
        {"rules",
         ordered_json::array({
             {{"process_name", {"xray", "xray.exe"}}, {"outbound", "direct"}},
             {{"network", "tcp,udp"}, {"outbound", "socks-out"}},
         })},
        {"final", "socks-out"},
    };
    // Without a secret every local process could drive sing-box's management API.
    document["experimental"] = {
        {"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(controllerPort)},
          {"secret", text(controllerSecret)}}},
    };
    return QString::fromStdString(document.dump());
}

QString GetConfig::newControllerSecret()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

QString GetConfig::withoutUserIds(const QString& xrayConfig)
{
    const std::string source = text(xrayConfig);
    ordered_json document = ordered_json::parse(source, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return QStringLiteral("<not a JSON document>");
    }
    const auto outbounds = document.find("outbounds");
    if (outbounds != document.end() && outbounds->is_array()) {
        for (ordered_json& outbound : *outbounds) {
            if (!outbound.is_object() || !outbound.contains("settings") ||
                !outbound["settings"].is_object()) {
                continue;
            }
            ordered_json& settings = outbound["settings"];
            if (!settings.contains("vnext") || !settings["vnext"].is_array()) {
                continue;
            }
            for (ordered_json& server : settings["vnext"]) {
                if (!server.is_object() || !server.contains("users") ||
                    !server["users"].is_array()) {
                    continue;
                }
                for (ordered_json& user : server["users"]) {
                    if (user.is_object()) {
                        user.erase("id");
                    }
                }
            }
        }
    }
    return QString::fromStdString(document.dump());
}
