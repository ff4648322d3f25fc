#pragma once

#include <optional>

// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "form_dialog.h"

class Disconnector;
class LocaleCustom;

/// Refusal to change or delete the connected key: "disconnect" starts the disconnect
/// without waiting and closes with true; "notDisconnect" closes with false.
class ChangeConnectedKeyDialog : public FormDialog {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    ChangeConnectedKeyDialog(const LocaleCustom& locale, Disconnector* connection, QWidget* parent = nullptr);

    /// Opens the dialog through FormDialog::show: true, false, or none after a barrier click.
    static QCoro::Task<std::optional<bool>> show(QWidget* context, const LocaleCustom& locale,
                                                 Disconnector* connection);
};
