/*
 * Compares two endpoints member by member in a fixed order and reports the first mismatch as
 * "member: A <> B", or an empty text when every listed member is equal. Each member gets a
 * formatter lambda that turns its value into readable text. The KORVA_SAME macro expands to one
 * early return per member. It is undefined straight after use, so files that include this header
 * never see it. The fuzz targets treat an empty result as "equal" and pass any other result to
 * their failure message.
 */
#pragma once

#include <QString>

#include "vpn_key.h"

namespace fuzz {

/// The first member in which A and B differ, or an empty text when they are equal (the
/// runtime-only latency aside).
inline QString endpointDifference(const VlessStaticNew& a, const VlessStaticNew& b)
{
    auto optional = [](const std::optional<QString>& v) {
        return v ? QStringLiteral("\"") + *v + QStringLiteral("\"") : QStringLiteral("none");
    };
// Only the member's operator== is needed. #member turns the member's name into text, so
// KORVA_SAME(port, number) with ports 443 and 8443 returns "port: 443 <> 8443".
#define KORVA_SAME(member, show)                                                            \
    if (!(a.member == b.member)) {                                                          \
        return QStringLiteral(#member ": ") + show(a.member) + QStringLiteral(" <> ") +    \
               show(b.member);                                                              \
    }
    auto plain = [](const QString& v) { return QStringLiteral("\"") + v + QStringLiteral("\""); };
    auto list = [](const auto& v) {
        // For optional lists: an empty optional prints "none", and a present one prints its
        // entries joined by commas inside brackets.
        return v ? QStringLiteral("[") + v->join(u',') + QStringLiteral("]") : QStringLiteral("none");
    };
    auto tags = [](const QStringList& v) { return QStringLiteral("[") + v.join(u',') + QStringLiteral("]"); };
    auto number = [](const auto& v) { return QString::number(v); };
    // For members whose values are not printed, only reported as differing.
    auto opaque = [](const auto&) { return QStringLiteral("(differs)"); };
    KORVA_SAME(staticLink, plain)
    KORVA_SAME(tag, plain)
    KORVA_SAME(title, plain)
    KORVA_SAME(location, opaque)
    KORVA_SAME(address, plain)
    KORVA_SAME(port, number)
    KORVA_SAME(uuid, plain)
    KORVA_SAME(sni, plain)
    KORVA_SAME(security, plain)
    KORVA_SAME(publicKey, optional)
    KORVA_SAME(shortId, optional)
    KORVA_SAME(fingerprint, plain)
    KORVA_SAME(flow, optional)
    KORVA_SAME(type, plain)
    KORVA_SAME(xhttpParams, opaque)
    KORVA_SAME(wsParams, opaque)
    KORVA_SAME(alpn, list)
    KORVA_SAME(fragmentParams, opaque)
    KORVA_SAME(muxConcurrency, opaque)
    KORVA_SAME(tags, tags)
#undef KORVA_SAME
    return {};
}

}  // namespace fuzz
