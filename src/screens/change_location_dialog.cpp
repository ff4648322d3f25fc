#include "change_location_dialog.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app_state.h"
#include "assets.h"
#include "channels.h"
#include "connection_provider.h"
#include "form_dialog.h"
#include "fuzzy.h"
#include "marquee_text.h"
#include "navigator.h"
#include "painters.h"
#include "state_objects.h"
#include "style.h"

namespace {

const QColor navy = QColor::fromRgba(0xFF02007F);
const QColor barGrey = QColor::fromRgba(0xFF737373);
const QColor faceGrey = QColor::fromRgba(KorvaColors::face);

constexpr int flagHeight = 30;
constexpr int placeholderWidth = 45;

// Four bars in BOX, shortest first; bar i (1..4) in COLORS[i - 1]. Whole pixels, no
// smoothing, as the rest of the desktop.
void paintBars(QPainter& painter, const QRect& box, const QColor (&colors)[4])
{
    const int gap = 1;
    const int barWidth = std::max(1, (box.width() - 3 * gap) / 4);
    for (int i = 0; i < 4; ++i) {
        const int h = std::max(2, box.height() * (i + 1) / 4);
        painter.fillRect(QRect(box.left() + i * (barWidth + gap), box.bottom() + 1 - h, barWidth, h), colors[i]);
    }
}

QFont korva(int size, int weight = 400)
{
    return TextStyle{QColor(Qt::black), size, weight, QStringLiteral("korva")}.font();
}

// The size of a flag box: that of the "not found" flag at height 30.
QSize flagBox()
{
    const QPixmap notFound = Assets::pixmap(QStringLiteral("assets/flags/notfound.webp"));
    if (notFound.isNull() || notFound.height() == 0) {
        return {40, flagHeight};
    }
    return {notFound.width() * flagHeight / notFound.height(), flagHeight};
}

const VlessStaticNew* findTag(const VpnKeyNew& key, const QString& tag)
{
    for (const VlessStaticNew& e : key.vlessStatics) {
        if (e.tag == tag) {
            return &e;
        }
    }
    return nullptr;
}

// One line of black text, cut with an ellipsis.
class ElidedText : public QWidget {
public:
    ElidedText(QFont font, QWidget* parent) : QWidget(parent)
    {
        setFont(font);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(font).height());
    }
    void setText(const QString& text)
    {
        if (text != _text) {
            _text = text;
            update();
        }
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(Qt::black);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetrics(font()).elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
};

// The bottom fade of the list, from transparent to the window grey.
class ListFade : public QWidget {
public:
    explicit ListFade(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(faceGrey.red(), faceGrey.green(), faceGrey.blue(), 0));
        gradient.setColorAt(1, faceGrey);
        painter.fillRect(rect(), gradient);
    }
};

// The grey window of the chooser: raised bevel, keeps presses away from the dim layer.
class ChooserFace : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), faceGrey);
        BorderPainter::paint(painter, size());
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

} // namespace

// ---------------------------------------------------------------------------------------

PingLoadingWidget::PingLoadingWidget(QWidget* parent) : QWidget(parent), _timer(new QTimer(this))
{
    setFixedSize(18, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer->setInterval(period);
    connect(_timer, &QTimer::timeout, this, &PingLoadingWidget::tick);
}

bool PingLoadingWidget::isTicking() const
{
    return _timer->isActive();
}

void PingLoadingWidget::tick()
{
    if (!isVisible()) {
        _timer->stop();
        return;
    }
    _step = (_step + 1) % 5;
    update();
}

void PingLoadingWidget::showEvent(QShowEvent*)
{
    _timer->start();
}

void PingLoadingWidget::hideEvent(QHideEvent*)
{
    _timer->stop();
}

void PingLoadingWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor colors[4];
    for (int i = 0; i < 4; ++i) {
        colors[i] = _step >= i + 1 ? navy : barGrey;
    }
    paintBars(painter, rect(), colors);
}

// ---------------------------------------------------------------------------------------

LatencyView::LatencyView(QWidget* parent) : QWidget(parent), _loading(new PingLoadingWidget(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(TextStyle{navy, 14, 700, QStringLiteral("robotoMono")}.font());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LatencyView::setPing(std::optional<int> ping)
{
    if (ping == _ping && !(_kind == Kind::loading && ping)) {
        return;
    }
    _ping = ping;
    _kind = !ping ? Kind::loading : *ping == VlessStaticNew::unreachablePing ? Kind::unreachable : Kind::measured;
    _loading->setVisible(_kind == Kind::loading);
    updateGeometry();
    update();
}

QString LatencyView::number() const
{
    return _kind == Kind::measured ? QString::number(*_ping) : QString();
}

QSize LatencyView::sizeHint() const
{
    const int digits = QFontMetrics(font()).horizontalAdvance(QStringLiteral("0000"));
    return {16 + 10 + digits, 20};
}

void LatencyView::paintEvent(QPaintEvent*)
{
    _loading->move(0, (height() - _loading->height()) / 2);
    if (_kind == Kind::loading) {
        return;
    }
    QPainter painter(this);
    const QRect bars(0, (height() - 14) / 2, 16, 14);
    if (_kind == Kind::unreachable) {
        const QColor grey[4] = {barGrey, barGrey, barGrey, barGrey};
        paintBars(painter, bars, grey);
        painter.setPen(QPen(Qt::black, 2));
        painter.drawLine(bars.topLeft() + QPoint(1, 1), bars.bottomRight() - QPoint(1, 1));
        painter.drawLine(bars.topRight() + QPoint(-1, 1), bars.bottomLeft() + QPoint(1, -1));
        return;
    }
    const QColor colors[4] = {navy, navy, navy, navy};
    paintBars(painter, bars, colors);
    painter.setPen(navy);
    painter.drawText(QRect(26, 0, width() - 26, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     number());
}

// ---------------------------------------------------------------------------------------

LocationFlag::LocationFlag(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // One width for every row, so titles line up with and without a flag.
    setFixedSize(placeholderWidth + 3, flagHeight + 3);
}

void LocationFlag::setLocation(const QString& title, std::optional<VlessLocationNew> location)
{
    Kind kind;
    QString path;
    if (isOptimalServerTitle(title)) {
        kind = Assets::hasImage(QStringLiteral("assets/speed.png")) ? Kind::speed : Kind::placeholder;
    } else if (!location) {
        kind = Kind::placeholder;
    } else {
        path = VlessLocations::flagAsset(*location);
        kind = Assets::hasImage(path) ? Kind::flag : Kind::placeholder;
    }
    if (kind != _kind || path != _flagPath) {
        _kind = kind;
        _flagPath = kind == Kind::flag ? path : QString();
        update();
    }
}

void LocationFlag::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QSize inner = _kind == Kind::placeholder ? QSize(placeholderWidth, flagHeight) : flagBox();
    if (_kind == Kind::flag) {
        const QPixmap image = Assets::pixmap(_flagPath);
        if (!image.isNull() && image.height() > 0) {
            inner = QSize(image.width() * flagHeight / image.height(), flagHeight);
        }
    }
    inner = inner.boundedTo(QSize(placeholderWidth, flagHeight));
    const QRectF box((width() - inner.width()) / 2.0, 1.5, inner.width(), inner.height());
    // The white frame, 1.5 wide, around the flag.
    painter.fillRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), Qt::white);
    switch (_kind) {
    case Kind::placeholder:
        WorldFlagPlaceholder::paint(painter, box);
        break;
    case Kind::speed: {
        painter.fillRect(box, faceGrey);
        const QPixmap image = Assets::scaled(QStringLiteral("assets/speed.png"), box.size().toSize(),
                                             devicePixelRatioF());
        const QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
        painter.drawPixmap(QPointF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2),
                           image);
        break;
    }
    case Kind::flag: {
        const QPixmap image = Assets::scaled(_flagPath, box.size().toSize(), devicePixelRatioF());
        painter.drawPixmap(box.topLeft(), image);
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------

LocationRow::LocationRow(std::optional<QString> tag, Action choose, QWidget* parent)
    : BevelControl(std::move(choose), {0, false, false}, parent), _tag(std::move(tag))
{
    setObjectName(_tag ? QStringLiteral("location:") + *_tag : QStringLiteral("location:auto"));
    auto* outer = new QHBoxLayout(this);
    // Outer inset 5, 5, 8, 5 and inner inset 5 on every side.
    outer->setContentsMargins(10, 10, 13, 10);
    outer->setSpacing(0);
    outer->addSpacing(14 + 12); // the radio image is painted
    _flag = new LocationFlag(this);
    outer->addWidget(_flag);
    outer->addSpacing(10);

    auto* middle = new QVBoxLayout();
    middle->setSpacing(0);
    middle->setContentsMargins(0, 0, 0, 0);
    _tagsLine = new MarqueeText(QString(), this);
    _tagsLine->setFixedHeight(15);
    _tagsLine->setFont(korva(12));
    _tagsLine->setColor(QColor(0, 0, 0, qRound(255 * 0.6)));
    _tagsLine->setAttribute(Qt::WA_TransparentForMouseEvents);
    _tagsLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    _title = new ElidedText(korva(14), this);
    middle->addStretch(1);
    middle->addWidget(_tagsLine);
    middle->addWidget(_title);
    middle->addStretch(1);
    outer->addLayout(middle, 1);
    outer->addSpacing(8);

    if (_tag) {
        _latency = new LatencyView(this);
        outer->addWidget(_latency, 0, Qt::AlignVCenter);
    } else {
        // "(auto)" is painted at the right end; the layout keeps its room.
        outer->addSpacing(QFontMetrics(korva(16, 700)).horizontalAdvance(QStringLiteral("(auto)")) + 2);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(flagHeight + 3 + 20);
}

void LocationRow::updateFrom(const std::optional<VpnKeyNew>& key)
{
    const VlessStaticNew* location = nullptr;
    if (key) {
        if (_tag) {
            location = findTag(*key, *_tag);
        } else if (key->autoVlessStatic) {
            location = &*key->autoVlessStatic;
        }
    }
    _text = location ? location->title : (_tag ? QString() : QStringLiteral("N/A"));
    _tags = location ? location->tags : QStringList();
    static_cast<ElidedText*>(_title)->setText(_text);
    const QString tagsText = _tags.isEmpty() ? QString() : _tags.join(QStringLiteral(", ")) + QStringLiteral("     ");
    if (tagsText != _tagsLine->text()) {
        _tagsLine->setText(tagsText);
    }
    _tagsLine->setVisible(!_tags.isEmpty());
    _flag->setLocation(_text, location ? location->location : std::nullopt);
    if (_latency) {
        _latency->setPing(location ? location->ping : std::nullopt);
    }

    bool active = false;
    if (key && key->vlessStatics.size() == 1) {
        active = true;
    } else if (key) {
        active = _tag ? (key->currentVlessStatic && key->currentVlessStatic->tag == *_tag)
                      : !key->currentVlessStatic;
    }
    _active = active;
    QString name = _text;
    if (_latency && _latency->kind() == LatencyView::Kind::measured) {
        name += QStringLiteral(", ") + _latency->number();
    }
    setAccessibleName(_tag ? name : name + QStringLiteral(" (auto)"));
    update();
}

void LocationRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QString radio = _active ? QStringLiteral("assets/radioButtonActive.png")
                                  : QStringLiteral("assets/radioButton.png");
    const QPixmap image = Assets::scaled(radio, QSize(14, 14), devicePixelRatioF());
    if (!image.isNull()) {
        painter.drawPixmap(QPoint(10, (height() - 14) / 2), image);
    }
    if (!_tag) {
        const QFont font = korva(16, 700);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const int w = QFontMetrics(font).horizontalAdvance(QStringLiteral("(auto)")) + 2;
        painter.drawText(QRect(width() - 13 - w, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QStringLiteral("(auto)"));
    }
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

MySortButton::MySortButton(const QString& label, bool active, Action action, QWidget* parent)
    : BevelControl(std::move(action), {12, false, false}, parent), _label(label), _active(active)
{
    setFixedHeight(56);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(label);
}

void MySortButton::setLabel(const QString& label)
{
    _label = label;
    setAccessibleName(label);
    update();
}

void MySortButton::setActive(bool active)
{
    if (active != _active) {
        _active = active;
        update();
    }
}

QSize MySortButton::sizeHint() const
{
    return {QFontMetrics(korva(14)).horizontalAdvance(_label) + 30, 56};
}

void MySortButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QRectF inner = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    painter.fillRect(inner, _active ? QColor::fromRgba(0xFF00FF00) : faceGrey);
    const QColor shade = QColor::fromRgba(KorvaColors::bevelShadow);
    painter.fillRect(QRectF(inner.right() - 2.5, inner.top(), 2.5, inner.height()), shade);
    painter.fillRect(QRectF(inner.left(), inner.bottom() - 2.5, inner.width(), 2.5), shade);
    painter.setFont(korva(14));
    painter.setPen(Qt::black);
    const QRect text = rect().adjusted(8, 8, -8, -8);
    painter.drawText(text, Qt::AlignCenter | Qt::TextSingleLine,
                     QFontMetrics(painter.font()).elidedText(_label, Qt::ElideRight, text.width()));
    paintFocus(painter);
}

// ---------------------------------------------------------------------------------------

SearchBox::SearchBox(QWidget* parent) : QWidget(parent), _edit(new QLineEdit(this))
{
    setObjectName(QStringLiteral("searchBox"));
    setAccessibleName(QStringLiteral("search"));
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(50);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _edit->setObjectName(QStringLiteral("searchEdit"));
    _edit->setAccessibleName(QStringLiteral("search"));
    _edit->setFrame(false);
    _edit->setFont(korva(16));
    _edit->setPlaceholderText(QStringLiteral("search..."));
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(0xFF9B9B9B));
    _edit->setPalette(palette);
    _edit->installEventFilter(this);
    connect(_edit, &QLineEdit::returnPressed, this, [this] { setFocus(Qt::OtherFocusReason); });
}

bool SearchBox::isFocused() const
{
    return hasFocus() || _edit->hasFocus();
}

void SearchBox::resizeEvent(QResizeEvent*)
{
    _edit->setGeometry(40, 6, std::max(0, width() - 50), height() - 12);
}

void SearchBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // The pixel-art magnifier, 20 wide: a ring and a handle in whole pixels.
    const QColor grey = QColor::fromRgba(0xFF9B9B9B);
    const int x = 12;
    const int y = (height() - 20) / 2;
    painter.fillRect(x + 3, y, 8, 2, grey);
    painter.fillRect(x + 3, y + 12, 8, 2, grey);
    painter.fillRect(x, y + 3, 2, 8, grey);
    painter.fillRect(x + 12, y + 3, 2, 8, grey);
    painter.fillRect(x + 1, y + 1, 2, 2, grey);
    painter.fillRect(x + 11, y + 1, 2, 2, grey);
    painter.fillRect(x + 1, y + 11, 2, 2, grey);
    painter.fillRect(x + 11, y + 11, 2, 2, grey);
    for (int i = 0; i < 6; ++i) {
        painter.fillRect(x + 13 + i, y + 13 + i, 2, 2, grey);
    }
    BorderPainterPressed::paint(painter, size());
    if (isFocused()) {
        DottedBorderPainter(12).paint(painter, size());
    }
}

void SearchBox::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select) {
        event->accept();
        _edit->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget::keyPressEvent(event);
}

void SearchBox::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void SearchBox::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

bool SearchBox::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        update();
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------

ChangeLocationDialog::ChangeLocationDialog(StateObjects& state, QWidget* parent)
    : QWidget(parent), _state(state), _connection(state.connection())
{
    setObjectName(QStringLiteral("changeLocationDialog"));
    setAccessibleName(QStringLiteral("location.exe"));
    const LocaleCustom& locale = state.appState().locale();

    _face = new ChooserFace(this);
    _face->setObjectName(QStringLiteral("chooserFace"));
    auto* column = new QVBoxLayout(_face);
    column->setContentsMargins(3, 3, 3, 3);
    column->setSpacing(0);
    _header = new FormHeader(QStringLiteral("location.exe"), QStringLiteral("assets/world.png"), 24, true, true,
                             _face);
    if (_header->closeButton()) {
        _header->closeButton()->setAccessibleName(locale.text(QStringLiteral("close")));
    }
    column->addWidget(_header);

    _searchRow = new QHBoxLayout();
    _searchRow->setSpacing(10);
    _search = new SearchBox(_face);
    _searchRow->addWidget(_search, 1);
    QPointer<ChangeLocationDialog> self(this);
    _sortButton = new MyButtonB(
        QStringLiteral("assets/sort.webp"),
        [self] {
            if (self) {
                self->_sortPanel->setVisible(!self->_sortPanel->isVisible());
            }
        },
        50, _face);
    _sortButton->setObjectName(QStringLiteral("sortButton"));
    _sortButton->setAccessibleName(locale.text(QStringLiteral("howSortTV")));
    _searchRow->addWidget(_sortButton);
    column->addLayout(_searchRow);

    _sortPanel = new QWidget(_face);
    _sortPanel->setObjectName(QStringLiteral("sortPanel"));
    auto* panel = new QHBoxLayout(_sortPanel);
    panel->setContentsMargins(10, 0, 10, 10);
    panel->setSpacing(10);
    ConnectionProvider& connection = _connection;
    _alphabetical = new MySortButton(locale.text(QStringLiteral("alphabetically")),
                                     connection.sortType() == VlessSortType::byAlphabet,
                                     [&connection] { connection.changeSortType(VlessSortType::byAlphabet); });
    _alphabetical->setObjectName(QStringLiteral("sortAlphabetically"));
    _byPing = new MySortButton(locale.text(QStringLiteral("byPing")), connection.sortType() == VlessSortType::byPing,
                               [&connection] { connection.changeSortType(VlessSortType::byPing); });
    _byPing->setObjectName(QStringLiteral("sortByPing"));
    panel->addWidget(_alphabetical);
    panel->addWidget(_byPing);
    _sortPanel->hide();
    column->addWidget(_sortPanel);

    _scroll = new QScrollArea(_face);
    _scroll->setObjectName(QStringLiteral("locationList"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _scroll->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 3px; background: transparent; margin: 0; border: none; }"
        "QScrollBar::handle:vertical { background: #7E7E7E; min-height: 20px; border: none; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    QPalette palette = _scroll->palette();
    palette.setColor(QPalette::Window, faceGrey);
    _scroll->setPalette(palette);
    _scroll->viewport()->setPalette(palette);
    _listContent = new QWidget();
    _listContent->setPalette(palette);
    _listLayout = new QVBoxLayout(_listContent);
    _listLayout->setContentsMargins(0, 0, 0, 25);
    _listLayout->setSpacing(0);
    _listLayout->addStretch(1);
    _scroll->setWidget(_listContent);
    column->addWidget(_scroll, 1);
    _fade = new ListFade(_face);
    _scroll->installEventFilter(this);

    _autoRow = makeRow(std::nullopt);
    connect(_search->edit(), &QLineEdit::textChanged, this, &ChangeLocationDialog::searchLocation);
    connect(&_connection, &ConnectionProvider::changed, this, &ChangeLocationDialog::onConnectionChanged);
    syncRows();
}

LocationRow* ChangeLocationDialog::makeRow(std::optional<QString> tag)
{
    QPointer<ChangeLocationDialog> self(this);
    auto* row = new LocationRow(tag, [self, tag] {
        if (self) {
            self->choose(tag);
        }
    });
    row->setParent(_listContent);
    return row;
}

QList<LocationRow*> ChangeLocationDialog::rows() const
{
    QList<LocationRow*> list;
    if (!_searchResult) {
        list.append(_autoRow);
    }
    for (const QString& tag : _shown) {
        list.append(_rows.at(tag));
    }
    return list;
}

void ChangeLocationDialog::syncRows()
{
    const std::optional<VpnKeyNew>& key = _connection.currentKey();
    QStringList order;
    if (key) {
        if (_searchResult) {
            for (const QString& tag : *_searchResult) {
                if (findTag(*key, tag)) {
                    order.append(tag);
                }
            }
        } else {
            for (const VlessStaticNew& e : key->vlessStatics) {
                order.append(e.tag);
            }
        }
    }
    // Rows of locations the key no longer has go; rows keep their widgets otherwise.
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (!key || !findTag(*key, it->first)) {
            delete it->second;
            it = _rows.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& tag : order) {
        if (!_rows.count(tag)) {
            _rows[tag] = makeRow(tag);
        }
    }
    const bool autoShown = !_searchResult;
    if (order != _shown || _autoRow->isVisible() != autoShown || _listLayout->count() == 1) {
        for (auto& [tag, row] : _rows) {
            _listLayout->removeWidget(row);
        }
        _listLayout->removeWidget(_autoRow);
        int index = 0;
        if (autoShown) {
            _listLayout->insertWidget(index++, _autoRow);
        }
        for (const QString& tag : order) {
            _listLayout->insertWidget(index++, _rows[tag]);
        }
        for (auto& [tag, row] : _rows) {
            row->setVisible(order.contains(tag));
        }
        _autoRow->setVisible(autoShown);
        _shown = order;
    }
    _autoRow->updateFrom(key);
    for (auto& [tag, row] : _rows) {
        row->updateFrom(key);
    }
}

void ChangeLocationDialog::onConnectionChanged()
{
    if (_closing) {
        return;
    }
    if (_connection.state() != ConnectionProviderState::connect || !_connection.currentKey()) {
        // Nothing left to choose from: the chooser goes.
        close();
        return;
    }
    _alphabetical->setActive(_connection.sortType() == VlessSortType::byAlphabet);
    _byPing->setActive(_connection.sortType() == VlessSortType::byPing);
    syncRows();
}

void ChangeLocationDialog::searchLocation()
{
    const QString text = _search->edit()->text();
    try {
        if (text.isEmpty()) {
            _searchResult.reset();
            syncRows();
            return;
        }
        const std::optional<VpnKeyNew>& key = _connection.currentKey();
        if (!key || key->vlessStatics.isEmpty()) {
            return;
        }
        const QString query = text.toLower();
        std::vector<std::pair<int, QString>> scored;
        scored.reserve(size_t(key->vlessStatics.size()));
        // The matcher lowers both texts itself, without copying them.
        for (const VlessStaticNew& e : key->vlessStatics) {
            scored.emplace_back(FuzzyMatcher::weightedRatio(query, e.title), e.tag);
        }
        // Ascending and stable, then reversed: best first, equal scores in reverse list order.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::reverse(scored.begin(), scored.end());
        QStringList result;
        for (const auto& [score, tag] : scored) {
            result.append(tag);
        }
        _searchResult = result;
        syncRows();
        _scroll->verticalScrollBar()->setValue(0);
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("Search location error: ") + QString::fromUtf8(error.what());
        _searchResult.reset();
        syncRows();
    }
}

void ChangeLocationDialog::choose(std::optional<QString> tag)
{
    std::optional<VlessStaticNew> location;
    if (tag) {
        const std::optional<VpnKeyNew>& key = _connection.currentKey();
        const VlessStaticNew* found = key ? findTag(*key, *tag) : nullptr;
        if (!found) {
            return;
        }
        location = *found;
    }
    // Runs on after the chooser has closed.
    _connection.changeLocation(location);
    close();
}

void ChangeLocationDialog::close()
{
    _closing = true;
    if (Navigator* navigator = Navigator::of(this)) {
        navigator->removeRoute(this);
    }
}

void ChangeLocationDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_firstFrame) {
        _firstFrame = false;
        QPointer<ChangeLocationDialog> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->focusActiveRow();
            }
        });
    }
}

void ChangeLocationDialog::focusActiveRow()
{
    _listContent->layout()->activate();
    for (LocationRow* row : rows()) {
        if (!row->isActive()) {
            continue;
        }
        row->setFocus(Qt::OtherFocusReason);
        const int top = row->mapTo(window(), QPoint(0, 0)).y();
        QScrollBar* bar = _scroll->verticalScrollBar();
        bar->setValue(std::clamp(top - 6 * row->height(), bar->minimum(), bar->maximum()));
    }
}

void ChangeLocationDialog::resizeEvent(QResizeEvent*)
{
    const int faceWidth = std::clamp(width() - 40, 0, 400);
    const int faceHeight = std::max(0, height() - 80);
    _face->setGeometry((width() - faceWidth) / 2, 40, faceWidth, faceHeight);
    const int v = height() > width() ? 15 : 8;
    _searchRow->setContentsMargins(10, v, 10, v);
    _face->layout()->activate();
    placeFade();
}

void ChangeLocationDialog::placeFade()
{
    const QRect list = _scroll->geometry();
    _fade->setGeometry(list.left(), list.bottom() + 1 - 25, std::max(0, list.width() - 3), 25);
    _fade->raise();
}

bool ChangeLocationDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _scroll && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        placeFade();
    }
    return QWidget::eventFilter(watched, event);
}

void ChangeLocationDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.65)));
}

void ChangeLocationDialog::mousePressEvent(QMouseEvent* event)
{
    // The dimmed layer takes every click and does nothing with it.
    event->accept();
}

void ChangeLocationDialog::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}
