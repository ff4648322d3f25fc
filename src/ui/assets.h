#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

/// The program's images and fonts, compiled into korva_ui as Qt resources. Callers name
/// an asset by its path as the screens know it ("assets/error.webp"); it lives at
/// ":/assets/error.webp". A missing asset gives a null pixmap, never an error.
namespace Assets {

/// ":/" + ASSET_PATH for "assets/..." paths; any other path is returned unchanged.
QString resourcePath(const QString& assetPath);
/// Whether the asset exists and decodes as an image.
bool hasImage(const QString& assetPath);
/// The decoded image (cached), or a null pixmap when it is missing or undecodable.
QPixmap pixmap(const QString& assetPath);
/// The image scaled to fit SIZE (aspect kept) for device pixel ratio DPR; null when missing.
QPixmap scaled(const QString& assetPath, const QSize& size, qreal dpr = 1.0);

/// Registers "korva" and "robotoMono" once per process; later calls do nothing. A font
/// file that is missing leaves that family to Qt's fallback font.
void registerFonts();

} // namespace Assets
