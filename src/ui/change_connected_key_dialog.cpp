#include "change_connected_key_dialog.h"

#include <QPointer>

#include "locale_custom.h"
#include "ui_interfaces.h"

ChangeConnectedKeyDialog::ChangeConnectedKeyDialog(const LocaleCustom& locale, Disconnector* connection,
                                                   QWidget* parent)
    : FormDialog(locale.text(QStringLiteral("warning")), QStringLiteral("assets/alert.webp"), nullptr,
                 false, true, parent)
{
    setObjectName(QStringLiteral("changeConnectedKeyDialog"));
    QPointer<ChangeConnectedKeyDialog> self(this);
    const QList<FormDialogButton> buttons{
        {locale.text(QStringLiteral("disconnect")),
         [self, connection] {
             if (connection) {
                 connection->startDisconnect();
             }
             if (self) {
                 closeRoute(self, QVariant(true));
             }
         }},
        {locale.text(QStringLiteral("notDisconnect")),
         [self] {
             if (self) {
                 closeRoute(self, QVariant(false));
             }
         }},
    };
    setContent(new DialogContent(locale.text(QStringLiteral("changeConnectedKeyDescr")), nullptr, buttons));
}

QCoro::Task<std::optional<bool>> ChangeConnectedKeyDialog::show(QWidget* context, const LocaleCustom& locale,
                                                                Disconnector* connection)
{
    co_return co_await FormDialog::showFor<bool>(context,
                                                 new ChangeConnectedKeyDialog(locale, connection));
}
