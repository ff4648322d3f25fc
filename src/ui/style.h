#pragma once

#include <QColor>
#include <QFont>
#include <QString>

/// The colours of the mid-1990s desktop look shared by every screen.
namespace KorvaColors {
inline constexpr QRgb face = 0xFFC3C3C3;      // grey window face
inline constexpr QRgb titleBar = 0xFF02007F;  // navy title bars
inline constexpr QRgb bevelLight = 0xFFB1B1B1;
inline constexpr QRgb bevelShadow = 0xFF7E7E7E;
inline constexpr QRgb desktop = 0xFF004AAD;   // blue pages; also the progress rings
inline constexpr QRgb placeholder = 0xFF008582;
} // namespace KorvaColors

/// A text style: colour, size in logical pixels, CSS weight (100-900) and family.
/// "korva" and "robotoMono" are the program's own families (see Assets::registerFonts).
struct TextStyle {
    QColor color;
    int size = 14;
    int weight = 400;
    QString family;
    qreal letterSpacing = 0;

    /// The font of this style; registers the program's fonts on first use.
    QFont font() const;
};

TextStyle dialogTitleStyle(); // white 16 / 400 "korva"
TextStyle usualWStyle();      // white 16 / 400 "robotoMono"
TextStyle usualBStyle();      // black 14 / 400 "korva"

namespace CapitalizeExtension {
/// The empty string unchanged; otherwise the first character upper-cased and the rest
/// lower-cased ("обновить" -> "Обновить").
QString capitalize(const QString& text);
} // namespace CapitalizeExtension
