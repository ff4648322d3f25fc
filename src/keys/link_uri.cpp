/*
 * Splits a link into user info, host, port and raw query pairs without copying. LinkUri::parse
 * reads the scheme, cuts the authority at the first "/", "?" or "#", and stores each query pair as
 * views into the given text. query() searches those pairs from the end, decodes on demand through
 * decodeQueryComponent, and can return the caller's existing string when the value is the same.
 * userPartSpan and withoutUserParts locate user parts in links or free text so messages can hide
 * them; they scan text on their own and do not use parse.
 */
#include "link_uri.h"

#include <optional>
#include <stdexcept>

namespace {

// The first character must be a letter; later ones may also be digits, "+", "-" or ".".
bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first) {
        return letter;
    }
    return letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Characters a URI host can never hold, whether it is a name or an IPv4 address.
bool isBadHostChar(QChar c) {
    const char16_t u = c.unicode();
    // Control characters, the blank and DEL are rejected.
    if (u <= 0x20 || u == 0x7f) {
        return true;
    }
    switch (u) {
        case '"':
        case '<':
        case '>':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

bool isIpv6Char(QChar c) {
    const char16_t u = c.unicode();
    // Only hexadecimal digits, colons and dots are accepted, so a "%" zone suffix inside the
    // brackets throws.
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || u == ':' ||
           u == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool needsDecoding(QStringView component) {
    for (const QChar c : component) {
        // "+" counts as encoded because decoding turns it into a blank.
        if (c == u'%' || c == u'+') {
            return true;
        }
    }
    return false;
}

// Exact comparison, quick to reject names of another length.
bool sameText(QStringView text, QLatin1StringView latin1) {
    if (text.size() != latin1.size()) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The Latin-1 byte is widened through uchar, so bytes above 0x7f compare as U+0080 to
        // U+00FF instead of as negative values.
        if (text[i].unicode() != char16_t(uchar(latin1.data()[i]))) {
            return false;
        }
    }
    return true;
}

int parsePort(QStringView text) {
    if (text.isEmpty()) {
        // An empty port means absent and gives 0.
        return 0;
    }
    // At most 5 digits, so the sum below stays within 99999 and cannot overflow; leading zeros are
    // allowed, so "00080" gives 80.
    if (text.size() > 5) {
        throw std::invalid_argument("invalid port");
    }
    int port = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') {
            throw std::invalid_argument("invalid port");
        }
        port = port * 10 + (c.unicode() - '0');
    }
    if (port > 65535) {
        throw std::invalid_argument("invalid port");
    }
    return port;
}

// Index just past "scheme://", or -1 when TEXT does not start that way.
qsizetype authorityStart(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && isSchemeChar(text[i], i == 0)) {
        ++i;
    }
    // No scheme characters (i is 0 when the first one is not a letter), or a scheme without "://",
    // both give -1.
    if (i == 0 || !text.mid(i).startsWith(u"://")) {
        return -1;
    }
    return i + 3;
}

qsizetype authorityEnd(QStringView text, qsizetype from) {
    qsizetype i = from;
    while (i < text.size()) {
        const char16_t u = text[i].unicode();
        // The authority ends at the first "/", "?" or "#", or at the end of the text.
        if (u == '/' || u == '?' || u == '#') {
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace

LinkUri LinkUri::parse(QStringView text) {
    const qsizetype start = authorityStart(text);
    if (start < 0) {
        throw std::invalid_argument("the link does not start with a scheme and \"://\"");
    }
    const qsizetype end = authorityEnd(text, start);
    const QStringView authority = text.mid(start, end - start);

    LinkUri uri;
    // The last "@" splits, so user info may itself contain "@": in "a@b@host" the user info is
    // "a@b".
    const qsizetype at = authority.lastIndexOf(u'@');
    uri.userInfo = at < 0 ? QStringView() : authority.left(at);
    const QStringView hostPort = at < 0 ? authority : authority.mid(at + 1);

    QStringView portText;
    if (hostPort.startsWith(u'[')) {
        const qsizetype close = hostPort.indexOf(u']');
        if (close < 0) {
            throw std::invalid_argument("unterminated IPv6 address");
        }
        uri.host = hostPort.mid(1, close - 1);
        if (uri.host.isEmpty()) {
            throw std::invalid_argument("empty IPv6 address");
        }
        for (QChar c : uri.host) {
            if (!isIpv6Char(c)) {
                throw std::invalid_argument("invalid IPv6 address");
            }
        }
        // After "]" only nothing or ":port" may follow.
        const QStringView after = hostPort.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':')) {
                throw std::invalid_argument("invalid text after the IPv6 address");
            }
            portText = after.mid(1);
        }
    } else {
        // The last colon separates the port: "host:443" gives host "host" and port 443, and
        // "host:" gives an empty port and so 0.
        const qsizetype colon = hostPort.lastIndexOf(u':');
        uri.host = colon < 0 ? hostPort : hostPort.left(colon);
        portText = colon < 0 ? QStringView() : hostPort.mid(colon + 1);
        if (uri.host.isEmpty()) {
            throw std::invalid_argument("the link has no host");
        }
        for (QChar c : uri.host) {
            if (isBadHostChar(c)) {
                throw std::invalid_argument("invalid character in the host");
            }
        }
    }
    uri.port = parsePort(portText);

    // The search starts at the end of the authority, so the first "?" in the path begins the
    // query.
    const qsizetype question = text.indexOf(u'?', end);
    if (question >= 0) {
        // One pass over the query: pairs end at "&", a pair's name at its first "=".
        const QStringView query = text.mid(question + 1);
        const QChar* units = query.data();
        qsizetype from = 0;
        qsizetype equals = -1;
        bool encodedName = false;
        // The loop runs one unit past the end and treats it as "&", so the last pair is flushed
        // like the others. Empty pairs are skipped and a pair without "=" gets an empty value:
        // "a=1&&b" gives ("a", "1") and ("b", ""). Only the first "=" splits, and only the name is
        // checked for encoding.
        for (qsizetype i = 0; i <= query.size(); ++i) {
            const char16_t unit = i < query.size() ? units[i].unicode() : u'&';
            if (unit == u'&') {
                if (i > from) {
                    if (equals < 0) {
                        uri._query.push_back({query.mid(from, i - from), QStringView(u""),
                                              encodedName});
                    } else {
                        uri._query.push_back({query.mid(from, equals - from),
                                              query.mid(equals + 1, i - equals - 1), encodedName});
                    }
                }
                from = i + 1;
                equals = -1;
                encodedName = false;
            } else if (equals < 0) {
                if (unit == u'=') {
                    equals = i;
                } else if (unit == u'%' || unit == u'+') {
                    encodedName = true;
                }
            }
        }
    }
    return uri;
}

const LinkUri::Parameter* LinkUri::find(QLatin1StringView name) const {
    // Names are compared after decoding, like the values; most need no decoding at all.
    for (auto it = _query.rbegin(); it != _query.rend(); ++it) {
        if (it->encodedName ? decodeQueryComponent(it->name) == name : sameText(it->name, name)) {
            return &*it;
        }
    }
    return nullptr;
}

std::optional<QString> LinkUri::query(QLatin1StringView name) const {
    return query(name, nullptr);
}

std::optional<QString> LinkUri::query(QLatin1StringView name, const QString* shared) const {
    const Parameter* parameter = find(name);
    if (!parameter) {
        return std::nullopt;
    }
    // SHARED is returned only when it is not empty, equals the raw value, and that value needs no
    // decoding, so the decoded text would be the same.
    if (shared && !shared->isEmpty() && *shared == parameter->value &&
        !needsDecoding(parameter->value)) {
        return *shared;
    }
    return decodeQueryComponent(parameter->value);
}

QString decodeQueryComponent(QStringView component) {
    if (!needsDecoding(component)) {
        return component.toString();
    }
    // Decoding works on UTF-8 bytes, so escapes of a multi-byte character join up before
    // conversion back to UTF-16.
    const QByteArray utf8 = component.toUtf8();
    QByteArray decoded;
    decoded.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < utf8.size() && hexValue(utf8[i + 1]) >= 0 &&
                   hexValue(utf8[i + 2]) >= 0) {
            // For example, "%2F" gives 2 * 16 + 15 = 47.
            decoded += char(hexValue(utf8[i + 1]) * 16 + hexValue(utf8[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return QString::fromUtf8(decoded);
}

std::pair<qsizetype, qsizetype> userPartSpan(QStringView link) {
    // Errs on the side of hiding more: everything after the scheme up to the last "@" before
    // the query or fragment, so that no way of reading the link can expose a user id.
    qsizetype end = 0;
    // end stops at the first "?" or "#", so an "@" in the query or fragment is not counted.
    while (end < link.size() && link[end] != u'?' && link[end] != u'#') {
        ++end;
    }
    const qsizetype at = link.left(end).lastIndexOf(u'@');
    if (at < 0) {
        return {-1, 0};
    }
    qsizetype start = 0;
    while (start < link.size() && isSchemeChar(link[start], start == 0)) {
        ++start;
    }
    if (start > 0 && start < link.size() && link[start] == u':') {
        ++start;
        while (start < at && link[start] == u'/') {
            ++start;
        }
    } else {
        start = 0;
    }
    if (at < start) {
        return {-1, 0};
    }
    return {start, at - start};
}

QString withoutUserParts(QStringView text) {
    QString result;
    qsizetype copied = 0;
    qsizetype from = 0;
    while ((from = text.indexOf(u"://", from)) >= 0) {
        const qsizetype start = from + 3;
        qsizetype end = start;
        while (end < text.size()) {
            const QChar c = text[end];
            // A quote or white space also ends the authority, so links quoted inside JSON or prose
            // stop at their closing quote.
            if (c == u'?' || c == u'#' || c == u'"' || c.isSpace()) {
                break;
            }
            ++end;
        }
        const qsizetype at = text.mid(start, end - start).lastIndexOf(u'@');
        // The text from just after "://" up to the "@" is dropped, and the "@" itself is kept; an
        // "@" right after "://" leaves the text as it is.
        if (at > 0) {
            result += text.mid(copied, start - copied);
            copied = start + at;
        }
        // The next search starts after this authority.
        from = end;
    }
    // copied stays 0 only when nothing was removed, since any cut sets it to at least 4.
    if (copied == 0) {
        return text.toString();
    }
    result += text.mid(copied);
    return result;
}
