#include "alien_key_dialog.h"

#include <QPointer>

#include "locale_custom.h"
#include "ui_interfaces.h"
#include "url_launcher.h"

AlienKeyDialog::AlienKeyDialog(const LocaleCustom& locale, const BuyLinkSource* links, bool isBase64,
                               QWidget* parent)
    : FormDialog(locale.text(QStringLiteral("warning")), QStringLiteral("assets/alert.webp"), nullptr,
                 false, true, parent)
{
    setObjectName(QStringLiteral("alienKeyDialog"));
    QPointer<AlienKeyDialog> self(this);
    const QList<FormDialogButton> buttons{
        {locale.text(QStringLiteral("buyKey")),
         [self, links] {
             // The browser is not waited for: the dialog closes with false either way.
             if (links) {
                 UrlLauncher::open(links->buyLink());
             }
             if (self) {
                 closeRoute(self, QVariant(false));
             }
         }},
        {locale.text(isBase64 ? QStringLiteral("continue") : QStringLiteral("riskDataButton")),
         [self] {
             if (self) {
                 closeRoute(self, QVariant(true));
             }
         }},
    };
    setContent(new DialogContent(
        locale.text(isBase64 ? QStringLiteral("base64KeyDescr") : QStringLiteral("alienKeyDescr")),
        nullptr, buttons));
}

QCoro::Task<std::optional<bool>> AlienKeyDialog::show(QWidget* context, const LocaleCustom& locale,
                                                      const BuyLinkSource* links, bool isBase64)
{
    co_return co_await FormDialog::showFor<bool>(context, new AlienKeyDialog(locale, links, isBase64));
}
