#pragma once

// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "form_dialog.h"

class LocaleCustom;

/// The traffic-masking information: a FormDialog titled "masking(sni)" with its close
/// button and the text "trafficMaskingDescr", without buttons.
class SniSettingsInfoDialog : public FormDialog {
    Q_OBJECT

public:
    using QWidget::show; // the static show() below would hide it
    explicit SniSettingsInfoDialog(const LocaleCustom& locale, QWidget* parent = nullptr);

    /// Opens the dialog over a black barrier of 75 % that closes it when clicked; completes
    /// when it has closed.
    static QCoro::Task<void> show(QWidget* context, const LocaleCustom& locale);
};
