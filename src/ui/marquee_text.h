#pragma once

#include <functional>

#include <QColor>
#include <QString>
#include <QWidget>

class QTimer;

/// One line of text. When it fits its width it stands still, left-aligned (cut with an
/// ellipsis if it still does not fit). When it is wider, it scrolls endlessly from right to
/// left at speed() pixels per second, pausing pause() milliseconds after each pass, with no
/// gap between passes other than what the text itself ends with.
///
/// Time comes from a clock (milliseconds, monotonic) and the view moves on tick(); both are
/// replaceable, so tests drive it without waiting.
class MarqueeText : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<qint64()>;

    explicit MarqueeText(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString& text);
    void setColor(const QColor& color);
    qreal speed() const { return _speed; }
    void setSpeed(qreal pixelsPerSecond);
    int pause() const { return _pauseMs; }
    void setPause(int milliseconds);

    /// Replaces the clock; the current pass restarts from the clock's present time.
    void setClock(Clock clock);
    /// Whether a timer calls tick() (every 16 ms) while the text scrolls; on by default.
    void setAutoTick(bool enabled);
    /// Brings the view to the clock's present time.
    void tick();

    /// Whether the text is wider than the view (and so scrolls).
    bool isScrolling() const;
    /// How far the text has moved left in the current pass, in pixels.
    qreal offset() const { return _offset; }
    /// The width of one copy of the text in the current font.
    qreal textWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    void restart();
    void updateTimer();

    QString _text;
    QColor _color = Qt::black;
    qreal _speed = 45;
    int _pauseMs = 1000;
    Clock _clock;
    qint64 _start = 0;
    qreal _offset = 0;
    bool _autoTick = true;
    QTimer* _timer;
};
