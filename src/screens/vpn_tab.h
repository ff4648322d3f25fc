#pragma once

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QWidget>

class QLabel;
class QSpacerItem;
class QVBoxLayout;
class KeyCardNew;
class MyButton;
class MyButtonB;
class StateObjects;
class FormHeader;

/// The screen shown when there is no key: a small grey window with the floppy image, the
/// description, the QR and "enter key" buttons and the "buy a new key" button.
class WithoutKeysWidget : public QWidget {
    Q_OBJECT

public:
    explicit WithoutKeysWidget(StateObjects& state, QWidget* parent = nullptr);

    MyButtonB* qrButton() const { return _qr; }
    MyButton* enterKeyButton() const { return _enterKey; }
    MyButton* buyNewKeyButton() const { return _buyNewKey; }

    /// As wide as it may be (600 at most, the tab's width less 30 otherwise).
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void retranslate();

    StateObjects& _state;
    QLabel* _description;
    MyButtonB* _qr;
    MyButton* _enterKey;
    MyButton* _buyNewKey;
};

/// The VPN tab: a blue scrolling column of one key card per key, aligned to the top, or the
/// empty state aligned to the bottom. Follows the key store: cards are added, removed and
/// reordered by key id, never all rebuilt, so focus, timers and the scroll position stay.
class VpnTab : public QScrollArea {
    Q_OBJECT

public:
    explicit VpnTab(StateObjects& state, QWidget* parent = nullptr);

    /// The cards in the order shown.
    QList<KeyCardNew*> cards() const;
    /// The empty state, or nullptr while keys exist.
    WithoutKeysWidget* emptyState() const { return _empty; }

private:
    void syncKeys();

    StateObjects& _state;
    QWidget* _column;
    QVBoxLayout* _layout;
    QSpacerItem* _topStretch;
    QSpacerItem* _bottomStretch;
    QHash<QString, KeyCardNew*> _cards;
    QList<KeyCardNew*> _order;
    WithoutKeysWidget* _empty = nullptr;
};

/// Keeps the VPN tab alive while the About tab shows. The tab view holds both pages at all
/// times, so the wrapper only owns its child and fills itself with it.
class KeepAliveWrapper : public QWidget {
    Q_OBJECT

public:
    explicit KeepAliveWrapper(QWidget* child, QWidget* parent = nullptr);
    QWidget* child() const { return _child; }

private:
    QWidget* _child;
};
