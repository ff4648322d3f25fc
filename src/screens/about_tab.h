#pragma once

#include <functional>
#include <vector>

#include <QList>
#include <QString>
#include <QWidget>

class LinksProvider;
class MyLabel;
class QScrollArea;
class StateObjects;

/// The About tab: seven desktop icons, each opening one of the service's links. Two rows
/// from a width of 500 up, four below it, spread over the height (scrolling when they do
/// not fit). Each entry reads its link at the moment it is chosen.
class AboutTab : public QWidget {
    Q_OBJECT

public:
    explicit AboutTab(StateObjects& state, QWidget* parent = nullptr);

    /// The entries in display order.
    QList<MyLabel*> entries() const { return _entries; }
    /// How many rows the current layout has.
    int rowCount() const { return int(_rows.size()); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void relayout();
    void retranslate();

    StateObjects& _state;
    QScrollArea* _scroll;
    QWidget* _content;
    QList<MyLabel*> _entries;
    QStringList _labelKeys;
    std::vector<std::vector<int>> _rows;
};
