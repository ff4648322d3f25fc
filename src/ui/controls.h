#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class QTimer;

/// The shared behaviour of the desktop controls:
/// - the mouse entering takes the keyboard focus, leaving gives it up; hand cursor;
/// - while focused, the dotted rectangle with the control's margin is drawn;
/// - pointer down sinks the bevel (pressed controls only); pointer up runs the action; a
///   drag (a move beyond the drag distance, or a release outside) runs nothing;
/// - Enter, Return, Space or Select on the focused control runs the action; buttons then
///   give up the focus, labels keep it;
/// - while input is blocked (a loading button), presses and activation do nothing.
class BevelControl : public QWidget {
    Q_OBJECT

public:
    using Action = std::function<void()>;

    void setAction(Action action) { _action = std::move(action); }
    /// Whether the pointer is down on the control (the sunken bevel shows).
    bool isPressed() const { return _pressed; }
    qreal focusMargin() const { return _focusMargin; }

protected:
    struct Behaviour {
        qreal focusMargin = 12;
        bool pressable = true;         // has a pressed flag and a bevel
        bool keepFocusOnActivate = false;
    };
    BevelControl(Action action, Behaviour behaviour, QWidget* parent);

    virtual bool isInputBlocked() const { return false; }
    /// The raised or sunken bevel over the whole control.
    void paintBevel(QPainter& painter) const;
    /// The dotted focus rectangle, while the control has focus.
    void paintFocus(QPainter& painter) const;
    /// As paintFocus(), with the dashes over PICTURE (an icon) inverting it, so that they
    /// show on dark drawings too.
    void paintFocus(QPainter& painter, const QRectF& picture) const;

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void runAction();

    Action _action;
    Behaviour _behaviour;
    qreal _focusMargin;
    bool _pressed = false;
    bool _dragged = false;
    QPoint _pressPosition;
};

/// An indeterminate progress ring (colour 0xFF004AAD, stroke 3) that spins while shown.
class ProgressRing : public QWidget {
    Q_OBJECT

public:
    explicit ProgressRing(QWidget* parent = nullptr, QColor color = QColor::fromRgba(0xFF004AAD),
                          qreal stroke = 3);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor _color;
    qreal _stroke;
    int _angle = 0;
    QTimer* _timer;
};

/// The stand-in for a flag that is unknown or cannot be loaded: a teal box with the world
/// icon fitted inside a 4-pixel inset.
class WorldFlagPlaceholder : public QWidget {
    Q_OBJECT

public:
    WorldFlagPlaceholder(int width, int height, QWidget* parent = nullptr);
    static void paint(QPainter& painter, const QRectF& box);

protected:
    void paintEvent(QPaintEvent*) override;
};

/// The flag column of a location row: always 45 x 30 (the placeholder's size), so that
/// the titles after it line up whether a row shows a flag or not. A flag (4:3) is drawn
/// 40 x 30 centred in it; an empty path or a flag that does not load shows the 45 x 30
/// WorldFlagPlaceholder.
class FlagSlot : public QWidget {
    Q_OBJECT

public:
    static constexpr int slotWidth = 45;
    static constexpr int slotHeight = 30;
    static constexpr int flagWidth = 40;

    explicit FlagSlot(const QString& flagPath = {}, QWidget* parent = nullptr);
    void setFlagPath(const QString& flagPath);
    /// Whether the slot shows the placeholder (no flag, or it did not load).
    bool showsPlaceholder() const;
    /// Paints the slot's content into BOX (45 x 30 for the usual size).
    static void paint(QPainter& painter, const QRectF& box, const QString& flagPath);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _flagPath;
};

/// The main bevel button: 40 high, a face colour, a centred label (or only a progress ring
/// while loading), optionally a leading view before the label.
class MyButton : public BevelControl {
    Q_OBJECT

public:
    MyButton(const QString& label, Action action, QWidget* parent = nullptr);

    QString label() const { return _label; }
    void setLabel(const QString& label);
    bool isLoading() const { return _loading; }
    void setLoading(bool loading);
    QColor faceColor() const { return _face; }
    void setFaceColor(const QColor& color);
    /// Shown before the label; the button takes ownership.
    void setLeadingWidget(QWidget* widget);
    bool isFullWidth() const { return _fullWidth; }
    /// Full width fills the parent; otherwise the width follows the window (widthForWindow).
    void setFullWidth(bool fullWidth);

    /// 0.85 x WINDOW_WIDTH clamped to 313..390: the width of a button that is not full width.
    static qreal widthForWindow(qreal windowWidth);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool isInputBlocked() const override { return _loading; }
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followWindow();
    void updateWidth();
    void layoutContent();
    QFont labelFont() const;
    /// The label's width in whole pixels, rounded up.
    int labelWidth() const;
    QSize leadingSize() const;

    QString _label;
    bool _loading = false;
    bool _fullWidth = false;
    QColor _face;
    QPointer<QWidget> _leading;
    QPointer<QWidget> _watchedWindow;
    ProgressRing* _ring;
};

/// A square bevel button (default 40) with an image, or with the word "qr" a QR code of
/// the text "korva".
class MyButtonB : public BevelControl {
    Q_OBJECT

public:
    MyButtonB(const QString& icon, Action action, int size = 40, QWidget* parent = nullptr);
    QString icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _icon;
};

/// A 28 x 28 bevel button with an image, a flag placeholder, or a small progress ring.
class MyButtonC : public BevelControl {
    Q_OBJECT

public:
    enum class Content { image, placeholder, progressRing };

    MyButtonC(std::optional<QString> imagePath, Action action, bool placeholder,
              QWidget* parent = nullptr);
    /// What the button shows: its image, the world placeholder, or a progress ring when
    /// an image other than a round flag fails to load.
    Content shownContent() const { return _content; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QString> _imagePath;
    bool _placeholder;
    Content _content;
    ProgressRing* _ring = nullptr;
};

/// A 28 x 28 bevel button with an image inset 5 (the key card's help button).
class MyButtonE : public BevelControl {
    Q_OBJECT

public:
    MyButtonE(const QString& imagePath, Action action, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _imagePath;
};

/// A desktop icon: a 45 x 45 image with the shortcut arrow, and a white label below.
/// No bevel and no pressed look; a click or activation runs its action and it keeps the
/// focus.
class MyLabel : public BevelControl {
    Q_OBJECT

public:
    MyLabel(const QString& iconPath, const QString& label, Action action, QWidget* parent = nullptr);
    QString label() const { return _label; }
    void setLabel(const QString& label);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    /// Where the icon is drawn (45 x 45, centred, 30 from the top); the drawing itself is
    /// the largest whole multiple of its pixel grid that fits.
    QRectF iconRect() const;
    /// The label's font at WIDTH: 14 pixels, or smaller when the longest word would not fit.
    QFont labelFontFor(int width) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRect labelRect(int width) const;
    int textFlags(int width) const;

    QString _iconPath;
    QString _label;
};
