#include "retro_style.h"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include "painters.h"
#include "style.h"

namespace {

constexpr int barExtent = 16;
constexpr int thumbMinimum = 8;

// Where each part of a scroll bar lies along its length.
struct Parts {
    int length = 0;
    int button = 0;
    int thumbStart = 0;
    int thumbLength = 0;
};

Parts partsOf(const QStyleOptionSlider* bar)
{
    const bool horizontal = bar->orientation == Qt::Horizontal;
    Parts p;
    p.length = horizontal ? bar->rect.width() : bar->rect.height();
    const int extent = horizontal ? bar->rect.height() : bar->rect.width();
    p.button = std::min(extent, p.length / 2);
    const int groove = std::max(0, p.length - 2 * p.button);
    const qint64 range = qint64(bar->maximum) - bar->minimum;
    if (range <= 0) {
        p.thumbLength = 0;
        p.thumbStart = p.button;
        return p;
    }
    const qint64 page = std::max(1, bar->pageStep);
    p.thumbLength = int(std::clamp<qint64>(groove * page / (range + page), std::min(thumbMinimum, groove), groove));
    p.thumbStart = p.button + QStyle::sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                             groove - p.thumbLength, bar->upsideDown);
    return p;
}

QRect along(const QStyleOptionSlider* bar, int start, int length)
{
    const QRect& r = bar->rect;
    if (bar->orientation == Qt::Horizontal) {
        return {r.x() + start, r.y(), std::max(0, length), r.height()};
    }
    return {r.x(), r.y() + start, r.width(), std::max(0, length)};
}

// A grey square with a raised (or, while held, sunken) bevel.
void paintBevelled(QPainter& painter, const QRect& box, bool sunken)
{
    painter.save();
    painter.setClipRect(box);
    painter.fillRect(box, QColor::fromRgba(KorvaColors::face));
    painter.translate(box.topLeft());
    if (sunken) {
        BorderPainterPressed::paint(painter, box.size());
    } else {
        BorderPainter::paint(painter, box.size());
    }
    painter.restore();
}

// A solid arrow of whole pixels: rows 1, 3, 5, 7 pixels wide, pointing along DIRECTION.
void paintArrow(QPainter& painter, const QRect& box, Qt::ArrowType direction, bool enabled, bool sunken)
{
    const int rows = std::max(2, box.width() / 4);
    const QPoint centre = box.center() + (sunken ? QPoint(1, 1) : QPoint(0, 0));
    const QColor ink = enabled ? QColor(Qt::black) : QColor::fromRgba(KorvaColors::bevelShadow);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < rows; ++i) {
        // Row i is 2i + 1 pixels across, the tip (row 0) pointing the arrow's way.
        const int offset = i - rows / 2;
        switch (direction) {
        case Qt::UpArrow:
            painter.fillRect(QRect(centre.x() - i, centre.y() + offset, 2 * i + 1, 1), ink);
            break;
        case Qt::DownArrow:
            painter.fillRect(QRect(centre.x() - i, centre.y() - offset, 2 * i + 1, 1), ink);
            break;
        case Qt::LeftArrow:
            painter.fillRect(QRect(centre.x() + offset, centre.y() - i, 1, 2 * i + 1), ink);
            break;
        default:
            painter.fillRect(QRect(centre.x() - offset, centre.y() - i, 1, 2 * i + 1), ink);
            break;
        }
    }
    painter.restore();
}

} // namespace

RetroScrollBarStyle::RetroScrollBarStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

RetroScrollBarStyle* RetroScrollBarStyle::instance()
{
    static QPointer<RetroScrollBarStyle> shared;
    if (!shared) {
        shared = new RetroScrollBarStyle();
        shared->setParent(qApp);
    }
    return shared;
}

void RetroScrollBarStyle::apply(QScrollBar* bar)
{
    if (bar) {
        bar->setStyle(instance());
    }
}

void RetroScrollBarStyle::apply(QAbstractScrollArea* area)
{
    if (area) {
        apply(area->verticalScrollBar());
        apply(area->horizontalScrollBar());
    }
}

int RetroScrollBarStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent:
        return barExtent;
    case PM_ScrollBarSliderMin:
        return thumbMinimum;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int RetroScrollBarStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                   QStyleHintReturn* returnData) const
{
    switch (hint) {
    case SH_ScrollBar_Transient:
        return 0;
    case SH_ScrollBar_ContextMenu:
        return 0;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

QRect RetroScrollBarStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                          SubControl subControl, const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
        return QProxyStyle::subControlRect(control, option, subControl, widget);
    }
    const Parts p = partsOf(bar);
    QRect r;
    switch (subControl) {
    case SC_ScrollBarSubLine:
        r = along(bar, 0, p.button);
        break;
    case SC_ScrollBarAddLine:
        r = along(bar, p.length - p.button, p.button);
        break;
    case SC_ScrollBarGroove:
        r = along(bar, p.button, p.length - 2 * p.button);
        break;
    case SC_ScrollBarSlider:
        r = along(bar, p.thumbStart, p.thumbLength);
        break;
    case SC_ScrollBarSubPage:
        r = along(bar, p.button, p.thumbStart - p.button);
        break;
    case SC_ScrollBarAddPage:
        r = along(bar, p.thumbStart + p.thumbLength, p.length - p.button - p.thumbStart - p.thumbLength);
        break;
    default:
        return QProxyStyle::subControlRect(control, option, subControl, widget);
    }
    return visualRect(bar->direction, bar->rect, r);
}

QStyle::SubControl RetroScrollBarStyle::hitTestComplexControl(ComplexControl control,
                                                              const QStyleOptionComplex* option,
                                                              const QPoint& position, const QWidget* widget) const
{
    if (control != CC_ScrollBar) {
        return QProxyStyle::hitTestComplexControl(control, option, position, widget);
    }
    for (const SubControl part : {SC_ScrollBarSlider, SC_ScrollBarSubLine, SC_ScrollBarAddLine,
                                  SC_ScrollBarSubPage, SC_ScrollBarAddPage}) {
        if (subControlRect(control, option, part, widget).contains(position)) {
            return part;
        }
    }
    return SC_None;
}

void RetroScrollBarStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                             QPainter* painter, const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const bool enabled = bar->state & State_Enabled;
    const bool held = bar->state & State_Sunken;

    const QRect groove = subControlRect(control, option, SC_ScrollBarGroove, widget);
    painter->save();
    painter->setClipRect(groove);
    painter->translate(groove.topLeft());
    ChessBoardPainter::paint(*painter, groove.size());
    painter->restore();

    const QRect sub = subControlRect(control, option, SC_ScrollBarSubLine, widget);
    const QRect add = subControlRect(control, option, SC_ScrollBarAddLine, widget);
    const bool subDown = held && (bar->activeSubControls & SC_ScrollBarSubLine);
    const bool addDown = held && (bar->activeSubControls & SC_ScrollBarAddLine);
    paintBevelled(*painter, sub, subDown);
    paintBevelled(*painter, add, addDown);
    paintArrow(*painter, sub, horizontal ? Qt::LeftArrow : Qt::UpArrow, enabled, subDown);
    paintArrow(*painter, add, horizontal ? Qt::RightArrow : Qt::DownArrow, enabled, addDown);

    const QRect thumb = subControlRect(control, option, SC_ScrollBarSlider, widget);
    if (enabled && bar->maximum > bar->minimum && !thumb.isEmpty()) {
        paintBevelled(*painter, thumb, false);
    }
}
