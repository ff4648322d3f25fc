#pragma once

#include <chrono>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
// moc 6.4 cannot parse the C++20 library headers that QCoro pulls in.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "vpn_key.h"

class QLabel;
class QHBoxLayout;
class MyButton;
class MyButtonC;
class MyButtonE;
class StateObjects;

/// One key of the VPN tab: title and buttons (refresh, location, edit), the status square
/// and text, the connect button and the mask line. Follows the application state and the
/// connection; reads the key store without observing it (the VPN tab hands it a fresh key
/// record through setKey()). Shows each connection error once.
class KeyCardNew : public QWidget {
    Q_OBJECT

public:
    KeyCardNew(StateObjects& state, VpnKeyNew key, QWidget* parent = nullptr);

    const VpnKeyNew& key() const { return _key; }
    /// The stored record of the same key changed (title, endpoints).
    void setKey(VpnKeyNew key);

    /// Whether the connection is `connect` with this card's key.
    bool isActive() const;
    bool isUpdating() const { return _updating; }
    QColor statusColor() const;
    QString statusText() const;
    QString maskText() const;
    /// The location button's image, none for its placeholder.
    std::optional<QString> locationImage() const;

    /// Presses, as the buttons run them (also for tests).
    QCoro::Task<> pressConnect();
    void pressLocation();
    QCoro::Task<> pressRefresh();

    MyButton* connectButton() const { return _connect; }
    MyButtonC* refreshButton() const { return _refresh; }
    MyButtonC* locationButton() const { return _location; }
    MyButtonC* editButton() const { return _edit; }
    MyButtonE* maskHelpButton() const { return _maskHelp; }
    QLabel* statusLabel() const { return _statusText; }
    QLabel* maskLabel() const { return _maskText; }

    /// Time limit of the key update (45 seconds in production).
    static void setUpdateLimitForTests(std::chrono::milliseconds limit);

    /// As wide as it may be (600 at most, the tab's width less 30 otherwise).
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    void refreshHeaderButtons();
    void showPendingError();
    /// The record the status reads: the connection's current key while active (it carries
    /// the pinned and preferred endpoints), this card's key otherwise.
    const VpnKeyNew& shownKey() const;

    StateObjects& _state;
    VpnKeyNew _key;
    bool _updating = false;

    QWidget* _header;
    QLabel* _title;
    QHBoxLayout* _headerButtons;
    MyButtonC* _refresh = nullptr;
    MyButtonC* _location = nullptr;
    MyButtonC* _edit = nullptr;
    std::optional<QString> _refreshImage;
    std::optional<QString> _locationImage;
    bool _hasRefresh = false;
    QWidget* _statusSquare;
    QLabel* _statusText;
    MyButton* _connect;
    QLabel* _maskText;
    MyButtonE* _maskHelp;
};
