#pragma once

#include <string_view>

#include <QString>

/// UTF-8 to text exactly as written. Unlike QString::fromUtf8, a leading byte-order mark is
/// kept as U+FEFF, so that a stored value that starts with one loads back unchanged.
QString utf8ToQString(std::string_view utf8);
