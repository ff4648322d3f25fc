#pragma once

#include <string_view>

#include <QString>
#include <QStringView>

/// UTF-8 to text exactly as written. Unlike QString::fromUtf8, a leading byte-order mark is
/// kept as U+FEFF, so that a stored value that starts with one loads back unchanged.
QString utf8ToQString(std::string_view utf8);

/// How many units at the start of TEXT are printable ASCII that a JSON string holds as they
/// are: no control character, '"', '\\' or unit beyond ASCII. Vectorised where the processor
/// allows; the stored and generated documents are almost all such text.
qsizetype plainJsonPrefix(QStringView text);
/// The same, also writing those units to TARGET as bytes, one per unit. TARGET has room for
/// TEXT's size.
qsizetype copyPlainJsonPrefix(QStringView text, char* target);
