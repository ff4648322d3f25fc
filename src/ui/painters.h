#pragma once

#include <QRectF>
#include <QSizeF>

class QPainter;

// The custom painters of the desktop look. Each paints an area of SIZE whose top-left
// corner is the painter's origin; they hold no state.

/// Raised bevel: eight 2-pixel lines, light on the top and left, dark on the bottom and right.
class BorderPainter {
public:
    static void paint(QPainter& painter, const QSizeF& size);
};

/// Sunken bevel: the raised bevel's colours swapped to dark on the top and left.
class BorderPainterPressed {
public:
    static void paint(QPainter& painter, const QSizeF& size);
};

/// The dotted focus rectangle: 2-pixel black dashes every 5 pixels, along a rectangle
/// inset by margin / 2. The dashes are laid out in device pixels (thickness, length and
/// period rounded once), so they stay even at 125 % and 150 %.
class DottedBorderPainter {
public:
    explicit DottedBorderPainter(qreal margin) : _margin(margin) {}
    void paint(QPainter& painter, const QSizeF& size) const;
    /// As paint(), but the parts of dashes that fall inside PICTURE (an icon under the
    /// rectangle) invert what is beneath them instead of being black, so that they stay
    /// visible on dark drawings.
    void paint(QPainter& painter, const QSizeF& size, const QRectF& picture) const;
    qreal margin() const { return _margin; }

private:
    qreal _margin;
};

/// The dithered checkerboard of a selected tab: 2 x 2 squares, white and face grey.
class ChessBoardPainter {
public:
    static void paint(QPainter& painter, const QSizeF& size);
};
