/*
 * Converts VPN keys and their VLESS endpoints between in-memory records and stored JSON, both as
 * Boost.JSON values and as nlohmann ordered_json, and reads the legacy key form. Writing goes
 * through one storeMembers template per record that lists the members in stored order.
 * StoredObject turns that list into a Boost.JSON object, while StoredText appends the same
 * document directly as compact text for listText. Reading goes the other way: members are looked
 * up with position hints, an endpoint's missing SNI is repaired, reality endpoints with blank keys
 * are dropped, and strings equal to the previous endpoint's reuse its data. Type errors throw
 * inside fromStored and end as a logged none, and every logged JSON first passes through the
 * redaction helpers.
 */
#include "vpn_key.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QByteArray>

#include "channels.h"
#include "link_uri.h"
#include "stored_json.h"
#include "stored_text.h"
#include "utf8_text.h"

namespace json = boost::json;
using nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Both overloads decode UTF-8 bytes through utf8ToQString; the second takes a Boost.JSON string's
// bytes in place.
QString toQString(std::string_view text) {
    return utf8ToQString(text);
}

QString toQString(const json::string& text) {
    return utf8ToQString(std::string_view(text.data(), text.size()));
}

// TEXT as a JSON string in STORAGE, copied directly when it is ASCII, as stored texts almost
// always are.
json::value jsonString(const QString& text, const json::storage_ptr& storage) {
    // Sizes the string at one byte per UTF-16 unit and fills it while every unit is below 0x80.
    // The first non-ASCII unit abandons that partial copy and encodes the whole text with toUtf8
    // instead, so "Zürich" (6 units) ends up as 7 bytes.
    json::string utf8(storage);
    utf8.resize(std::size_t(text.size()));
    const QChar* source = text.constData();
    char* target = utf8.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (source[i].unicode() >= 0x80) {
            const QByteArray encoded = text.toUtf8();
            return json::string(json::string_view(encoded.constData(), std::size_t(encoded.size())),
                                storage);
        }
        target[i] = char(source[i].unicode());
    }
    return utf8;
}

// TEXT as a quoted JSON string appended to OUT, the bytes Boost.JSON's serializer writes: ASCII
// text without characters to escape, as stored texts almost always are, is copied as it is.
void appendStoredString(std::string& out, const QString& text) {
    // Grows OUT by the text length plus two quotes on the guess of one byte per character. For
    // "ab", three bytes are added after the opening quote, making `"ab"`; the guess stands only
    // when copyPlainJsonPrefix reports the whole text copied.
    const std::size_t at = out.size();
    const auto size = std::size_t(text.size());
    out.resize(at + size + 2);
    char* target = out.data() + at;
    target[0] = '"';
    target[size + 1] = '"';
    if (copyPlainJsonPrefix(text, target + 1) == text.size()) {
        return;
    }
    // Otherwise the guessed bytes are cut away again, and appendJsonString writes the string from
    // its UTF-8 form, so OUT never keeps a half-written value.
    out.resize(at);
    const QByteArray utf8 = text.toUtf8();
    appendJsonString(out, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

// The stored members of each record in the stored order, written through a member sink: a
// Boost.JSON object (toStored) or compact JSON text (listText). One definition of the order
// keeps both forms the same document.

template <typename Members>
void storeMembers(Members& out, const XhttpParams& params) {
    out.text("mode", &params.mode);
    out.text("path", &params.path);
}

template <typename Members>
void storeMembers(Members& out, const WsParams& params) {
    out.text("path", &params.path);
    out.text("host", &params.host);
}

template <typename Members>
void storeMembers(Members& out, const FragmentParams& params) {
    out.text("packets", &params.packets);
    // The stored name is spelled "lenght", and FragmentParams::fromStored reads the same spelling;
    // changing only one side would leave stored fragment settings unreadable.
    out.text("lenght", &params.length);
    out.text("interval", &params.interval);
}

template <typename Members>
void storeMembers(Members& out, const VlessStaticNew& endpoint) {
    // present only skips the key search when a member sits at its hint position, so reordering
    // these calls costs lookups when reading, not correctness. The order does change the bytes
    // that listText and toStored produce.
    out.text("staticLink", &endpoint.staticLink);
    out.text("tag", &endpoint.tag);
    out.text("title", &endpoint.title);
    // The location is stored as its display name, e.g. "Hong Kong"; an endpoint without one stores
    // null.
    out.text("location",
             endpoint.location ? &VlessLocations::location(*endpoint.location) : nullptr);
    out.text("address", &endpoint.address);
    out.number("port", &endpoint.port);
    out.text("uuid", &endpoint.uuid);
    out.text("sni", &endpoint.sni);
    out.text("security", &endpoint.security);
    // Optional members go through orNull, and the sink stores null whenever the pointer it gets is
    // null.
    out.text("publicKey", orNull(endpoint.publicKey));
    out.text("shortId", orNull(endpoint.shortId));
    out.text("fingerprint", &endpoint.fingerprint);
    out.text("flow", orNull(endpoint.flow));
    out.text("type", &endpoint.type);
    out.object("xhttpParams", orNull(endpoint.xhttpParams));
    out.object("wsParams", orNull(endpoint.wsParams));
    out.list("alpn", orNull(endpoint.alpn));
    out.object("fragmentParams", orNull(endpoint.fragmentParams));
    out.number("muxConcurrency", orNull(endpoint.muxConcurrency));
    // tags is not optional, so it is always stored as an array, empty when there are no tags.
    out.list("tags", &endpoint.tags);
}

template <typename Members>
void storeMembers(Members& out, const VpnKeyNew& key) {
    // This order puts id, title, subscriptionLink and vlessStatics at positions 0 to 3, the hints
    // VpnKeyNew::fromStored passes when reading them back.
    out.text("id", &key.id);
    out.text("title", &key.title);
    out.text("subscriptionLink", orNull(key.subscriptionLink));
    out.objects("vlessStatics", key.vlessStatics);
}

// Members into a Boost.JSON object; a null pointer stores null.
class StoredObject {
public:
    // Twenty slots fit the endpoint record, which stores exactly 20 members; smaller records leave
    // the rest unused.
    explicit StoredObject(const json::storage_ptr& storage) : _object(storage) {
        _object.reserve(20);
    }

    // Every value is created in the object's own storage, so a whole nested record shares the
    // storage_ptr passed to of.
    void text(std::string_view name, const QString* value) {
        add(name, value ? jsonString(*value, storage()) : null());
    }
    void number(std::string_view name, const int* value) {
        add(name, value ? json::value(*value, storage()) : null());
    }
    void list(std::string_view name, const QStringList* value) {
        if (!value) {
            add(name, null());
            return;
        }
        json::array array(storage());
        array.reserve(std::size_t(value->size()));
        for (const QString& item : *value) {
            array.push_back(jsonString(item, storage()));
        }
        add(name, std::move(array));
    }
    template <typename Record>
    void object(std::string_view name, const Record* value) {
        // Nested records are built by a fresh StoredObject on the same storage, the same path the
        // top-level record takes.
        add(name, value ? of(*value, storage()) : null());
    }
    template <typename Record>
    void objects(std::string_view name, const QList<Record>& values) {
        json::array array(storage());
        array.reserve(std::size_t(values.size()));
        for (const Record& value : values) {
            array.push_back(of(value, storage()));
        }
        add(name, std::move(array));
    }

    // Runs storeMembers over a fresh sink and moves its object out as a json::value; all the
    // toStored methods end here.
    template <typename Record>
    static json::value of(const Record& record, const json::storage_ptr& storage) {
        StoredObject members(storage);
        storeMembers(members, record);
        return std::move(members._object);
    }

private:
    const json::storage_ptr& storage() const { return _object.storage(); }
    json::value null() const { return json::value(nullptr, storage()); }
    void add(std::string_view name, json::value value) {
        _object.emplace(json::string_view(name.data(), name.size()), std::move(value));
    }

    json::object _object;
};

// Members as compact JSON text appended to a string: the bytes Boost.JSON's serializer writes
// for the StoredObject of the same record.
class StoredText {
public:
    template <typename Record>
    static void append(std::string& out, const Record& record) {
        // Nested records call append again with a new sink, so each object gets its own _first
        // flag and commas restart inside it.
        StoredText members(out);
        out += '{';
        storeMembers(members, record);
        out += '}';
    }

    void text(std::string_view name, const QString* value) {
        open(name);
        value ? appendStoredString(_out, *value) : appendNull();
    }
    void number(std::string_view name, const int* value) {
        open(name);
        if (!value) {
            appendNull();
            return;
        }
        // Sixteen bytes cover any int, the longest being "-2147483648" at 11 characters.
        char digits[16];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), *value).ptr;
        _out.append(digits, std::size_t(end - digits));
    }
    void list(std::string_view name, const QStringList* value) {
        open(name);
        if (!value) {
            appendNull();
            return;
        }
        _out += '[';
        for (qsizetype i = 0; i < value->size(); ++i) {
            if (i > 0) {
                _out += ',';
            }
            appendStoredString(_out, (*value)[i]);
        }
        _out += ']';
    }
    template <typename Record>
    void object(std::string_view name, const Record* value) {
        open(name);
        value ? append(_out, *value) : appendNull();
    }
    template <typename Record>
    void objects(std::string_view name, const QList<Record>& values) {
        open(name);
        _out += '[';
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (i > 0) {
                _out += ',';
            }
            append(_out, values[i]);
        }
        _out += ']';
    }

private:
    explicit StoredText(std::string& out) : _out(out) {}

    // Writes a comma before every member but the first, then the quoted name and a colon: the
    // second member "path" adds `,"path":`. Names are copied unescaped, which the fixed ASCII
    // literals passed here allow.
    void open(std::string_view name) {
        if (!_first) {
            _out += ',';
        }
        _first = false;
        _out += '"';
        _out += name;
        _out += "\":";
    }
    void appendNull() { _out += "null"; }

    std::string& _out;
    bool _first = true;
};

// A value that is not an object reads as one without members.
const json::object& membersOf(const json::value& json) {
    // A single static empty object lets callers read a non-object exactly like an object without
    // members, with no allocation per call.
    static const json::object none;
    const json::object* object = json.if_object();
    return object ? *object : none;
}

// The member NAME, or nullptr when it is missing or null. Stored objects almost always hold
// their members in the stored order, so the member at HINT is tried before a lookup.
const json::value* present(const json::object& object, std::string_view name,
                           std::size_t hint = 0) {
    const json::value* value = nullptr;
    // With hint 3 on an object whose fourth key is "vlessStatics", the member is taken at once;
    // any other key at that spot, or a hint past the end, falls back to if_contains. Either way a
    // JSON null is reported as missing.
    if (hint < object.size() && (object.begin() + hint)->key() == name) {
        value = &(object.begin() + hint)->value();
    } else {
        value = object.if_contains(json::string_view(name.data(), name.size()));
    }
    return value && !value->is_null() ? value : nullptr;
}

// Throws, for example, `member "port" must be an integer`; the try blocks in the fromStored
// methods catch it.
[[noreturn]] void wrongType(const char* name, const char* expected) {
    throw std::runtime_error(std::string("member \"") + name + "\" must be " + expected);
}

// TEXT as a QString, or SHARED itself when it holds the same text.
QString sharedText(const json::string& text, const QString* shared) {
    // Passes the Boost.JSON bytes to the global sharedText without copying them.
    return ::sharedText(std::string_view(text.data(), text.size()), shared);
}

QString requiredString(const json::object& object, const char* name, std::size_t hint = 0,
                       const QString* shared = nullptr) {
    // A missing member, a JSON null and a value of another type all throw.
    const json::value* value = present(object, name, hint);
    if (!value || !value->is_string()) {
        wrongType(name, "a string");
    }
    return sharedText(value->get_string(), shared);
}

// Missing or null gives none; another type than string throws.
std::optional<QString> optionalString(const json::object& object, const char* name,
                                      std::size_t hint = 0, const QString* shared = nullptr) {
    const json::value* value = present(object, name, hint);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(name, "a string or null");
    }
    return sharedText(value->get_string(), shared);
}

// Only integers that fit in int pass, whether Boost.JSON holds them as int64 or uint64; 4294967296
// and any double such as 443.0 fail.
bool isInt(const json::value& value) {
    if (value.is_uint64()) {
        return value.get_uint64() <= std::uint64_t(std::numeric_limits<int>::max());
    }
    if (value.is_int64()) {
        const std::int64_t number = value.get_int64();
        return number >= std::numeric_limits<int>::min() &&
               number <= std::numeric_limits<int>::max();
    }
    return false;
}

// Valid only after isInt has accepted the value, which keeps both casts in range.
int intOf(const json::value& value) {
    return value.is_uint64() ? int(value.get_uint64()) : int(value.get_int64());
}

std::optional<int> optionalInt(const json::object& object, const char* name, std::size_t hint) {
    const json::value* value = present(object, name, hint);
    if (!value) {
        return std::nullopt;
    }
    if (!isInt(*value)) {
        wrongType(name, "an integer or null");
    }
    return intOf(*value);
}

// A JSON value as message text, printed as nlohmann's dump() prints it.
QString dumped(const json::value& value) {
    // Going through toNlohmann makes message text look the same as text logged from nlohmann
    // values.
    return toQString(toNlohmann(value).dump());
}

// A member as message text: strings as they are, null or missing as "null", others as JSON.
QString textOf(const json::object& object, const char* name) {
    // Uses hint 0, so for most members this is a plain key search.
    const json::value* value = present(object, name);
    if (!value) {
        return u"null"_s;
    }
    return value->is_string() ? toQString(value->get_string()) : dumped(*value);
}

// The stored endpoint as message text, without the user id.
QString redactedJson(const json::value& json) {
    // A non-object is dumped whole and only stripped by withoutUserParts. An object is rebuilt
    // member by member in an ordered_json, which keeps the stored order, with uuid left out and a
    // string staticLink cut down by redactedLink.
    const json::object* object = json.if_object();
    if (!object) {
        return withoutUserParts(dumped(json));
    }
    ordered_json copy = ordered_json::object();
    for (const json::key_value_pair& member : *object) {
        if (member.key() == "uuid") {
            continue;
        }
        if (member.key() == "staticLink" && member.value().is_string()) {
            copy["staticLink"] =
                VlessStaticNew::redactedLink(toQString(member.value().get_string())).toStdString();
        } else {
            copy[std::string(member.key())] = toNlohmann(member.value());
        }
    }
    return withoutUserParts(toQString(copy.dump()));
}

// The "sni" query parameter of a stored link, else the first "sni=" run of the whole link
// taken as it stands.
std::optional<QString> sniFromLink(const QString& link) {
    // The fragment is cut off before parsing, so text after '#' never reaches LinkUri. A link that
    // LinkUri rejects with invalid_argument, or one whose sni query is missing or empty, falls
    // through to the text scan below.
    try {
        const qsizetype hash = link.indexOf(u'#');
        const LinkUri uri = LinkUri::parse(QStringView(link).left(hash < 0 ? link.size() : hash));
        if (auto sni = uri.query("sni"_L1); sni && !sni->isEmpty()) {
            return sni;
        }
    } catch (const std::invalid_argument&) {
        // Not a URI: only the plain text search below can help.
    }
    // Each "sni=" run ends at '&', '#' or the end of the text. In "...sni=&sni=ex.com#t" the first
    // run is empty, so the search resumes after it and returns "ex.com"; with no non-empty run the
    // result is none.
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
std::optional<Params> optionalParams(const json::object& object, const char* name,
                                     std::size_t hint) {
    // Missing or null gives none and a non-object throws. An object that Params::fromStored cannot
    // read also gives none, so a malformed parameter object clears that member without failing the
    // endpoint.
    const json::value* value = present(object, name, hint);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        wrongType(name, "an object or null");
    }
    return Params::fromStored(*value);
}

}  // namespace

// When the bytes match SHARED, the returned QString shares SHARED's data through Qt's implicit
// sharing instead of decoding again. An empty SHARED is never used.
QString sharedText(std::string_view utf8, const QString* shared) {
    if (shared && !shared->isEmpty() && sameAscii(*shared, utf8)) {
        return *shared;
    }
    return utf8ToQString(utf8);
}

// ---- parameter records ----------------------------------------------------------------

json::value XhttpParams::toStored(const json::storage_ptr& storage) const {
    return StoredObject::of(*this, storage);
}

// Both members must be strings; a missing, null or mistyped one, or a non-object value, gives
// none.
std::optional<XhttpParams> XhttpParams::fromStored(const json::value& json) {
    const json::object& object = membersOf(json);
    const json::value* mode = present(object, "mode");
    const json::value* path = present(object, "path");
    if (!mode || !path || !mode->is_string() || !path->is_string()) {
        return std::nullopt;
    }
    return XhttpParams{toQString(mode->get_string()), toQString(path->get_string())};
}

json::value WsParams::toStored(const json::storage_ptr& storage) const {
    return StoredObject::of(*this, storage);
}

// Both members are optional: a missing or null one keeps the value WsParams default-constructs,
// and only a non-string value gives none. A non-object value therefore reads as default
// parameters.
std::optional<WsParams> WsParams::fromStored(const json::value& json) {
    const json::object& object = membersOf(json);
    WsParams params;
    if (const json::value* path = present(object, "path")) {
        if (!path->is_string()) {
            return std::nullopt;
        }
        params.path = toQString(path->get_string());
    }
    if (const json::value* host = present(object, "host")) {
        if (!host->is_string()) {
            return std::nullopt;
        }
        params.host = toQString(host->get_string());
    }
    return params;
}

json::value FragmentParams::toStored(const json::storage_ptr& storage) const {
    return StoredObject::of(*this, storage);
}

// All three members must be strings, read under the same "lenght" spelling that storeMembers
// writes.
std::optional<FragmentParams> FragmentParams::fromStored(const json::value& json) {
    const json::object& object = membersOf(json);
    const json::value* packets = present(object, "packets");
    const json::value* length = present(object, "lenght");
    const json::value* interval = present(object, "interval");
    if (!packets || !length || !interval || !packets->is_string() || !length->is_string() ||
        !interval->is_string()) {
        return std::nullopt;
    }
    return FragmentParams{toQString(packets->get_string()), toQString(length->get_string()),
                          toQString(interval->get_string())};
}

// ---- endpoint ---------------------------------------------------------------------------

json::value VlessStaticNew::toStored(const json::storage_ptr& storage) const {
    return StoredObject::of(*this, storage);
}

std::optional<VlessStaticNew> VlessStaticNew::fromStored(const json::value& value,
                                                         const VlessStaticNew* previous) {
    // Takes a pointer to an optional member and yields the previous endpoint's value, or null when
    // that value or the previous endpoint is absent. Consecutive endpoints with equal values then
    // share string data.
    const auto shared = [previous](auto member) {
        return previous ? orNull(previous->*member) : nullptr;
    };
    // Every call logs the endpoint's redacted JSON before any check runs.
    KORVA_CONSOLE() << "test json: "_L1 + redactedJson(value);
    const json::object& json = membersOf(value);
    // Any exception below, including wrongType's, is logged and turned into none, so one bad
    // endpoint is skipped while the key keeps the rest.
    try {
        // A stored entry without SNI is repaired from its link, else from its address.
        std::optional<QString> sni =
            optionalString(json, "sni", sniAt, previous ? &previous->sni : nullptr);
        // With "sni" missing or "" and a staticLink holding "?sni=a.com", the SNI becomes "a.com".
        // A staticLink that is not a string throws here and drops the endpoint.
        if (!sni || sni->isEmpty()) {
            if (const auto link = optionalString(json, "staticLink", staticLinkAt)) {
                sni = sniFromLink(*link);
            }
        }
        if (!sni || sni->isEmpty()) {
            // A non-string address throws at this point, before the required-member check further
            // down.
            sni = optionalString(json, "address", addressAt);
            KORVA_CONSOLE()
                << "VlessStaticNew.fromJson: sni not found in saved key, using address ("_L1 +
                       sni.value_or(u"null"_s) + ") as fallback. json="_L1 + redactedJson(value);
        }
        if (!sni || sni->isEmpty()) {
            KORVA_CONSOLE()
                << "VlessStaticNew.fromJson: sni and address both missing, skipping. json="_L1 +
                       redactedJson(value);
            return std::nullopt;
        }

        VlessStaticNew endpoint;
        endpoint.sni = *sni;
        // The display name must match exactly and case-sensitively, so "hong kong" or a non-string
        // value leaves location empty instead of rejecting the endpoint.
        if (const json::value* location = present(json, "location", locationAt);
            location && location->is_string()) {
            endpoint.location = VlessLocations::fromLocation(toQString(location->get_string()));
        }
        // A missing or null security reads as "reality", which makes the key checks below apply.
        endpoint.security =
            optionalString(json, "security", securityAt, previous ? &previous->security : nullptr)
                .value_or(u"reality"_s);
        endpoint.publicKey =
            optionalString(json, "publicKey", publicKeyAt, shared(&VlessStaticNew::publicKey));
        endpoint.shortId =
            optionalString(json, "shortId", shortIdAt, shared(&VlessStaticNew::shortId));
        // A reality endpoint is dropped when publicKey or shortId is blank, meaning missing, empty
        // after trimming, or "none" or "null" in any case. publicKey is checked first, so only its
        // message is logged when both are blank.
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

        // Anything other than an array is ignored and leaves alpn empty. Non-string items are kept
        // as their JSON text, so 1 becomes "1".
        if (const json::value* alpn = present(json, "alpn", alpnAt); alpn && alpn->is_array()) {
            QStringList names;
            names.reserve(qsizetype(alpn->get_array().size()));
            for (const json::value& item : alpn->get_array()) {
                names.append(item.is_string() ? toQString(item.get_string()) : dumped(item));
            }
            endpoint.alpn = std::move(names);
        }

        // A missing, null or non-string member among these throws and drops the endpoint;
        // staticLink and tag are never shared with the previous endpoint.
        endpoint.staticLink = requiredString(json, "staticLink", staticLinkAt);
        endpoint.tag = requiredString(json, "tag", tagAt);
        endpoint.title =
            requiredString(json, "title", titleAt, previous ? &previous->title : nullptr);
        endpoint.address =
            requiredString(json, "address", addressAt, previous ? &previous->address : nullptr);
        endpoint.uuid =
            requiredString(json, "uuid", uuidAt, previous ? &previous->uuid : nullptr);
        endpoint.fingerprint = requiredString(json, "fingerprint", fingerprintAt,
                                              previous ? &previous->fingerprint : nullptr);
        endpoint.type =
            requiredString(json, "type", typeAt, previous ? &previous->type : nullptr);
        // A port of "443" or 443.0 fails isInt and drops the endpoint.
        const json::value* port = present(json, "port", portAt);
        if (!port || !isInt(*port)) {
            wrongType("port", "an integer");
        }
        endpoint.port = intOf(*port);
        endpoint.flow = optionalString(json, "flow", flowAt, shared(&VlessStaticNew::flow));
        endpoint.muxConcurrency = optionalInt(json, "muxConcurrency", muxConcurrencyAt);
        // Every item is checked to be a string before any is used. When the list equals the
        // previous endpoint's item by item, that whole list is reused, so ["fast","eu"] after
        // ["fast","eu"] shares one QStringList.
        if (const json::value* tags = present(json, "tags", tagsAt)) {
            if (!tags->is_array()) {
                wrongType("tags", "an array of strings");
            }
            const json::array& items = tags->get_array();
            for (const json::value& item : items) {
                if (!item.is_string()) {
                    wrongType("tags", "an array of strings");
                }
            }
            if (previous && previous->tags.size() == qsizetype(items.size()) &&
                std::equal(items.begin(), items.end(), previous->tags.begin(),
                           [](const json::value& item, const QString& known) {
                               const json::string& text = item.get_string();
                               return sameAscii(known, std::string_view(text.data(), text.size()));
                           })) {
                endpoint.tags = previous->tags;
            } else {
                endpoint.tags.reserve(qsizetype(items.size()));
                for (const json::value& item : items) {
                    endpoint.tags.append(toQString(item.get_string()));
                }
            }
        }

        // Malformed parameter objects clear only the member concerned (see optionalParams), while
        // a non-object value throws and drops the endpoint.
        endpoint.xhttpParams = optionalParams<XhttpParams>(json, "xhttpParams", xhttpParamsAt);
        endpoint.wsParams = optionalParams<WsParams>(json, "wsParams", wsParamsAt);
        endpoint.fragmentParams = optionalParams<FragmentParams>(json, "fragmentParams", fragmentParamsAt);
        return endpoint;
    } catch (const std::exception& error) {
        KORVA_CONSOLE() << "VlessStaticNew.fromJson: error="_L1 + QString::fromUtf8(error.what()) +
                               ", json="_L1 + redactedJson(value);
        return std::nullopt;
    }
}

// Built through toStored and converted, so both JSON forms hold the same members in the same
// order.
ordered_json VlessStaticNew::toJson() const {
    return toNlohmann(toStored());
}

// A value fromNlohmann gives here is read by the same rules as stored Boost.JSON.
std::optional<VlessStaticNew> VlessStaticNew::fromJson(const ordered_json& json) {
    return fromStored(fromNlohmann(json));
}

// Absence counts as blank, which is how a missing reality key gets rejected.
bool VlessStaticNew::isBlankParam(const std::optional<QString>& value) {
    return !value || isBlankText(*value);
}

// " None ", "NULL" and "   " are blank; "nonex" is not.
bool VlessStaticNew::isBlankText(QStringView value) {
    const QStringView trimmed = value.trimmed();
    return trimmed.isEmpty() || trimmed.compare(u"none", Qt::CaseInsensitive) == 0 ||
           trimmed.compare(u"null", Qt::CaseInsensitive) == 0;
}

// Both sides are trimmed and lower-cased, and a tag only has to contain the name: "fast" matches
// the tag " Gaming FAST ". A name that trims to empty matches nothing.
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

// A title such as "Russia 2" counts because contains is case-sensitive and unanchored; the group
// check then uses hasTag's case-insensitive substring match against specialGroup.
bool VlessStaticNew::isLeftOut() const {
    // Titles are matched exactly as written ("russia" is not left out); groups in any case.
    for (const char* country : {"Russia", "Ukraine", "Albania"}) {
        if (title.contains(QLatin1String(country))) {
            return true;
        }
    }
    return hasTag(specialGroup);
}

// The span userPartSpan reports is cut out of the link; a negative start means there is none, and
// the link only goes through withoutUserParts.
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
    // Titles shown in logs get the same scrubbing as other logged text.
    return withoutUserParts(title);
}

json::value VpnKeyNew::toStored(const json::storage_ptr& storage) const {
    return StoredObject::of(*this, storage);
}

// Unlike endpoints, a key that is not an object gives none without a log. The title for the log
// lines is read and redacted before anything is checked.
std::optional<VpnKeyNew> VpnKeyNew::fromStored(const json::value& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const json::object& json = value.get_object();
    const QString shownTitle = redactedTitle(textOf(json, "title"));
    // Hint 3 is the position storeMembers gives vlessStatics. A missing member leaves the key with
    // no endpoints, and a present non-array throws below.
    const json::value* statics = present(json, "vlessStatics", 3);
    const std::size_t total = statics && statics->is_array() ? statics->get_array().size() : 0;
    KORVA_CONSOLE() << "=== VpnKey \""_L1 + shownTitle + "\" loading ("_L1 +
                           QString::number(total) + " statics) ==="_L1;
    // A non-object item or a bad id, title or subscriptionLink throws and fails the whole key
    // without a log, while a bad endpoint only removes itself.
    try {
        VpnKeyNew key;
        if (statics) {
            if (!statics->is_array()) {
                wrongType("vlessStatics", "an array");
            }
            key.vlessStatics.reserve(qsizetype(total));
            for (const json::value& item : statics->get_array()) {
                if (!item.is_object()) {
                    wrongType("vlessStatics", "an array of objects");
                }
                // The sharing source is the last endpoint kept, so after a dropped entry the one
                // before it is used.
                if (auto endpoint = VlessStaticNew::fromStored(
                    item, key.vlessStatics.isEmpty() ? nullptr : &key.vlessStatics.constLast())) {
                    key.vlessStatics.append(std::move(*endpoint));
                }
            }
        }
        KORVA_CONSOLE() << "=== VpnKey \""_L1 + shownTitle + "\" loaded: "_L1 +
                               QString::number(key.vlessStatics.size()) + " statics kept ==="_L1;
        // Hints 0 to 2 match the positions storeMembers writes. These members are read after the
        // endpoints, so an invalid id still costs the full endpoint parse.
        key.id = requiredString(json, "id", 0);
        key.title = requiredString(json, "title", 1);
        key.subscriptionLink = optionalString(json, "subscriptionLink", 2);
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ordered_json VpnKeyNew::toJson() const {
    return toNlohmann(toStored());
}

std::optional<VpnKeyNew> VpnKeyNew::fromJson(const ordered_json& json) {
    return fromStored(fromNlohmann(json));
}

// Reserves 64 bytes plus 800 per endpoint: two keys holding three endpoints reserve 2464. Each key
// is written by StoredText straight into one string, without building JSON values.
std::string VpnKeyNew::listText(const QList<VpnKeyNew>& keys) {
    std::size_t endpoints = 0;
    for (const VpnKeyNew& key : keys) {
        endpoints += std::size_t(key.vlessStatics.size());
    }
    std::string text;
    text.reserve(64 + 800 * endpoints);  // a typical endpoint takes 700 to 800 bytes
    text += '[';
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        StoredText::append(text, keys[i]);
    }
    text += ']';
    return text;
}

// Links are joined with '\n', encoded as UTF-8 and then Base64; Base64 output is ASCII, so
// fromLatin1 reads it exactly. Links "a" and "b" give "YQpi", and no endpoints give an empty
// string.
QString VpnKeyNew::collectVlessStaticsToBase64() const {
    QStringList links;
    links.reserve(vlessStatics.size());
    for (const VlessStaticNew& endpoint : vlessStatics) {
        links.append(endpoint.staticLink);
    }
    return QString::fromLatin1(links.join(u'\n').toUtf8().toBase64());
}

// ---- legacy key -------------------------------------------------------------------------

namespace {

// A missing member and a JSON null both give nullptr.
const ordered_json* presentMember(const ordered_json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// A missing, null or non-string member throws through wrongType.
QString requiredLegacyString(const ordered_json& object, const char* name) {
    const ordered_json* value = presentMember(object, name);
    if (!value || !value->is_string()) {
        wrongType(name, "a string");
    }
    return toQString(value->get_ref<const std::string&>());
}

}  // namespace

// Unlike the new forms, failures here reach the caller as exceptions instead of none. Only title
// and access are required; the other members quietly become none when missing or not strings, so
// "initIsAuto": true reads as none.
VpnKey VpnKey::fromJson(const ordered_json& json) {
    if (!json.is_object()) {
        throw std::runtime_error("a legacy key must be a JSON object");
    }
    const auto lenient = [&json](const char* name) -> std::optional<QString> {
        const ordered_json* value = presentMember(json, name);
        if (!value || !value->is_string()) {
            return std::nullopt;
        }
        return toQString(value->get_ref<const std::string&>());
    };
    VpnKey key;
    key.title = requiredLegacyString(json, "title");
    key.access = requiredLegacyString(json, "access");
    key.id = lenient("id");
    key.initIsAuto = lenient("initIsAuto");
    key.sni = lenient("sni");
    key.base64 = lenient("base64");
    key.lastLocationWin = lenient("lastLocationWin");
    return key;
}
