#include "locale_tables.h"

// Placeholder until the full tables land.
LocaleEntries russianEntries(const QString&)
{
    return {{"langCode", "ru"}};
}

LocaleEntries englishEntries(const QString&)
{
    return {{"langCode", "en"}};
}
