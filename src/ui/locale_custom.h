#pragma once

#include <array>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>

/// One language column of the translation table: keys in table order, "langCode" first.
class LocaleTable {
public:
    LocaleTable(QString displayName, std::vector<std::pair<QString, QString>> entries);

    /// "Русский" or "English": what the settings screen shows and the store keeps.
    const QString& displayName() const { return _displayName; }
    /// The text for KEY, or an empty string when the table has no such key.
    QString text(const QString& key) const;
    const std::vector<std::pair<QString, QString>>& entries() const { return _entries; }

private:
    QString _displayName;
    std::vector<std::pair<QString, QString>> _entries;
    QHash<QString, qsizetype> _index;
};

/// The translation object: both language tables and the active one. Tables are identified
/// by their address; Russian is active until something else is chosen.
class LocaleCustom {
public:
    LocaleCustom();
    LocaleCustom(const LocaleCustom&) = delete;
    LocaleCustom& operator=(const LocaleCustom&) = delete;

    /// The active table's text for KEY; the empty string for an unknown key.
    QString text(const QString& key) const { return _currentLocale->text(key); }

    /// "Русский" for the Russian table, "English" for the English one, "" for anything else.
    QString localeName(const LocaleTable* table) const;
    /// Makes TABLE active when it is one of the two tables; anything else changes nothing.
    void changeLocale(const LocaleTable* table);

    /// Russian first, English second.
    std::array<const LocaleTable*, 2> locales() const { return {&_ru, &_en}; }
    const LocaleTable* currentLocale() const { return _currentLocale; }
    const LocaleTable* russian() const { return &_ru; }
    const LocaleTable* english() const { return &_en; }

private:
    LocaleTable _ru;
    LocaleTable _en;
    const LocaleTable* _currentLocale;
};
