#include "qr_code.h"

#include <cmath>

#include <QPainter>

#include <qrencode.h>

namespace QrCode {

std::optional<Matrix> encode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    QRcode* code = QRcode_encodeData(int(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code) {
        return std::nullopt;
    }
    Matrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(size_t(code->width) * size_t(code->width));
    for (size_t i = 0; i < matrix.dark.size(); ++i) {
        matrix.dark[i] = (code->data[i] & 1) != 0; // bit 0: dark module
    }
    QRcode_free(code);
    return matrix;
}

void paint(QPainter& painter, const QRectF& box, const QString& text, int quietZone,
           const QColor& foreground, const QColor& background)
{
    const std::optional<Matrix> matrix = encode(text);
    if (!matrix || box.isEmpty()) {
        return;
    }
    const int modules = matrix->size + 2 * quietZone;
    const qreal side = std::min(box.width(), box.height());
    // Whole pixels per module keep the code sharp; fall back to fractions when tiny.
    const qreal module = side >= modules ? std::floor(side / modules) : side / modules;
    const qreal total = module * modules;
    const QPointF origin(std::round(box.center().x() - total / 2), std::round(box.center().y() - total / 2));

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRectF(origin, QSizeF(total, total)), background);
    for (int y = 0; y < matrix->size; ++y) {
        for (int x = 0; x < matrix->size; ++x) {
            if (matrix->isDark(x, y)) {
                painter.fillRect(QRectF(origin.x() + (x + quietZone) * module,
                                        origin.y() + (y + quietZone) * module, module, module),
                                 foreground);
            }
        }
    }
    painter.restore();
}

} // namespace QrCode
