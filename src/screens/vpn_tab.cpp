#include "vpn_tab.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "app_state.h"
#include "assets.h"
#include "controls.h"
#include "form_dialog.h"
#include "key_card.h"
#include "links_provider.h"
#include "painters.h"
#include "routes.h"
#include "state_objects.h"
#include "style.h"
#include "url_launcher.h"
#include "vpn_keys_provider.h"

namespace {

TextStyle withoutKeysStyle()
{
    return {Qt::black, 14, 400, QStringLiteral("robotoMono")};
}

// WIDGET centred in a row, as wide as its maximum width allows, inset 20 left and right.
QHBoxLayout* centred(QWidget* widget)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 0, 20, 0);
    row->addStretch(1);
    row->addWidget(widget, 1000);
    row->addStretch(1);
    return row;
}

} // namespace

WithoutKeysWidget::WithoutKeysWidget(StateObjects& state, QWidget* parent)
    : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("withoutKeys"));
    setAccessibleName(QStringLiteral("no keys"));
    setMaximumWidth(600);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(3, 3, 3, 3);
    column->setSpacing(0);
    auto* header = new FormHeader(QStringLiteral("key.exe"), QStringLiteral("assets/keys.webp"), 28,
                                  false, false, this);
    header->setAccessibleName(QStringLiteral("key.exe"));
    column->addWidget(header);
    column->addSpacing(15);

    auto* floppy = new QLabel(this);
    floppy->setFixedSize(70, 70);
    floppy->setPixmap(Assets::scaled(QStringLiteral("assets/fdd.webp"), {70, 70}, devicePixelRatioF()));
    column->addWidget(floppy, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    _description = new QLabel(this);
    _description->setWordWrap(true);
    _description->setAlignment(Qt::AlignCenter);
    _description->setFont(withoutKeysStyle().font());
    _description->setMaximumWidth(313);
    _description->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->addLayout(centred(_description));
    column->addSpacing(20);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    _qr = new MyButtonB(QStringLiteral("qr"), [this] { Routes::pushQrScreen(this, _state); }, 40);
    buttons->addWidget(_qr);
    _enterKey = new MyButton(QString(), [this] { Routes::pushKeyPage(this, _state); });
    _enterKey->setFullWidth(true);
    buttons->addWidget(_enterKey, 1);
    auto* buttonRow = new QWidget(this);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttonRow->setLayout(buttons);
    buttonRow->setMaximumWidth(390);
    buttonRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addLayout(centred(buttonRow));
    column->addSpacing(5);

    auto* buyRow = new QWidget(this);
    auto* buyLayout = new QHBoxLayout(buyRow);
    buyLayout->setContentsMargins(0, 0, 0, 0);
    _buyNewKey = new MyButton(QString(), [this] { UrlLauncher::open(_state.links().botLink()); });
    _buyNewKey->setFullWidth(true);
    buyLayout->addWidget(_buyNewKey);
    buyRow->setMaximumWidth(390);
    buyRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addLayout(centred(buyRow));
    column->addSpacing(10);

    // The service links are needed from the first build of this screen on.
    _state.links();
    connect(&_state.appState(), &AppState::changed, this, &WithoutKeysWidget::retranslate);
    retranslate();
}

void WithoutKeysWidget::retranslate()
{
    const LocaleCustom& locale = _state.appState().locale();
    _description->setText(locale.text(QStringLiteral("withoutKeyDescription")));
    _description->setAccessibleName(QStringLiteral("description"));
    _qr->setAccessibleName(QStringLiteral("add key by QR code"));
    _enterKey->setLabel(locale.text(QStringLiteral("enterKey")));
    _enterKey->setAccessibleName(_enterKey->label());
    _buyNewKey->setLabel(locale.text(QStringLiteral("buyNewKey")));
    _buyNewKey->setAccessibleName(_buyNewKey->label());
}

QSize WithoutKeysWidget::sizeHint() const
{
    return {600, QWidget::sizeHint().height()};
}

void WithoutKeysWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    BorderPainter::paint(painter, size());
}

VpnTab::VpnTab(StateObjects& state, QWidget* parent) : QScrollArea(parent), _state(state)
{
    setObjectName(QStringLiteral("vpnTab"));
    setAccessibleName(QStringLiteral("VPN tab"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(KorvaColors::desktop));
    setPalette(palette);
    viewport()->setAutoFillBackground(true);
    viewport()->setPalette(palette);

    _column = new QWidget;
    _column->setAutoFillBackground(true);
    _column->setPalette(palette);
    _layout = new QVBoxLayout(_column);
    _layout->setContentsMargins(15, 15, 15, 15);
    _layout->setSpacing(15);
    _topStretch = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _bottomStretch = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    _layout->addItem(_topStretch);
    _layout->addItem(_bottomStretch);
    setWidget(_column);

    connect(&_state.keys(), &VpnKeysProvider::changed, this, &VpnTab::syncKeys);
    syncKeys();
}

QList<KeyCardNew*> VpnTab::cards() const
{
    return _order;
}

void VpnTab::syncKeys()
{
    const QList<VpnKeyNew>& keys = _state.keys().vpnKeys();

    // Cards of keys that are gone.
    QSet<QString> ids;
    for (const VpnKeyNew& key : keys) {
        ids.insert(key.id);
    }
    for (auto it = _cards.begin(); it != _cards.end();) {
        if (!ids.contains(it.key())) {
            _layout->removeWidget(it.value());
            it.value()->deleteLater();
            it = _cards.erase(it);
        } else {
            ++it;
        }
    }

    // New cards, fresh records for the others, and the store's order.
    QList<KeyCardNew*> order;
    for (const VpnKeyNew& key : keys) {
        KeyCardNew* card = _cards.value(key.id);
        if (!card) {
            card = new KeyCardNew(_state, key, _column);
            _cards.insert(key.id, card);
        } else {
            card->setKey(key);
        }
        order.append(card);
    }
    if (order != _order) {
        for (KeyCardNew* card : order) {
            _layout->removeWidget(card);
        }
        // Cards sit between the top spacer (index 0) and the empty state or bottom spacer.
        for (int i = 0; i < order.size(); ++i) {
            _layout->insertWidget(1 + i, order[i], 0, Qt::AlignHCenter);
            order[i]->show();
        }
        _order = order;
    }

    // Empty state at the bottom of the tab, cards at the top.
    const bool empty = keys.isEmpty();
    if (empty && !_empty) {
        _empty = new WithoutKeysWidget(_state, _column);
        _layout->insertWidget(_layout->count() - 1, _empty, 0, Qt::AlignHCenter);
        _empty->show();
    } else if (!empty && _empty) {
        _layout->removeWidget(_empty);
        _empty->deleteLater();
        _empty = nullptr;
    }
    _topStretch->changeSize(0, 0, QSizePolicy::Minimum,
                            empty ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    _bottomStretch->changeSize(0, 0, QSizePolicy::Minimum,
                               empty ? QSizePolicy::Fixed : QSizePolicy::Expanding);
    _layout->invalidate();
}

KeepAliveWrapper::KeepAliveWrapper(QWidget* child, QWidget* parent) : QWidget(parent), _child(child)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
}
