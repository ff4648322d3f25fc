#include "xray_document.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>

namespace standin {

namespace {

const std::vector<std::string> inboundProtocols = {"http", "socks", "dokodemo-door"};
const std::vector<std::string> outboundProtocols = {"vless", "dns", "freedom", "blackhole"};
const std::vector<std::string> networks = {"tcp", "raw", "ws", "xhttp", "splithttp", "grpc",
                                           "httpupgrade", "kcp", "mkcp"};
const std::vector<std::string> fingerprints = {
    "chrome", "firefox", "safari", "ios",    "android",          "edge",
    "360",    "qq",      "random", "randomized", "randomizednoalpn", "unsafe"};
const std::vector<std::string> domainStrategies = {
    "", "asis", "useip", "useipv4", "useipv6", "useipv4v6", "useipv6v4",
    "forceip", "forceipv4", "forceipv6", "forceipv4v6", "forceipv6v4"};
const std::vector<std::string> apiServices = {"HandlerService",     "LoggerService",
                                              "StatsService",       "RoutingService",
                                              "ObservatoryService", "ReflectionService"};

// The core's range text: "N", "N-M" (either end may be negative) or "" for 0.
std::optional<std::pair<long long, long long>> rangeOf(const std::string& text)
{
    // A decimal integer with an optional sign and nothing else, as Go's Atoi reads it.
    const auto number = [](const std::string& digits) -> std::optional<long long> {
        const char* begin = digits.data() + (digits.size() > 1 && digits[0] == '+' ? 1 : 0);
        const char* end = digits.data() + digits.size();
        long long value = 0;
        const auto [stop, error] = std::from_chars(begin, end, value);
        return error == std::errc() && stop == end && begin != end ? std::optional<long long>(value)
                                                                   : std::nullopt;
    };
    if (text.empty()) {
        return std::make_pair(0LL, 0LL);
    }
    if (const auto single = number(text)) {
        return std::make_pair(*single, *single);
    }
    // The dash after a leading minus sign separates the two ends.
    const size_t dash = text.find('-', text[0] == '-' ? 1 : 0);
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    const auto left = number(text.substr(0, dash));
    const auto right = number(text.substr(dash + 1));
    if (!left || !right) {
        return std::nullopt;
    }
    return std::make_pair(*left, *right);
}

// An integer range as the core reads one: a number, or a range text; the smaller end first.
std::pair<long long, long long> int32Range(const Json& value, const std::string& where)
{
    std::optional<std::pair<long long, long long>> range;
    if (value.is_number_integer()) {
        range = std::make_pair(value.get<long long>(), value.get<long long>());
    } else if (value.is_string()) {
        range = rangeOf(value.get<std::string>());
    }
    if (!range) {
        throw ConfigError(where + ": Invalid integer range, expected either string of form "
                                  "\"1-2\" or plain integer.");
    }
    return std::minmax(range->first, range->second);
}

// The freedom outbound's TLS fragmentation, the only place the core fragments.
void checkFragment(const Json& fragment, const std::string& where)
{
    if (!fragment.is_object()) {
        throw ConfigError(where + ": expected an object");
    }
    const std::string packets = optionalString(fragment, "packets", where).value_or("");
    if (QString::fromStdString(packets).toLower() != "tlshello" && !packets.empty()) {
        // The first number as written, not ordered.
        const auto range = rangeOf(packets);
        if (!range) {
            throw ConfigError(at(where, "packets") + ": Invalid PacketsFrom > invalid range string: " +
                              packets);
        }
        if (range->first == 0) {
            throw ConfigError(at(where, "packets") + ": PacketsFrom can't be 0");
        }
    }
    const Json* length = optionalMember(fragment, "length", where);
    if (!length) {
        throw ConfigError(at(where, "length") + ": Length can't be empty");
    }
    if (int32Range(*length, at(where, "length")).first == 0) {
        throw ConfigError(at(where, "length") + ": LengthMin can't be 0");
    }
    const Json* interval = optionalMember(fragment, "interval", where);
    if (!interval) {
        throw ConfigError(at(where, "interval") + ": Interval can't be empty");
    }
    int32Range(*interval, at(where, "interval"));
}

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    for (const auto& item : list) {
        if (item == value) {
            return true;
        }
    }
    return false;
}

void checkFingerprint(const Json& object, const std::string& where, bool required,
                      bool reality = false)
{
    const auto fingerprint = optionalString(object, "fingerprint", where);
    if (!fingerprint || fingerprint->empty()) {
        if (required) {
            throw ConfigError(at(where, "fingerprint") + ": empty \"fingerprint\"");
        }
        return;
    }
    QString lower = QString::fromStdString(*fingerprint).toLower();
    if (reality && (lower == "unsafe" || lower == "hellogolang")) {
        throw ConfigError(at(where, "fingerprint") + ": invalid \"fingerprint\": " + *fingerprint);
    }
    if (!contains(fingerprints, lower.toStdString()) && !lower.startsWith("hello")) {
        throw ConfigError(at(where, "fingerprint") + ": unknown fingerprint: " + *fingerprint);
    }
}

void checkUserId(const std::string& id, const std::string& where)
{
    static const QRegularExpression uuid(
        "^([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-fA-F]{32})$");
    // The core maps a short text (1 to 30 bytes) to a UUID; anything else must be one, with
    // or without its dashes.
    // The core quotes the id it refuses.
    if (id.empty() || (id.size() > 30 && !uuid.match(QString::fromStdString(id)).hasMatch())) {
        throw ConfigError(where + ": invalid user id: " + id);
    }
}

void checkVless(const Json& outbound, const std::string& where)
{
    const Json& settings = requireObject(outbound, "settings", where);
    const std::string settingsAt = at(where, "settings");
    const Json& vnext = requireArray(settings, "vnext", settingsAt);
    if (vnext.empty()) {
        throw ConfigError(at(settingsAt, "vnext") + ": 0 VLESS server configured");
    }
    for (size_t i = 0; i < vnext.size(); ++i) {
        const std::string serverAt = at(at(settingsAt, "vnext"), i);
        if (requireString(vnext[i], "address", serverAt).empty()) {
            throw ConfigError(at(serverAt, "address") + ": empty address");
        }
        requirePort(vnext[i], "port", serverAt);
        const Json& users = requireArray(vnext[i], "users", serverAt);
        if (users.empty()) {
            throw ConfigError(at(serverAt, "users") + ": no user");
        }
        for (size_t u = 0; u < users.size(); ++u) {
            const std::string userAt = at(at(serverAt, "users"), u);
            checkUserId(requireString(users[u], "id", userAt), at(userAt, "id"));
            if (optionalString(users[u], "encryption", userAt).value_or("") != "none") {
                throw ConfigError(at(userAt, "encryption") +
                                  ": VLESS users must set \"encryption\":\"none\"");
            }
            optionalChoice(users[u], "flow", {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"},
                           userAt);
        }
    }
}

void checkReality(const Json& reality, const std::string& where)
{
    checkFingerprint(reality, where, true, true);
    const std::string key = optionalString(reality, "publicKey", where).value_or("");
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(key), QByteArray::Base64UrlEncoding |
                                            QByteArray::OmitTrailingEquals |
                                            QByteArray::AbortOnBase64DecodingErrors);
    if (key.empty() || !decoded || decoded.decoded.size() != 32) {
        throw ConfigError(at(where, "publicKey") + ": invalid \"publicKey\": " + key);
    }
    const std::string shortId = optionalString(reality, "shortId", where).value_or("");
    static const QRegularExpression hex("^([0-9a-fA-F]{2}){0,8}$");
    if (!hex.match(QString::fromStdString(shortId)).hasMatch()) {
        throw ConfigError(at(where, "shortId") + ": invalid \"shortId\": " + shortId);
    }
    optionalString(reality, "serverName", where);
}

// Returns the outbound the stream dials through (sockopt.dialerProxy), empty for none.
std::string checkStream(const Json& stream, const std::string& where)
{
    const std::string network =
        optionalChoice(stream, "network", networks, where).value_or("tcp");
    const std::string security =
        optionalChoice(stream, "security", {"", "none", "tls", "reality"}, where).value_or("");
    if (security == "tls") {
        const std::string tlsAt = at(where, "tlsSettings");
        const Json& tls = requireObject(stream, "tlsSettings", where);
        optionalString(tls, "serverName", tlsAt);
        optionalBool(tls, "allowInsecure", tlsAt);
        checkFingerprint(tls, tlsAt, false);
        if (const Json* alpn = optionalMember(tls, "alpn", tlsAt)) {
            if (!alpn->is_array()) {
                throw ConfigError(at(tlsAt, "alpn") + ": expected an array");
            }
            stringOrList(*alpn, at(tlsAt, "alpn"));
        }
    } else if (security == "reality") {
        if (network != "tcp" && network != "raw" && network != "xhttp" && network != "grpc") {
            throw ConfigError(where + ": REALITY only supports RAW, XHTTP and gRPC, not " +
                              network);
        }
        checkReality(requireObject(stream, "realitySettings", where), at(where, "realitySettings"));
    }
    if (const Json* xhttp = optionalMember(stream, "xhttpSettings", where)) {
        const std::string xhttpAt = at(where, "xhttpSettings");
        if (!xhttp->is_object()) {
            throw ConfigError(xhttpAt + ": expected an object");
        }
        optionalChoice(*xhttp, "mode", {"auto", "packet-up", "stream-up", "stream-one"}, xhttpAt);
        optionalString(*xhttp, "path", xhttpAt);
        optionalString(*xhttp, "host", xhttpAt);
    }
    if (const Json* ws = optionalMember(stream, "wsSettings", where)) {
        const std::string wsAt = at(where, "wsSettings");
        if (!ws->is_object()) {
            throw ConfigError(wsAt + ": expected an object");
        }
        optionalString(*ws, "path", wsAt);
        if (const Json* headers = optionalMember(*ws, "headers", wsAt)) {
            if (!headers->is_object()) {
                throw ConfigError(at(wsAt, "headers") + ": expected an object");
            }
            for (auto header = headers->begin(); header != headers->end(); ++header) {
                optionalString(*headers, header.key(), at(wsAt, "headers"));
            }
        }
    }
    if (const Json* sockopt = optionalMember(stream, "sockopt", where)) {
        if (!sockopt->is_object()) {
            throw ConfigError(at(where, "sockopt") + ": expected an object");
        }
        const std::string sockoptAt = at(where, "sockopt");
        // How the core resolves the server's name before dialling; any letter case.
        const auto strategy = optionalString(*sockopt, "domainStrategy", sockoptAt);
        if (strategy &&
            !contains(domainStrategies, QString::fromStdString(*strategy).toLower().toStdString())) {
            throw ConfigError(at(sockoptAt, "domainStrategy") +
                              ": unsupported domain strategy: " + *strategy);
        }
        return optionalString(*sockopt, "dialerProxy", sockoptAt).value_or("");
    }
    return std::string();
}

// Returns the outbound OUTBOUND dials through, empty for none.
std::string checkOutbound(const Json& outbound, const std::string& where)
{
    const std::string protocol = requireString(outbound, "protocol", where);
    if (!contains(outboundProtocols, protocol)) {
        throw ConfigError(at(where, "protocol") + ": unknown config id: " + protocol);
    }
    if (protocol == "vless") {
        checkVless(outbound, where);
    }
    if (protocol == "freedom") {
        if (const Json* settings = optionalMember(outbound, "settings", where)) {
            if (const Json* fragment = optionalMember(*settings, "fragment", at(where, "settings"))) {
                checkFragment(*fragment, at(at(where, "settings"), "fragment"));
            }
        }
    }
    // The core has no such member and would drop it without a word: the endpoint would go
    // unfragmented. Fragmentation belongs to a freedom outbound that this one dials through.
    if (outbound.contains("fragment")) {
        throw ConfigError(at(where, "fragment") +
                          ": not an outbound field (fragmentation is a freedom outbound's "
                          "settings.fragment, reached through streamSettings.sockopt.dialerProxy)");
    }
    std::string dialer;
    if (const Json* stream = optionalMember(outbound, "streamSettings", where)) {
        if (!stream->is_object()) {
            throw ConfigError(at(where, "streamSettings") + ": expected an object");
        }
        dialer = checkStream(*stream, at(where, "streamSettings"));
    }
    if (const Json* mux = optionalMember(outbound, "mux", where)) {
        const std::string muxAt = at(where, "mux");
        optionalBool(*mux, "enabled", muxAt);
        if (const Json* concurrency = optionalMember(*mux, "concurrency", muxAt)) {
            if (!concurrency->is_number_integer()) {
                throw ConfigError(at(muxAt, "concurrency") + ": expected a number");
            }
            const auto value = concurrency->get<long long>();
            if (optionalBool(*mux, "enabled", muxAt).value_or(false) && (value < 1 || value > 1024)) {
                throw ConfigError(at(muxAt, "concurrency") + ": invalid mux concurrency: " +
                                  std::to_string(value));
            }
        }
    }
    return dialer;
}

// A DNS server's address as the core reads it: a plain address, "localhost", or a URL of a
// scheme it has a client for. The "+local" schemes query their server straight from the
// core; the others go through routing.
void checkNameServerAddress(const std::string& address, const std::string& where)
{
    static const std::vector<std::string> schemes = {
        "https", "h2c", "tcp", "https+local", "h2c+local", "tcp+local", "quic+local"};
    const size_t separator = address.find("://");
    if (separator == std::string::npos) {
        if (QString::fromStdString(address).compare("fakedns", Qt::CaseInsensitive) == 0) {
            throw ConfigError(where + ": fakedns without a fakedns section");
        }
        return;
    }
    const std::string scheme =
        QString::fromStdString(address.substr(0, separator)).toLower().toStdString();
    if (!contains(schemes, scheme)) {
        // The core starts, taking the whole text for a plain UDP server's name, which then
        // answers nothing: refused here, like an outbound-level fragment.
        throw ConfigError(where + ": no DNS client for the scheme \"" + scheme + "\"");
    }
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw ConfigError(where + ": invalid DNS server URL: " + address);
    }
    const int port = url.port(0);
    if (port < 0 || port > 65535) {
        throw ConfigError(where + ": invalid port in " + address);
    }
}

// One entry of a DNS server's "domains", as the core's rule parser reads it. Geosite lists
// need a data file that the client does not ship beside the core.
void checkDomainRule(const std::string& rule, const std::string& where)
{
    const auto startsWith = [&rule](std::string_view prefix) { return rule.rfind(prefix, 0) == 0; };
    if (startsWith("geosite:") || startsWith("ext:") || startsWith("ext-domain:")) {
        throw ConfigError(where + ": failed to load geosite: " + rule +
                          " (no geosite data beside the core)");
    }
    if (startsWith("regexp:")) {
        const QRegularExpression expression(QString::fromStdString(rule.substr(7)));
        if (!expression.isValid()) {
            throw ConfigError(where + ": invalid domain rule: " + rule);
        }
    }
    if (startsWith("dotless:") && rule.find('.', 8) != std::string::npos) {
        throw ConfigError(where + ": substr in dotless rule should not contain a dot: " +
                          rule.substr(8));
    }
    // "full:", "domain:", "keyword:", and anything else as a keyword.
}

bool isDuration(const std::string& text)
{
    static const QRegularExpression duration("^([0-9]+(\\.[0-9]+)?(ns|us|ms|s|m|h))+$");
    return duration.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace

XrayDocument checkXrayDocument(const Json& document)
{
    XrayDocument result;
    if (!document.is_object()) {
        throw ConfigError("the configuration is not a JSON object");
    }
    const std::string top;
    std::string dnsTag;

    if (const Json* log = optionalMember(document, "log", top)) {
        optionalChoice(*log, "loglevel", {"debug", "info", "warning", "error", "none"}, "log");
    }
    if (const Json* dns = optionalMember(document, "dns", top)) {
        if (const Json* servers = optionalMember(*dns, "servers", "dns")) {
            if (!servers->is_array()) {
                throw ConfigError("dns.servers: expected an array");
            }
            for (size_t i = 0; i < servers->size(); ++i) {
                const std::string serverAt = at("dns.servers", i);
                if ((*servers)[i].is_string()) {
                    checkNameServerAddress((*servers)[i].get<std::string>(), serverAt);
                    continue;
                }
                checkNameServerAddress(requireString((*servers)[i], "address", serverAt),
                                       at(serverAt, "address"));
                if (optionalMember((*servers)[i], "port", serverAt)) {
                    requirePort((*servers)[i], "port", serverAt);
                }
                if (const Json* domains = optionalMember((*servers)[i], "domains", serverAt)) {
                    if (!domains->is_array()) {
                        throw ConfigError(at(serverAt, "domains") + ": expected an array");
                    }
                    const std::vector<std::string> rules =
                        stringOrList(*domains, at(serverAt, "domains"));
                    for (size_t r = 0; r < rules.size(); ++r) {
                        checkDomainRule(rules[r], at(at(serverAt, "domains"), r));
                    }
                }
                optionalBool((*servers)[i], "skipFallback", serverAt);
            }
        }
        optionalChoice(*dns, "queryStrategy", {"UseIP", "UseIPv4", "UseIPv6", "UseSystem"}, "dns");
        for (const char* flag : {"disableCache", "disableFallback", "disableFallbackIfMatch"}) {
            optionalBool(*dns, flag, "dns");
        }
        // The DNS module's own queries carry this tag into routing, as an inbound's would.
        dnsTag = optionalString(*dns, "tag", "dns").value_or("");
    }

    // Inbounds.
    std::set<std::string> inboundTags;
    std::vector<XrayListener> listeners;
    if (const Json* inbounds = optionalMember(document, "inbounds", top)) {
        if (!inbounds->is_array()) {
            throw ConfigError("inbounds: expected an array");
        }
        for (size_t i = 0; i < inbounds->size(); ++i) {
            const Json& inbound = (*inbounds)[i];
            const std::string where = at("inbounds", i);
            const std::string protocol = requireString(inbound, "protocol", where);
            if (!contains(inboundProtocols, protocol)) {
                throw ConfigError(at(where, "protocol") + ": unknown or unsupported protocol: " +
                                  protocol);
            }
            XrayListener listener;
            listener.protocol = protocol;
            listener.port = requirePort(inbound, "port", where);
            const auto listen = optionalString(inbound, "listen", where);
            if (!listen) {
                throw ConfigError(at(where, "listen") +
                                  ": missing (the core would listen on every interface)");
            }
            listener.address = loopbackAddress(*listen, at(where, "listen"));
            listener.tag = optionalString(inbound, "tag", where).value_or("");
            if (!listener.tag.empty() && !inboundTags.insert(listener.tag).second) {
                throw ConfigError(at(where, "tag") + ": existing tag found: " + listener.tag);
            }
            if (const Json* settings = optionalMember(inbound, "settings", where)) {
                const std::string settingsAt = at(where, "settings");
                if (protocol == "socks") {
                    optionalChoice(*settings, "auth", {"noauth", "password"}, settingsAt);
                    optionalBool(*settings, "udp", settingsAt);
                } else if (protocol == "dokodemo-door") {
                    optionalString(*settings, "address", settingsAt);
                } else {
                    optionalMember(*settings, "auth", settingsAt);
                }
            }
            if (const Json* sniffing = optionalMember(inbound, "sniffing", where)) {
                const std::string sniffAt = at(where, "sniffing");
                optionalBool(*sniffing, "enabled", sniffAt);
                if (const Json* overrides = optionalMember(*sniffing, "destOverride", sniffAt)) {
                    for (const std::string& name :
                         stringOrList(*overrides, at(sniffAt, "destOverride"))) {
                        if (!contains({"http", "tls", "quic", "fakedns", "fakedns+others"}, name)) {
                            throw ConfigError(at(sniffAt, "destOverride") +
                                              ": unknown protocol: " + name);
                        }
                    }
                }
            }
            listeners.push_back(listener);
        }
    }
    if (!dnsTag.empty()) {
        inboundTags.insert(dnsTag);
    }

    // Outbounds.
    std::set<std::string> outboundTags;
    if (const Json* outbounds = optionalMember(document, "outbounds", top)) {
        if (!outbounds->is_array()) {
            throw ConfigError("outbounds: expected an array");
        }
        std::vector<std::pair<std::string, std::string>> dialers;  // where, tag
        for (size_t i = 0; i < outbounds->size(); ++i) {
            const std::string where = at("outbounds", i);
            if (const std::string dialer = checkOutbound((*outbounds)[i], where); !dialer.empty()) {
                dialers.emplace_back(at(at(where, "streamSettings"), "sockopt"), dialer);
            }
            const std::string tag = optionalString((*outbounds)[i], "tag", where).value_or("");
            if (!tag.empty() && !outboundTags.insert(tag).second) {
                throw ConfigError(at(where, "tag") + ": existing tag found: " + tag);
            }
            const Json& outbound = (*outbounds)[i];
            if (outbound["protocol"] == "vless") {
                // checkOutbound made sure the server list is there.
                result.servers.push_back(
                    {tag, outbound["settings"]["vnext"][0]["address"].get<std::string>()});
            }
        }
        for (const auto& [where, dialer] : dialers) {
            if (!outboundTags.count(dialer)) {
                throw ConfigError(at(where, "dialerProxy") + ": no outbound tagged " + dialer);
            }
        }
    }

    // Control API.
    std::string apiTag;
    if (const Json* api = optionalMember(document, "api", top)) {
        apiTag = requireString(*api, "tag", "api");
        if (apiTag.empty()) {
            throw ConfigError("api.tag: empty");
        }
        if (const Json* services = optionalMember(*api, "services", "api")) {
            for (const std::string& service : stringOrList(*services, "api.services")) {
                if (!contains(apiServices, service)) {
                    throw ConfigError("api.services: unknown service: " + service);
                }
                result.apiServices.push_back(service);
            }
        }
    }

    bool hasObservatory = false;
    if (const Json* observatory = optionalMember(document, "observatory", top)) {
        hasObservatory = true;
        if (const Json* selector = optionalMember(*observatory, "subjectSelector", "observatory")) {
            if (!selector->is_array()) {
                throw ConfigError("observatory.subjectSelector: expected an array");
            }
            stringOrList(*selector, "observatory.subjectSelector");
        }
        optionalString(*observatory, "probeURL", "observatory");
        if (const auto interval = optionalString(*observatory, "probeInterval", "observatory");
            interval && !isDuration(*interval)) {
            throw ConfigError("observatory.probeInterval: invalid duration: " + *interval);
        }
        optionalBool(*observatory, "enableConcurrency", "observatory");
    }

    // Routing.
    std::set<std::string> apiInbounds;
    if (const Json* routing = optionalMember(document, "routing", top)) {
        optionalChoice(*routing, "domainStrategy", {"AsIs", "IPIfNonMatch", "IPOnDemand"},
                       "routing");
        std::set<std::string> balancerTags;
        if (const Json* balancers = optionalMember(*routing, "balancers", "routing")) {
            if (!balancers->is_array()) {
                throw ConfigError("routing.balancers: expected an array");
            }
            for (size_t i = 0; i < balancers->size(); ++i) {
                const std::string where = at("routing.balancers", i);
                const std::string tag = requireString((*balancers)[i], "tag", where);
                if (tag.empty() || !balancerTags.insert(tag).second) {
                    throw ConfigError(at(where, "tag") + ": empty or repeated balancer tag");
                }
                result.balancerTags.push_back(tag);
                const Json& selector = requireArray((*balancers)[i], "selector", where);
                std::vector<std::string> selectorTags = stringOrList(selector, at(where, "selector"));
                if (selectorTags.empty()) {
                    throw ConfigError(at(where, "selector") + ": empty selector list");
                }
                result.balancerSelectors.push_back(std::move(selectorTags));
                if (const auto fallback = optionalString((*balancers)[i], "fallbackTag", where);
                    fallback && !outboundTags.count(*fallback)) {
                    throw ConfigError(at(where, "fallbackTag") + ": no outbound tagged " + *fallback);
                }
                if (const Json* strategy = optionalMember((*balancers)[i], "strategy", where)) {
                    const auto type =
                        optionalChoice(*strategy, "type",
                                       {"random", "roundRobin", "leastPing", "leastLoad"},
                                       at(where, "strategy"));
                    if (type == "leastPing" && !hasObservatory) {
                        throw ConfigError(at(where, "strategy") +
                                          ": leastPing needs an observatory");
                    }
                }
            }
        }
        if (const Json* rules = optionalMember(*routing, "rules", "routing")) {
            if (!rules->is_array()) {
                throw ConfigError("routing.rules: expected an array");
            }
            for (size_t i = 0; i < rules->size(); ++i) {
                const Json& rule = (*rules)[i];
                const std::string where = at("routing.rules", i);
                optionalChoice(rule, "type", {"field"}, where);
                const std::string outbound = optionalString(rule, "outboundTag", where).value_or("");
                const std::string balancer = optionalString(rule, "balancerTag", where).value_or("");
                if (outbound.empty() && balancer.empty()) {
                    throw ConfigError(where +
                                      ": neither outboundTag nor balancerTag is specified in "
                                      "routing rule");
                }
                if (outbound.empty() && !balancerTags.count(balancer)) {
                    throw ConfigError(at(where, "balancerTag") + ": balancer " + balancer +
                                      " not found");
                }
                if (!outbound.empty() && !outboundTags.count(outbound) && outbound != apiTag) {
                    throw ConfigError(at(where, "outboundTag") + ": no outbound tagged " +
                                      outbound);
                }
                std::vector<std::string> inboundTagsOfRule;
                if (const Json* tags = optionalMember(rule, "inboundTag", where)) {
                    inboundTagsOfRule = stringOrList(*tags, at(where, "inboundTag"));
                    for (const std::string& tag : inboundTagsOfRule) {
                        if (!inboundTags.count(tag)) {
                            throw ConfigError(at(where, "inboundTag") + ": no inbound tagged " +
                                              tag);
                        }
                    }
                }
                if (const Json* network = optionalMember(rule, "network", where)) {
                    for (const std::string& value : stringOrList(*network, at(where, "network"))) {
                        for (const QString& part : QString::fromStdString(value).split(',')) {
                            const QString name = part.trimmed();
                            if (name != "tcp" && name != "udp") {
                                throw ConfigError(at(where, "network") + ": unknown network: " +
                                                  name.toStdString());
                            }
                        }
                    }
                }
                if (const Json* protocols = optionalMember(rule, "protocol", where)) {
                    stringOrList(*protocols, at(where, "protocol"));
                }
                if (const Json* port = optionalMember(rule, "port", where);
                    port && !port->is_number_integer() && !port->is_string()) {
                    throw ConfigError(at(where, "port") + ": expected a port or a port list");
                }
                optionalString(rule, "ruleTag", where);
                if (!apiTag.empty() && outbound == apiTag) {
                    apiInbounds.insert(inboundTagsOfRule.begin(), inboundTagsOfRule.end());
                }
            }
        }
    }

    if (!apiTag.empty() && apiInbounds.empty()) {
        throw ConfigError("api: no routing rule sends an inbound to the api tag \"" + apiTag +
                          "\", so the control API would not be reachable");
    }
    for (XrayListener& listener : listeners) {
        listener.api = apiInbounds.count(listener.tag) > 0;
    }
    result.listeners = std::move(listeners);
    return result;
}

}  // namespace standin
