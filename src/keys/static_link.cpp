// The vless:// link parser.
#include <stdexcept>

#include <QRandomGenerator>
#include <QUuid>

#include "channels.h"
#include "link_uri.h"
#include "vpn_key.h"

using namespace Qt::StringLiterals;

namespace {

// A random version-4 UUID text. Tags only have to differ from each other; QUuid::createUuid()
// asks the system generator each time, which made a large import several times slower.
QString randomTag() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

// The first run of ASCII digits in TEXT, or an empty view.
QStringView firstDigits(QStringView text) {
    qsizetype start = 0;
    while (start < text.size() && (text[start] < u'0' || text[start] > u'9')) {
        ++start;
    }
    qsizetype end = start;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') {
        ++end;
    }
    return text.mid(start, end - start);
}

// Group names: the trimmed, non-empty texts of "[...]" in the fragment, in order.
QStringList bracketTags(QStringView fragment) {
    QStringList tags;
    qsizetype from = 0;
    while (true) {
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
            tags.append(inner.toString());
        }
        from = close + 1;
    }
    return tags;
}

std::optional<QStringList> alpnList(const std::optional<QString>& value) {
    if (!value || value->isEmpty()) {
        return std::nullopt;
    }
    QStringList names;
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
    const int number = QStringView(*value).trimmed().toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

}  // namespace

std::optional<VlessStaticNew> VlessStaticNew::fromStaticLink(const QString& link) {
    KORVA_CONSOLE() << "staticLink: "_L1 + redactedLink(link);
    try {
        // A lone UTF-16 surrogate has no UTF-8 form: stored or shared it would become "?".
        if (!QStringView(link).isValidUtf16()) {
            throw std::invalid_argument("the link is not valid Unicode text");
        }
        VlessStaticNew endpoint;
        endpoint.staticLink = link;

        const qsizetype hash = link.indexOf(u'#');
        const QStringView fragment = hash < 0 ? QStringView() : QStringView(link).mid(hash + 1);
        endpoint.location = VlessLocations::findInFragment(fragment);
        if (endpoint.location) {
            endpoint.title = VlessLocations::location(*endpoint.location);
            if (const QStringView digits = firstDigits(fragment); !digits.isEmpty()) {
                endpoint.title += u' ';
                endpoint.title += digits;
            }
        } else {
            endpoint.title = fragment.toString();
        }
        endpoint.tags = bracketTags(fragment);

        const LinkUri uri =
            LinkUri::parse(hash < 0 ? QStringView(link) : QStringView(link).left(hash));

        const auto security = uri.query("security"_L1);
        const bool tls = security && security->toLower() == "tls"_L1;
        endpoint.security = tls ? u"tls"_s : u"reality"_s;

        std::optional<QString> sni = uri.query("sni"_L1);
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

        if (!tls) {
            const auto dropBlank = [&link](const char* what, const std::optional<QString>& value) {
                KORVA_DIAG() << u"fromStaticLink: reality key dropped — blank "_s +
                                    QLatin1StringView(what) + " (value=\""_L1 +
                                    value.value_or(u"null"_s) + "\"). link="_L1 +
                                    redactedLink(link);
            };
            endpoint.publicKey = uri.query("pbk"_L1);
            if (isBlankParam(endpoint.publicKey)) {
                dropBlank("pbk", endpoint.publicKey);
                return std::nullopt;
            }
            endpoint.shortId = uri.query("sid"_L1);
            if (isBlankParam(endpoint.shortId)) {
                dropBlank("sid", endpoint.shortId);
                return std::nullopt;
            }
        }

        const auto fingerprint = uri.query("fp"_L1);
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

        const auto type = uri.query("type"_L1);
        if (!type) {
            return std::nullopt;
        }
        endpoint.type = *type;

        if (endpoint.type == "xhttp"_L1) {
            auto mode = uri.query("mode"_L1);
            auto path = uri.query("path"_L1);
            if (!mode || !path) {
                return std::nullopt;
            }
            endpoint.xhttpParams = XhttpParams{std::move(*mode), std::move(*path)};
        }
        if (endpoint.type == "ws"_L1) {
            endpoint.wsParams = WsParams{uri.query("path"_L1).value_or(u"/"_s),
                                         uri.query("host"_L1).value_or(endpoint.sni)};
        }
        endpoint.alpn = alpnList(uri.query("alpn"_L1));
        endpoint.fragmentParams = fragmentOf(uri.query("fragment"_L1));

        const auto mux = uri.query("muxConcurrency"_L1);
        KORVA_DIAG() << "test params: "_L1 + mux.value_or(u"null"_s);

        endpoint.tag = randomTag();
        endpoint.address = uri.host.toString();
        endpoint.port = uri.port;
        endpoint.uuid = uri.userInfo.toString();
        endpoint.flow = uri.query("flow"_L1);
        endpoint.muxConcurrency = integerOf(mux);
        return endpoint;
    } catch (const std::exception& error) {
        KORVA_DIAG() << "staticLink error: "_L1 + QString::fromUtf8(error.what());
        return std::nullopt;
    }
}
