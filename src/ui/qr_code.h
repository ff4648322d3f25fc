#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

/// QR codes through libqrencode (8-bit mode, error correction level M).
namespace QrCode {

struct Matrix {
    int size = 0;             // modules per side, without the quiet zone
    std::vector<bool> dark;   // row-major, size * size

    bool isDark(int x, int y) const { return dark[size_t(y) * size_t(size) + size_t(x)]; }
};

/// The modules encoding TEXT as UTF-8; none when the text is too long for a QR code.
std::optional<Matrix> encode(const QString& text);

/// Paints the code of TEXT centred in BOX on a BACKGROUND square with a quiet zone of
/// QUIET_ZONE modules; modules are whole device pixels when BOX allows it.
void paint(QPainter& painter, const QRectF& box, const QString& text, int quietZone = 2,
           const QColor& foreground = Qt::black, const QColor& background = Qt::white);

} // namespace QrCode
