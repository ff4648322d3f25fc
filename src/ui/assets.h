#pragma once

#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>

class QPainter;

/// The program's images and fonts, compiled into korva_ui as Qt resources. Callers name
/// an asset by its path as the screens know it ("assets/error.webp"); it lives at
/// ":/assets/error.webp". A missing asset gives a null pixmap, never an error.
///
/// Pixel-art icons (images made of square cells of one colour, as assets/pixelart.py draws
/// them) are only ever shown at a whole number of device pixels per cell, scaled with
/// nearest neighbour: in a box that is not a whole multiple of the drawing, the largest
/// multiple that fits is drawn, centred. Other images (flags) are scaled smoothly.
namespace Assets {

/// ":/" + ASSET_PATH for "assets/..." paths; any other path is returned unchanged.
QString resourcePath(const QString& assetPath);
/// Whether the asset exists and decodes as an image.
bool hasImage(const QString& assetPath);
/// The decoded image (cached), or a null pixmap when it is missing or undecodable.
QPixmap pixmap(const QString& assetPath);
/// The image scaled to fit SIZE (aspect kept) for device pixel ratio DPR; null when missing.
/// A pixel-art icon comes out at the largest whole multiple of its drawing that fits.
QPixmap scaled(const QString& assetPath, const QSize& size, qreal dpr = 1.0);

/// The side of one cell of a pixel-art image in image pixels (the rendered 64-pixel icons
/// of 16 x 16 drawings give 4), or 1 for an image that is not pixel art or is missing.
int pixelCell(const QString& assetPath);
/// The size of the drawing in cells (the image size for other images); empty when missing.
QSize gridSize(const QString& assetPath);

/// Draws the asset fitted into BOX (aspect kept, centred) on PAINTER's device, pixel-art
/// icons at a whole multiple of their grid placed on whole device pixels. Returns the
/// rectangle painted, in the painter's coordinates, or an empty one when the asset is missing.
QRectF draw(QPainter& painter, const QString& assetPath, const QRectF& box);

/// The program's icon for the window and the tray: the sizes 16, 20, 24, 32 and 48 each
/// drawn on its own pixel grid ("assets/app_icon_<size>.png"), and 256 for large views.
QIcon appIcon();

/// Registers "korva" and "robotoMono" once per process; later calls do nothing. A font
/// file that is missing leaves that family to Qt's fallback font.
void registerFonts();

/// The pixel sizes at which the pixel font is drawn exactly: its strikes.
const QList<int>& pixelStrikes();
/// The family of the pixel font's outlines for STRIKE pixels (a square per pixel, exact on
/// the pixel grid at that size with any font engine), registered on first use; empty when
/// STRIKE is not one of pixelStrikes() or its files are missing.
QString pixelStrikeFamily(int strike);

} // namespace Assets
