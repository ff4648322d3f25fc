#pragma once

#include <QList>
#include <QString>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "form_dialog.h"

class LocaleCustom;

/// The error ("error", "assets/error.webp") or, with WARNING set, the warning ("warning",
/// "assets/alert.webp") dialog, with 40 pixels above and below the frame. With CLOSE_FIRST
/// set each button first closes the top route and then runs its own action; with it clear
/// nothing is closed (the dialog can stand inside another view, as the forbidden-version
/// block does).
class ErrorDialog : public FormDialog {
    Q_OBJECT

public:
    ErrorDialog(const LocaleCustom& locale, const QString& message, bool warning, bool closeFirst,
                const QList<DialogButton>& buttons, QWidget* parent = nullptr);
};

/// Shows an error dialog with MESSAGE and one "OK" button over a black barrier of 80 %
/// that does not close it when clicked. "OK" closes the dialog and then closes once more:
/// over a pushed page that page closes too, over the home route nothing else happens.
/// Completes, with no value, when the dialog has closed.
QCoro::Task<void> showErrorDialog(QWidget* context, const LocaleCustom& locale, const QString& message);

/// The information dialog: title "Info", icon "assets/question.png", the caller's buttons
/// or one "OK" when there are none. Every button closes the top route first, then runs its
/// own action; "OK"'s own action is another close (see showErrorDialog).
class InformDialog : public FormDialog {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    InformDialog(const QString& message, const QList<DialogButton>& buttons, QWidget* parent = nullptr);

    /// Opens an InformDialog through FormDialog::show (75 %, closed by a barrier click)
    /// and returns without waiting for it.
    static void show(QWidget* context, const QString& message, const QList<DialogButton>& buttons = {});
};
