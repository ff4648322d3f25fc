#include "controls.h"

#include <algorithm>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include "assets.h"
#include "painters.h"
#include "qr_code.h"
#include "style.h"

namespace {

// Draws the image fitted (aspect kept) and centred in BOX; returns false when it is missing.
bool drawAsset(QPainter& painter, const QString& path, const QRectF& box)
{
    const QPixmap pixmap = Assets::pixmap(path);
    if (pixmap.isNull() || box.isEmpty()) {
        return false;
    }
    QSizeF size = pixmap.size();
    size.scale(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2,
                        size.width(), size.height());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    painter.restore();
    return true;
}

bool isActivationKey(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space ||
           key == Qt::Key_Select;
}

} // namespace

// ---------------------------------------------------------------------------------------

BevelControl::BevelControl(Action action, Behaviour behaviour, QWidget* parent)
    : QWidget(parent), _action(std::move(action)), _behaviour(behaviour),
      _focusMargin(behaviour.focusMargin)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, true);
}

void BevelControl::paintBevel(QPainter& painter) const
{
    if (_pressed) {
        BorderPainterPressed::paint(painter, size());
    } else {
        BorderPainter::paint(painter, size());
    }
}

void BevelControl::paintFocus(QPainter& painter) const
{
    if (hasFocus()) {
        DottedBorderPainter(_focusMargin).paint(painter, size());
    }
}

void BevelControl::enterEvent(QEnterEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    QWidget::enterEvent(event);
}

void BevelControl::leaveEvent(QEvent* event)
{
    if (hasFocus()) {
        clearFocus();
    }
    QWidget::leaveEvent(event);
}

void BevelControl::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || isInputBlocked()) {
        return;
    }
    _pressPosition = event->position().toPoint();
    _dragged = false;
    if (_behaviour.pressable) {
        _pressed = true;
        update();
    }
}

void BevelControl::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if ((event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - _pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        _dragged = true;
    }
}

void BevelControl::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const bool wasPressed = std::exchange(_pressed, false);
    update();
    if (isInputBlocked() || (_behaviour.pressable && !wasPressed)) {
        return;
    }
    // A drag that ends (or a release away from the control) only clears the pressed flag.
    if (_dragged || !rect().contains(event->position().toPoint())) {
        return;
    }
    runAction();
}

void BevelControl::keyPressEvent(QKeyEvent* event)
{
    if (!isActivationKey(event->key())) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat() || isInputBlocked()) {
        return;
    }
    QPointer<BevelControl> self(this);
    runAction();
    if (self && !_behaviour.keepFocusOnActivate) {
        clearFocus();
    }
}

void BevelControl::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void BevelControl::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void BevelControl::runAction()
{
    // A copy, so that an action that replaces or deletes this control finishes safely.
    const Action action = _action;
    if (action) {
        action();
    }
}

// ---------------------------------------------------------------------------------------

ProgressRing::ProgressRing(QWidget* parent, QColor color, qreal stroke)
    : QWidget(parent), _color(color), _stroke(stroke), _timer(new QTimer(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer->setInterval(30);
    connect(_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 12) % 360;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, _stroke);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    const qreal inset = _stroke / 2;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    painter.drawArc(box, -_angle * 16, 270 * 16);
}

void ProgressRing::showEvent(QShowEvent*)
{
    _timer->start();
}

void ProgressRing::hideEvent(QHideEvent*)
{
    _timer->stop();
}

// ---------------------------------------------------------------------------------------

WorldFlagPlaceholder::WorldFlagPlaceholder(int width, int height, QWidget* parent) : QWidget(parent)
{
    setFixedSize(width, height);
}

void WorldFlagPlaceholder::paint(QPainter& painter, const QRectF& box)
{
    painter.fillRect(box, QColor::fromRgba(KorvaColors::placeholder));
    drawAsset(painter, QStringLiteral("assets/world.png"), box.adjusted(4, 4, -4, -4));
}

void WorldFlagPlaceholder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, rect());
}

// ---------------------------------------------------------------------------------------

MyButton::MyButton(const QString& label, Action action, QWidget* parent)
    : BevelControl(std::move(action), {12, true, false}, parent), _label(label),
      _face(QColor::fromRgba(KorvaColors::face)), _ring(new ProgressRing(this))
{
    _ring->setFixedSize(24, 24);
    _ring->hide();
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    updateWidth();
}

void MyButton::setLabel(const QString& label)
{
    _label = label;
    updateGeometry();
    layoutContent();
    update();
}

void MyButton::setLoading(bool loading)
{
    if (_loading == loading) {
        return;
    }
    _loading = loading;
    layoutContent();
    update();
}

void MyButton::setFaceColor(const QColor& color)
{
    _face = color;
    update();
}

void MyButton::setLeadingWidget(QWidget* widget)
{
    delete _leading;
    _leading = widget;
    if (widget) {
        widget->setParent(this);
        widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    updateGeometry();
    layoutContent();
}

void MyButton::setFullWidth(bool fullWidth)
{
    _fullWidth = fullWidth;
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Fixed);
    updateWidth();
}

qreal MyButton::widthForWindow(qreal windowWidth)
{
    return std::clamp(windowWidth * 0.85, 313.0, 390.0);
}

QFont MyButton::labelFont() const
{
    return TextStyle{QColor(Qt::black), 14, 300, QStringLiteral("korva")}.font();
}

QSize MyButton::sizeHint() const
{
    if (!_fullWidth) {
        return {qRound(widthForWindow(window()->width())), 40};
    }
    const int leading = _leading ? _leading->sizeHint().width() : 0;
    return {leading + QFontMetrics(labelFont()).horizontalAdvance(_label) + 16, 40};
}

QSize MyButton::minimumSizeHint() const
{
    return {0, 40};
}

void MyButton::updateWidth()
{
    setMaximumWidth(_fullWidth ? QWIDGETSIZE_MAX : qRound(widthForWindow(window()->width())));
    updateGeometry();
}

void MyButton::followWindow()
{
    QWidget* current = window();
    if (current == _watchedWindow) {
        return;
    }
    if (_watchedWindow) {
        _watchedWindow->removeEventFilter(this);
    }
    _watchedWindow = current;
    if (current != this) {
        current->installEventFilter(this);
    }
    updateWidth();
}

void MyButton::showEvent(QShowEvent* event)
{
    followWindow();
    layoutContent();
    BevelControl::showEvent(event);
}

bool MyButton::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange) {
        followWindow();
    }
    return BevelControl::event(event);
}

bool MyButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _watchedWindow && event->type() == QEvent::Resize) {
        updateWidth();
    }
    return BevelControl::eventFilter(watched, event);
}

void MyButton::resizeEvent(QResizeEvent*)
{
    layoutContent();
}

void MyButton::layoutContent()
{
    _ring->setVisible(_loading);
    _ring->move((width() - _ring->width()) / 2, (height() - _ring->height()) / 2);
    if (_leading) {
        _leading->setVisible(!_loading);
        const QSize hint = _leading->sizeHint().boundedTo(QSize(width(), height() - 16));
        const int textWidth = QFontMetrics(labelFont()).horizontalAdvance(_label);
        const int rowWidth = std::min(width() - 16, hint.width() + textWidth);
        const int x = (width() - rowWidth) / 2;
        _leading->setGeometry(x, (height() - hint.height()) / 2, hint.width(), hint.height());
    }
}

void MyButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), _face);
    if (!_loading) {
        const QFont font = labelFont();
        painter.setFont(font);
        painter.setPen(Qt::black);
        QRect textBox = rect().adjusted(8, 8, -8, -8);
        if (_leading) {
            const int left = _leading->geometry().right() + 1;
            const int textWidth = QFontMetrics(font).horizontalAdvance(_label);
            const int available = std::max(0, textBox.right() - left);
            textBox = QRect(left, textBox.top(), std::min(textWidth, available), textBox.height());
        }
        const QString shown = QFontMetrics(font).elidedText(_label, Qt::ElideRight, textBox.width());
        painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, shown);
    }
    paintBevel(painter);
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

MyButtonB::MyButtonB(const QString& icon, Action action, int size, QWidget* parent)
    : BevelControl(std::move(action), {10, true, false}, parent), _icon(icon)
{
    setFixedSize(size, size);
}

void MyButtonB::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    if (_icon == QLatin1String("qr")) {
        QrCode::paint(painter, QRectF(rect()).adjusted(6, 6, -6, -6), QStringLiteral("korva"), 1);
    } else {
        const bool inset = _icon == QLatin1String("assets/sort.webp") ||
                           _icon == QLatin1String("assets/update.webp");
        drawAsset(painter, _icon, inset ? QRectF(rect()).adjusted(12, 12, -12, -12) : QRectF(rect()));
    }
    paintBevel(painter);
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

MyButtonC::MyButtonC(std::optional<QString> imagePath, Action action, bool placeholder, QWidget* parent)
    : BevelControl(std::move(action), {6, true, false}, parent), _imagePath(std::move(imagePath)),
      _placeholder(placeholder)
{
    setFixedSize(28, 28);
    const bool loads = _imagePath && !_imagePath->isEmpty() && Assets::hasImage(*_imagePath);
    if (loads) {
        _content = Content::image;
    } else if (_placeholder || !_imagePath ||
               _imagePath->contains(QLatin1String("flags_circle"))) {
        _content = Content::placeholder;
    } else {
        _content = Content::progressRing;
        _ring = new ProgressRing(this);
        _ring->setGeometry(rect().adjusted(3, 3, -3, -3));
    }
}

void MyButtonC::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    switch (_content) {
    case Content::image:
        drawAsset(painter, *_imagePath,
                  _placeholder ? QRectF(rect()).adjusted(6, 6, -6, -6) : QRectF(rect()));
        break;
    case Content::placeholder:
        WorldFlagPlaceholder::paint(painter, rect());
        break;
    case Content::progressRing:
        break;
    }
    paintBevel(painter);
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

MyButtonE::MyButtonE(const QString& imagePath, Action action, QWidget* parent)
    : BevelControl(std::move(action), {6, true, false}, parent), _imagePath(imagePath)
{
    setFixedSize(28, 28);
}

void MyButtonE::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    drawAsset(painter, _imagePath, QRectF(rect()).adjusted(5, 5, -5, -5));
    paintBevel(painter);
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

namespace {
constexpr int labelPadding = 30;
constexpr int labelIcon = 45;
constexpr int labelGap = 10;

QFont myLabelFont()
{
    return TextStyle{QColor(Qt::white), 14, 400, QStringLiteral("robotoMono")}.font();
}
} // namespace

MyLabel::MyLabel(const QString& iconPath, const QString& label, Action action, QWidget* parent)
    : BevelControl(std::move(action), {0, false, true}, parent), _iconPath(iconPath), _label(label)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void MyLabel::setLabel(const QString& label)
{
    _label = label;
    updateGeometry();
    update();
}

QRect MyLabel::labelRect(int width) const
{
    const int textWidth = std::max(1, width - 2 * labelPadding);
    const QRect bounds = QFontMetrics(myLabelFont())
                             .boundingRect(QRect(0, 0, textWidth, 10000),
                                           Qt::AlignHCenter | Qt::TextWordWrap, _label);
    return {labelPadding, labelPadding + labelIcon + labelGap, textWidth, bounds.height()};
}

QSize MyLabel::sizeHint() const
{
    const int textWidth = QFontMetrics(myLabelFont()).horizontalAdvance(_label);
    const int width = std::max(labelIcon, textWidth) + 2 * labelPadding;
    return {width, heightForWidth(width)};
}

QSize MyLabel::minimumSizeHint() const
{
    return {labelIcon + 2 * labelPadding, heightForWidth(labelIcon + 2 * labelPadding)};
}

int MyLabel::heightForWidth(int width) const
{
    return labelRect(width).bottom() + 1 + labelPadding;
}

void MyLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The column is centred vertically when the label is given more height than it needs.
    const int contentHeight = heightForWidth(width()) - 2 * labelPadding;
    const int top = std::max(labelPadding, (height() - contentHeight) / 2);
    const QRectF icon((width() - labelIcon) / 2.0, top, labelIcon, labelIcon);
    drawAsset(painter, _iconPath, icon);
    drawAsset(painter, QStringLiteral("assets/anchor.webp"),
              QRectF(icon.left(), icon.bottom() - 12, 12, 12));

    QRect text = labelRect(width());
    text.moveTop(top + labelIcon + labelGap);
    painter.setFont(myLabelFont());
    painter.setPen(Qt::white);
    painter.drawText(text, Qt::AlignHCenter | Qt::TextWordWrap, _label);
    paintFocus(painter);
}
