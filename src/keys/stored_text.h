#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringView>

// Internal to korva_keys: the stored forms' member order, and texts read into QStrings that
// share equal ones.

/// A stored key's members, in the order they are written.
enum KeyMember : std::size_t { keyIdAt, keyTitleAt, subscriptionLinkAt, vlessStaticsAt };
inline constexpr std::array<std::string_view, 4> keyMembers{"id", "title", "subscriptionLink",
                                                            "vlessStatics"};
static_assert(keyMembers.size() == vlessStaticsAt + 1);

/// A stored endpoint's members, in the order they are written.
enum EndpointMember : std::size_t {
    staticLinkAt, tagAt, titleAt, locationAt, addressAt, portAt, uuidAt, sniAt, securityAt,
    publicKeyAt, shortIdAt, fingerprintAt, flowAt, typeAt, xhttpParamsAt, wsParamsAt, alpnAt,
    fragmentParamsAt, muxConcurrencyAt, tagsAt
};
inline constexpr std::array<std::string_view, 20> endpointMembers{
    "staticLink", "tag", "title", "location", "address", "port", "uuid", "sni", "security",
    "publicKey", "shortId", "fingerprint", "flow", "type", "xhttpParams", "wsParams", "alpn",
    "fragmentParams", "muxConcurrency", "tags"};
static_assert(endpointMembers.size() == tagsAt + 1);

/// The value VALUE holds, or null.
template <typename T>
const T* orNull(const std::optional<T>& value) {
    return value ? &*value : nullptr;
}

/// True when UTF8 is ASCII text equal to KNOWN.
inline bool sameAscii(const QString& known, std::string_view utf8) {
    if (qsizetype(utf8.size()) != known.size()) {
        return false;
    }
    const QChar* units = known.constData();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = uchar(utf8[i]);
        if (byte >= 0x80 || units[i].unicode() != byte) {
            return false;
        }
    }
    return true;
}

/// UTF8 as a QString (a leading byte-order mark kept), or SHARED itself when it holds the
/// same text. The endpoints of a key mostly repeat the server name, keys, options and groups
/// of the one before: sharing saves an allocation now and a release when the key goes away.
QString sharedText(std::string_view utf8, const QString* shared);

/// The same for a text already in UTF-16.
inline QString sharedText(QStringView text, const QString* shared) {
    if (shared && !shared->isEmpty() && *shared == text) {
        return *shared;
    }
    return text.toString();
}
