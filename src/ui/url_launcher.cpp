#include "url_launcher.h"

#include <QDesktopServices>

#include "channels.h"

namespace UrlLauncher {
namespace {

Handler& handler()
{
    static Handler current;
    return current;
}

bool isAllowedScheme(const QString& scheme)
{
    // Links come from the service; a file: or custom-scheme link could start a local
    // program, so only web, Telegram and mail links are handed on.
    static const QStringList allowed{QStringLiteral("http"), QStringLiteral("https"),
                                     QStringLiteral("tg"), QStringLiteral("mailto")};
    return allowed.contains(scheme.toLower());
}

} // namespace

bool open(const QString& link)
{
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || !isAllowedScheme(url.scheme())) {
        KORVA_DIAG() << "link not opened: not a web, Telegram or mail link";
        return false;
    }
    const Handler& current = handler();
    return current ? current(url) : QDesktopServices::openUrl(url);
}

Handler setHandler(Handler replacement)
{
    return std::exchange(handler(), std::move(replacement));
}

} // namespace UrlLauncher
