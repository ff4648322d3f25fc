#include "new_version_dialog.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app_version_provider.h"
#include "controls.h"
#include "error_dialog.h"
#include "locale_custom.h"
#include "navigator.h"
#include "style.h"

namespace {

std::optional<UpdateDownload::Options> s_testOptions;

} // namespace

UpdateProgressBar::UpdateProgressBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("download progress"));
}

void UpdateProgressBar::setPercent(int percent)
{
    _percent = std::clamp(percent, 0, 100);
    setAccessibleDescription(QString::number(_percent) + QLatin1Char('%'));
    update();
}

void UpdateProgressBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const UpdateDownload::BarCells counts = cells();
    const int total = counts.filled + counts.empty;
    const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
    if (total > 0) {
        const qreal cell = inner.width() / total;
        for (int i = 0; i < counts.filled; ++i) {
            painter.fillRect(QRectF(inner.left() + i * cell + 1, inner.top(), cell - 2, inner.height()),
                             QColor::fromRgba(KorvaColors::titleBar));
        }
    }
    painter.setPen(QPen(QColor::fromRgba(KorvaColors::bevelShadow), 2));
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

NewVersionDialog::NewVersionDialog(const LocaleCustom& locale, UpdateDownload* download, QWidget* parent)
    : FormDialog(QStringLiteral("update.exe"), QStringLiteral("assets/cyber_korva.webp"), nullptr, true,
                 false, parent),
      _locale(locale), _download(download)
{
    setObjectName(QStringLiteral("newVersionDialog"));
    setAccessibleName(QStringLiteral("update.exe"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(15);
    _percent = new QLabel(body);
    _percent->setFont(usualBStyle().font());
    _percent->setAccessibleName(QStringLiteral("download percentage"));
    column->addWidget(_percent);
    _bar = new UpdateProgressBar(body);
    column->addWidget(_bar);
    QPointer<UpdateDownload> target(download);
    _cancel = new MyButton(locale.text(QStringLiteral("cancel")), [target] {
        if (target) {
            target->cancel();
        }
    }, body);
    _cancel->setFullWidth(true);
    _cancel->setAccessibleName(_cancel->label());
    column->addWidget(_cancel);
    setContent(body);

    connect(download, &UpdateDownload::changed, this, &NewVersionDialog::refresh);
    refresh();
}

void NewVersionDialog::refresh()
{
    const int percent = _download->downloadPercent();
    _percent->setText(_locale.text(QStringLiteral("loading")) + QLatin1Char(' ') + QString::number(percent) +
                      QStringLiteral("%..."));
    _bar->setPercent(percent);
}

void NewVersionDialog::setDefaultOptionsForTests(std::optional<UpdateDownload::Options> options)
{
    s_testOptions = std::move(options);
}

std::optional<UpdateDownload::Options> NewVersionDialog::defaultOptionsForTests()
{
    return s_testOptions;
}

QCoro::Task<> NewVersionDialog::show(QWidget* context, const LocaleCustom& locale, const QString& url,
                                     UpdateDownload::Options options)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        co_return;
    }
    if (s_testOptions) {
        options = *s_testOptions;
    } else if (options.runningVersion.isEmpty()) {
        options.runningVersion = AppVersionProvider::builtInVersion();
    }
    // One download at a time: a download still under way (its dialog dismissed) is reopened
    // instead of a second one writing, checking and running an installer beside it.
    UpdateDownload* download = nullptr;
    for (UpdateDownload* running : navigator->findChildren<UpdateDownload*>(Qt::FindDirectChildrenOnly)) {
        if (running->isUnderWay()) {
            download = running;
            break;
        }
    }
    const bool reused = download != nullptr;
    if (reused) {
        if (download->isOpen()) {
            co_return;  // its dialog is still showing
        }
        download->reopen();
    } else {
        // The download outlives a dialog closed by its header or the barrier: its transfers
        // go on (without starting the installer), so the navigator owns it.
        download = new UpdateDownload(url, std::move(options), navigator);
    }
    QPointer<NewVersionDialog> dialog = new NewVersionDialog(locale, download);
    QPointer<Navigator> nav(navigator);
    const LocaleCustom* texts = &locale;
    QObject::connect(download, &UpdateDownload::changed, dialog.data(), [dialog, download, nav, texts] {
        if (download->isOpen() || !dialog || !nav || !nav->isOpen(dialog)) {
            return;
        }
        nav->removeRoute(dialog);
        if (!download->errorText().isEmpty()) {
            showErrorDialog(nav, *texts, download->errorText());
        }
    });
    // The sequence starts once the dialog has been drawn.
    if (!reused) {
        QTimer::singleShot(0, download, [download] { download->start(); });
    }

    QPointer<UpdateDownload> running(download);
    co_await navigator->showDialog(dialog, DialogOptions{0.75, true, true});
    if (running && running->isOpen()) {
        running->dismiss();
    }
}
