// The stored key list read straight from its text, without a document in between, when it
// holds the same document as listText() writes (white space, a leading byte-order mark and
// a NUL-ended tail allowed as the document reader allows them).
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "channels.h"
#include "stored_json.h"
#include "stored_text.h"
#include "utf8_text.h"
#include "vpn_key.h"

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 2> xhttpMembers{"mode", "path"};
constexpr std::array<std::string_view, 2> wsMembers{"path", "host"};
constexpr std::array<std::string_view, 3> fragmentMembers{"packets", "lenght", "interval"};

// Where the reader stands; each level is one of these, the list at the bottom.
enum class Level { none, list, key, endpoints, endpoint, xhttp, ws, fragment, alpn, tags };

// Parser events into keys. Any value that is not where and what listText() puts it (a
// missing, extra or reordered member, another type, an entry the loader would repair, drop
// or report) stops the parse: the caller then reads the list as a document, with the
// loader's full rules and messages.
class ListReader {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    QList<VpnKeyNew> keys;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code& ec) { return _depth == 0 || fail(ec); }

    bool on_array_begin(json::error_code& ec) {
        if (_depth == 0) {
            return enter(Level::list);
        }
        switch (level()) {
            case Level::key:
                return _member == vlessStaticsAt ? enter(Level::endpoints) : fail(ec);
            case Level::endpoint:
                if (_member == alpnAt) {
                    _endpoint.alpn.emplace();
                    return enter(Level::alpn);
                }
                if (_member == tagsAt) {
                    _sameTags = 0;
                    return enter(Level::tags);
                }
                return fail(ec);
            default:
                return fail(ec);
        }
    }

    bool on_array_end(std::size_t, json::error_code&) {
        if (level() == Level::tags) {
            endTags();
        }
        leave();
        if (_depth > 0) {
            ++_member;  // the array was a member's value
        }
        return true;
    }

    bool on_object_begin(json::error_code& ec) {
        if (_depth == 0) {
            return fail(ec);
        }
        switch (level()) {
            case Level::list:
                _key = VpnKeyNew{};
                return enter(Level::key);
            case Level::endpoints:
                _endpoint = VlessStaticNew{};
                return enter(Level::endpoint);
            case Level::endpoint:
                if (_member == xhttpParamsAt) {
                    _endpoint.xhttpParams.emplace();
                    return enter(Level::xhttp);
                }
                if (_member == wsParamsAt) {
                    _endpoint.wsParams.emplace();
                    return enter(Level::ws);
                }
                if (_member == fragmentParamsAt) {
                    _endpoint.fragmentParams.emplace();
                    return enter(Level::fragment);
                }
                return fail(ec);
            default:
                return fail(ec);
        }
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        switch (level()) {
            case Level::key:
                if (_member != keyMembers.size()) {
                    return fail(ec);
                }
                keys.append(std::move(_key));
                leave();
                return true;
            case Level::endpoint:
                if (_member != endpointMembers.size() || !loadsAsItStands(_endpoint)) {
                    return fail(ec);
                }
                _key.vlessStatics.append(std::move(_endpoint));
                leave();
                return true;
            case Level::xhttp:
            case Level::ws:
            case Level::fragment:
                if (_member != membersOf(level()).size()) {
                    return fail(ec);
                }
                leave();
                ++_member;
                return true;
            default:
                return fail(ec);
        }
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        _text.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
        const std::string_view name = whole(part);
        const auto members = membersOf(level());
        const bool expected = _member < members.size() && members[_member] == name;
        _text.clear();
        return expected || fail(ec);
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        _text.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        const bool taken = takeString(whole(part));
        _text.clear();
        return taken || fail(ec);
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t number, json::string_view, json::error_code& ec) {
        return takeNumber(number) || fail(ec);
    }
    bool on_uint64(std::uint64_t number, json::string_view, json::error_code& ec) {
        return (number <= std::uint64_t(std::numeric_limits<int>::max()) &&
                takeNumber(std::int64_t(number))) ||
               fail(ec);
    }
    bool on_double(double, json::string_view, json::error_code& ec) { return fail(ec); }
    bool on_bool(bool, json::error_code& ec) { return fail(ec); }
    bool on_null(json::error_code& ec) { return takeNull() || fail(ec); }
    bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
    bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

private:
    static bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    static std::span<const std::string_view> membersOf(Level level) {
        switch (level) {
            case Level::key:
                return keyMembers;
            case Level::endpoint:
                return endpointMembers;
            case Level::xhttp:
                return xhttpMembers;
            case Level::ws:
                return wsMembers;
            case Level::fragment:
                return fragmentMembers;
            default:
                return {};
        }
    }

    // The loader keeps such an endpoint without repair or message: a server name, and for
    // REALITY a public key and short id that are not blank.
    static bool loadsAsItStands(const VlessStaticNew& endpoint) {
        if (endpoint.sni.isEmpty()) {
            return false;
        }
        return endpoint.security != QLatin1StringView("reality") ||
               (!VlessStaticNew::isBlankParam(endpoint.publicKey) &&
                !VlessStaticNew::isBlankParam(endpoint.shortId));
    }

    Level level() const { return _depth == 0 ? Level::none : _levels[std::size_t(_depth - 1)]; }

    // Values are entered only where the stored form has them, so the depth stays within
    // _levels.
    bool enter(Level next) {
        _outerMembers[std::size_t(_depth)] = _member;
        _levels[std::size_t(_depth++)] = next;
        _member = 0;
        return true;
    }

    void leave() {
        --_depth;
        _member = _outerMembers[std::size_t(_depth)];
    }

    std::string_view whole(json::string_view last) {
        if (_text.empty()) {
            return {last.data(), last.size()};
        }
        _text.append(last.data(), last.size());
        return _text;
    }

    const VlessStaticNew* previous() const {
        return _key.vlessStatics.isEmpty() ? nullptr : &_key.vlessStatics.constLast();
    }

    bool takeString(std::string_view text) {
        switch (level()) {
            case Level::key:
                if (_member == keyIdAt) {
                    _key.id = utf8ToQString(text);
                } else if (_member == keyTitleAt) {
                    _key.title = utf8ToQString(text);
                } else if (_member == subscriptionLinkAt) {
                    _key.subscriptionLink = utf8ToQString(text);
                } else {
                    return false;
                }
                ++_member;
                return true;
            case Level::endpoint:
                return takeEndpointString(text);
            case Level::xhttp: {
                const XhttpParams* shared = previous() ? orNull(previous()->xhttpParams) : nullptr;
                QString& target = _member == 0 ? _endpoint.xhttpParams->mode
                                               : _endpoint.xhttpParams->path;
                target = sharedText(text, shared ? (_member == 0 ? &shared->mode : &shared->path)
                                                 : nullptr);
                ++_member;
                return true;
            }
            case Level::ws: {
                QString& target =
                    _member == 0 ? _endpoint.wsParams->path : _endpoint.wsParams->host;
                target = utf8ToQString(text);
                ++_member;
                return true;
            }
            case Level::fragment: {
                FragmentParams& params = *_endpoint.fragmentParams;
                QString& target = _member == 0   ? params.packets
                                  : _member == 1 ? params.length
                                                 : params.interval;
                target = utf8ToQString(text);
                ++_member;
                return true;
            }
            case Level::alpn:
                _endpoint.alpn->append(utf8ToQString(text));
                return true;
            case Level::tags:
                takeTag(text);
                return true;
            default:
                return false;
        }
    }

    // Group names usually repeat the previous endpoint's: while they do, they are only
    // counted, and the previous list is shared whole when it ends the same.
    void takeTag(std::string_view text) {
        const VlessStaticNew* before = previous();
        if (before && _endpoint.tags.isEmpty() && _sameTags < before->tags.size() &&
            sameAscii(before->tags[_sameTags], text)) {
            ++_sameTags;
            return;
        }
        copySameTags();
        _endpoint.tags.append(utf8ToQString(text));
    }

    void endTags() {
        const VlessStaticNew* before = previous();
        if (before && _endpoint.tags.isEmpty() && _sameTags == before->tags.size()) {
            _endpoint.tags = before->tags;
        } else {
            copySameTags();
        }
    }

    void copySameTags() {
        if (_sameTags > 0) {
            _endpoint.tags = previous()->tags.first(_sameTags);
            _sameTags = 0;
        }
    }

    bool takeEndpointString(std::string_view text) {
        const VlessStaticNew* before = previous();
        const auto shared = [before](QString VlessStaticNew::*member) {
            return before ? &(before->*member) : nullptr;
        };
        const auto sharedOptional = [before](std::optional<QString> VlessStaticNew::*member) {
            return before ? orNull(before->*member) : nullptr;
        };
        VlessStaticNew& e = _endpoint;
        switch (_member) {
            case staticLinkAt:
                e.staticLink = utf8ToQString(text);
                break;
            case tagAt:
                e.tag = utf8ToQString(text);
                break;
            case titleAt:
                e.title = sharedText(text, shared(&VlessStaticNew::title));
                break;
            case locationAt:
                e.location = VlessLocations::fromLocation(utf8ToQString(text));
                break;
            case addressAt:
                e.address = sharedText(text, shared(&VlessStaticNew::address));
                break;
            case uuidAt:
                e.uuid = sharedText(text, shared(&VlessStaticNew::uuid));
                break;
            case sniAt:
                e.sni = sharedText(text, shared(&VlessStaticNew::sni));
                break;
            case securityAt:
                e.security = sharedText(text, shared(&VlessStaticNew::security));
                break;
            case publicKeyAt:
                e.publicKey = sharedText(text, sharedOptional(&VlessStaticNew::publicKey));
                break;
            case shortIdAt:
                e.shortId = sharedText(text, sharedOptional(&VlessStaticNew::shortId));
                break;
            case fingerprintAt:
                e.fingerprint = sharedText(text, shared(&VlessStaticNew::fingerprint));
                break;
            case flowAt:
                e.flow = sharedText(text, sharedOptional(&VlessStaticNew::flow));
                break;
            case typeAt:
                e.type = sharedText(text, shared(&VlessStaticNew::type));
                break;
            default:
                return false;
        }
        ++_member;
        return true;
    }

    bool takeNumber(std::int64_t number) {
        if (level() != Level::endpoint || number < std::numeric_limits<int>::min() ||
            number > std::numeric_limits<int>::max()) {
            return false;
        }
        if (_member == portAt) {
            _endpoint.port = int(number);
        } else if (_member == muxConcurrencyAt) {
            _endpoint.muxConcurrency = int(number);
        } else {
            return false;
        }
        ++_member;
        return true;
    }

    // Null stands where the stored form writes an absent value.
    bool takeNull() {
        if (level() == Level::key && _member == subscriptionLinkAt) {
            ++_member;
            return true;
        }
        if (level() != Level::endpoint) {
            return false;
        }
        switch (_member) {
            case locationAt:
            case publicKeyAt:
            case shortIdAt:
            case flowAt:
            case xhttpParamsAt:
            case wsParamsAt:
            case alpnAt:
            case fragmentParamsAt:
            case muxConcurrencyAt:
                ++_member;
                return true;
            default:
                return false;
        }
    }

    // Nesting never goes beyond an endpoint's parameters: list, key, endpoints, endpoint,
    // parameters.
    std::array<Level, 5> _levels{};
    std::array<std::size_t, 5> _outerMembers{};
    int _depth = 0;
    std::size_t _member = 0;
    // Leading group names equal to the previous endpoint's, not copied yet.
    qsizetype _sameTags = 0;
    VpnKeyNew _key;
    VlessStaticNew _endpoint;
    std::string _text;  // a string or name that came in parts
};

}  // namespace

std::optional<QList<VpnKeyNew>> VpnKeyNew::listFromText(std::string_view text) {
    // The loader prints every key and endpoint to the debug console; those lines come from
    // the document.
    if (lcConsole().isInfoEnabled()) {
        return std::nullopt;
    }
    text = storedJsonText(text);
    json::basic_parser<ListReader> parser(json::parse_options{});
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return std::move(parser.handler().keys);
}
