#include "about_tab_slot.h"

#include <QPalette>
#include <QWidget>

#include "state_objects.h"
#include "style.h"

// A plain blue page until the About tab's own screen is plugged in here.
QWidget* makeAboutTab(StateObjects&, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("aboutTab"));
    page->setAccessibleName(QStringLiteral("About tab"));
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(KorvaColors::desktop));
    page->setPalette(palette);
    return page;
}
