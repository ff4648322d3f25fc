#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>

// Shared by the fuzz targets: one application object, quiet message channels, and a
// failure that libFuzzer records as a crash with its input.

namespace fuzz {

/// Creates the application object once; the parsers log through Qt's categories.
inline void initialise()
{
    static int argc = 1;
    static char name[] = "korva-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
}

/// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "property broken: %s\n%s\n", what, qPrintable(detail));
    std::abort();
}

/// The input as text: a first byte below 0x80 means UTF-8 after it, otherwise UTF-16 code
/// units (which can hold unpaired surrogates, as pasted text can).
inline QString text(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return {};
    }
    if (data[0] < 0x80) {
        return QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    }
    std::u16string units((size - 1) / 2, u'\0');
    std::memcpy(units.data(), data + 1, units.size() * sizeof(char16_t));
    return QString(reinterpret_cast<const QChar*>(units.data()), qsizetype(units.size()));
}

/// True when DATA holds an exponent of ten or more digits (after leading zeros), anywhere.
/// Boost.JSON refuses a number with such an exponent, where nlohmann reads it (as 0 or, for
/// a large one, as out of range): intended, no stored file of ours has one, so the JSON
/// comparisons accept either outcome for such inputs.
inline bool hasOverlongExponent(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 'e' && data[i] != 'E') {
            continue;
        }
        size_t j = i + 1;
        if (j < size && (data[j] == '+' || data[j] == '-')) {
            ++j;
        }
        while (j < size && data[j] == '0') {
            ++j;
        }
        size_t digits = 0;
        while (j + digits < size && data[j + digits] >= '0' && data[j + digits] <= '9') {
            ++digits;
        }
        if (digits >= 10) {
            return true;
        }
    }
    return false;
}

}  // namespace fuzz
