#pragma once

#include <optional>
#include <utility>

#include <QLatin1StringView>
#include <QVarLengthArray>
#include <QString>
#include <QStringView>

// Internal to korva_keys: the URI reading shared by the link parser and the stored-form loader.

/// "scheme://userinfo@host:port/path?query", split without decoding anything but the query.
/// The views point into the text given to parse(), which must outlive this object.
class LinkUri {
public:
    /// Throws std::invalid_argument with a short reason (never the user part) when TEXT is
    /// not such a URI. TEXT must not contain the fragment.
    static LinkUri parse(QStringView text);

    QStringView userInfo;  ///< as written
    QStringView host;      ///< as written; IPv6 without its brackets
    int port = 0;          ///< 0 when absent

    /// The decoded value of the query parameter NAME (exact match; the last one wins when it
    /// is given twice), or none.
    std::optional<QString> query(QLatin1StringView name) const;
    /// The same, returning SHARED itself when the value equals it (no new allocation).
    std::optional<QString> query(QLatin1StringView name, const QString* shared) const;

private:
    struct Parameter {
        QStringView name;   // as written
        QStringView value;  // as written
        bool encodedName;   // the name holds "%" or "+" and must be decoded to compare
    };
    const Parameter* find(QLatin1StringView name) const;

    QVarLengthArray<Parameter, 16> _query;  // in link order
};

/// Percent-decodes a query component and turns "+" into a blank. An escape that is not "%"
/// and two hexadecimal digits stays as written.
QString decodeQueryComponent(QStringView component);

/// Where the user part of a link lies (start, length) within LINK, or (-1, 0) when it has
/// none: the text after "scheme:" (and its slashes) up to the last "@" before the query or
/// fragment. That covers the parser's user part and, for odd links, possibly more.
std::pair<qsizetype, qsizetype> userPartSpan(QStringView link);

/// TEXT with the user part after every "://" in it removed: the text up to the last "@"
/// before the next "?", "#", quote or white space. For messages that may quote links
/// anywhere, such as a stored entry's JSON or a fragment that holds another link.
QString withoutUserParts(QStringView text);
