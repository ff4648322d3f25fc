#include "marquee_text.h"

#include <cmath>

#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>

namespace {

qint64 steadyMilliseconds()
{
    static QElapsedTimer timer;
    if (!timer.isValid()) {
        timer.start();
    }
    return timer.elapsed();
}

} // namespace

MarqueeText::MarqueeText(const QString& text, QWidget* parent)
    : QWidget(parent), _text(text), _clock(steadyMilliseconds), _timer(new QTimer(this))
{
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, &MarqueeText::tick);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    restart();
}

void MarqueeText::setText(const QString& text)
{
    if (text == _text) {
        return;
    }
    _text = text;
    updateGeometry();
    restart();
}

void MarqueeText::setColor(const QColor& color)
{
    _color = color;
    update();
}

void MarqueeText::setSpeed(qreal pixelsPerSecond)
{
    _speed = pixelsPerSecond;
    restart();
}

void MarqueeText::setPause(int milliseconds)
{
    _pauseMs = milliseconds;
    restart();
}

void MarqueeText::setClock(Clock clock)
{
    _clock = clock ? std::move(clock) : Clock(steadyMilliseconds);
    restart();
}

void MarqueeText::setAutoTick(bool enabled)
{
    _autoTick = enabled;
    updateTimer();
}

qreal MarqueeText::textWidth() const
{
    return QFontMetricsF(font()).horizontalAdvance(_text);
}

bool MarqueeText::isScrolling() const
{
    return textWidth() > width();
}

void MarqueeText::tick()
{
    const qreal oneCopy = textWidth();
    if (!isScrolling() || _speed <= 0 || oneCopy <= 0) {
        _offset = 0;
        update();
        return;
    }
    // One cycle: the text moves by its own width (the next copy takes its place), then rests.
    const qint64 moving = qint64(oneCopy / _speed * 1000.0);
    const qint64 cycle = moving + _pauseMs;
    const qint64 phase = cycle > 0 ? (_clock() - _start) % cycle : 0;
    _offset = phase < moving ? _speed * qreal(phase) / 1000.0 : 0.0;
    update();
}

void MarqueeText::restart()
{
    _start = _clock();
    _offset = 0;
    updateTimer();
    update();
}

void MarqueeText::updateTimer()
{
    const bool run = _autoTick && isVisible() && isScrolling();
    if (run && !_timer->isActive()) {
        _timer->start();
    } else if (!run) {
        _timer->stop();
    }
}

QSize MarqueeText::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(_text))), int(std::ceil(metrics.height()))};
}

QSize MarqueeText::minimumSizeHint() const
{
    return {0, int(std::ceil(QFontMetricsF(font()).height()))};
}

void MarqueeText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setPen(_color);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    if (!isScrolling()) {
        const QString shown = metrics.elidedText(_text, Qt::ElideRight, width());
        painter.drawText(QPointF(0, std::round(baseline * devicePixelRatioF()) / devicePixelRatioF()), shown);
        return;
    }
    // Whole device pixels: a text moved by fractions of a pixel shimmers as it scrolls.
    const qreal dpr = devicePixelRatioF();
    const qreal shift = std::round(_offset * dpr) / dpr;
    const qreal oneCopy = std::round(textWidth() * dpr) / dpr;
    const qreal line = std::round(baseline * dpr) / dpr;
    painter.drawText(QPointF(-shift, line), _text);
    painter.drawText(QPointF(-shift + oneCopy, line), _text);
}

void MarqueeText::resizeEvent(QResizeEvent*)
{
    restart();
}

void MarqueeText::showEvent(QShowEvent*)
{
    updateTimer();
}

void MarqueeText::hideEvent(QHideEvent*)
{
    updateTimer();
}

void MarqueeText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        restart();
    }
    QWidget::changeEvent(event);
}
