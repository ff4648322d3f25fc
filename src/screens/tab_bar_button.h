#pragma once

#include <QString>

#include "controls.h"

class AppState;

/// One button of the main page's bottom bar. Selected while the tab controller shows its
/// tab: then it draws the checkerboard under the sunken bevel and never the focus
/// rectangle. Follows the application state's notifications.
class MyTabBarButton : public BevelControl {
    Q_OBJECT

public:
    MyTabBarButton(AppState& appState, int tabIndex, QString iconPath, QString textKey,
                   Action action, QWidget* parent = nullptr);

    int tabIndex() const { return _tabIndex; }
    bool isSelected() const;
    QString text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();

    AppState& _appState;
    int _tabIndex;
    QString _iconPath;
    QString _textKey;
};
