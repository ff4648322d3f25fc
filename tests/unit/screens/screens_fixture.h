#pragma once

// The main window as the program builds it, over the real state objects: the key store
// with the suite's own settings file, the connection against the xray and sing-box
// stand-ins in a program folder of its own, and the version check, links and SNI fetch
// against the service stand-in on loopback.

#include <functional>
#include <memory>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "launch_support.h"
#include "service_standin.h"
#include "vpn_key.h"

class AppVersionProvider;
class ConnectionProvider;
class KeyCardNew;
class MainPage;
class MyApp;
class StateObjects;
class VpnKeysProvider;

namespace screenstest {

/// Process-wide set-up, once per suite: settings, log, deployment, program folder.
class Environment {
public:
    Environment();
    ~Environment();
    bool isValid() const { return _error.isEmpty(); }
    QString error() const { return _error; }

    launchtest::ProgramFolder& folder() { return *_folder; }
    ServiceStandin& admin() { return *_admin; }
    ServiceStandin& subscriptions() { return *_subscriptions; }
    /// Answers the version check with CURRENT and OFFERED version records (null for none).
    void answerVersionCheck(const nlohmann::ordered_json& current, const nlohmann::ordered_json& offered);
    QString documentsDir() const { return _documents.path(); }

private:
    QTemporaryDir _documents;
    std::unique_ptr<launchtest::ProgramFolder> _folder;
    std::unique_ptr<ServiceStandin> _admin;
    std::unique_ptr<ServiceStandin> _subscriptions;
    launchtest::ConnectivityServer _connectivity;
    QString _error;
};

/// A version record of the admin API; CHANGES replace or add members.
nlohmann::ordered_json versionRecord(const nlohmann::ordered_json& changes = nlohmann::ordered_json::object());

/// Fresh state objects over KEYS: the connection works in the environment's program folder
/// with a one-hour tick; the legacy repair does nothing.
std::unique_ptr<StateObjects> makeState(Environment& environment, VpnKeysProvider& keys);
/// A key store over an empty settings file, without subscription refresh during a test.
/// PREPARE runs once the settings store is reset, before the key store opens it.
std::unique_ptr<VpnKeysProvider> makeKeys(const std::function<void()>& prepare = {});

/// One main window over fresh state objects (empty key list at start).
class Window {
public:
    /// PREPARE: see makeKeys().
    explicit Window(Environment& environment, const std::function<void()>& prepare = {});
    ~Window();

    /// Shows the window and waits until it is exposed and the key store has loaded.
    bool show();
    /// Waits until the version check started at creation has answered.
    bool waitForVersionCheck();

    QWidget& window() { return _window; }
    MyApp& app() { return *_app; }
    MainPage& mainPage();
    StateObjects& state() { return *_state; }
    VpnKeysProvider& keys() { return *_keys; }
    ConnectionProvider& connection();
    AppVersionProvider& versions();
    QList<KeyCardNew*> cards();
    KeyCardNew* card(const QString& keyId);

    /// A click on WIDGET's centre.
    void click(QWidget* widget);
    /// A click through the window at WIDGET's centre: whatever lies on top there takes it.
    void clickThroughWindow(QWidget* widget);
    /// The widget the pointer would hit at WIDGET's centre.
    QWidget* widgetAtCentre(QWidget* widget);
    /// The number of routes on the navigator (1: only the main window).
    int routeCount();
    QWidget* topRoute();

private:
    std::unique_ptr<VpnKeysProvider> _keys;
    std::unique_ptr<StateObjects> _state;
    QWidget _window;
    MyApp* _app = nullptr;
};

/// A key of two endpoints that the xray stand-in accepts, with a title and ID.
VpnKeyNew key(const QString& title, const QString& id);
/// A key of one endpoint.
VpnKeyNew singleEndpointKey(const QString& title, const QString& id);

} // namespace screenstest
