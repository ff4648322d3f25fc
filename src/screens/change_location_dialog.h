#pragma once

#include <map>
#include <optional>

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "controls.h"
#include "vpn_key.h"

class ConnectionProvider;
class FormHeader;
class LocaleCustom;
class MarqueeText;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class StateObjects;

/// Four signal bars filling up one by one every 150 ms while the latency is unknown.
class PingLoadingWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int period = 150;

    explicit PingLoadingWidget(QWidget* parent = nullptr);
    /// 0 to 4: how many bars are navy.
    int step() const { return _step; }
    bool isTicking() const;
    /// One timer step: advances the step, or stops the timer when not on screen.
    void tick();

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int _step = 0;
    QTimer* _timer;
};

/// The latency at the right end of a location row: the loading bars while unmeasured, the
/// crossed-out bars for an unreachable location, or the navy bars with the number.
class LatencyView : public QWidget {
    Q_OBJECT

public:
    enum class Kind { loading, unreachable, measured };

    explicit LatencyView(QWidget* parent = nullptr);
    void setPing(std::optional<int> ping);
    Kind kind() const { return _kind; }
    /// The number shown ("" unless measured).
    QString number() const;
    PingLoadingWidget* loading() const { return _loading; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind _kind = Kind::loading;
    std::optional<int> _ping;
    PingLoadingWidget* _loading;
};

/// The flag of a location row in a white frame: the speed image for an optimal location,
/// the country flag at height 30, or the world placeholder (45 x 30).
class LocationFlag : public QWidget {
    Q_OBJECT

public:
    enum class Kind { speed, flag, placeholder };

    explicit LocationFlag(QWidget* parent = nullptr);
    void setLocation(const QString& title, std::optional<VlessLocationNew> location);
    Kind kind() const { return _kind; }
    /// The flag asset shown, for Kind::flag.
    QString flagPath() const { return _flagPath; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind _kind = Kind::placeholder;
    QString _flagPath;
};

/// One row of the chooser: a location, or (without a tag) the automatic choice. It reads
/// the connection's current key on every update; choosing it pins its location.
class LocationRow : public BevelControl {
    Q_OBJECT

public:
    /// TAG of the location, or none for the automatic row.
    LocationRow(std::optional<QString> tag, Action choose, QWidget* parent = nullptr);

    const std::optional<QString>& tag() const { return _tag; }
    bool isAuto() const { return !_tag; }
    /// Re-reads everything the row shows from KEY (none without a current key).
    void updateFrom(const std::optional<VpnKeyNew>& key);

    QString text() const { return _text; }
    QStringList tags() const { return _tags; }
    bool isActive() const { return _active; }
    LocationFlag* flag() const { return _flag; }
    MarqueeText* tagsLine() const { return _tagsLine; }
    /// nullptr for the automatic row.
    LatencyView* latency() const { return _latency; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QString> _tag;
    QString _text;
    QStringList _tags;
    bool _active = false;
    LocationFlag* _flag;
    MarqueeText* _tagsLine;
    QWidget* _title;
    LatencyView* _latency = nullptr;
};

/// A choice of the sort panel: black frame, bright green face while active.
class MySortButton : public BevelControl {
    Q_OBJECT

public:
    MySortButton(const QString& label, bool active, Action action, QWidget* parent = nullptr);
    QString label() const { return _label; }
    void setLabel(const QString& label);
    bool isActive() const { return _active; }
    void setActive(bool active);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    bool _active;
};

/// The white search box with its sunken bevel, magnifier and one-line field. Enter in the
/// field gives the focus to the box; Enter or Select on the box returns it to the field.
class SearchBox : public QWidget {
    Q_OBJECT

public:
    explicit SearchBox(QWidget* parent = nullptr);
    QLineEdit* edit() const { return _edit; }
    bool isFocused() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* _edit;
};

/// The location chooser of the connected key: search, sort order, the automatic row and
/// one row per location with flag, tags and latency. It follows every notification of the
/// connection in place (rows keep their widgets, the list its scroll position and focus)
/// and closes itself when the connection is no longer up.
class ChangeLocationDialog : public QWidget {
    Q_OBJECT

public:
    explicit ChangeLocationDialog(StateObjects& state, QWidget* parent = nullptr);

    /// Recomputes the search result from the search text.
    void searchLocation();

    /// The rows shown, top to bottom (the automatic row first unless a search hides it).
    QList<LocationRow*> rows() const;
    LocationRow* autoRow() const { return _autoRow; }
    SearchBox* searchBox() const { return _search; }
    MyButtonB* sortButton() const { return _sortButton; }
    QWidget* sortPanel() const { return _sortPanel; }
    MySortButton* alphabeticalButton() const { return _alphabetical; }
    MySortButton* byPingButton() const { return _byPing; }
    QScrollArea* list() const { return _scroll; }
    FormHeader* header() const { return _header; }
    /// The grey window (the rest is the dimmed layer).
    QWidget* face() const { return _face; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeFade();
    void onConnectionChanged();
    void syncRows();
    void choose(std::optional<QString> tag);
    void close();
    void focusActiveRow();
    LocationRow* makeRow(std::optional<QString> tag);

    StateObjects& _state;
    ConnectionProvider& _connection;
    QWidget* _face;
    FormHeader* _header;
    SearchBox* _search;
    MyButtonB* _sortButton;
    QWidget* _sortPanel;
    MySortButton* _alphabetical;
    MySortButton* _byPing;
    QScrollArea* _scroll;
    QWidget* _fade;
    QWidget* _listContent;
    QVBoxLayout* _listLayout;
    QHBoxLayout* _searchRow;
    LocationRow* _autoRow;
    std::map<QString, LocationRow*> _rows;
    /// Tags of the rows in the order shown (without the automatic row).
    QStringList _shown;
    std::optional<QStringList> _searchResult;
    bool _firstFrame = true;
    bool _closing = false;
};
