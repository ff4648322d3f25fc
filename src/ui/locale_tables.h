#pragma once

#include <utility>
#include <vector>

#include <QString>

using LocaleEntries = std::vector<std::pair<QString, QString>>;

/// The Russian and English columns, in table order. SUPPORT_BOT_HANDLE ends the text of
/// "betaVersionNotificationWindows".
LocaleEntries russianEntries(const QString& supportBotHandle);
LocaleEntries englishEntries(const QString& supportBotHandle);
