#include "settings_screen.h"

#include <algorithm>

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app_state.h"
#include "app_version_provider.h"
#include "assets.h"
#include "connection_provider.h"
#include "form_dialog.h"
#include "painters.h"
#include "routes.h"
#include "state_objects.h"
#include "style.h"

namespace {

constexpr int rowHeight = 42;
constexpr int radioSize = 14;
constexpr int radioGap = 10;
constexpr int headerHeight = 36;
constexpr int frameWidth = 2;

QFont settingFont()
{
    return TextStyle{QColor(Qt::black), 16, 400, QStringLiteral("korva")}.font();
}

} // namespace

// ---------------------------------------------------------------------------------------

MySetting::MySetting(const QString& label, bool selected, Action action, QWidget* parent)
    : BevelControl(std::move(action), {0, false, true}, parent), _label(label), _selected(selected)
{
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(label);
}

void MySetting::setLabel(const QString& label)
{
    if (label == _label) {
        return;
    }
    _label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void MySetting::setSelected(bool selected)
{
    if (selected == _selected) {
        return;
    }
    _selected = selected;
    update();
}

QSize MySetting::sizeHint() const
{
    return {radioSize + radioGap + QFontMetrics(settingFont()).horizontalAdvance(_label) + 16, rowHeight};
}

QSize MySetting::minimumSizeHint() const
{
    return {radioSize + radioGap + 16, rowHeight};
}

QRect MySetting::labelRect() const
{
    const QFontMetrics metrics(settingFont());
    const int left = 8 + radioSize + radioGap;
    const int textWidth = std::min(metrics.horizontalAdvance(_label), std::max(0, width() - left - 8));
    const int textHeight = metrics.height();
    return {left, (height() - textHeight) / 2, textWidth, textHeight};
}

void MySetting::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QString radio = _selected ? QStringLiteral("assets/radioButtonActive.png")
                                    : QStringLiteral("assets/radioButton.png");
    const QPixmap image = Assets::scaled(radio, QSize(radioSize, radioSize), devicePixelRatioF());
    if (!image.isNull()) {
        painter.drawPixmap(QPoint(8, (height() - radioSize) / 2), image);
    }
    const QFont font = settingFont();
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QRect box = labelRect();
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(font).elidedText(_label, Qt::ElideRight, box.width()));
    if (hasFocus()) {
        // The dots frame the label, 4 pixels out.
        painter.translate(box.topLeft() - QPoint(4, 4));
        DottedBorderPainter(0).paint(painter, QSizeF(box.width() + 8, box.height() + 8));
    }
}

// ---------------------------------------------------------------------------------------

SettingsSection::SettingsSection(const QString& title, Qt::Alignment childAlignment, QWidget* parent)
    : QWidget(parent), _title(title), _alignment(childAlignment)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(frameWidth, frameWidth + headerHeight, frameWidth, frameWidth);
    column->setSpacing(0);
    _body = new QVBoxLayout();
    _body->setContentsMargins(10, 6, 10, 6);
    _body->setSpacing(0);
    column->addLayout(_body);
    setAccessibleName(title);
}

void SettingsSection::setTitle(const QString& title)
{
    _title = title;
    setAccessibleName(title);
    update();
}

void SettingsSection::addChild(QWidget* child)
{
    _body->addWidget(child, 0, _alignment == Qt::AlignHCenter ? Qt::AlignHCenter : Qt::Alignment());
}

void SettingsSection::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(KorvaColors::face));
    const QRect header(frameWidth, frameWidth, width() - 2 * frameWidth, headerHeight);
    painter.fillRect(header, QColor::fromRgba(KorvaColors::titleBar));
    const TextStyle style = dialogTitleStyle();
    painter.setFont(style.font());
    painter.setPen(style.color);
    const QRect text = header.adjusted(10, 0, -10, 0);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(painter.font()).elidedText(_title, Qt::ElideRight, text.width()));
    painter.setPen(QPen(Qt::black, frameWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

// ---------------------------------------------------------------------------------------

SettingsScreen::SettingsScreen(StateObjects& state, QWidget* parent) : BluePage(parent), _state(state)
{
    setObjectName(QStringLiteral("settingsScreen"));
    AppState& appState = state.appState();
    ConnectionProvider& connection = state.connection();
    AppVersionProvider& version = state.appVersion();
    const LocaleCustom& locale = appState.locale();

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new PageTopBar(this);
    QPointer<SettingsScreen> self(this);
    _closeButton = named(new MyButtonB(QStringLiteral("assets/close.webp"),
                                       [self] {
                                           if (self) {
                                               closeRoute(self);
                                           }
                                       }),
                         QStringLiteral("settingsClose"), locale.text(QStringLiteral("close")));
    bar->addButton(_closeButton);
    page->addWidget(bar);

    QScrollArea* scroll = makePlainScrollArea(this);
    auto* holder = new QWidget();
    holder->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 15);
    _column = new QWidget(holder);
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(15);
    centre->addStretch(1);
    centre->addWidget(_column, 0, Qt::AlignTop);
    centre->addStretch(1);
    setPlainContent(scroll, holder);
    page->addWidget(scroll, 1);

    // Language: the display names stay as they are in every language.
    _language = named(new SettingsSection(locale.text(QStringLiteral("settingLanguage")), Qt::AlignLeft),
                      QStringLiteral("languageSection"));
    for (const LocaleTable* table : locale.locales()) {
        auto* row = new MySetting(locale.localeName(table), locale.currentLocale() == table,
                                  [&appState, table] { appState.changeLocale(table); });
        row->setObjectName(QStringLiteral("language:") + table->displayName());
        _language->addChild(row);
        _languageRows.append(row);
    }
    column->addWidget(_language);

    _mode = named(new SettingsSection(locale.text(QStringLiteral("connectMode")), Qt::AlignLeft),
                  QStringLiteral("modeSection"));
    _vpnRow = new MySetting(locale.text(QStringLiteral("connectVpnMode")), false,
                            [&connection] { connection.changeConnectMode(ConnectMode::vpn); });
    _vpnRow->setObjectName(QStringLiteral("mode:vpn"));
    _proxyRow = new MySetting(locale.text(QStringLiteral("connectProxyMode")), false,
                              [&connection] { connection.changeConnectMode(ConnectMode::proxy); });
    _proxyRow->setObjectName(QStringLiteral("mode:proxy"));
    _mode->addChild(_vpnRow);
    _mode->addChild(_proxyRow);
    column->addWidget(_mode);

    _beta = named(new SettingsSection(locale.text(QStringLiteral("betaTesting")), Qt::AlignLeft),
                  QStringLiteral("betaSection"));
    _receiveRow = new MySetting(locale.text(QStringLiteral("receiveBeta")), false,
                                [&version] { version.changeIsReseiveBetaVersion(true); });
    _receiveRow->setObjectName(QStringLiteral("beta:receive"));
    _notReceiveRow = new MySetting(locale.text(QStringLiteral("notReceiveBeta")), false,
                                   [&version] { version.changeIsReseiveBetaVersion(false); });
    _notReceiveRow->setObjectName(QStringLiteral("beta:notReceive"));
    _beta->addChild(_receiveRow);
    _beta->addChild(_notReceiveRow);
    column->addWidget(_beta);
    column->addStretch(1);

    connect(&appState, &AppState::changed, this, &SettingsScreen::retranslate);
    connect(&connection, &ConnectionProvider::changed, this, &SettingsScreen::updateMode);
    connect(&version, &AppVersionProvider::changed, this, &SettingsScreen::updateBeta);
    updateMode();
    updateBeta();
}

void SettingsScreen::resizeEvent(QResizeEvent* event)
{
    _column->setFixedWidth(std::clamp(width() - 30, 0, 600));
    BluePage::resizeEvent(event);
}

void SettingsScreen::retranslate()
{
    const LocaleCustom& locale = _state.appState().locale();
    _language->setTitle(locale.text(QStringLiteral("settingLanguage")));
    const auto tables = locale.locales();
    for (int i = 0; i < _languageRows.size(); ++i) {
        _languageRows[i]->setSelected(locale.currentLocale() == tables[size_t(i)]);
    }
    _mode->setTitle(locale.text(QStringLiteral("connectMode")));
    _vpnRow->setLabel(locale.text(QStringLiteral("connectVpnMode")));
    _proxyRow->setLabel(locale.text(QStringLiteral("connectProxyMode")));
    _beta->setTitle(locale.text(QStringLiteral("betaTesting")));
    _receiveRow->setLabel(locale.text(QStringLiteral("receiveBeta")));
    _notReceiveRow->setLabel(locale.text(QStringLiteral("notReceiveBeta")));
    _closeButton->setAccessibleName(locale.text(QStringLiteral("close")));
    if (_returnText) {
        _returnText->setText(locale.text(QStringLiteral("betaVersionReturn")));
    }
    if (_returnButton) {
        _returnButton->setLabel(locale.text(QStringLiteral("return")));
        _returnButton->setAccessibleName(_returnButton->label());
    }
}

void SettingsScreen::updateMode()
{
    const ConnectMode mode = _state.connection().connectMode();
    _vpnRow->setSelected(mode == ConnectMode::vpn);
    _proxyRow->setSelected(mode == ConnectMode::proxy);
}

void SettingsScreen::updateBeta()
{
    AppVersionProvider& version = _state.appVersion();
    _receiveRow->setSelected(version.isReceiveBetaVersion());
    _notReceiveRow->setSelected(!version.isReceiveBetaVersion());

    const bool offered = version.hasReverseToStable();
    if (offered == bool(_returnButton)) {
        return;
    }
    if (!offered) {
        delete _returnText;
        delete _returnButton;
        return;
    }
    const LocaleCustom& locale = _state.appState().locale();
    _returnText = new QLabel(locale.text(QStringLiteral("betaVersionReturn")));
    _returnText->setObjectName(QStringLiteral("betaVersionReturn"));
    _returnText->setWordWrap(true);
    _returnText->setTextFormat(Qt::PlainText);
    _returnText->setFont(TextStyle{QColor(Qt::black), 14, 400, QStringLiteral("robotoMono")}.font());
    _returnText->setContentsMargins(8, 8, 8, 8);
    QPalette palette = _returnText->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    _returnText->setPalette(palette);
    _beta->addChild(_returnText);

    QPointer<SettingsScreen> self(this);
    _returnButton = new MyButton(locale.text(QStringLiteral("return")), [self] {
        if (self) {
            self->openReturnToStable();
        }
    });
    named(_returnButton.data(), QStringLiteral("returnButton"), _returnButton->label());
    _beta->body()->addWidget(_returnButton, 0, Qt::AlignHCenter);
}

void SettingsScreen::openReturnToStable()
{
    // The offer is read at the click: without a stable record now, nothing opens.
    const QString url = _state.appVersion().reverseToStableUrl();
    if (!url.isEmpty()) {
        Routes::showNewVersionDialog(this, _state, url);
    }
}
