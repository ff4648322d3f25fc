#include "controls.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>

#include "assets.h"
#include "painters.h"
#include "qr_code.h"
#include "style.h"

namespace {

// Draws the image fitted (aspect kept) and centred in BOX; returns false when it is missing.
bool drawAsset(QPainter& painter, const QString& path, const QRectF& box)
{
    return !Assets::draw(painter, path, box).isEmpty();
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
    paintFocus(painter, QRectF());
}

void BevelControl::paintFocus(QPainter& painter, const QRectF& picture) const
{
    if (hasFocus()) {
        DottedBorderPainter(_focusMargin).paint(painter, size(), picture);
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

FlagSlot::FlagSlot(const QString& flagPath, QWidget* parent) : QWidget(parent), _flagPath(flagPath)
{
    setFixedSize(slotWidth, slotHeight);
}

void FlagSlot::setFlagPath(const QString& flagPath)
{
    _flagPath = flagPath;
    update();
}

bool FlagSlot::showsPlaceholder() const
{
    return _flagPath.isEmpty() || !Assets::hasImage(_flagPath);
}

void FlagSlot::paint(QPainter& painter, const QRectF& box, const QString& flagPath)
{
    if (flagPath.isEmpty() || !Assets::hasImage(flagPath)) {
        WorldFlagPlaceholder::paint(painter, box);
        return;
    }
    const qreal width = box.width() * flagWidth / slotWidth;
    Assets::draw(painter, flagPath, QRectF(box.center().x() - width / 2, box.top(), width, box.height()));
}

void FlagSlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, rect(), _flagPath);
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

QSize MyButton::leadingSize() const
{
    // A view of fixed size without a layout has no size hint of its own.
    QSize size = _leading->sizeHint();
    if (!size.isValid()) {
        size = _leading->minimumSize().expandedTo(QSize(0, 0));
    }
    if (size.isEmpty()) {
        size = _leading->size();
    }
    return size;
}

int MyButton::labelWidth() const
{
    return int(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(_label)));
}

QSize MyButton::sizeHint() const
{
    if (!_fullWidth) {
        return {qRound(widthForWindow(window()->width())), 40};
    }
    const int leading = _leading ? leadingSize().width() : 0;
    return {leading + labelWidth() + 16, 40};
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
        const QSize hint = leadingSize().boundedTo(QSize(width(), height() - 16));
        const int rowWidth = std::min(width() - 16, hint.width() + labelWidth());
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
            const int available = std::max(0, textBox.left() + textBox.width() - left);
            textBox = QRect(left, textBox.top(), std::min(labelWidth(), available), textBox.height());
        }
        // The full label when its whole width fits (elidedText measures a little wider than
        // horizontalAdvance for some texts and would cut a label that fits).
        const QString shown = labelWidth() <= textBox.width()
                                  ? _label
                                  : QFontMetrics(font).elidedText(_label, Qt::ElideRight, textBox.width());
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
    QRectF picture;
    if (_icon == QLatin1String("qr")) {
        picture = QRectF(rect()).adjusted(6, 6, -6, -6);
        QrCode::paint(painter, picture, QStringLiteral("korva"), 1);
    } else {
        const bool inset = _icon == QLatin1String("assets/sort.webp") ||
                           _icon == QLatin1String("assets/update.webp");
        picture = Assets::draw(painter, _icon,
                               inset ? QRectF(rect()).adjusted(12, 12, -12, -12) : QRectF(rect()));
    }
    paintBevel(painter);
    paintFocus(painter, picture);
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
    QRectF picture;
    switch (_content) {
    case Content::image:
        picture = Assets::draw(painter, *_imagePath,
                               _placeholder ? QRectF(rect()).adjusted(6, 6, -6, -6) : QRectF(rect()));
        break;
    case Content::placeholder:
        WorldFlagPlaceholder::paint(painter, rect());
        break;
    case Content::progressRing:
        break;
    }
    paintBevel(painter);
    paintFocus(painter, picture);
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
    const QRectF picture = Assets::draw(painter, _imagePath, QRectF(rect()).adjusted(5, 5, -5, -5));
    paintBevel(painter);
    paintFocus(painter, picture);
}

// ---------------------------------------------------------------------------------------

namespace {
constexpr int labelPadding = 30;
constexpr int labelIcon = 45;
constexpr int labelGap = 10;
constexpr int labelSize = 14;
constexpr int smallestLabelSize = 9;

QFont myLabelFont(int pixelSize = labelSize)
{
    return TextStyle{QColor(Qt::white), pixelSize, 400, QStringLiteral("robotoMono")}.font();
}

int widestWord(const QFontMetricsF& metrics, const QString& text)
{
    qreal widest = 0;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        widest = std::max(widest, metrics.horizontalAdvance(word));
    }
    return int(std::ceil(widest));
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

QFont MyLabel::labelFontFor(int width) const
{
    // Words are never cut: a column narrower than the longest word gets a smaller font.
    const int textWidth = std::max(1, width - 2 * labelPadding);
    for (int size = labelSize; size > smallestLabelSize; --size) {
        const QFont font = myLabelFont(size);
        if (widestWord(QFontMetricsF(font), _label) <= textWidth) {
            return font;
        }
    }
    return myLabelFont(smallestLabelSize);
}

int MyLabel::textFlags(int width) const
{
    const int textWidth = std::max(1, width - 2 * labelPadding);
    // Only a word too long even at the smallest size is broken inside.
    const bool fits = widestWord(QFontMetricsF(labelFontFor(width)), _label) <= textWidth;
    return Qt::AlignHCenter | (fits ? Qt::TextWordWrap : Qt::TextWrapAnywhere);
}

QRect MyLabel::labelRect(int width) const
{
    const int textWidth = std::max(1, width - 2 * labelPadding);
    const QRect bounds = QFontMetrics(labelFontFor(width))
                             .boundingRect(QRect(0, 0, textWidth, 10000), textFlags(width), _label);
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

QRectF MyLabel::iconRect() const
{
    return {(width() - labelIcon) / 2.0, qreal(labelPadding), qreal(labelIcon), qreal(labelIcon)};
}

void MyLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The column starts at the top whatever height the label is given, so that the icons
    // of labels side by side stay on one line when their texts take different heights.
    const QRectF box = iconRect();
    QRectF icon = Assets::draw(painter, _iconPath, box);
    if (icon.isEmpty()) {
        icon = box;
    }
    // The shortcut arrow sits over the bottom-left corner of the drawing as drawn.
    const QString anchor = QStringLiteral("assets/anchor.webp");
    const qreal dpr = devicePixelRatioF();
    const QSizeF arrow = QSizeF(Assets::scaled(anchor, QSize(12, 12), dpr).size()) / dpr;
    Assets::draw(painter, anchor, QRectF(QPointF(icon.left(), icon.bottom() - arrow.height()), arrow));

    painter.setFont(labelFontFor(width()));
    painter.setPen(Qt::white);
    painter.drawText(labelRect(width()), textFlags(width()), _label);
    paintFocus(painter);
}
