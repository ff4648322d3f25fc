// The vless:// link parser.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <QRandomGenerator>
#include <QVarLengthArray>

#include "channels.h"
#include "link_uri.h"
#include "stored_text.h"
#include "vpn_key.h"

using namespace Qt::StringLiterals;

namespace {

// A random version-4 UUID text. Tags only have to differ from each other; QUuid::createUuid()
// asks the system generator each time, which made a large import several times slower.
QString randomTag() {
    // 128 random bits come from the shared generator instead of QUuid::createUuid().
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    uchar bytes[16];
    std::memcpy(bytes, words, sizeof bytes);
    // Setting the version nibble and variant bits makes the text a well-formed version-4 UUID.
    bytes[6] = uchar((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uchar((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char16_t hex[] = u"0123456789abcdef";
    QString text(36, Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits and 4
        // dashes fill the 36 units.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *out++ = u'-';
        }
        *out++ = hex[bytes[i] >> 4];
        *out++ = hex[bytes[i] & 0x0F];
    }
    return text;
}

// The first run of ASCII digits in TEXT, or an empty view.
QStringView firstDigits(QStringView text) {
    qsizetype start = 0;
    // Non-digits are skipped up to the first digit, and the run of digits after it is taken:
    // "Germany 12 [x]" gives "12". Text without digits gives an empty view.
    while (start < text.size() && (text[start] < u'0' || text[start] > u'9')) {
        ++start;
    }
    qsizetype end = start;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') {
        ++end;
    }
    return text.mid(start, end - start);
}

// Group names: the trimmed, non-empty texts of "[...]" in the fragment, in order. SHARED is
// returned itself when it holds the same names.
QStringList bracketTags(QStringView fragment, const QStringList* shared) {
    QVarLengthArray<QStringView, 8> names;
    qsizetype from = 0;
    while (true) {
        // An unmatched "[" ends the scan. Nesting is not tracked, so "[a[b]" gives "a[b".
        const qsizetype open = fragment.indexOf(u'[', from);
        if (open < 0) {
            break;
        }
        const qsizetype close = fragment.indexOf(u']', open + 1);
        if (close < 0) {
            break;
        }
        const QStringView inner = fragment.mid(open + 1, close - open - 1).trimmed();
        if (!inner.isEmpty()) {
            names.append(inner);
        }
        from = close + 1;
    }
    // The names are compared first, so an equal list is shared and no strings are built.
    if (shared && shared->size() == names.size() &&
        std::equal(names.begin(), names.end(), shared->begin(),
                   [](QStringView name, const QString& known) { return known == name; })) {
        return *shared;
    }
    QStringList tags;
    tags.reserve(names.size());
    for (const QStringView name : names) {
        tags.append(name.toString());
    }
    return tags;
}

// The display name of the location with the first number of the fragment, or the whole
// fragment when it names no location; SHARED itself when it is that text.
QString endpointTitle(QStringView fragment, std::optional<VlessLocationNew> location,
                      const QString* shared) {
    if (!location) {
        // The fragment serves as the title when no location is found in it.
        return sharedText(fragment, shared);
    }
    const QString& name = VlessLocations::location(*location);
    const QStringView digits = firstDigits(fragment);
    if (digits.isEmpty()) {
        return name;
    }
    // Checking the length, the name, the blank and the trailing digits proves SHARED equals the
    // title without building it: "Germany" and "3" match "Germany 3".
    if (shared && shared->size() == name.size() + 1 + digits.size() && shared->startsWith(name) &&
        shared->at(name.size()) == u' ' && shared->endsWith(digits)) {
        return *shared;
    }
    QString title;
    title.reserve(name.size() + 1 + digits.size());
    title += name;
    title += u' ';
    title += digits;
    return title;
}

std::optional<QStringList> alpnList(const std::optional<QString>& value) {
    if (!value || value->isEmpty()) {
        return std::nullopt;
    }
    QStringList names;
    // Parts are trimmed and empty ones dropped: " h2, ,x" gives ["h2", "x"]. A list left empty
    // gives none.
    for (QStringView part : QStringView(*value).split(u',')) {
        part = part.trimmed();
        if (!part.isEmpty()) {
            names.append(part.toString());
        }
    }
    if (names.isEmpty()) {
        return std::nullopt;
    }
    return names;
}

std::optional<FragmentParams> fragmentOf(const std::optional<QString>& value) {
    if (!value) {
        return std::nullopt;
    }
    const QList<QStringView> parts = QStringView(*value).split(u',');
    // Exactly three comma-separated parts are required; they are kept untrimmed.
    if (parts.size() != 3) {
        return std::nullopt;
    }
    return FragmentParams{parts[0].toString(), parts[1].toString(), parts[2].toString()};
}

std::optional<int> integerOf(const std::optional<QString>& value) {
    if (!value) {
        return std::nullopt;
    }
    bool ok = false;
    // Surrounding white space is trimmed; text that is not a whole integer gives none.
    const int number = QStringView(*value).trimmed().toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

}  // namespace

std::optional<VlessStaticNew> VlessStaticNew::fromStaticLink(const QString& link,
                                                             const VlessStaticNew* previous) {
    // Only the redacted form of the link is logged.
    KORVA_CONSOLE() << "staticLink: "_L1 + redactedLink(link);
    try {
        // A lone UTF-16 surrogate has no UTF-8 form: stored or shared it would become "?".
        if (!QtPrivate::isAscii(link) && !QStringView(link).isValidUtf16()) {
            throw std::invalid_argument("the link is not valid Unicode text");
        }
        VlessStaticNew endpoint;
        endpoint.staticLink = link;

        // Everything after the first "#" is the fragment, which gives the location, title and
        // group tags; LinkUri::parse gets only the part before it.
        const qsizetype hash = link.indexOf(u'#');
        const QStringView fragment = hash < 0 ? QStringView() : QStringView(link).mid(hash + 1);
        endpoint.location = VlessLocations::findInFragment(fragment);
        endpoint.title =
            endpointTitle(fragment, endpoint.location, previous ? &previous->title : nullptr);
        endpoint.tags = bracketTags(fragment, previous ? &previous->tags : nullptr);

        const LinkUri uri =
            LinkUri::parse(hash < 0 ? QStringView(link) : QStringView(link).left(hash));

        const auto security = uri.query("security"_L1);
        // Any security other than "tls", in any case and including a missing value, is treated as
        // reality.
        const bool tls = security && security->toLower() == "tls"_L1;
        endpoint.security = tls ? u"tls"_s : u"reality"_s;

        std::optional<QString> sni = uri.query("sni"_L1, previous ? &previous->sni : nullptr);
        // Reality needs a non-blank sni, judged by isBlankParam. With tls, a blank sni falls back
        // to the "host" parameter and then to the link's host.
        if (isBlankParam(sni)) {
            if (!tls) {
                KORVA_DIAG() << u"fromStaticLink: reality key dropped — blank sni. link="_s +
                                    redactedLink(link);
                return std::nullopt;
            }
            sni = uri.query("host"_L1);
            if (isBlankParam(sni)) {
                sni = uri.host.toString();
            }
        }
        endpoint.sni = *sni;

        // Reality endpoints also need a public key and a short id; a blank one drops the endpoint
        // with a log line that shows the value and the redacted link.
        if (!tls) {
            const auto dropBlank = [&link](const char* what, const std::optional<QString>& value) {
                KORVA_DIAG() << u"fromStaticLink: reality key dropped — blank "_s +
                                    QLatin1StringView(what) + " (value=\""_L1 +
                                    value.value_or(u"null"_s) + "\"). link="_L1 +
                                    redactedLink(link);
            };
            endpoint.publicKey =
                uri.query("pbk"_L1, previous ? orNull(previous->publicKey) : nullptr);
            if (isBlankParam(endpoint.publicKey)) {
                dropBlank("pbk", endpoint.publicKey);
                return std::nullopt;
            }
            endpoint.shortId = uri.query("sid"_L1, previous ? orNull(previous->shortId) : nullptr);
            if (isBlankParam(endpoint.shortId)) {
                dropBlank("sid", endpoint.shortId);
                return std::nullopt;
            }
        }

        const auto fingerprint = uri.query("fp"_L1, previous ? &previous->fingerprint : nullptr);
        // A blank fingerprint drops a reality endpoint; for tls it defaults to "chrome".
        if (isBlankParam(fingerprint)) {
            if (!tls) {
                KORVA_DIAG() << u"fromStaticLink: reality key dropped — blank fp. link="_s +
                                    redactedLink(link);
                return std::nullopt;
            }
            endpoint.fingerprint = u"chrome"_s;
        } else {
            endpoint.fingerprint = *fingerprint;
        }

        const auto type = uri.query("type"_L1, previous ? &previous->type : nullptr);
        // A missing type drops the endpoint for both security kinds.
        if (!type) {
            return std::nullopt;
        }
        endpoint.type = *type;

        if (endpoint.type == "xhttp"_L1) {
            const XhttpParams* shared = previous ? orNull(previous->xhttpParams) : nullptr;
            auto mode = uri.query("mode"_L1, shared ? &shared->mode : nullptr);
            auto path = uri.query("path"_L1, shared ? &shared->path : nullptr);
            // xhttp needs both mode and path.
            if (!mode || !path) {
                return std::nullopt;
            }
            endpoint.xhttpParams = XhttpParams{std::move(*mode), std::move(*path)};
        }
        if (endpoint.type == "ws"_L1) {
            // Missing ws parameters default to the path "/" and to the sni as host.
            endpoint.wsParams = WsParams{uri.query("path"_L1).value_or(u"/"_s),
                                         uri.query("host"_L1).value_or(endpoint.sni)};
        }
        endpoint.alpn = alpnList(uri.query("alpn"_L1));
        endpoint.fragmentParams = fragmentOf(uri.query("fragment"_L1));

        // The raw value is logged here and converted to a number at the end, where text that is
        // not an integer gives none.
        const auto mux = uri.query("muxConcurrency"_L1);
        KORVA_DIAG() << "test params: "_L1 + mux.value_or(u"null"_s);

        // Each endpoint gets a new random tag, even when its link repeats an earlier one.
        endpoint.tag = randomTag();
        endpoint.address = sharedText(uri.host, previous ? &previous->address : nullptr);
        // 0 when the link gives no port.
        endpoint.port = uri.port;
        endpoint.uuid = sharedText(uri.userInfo, previous ? &previous->uuid : nullptr);
        endpoint.flow = uri.query("flow"_L1, previous ? orNull(previous->flow) : nullptr);
        endpoint.muxConcurrency = integerOf(mux);
        return endpoint;
    } catch (const std::exception& error) {
        KORVA_DIAG() << "staticLink error: "_L1 + QString::fromUtf8(error.what());
        return std::nullopt;
    }
}
