#include "vpn_key.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <QByteArray>

#include "channels.h"
#include "link_uri.h"
#include "utf8_text.h"

using nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

QString toQString(const std::string& text) {
    return utf8ToQString(text);
}

// UTF-8 of TEXT, copied directly when it is ASCII, as stored texts almost always are.
std::string toUtf8(const QString& text) {
    std::string utf8(std::size_t(text.size()), '\0');
    const QChar* source = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (source[i].unicode() >= 0x80) {
            return text.toStdString();
        }
        utf8[std::size_t(i)] = char(source[i].unicode());
    }
    return utf8;
}

ordered_json toJsonString(const QString& text) {
    return toUtf8(text);
}

ordered_json toJsonString(const std::optional<QString>& text) {
    return text ? ordered_json(toUtf8(*text)) : ordered_json(nullptr);
}

ordered_json toJsonArray(const QStringList& list) {
    ordered_json array = ordered_json::array();
    array.get_ref<ordered_json::array_t&>().reserve(std::size_t(list.size()));
    for (const QString& item : list) {
        array.push_back(toUtf8(item));
    }
    return array;
}

// Builds an object in the stored member order. Members are appended without the library's
// check for an existing name (a scan per member); every name here is written once.
class ObjectBuilder {
public:
    explicit ObjectBuilder(std::size_t size) { members().reserve(size); }
    ObjectBuilder& add(const char* name, ordered_json value) {
        members().emplace_back(name, std::move(value));
        return *this;
    }
    ordered_json take() { return std::move(_json); }

private:
    ordered_json::object_t& members() { return _json.get_ref<ordered_json::object_t&>(); }
    ordered_json _json = ordered_json::object();
};

// The member NAME, or nullptr when it is missing or null.
const ordered_json* present(const ordered_json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

[[noreturn]] void wrongType(const char* name, const char* expected) {
    throw std::runtime_error(std::string("member \"") + name + "\" must be " + expected);
}

QString requiredString(const ordered_json& object, const char* name) {
    const ordered_json* value = present(object, name);
    if (!value || !value->is_string()) {
        wrongType(name, "a string");
    }
    return toQString(value->get_ref<const std::string&>());
}

// Missing or null gives none; another type than string throws.
std::optional<QString> optionalString(const ordered_json& object, const char* name) {
    const ordered_json* value = present(object, name);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(name, "a string or null");
    }
    return toQString(value->get_ref<const std::string&>());
}

bool isInt(const ordered_json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max());
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        return number >= std::numeric_limits<int>::min() &&
               number <= std::numeric_limits<int>::max();
    }
    return false;
}

std::optional<int> optionalInt(const ordered_json& object, const char* name) {
    const ordered_json* value = present(object, name);
    if (!value) {
        return std::nullopt;
    }
    if (!isInt(*value)) {
        wrongType(name, "an integer or null");
    }
    return value->get<int>();
}

// A member as message text: strings as they are, null or missing as "null", others as JSON.
QString textOf(const ordered_json& object, const char* name) {
    const ordered_json* value = present(object, name);
    if (!value) {
        return u"null"_s;
    }
    return value->is_string() ? toQString(value->get_ref<const std::string&>())
                              : toQString(value->dump());
}

// The stored endpoint as message text, without the user id.
QString redactedJson(const ordered_json& object) {
    if (!object.is_object()) {
        return withoutUserParts(toQString(object.dump()));
    }
    ordered_json copy = object;
    copy.erase("uuid");
    const auto link = copy.find("staticLink");
    if (link != copy.end() && link->is_string()) {
        *link = VlessStaticNew::redactedLink(toQString(link->get<std::string>())).toStdString();
    }
    return withoutUserParts(toQString(copy.dump()));
}

// The "sni" query parameter of a stored link, else the first "sni=" run of the whole link
// taken as it stands.
std::optional<QString> sniFromLink(const QString& link) {
    try {
        const qsizetype hash = link.indexOf(u'#');
        const LinkUri uri = LinkUri::parse(QStringView(link).left(hash < 0 ? link.size() : hash));
        if (auto sni = uri.query("sni"_L1); sni && !sni->isEmpty()) {
            return sni;
        }
    } catch (const std::invalid_argument&) {
        // Not a URI: only the plain text search below can help.
    }
    qsizetype from = 0;
    while ((from = link.indexOf("sni="_L1, from)) >= 0) {
        const qsizetype start = from + 4;
        qsizetype end = start;
        while (end < link.size() && link[end] != u'&' && link[end] != u'#') {
            ++end;
        }
        if (end > start) {
            return link.mid(start, end - start);
        }
        from = start;
    }
    return std::nullopt;
}

template <typename Params>
std::optional<Params> optionalParams(const ordered_json& object, const char* name) {
    const ordered_json* value = present(object, name);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        wrongType(name, "an object or null");
    }
    return Params::fromJson(*value);
}

}  // namespace

// ---- parameter records ----------------------------------------------------------------

ordered_json XhttpParams::toJson() const {
    return ObjectBuilder(2).add("mode", toJsonString(mode)).add("path", toJsonString(path)).take();
}

std::optional<XhttpParams> XhttpParams::fromJson(const ordered_json& json) {
    const ordered_json* mode = present(json, "mode");
    const ordered_json* path = present(json, "path");
    if (!mode || !path || !mode->is_string() || !path->is_string()) {
        return std::nullopt;
    }
    return XhttpParams{toQString(mode->get_ref<const std::string&>()),
                       toQString(path->get_ref<const std::string&>())};
}

ordered_json WsParams::toJson() const {
    return ObjectBuilder(2).add("path", toJsonString(path)).add("host", toJsonString(host)).take();
}

std::optional<WsParams> WsParams::fromJson(const ordered_json& json) {
    WsParams params;
    if (const ordered_json* path = present(json, "path")) {
        if (!path->is_string()) {
            return std::nullopt;
        }
        params.path = toQString(path->get_ref<const std::string&>());
    }
    if (const ordered_json* host = present(json, "host")) {
        if (!host->is_string()) {
            return std::nullopt;
        }
        params.host = toQString(host->get_ref<const std::string&>());
    }
    return params;
}

ordered_json FragmentParams::toJson() const {
    return ObjectBuilder(3)
        .add("packets", toJsonString(packets))
        .add("lenght", toJsonString(length))
        .add("interval", toJsonString(interval))
        .take();
}

std::optional<FragmentParams> FragmentParams::fromJson(const ordered_json& json) {
    const ordered_json* packets = present(json, "packets");
    const ordered_json* length = present(json, "lenght");
    const ordered_json* interval = present(json, "interval");
    if (!packets || !length || !interval || !packets->is_string() || !length->is_string() ||
        !interval->is_string()) {
        return std::nullopt;
    }
    return FragmentParams{toQString(packets->get_ref<const std::string&>()),
                          toQString(length->get_ref<const std::string&>()),
                          toQString(interval->get_ref<const std::string&>())};
}

// ---- endpoint ---------------------------------------------------------------------------

ordered_json VlessStaticNew::toJson() const {
    return ObjectBuilder(20)
        .add("staticLink", toJsonString(staticLink))
        .add("tag", toJsonString(tag))
        .add("title", toJsonString(title))
        .add("location",
             location ? toJsonString(VlessLocations::location(*location)) : ordered_json(nullptr))
        .add("address", toJsonString(address))
        .add("port", port)
        .add("uuid", toJsonString(uuid))
        .add("sni", toJsonString(sni))
        .add("security", toJsonString(security))
        .add("publicKey", toJsonString(publicKey))
        .add("shortId", toJsonString(shortId))
        .add("fingerprint", toJsonString(fingerprint))
        .add("flow", toJsonString(flow))
        .add("type", toJsonString(type))
        .add("xhttpParams", xhttpParams ? xhttpParams->toJson() : ordered_json(nullptr))
        .add("wsParams", wsParams ? wsParams->toJson() : ordered_json(nullptr))
        .add("alpn", alpn ? toJsonArray(*alpn) : ordered_json(nullptr))
        .add("fragmentParams", fragmentParams ? fragmentParams->toJson() : ordered_json(nullptr))
        .add("muxConcurrency",
             muxConcurrency ? ordered_json(*muxConcurrency) : ordered_json(nullptr))
        .add("tags", toJsonArray(tags))
        .take();
}

std::optional<VlessStaticNew> VlessStaticNew::fromJson(const ordered_json& json) {
    KORVA_CONSOLE() << "test json: "_L1 + redactedJson(json);
    try {
        // A stored entry without SNI is repaired from its link, else from its address.
        std::optional<QString> sni = optionalString(json, "sni");
        if (!sni || sni->isEmpty()) {
            if (const auto link = optionalString(json, "staticLink")) {
                sni = sniFromLink(*link);
            }
        }
        if (!sni || sni->isEmpty()) {
            sni = optionalString(json, "address");
            KORVA_CONSOLE()
                << "VlessStaticNew.fromJson: sni not found in saved key, using address ("_L1 +
                       sni.value_or(u"null"_s) + ") as fallback. json="_L1 + redactedJson(json);
        }
        if (!sni || sni->isEmpty()) {
            KORVA_CONSOLE()
                << "VlessStaticNew.fromJson: sni and address both missing, skipping. json="_L1 +
                       redactedJson(json);
            return std::nullopt;
        }

        VlessStaticNew endpoint;
        endpoint.sni = *sni;
        if (const ordered_json* location = present(json, "location");
            location && location->is_string()) {
            endpoint.location =
                VlessLocations::fromLocation(toQString(location->get_ref<const std::string&>()));
        }
        endpoint.security = optionalString(json, "security").value_or(u"reality"_s);
        endpoint.publicKey = optionalString(json, "publicKey");
        endpoint.shortId = optionalString(json, "shortId");
        if (endpoint.security == "reality"_L1) {
            const auto dropBlank = [&json](const char* what, const std::optional<QString>& value) {
                KORVA_CONSOLE() << withoutUserParts(
                    u"VlessStaticNew.fromJson: reality key dropped — blank "_s +
                    QLatin1StringView(what) + " (value=\""_L1 + value.value_or(u"null"_s) +
                    "\"). tag="_L1 + textOf(json, "tag") + " title="_L1 + textOf(json, "title"));
            };
            if (isBlankParam(endpoint.publicKey)) {
                dropBlank("publicKey", endpoint.publicKey);
                return std::nullopt;
            }
            if (isBlankParam(endpoint.shortId)) {
                dropBlank("shortId", endpoint.shortId);
                return std::nullopt;
            }
        }

        if (const ordered_json* alpn = present(json, "alpn"); alpn && alpn->is_array()) {
            QStringList names;
            names.reserve(qsizetype(alpn->size()));
            for (const ordered_json& item : *alpn) {
                names.append(item.is_string() ? toQString(item.get_ref<const std::string&>())
                                              : toQString(item.dump()));
            }
            endpoint.alpn = std::move(names);
        }

        endpoint.staticLink = requiredString(json, "staticLink");
        endpoint.tag = requiredString(json, "tag");
        endpoint.title = requiredString(json, "title");
        endpoint.address = requiredString(json, "address");
        endpoint.uuid = requiredString(json, "uuid");
        endpoint.fingerprint = requiredString(json, "fingerprint");
        endpoint.type = requiredString(json, "type");
        const ordered_json* port = present(json, "port");
        if (!port || !isInt(*port)) {
            wrongType("port", "an integer");
        }
        endpoint.port = port->get<int>();
        endpoint.flow = optionalString(json, "flow");
        endpoint.muxConcurrency = optionalInt(json, "muxConcurrency");
        if (const ordered_json* tags = present(json, "tags")) {
            if (!tags->is_array()) {
                wrongType("tags", "an array of strings");
            }
            endpoint.tags.reserve(qsizetype(tags->size()));
            for (const ordered_json& item : *tags) {
                if (!item.is_string()) {
                    wrongType("tags", "an array of strings");
                }
                endpoint.tags.append(toQString(item.get_ref<const std::string&>()));
            }
        }

        endpoint.xhttpParams = optionalParams<XhttpParams>(json, "xhttpParams");
        endpoint.wsParams = optionalParams<WsParams>(json, "wsParams");
        endpoint.fragmentParams = optionalParams<FragmentParams>(json, "fragmentParams");
        return endpoint;
    } catch (const std::exception& error) {
        KORVA_CONSOLE() << "VlessStaticNew.fromJson: error="_L1 + QString::fromUtf8(error.what()) +
                               ", json="_L1 + redactedJson(json);
        return std::nullopt;
    }
}

bool VlessStaticNew::isBlankParam(const std::optional<QString>& value) {
    if (!value) {
        return true;
    }
    const QStringView trimmed = QStringView(*value).trimmed();
    return trimmed.isEmpty() || trimmed.compare(u"none", Qt::CaseInsensitive) == 0 ||
           trimmed.compare(u"null", Qt::CaseInsensitive) == 0;
}

bool VlessStaticNew::hasTag(const QString& name) const {
    const QString wanted = name.trimmed().toLower();
    if (wanted.isEmpty()) {
        return false;
    }
    for (const QString& tag : tags) {
        if (tag.trimmed().toLower().contains(wanted)) {
            return true;
        }
    }
    return false;
}

QString VlessStaticNew::redactedLink(QStringView link) {
    const auto [start, length] = userPartSpan(link);
    if (start < 0) {
        return withoutUserParts(link);
    }
    QString redacted;
    redacted.reserve(link.size() - length);
    redacted += link.left(start);
    redacted += link.mid(start + length);
    // A fragment may quote further links.
    return withoutUserParts(redacted);
}

// ---- key --------------------------------------------------------------------------------

QString VpnKeyNew::redactedTitle(QStringView title) {
    return withoutUserParts(title);
}

ordered_json VpnKeyNew::toJson() const {
    ordered_json statics = ordered_json::array();
    statics.get_ref<ordered_json::array_t&>().reserve(std::size_t(vlessStatics.size()));
    for (const VlessStaticNew& endpoint : vlessStatics) {
        statics.push_back(endpoint.toJson());
    }
    return ObjectBuilder(4)
        .add("id", toJsonString(id))
        .add("title", toJsonString(title))
        .add("subscriptionLink", toJsonString(subscriptionLink))
        .add("vlessStatics", std::move(statics))
        .take();
}

std::optional<VpnKeyNew> VpnKeyNew::fromJson(const ordered_json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    const QString shownTitle = redactedTitle(textOf(json, "title"));
    const ordered_json* statics = present(json, "vlessStatics");
    const std::size_t total = statics && statics->is_array() ? statics->size() : 0;
    KORVA_CONSOLE() << "=== VpnKey \""_L1 + shownTitle + "\" loading ("_L1 +
                           QString::number(total) + " statics) ==="_L1;
    try {
        VpnKeyNew key;
        if (statics) {
            if (!statics->is_array()) {
                wrongType("vlessStatics", "an array");
            }
            key.vlessStatics.reserve(qsizetype(statics->size()));
            for (const ordered_json& item : *statics) {
                if (!item.is_object()) {
                    wrongType("vlessStatics", "an array of objects");
                }
                if (auto endpoint = VlessStaticNew::fromJson(item)) {
                    key.vlessStatics.append(std::move(*endpoint));
                }
            }
        }
        KORVA_CONSOLE() << "=== VpnKey \""_L1 + shownTitle + "\" loaded: "_L1 +
                               QString::number(key.vlessStatics.size()) + " statics kept ==="_L1;
        key.id = requiredString(json, "id");
        key.title = requiredString(json, "title");
        key.subscriptionLink = optionalString(json, "subscriptionLink");
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString VpnKeyNew::collectVlessStaticsToBase64() const {
    QStringList links;
    links.reserve(vlessStatics.size());
    for (const VlessStaticNew& endpoint : vlessStatics) {
        links.append(endpoint.staticLink);
    }
    return QString::fromLatin1(links.join(u'\n').toUtf8().toBase64());
}

// ---- legacy key -------------------------------------------------------------------------

VpnKey VpnKey::fromJson(const ordered_json& json) {
    if (!json.is_object()) {
        throw std::runtime_error("a legacy key must be a JSON object");
    }
    const auto lenient = [&json](const char* name) -> std::optional<QString> {
        const ordered_json* value = present(json, name);
        if (!value || !value->is_string()) {
            return std::nullopt;
        }
        return toQString(value->get_ref<const std::string&>());
    };
    VpnKey key;
    key.title = requiredString(json, "title");
    key.access = requiredString(json, "access");
    key.id = lenient("id");
    key.initIsAuto = lenient("initIsAuto");
    key.sni = lenient("sni");
    key.base64 = lenient("base64");
    key.lastLocationWin = lenient("lastLocationWin");
    return key;
}
