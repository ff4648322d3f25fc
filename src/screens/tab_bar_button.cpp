#include "tab_bar_button.h"

#include <algorithm>

#include <QPainter>

#include "app_state.h"
#include "assets.h"
#include "painters.h"
#include "style.h"

namespace {

constexpr int iconSize = 28;
constexpr int iconGap = 8;

TextStyle tabButStyle()
{
    return {Qt::black, 18, 700, QStringLiteral("korva")};
}

} // namespace

MyTabBarButton::MyTabBarButton(AppState& appState, int tabIndex, QString iconPath, QString textKey,
                               Action action, QWidget* parent)
    : BevelControl(std::move(action), {12, true, true}, parent), _appState(appState),
      _tabIndex(tabIndex), _iconPath(std::move(iconPath)), _textKey(std::move(textKey))
{
    setFixedHeight(40);
    setMinimumWidth(88);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&_appState, &AppState::changed, this, &MyTabBarButton::refresh);
    refresh();
}

bool MyTabBarButton::isSelected() const
{
    const TabController* controller = _appState.tabController();
    return controller && controller->index() == _tabIndex;
}

QString MyTabBarButton::text() const
{
    return _appState.locale().text(_textKey);
}

QSize MyTabBarButton::sizeHint() const
{
    const QFontMetrics metrics(tabButStyle().font());
    return {std::max(88, iconSize + iconGap + metrics.horizontalAdvance(text()) + 24), 40};
}

QSize MyTabBarButton::minimumSizeHint() const
{
    return {88, 40};
}

void MyTabBarButton::refresh()
{
    setAccessibleName(text());
    setAccessibleDescription(isSelected() ? QStringLiteral("selected") : QString());
    update();
}

void MyTabBarButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    const bool selected = isSelected();
    if (selected) {
        ChessBoardPainter::paint(painter, size());
        BorderPainterPressed::paint(painter, size());
    } else {
        paintBevel(painter);
    }

    const QFont font = tabButStyle().font();
    const QFontMetrics metrics(font);
    const QString label = text();
    const int room = std::max(0, width() - 16 - iconSize - iconGap);
    const QString shown = metrics.elidedText(label, Qt::ElideRight, room);
    const int contentWidth = iconSize + iconGap + metrics.horizontalAdvance(shown);
    const int left = std::max(8, (width() - contentWidth) / 2);
    const QPixmap icon = Assets::scaled(_iconPath, {iconSize, iconSize}, devicePixelRatioF());
    if (!icon.isNull()) {
        painter.drawPixmap(QRect(left, (height() - iconSize) / 2, iconSize, iconSize), icon);
    }
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(left + iconSize + iconGap, 0, width(), height()),
                     Qt::AlignLeft | Qt::AlignVCenter, shown);

    if (!selected) {
        paintFocus(painter);
    }
}
