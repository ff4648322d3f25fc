#pragma once

#include <optional>
#include <string_view>

#include <QString>

// Internal to korva_keys: stored UTF-8 texts read into QStrings, sharing equal ones.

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
