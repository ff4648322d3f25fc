#include "qr_adding_key_screen.h"

#include <algorithm>
#include <optional>

#include <QCryptographicHash>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScrollArea>
#include <QVBoxLayout>

#include "alien_key_dialog.h"
#include "app_state.h"
#include "controls.h"
#include "error_dialog.h"
#include "form_dialog.h"
#include "log.h"
#include "navigator.h"
#include "painters.h"
#include "pauses.h"
#include "qr_code.h"
#include "service_answers.h"
#include "state_objects.h"
#include "style.h"
#include "vpn_key.h"
#include "vpn_keys_provider.h"

namespace {

constexpr int qrSize = 256;

int s_transfersRunning = 0;

// The grey panel of the screen with the raised bevel.
class Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
        BorderPainter::paint(painter, size());
    }
};

} // namespace

// ---------------------------------------------------------------------------------------

QrCodeView::QrCodeView(const QString& text, int size, QWidget* parent) : QWidget(parent), _text(text)
{
    setFixedSize(size, size);
    setObjectName(QStringLiteral("qrCode"));
}

void QrCodeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QrCode::paint(painter, QRectF(rect()), _text, 2);
}

// ---------------------------------------------------------------------------------------

QrAddingKeyScreen::QrAddingKeyScreen(StateObjects& state, Options options, QWidget* parent)
    : BluePage(parent),
      _state(state),
      _options(options),
      _code(makeTransferCode()),
      _buyLink(state.links()),
      _pauses(std::make_unique<Pauses>())
{
    setObjectName(QStringLiteral("qrAddingKeyScreen"));
    const LocaleCustom& locale = state.appState().locale();
    QPointer<QrAddingKeyScreen> self(this);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new PageTopBar(this);
    bar->addButton(named(new MyButtonB(QStringLiteral("assets/close.webp"),
                                       [self] {
                                           if (self) {
                                               self->close();
                                           }
                                       }),
                         QStringLiteral("qrClose"), locale.text(QStringLiteral("close"))));
    page->addWidget(bar);

    QScrollArea* scroll = makePlainScrollArea(this);
    auto* holder = new QWidget();
    auto* centre = new QGridLayout(holder);
    centre->setContentsMargins(0, 10, 0, 10);
    centre->setRowStretch(0, 1);
    centre->setRowStretch(2, 1);
    centre->setColumnStretch(0, 1);
    centre->setColumnStretch(2, 1);
    _panel = new Panel(holder);
    _panel->setObjectName(QStringLiteral("qrPanel"));
    centre->addWidget(_panel, 1, 1);
    setPlainContent(scroll, holder);
    page->addWidget(scroll, 1);

    auto* column = new QVBoxLayout(_panel);
    column->setContentsMargins(3, 3, 3, 20);
    column->setSpacing(0);
    _header = new FormHeader(locale.text(QStringLiteral("addingKey")), std::nullopt, 24, false, true, _panel);
    column->addWidget(_header);
    column->addSpacing(20);
    _description = new QLabel(locale.text(QStringLiteral("qrAddingKeyDescr")), _panel);
    named(_description, QStringLiteral("qrDescription"), _description->text());
    _description->setWordWrap(true);
    _description->setTextFormat(Qt::PlainText);
    _description->setAlignment(Qt::AlignJustify | Qt::AlignTop);
    _description->setFont(TextStyle{QColor(Qt::black), 14, 400, QStringLiteral("robotoMono")}.font());
    _description->setContentsMargins(20, 0, 20, 0);
    QPalette palette = _description->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    _description->setPalette(palette);
    _waitText = nullptr;
    column->addWidget(_description);
    column->addSpacing(20);
    _qr = new QrCodeView(_code, qrSize, _panel);
    _qr->setAccessibleName(locale.text(QStringLiteral("methodQR")));
    column->addWidget(_qr, 0, Qt::AlignHCenter);
    column->addSpacing(12);

    // While the other device has not sent the key: a ring and "Please wait".
    auto* waitRow = new QHBoxLayout();
    waitRow->setSpacing(8);
    waitRow->addStretch(1);
    _ring = new ProgressRing(_panel);
    _ring->setFixedSize(20, 20);
    waitRow->addWidget(_ring);
    _waitText = new QLabel(locale.text(QStringLiteral("wait")), _panel);
    named(_waitText, QStringLiteral("qrWait"), _waitText->text());
    _waitText->setFont(usualBStyle().font());
    _waitText->setPalette(palette);
    waitRow->addWidget(_waitText);
    waitRow->addStretch(1);
    column->addLayout(waitRow);
    setWaiting(false);
}

QrAddingKeyScreen::~QrAddingKeyScreen()
{
    // A transfer waiting for its next poll ends here, while the screen is still whole: left
    // to its timer, it would never end once the event loop has stopped.
    _pauses->endAll();
}

QString QrAddingKeyScreen::makeTransferCode()
{
    const auto shortest = [](double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); };
    const QString first = shortest(QRandomGenerator::global()->generateDouble());
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const QString second = shortest(QRandomGenerator::global()->generateDouble());
    const QByteArray digest =
        QCryptographicHash::hash((first + now + second).toUtf8(), QCryptographicHash::Sha512);
    return QString::fromLatin1(digest.toHex());
}

void QrAddingKeyScreen::resizeEvent(QResizeEvent* event)
{
    const bool portrait = height() >= width();
    const int margin = portrait ? 15 : 0;
    _panel->setFixedWidth(std::clamp(std::min(width() - 30, 798) - 2 * margin, 0, 798));
    BluePage::resizeEvent(event);
}

void QrAddingKeyScreen::showEvent(QShowEvent* event)
{
    BluePage::showEvent(event);
    if (!_started) {
        _started = true;
        transfer();
    }
}

bool QrAddingKeyScreen::isOpen() const
{
    const Navigator* navigator = Navigator::of(this);
    return navigator && navigator->isOpen(this);
}

void QrAddingKeyScreen::close()
{
    if (Navigator* navigator = Navigator::of(this)) {
        navigator->removeRoute(this);
    }
}

void QrAddingKeyScreen::setWaiting(bool waiting)
{
    _waiting = waiting;
    _ring->setVisible(waiting);
    _waitText->setVisible(waiting);
}

bool QrAddingKeyScreen::isBetweenPolls() const
{
    return _pauses->waiting() > 0;
}

int QrAddingKeyScreen::transfersRunning()
{
    return s_transfersRunning;
}

QCoro::Task<> QrAddingKeyScreen::transfer()
{
    ++s_transfersRunning;
    const auto counted = qScopeGuard([] { --s_transfersRunning; });
    QPointer<QrAddingKeyScreen> self(this);
    // The navigator outlives this screen; errors are shown on it after the screen is gone.
    QPointer<Navigator> navigator = Navigator::of(this);
    AppState& appState = _state.appState();
    VpnKeysProvider& keys = _state.keys();
    const QString code = _code;
    const std::chrono::milliseconds pollDelay = _options.pollDelay;
    const auto open = [&self] { return self && self->isOpen(); };
    const auto closeWithError = [&](const QString& key) -> QCoro::Task<> {
        if (!open()) {
            co_return;
        }
        self->close();
        if (navigator) {
            co_await showErrorDialog(navigator, appState.locale(), appState.locale().text(key));
        }
    };

    setWaiting(true);
    const std::optional<ApiResponse> registered = co_await appState.api().newQrConnect(code);
    if (!registered || registered->statusCode != 200) {
        co_await closeWithError(QStringLiteral("newQrConnectError"));
        co_return;
    }
    while (open()) {
        const std::optional<ApiResponse> answer = co_await appState.api().getQrConnect(code);
        if (!open()) {
            // Closed while the request ran: the answer is dropped, nothing is added.
            co_return;
        }
        if (answer && answer->statusCode == 425) {
            const bool waited = co_await self->_pauses->sleep(pollDelay);
            if (!waited) {
                co_return;  // the screen is being destroyed: nothing of it may be touched
            }
            continue;
        }
        if (!answer || answer->statusCode != 200) {
            co_await closeWithError(QStringLiteral("newQrConnectError"));
            co_return;
        }
        self->setWaiting(false);
        const QrConnectAnswer decoded = qrConnectAnswerOf(answer->data);
        const std::optional<QString>& keyValue = decoded.keyValue;
        const std::optional<QString>& keyName = decoded.keyName;
        if (!decoded.error.isEmpty()) {
            Log::log(QStringLiteral("Getting qr-connect error: ") + decoded.error + QStringLiteral("."));
            co_await closeWithError(QStringLiteral("newQrConnectError"));
            co_return;
        }
        if (!VpnKeyNew::isKorvaKey(*keyValue)) {
            const std::optional<bool> go =
                co_await AlienKeyDialog::show(self, appState.locale(), &self->_buyLink, false);
            if (go != true) {
                // Polling has ended; the screen stays until the user closes it.
                co_return;
            }
        }
        if (!open()) {
            co_return;
        }
        std::optional<VpnKeyNew> key = co_await VpnKeyNew::extractFrom(*keyValue);
        if (!open()) {
            co_return;
        }
        if (!key) {
            // Shown over this screen: its "OK" closes the dialog and the screen.
            co_await showErrorDialog(self, appState.locale(), appState.locale().text(QStringLiteral("invalidKey")));
        } else {
            key->title = *keyName;
            // A duplicate subscription is refused by the store and not reported.
            keys.addKey(*key);
        }
        if (open()) {
            self->close();
        }
        co_return;
    }
}
