#include "style.h"

#include "assets.h"

QFont TextStyle::font() const
{
    Assets::registerFonts();
    QFont f(family);
    f.setPixelSize(size);
    f.setWeight(QFont::Weight(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    if (family == QLatin1String("korva")) {
        // A pixel face: drawn without smoothing, so that every stem is solid ink.
        f.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
        f.setHintingPreference(QFont::PreferFullHinting);
        // At and above the smallest strike the text is drawn at the largest strike that fits,
        // from that strike's own outlines: exact pixels on every platform, where outlines
        // scaled from another strike lose pixels (Windows draws outlines, never the
        // embedded bitmaps).
        int strike = 0;
        for (const int candidate : Assets::pixelStrikes()) {
            if (candidate <= size) {
                strike = candidate;
            }
        }
        const QString exact = strike > 0 ? Assets::pixelStrikeFamily(strike) : QString();
        if (!exact.isEmpty()) {
            f.setFamilies({exact});
            f.setPixelSize(strike);
            // The outlines already lie on the grid: hinting could only move them.
            f.setHintingPreference(QFont::PreferNoHinting);
        }
    }
    return f;
}

TextStyle dialogTitleStyle()
{
    return {QColor(Qt::white), 16, 400, QStringLiteral("korva")};
}

TextStyle usualWStyle()
{
    return {QColor(Qt::white), 16, 400, QStringLiteral("robotoMono")};
}

TextStyle usualBStyle()
{
    return {QColor(Qt::black), 14, 400, QStringLiteral("korva")};
}

QString CapitalizeExtension::capitalize(const QString& text)
{
    if (text.isEmpty()) {
        return text;
    }
    // Keep a surrogate pair together so that the first character is a whole code point.
    const qsizetype firstLength = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(firstLength).toUpper() + text.mid(firstLength).toLower();
}
