#include "about_tab_slot.h"

#include "about_tab.h"

QWidget* makeAboutTab(StateObjects& state, QWidget* parent)
{
    return new AboutTab(state, parent);
}
