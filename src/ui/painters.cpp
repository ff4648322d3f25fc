#include "painters.h"

#include <cmath>

#include <QColor>
#include <QLineF>
#include <QPainter>
#include <QPen>
#include <QRegion>
#include <QTransform>

#include <algorithm>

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
    paint(painter, size, QRectF());
}

void DottedBorderPainter::paint(QPainter& painter, const QSizeF& size, const QRectF& picture) const
{
    const qreal w = size.width();
    const qreal h = size.height();
    const qreal i = _margin / 2;
    const QTransform toDevice = painter.deviceTransform();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QList<QRect> dashes;
    QRect pictureOnDevice;
    if (toDevice.type() <= QTransform::TxScale) {
        // Work in device pixels: each dash is one rectangle of whole pixels.
        const qreal sx = toDevice.m11();
        const qreal sy = toDevice.m22();
        const int thickX = std::max(1, int(std::lround(sx)));
        const int thickY = std::max(1, int(std::lround(sy)));
        const int lengthX = std::max(1, int(std::lround(2 * sx)));
        const int lengthY = std::max(1, int(std::lround(2 * sy)));
        const int periodX = std::max(lengthX + 1, int(std::lround(5 * sx)));
        const int periodY = std::max(lengthY + 1, int(std::lround(5 * sy)));
        const QPointF a = toDevice.map(QPointF(i, i));
        const QPointF b = toDevice.map(QPointF(w - i, h - i));
        const int left = int(std::lround(a.x()));
        const int top = int(std::lround(a.y()));
        const int right = int(std::lround(b.x()));
        const int bottom = int(std::lround(b.y()));
        // Right and bottom dashes lie just inside the inset rectangle, so that they stay
        // visible even with margin 0.
        for (int x = left; x < right; x += periodX) {
            dashes.append(QRect(x, top, lengthX, thickY));
            dashes.append(QRect(x, bottom - thickY, lengthX, thickY));
        }
        for (int y = top; y < bottom; y += periodY) {
            dashes.append(QRect(left, y, thickX, lengthY));
            dashes.append(QRect(right - thickX, y, thickX, lengthY));
        }
        if (!picture.isEmpty()) {
            pictureOnDevice = toDevice.mapRect(picture).toAlignedRect();
        }
        painter.setWorldTransform(toDevice.inverted() * painter.worldTransform());
    } else {
        for (qreal x = i; x < w - i; x += 5) {
            dashes.append(QRectF(x, i, 2, 1).toRect());
            dashes.append(QRectF(x, h - i - 1, 2, 1).toRect());
        }
        for (qreal y = i; y < h - i; y += 5) {
            dashes.append(QRectF(i, y, 1, 2).toRect());
            dashes.append(QRectF(w - i - 1, y, 1, 2).toRect());
        }
        pictureOnDevice = picture.toAlignedRect();
    }
    // One region, so that where two dashes meet (the corners) no pixel is painted twice:
    // inverting twice would give back the picture.
    QRegion all;
    for (const QRect& dash : dashes) {
        all += dash;
    }
    const QRegion inverted = all.intersected(pictureOnDevice);
    for (const QRect& part : all.subtracted(inverted)) {
        painter.fillRect(part, Qt::black);
    }
    painter.setCompositionMode(QPainter::CompositionMode_Difference);
    for (const QRect& part : inverted) {
        painter.fillRect(part, Qt::white);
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
