// The network-free part of the import: Base64 text and blocks of links.
#include <array>
#include <stdexcept>

#include <QStringDecoder>
#include <QUuid>

#include "channels.h"
#include "vpn_key.h"

using namespace Qt::StringLiterals;

namespace {

// The marker is searched for in the raw text and again in the decoded text; its length also sets
// where a link's body starts.
constexpr auto linkStart = "vless://"_L1;

// The value of each Base64 character in either alphabet; -1 for any other character.
constexpr std::array<qint8, 128> base64Values = [] {
    std::array<qint8, 128> values{};
    // Every entry starts at -1, so any ASCII character the loops below do not set counts as
    // invalid.
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = qint8(i);
        values['a' + i] = qint8(26 + i);
    }
    for (int i = 0; i < 10; ++i) {
        values['0' + i] = qint8(52 + i);
    }
    // Both alphabets share one table: "+" and "-" are 62, "/" and "_" are 63. Text that mixes them
    // still decodes.
    values['+'] = values['-'] = 62;
    values['/'] = values['_'] = 63;
    return values;
}();

int base64Value(char16_t c) {
    // The table covers only ASCII; any higher code unit is rejected here before it could index
    // past the array.
    return c < 128 ? base64Values[c] : -1;
}

bool isAsciiSpace(char16_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Decodes Base64 in the standard or the URL-safe alphabet. White space anywhere and missing
// padding are accepted; anything else that is not Base64 throws.
QByteArray decodeBase64(QStringView text) {
    // Sized for the worst case: each 4 symbols give 3 bytes, plus 3 spare for a trailing partial
    // group. 8 characters reserve 6 + 3 = 9 bytes; the array is truncated to the bytes written.
    QByteArray out(text.size() * 3 / 4 + 3, Qt::Uninitialized);
    char* next = out.data();
    quint32 buffer = 0;
    int bits = 0;
    qsizetype symbols = 0;
    qsizetype padding = 0;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (isAsciiSpace(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64Value(c);
        // A symbol after any "=" throws, so padding can only come last; white space between the
        // "=" signs is still skipped.
        if (value < 0 || padding > 0) {
            throw std::invalid_argument("the text is neither links nor Base64");
        }
        ++symbols;
        // Each symbol adds 6 bits. Once 8 or more are pending, the top 8 are written and 8 are
        // dropped from the count, so fewer than 8 stay pending. After two symbols, 12 bits give
        // one byte and leave 4.
        buffer = (buffer << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *next++ = char((buffer >> bits) & 0xff);
        }
    }
    const qsizetype rest = symbols % 4;
    // A lone leftover symbol carries only 6 bits, so a remainder of 1 throws. Padding may be at
    // most two, and when present it must make the length a multiple of 4. 6 symbols with 2 "="
    // pass (8). 6 with 1 "=" fail (7). 6 with none pass.
    if (rest == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) {
        throw std::invalid_argument("the Base64 text has a wrong length or padding");
    }
    out.truncate(next - out.constData());
    return out;
}

}  // namespace

std::optional<VpnKeyNew> VpnKeyNew::fromText(const QString& text,
                                             std::optional<QString> subscriptionLink) {
    QString decoded;
    QStringView links = text;
    // Text that already holds a link is read as is. Otherwise all of it must decode as Base64 into
    // UTF-8 that holds a link, or no key is made.
    if (!text.contains(linkStart)) {
        try {
            const QByteArray bytes = decodeBase64(text);
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            decoded = utf8.decode(bytes);
            if (utf8.hasError()) {
                throw std::invalid_argument("the decoded Base64 text is not UTF-8");
            }
        } catch (const std::exception& error) {
            KORVA_DIAG() << "extractFrom error: "_L1 + QString::fromUtf8(error.what());
            return std::nullopt;
        }
        if (!decoded.contains(linkStart)) {
            return std::nullopt;
        }
        // links now views decoded, which lives until the function returns.
        links = decoded;
    }

    // Every "vless://" that has at least one more character on its line starts a link that
    // runs to the end of that line.
    QList<VlessStaticNew> endpoints;
    // The marker count is an upper bound on the links, because invalid ones are skipped.
    endpoints.reserve(links.count(linkStart));
    try {
        qsizetype from = 0;
        while ((from = links.indexOf(linkStart, from)) >= 0) {
            qsizetype end = links.indexOf(u'\n', from + linkStart.size());
            if (end < 0) {
                end = links.size();
            }
            // A carriage return also ends the link, so CRLF text gives links without a trailing
            // "\r".
            if (const qsizetype cr = links.mid(from, end - from).indexOf(u'\r'); cr >= 0) {
                end = from + cr;
            }
            if (end == from + linkStart.size()) {
                ++from;
                continue;
            }
            // The last accepted endpoint is passed along so equal texts can be shared with it; a
            // link that fails to parse yields nothing and is skipped.
            if (auto endpoint = VlessStaticNew::fromStaticLink(
                    links.mid(from, end - from).toString(),
                    endpoints.isEmpty() ? nullptr : &endpoints.constLast())) {
                endpoints.append(std::move(*endpoint));
            }
            from = end;
        }
    } catch (const std::exception& error) {
        KORVA_DIAG() << "extractFrom error: "_L1 + QString::fromUtf8(error.what());
    }
    if (endpoints.isEmpty()) {
        return std::nullopt;
    }
    VpnKeyNew key;
    // Each call gives the key a new random id.
    key.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    key.subscriptionLink = std::move(subscriptionLink);
    key.vlessStatics = std::move(endpoints);
    return key;
}
