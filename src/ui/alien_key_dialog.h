#pragma once

#include <optional>

// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "form_dialog.h"

class BuyLinkSource;
class LocaleCustom;

/// The warning before a key that does not come from the service is used. "buyKey" opens
/// the buy link in the default browser (without waiting) and closes with false; the second
/// button ("continue" for Base64 text, else "riskDataButton") closes with true. The body
/// scrolls when it does not fit.
class AlienKeyDialog : public FormDialog {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    AlienKeyDialog(const LocaleCustom& locale, const BuyLinkSource* links, bool isBase64,
                   QWidget* parent = nullptr);

    /// Opens the dialog through FormDialog::show: true, false, or none after a barrier click.
    static QCoro::Task<std::optional<bool>> show(QWidget* context, const LocaleCustom& locale,
                                                 const BuyLinkSource* links, bool isBase64 = false);
};
