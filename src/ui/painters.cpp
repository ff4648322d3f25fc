#include "painters.h"

#include <cmath>

#include <QColor>
#include <QLineF>
#include <QPainter>
#include <QPen>

#include "style.h"

namespace {

struct Line {
    QRgb color;
    QLineF line;
};

void drawLines(QPainter& painter, std::initializer_list<Line> lines)
{
    painter.save();
    // Crisp bevels: a 2-pixel line on whole coordinates covers exactly the pixel on each side.
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const Line& l : lines) {
        QPen pen{QColor::fromRgba(l.color)};
        pen.setWidthF(2.0);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLine(l.line);
    }
    painter.restore();
}

constexpr QRgb white = 0xFFFFFFFF;
constexpr QRgb black = 0xFF000000;

} // namespace

void BorderPainter::paint(QPainter& painter, const QSizeF& size)
{
    const qreal w = size.width();
    const qreal h = size.height();
    drawLines(painter, {
                           {white, {-1, 0, w, 0}},
                           {KorvaColors::bevelLight, {0, 2, w, 2}},
                           {white, {0, 0, 0, h}},
                           {KorvaColors::bevelLight, {2, 1, 2, h}},
                           {KorvaColors::bevelShadow, {1, h - 2, w, h - 2}},
                           {black, {-1, h, w, h}},
                           {KorvaColors::bevelShadow, {w - 2, 1, w - 2, h - 2}},
                           {black, {w, -1, w, h + 1}},
                       });
}

void BorderPainterPressed::paint(QPainter& painter, const QSizeF& size)
{
    const qreal w = size.width();
    const qreal h = size.height();
    drawLines(painter, {
                           {black, {-1, 0, w + 1, 0}},
                           {KorvaColors::bevelShadow, {0, 2, w, 2}},
                           {black, {0, 0, 0, h + 1}},
                           {KorvaColors::bevelShadow, {2, 1, 2, h}},
                           {KorvaColors::bevelLight, {3, h - 2, w, h - 2}},
                           {white, {1, h, w, h}},
                           {KorvaColors::bevelLight, {w - 2, 3, w - 2, h - 2}},
                           {white, {w, 1, w, h + 1}},
                       });
}

void DottedBorderPainter::paint(QPainter& painter, const QSizeF& size) const
{
    const qreal w = size.width();
    const qreal h = size.height();
    const qreal i = _margin / 2;
    // Each dash is one pixel thick and lies just inside the inset rectangle, so that the
    // right and bottom edges stay visible even with margin 0.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor dash(Qt::black);
    for (qreal x = i; x < w - i; x += 5) {
        painter.fillRect(QRectF(x, i, 2, 1), dash);
        painter.fillRect(QRectF(x, h - i - 1, 2, 1), dash);
    }
    for (qreal y = i; y < h - i; y += 5) {
        painter.fillRect(QRectF(i, y, 1, 2), dash);
        painter.fillRect(QRectF(w - i - 1, y, 1, 2), dash);
    }
    painter.restore();
}

void ChessBoardPainter::paint(QPainter& painter, const QSizeF& size)
{
    const int rows = int(std::ceil(size.height() / 2));
    const int columns = int(std::ceil(size.width() / 2));
    const QColor white(Qt::white);
    const QColor grey = QColor::fromRgba(KorvaColors::face);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            painter.fillRect(QRectF(c * 2, r * 2, 2, 2), (r + c) % 2 == 0 ? white : grey);
        }
    }
}
