#include "get_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QRandomGenerator>
#include <QSet>
#include <QStringBuilder>

#include "app_config.h"
#include "log.h"
#include "log_lines.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

// The tag of the DNS module's own queries. The core routes them like any connection; the
// first rule sends them through the balancer, so that no lookup leaves outside the tunnel
// (but the servers' own names, which a server of their own resolves unrouted).
const char* const dnsTag = "dns-in";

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
    // ASCII, every real name, is compared without a lower-cased copy; anything else is
    // lower-cased first and compared exactly, as the core does.
    const bool ascii = QtPrivate::isAscii(fingerprint);
    const QString lowered = ascii ? QString() : fingerprint.toLower();
    const QStringView name = ascii ? QStringView(fingerprint) : QStringView(lowered);
    const Qt::CaseSensitivity cs = ascii ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const auto is = [name, cs](QLatin1StringView known) { return name.compare(known, cs) == 0; };
    if (reality && (is(QLatin1String("unsafe")) || is(QLatin1String("hellogolang")))) {
        return false;
    }
    return fingerprints.contains(name, cs) ||
           (name.startsWith(QLatin1String("hello"), cs) && name.size() > 5);
}

bool isAsciiAlphanumeric(char16_t u)
{
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool isHexDigit(char16_t u)
{
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// A REALITY public key as the core reads it: 32 bytes in unpadded base64url, 43 characters.
// The core's user id: a UUID, canonical (8-4-4-4-12 hexadecimal digits) or its 32 digits
// without dashes; or a text of 1 to 30 bytes, which the core maps to a UUID of its own.
bool isUserIdForm(const QString& id)
{
    const QByteArray bytes = id.toUtf8();
    if (!bytes.isEmpty() && bytes.size() <= 30) {
        return true;
    }
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (bytes.size() == 32) {
        return std::all_of(bytes.begin(), bytes.end(), hex);
    }
    if (bytes.size() != 36) {
        return false;
    }
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? bytes[i] != '-' : !hex(bytes[i])) {
            return false;
        }
    }
    return true;
}

bool isPublicKeyForm(QStringView key)
{
    return key.size() == 43 && std::all_of(key.begin(), key.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return isAsciiAlphanumeric(u) || u == '_' || u == '-';
           });
}

// A REALITY short id: an even number of up to 16 hexadecimal digits.
bool isShortIdForm(QStringView id)
{
    return !id.isEmpty() && id.size() <= 16 && id.size() % 2 == 0 &&
           std::all_of(id.begin(), id.end(), [](QChar c) { return isHexDigit(c.unicode()); });
}

// A whole number from 0 to 2^31 - 1 written in decimal digits only.
std::optional<int> fragmentNumber(QStringView digits)
{
    const auto decimal = [](QChar c) { return c >= u'0' && c <= u'9'; };
    if (digits.isEmpty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), decimal)) {
        return std::nullopt;
    }
    const qint64 value = digits.toLongLong();
    return value <= std::numeric_limits<int>::max() ? std::optional<int>(int(value)) : std::nullopt;
}

// "N" or "N-M" as the core reads a fragmentation range: the smaller end first.
std::optional<std::pair<int, int>> fragmentRange(const QString& text)
{
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    const auto low = fragmentNumber(dash < 0 ? QStringView(text) : QStringView(text).left(dash));
    const auto high = dash < 0 ? low : fragmentNumber(QStringView(text).mid(dash + 1));
    if (!low || !high) {
        return std::nullopt;
    }
    return std::minmax(*low, *high);
}

// Empty when the core takes these fragmentation settings in a freedom outbound, otherwise
// why not. The core refuses the whole document for a value it cannot read, and reads a
// negative or oversized number as a huge one: both are left out here.
QString fragmentProblem(const FragmentParams& params)
{
    const bool helloOrAll =
        params.packets.isEmpty() ||
        params.packets.compare(QLatin1String("tlshello"), Qt::CaseInsensitive) == 0;
    if (!helloOrAll) {
        // A packet range counts from 1; its first number is taken as written.
        const qsizetype dash = params.packets.indexOf(QLatin1Char('-'));
        const auto first = fragmentNumber(dash < 0 ? QStringView(params.packets)
                                                   : QStringView(params.packets).left(dash));
        if (!fragmentRange(params.packets) || !first || *first == 0) {
            return QStringLiteral("packets \"%1\" not \"tlshello\", empty or a range from 1")
                .arg(params.packets);
        }
    }
    const auto length = fragmentRange(params.length);
    if (!length || length->first == 0) {
        return QStringLiteral("length \"%1\" not a range from 1").arg(params.length);
    }
    if (!params.interval.isEmpty() && !fragmentRange(params.interval)) {
        return QStringLiteral("interval \"%1\" not empty or a range").arg(params.interval);
    }
    return QString();
}

// Go's IPv4 form: four decimal fields of at most 255, without leading zeros.
bool isIpv4Text(QStringView text)
{
    const auto fields = text.split(u'.');
    if (fields.size() != 4) {
        return false;
    }
    const auto decimal = [](QChar c) { return c >= u'0' && c <= u'9'; };
    for (const QStringView field : fields) {
        if (field.isEmpty() || field.size() > 3 || (field.size() > 1 && field[0] == u'0') ||
            !std::all_of(field.begin(), field.end(), decimal) || field.toInt() > 255) {
            return false;
        }
    }
    return true;
}

// Go's IPv6 form: eight groups of up to four hexadecimal digits, one "::" standing for
// at least one zero group, the last two groups optionally as an IPv4 address; no zone.
bool isIpv6Text(QStringView text)
{
    int groups = 0;
    bool elided = false;
    qsizetype i = 0;
    if (text.startsWith(u"::")) {
        elided = true;
        i = 2;
    }
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && text[end] != u':') {
            ++end;
        }
        const QStringView group = text.mid(i, end - i);
        if (group.contains(u'.')) {
            // An embedded IPv4 address ends the text and counts as two groups.
            if (end != text.size() || !isIpv4Text(group)) {
                return false;
            }
            groups += 2;
            break;
        }
        const auto hex = [](QChar c) { return isHexDigit(c.unicode()); };
        if (group.isEmpty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), hex)) {
            return false;
        }
        ++groups;
        if (end == text.size()) {
            break;
        }
        if (end + 1 == text.size()) {
            return false;  // a single trailing colon
        }
        if (text[end + 1] == u':') {
            if (elided) {
                return false;
            }
            elided = true;
            end += 1;
            if (end + 1 == text.size()) {
                break;  // "::" at the end
            }
        }
        i = end + 1;
    }
    return elided ? groups < 8 : groups == 8;
}

// The name the core looks up to reach an endpoint's server, or nothing when the address
// is an IP address. The core drops brackets around the address, blanks at its ends and one
// final dot, and takes what Go reads as an IP address as one.
std::optional<QString> serverName(const QString& address)
{
    QStringView name(address);
    if (name.size() >= 2 && name.front() == u'[' && name.back() == u']') {
        name = name.mid(1, name.size() - 2);
    }
    name = name.trimmed();
    if (name.contains(u':') ? isIpv6Text(name) : isIpv4Text(name)) {
        return std::nullopt;
    }
    if (name.endsWith(u'.')) {
        name.chop(1);
    }
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name.toString());
}

// The core's balancer and observatory select outbounds by tag prefix.
bool selectedByAny(const QString& tag, const std::vector<QString>& prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&tag](const QString& prefix) { return tag.startsWith(prefix); });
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

// Compact JSON text written member by member straight into the resulting string, in the
// order the calls come: the same text ordered_json's dump() gives for the same members,
// without a document in between. Strings are escaped as dump() escapes them.
class JsonText {
public:
    explicit JsonText(qsizetype expectedSize) { _out.resize(expectedSize); }

    JsonText& beginObject() { return open(u'{'); }
    JsonText& endObject() { return close(u'}'); }
    JsonText& beginArray() { return open(u'['); }
    JsonText& endArray() { return close(u']'); }
    /// NAME is one of the document's fixed member names, which need no escaping.
    JsonText& key(std::string_view name)
    {
        char16_t* p = room(qsizetype(name.size()) + 4);
        if (_needComma) {
            *p++ = u',';
        }
        *p++ = u'"';
        p = std::copy(name.begin(), name.end(), p);
        *p++ = u'"';
        *p++ = u':';
        _used = p - begin();
        _needComma = false;
        return *this;
    }
    JsonText& value(const char* text)
    {
        // The document's own ASCII words.
        const std::string_view view(text);
        char16_t* p = startString(qsizetype(view.size()));
        for (const char c : view) {
            p = escaped(p, char16_t(c));
        }
        return endString(p);
    }
    JsonText& value(const QString& text)
    {
        const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
        const qsizetype size = text.size();
        char16_t* p = startString(size);
        // Plain ASCII, nearly all of the document, is copied as it stands.
        const qsizetype plain = plainJsonPrefix(text);
        p = std::copy(units, units + plain, p);
        for (qsizetype i = plain; i < size; ++i) {
            const char16_t unit = units[i];
            if (unit < 0x80) {
                p = escaped(p, unit);
            } else if (!QChar::isSurrogate(unit)) {
                *p++ = unit;
            } else if (QChar::isHighSurrogate(unit) && i + 1 < size &&
                       QChar::isLowSurrogate(units[i + 1])) {
                *p++ = unit;
                *p++ = units[++i];
            } else {
                *p++ = u'?';  // a lone half, as the UTF-8 the library writes has it
            }
        }
        return endString(p);
    }
    JsonText& value(int number)
    {
        char digits[16];
        const char* end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
        return raw(std::string_view(digits, std::size_t(end - digits)));
    }
    JsonText& value(bool flag) { return raw(flag ? "true" : "false"); }
    /// A small fixed part of the document, given as a value.
    JsonText& value(const ordered_json& part)
    {
        const QString text = QString::fromStdString(part.dump());
        char16_t* p = room(text.size() + 1);
        if (_needComma) {
            *p++ = u',';
        }
        const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
        return done(std::copy(units, units + text.size(), p));
    }
    template<typename T>
    JsonText& member(std::string_view name, const T& content)
    {
        return key(name).value(content);
    }
    JsonText& stringArray(const std::vector<QString>& items)
    {
        beginArray();
        for (const QString& item : items) {
            value(item);
        }
        return endArray();
    }

    QString take()
    {
        _out.truncate(_used);
        return std::move(_out);
    }

private:
    char16_t* begin() { return reinterpret_cast<char16_t*>(_out.data()); }
    // Room for SIZE more units: where they go.
    char16_t* room(qsizetype size)
    {
        if (_used + size > _out.size()) {
            _out.resize(std::max(_out.size() * 2, _used + size));
        }
        return begin() + _used;
    }
    JsonText& done(char16_t* end)
    {
        _used = end - begin();
        _needComma = true;
        return *this;
    }
    JsonText& open(char16_t bracket)
    {
        char16_t* p = room(2);
        if (_needComma) {
            *p++ = u',';
        }
        *p++ = bracket;
        _used = p - begin();
        _needComma = false;
        return *this;
    }
    JsonText& close(char16_t bracket)
    {
        char16_t* p = room(1);
        *p++ = bracket;
        return done(p);
    }
    JsonText& raw(std::string_view text)
    {
        char16_t* p = room(qsizetype(text.size()) + 1);
        if (_needComma) {
            *p++ = u',';
        }
        return done(std::copy(text.begin(), text.end(), p));
    }
    // Room for a string of SIZE units: at most six each (an escaped control character),
    // the quotes and a comma.
    char16_t* startString(qsizetype size)
    {
        char16_t* p = room(size * 6 + 3);
        if (_needComma) {
            *p++ = u',';
        }
        *p++ = u'"';
        return p;
    }
    JsonText& endString(char16_t* p)
    {
        *p++ = u'"';
        return done(p);
    }
    // One ASCII character inside a string, escaped as dump() does.
    static char16_t* escaped(char16_t* p, char16_t c)
    {
        static constexpr char hex[] = "0123456789abcdef";
        if (c >= 0x20 && c != u'"' && c != u'\\') {
            *p++ = c;
            return p;
        }
        *p++ = u'\\';
        switch (c) {
            case u'"': *p++ = u'"'; break;
            case u'\\': *p++ = u'\\'; break;
            case u'\b': *p++ = u'b'; break;
            case u'\f': *p++ = u'f'; break;
            case u'\n': *p++ = u'n'; break;
            case u'\r': *p++ = u'r'; break;
            case u'\t': *p++ = u't'; break;
            default:
                *p++ = u'u';
                *p++ = u'0';
                *p++ = u'0';
                *p++ = char16_t(hex[c >> 4]);
                *p++ = char16_t(hex[c & 0xF]);
        }
        return p;
    }

    QString _out;  // sized ahead; the first _used units are the text
    qsizetype _used = 0;
    bool _needComma = false;
};

// How the core resolves a server's name: with its own DNS module, IPv4 first (the TUN side
// carries IPv4 only), IPv6 when the name has no IPv4 address.
const char* const serverNameStrategy = "UseIPv4v6";

void writeStreamSettings(JsonText& out, const VlessStaticNew& endpoint, const QString& dialer,
                         bool namedServer)
{
    out.beginObject();
    out.member("network", endpoint.type).member("security", endpoint.security);
    if (endpoint.security == QLatin1String("reality")) {
        out.key("realitySettings").beginObject();
        out.member("fingerprint", endpoint.fingerprint).member("serverName", endpoint.sni);
        out.member("publicKey", endpoint.publicKey.value_or(QString()));
        out.member("shortId", endpoint.shortId.value_or(QString()));
        out.endObject();
    } else if (endpoint.security == QLatin1String("tls")) {
        out.key("tlsSettings").beginObject();
        out.member("allowInsecure", false).member("serverName", endpoint.sni);
        out.member("fingerprint", endpoint.fingerprint);
        // No list: no member. An empty list stays an empty array.
        if (endpoint.alpn) {
            out.key("alpn").beginArray();
            for (const QString& protocol : *endpoint.alpn) {
                out.value(protocol);
            }
            out.endArray();
        }
        out.endObject();
    }
    if (endpoint.type == QLatin1String("xhttp") && endpoint.xhttpParams) {
        out.key("xhttpSettings").beginObject();
        out.member("host", "").member("mode", endpoint.xhttpParams->mode);
        out.member("path", endpoint.xhttpParams->path);
        out.member("scMaxConcurrentPosts", 10).member("scMaxEachPostBytes", 1000000);
        out.member("scMinPostsIntervalMs", 30);
        out.endObject();
    } else if (endpoint.type == QLatin1String("ws") && endpoint.wsParams) {
        const WsParams& params = *endpoint.wsParams;
        out.key("wsSettings").beginObject();
        out.member("path", params.path.isEmpty() ? QStringLiteral("/") : params.path);
        out.key("headers").beginObject();
        out.member("Host", params.host.isEmpty() ? endpoint.sni : params.host);
        out.endObject();
        out.endObject();
    }
    if (!dialer.isEmpty() || namedServer) {
        out.key("sockopt").beginObject();
        if (!dialer.isEmpty()) {
            // The connection to the server is made by the fragmenting freedom outbound.
            out.member("dialerProxy", dialer);
        }
        if (namedServer) {
            // Left to the system resolver, the lookup would enter the tunnel in VPN mode
            // and wait for the tunnel it is meant to open.
            out.member("domainStrategy", serverNameStrategy);
        }
        out.endObject();
    }
    out.endObject();
}

void writeEndpointOutbound(JsonText& out, const VlessStaticNew& endpoint, const QString& dialer,
                           bool namedServer)
{
    out.beginObject();
    out.member("protocol", "vless").member("tag", endpoint.tag);
    out.key("settings").beginObject().key("vnext").beginArray().beginObject();
    out.member("address", endpoint.address).member("port", endpoint.port);
    out.key("users").beginArray().beginObject();
    out.member("id", endpoint.uuid);
    // A blank flow ("none", "null") is no flow: the core knows no flow of that name.
    out.member("flow", VlessStaticNew::isBlankParam(endpoint.flow) ? QString() : *endpoint.flow);
    out.member("encryption", "none");
    out.endObject().endArray();                 // users
    out.endObject().endArray().endObject();     // server, vnext, settings
    out.key("streamSettings");
    writeStreamSettings(out, endpoint, dialer, namedServer);
    if (endpoint.muxConcurrency) {
        out.key("mux").beginObject();
        out.member("enabled", true).member("concurrency", *endpoint.muxConcurrency);
        out.endObject();
    }
    out.endObject();
}

// A freedom outbound that fragments what the endpoint outbounds dialling through it send.
void writeFragmentDialer(JsonText& out, const QString& tag, const FragmentParams& params)
{
    out.beginObject();
    out.member("protocol", "freedom").member("tag", tag);
    out.key("settings").beginObject().key("fragment").beginObject();
    out.member("packets", params.packets).member("length", params.length);
    out.member("interval", params.interval);
    out.endObject().endObject();
    out.endObject();
}

ordered_json dnsServer(const char* address)
{
    return {{"address", address}, {"port", 53}, {"domains", ordered_json::array()}};
}

}  // namespace

QString GetConfig::_validateForXray(const VlessStaticNew& endpoint)
{
    const auto blank = &VlessStaticNew::isBlankText;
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
    // What the core takes as a user id; one it refuses stops the whole document.
    if (!isUserIdForm(endpoint.uuid)) {
        return QStringLiteral("malformed uuid (not a UUID with or without dashes, nor a text of 1 to 30 bytes)");
    }
    if (endpoint.port < 1 || endpoint.port > 65535) {
        return QStringLiteral("port %1 out of range (1 to 65535)").arg(endpoint.port);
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
        if (!isPublicKeyForm(*endpoint.publicKey)) {
            return QStringLiteral("reality with malformed publicKey (not a 32-byte key in "
                                  "base64url, 43 characters)");
        }
        if (!isShortIdForm(*endpoint.shortId)) {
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
    const ordered_json clientInbound = {
        {"listen", "127.0.0.1"},
        {"port", inboundPort},
        {"protocol", isProxyMode ? "http" : "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}},
        {"tag", "socks-in"},
    };
    const ordered_json apiInbound = {
        {"tag", "api-in"},
        {"listen", "127.0.0.1"},
        {"port", apiPort},
        {"protocol", "dokodemo-door"},
        {"settings", {{"address", "127.0.0.1"}}},
    };

    // The usable endpoints in the key's order, with the fragmenting dialer each goes through
    // and the name the core looks up to reach its server.
    struct Usable {
        const VlessStaticNew* endpoint;
        bool primary;
        QString dialer;
        std::optional<QString> name;
    };
    std::vector<Usable> usable;
    std::vector<QString> allTags;
    std::vector<QString> primaryTags;
    usable.reserve(std::size_t(key.vlessStatics.size()));
    allTags.reserve(std::size_t(key.vlessStatics.size()));
    // One log-file line per endpoint, written as one block; each line is put together in
    // one allocation.
    QStringList lines;
    lines.reserve(key.vlessStatics.size());
    for (const VlessStaticNew& endpoint : key.vlessStatics) {
        const QString reason = _validateForXray(endpoint);
        if (!reason.isEmpty()) {
            lines.append(QStringLiteral("xrayVless: skipping outbound tag=") % endpoint.tag %
                         QStringLiteral(" title=\"") % VpnKeyNew::redactedTitle(endpoint.title) %
                         QStringLiteral("\" address=") % endpoint.address %
                         QStringLiteral(" security=") % endpoint.security %
                         QStringLiteral(" type=") % endpoint.type % QStringLiteral(" — ") % reason);
            continue;
        }
        // The REALITY key material itself never reaches the log: only whether it is set.
        lines.append(QStringLiteral("xrayVless: building outbound tag=") % endpoint.tag %
                     QStringLiteral(" title=\"") % VpnKeyNew::redactedTitle(endpoint.title) %
                     QStringLiteral("\" address=") % endpoint.address % QLatin1Char(':') %
                     QString::number(endpoint.port) % QStringLiteral(" security=") %
                     endpoint.security % QStringLiteral(" type=") % endpoint.type %
                     QStringLiteral(" sni=") % endpoint.sni % QStringLiteral(" pbk=") %
                     setOrNull(endpoint.publicKey) % QStringLiteral(" sid=") %
                     setOrNull(endpoint.shortId));

        const bool primary = !endpoint.isPinOnly();
        allTags.push_back(endpoint.tag);
        if (primary) {
            primaryTags.push_back(endpoint.tag);
        }
        usable.push_back({&endpoint, primary, QString(), serverName(endpoint.address)});
    }

    // One fragmenting dialer for each distinct setting, tagged so that no endpoint tag is a
    // prefix of it: the balancer and the observatory must never take a way straight out.
    std::vector<std::pair<QString, const FragmentParams*>> dialers;
    for (Usable& entry : usable) {
        if (!entry.endpoint->fragmentParams) {
            continue;
        }
        const FragmentParams& params = *entry.endpoint->fragmentParams;
        const auto same = std::find_if(dialers.begin(), dialers.end(), [&](const auto& dialer) {
            return *dialer.second == params;
        });
        const QString tag = same != dialers.end()
                                ? same->first
                                : QStringLiteral("fragment-%1").arg(dialers.size() + 1);
        QString problem = fragmentProblem(params);
        if (problem.isEmpty() && selectedByAny(tag, allTags)) {
            problem = QStringLiteral("an endpoint tag is a prefix of the dialer tag ") + tag;
        }
        if (!problem.isEmpty()) {
            lines.append(QStringLiteral("xrayVless: fragment of outbound tag=") %
                         entry.endpoint->tag % QStringLiteral(" left out — ") % problem);
            continue;
        }
        if (same == dialers.end()) {
            dialers.emplace_back(tag, &params);
        }
        entry.dialer = tag;
    }
    LogLines::append(lines);

    // About 550 characters per outbound.
    JsonText out(2048 + key.vlessStatics.size() * 600);
    out.beginObject();
    out.member("keyID", key.id);
    out.member("log", ordered_json{{"loglevel", "warning"}});

    // The servers' own names are resolved by a server whose queries the core sends straight
    // out, not through routing: through the tunnel they would wait for the tunnel itself.
    // Only those names use it, and they use nothing else; every other lookup stays routed.
    // Plain DNS has no unrouted UDP form in the core: TCP ("tcp+local") it is.
    ordered_json serverNameRules = ordered_json::array();
    QSet<QString> listedNames;
    for (const bool primaryGroup : {true, false}) {  // the outbounds' order
        for (const Usable& entry : usable) {
            if (entry.primary == primaryGroup && entry.name &&
                !listedNames.contains(*entry.name)) {
                listedNames.insert(*entry.name);
                serverNameRules.push_back("full:" + text(*entry.name));
            }
        }
    }
    ordered_json servers = ordered_json::array();
    if (!serverNameRules.empty()) {
        servers.push_back({{"address", "tcp+local://1.1.1.1"},
                           {"domains", serverNameRules},
                           {"skipFallback", true}});
    }
    servers.push_back(dnsServer("1.1.1.1"));
    servers.push_back(dnsServer("8.8.8.8"));
    ordered_json dns = {
        {"servers", std::move(servers)}, {"queryStrategy", "UseIP"}, {"tag", dnsTag}};
    if (!serverNameRules.empty()) {
        // A server name whose direct lookup fails must not go on to the routed servers.
        dns["disableFallbackIfMatch"] = true;
    }
    out.member("dns", dns);
    out.key("inbounds").beginArray().value(clientInbound).value(apiInbound).endArray();

    // Primaries first, each group in the key's order: the core's first outbound is its
    // default, used whenever the balancer picks nothing, and must be one it may pick.
    out.key("outbounds").beginArray();
    for (const bool primaryGroup : {true, false}) {
        for (const Usable& entry : usable) {
            if (entry.primary == primaryGroup) {
                writeEndpointOutbound(out, *entry.endpoint, entry.dialer, entry.name.has_value());
            }
        }
    }
    for (const auto& [tag, params] : dialers) {
        writeFragmentDialer(out, tag, *params);
    }
    out.value(ordered_json{{"protocol", "dns"}, {"tag", "dns-out"}});
    out.endArray();

    out.member("api", ordered_json{{"tag", "api"},
                                   {"services", {"RoutingService", "ObservatoryService"}}});
    out.key("observatory").beginObject();
    out.key("subjectSelector").stringArray(allTags);
    out.member("probeURL", AppConfig::deployment().connectivityCheckUrl);
    out.member("probeInterval", "300s").member("enableConcurrency", true);
    out.endObject();
    out.member("routingSettings", ordered_json{{"enableStats", true}});

    // With no primary endpoint the balancer chooses among all of them rather than none.
    const std::vector<QString>& selector = primaryTags.empty() ? allTags : primaryTags;
    out.key("routing").beginObject();
    out.member("domainStrategy", "IPIfNonMatch");
    out.key("balancers").beginArray().beginObject();
    out.member("tag", GetConfig::balancerTag);
    out.key("selector").stringArray(selector);
    out.member("strategy", ordered_json{{"type", "leastPing"}});
    if (!selector.empty()) {
        // While no member is alive (before the first probe round, or all dead).
        out.member("fallbackTag", selector.front());
    }
    out.endObject().endArray();
    out.member("rules", ordered_json::array({
                            {{"inboundTag", {dnsTag}}, {"balancerTag", text(GetConfig::balancerTag)}},
                            {{"type", "field"},
                             {"port", 53},
                             {"network", "udp,tcp"},
                             {"outboundTag", "dns-out"}},
                            {{"type", "field"}, {"protocol", {"dns"}}, {"outboundTag", "dns-out"}},
                            {{"inboundTag", {"api-in"}}, {"outboundTag", "api"}},
                            {{"ruleTag", "mainrule"},
                             {"inboundTag", {"socks-in"}},
                             {"balancerTag", text(GetConfig::balancerTag)}},
                        }));
    out.endObject();
    out.endObject();
    return out.take();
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
