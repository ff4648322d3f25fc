#pragma once

#include <functional>

#include <QColor>
#include <QList>
#include <QWidget>

#include "provider_links.h"

class MyButtonB;
class QScrollArea;

/// A full-window page in the blue desktop face (0xFF004AAD).
class BluePage : public QWidget {
    Q_OBJECT

public:
    explicit BluePage(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

/// An image of the assets scaled to fit the widget (aspect kept), bottom-right aligned;
/// decoration only, it never takes the pointer.
class AssetPicture : public QWidget {
    Q_OBJECT

public:
    AssetPicture(const QString& assetPath, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _path;
};

/// The 76-pixel bar at the top of a page, its buttons in a row at the bottom right.
class PageTopBar : public QWidget {
    Q_OBJECT

public:
    explicit PageTopBar(QWidget* parent = nullptr);
    /// Appends BUTTON to the right end of the row.
    void addButton(QWidget* button);
};

/// A vertical scroll area without a frame, a visible scroll bar or a background of its own.
QScrollArea* makePlainScrollArea(QWidget* parent);
/// Puts CONTENT into SCROLL keeping it transparent (QScrollArea makes it paint a background).
void setPlainContent(QScrollArea* scroll, QWidget* content);

/// Gives WIDGET its object name (for tests) and the name a screen reader announces
/// (ACCESSIBLE, or the object name when empty).
template <typename W>
W* named(W* widget, const QString& objectName, const QString& accessible = {})
{
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessible.isEmpty() ? objectName : accessible);
    return widget;
}
