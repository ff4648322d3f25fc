#include "key_page.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "alien_key_dialog.h"
#include "app_state.h"
#include "assets.h"
#include "change_connected_key_dialog.h"
#include "connection_provider.h"
#include "delete_key_dialog.h"
#include "error_dialog.h"
#include "links_provider.h"
#include "navigator.h"
#include "painters.h"
#include "routes.h"
#include "state_objects.h"
#include "style.h"
#include "vpn_keys_provider.h"

namespace {

const QColor hintGrey = QColor::fromRgba(0xFF7E7E7E);
const QColor requiredRed = QColor::fromRgba(0xFFFF0000);
const QColor validGreen = QColor::fromRgba(0xFF00BC4B);
constexpr int fieldHeight = 50;
constexpr int iconSize = 28;

// The image recoloured to COLOR, its shape kept.
QPixmap tinted(const QPixmap& source, const QColor& color)
{
    QPixmap result(source.size());
    result.setDevicePixelRatio(source.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawPixmap(0, 0, source);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    return result;
}

QLabel* pageLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(usualWStyle().font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

// Clears a flag when the scope ends, if its owner still exists.
struct BusyScope {
    QPointer<KeyPageNew> page;
    bool& flag;
    ~BusyScope()
    {
        if (page) {
            flag = false;
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------------------

PasteButton::PasteButton(Action onPressed, QWidget* parent)
    : BevelControl(std::move(onPressed), {12, false, false}, parent)
{
    setFixedSize(103, fieldHeight);
}

void PasteButton::mouseReleaseEvent(QMouseEvent* event)
{
    QPointer<PasteButton> self(this);
    BevelControl::mouseReleaseEvent(event);
    if (self && hasFocus()) {
        clearFocus();
    }
}

void PasteButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(0xFFEDEDED));
    const QPixmap image = Assets::pixmap(QStringLiteral("assets/paste.webp"));
    const int imageWidth = 30;
    const int gap = 4;
    QSizeF imageSize(imageWidth, imageWidth);
    if (!image.isNull()) {
        imageSize = QSizeF(image.size()).scaled(QSizeF(imageWidth, height() - 8), Qt::KeepAspectRatio);
    }
    // The word is scaled down until the row fits inside an 8-pixel inset.
    QFont font = usualBStyle().font();
    const int room = width() - 16 - imageWidth - gap;
    for (int size = 14; size > 6 && QFontMetrics(font).horizontalAdvance(QStringLiteral("paste")) > room;
         --size) {
        font.setPixelSize(size - 1);
    }
    const int textWidth = std::min(room, QFontMetrics(font).horizontalAdvance(QStringLiteral("paste")));
    const int x = (width() - (imageWidth + gap + textWidth)) / 2;
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(x + (imageWidth - imageSize.width()) / 2,
                                  (height() - imageSize.height()) / 2, imageSize.width(), imageSize.height()),
                           image, QRectF(image.rect()));
    }
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(x + imageWidth + gap, 0, textWidth, height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QStringLiteral("paste"));
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

FramedField::FramedField(bool withIcon, QWidget* parent)
    : QWidget(parent), _edit(new QLineEdit(this)), _withIcon(withIcon), _enterTimer(new QTimer(this))
{
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(fieldHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _edit->setFrame(false);
    _edit->setFont(TextStyle{QColor(Qt::black), 16, 400, QStringLiteral("robotoMono")}.font());
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    _edit->setPalette(palette);
    _edit->installEventFilter(this);
    _enterTimer->setSingleShot(true);
    _enterTimer->setInterval(enterDelay);
    connect(_enterTimer, &QTimer::timeout, this, [this] { _edit->setFocus(Qt::OtherFocusReason); });
    connect(_edit, &QLineEdit::returnPressed, this, [this] { setFocus(Qt::OtherFocusReason); });
    setHint({}, hintGrey);
}

void FramedField::setHint(const QString& text, const QColor& color)
{
    _hintColor = color;
    _edit->setPlaceholderText(text);
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::PlaceholderText, color);
    _edit->setPalette(palette);
}

QString FramedField::hint() const
{
    return _edit->placeholderText();
}

void FramedField::setIconColor(const QColor& color)
{
    if (color == _iconColor) {
        return;
    }
    _iconColor = color;
    update();
}

bool FramedField::isFocused() const
{
    return hasFocus() || _edit->hasFocus();
}

void FramedField::resizeEvent(QResizeEvent*)
{
    const int right = _withIcon ? 8 + iconSize + 8 : 10;
    _edit->setGeometry(10, 4, std::max(0, width() - 10 - right), height() - 8);
}

void FramedField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (_withIcon && _iconColor.alpha() > 0) {
        const QPixmap icon = Assets::scaled(QStringLiteral("assets/keys.webp"), QSize(iconSize, iconSize),
                                            devicePixelRatioF());
        if (!icon.isNull()) {
            const QPixmap shown = tinted(icon, _iconColor);
            const QSizeF size = QSizeF(shown.size()) / shown.devicePixelRatio();
            painter.drawPixmap(QPointF(width() - 8 - size.width(), (height() - size.height()) / 2), shown);
        }
    }
    if (isFocused()) {
        DottedBorderPainter(6).paint(painter, size());
    }
}

void FramedField::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select) {
        event->accept();
        _enterTimer->start();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FramedField::focusInEvent(QFocusEvent* event)
{
    update();
    emit focusChanged();
    QWidget::focusInEvent(event);
}

void FramedField::focusOutEvent(QFocusEvent* event)
{
    _enterTimer->stop();
    update();
    emit focusChanged();
    QWidget::focusOutEvent(event);
}

bool FramedField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        update();
        emit focusChanged();
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------

KeyPageNew::KeyPageNew(StateObjects& state, std::optional<VpnKeyNew> key, QWidget* parent)
    : BluePage(parent), _state(state), _key(std::move(key)), _buyLink(state.links()),
      _disconnector(state.connection())
{
    setObjectName(QStringLiteral("keyPage"));
    const LocaleCustom& locale = state.appState().locale();
    QPointer<KeyPageNew> self(this);

    // Beneath everything else: the picture never takes the pointer.
    _picture = new AssetPicture(QStringLiteral("assets/cyber_korva.webp"), this);
    _picture->setObjectName(QStringLiteral("cyberKorva"));

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new PageTopBar(this);
    if (!_key) {
        _qrButton = named(new MyButtonB(QStringLiteral("qr"),
                                        [self] {
                                            if (self) {
                                                Routes::pushQrScreen(self, self->_state);
                                            }
                                        }),
                          QStringLiteral("keyPageQr"), locale.text(QStringLiteral("methodQR")));
        bar->addButton(_qrButton);
    }
    bar->addButton(named(new MyButtonB(QStringLiteral("assets/close.webp"),
                                       [self] {
                                           if (self) {
                                               self->close();
                                           }
                                       }),
                         QStringLiteral("keyPageClose"), locale.text(QStringLiteral("close"))));
    page->addWidget(bar);

    QScrollArea* scroll = makePlainScrollArea(this);
    auto* holder = new QWidget();
    auto* centre = new QGridLayout(holder);
    centre->setContentsMargins(0, 10, 0, 10);
    centre->setRowStretch(0, 2);
    centre->setRowStretch(2, 3);
    centre->setColumnStretch(0, 1);
    centre->setColumnStretch(2, 1);
    _column = new QWidget(holder);
    centre->addWidget(_column, 1, 1);
    setPlainContent(scroll, holder);
    page->addWidget(scroll, 1);

    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(named(pageLabel(locale.text(QStringLiteral("enterKeyName")), _column),
                            QStringLiteral("enterKeyNameLabel"), locale.text(QStringLiteral("enterKeyName"))));
    _titleField = named(new FramedField(false, _column), QStringLiteral("titleField"),
                        locale.text(QStringLiteral("keyTitle")));
    named(_titleField->edit(), QStringLiteral("titleEdit"), locale.text(QStringLiteral("keyTitle")));
    _titleField->edit()->setMaxLength(256);
    _titleField->setHint(locale.text(QStringLiteral("keyTitle")), hintGrey);
    column->addWidget(_titleField);
    column->addSpacing(10);
    column->addWidget(named(pageLabel(locale.text(QStringLiteral("pasteKey")), _column),
                            QStringLiteral("pasteKeyLabel"), locale.text(QStringLiteral("pasteKey"))));
    auto* keyRow = new QHBoxLayout();
    keyRow->setSpacing(10);
    _keyField = named(new FramedField(true, _column), QStringLiteral("keyField"),
                      locale.text(QStringLiteral("key")));
    named(_keyField->edit(), QStringLiteral("keyEdit"), locale.text(QStringLiteral("key")));
    _keyField->setHint(locale.text(QStringLiteral("key")), hintGrey);
    keyRow->addWidget(_keyField, 1);
    _pasteButton = named(new PasteButton([self] {
                             if (self) {
                                 self->paste();
                             }
                         }),
                         QStringLiteral("pasteButton"), locale.text(QStringLiteral("paste")));
    keyRow->addWidget(_pasteButton);
    column->addLayout(keyRow);
    column->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    if (_key) {
        _deleteButton = new MyButton(locale.text(QStringLiteral("delete")), [self] {
            if (self) {
                self->removeVpnKey();
            }
        });
        named(_deleteButton, QStringLiteral("deleteButton"), _deleteButton->label());
        _deleteButton->setFullWidth(true);
        _deleteButton->setFixedWidth(120);
        buttons->addWidget(_deleteButton);
    }
    _saveButton = new MyButton(locale.text(QStringLiteral("save")), [self] {
        if (self) {
            self->saveVpnKey();
        }
    });
    named(_saveButton, QStringLiteral("saveButton"), _saveButton->label());
    _saveButton->setFullWidth(true);
    buttons->addWidget(_saveButton, 1);
    column->addLayout(buttons);

    connect(_titleField->edit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) {
            _titleField->setHint(_state.appState().locale().text(QStringLiteral("keyTitle")), hintGrey);
        }
    });
    connect(_titleField, &FramedField::focusChanged, this, [this] {
        if (_titleField->edit()->hasFocus()) {
            _titleField->setHint(_state.appState().locale().text(QStringLiteral("keyTitle")), hintGrey);
        }
    });
    connect(_keyField, &FramedField::focusChanged, this, [this] {
        if (_keyField->edit()->hasFocus()) {
            _keyField->setHint(_state.appState().locale().text(QStringLiteral("key")), hintGrey);
        }
    });

    if (_key) {
        _titleField->edit()->setText(_key->title);
        _keyField->edit()->setText(_key->subscriptionLink ? *_key->subscriptionLink
                                                          : _key->collectVlessStaticsToBase64());
    } else {
        _titleField->edit()->setText(locale.text(QStringLiteral("myVpnKey")));
    }
    connect(_keyField->edit(), &QLineEdit::textChanged, this, [this] { validateVpnKey(); });
    refresh();
    if (_key) {
        validateVpnKey();
    }
}

int KeyPageNew::pictureHeight() const
{
    const int w = width();
    const int h = height();
    if (h >= w && h >= 700) {
        return 210;
    }
    if (w > h && h >= 500) {
        return 260;
    }
    return 140;
}

void KeyPageNew::resizeEvent(QResizeEvent* event)
{
    _column->setFixedWidth(std::clamp(width() - 30, 0, 798));
    placePicture();
    BluePage::resizeEvent(event);
}

void KeyPageNew::placePicture()
{
    const QPixmap image = Assets::pixmap(QStringLiteral("assets/cyber_korva.webp"));
    const int h = pictureHeight();
    const int w = image.isNull() || image.height() == 0 ? h : image.width() * h / image.height();
    _picture->setGeometry(width() - w, height() - h, w, h);
    _picture->lower();
}

void KeyPageNew::refresh()
{
    const bool empty = _keyField->edit()->text().isEmpty();
    _pasteButton->setVisible(empty);
    QColor icon = Qt::transparent;
    if (!empty && !_isValidating) {
        icon = _isValid ? validGreen : requiredRed;
    }
    _keyField->setIconColor(icon);
    _saveButton->setLoading(_isValidating);
}

QCoro::Task<> KeyPageNew::validateVpnKey()
{
    QPointer<KeyPageNew> self(this);
    QString text = _keyField->edit()->text();
    // A subscription URL pasted with other words around it is cut out of them.
    static const QRegularExpression url(QStringLiteral("https://[^\\s]+"));
    const QRegularExpressionMatch match = url.match(text);
    if (match.hasMatch() && match.captured(0) != text) {
        text = match.captured(0);
        const QSignalBlocker blocker(_keyField->edit());
        _keyField->edit()->setText(text);
    }
    const quint64 check = ++_check;
    _validatedKey.reset();
    _isValid = false;
    _isValidating = true;
    refresh();

    std::optional<VpnKeyNew> key = co_await VpnKeyNew::extractFrom(text);
    // Only the newest check decides; an older one that ends later changes nothing.
    if (!self || check != _check) {
        co_return;
    }
    if (key && _key) {
        key->id = _key->id;
    }
    _validatedKey = std::move(key);
    _isValid = _validatedKey.has_value();
    _isValidating = false;
    refresh();
}

bool KeyPageNew::isConnectedKey() const
{
    const ConnectionProvider& connection = _state.connection();
    return _key && connection.state() != ConnectionProviderState::disconnect && connection.currentKey() &&
           connection.currentKey()->id == _key->id;
}

QCoro::Task<> KeyPageNew::saveVpnKey()
{
    if (_busy) {
        co_return;
    }
    QPointer<KeyPageNew> self(this);
    const LocaleCustom& locale = _state.appState().locale();

    // Empty fields are named before anything else, so "*required" shows for either.
    const bool titleEmpty = _titleField->edit()->text().isEmpty();
    const bool keyEmpty = _keyField->edit()->text().isEmpty();
    if (titleEmpty) {
        _titleField->setHint(QStringLiteral("*required"), requiredRed);
    }
    if (keyEmpty) {
        _keyField->setHint(QStringLiteral("*required"), requiredRed);
    }
    if (titleEmpty || keyEmpty) {
        refresh();
        co_return;
    }
    if (_isValidating) {
        co_return;
    }
    if (!_isValid || !_validatedKey) {
        // The red icon says it; the message says what to do. Only this dialog closes.
        InformDialog::show(this, locale.text(QStringLiteral("invalidKey")),
                           {DialogButton{QStringLiteral("OK"), {}}});
        co_return;
    }

    _busy = true;
    BusyScope scope{self, _busy};
    VpnKeyNew key = *_validatedKey;
    if (isConnectedKey()) {
        const std::optional<bool> go = co_await ChangeConnectedKeyDialog::show(this, locale, &_disconnector);
        if (!self || go != true) {
            co_return;
        }
    }
    if (!key.subscriptionLink) {
        const std::optional<bool> go = co_await AlienKeyDialog::show(this, locale, &_buyLink, true);
        if (!self || go != true) {
            co_return;
        }
    } else if (!VpnKeyNew::isKorvaKey(*key.subscriptionLink)) {
        const std::optional<bool> go = co_await AlienKeyDialog::show(this, locale, &_buyLink, false);
        if (!self || go != true) {
            co_return;
        }
    }
    key.title = _titleField->edit()->text();
    if (_key) {
        _state.keys().changeKey(key);
    } else {
        // A duplicate subscription is refused by the store; the page closes all the same.
        _state.keys().addKey(key);
    }
    close();
}

QCoro::Task<> KeyPageNew::removeVpnKey()
{
    if (!_key || _busy) {
        co_return;
    }
    QPointer<KeyPageNew> self(this);
    _busy = true;
    BusyScope scope{self, _busy};
    const LocaleCustom& locale = _state.appState().locale();
    if (isConnectedKey()) {
        const std::optional<bool> go = co_await ChangeConnectedKeyDialog::show(this, locale, &_disconnector);
        if (!self || go != true) {
            co_return;
        }
    }
    Navigator* navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    VpnKeysProvider& keys = _state.keys();
    const VpnKeyNew key = *_key;
    auto* dialog = new DeleteKeyDialog(locale, [self, &keys, key] {
        keys.deleteKey(key);
        if (self) {
            self->close();
        }
    });
    co_await navigator->showDialog(dialog, DialogOptions{0.75, true, true});
}

void KeyPageNew::paste()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty()) {
        const QSignalBlocker blocker(_keyField->edit());
        _keyField->edit()->setText(text);
    }
    validateVpnKey();
}

void KeyPageNew::close()
{
    if (Navigator* navigator = Navigator::of(this)) {
        navigator->removeRoute(this);
    }
}
