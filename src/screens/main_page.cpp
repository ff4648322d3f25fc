#include "main_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "about_tab_slot.h"
#include "app_version_provider.h"
#include "assets.h"
#include "controls.h"
#include "error_dialog.h"
#include "firewall_rules.h"
#include "new_version_dialog.h"
#include "routes.h"
#include "state_objects.h"
#include "style.h"
#include "tab_bar_button.h"
#include "vpn_tab.h"

namespace {

std::function<FirewallCalls()> s_firewallCalls;

constexpr int headerHeight = 76;
constexpr int barHeight = 85;
constexpr int barHeightWithBanner = 125;

TextStyle korvaVPNStyle()
{
    return {Qt::white, 20, 400, QStringLiteral("korva")};
}

// A plain area in one colour.
class ColourArea : public QWidget {
public:
    ColourArea(QRgb colour, QWidget* parent) : QWidget(parent), _colour(colour) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(_colour));
    }

private:
    QRgb _colour;
};

// The grey bottom bar; keeps the version text in its bottom-right corner.
class BottomBar : public ColourArea {
public:
    BottomBar(QWidget* parent) : ColourArea(KorvaColors::face, parent) {}
    QLabel* version = nullptr;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        if (version) {
            version->adjustSize();
            version->move(width() - 20 - version->width(), height() - 8 - version->height());
        }
    }
};

// The black pixel-art update arrow of the banner, 24 x 24 inset 3.
class UpdateIcon : public QWidget {
public:
    explicit UpdateIcon(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(30, 30); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.translate(3, 3);
        const auto px = [&](int x, int y, int w, int h) { painter.fillRect(x * 3, y * 3, w * 3, h * 3, Qt::black); };
        px(3, 0, 2, 5);  // shaft
        px(1, 3, 6, 1);  // arrow head
        px(2, 4, 4, 1);
        px(0, 6, 8, 2);  // tray
    }
};

} // namespace

void MainPage::setFirewallCallsForTests(std::function<FirewallCalls()> calls)
{
    s_firewallCalls = std::move(calls);
}

MainPage::MainPage(StateObjects& state, QWidget* parent) : QWidget(parent), _state(state)
{
    setObjectName(QStringLiteral("mainPage"));
    AppState& appState = _state.appState();
    if (!appState.tabController()) {
        appState.setTabController(this);
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    _header = new ColourArea(KorvaColors::titleBar, this);
    _header->setFixedHeight(headerHeight);
    auto* headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(15, headerHeight - 15 - 40, 15, 15);
    headerRow->setSpacing(0);
    auto* logo = new QLabel(_header);
    logo->setFixedSize(40, 40);
    logo->setPixmap(Assets::scaled(QStringLiteral("assets/cyber_korva.webp"), {40, 40}, devicePixelRatioF()));
    headerRow->addWidget(logo);
    headerRow->addSpacing(10);
    _title = new QLabel(QStringLiteral("Korva VPN"), _header);
    _title->setFont(korvaVPNStyle().font());
    QPalette titlePalette = _title->palette();
    titlePalette.setColor(QPalette::WindowText, Qt::white);
    _title->setPalette(titlePalette);
    headerRow->addWidget(_title, 1);
    _settings = new MyButtonB(QStringLiteral("assets/settings.webp"),
                              [this] { Routes::pushSettings(this, _state); }, 40, _header);
    _settings->setAccessibleName(QStringLiteral("settings"));
    headerRow->addWidget(_settings);
    headerRow->addSpacing(15);
    _add = new MyButtonB(QStringLiteral("assets/add.webp"), [this] { Routes::pushKeyPage(this, _state); }, 40,
                         _header);
    _add->setAccessibleName(QStringLiteral("add key"));
    headerRow->addWidget(_add);
    column->addWidget(_header);

    // The two tabs; both pages live for the whole run.
    _tabs = new QStackedWidget(this);
    _vpnTab = new VpnTab(_state);
    _tabs->addWidget(new KeepAliveWrapper(_vpnTab));
    _tabs->addWidget(makeAboutTab(_state, nullptr));
    column->addWidget(_tabs, 1);

    // Bottom bar.
    auto* bar = new BottomBar(this);
    _bottomBar = bar;
    _bottomBar->setObjectName(QStringLiteral("bottomBar"));
    auto* barColumn = new QVBoxLayout(_bottomBar);
    barColumn->setContentsMargins(0, 0, 0, 0);
    barColumn->setSpacing(0);
    QPointer<MainPage> self(this);
    _banner = new MyButton(QString(), [self] {
        if (self) {
            self->openOptionalUpdate();
        }
    }, _bottomBar);
    _banner->setFullWidth(true);
    _banner->setFaceColor(QColor::fromRgba(0xFF00FF00));
    _banner->setLeadingWidget(new UpdateIcon);
    barColumn->addWidget(_banner);
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(15, 10, 15, 15);
    tabRow->setSpacing(15);
    _vpnButton = new MyTabBarButton(appState, 0, QStringLiteral("assets/win.webp"), QStringLiteral("tabVPN"),
                                    [this] { _state.appState().changeTab(0); }, _bottomBar);
    _aboutButton = new MyTabBarButton(appState, 1, QStringLiteral("assets/cyber_korva.webp"),
                                      QStringLiteral("tabAbout"), [this] { _state.appState().changeTab(1); },
                                      _bottomBar);
    tabRow->addWidget(_vpnButton, 1);
    tabRow->addWidget(_aboutButton, 1);
    barColumn->addLayout(tabRow);
    barColumn->addStretch(1);
    _version = new QLabel(QStringLiteral("v") + AppVersionProvider::builtInVersion(), _bottomBar);
    _version->setFont(TextStyle{QColor::fromRgba(0xFF7E7E7E), 16, 400, QStringLiteral("korva")}.font());
    QPalette versionPalette = _version->palette();
    versionPalette.setColor(QPalette::WindowText, QColor::fromRgba(0xFF7E7E7E));
    _version->setPalette(versionPalette);
    _version->setAccessibleName(QStringLiteral("version"));
    _version->setAttribute(Qt::WA_TransparentForMouseEvents);
    bar->version = _version;
    column->addWidget(_bottomBar);

    connect(&appState, &AppState::changed, this, &MainPage::refreshTabs);
    connect(&appState, &AppState::changed, this, &MainPage::refreshBanner);
    connect(&_state.appVersion(), &AppVersionProvider::changed, this, &MainPage::refreshBanner);
    refreshTabs();
    refreshBanner();
}

MainPage::~MainPage()
{
    if (_state.hasAppState() && _state.appState().tabController() == this) {
        _state.appState().setTabController(nullptr);
    }
}

int MainPage::index() const
{
    return _tabs->currentIndex();
}

void MainPage::animateTo(int index)
{
    if (index >= 0 && index < _tabs->count()) {
        _tabs->setCurrentIndex(index);
    }
}

void MainPage::refreshTabs()
{
    const TabController* controller = _state.appState().tabController();
    if (controller && controller != this) {
        animateTo(controller->index());
    }
    _vpnButton->update();
    _aboutButton->update();
}

void MainPage::refreshBanner()
{
    const bool shown = _state.appVersion().hasOptionalUpdate();
    const QString label = _state.appState().locale().text(QStringLiteral("updateVPNClient"));
    _banner->setLabel(label);
    _banner->setAccessibleName(label);
    _banner->setVisible(shown);
    _bottomBar->setFixedHeight(shown ? barHeightWithBanner : barHeight);
}

void MainPage::openOptionalUpdate()
{
    try {
        AppVersionProvider& versions = _state.appVersion();
        const QString url = versions.optionalUpdateUrl();
        if (url.isEmpty()) {
            return;
        }
        const LocaleCustom& locale = _state.appState().locale();
        if (versions.optionalUpdateNeedsBetaNotice()) {
            QPointer<MainPage> self(this);
            InformDialog::show(this, locale.text(QStringLiteral("betaVersionNotificationWindows")),
                               {DialogButton{CapitalizeExtension::capitalize(locale.text(QStringLiteral("update"))),
                                             [self, url] {
                                                 if (self) {
                                                     NewVersionDialog::show(self, self->_state.appState().locale(),
                                                                            url);
                                                 }
                                             }},
                                DialogButton{locale.text(QStringLiteral("close")), [] {}}});
            return;
        }
        NewVersionDialog::show(this, locale, url);
    } catch (const std::exception&) {
        // The banner's action ignores every failure (for example an offer that went away).
    }
}

void MainPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!_firewallDone) {
        _firewallDone = true;
        QPointer<MainPage> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->handleFirewallRules();
            }
        });
    }
}

void MainPage::handleFirewallRules()
{
    QPointer<MainPage> self(this);
    const FirewallRules::ErrorSink showError = [self](const QString& text) {
        if (self) {
            showErrorDialog(self, self->_state.appState().locale(), text);
        }
    };
    FirewallRules::handleFirewallRules(showError, s_firewallCalls ? s_firewallCalls() : FirewallCalls::native());
}
