#include "assets.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QPixmapCache>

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

QPixmap scaled(const QString& assetPath, const QSize& size, qreal dpr)
{
    const QPixmap source = pixmap(assetPath);
    if (source.isNull() || size.isEmpty()) {
        return {};
    }
    QPixmap result = source.scaled(size * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    result.setDevicePixelRatio(dpr);
    return result;
}

namespace {

// Registers the font files under a program-wide family alias.
void registerFamily(const QString& alias, const QStringList& files)
{
    QString realFamily;
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFont(file);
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
    registerFamily(QStringLiteral("korva"), {QStringLiteral(":/assets/fonts/korva-Regular.ttf")});
    registerFamily(QStringLiteral("robotoMono"),
                   {QStringLiteral(":/assets/fonts/robotoMono-Regular.ttf"),
                    QStringLiteral(":/assets/fonts/robotoMono-Bold.ttf")});
}

} // namespace Assets
