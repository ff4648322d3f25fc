#pragma once

#include <functional>

#include <QString>
#include <QUrl>

/// Opens links in the system's default handler (browser, messenger, mail client).
namespace UrlLauncher {

using Handler = std::function<bool(const QUrl&)>;

/// Parses LINK strictly and hands it to the handler. A link that does not parse, has no
/// scheme, or has a scheme other than http, https, tg or mailto opens nothing and returns
/// false. The handler's own result is returned otherwise; nothing is shown on failure.
bool open(const QString& link);

/// Replaces the handler (QDesktopServices::openUrl by default) and returns the previous
/// one; an empty handler restores the default. Tests record what would be opened.
Handler setHandler(Handler handler);

} // namespace UrlLauncher
