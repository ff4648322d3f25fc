#include "error_dialog.h"

#include <QPointer>

#include "locale_custom.h"

namespace {

// The "close" that the standard "OK" runs after the dialog itself has been closed.
std::function<void()> closeAction(const QWidget* context)
{
    QPointer<Navigator> navigator = Navigator::of(context);
    return [navigator] {
        if (navigator) {
            navigator->maybePop();
        }
    };
}

// Runs "close" on the dialog's navigator, then the button's own action.
FormDialogButton closingFirst(const QWidget* dialog, const DialogButton& button)
{
    QPointer<const QWidget> self(dialog);
    return {button.label, [self, action = button.action] {
                if (self) {
                    closeRoute(self);
                }
                if (action) {
                    action();
                }
            }};
}

QList<FormDialogButton> wrap(const QWidget* dialog, const QList<DialogButton>& buttons, bool closeFirst)
{
    QList<FormDialogButton> result;
    for (const DialogButton& b : buttons) {
        result.append(closeFirst ? closingFirst(dialog, b) : FormDialogButton{b.label, b.action});
    }
    return result;
}

} // namespace

ErrorDialog::ErrorDialog(const LocaleCustom& locale, const QString& message, bool warning,
                         bool closeFirst, const QList<DialogButton>& buttons, QWidget* parent)
    : FormDialog(locale.text(warning ? QStringLiteral("warning") : QStringLiteral("error")),
                 warning ? QStringLiteral("assets/alert.webp") : QStringLiteral("assets/error.webp"),
                 nullptr, false, true, parent)
{
    setObjectName(QStringLiteral("errorDialog"));
    auto* body = new DialogContent(message, nullptr, wrap(this, buttons, closeFirst));
    setContent(body);
    setVerticalMargin(40);
}

QCoro::Task<void> showErrorDialog(QWidget* context, const LocaleCustom& locale, const QString& message)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        co_return;
    }
    auto* dialog = new ErrorDialog(locale, message, false, true,
                                   {DialogButton{QStringLiteral("OK"), closeAction(navigator)}});
    co_await navigator->showDialog(dialog, DialogOptions{0.8, false, true});
}

InformDialog::InformDialog(const QString& message, const QList<DialogButton>& buttons, QWidget* parent)
    : FormDialog(QStringLiteral("Info"), QStringLiteral("assets/question.png"), nullptr, false, true, parent)
{
    setObjectName(QStringLiteral("informDialog"));
    QList<DialogButton> shown = buttons;
    if (shown.isEmpty()) {
        QPointer<InformDialog> self(this);
        shown.append(DialogButton{QStringLiteral("OK"), [self] {
                                      if (self) {
                                          closeRoute(self);
                                      }
                                  }});
    }
    auto* body = new DialogContent(message, nullptr, wrap(this, shown, true));
    setContent(body);
    setVerticalMargin(40);
}

void InformDialog::show(QWidget* context, const QString& message, const QList<DialogButton>& buttons)
{
    // Started without waiting; the navigator completes the route whatever happens.
    [](QWidget* context, QWidget* dialog) -> QCoro::Task<void> {
        co_await FormDialog::show(context, dialog);
    }(context, new InformDialog(message, buttons));
}
