#include "sni_settings.h"

#include "controls.h"
#include "locale_custom.h"

SniSettingsInfoDialog::SniSettingsInfoDialog(const LocaleCustom& locale, QWidget* parent)
    : FormDialog(locale.text(QStringLiteral("masking(sni)")), std::nullopt, nullptr, true, true, parent)
{
    setObjectName(QStringLiteral("sniSettingsInfoDialog"));
    setAccessibleName(locale.text(QStringLiteral("masking(sni)")));
    setContent(new DialogContent(locale.text(QStringLiteral("trafficMaskingDescr")), nullptr, {}));
    if (header()->closeButton()) {
        header()->closeButton()->setAccessibleName(locale.text(QStringLiteral("close")));
    }
}

QCoro::Task<void> SniSettingsInfoDialog::show(QWidget* context, const LocaleCustom& locale)
{
    co_await FormDialog::show(context, new SniSettingsInfoDialog(locale));
}
