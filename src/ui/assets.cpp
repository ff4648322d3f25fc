#include "assets.h"

#include <cmath>
#include <numeric>

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QImageReader>
#include <QPainter>
#include <QPixmapCache>
#include <QResource>

#include "channels.h"

namespace Assets {

QString resourcePath(const QString& assetPath)
{
    if (assetPath.startsWith(QLatin1String("assets/"))) {
        return QLatin1String(":/") + assetPath;
    }
    return assetPath;
}

bool hasImage(const QString& assetPath)
{
    return !pixmap(assetPath).isNull();
}

QPixmap pixmap(const QString& assetPath)
{
    if (assetPath.isEmpty()) {
        return {};
    }
    const QString key = QLatin1String("korva-asset:") + assetPath;
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        return cached;
    }
    QImageReader reader(resourcePath(assetPath));
    const QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    QPixmap result = QPixmap::fromImage(image);
    QPixmapCache::insert(key, result);
    return result;
}

namespace {

// Whether every CELL x CELL block of IMAGE is one colour.
bool madeOfCells(const QImage& image, int cell)
{
    for (int y = 0; y < image.height(); y += cell) {
        for (int x = 0; x < image.width(); x += cell) {
            const QRgb first = image.pixel(x, y);
            for (int dy = 0; dy < cell; ++dy) {
                const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y + dy));
                for (int dx = 0; dx < cell; ++dx) {
                    if (line[x + dx] != first) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

int detectCell(const QImage& source)
{
    if (source.isNull()) {
        return 1;
    }
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int common = std::gcd(image.width(), image.height());
    // The largest cell wins: a drawing whose features all span two cells is still drawn on
    // whole device pixels at the coarser grid. A single-colour image is not pixel art.
    for (int cell = common / 2; cell >= 2; --cell) {
        if (common % cell == 0 && madeOfCells(image, cell)) {
            return cell;
        }
    }
    return 1;
}

// A drawing at one pixel per cell: few colours, and every pixel fully opaque or clear.
bool flatColours(const QImage& source)
{
    if (source.isNull()) {
        return false;
    }
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) != 0 && qAlpha(p) != 255) {
                return false;
            }
            colours.insert(p);
            if (colours.size() > 32) {
                return false;
            }
        }
    }
    return true;
}

bool isPixelArt(const QString& assetPath)
{
    static QHash<QString, bool> known;
    const auto found = known.constFind(assetPath);
    if (found != known.constEnd()) {
        return *found;
    }
    const bool pixelArt = pixelCell(assetPath) > 1 || flatColours(pixmap(assetPath).toImage());
    known.insert(assetPath, pixelArt);
    return pixelArt;
}

// The device size of the asset drawn into a box of DEVICE_BOX device pixels.
QSize fittedDeviceSize(const QString& assetPath, const QSizeF& deviceBox, bool* pixelArt)
{
    const QPixmap source = pixmap(assetPath);
    const int cell = pixelCell(assetPath);
    *pixelArt = isPixelArt(assetPath);
    if (!*pixelArt) {
        QSizeF size = source.size();
        size.scale(deviceBox, Qt::KeepAspectRatio);
        return {std::max(1, qRound(size.width())), std::max(1, qRound(size.height()))};
    }
    const QSize grid = source.size() / cell;
    const int multiple = int(std::floor(std::min(deviceBox.width() / grid.width(),
                                                 deviceBox.height() / grid.height()) + 1e-6));
    if (multiple >= 1) {
        return grid * multiple;
    }
    // A box smaller than the drawing: nearest neighbour down to the box, still without grey.
    QSizeF size = grid;
    size.scale(deviceBox, Qt::KeepAspectRatio);
    return {std::max(1, int(size.width())), std::max(1, int(size.height()))};
}

// The asset at exactly DEVICE_SIZE image pixels (cached).
QPixmap atDeviceSize(const QString& assetPath, const QSize& deviceSize, bool pixelArt)
{
    const QString key = QStringLiteral("korva-asset:%1@%2x%3").arg(assetPath).arg(deviceSize.width()).arg(deviceSize.height());
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        return cached;
    }
    const QPixmap source = pixmap(assetPath);
    if (source.isNull()) {
        return {};
    }
    QPixmap result;
    if (source.size() == deviceSize) {
        result = source;
    } else if (pixelArt) {
        // Down to the drawing's own grid first, so that every cell is sampled at its centre.
        const int cell = pixelCell(assetPath);
        const QImage grid = source.toImage().scaled(source.size() / cell, Qt::IgnoreAspectRatio,
                                                    Qt::FastTransformation);
        result = QPixmap::fromImage(grid.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    } else {
        result = source.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QPixmapCache::insert(key, result);
    return result;
}

} // namespace

int pixelCell(const QString& assetPath)
{
    static QHash<QString, int> cells;
    const auto found = cells.constFind(assetPath);
    if (found != cells.constEnd()) {
        return *found;
    }
    const int cell = detectCell(pixmap(assetPath).toImage());
    cells.insert(assetPath, cell);
    return cell;
}

QSize gridSize(const QString& assetPath)
{
    const QPixmap source = pixmap(assetPath);
    return source.isNull() ? QSize() : source.size() / pixelCell(assetPath);
}

QPixmap scaled(const QString& assetPath, const QSize& size, qreal dpr)
{
    if (pixmap(assetPath).isNull() || size.isEmpty()) {
        return {};
    }
    bool pixelArt = false;
    const QSize device = fittedDeviceSize(assetPath, QSizeF(size) * dpr, &pixelArt);
    QPixmap result = atDeviceSize(assetPath, device, pixelArt);
    result.setDevicePixelRatio(dpr);
    return result;
}

QRectF draw(QPainter& painter, const QString& assetPath, const QRectF& box)
{
    if (box.isEmpty() || pixmap(assetPath).isNull()) {
        return {};
    }
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The box as the device sees it, so that the world transform (a scaled view) counts too.
    const QTransform world = painter.worldTransform();
    const qreal scale = dpr * std::sqrt(std::abs(world.determinant()));
    bool pixelArt = false;
    const QSize device = fittedDeviceSize(assetPath, box.size() * scale, &pixelArt);
    QPixmap image = atDeviceSize(assetPath, device, pixelArt);
    image.setDevicePixelRatio(scale);
    const QSizeF logical = QSizeF(device) / scale;
    QPointF topLeft = box.center() - QPointF(logical.width(), logical.height()) / 2;
    const QTransform toDevice = painter.deviceTransform();
    if (toDevice.type() <= QTransform::TxScale) {
        // Whole device pixels, so that each cell covers whole pixels of the screen.
        const QPointF onDevice = toDevice.map(topLeft);
        topLeft = toDevice.inverted().map(QPointF(std::round(onDevice.x()), std::round(onDevice.y())));
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !pixelArt);
    painter.drawPixmap(topLeft, image);
    painter.restore();
    return {topLeft, logical};
}

QIcon appIcon()
{
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 48}) {
        const QPixmap image = pixmap(QStringLiteral("assets/app_icon_%1.png").arg(size));
        if (!image.isNull()) {
            icon.addPixmap(image);
        }
    }
    const QPixmap large = pixmap(QStringLiteral("assets/cyber_korva.webp"));
    if (!large.isNull()) {
        icon.addPixmap(large);
    }
    return icon;
}

namespace {

// The bytes of a compiled-in file. The fonts are stored uncompressed, so their bytes are used
// where they lie in the program image instead of being inflated into a copy on the heap
// (the font database keeps every application font's bytes for the life of the process).
QByteArray resourceBytes(const QString& path)
{
    const QResource resource(path);
    if (!resource.isValid()) {
        return {};
    }
    if (resource.compressionAlgorithm() == QResource::NoCompression) {
        return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                       qsizetype(resource.size()));
    }
    return resource.uncompressedData();
}

// Registers the font files under a program-wide family alias.
void registerFamily(const QString& alias, const QStringList& files)
{
    QString realFamily;
    for (const QString& file : files) {
        const QByteArray bytes = resourceBytes(file);
        if (bytes.isEmpty()) {
            continue;
        }
        const int id = QFontDatabase::addApplicationFontFromData(bytes);
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            KORVA_DIAG() << "font file not available:" << file;
            continue;
        }
        realFamily = families.first();
    }
    if (!realFamily.isEmpty()) {
        QFont::insertSubstitution(alias, realFamily);
    }
}

} // namespace

void registerFonts()
{
    static bool registered = false;
    if (registered || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return;
    }
    registered = true;
    registerFamily(QStringLiteral("korva"), {QStringLiteral(":/assets/fonts/korva-Regular.ttf"),
                                             QStringLiteral(":/assets/fonts/korva-Bold.ttf")});
    registerFamily(QStringLiteral("robotoMono"),
                   {QStringLiteral(":/assets/fonts/robotoMono-Regular.ttf"),
                    QStringLiteral(":/assets/fonts/robotoMono-Bold.ttf")});
}

const QList<int>& pixelStrikes()
{
    static const QList<int> strikes{12, 14, 16, 18, 20, 22, 24, 28, 32};
    return strikes;
}

QString pixelStrikeFamily(int strike)
{
    static QHash<int, QString> families;
    if (!pixelStrikes().contains(strike) || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return QString();
    }
    const auto known = families.constFind(strike);
    if (known != families.constEnd()) {
        return *known;
    }
    // Each size's two files are registered when a text first asks for that size: the
    // first frame loads only the sizes it draws.
    QString family;
    for (const char* style : {"Regular", "Bold"}) {
        const QByteArray bytes =
            resourceBytes(QStringLiteral(":/assets/fonts/korva-%1-%2.ttf").arg(strike).arg(style));
        const int id = bytes.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(bytes);
        const QStringList registered = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (!registered.isEmpty()) {
            family = registered.first();
        }
    }
    families.insert(strike, family);
    return family;
}

} // namespace Assets
