#pragma once

#include <functional>

#include <QWidget>

#include "app_state.h"

class QLabel;
class QStackedWidget;
class MyButton;
class MyButtonB;
class MyTabBarButton;
class StateObjects;
class VpnTab;
struct FirewallCalls;

/// The main window's page: the navy header with the title and the settings and add
/// buttons, the two tabs (VPN, About) and the grey bottom bar with the update banner, the
/// tab buttons and the version. It is the tab controller of the application state.
class MainPage : public QWidget, public TabController {
    Q_OBJECT

public:
    explicit MainPage(StateObjects& state, QWidget* parent = nullptr);
    ~MainPage() override;

    int index() const override;
    void animateTo(int index) override;

    /// The firewall-rule housekeeping, run once after the first frame; its failures open
    /// error dialogs.
    void handleFirewallRules();
    /// Tests: the native calls the housekeeping makes (the helper library by default).
    static void setFirewallCallsForTests(std::function<FirewallCalls()> calls);

    /// The update banner's action: the beta notice first for a beta, then the update dialog.
    void openOptionalUpdate();

    MyButtonB* settingsButton() const { return _settings; }
    MyButtonB* addButton() const { return _add; }
    MyTabBarButton* vpnTabButton() const { return _vpnButton; }
    MyTabBarButton* aboutTabButton() const { return _aboutButton; }
    MyButton* updateBanner() const { return _banner; }
    QWidget* bottomBar() const { return _bottomBar; }
    QStackedWidget* tabs() const { return _tabs; }
    VpnTab* vpnTab() const { return _vpnTab; }
    QLabel* versionLabel() const { return _version; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshTabs();
    void refreshBanner();

    StateObjects& _state;
    QWidget* _header;
    QLabel* _title;
    MyButtonB* _settings;
    MyButtonB* _add;
    QStackedWidget* _tabs;
    VpnTab* _vpnTab;
    QWidget* _bottomBar;
    MyButton* _banner;
    MyTabBarButton* _vpnButton;
    MyTabBarButton* _aboutButton;
    QLabel* _version;
    bool _firewallDone = false;
};
