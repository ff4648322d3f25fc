#include "screens_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>

#include "app_config.h"
#include "app_state.h"
#include "app_version_provider.h"
#include "connection_provider.h"
#include "dll.h"
#include "key_card.h"
#include "links_provider.h"
#include "log.h"
#include "main_page.h"
#include "my_app.h"
#include "navigator.h"
#include "preferences.h"
#include "state_objects.h"
#include "vpn_keys_provider.h"
#include "vpn_tab.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace screenstest {

Environment::Environment()
{
    if (!_documents.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return;
    }
    qputenv("HOME", _documents.filePath(QStringLiteral("home")).toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    Preferences::resetForTests();
    QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
    QFile::remove(Preferences::filePath());
    Log::resetForTests(_documents.path());

    _folder = std::make_unique<launchtest::ProgramFolder>();
    if (!_folder->isValid()) {
        _error = _folder->error();
        return;
    }
    Dll::setLibraryPath(_folder->libraryPath());
    _admin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.7")));
    _subscriptions = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.8")));
    if (!_admin->start() || !_subscriptions->start() || !_connectivity.start()) {
        _error = QStringLiteral("a loopback server did not start");
        return;
    }
    const QString api = _admin->url(QStringLiteral("/api/"));
    const auto result = installStandinDeployment({{"adminApiBaseUrl", _admin->url("/api").toStdString()},
                                                  {"apiBaseUrls", {api.toStdString(), api.toStdString(),
                                                                   api.toStdString()}},
                                                  {"connectivityCheckUrl", _connectivity.url().toStdString()}});
    if (!result.config) {
        _error = result.error;
        return;
    }
    answerVersionCheck(nullptr, nullptr);
}

Environment::~Environment() = default;

void Environment::answerVersionCheck(const ordered_json& current, const ordered_json& offered)
{
    _admin->setAnswer("POST", "/api/app_version/check",
                      StandinAnswer::json(200, {{"current_version", current},
                                                {"new_version", offered},
                                                {"old_version", nullptr}}));
}

ordered_json versionRecord(const ordered_json& changes)
{
    ordered_json value = {{"version", "1.4.23"},   {"os", "windows"},
                          {"download_urls", {"https://dl.example/WINDOWS_KorvaVPN_1.4.23.exe"}},
                          {"is_stable", true},     {"has_beta", false},
                          {"is_beta", false},      {"is_forbidden", false},
                          {"is_undesired", false}, {"is_deprecated", false},
                          {"user_message", nullptr}};
    for (const auto& [name, change] : changes.items()) {
        value[name] = change;
    }
    return value;
}

std::unique_ptr<VpnKeysProvider> makeKeys(const std::function<void()>& prepare)
{
    Preferences::resetForTests();
    QFile::remove(Preferences::filePath());
    if (prepare) {
        prepare();
    }
    return std::make_unique<VpnKeysProvider>(VpnKeysProvider::Timing{1h, 1h});
}

std::unique_ptr<StateObjects> makeState(Environment& environment, VpnKeysProvider& keys)
{
    StateObjects::Factories factories;
    factories.appState = [] { return std::make_unique<AppState>(LegacyRepair{[] {}, [] {}}, ApiLimits{}); };
    const QString work = environment.folder().work();
    factories.connection = [work] {
        ConnectionProvider::Options options;
        options.workingDirectory = work;
        options.tickPeriod = 1h;
        return std::make_unique<ConnectionProvider>(options);
    };
    return std::make_unique<StateObjects>(keys, factories);
}

Window::Window(Environment& environment, const std::function<void()>& prepare)
{
    _keys = makeKeys(prepare);
    _state = makeState(environment, *_keys);
    auto* layout = new QVBoxLayout(&_window);
    layout->setContentsMargins(0, 0, 0, 0);
    _app = new MyApp(*_state, &_window);
    layout->addWidget(_app);
    _window.resize(393, 752);
}

Window::~Window()
{
    delete _app;
    _state.reset();
    _keys.reset();
}

bool Window::show()
{
    _window.show();
    _window.activateWindow();
    if (!QTest::qWaitForWindowExposed(&_window)) {
        return false;
    }
    return QTest::qWaitFor([&] { return _keys->isLoaded(); }, 5000);
}

bool Window::waitForVersionCheck()
{
    QSignalSpy spy(&versions(), &AppVersionProvider::changed);
    return spy.wait(5000);
}

MainPage& Window::mainPage()
{
    return *_app->mainPage();
}

ConnectionProvider& Window::connection()
{
    return _state->connection();
}

AppVersionProvider& Window::versions()
{
    return _state->appVersion();
}

QList<KeyCardNew*> Window::cards()
{
    return mainPage().vpnTab()->cards();
}

KeyCardNew* Window::card(const QString& keyId)
{
    for (KeyCardNew* card : cards()) {
        if (card->key().id == keyId) {
            return card;
        }
    }
    return nullptr;
}

void Window::click(QWidget* widget)
{
    QTest::mouseClick(widget, Qt::LeftButton);
}

void Window::clickThroughWindow(QWidget* widget)
{
    const QPoint position = widget->mapTo(&_window, widget->rect().center());
    QTest::mouseMove(_window.windowHandle(), position);
    QTest::mouseClick(_window.windowHandle(), Qt::LeftButton, {}, position);
}

QWidget* Window::widgetAtCentre(QWidget* widget)
{
    return _window.childAt(widget->mapTo(&_window, widget->rect().center()));
}

int Window::routeCount()
{
    return _app->navigator()->routeCount();
}

QWidget* Window::topRoute()
{
    return _app->navigator()->topRoute();
}

VpnKeyNew key(const QString& title, const QString& id)
{
    VpnKeyNew value = launchtest::testKey(id);
    value.title = title;
    return value;
}

VpnKeyNew singleEndpointKey(const QString& title, const QString& id)
{
    VpnKeyNew value = key(title, id);
    value.vlessStatics = {value.vlessStatics.first()};
    return value;
}

} // namespace screenstest
