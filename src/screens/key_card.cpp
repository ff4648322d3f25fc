#include "key_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

#include "alien_key_dialog.h"
#include "app_state.h"
#include "assets.h"
#include "channels.h"
#include "connection_provider.h"
#include "controls.h"
#include "error_dialog.h"
#include "links_provider.h"
#include "navigator.h"
#include "painters.h"
#include "provider_links.h"
#include "routes.h"
#include "state_objects.h"
#include "style.h"
#include "vpn_keys_provider.h"

namespace {

std::chrono::milliseconds s_updateLimit{std::chrono::seconds(45)};

constexpr QRgb statusGreen = 0xFF2FFF82;
constexpr QRgb statusAmber = 0xFFFFBB00;
constexpr QRgb statusRed = 0xFFFF0000;
const QString emDash = QStringLiteral("\u2014");

/// A one-line label that cuts its text with an ellipsis instead of growing.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

void fill(QWidget* widget, const QColor& color)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
}

QLabel* imageLabel(const QString& asset, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setPixmap(Assets::scaled(asset, {size, size}, label->devicePixelRatioF()));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The result of a fetch that runs on its own, so that the card can stop waiting for it.
class FetchResult : public QObject {
    Q_OBJECT
public:
    std::optional<VpnKeyNew> key;
    bool finished = false;
signals:
    void done();
};

} // namespace

void KeyCardNew::setUpdateLimitForTests(std::chrono::milliseconds limit)
{
    s_updateLimit = limit;
}

KeyCardNew::KeyCardNew(StateObjects& state, VpnKeyNew key, QWidget* parent)
    : QWidget(parent), _state(state), _key(std::move(key))
{
    setObjectName(QStringLiteral("keyCard"));
    setMaximumWidth(600);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(3, 3, 3, 3);
    column->setSpacing(0);

    // Header: key icon, title, buttons.
    _header = new QWidget(this);
    fill(_header, QColor::fromRgba(KorvaColors::titleBar));
    _header->setFixedHeight(36);
    auto* headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(5, 4, 4, 4);
    headerRow->setSpacing(6);
    headerRow->addWidget(imageLabel(QStringLiteral("assets/keys.webp"), 24, _header));
    _title = new ElidedLabel(_header);
    _title->setFont(dialogTitleStyle().font());
    setTextColor(_title, Qt::white);
    _title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    headerRow->addWidget(_title, 1);
    _headerButtons = new QHBoxLayout;
    _headerButtons->setSpacing(4);
    headerRow->addLayout(_headerButtons);
    column->addWidget(_header);

    // Body: status line and connect button.
    auto* body = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(12, 12, 12, 12);
    bodyColumn->setSpacing(12);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    _statusSquare = new QWidget(body);
    _statusSquare->setFixedSize(12, 12);
    _statusSquare->setAccessibleName(QStringLiteral("status colour"));
    statusRow->addWidget(_statusSquare, 0, Qt::AlignVCenter);
    _statusText = new ElidedLabel(body);
    _statusText->setFont(usualBStyle().font());
    _statusText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    statusRow->addWidget(_statusText, 1);
    bodyColumn->addLayout(statusRow);
    QPointer<KeyCardNew> self(this);
    _connect = new MyButton(QString(), [self] {
        if (self) {
            self->pressConnect();
        }
    }, body);
    _connect->setFullWidth(true);
    bodyColumn->addWidget(_connect);
    column->addWidget(body);

    // Mask line on white.
    auto* mask = new QWidget(this);
    fill(mask, Qt::white);
    auto* maskRow = new QHBoxLayout(mask);
    maskRow->setContentsMargins(8, 4, 4, 4);
    maskRow->setSpacing(8);
    maskRow->addWidget(imageLabel(QStringLiteral("assets/Incognito.png"), 24, mask));
    _maskText = new ElidedLabel(mask);
    _maskText->setFont(usualBStyle().font());
    _maskText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    maskRow->addWidget(_maskText, 1);
    _maskHelp = new MyButtonE(QStringLiteral("assets/question.png"), [self] {
        if (self) {
            Routes::showSniInfo(self, self->_state);
        }
    }, mask);
    _maskHelp->setAccessibleName(QStringLiteral("mask information"));
    maskRow->addWidget(_maskHelp);
    column->addWidget(mask);

    connect(&_state.appState(), &AppState::changed, this, &KeyCardNew::refresh);
    ConnectionProvider& connection = _state.connection();
    connect(&connection, &ConnectionProvider::changed, this, [this] {
        refresh();
        showPendingError();
    });
    refresh();
    // A message that was set before this card existed is shown once the card is on screen.
    QTimer::singleShot(0, this, &KeyCardNew::showPendingError);
}

void KeyCardNew::setKey(VpnKeyNew key)
{
    _key = std::move(key);
    refresh();
}

bool KeyCardNew::isActive() const
{
    const ConnectionProvider& connection = _state.connection();
    return connection.state() == ConnectionProviderState::connect && connection.currentKey() &&
           connection.currentKey()->id == _key.id;
}

const VpnKeyNew& KeyCardNew::shownKey() const
{
    if (isActive()) {
        return *_state.connection().currentKey();
    }
    return _key;
}

QColor KeyCardNew::statusColor() const
{
    if (!isActive()) {
        return QColor::fromRgba(statusRed);
    }
    return QColor::fromRgba(_state.connection().internetAvailable() ? statusGreen : statusAmber);
}

QString KeyCardNew::statusText() const
{
    const LocaleCustom& locale = _state.appState().locale();
    try {
        if (!isActive()) {
            return locale.text(QStringLiteral("disconnected"));
        }
        const VpnKeyNew& key = shownKey();
        if (key.vlessStatics.size() == 1) {
            return key.vlessStatics.first().address;
        }
        if (key.currentVlessStatic) {
            return key.currentVlessStatic->address;
        }
        if (!key.autoVlessStatic) {
            return locale.text(QStringLiteral("serversNotAvailable"));
        }
        return key.autoVlessStatic->address;
    } catch (const std::exception& error) {
        KORVA_DIAG() << "text error: " + QString::fromUtf8(error.what());
        return QStringLiteral("unknown address");
    }
}

QString KeyCardNew::maskText() const
{
    if (!isActive()) {
        return emDash;
    }
    const VpnKeyNew& key = shownKey();
    if (key.currentVlessStatic) {
        return key.currentVlessStatic->sni;
    }
    if (key.autoVlessStatic) {
        return key.autoVlessStatic->sni;
    }
    return emDash;
}

std::optional<QString> KeyCardNew::locationImage() const
{
    if (!isActive()) {
        return QStringLiteral("assets/world_disabled.png");
    }
    const VpnKeyNew& key = shownKey();
    const bool single = key.vlessStatics.size() == 1;
    std::optional<VlessStaticNew> shown = key.currentVlessStatic;
    if (!shown) {
        shown = key.autoVlessStatic;
    }
    if (!shown && single) {
        shown = key.vlessStatics.first();
    }
    if (shown && isOptimalServerTitle(shown->title)) {
        return QStringLiteral("assets/speed.png");
    }
    std::optional<VlessLocationNew> location;
    if (single) {
        location = key.vlessStatics.first().location;
    } else if (key.currentVlessStatic) {
        location = key.currentVlessStatic->location;
    } else if (key.autoVlessStatic) {
        location = key.autoVlessStatic->location;
    }
    if (!location) {
        return std::nullopt;
    }
    return VlessLocations::flagCircleAsset(*location);
}

void KeyCardNew::refresh()
{
    const LocaleCustom& locale = _state.appState().locale();
    const ConnectionProvider& connection = _state.connection();

    _title->setText(_key.title);
    _title->setToolTip(_key.title);
    _title->setAccessibleName(QStringLiteral("key title"));
    setAccessibleName(QStringLiteral("key ") + _key.title);

    QPalette square = _statusSquare->palette();
    square.setColor(QPalette::Window, statusColor());
    _statusSquare->setAutoFillBackground(true);
    _statusSquare->setPalette(square);
    _statusText->setText(statusText());
    _statusText->setAccessibleName(QStringLiteral("status"));

    const bool idle = connection.state() == ConnectionProviderState::disconnect;
    _connect->setLabel(locale.text(idle ? QStringLiteral("connect") : QStringLiteral("disconnect")));
    _connect->setAccessibleName(_connect->label());

    _maskText->setText(locale.text(QStringLiteral("mask")) + QStringLiteral(": ") + maskText());
    _maskText->setAccessibleName(QStringLiteral("mask"));

    refreshHeaderButtons();
    update();
}

void KeyCardNew::refreshHeaderButtons()
{
    const bool hasRefresh = _key.subscriptionLink.has_value();
    const std::optional<QString> refreshImage =
        _updating ? std::nullopt : std::optional<QString>(QStringLiteral("assets/refresh.webp"));
    const std::optional<QString> locationImage = this->locationImage();
    if (_edit && hasRefresh == _hasRefresh && refreshImage == _refreshImage &&
        locationImage == _locationImage) {
        return;
    }
    // The 28-pixel buttons take their image at construction: the ones whose image changed
    // are made again, the others stay (with their focus).
    QPointer<KeyCardNew> self(this);
    if (hasRefresh != _hasRefresh || refreshImage != _refreshImage || !_edit) {
        delete _refresh;
        _refresh = nullptr;
        if (hasRefresh) {
            _refresh = new MyButtonC(refreshImage, [self] {
                if (self) {
                    self->pressRefresh();
                }
            }, _updating, _header);
            _refresh->setAccessibleName(QStringLiteral("refresh key"));
        }
    }
    if (locationImage != _locationImage || !_location) {
        delete _location;
        _location = new MyButtonC(locationImage, [self] {
            if (self) {
                self->pressLocation();
            }
        }, true, _header);
        _location->setAccessibleName(QStringLiteral("location"));
    }
    if (!_edit) {
        _edit = new MyButtonC(QStringLiteral("assets/settings.webp"), [self] {
            if (self) {
                Routes::pushKeyPage(self, self->_state, self->_key);
            }
        }, false, _header);
        _edit->setAccessibleName(QStringLiteral("edit key"));
    }
    while (_headerButtons->count() > 0) {
        delete _headerButtons->takeAt(0);
    }
    if (_refresh) {
        _headerButtons->addWidget(_refresh);
    }
    _headerButtons->addWidget(_location);
    _headerButtons->addWidget(_edit);
    for (QWidget* button : {static_cast<QWidget*>(_refresh), static_cast<QWidget*>(_location),
                            static_cast<QWidget*>(_edit)}) {
        if (button) {
            button->show();
        }
    }
    _hasRefresh = hasRefresh;
    _refreshImage = refreshImage;
    _locationImage = locationImage;
}

void KeyCardNew::showPendingError()
{
    ConnectionProvider& connection = _state.connection();
    if (!connection.errorMessage() || !Navigator::of(this)) {
        return;
    }
    const QString message = *connection.errorMessage();
    connection.clearErrorMessage();
    showErrorDialog(this, _state.appState().locale(), message);
}

QCoro::Task<> KeyCardNew::pressConnect()
{
    if (_updating) {
        co_return;
    }
    QPointer<KeyCardNew> self(this);
    ConnectionProvider& connection = _state.connection();
    const ConnectionProviderState state = connection.state();
    const bool otherConnected = state == ConnectionProviderState::connect &&
                                connection.currentKey() && connection.currentKey()->id != _key.id;
    if (state != ConnectionProviderState::disconnect && !otherConnected) {
        connection.disconnect();
        co_return;
    }
    const VpnKeyNew key = _key;
    if (key.subscriptionLink && !VpnKeyNew::isKorvaKey(*key.subscriptionLink)) {
        LinksBuyLink buyLink(_state.links());
        const std::optional<bool> answer =
            co_await AlienKeyDialog::show(this, _state.appState().locale(), &buyLink);
        if (!self || answer != true) {
            co_return;
        }
    }
    connection.connect(key);
}

void KeyCardNew::pressLocation()
{
    ConnectionProvider& connection = _state.connection();
    if (connection.state() != ConnectionProviderState::connect) {
        InformDialog::show(this, _state.appState().locale().text(
                                     QStringLiteral("locationDialogWithoutConnection")));
        return;
    }
    if (!isActive()) {
        return;
    }
    Navigator::unfocus(this);
    Routes::openLocationChooser(this, _state);
}

QCoro::Task<> KeyCardNew::pressRefresh()
{
    if (_updating || !_key.subscriptionLink) {
        co_return;
    }
    QPointer<KeyCardNew> self(this);
    _updating = true;
    refresh();

    // The fetch runs on its own; the card waits at most the update limit for it.
    auto result = std::make_shared<FetchResult>();
    [](QString link, std::shared_ptr<FetchResult> out) -> QCoro::Task<> {
        out->key = co_await VpnKeyNew::extractFrom(link);
        out->finished = true;
        emit out->done();
    }(*_key.subscriptionLink, result);
    if (!result->finished) {
        co_await qCoro(result.get(), &FetchResult::done, s_updateLimit);
    }
    const std::optional<VpnKeyNew> fresh = result->key;
    if (!self) {
        co_return;
    }

    if (!fresh) {
        showErrorDialog(this, _state.appState().locale(),
                        _state.appState().locale().text(QStringLiteral("notUpdateAccessKey")));
    } else {
        VpnKeyNew updated = _key;
        updated.vlessStatics = fresh->vlessStatics;
        _state.keys().changeKey(updated);
        ConnectionProvider& connection = _state.connection();
        if (connection.currentKey() && connection.currentKey()->id == updated.id) {
            connection.connect(updated);
        }
        _key = updated;
    }
    _updating = false;
    refresh();
}

QSize KeyCardNew::sizeHint() const
{
    return {600, QWidget::sizeHint().height()};
}

void KeyCardNew::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    BorderPainter::paint(painter, size());
}

#include "key_card.moc"
