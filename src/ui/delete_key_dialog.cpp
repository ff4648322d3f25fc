#include "delete_key_dialog.h"

#include <QPointer>

#include "locale_custom.h"

DeleteKeyDialog::DeleteKeyDialog(const LocaleCustom& locale, std::function<void()> confirm, QWidget* parent)
    : FormDialog(locale.text(QStringLiteral("deleteKey?")), std::nullopt, nullptr, false, true, parent)
{
    setObjectName(QStringLiteral("deleteKeyDialog"));
    QPointer<DeleteKeyDialog> self(this);
    const QList<FormDialogButton> buttons{
        {locale.text(QStringLiteral("yesDelete")),
         [self, confirm = std::move(confirm)] {
             if (self) {
                 closeRoute(self);
             }
             if (confirm) {
                 confirm();
             }
         }},
        {locale.text(QStringLiteral("noDelete")),
         [self] {
             if (self) {
                 closeRoute(self);
             }
         }},
    };
    setContent(new DialogContent(locale.text(QStringLiteral("notBeUndone")), nullptr, buttons));
}
