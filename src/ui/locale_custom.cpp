#include "locale_custom.h"

#include "app_config.h"
#include "locale_tables.h"

LocaleTable::LocaleTable(QString displayName, std::vector<std::pair<QString, QString>> entries)
    : _displayName(std::move(displayName)), _entries(std::move(entries))
{
    _index.reserve(qsizetype(_entries.size()));
    for (qsizetype i = 0; i < qsizetype(_entries.size()); ++i) {
        _index.insert(_entries[size_t(i)].first, i);
    }
}

QString LocaleTable::text(const QString& key) const
{
    const auto it = _index.constFind(key);
    return it == _index.cend() ? QString() : _entries[size_t(*it)].second;
}

LocaleCustom::LocaleCustom()
    : _ru(QStringLiteral("Русский"), russianEntries(AppConfig::deployment().supportBotHandle)),
      _en(QStringLiteral("English"), englishEntries(AppConfig::deployment().supportBotHandle)),
      _currentLocale(&_ru)
{
}

QString LocaleCustom::localeName(const LocaleTable* table) const
{
    return table == &_ru || table == &_en ? table->displayName() : QString();
}

void LocaleCustom::changeLocale(const LocaleTable* table)
{
    if (table == &_ru || table == &_en) {
        _currentLocale = table;
    }
}
