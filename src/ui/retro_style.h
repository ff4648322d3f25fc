#pragma once

#include <QProxyStyle>

class QAbstractScrollArea;
class QScrollBar;

/// The desktop look's scroll bar: bevelled arrow buttons with black arrows, a bevelled
/// grey thumb, and the dithered white-and-grey track, 16 pixels wide. Everything else is
/// left to the base style (Fusion).
class RetroScrollBarStyle : public QProxyStyle {
    Q_OBJECT

public:
    RetroScrollBarStyle();

    /// The one shared instance (owned by the application).
    static RetroScrollBarStyle* instance();
    /// Gives both scroll bars of AREA the retro look.
    static void apply(QAbstractScrollArea* area);
    static void apply(QScrollBar* bar);

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl subControl, const QWidget* widget = nullptr) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                     const QPoint& position, const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};
