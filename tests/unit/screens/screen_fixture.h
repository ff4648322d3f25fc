#pragma once

// What the screen suites share: the five real state objects against the loopback service
// stand-ins (three API mirrors, the admin API, a subscription origin and its mirror), and,
// for suites that connect, the xray and sing-box stand-ins in a program folder.

#include <chrono>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "allowed_domains.h"
#include "app_config.h"
#include "app_state.h"
#include "app_version_provider.h"
#include "connection_provider.h"
#include "dll.h"
#include "launch_support.h"
#include "links_provider.h"
#include "log.h"
#include "preferences.h"
#include "service_standin.h"
#include "state_objects.h"
#include "vpn_keys_provider.h"

class ScreenFixture {
public:
    std::unique_ptr<ServiceStandin> api;        // primary API mirror, 127.0.0.2
    std::unique_ptr<ServiceStandin> reserve1;   // stopped: connections refused
    std::unique_ptr<ServiceStandin> reserve2;
    std::unique_ptr<ServiceStandin> admin;      // admin API, 127.0.0.5
    std::unique_ptr<ServiceStandin> origin;     // a subscription's own host, 127.0.0.6
    std::unique_ptr<ServiceStandin> mirror;     // the service's subscription mirror, 127.0.0.7
    std::unique_ptr<launchtest::ProgramFolder> folder;
    launchtest::ConnectivityServer connectivity;
    QTemporaryDir documents;

    std::unique_ptr<VpnKeysProvider> keys;
    std::unique_ptr<StateObjects> state;
    // State objects of earlier cases: a request of theirs may still be under way, and the
    // service clients cannot be destroyed in the middle of one, so they stay until the end.
    std::vector<std::unique_ptr<StateObjects>> retired;
    std::vector<std::unique_ptr<VpnKeysProvider>> retiredKeys;

    /// Ends the connection of the current state objects and keeps them aside.
    void retire()
    {
        if (state) {
            if (state->hasConnection()) {
                ConnectionProvider& connection = state->connection();
                if (connection.state() != ConnectionProviderState::disconnect) {
                    connection.disconnect();
                    if (!QTest::qWaitFor(
                            [&] { return connection.state() == ConnectionProviderState::disconnect; },
                            10000))
                        qWarning("ScreenFixture: the connection did not end within 10 s");
                }
                connection.dispose();
            }
            if (state->hasAppVersion()) {
                state->appVersion().dispose();
            }
            retired.push_back(std::move(state));
        }
        if (keys) {
            keys->dispose();
            retiredKeys.push_back(std::move(keys));
        }
    }

    // The first mirror host answers; the other nine refuse connections.
    static nlohmann::ordered_json mirrorHosts()
    {
        nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
        for (int i = 7; i <= 16; ++i) {
            hosts.push_back(QStringLiteral("127.0.0.%1").arg(i).toStdString());
        }
        return hosts;
    }

    /// Once per suite. WITH_CORES prepares the program folder for connecting.
    bool setUp(bool withCores)
    {
        if (!documents.isValid()) {
            return false;
        }
        qputenv("HOME", documents.filePath(QStringLiteral("home")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        Log::resetForTests(documents.path());
        api = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.2")));
        reserve1 = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.3")));
        reserve2 = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.4")));
        admin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.5")));
        origin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.6")));
        if (!api->start() || !reserve1->start() || !reserve2->start() || !admin->start() ||
            !origin->start()) {
            return false;
        }
        reserve1->stop();
        reserve2->stop();
        mirror = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.7")),
                                                  origin->port());
        if (!mirror->start() || !connectivity.start()) {
            return false;
        }
        nlohmann::ordered_json override = {
            {"apiBaseUrls",
             {api->url("/api/").toStdString(), reserve1->url("/api/").toStdString(),
              reserve2->url("/api/").toStdString()}},
            {"adminApiBaseUrl", admin->url("/api").toStdString()},
            {"subscriptionMirrorHosts", mirrorHosts()},
            {"connectivityCheckUrl", connectivity.url().toStdString()},
        };
        const auto installed = installStandinDeployment(override);
        if (!installed.config) {
            qWarning("deployment: %s", qPrintable(installed.error));
            return false;
        }
        if (withCores) {
            folder = std::make_unique<launchtest::ProgramFolder>();
            if (!folder->isValid()) {
                qWarning("program folder: %s", qPrintable(folder->error()));
                return false;
            }
        }
        return true;
    }

    /// Before each case: an empty settings store, fresh answers, fresh state objects.
    bool reset()
    {
        retire();
        Preferences::resetForTests();
        Preferences::setBeforeReplaceHookForTests({});
        QFile::remove(Preferences::filePath());
        AllowedDomains::resetForTests();
        for (ServiceStandin* s : {api.get(), admin.get(), origin.get(), mirror.get()}) {
            s->clearAnswers();
            s->clearRequests();
        }
        api->setAnswer("POST", QStringLiteral("/api/get_allowed_sni/"),
                       StandinAnswer::json(200, {{"snis", {"sni.example"}}}));
        admin->setAnswer("GET", QStringLiteral("/api/app_links"),
                         StandinAnswer::json(500, nlohmann::ordered_json::object()));
        admin->setDefaultAnswer(StandinAnswer::json(500, nlohmann::ordered_json::object()));
        if (folder) {
            if (!folder->reset()) {
                return false;
            }
            Dll::setLibraryPath(folder->libraryPath());
        }
        keys = std::make_unique<VpnKeysProvider>(VpnKeysProvider::Timing{std::chrono::hours(1),
                                                                        std::chrono::hours(1)});
        StateObjects::Factories factories;
        factories.appState = [] {
            return std::make_unique<AppState>(LegacyRepair{[] {}, [] {}},
                                              ApiLimits{std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(2000)});
        };
        factories.connection = [this] {
            ConnectionProvider::Options options;
            options.workingDirectory = folder ? folder->work() : documents.path();
            options.tickPeriod = std::chrono::hours(1);
            options.settleDelay = std::chrono::milliseconds(100);
            return std::make_unique<ConnectionProvider>(options);
        };
        factories.appVersion = [] {
            return std::make_unique<AppVersionProvider>(AppVersionProvider::Settings{
                QStringLiteral("1.4.22"), std::chrono::hours(1), std::chrono::seconds(2)});
        };
        factories.links = [] {
            return std::make_unique<LinksProvider>(
                LinksProvider::Timing{std::chrono::hours(1), std::chrono::seconds(2)});
        };
        state = std::make_unique<StateObjects>(*keys, factories);
        // Let the settings reads started at creation finish before a case changes anything.
        state->appState();
        state->connection();
        state->appVersion();
        QTest::qWait(50);
        return QTest::qWaitFor([this] { return keys->isLoaded(); }, 5000);
    }

    void tearDown()
    {
        retire();
        if (folder) {
            Dll::setLibraryPath(folder->libraryPath());
            Dll::stopSingBox();
        }
    }

    void tearDownSuite()
    {
        tearDown();
        // Every request has reached its time limit by now.
        QTest::qWait(2500);
        retired.clear();
        retiredKeys.clear();
        QFile::remove(Preferences::filePath());
        folder.reset();
        AppConfig::resetForTests();
    }

    /// Connects KEY through the stand-ins; true once the state is `connect`.
    bool connectKey(const VpnKeyNew& key)
    {
        ConnectionProvider& connection = state->connection();
        connection.connect(key);
        if (!QTest::qWaitFor([&] { return connection.state() == ConnectionProviderState::connect; },
                             15000)) {
            qWarning("not connected: %s", qPrintable(connection.errorMessage().value_or(QString())));
            return false;
        }
        return true;
    }

    /// Three links of the service's own form (mirrored subscription, REALITY over TCP).
    static QByteArray subscriptionBody(const QStringList& titles)
    {
        QByteArray body;
        for (const QString& title : titles) {
            body += (QStringLiteral("vless://5d1e9b0a-77c3-4e2f-8a90-1b2c3d4e5f60@se.example:443"
                                    "?security=reality&sni=www.example.com&pbk=PK&sid=01&fp=chrome"
                                    "&type=tcp#") +
                     title + QLatin1Char('\n'))
                        .toUtf8();
        }
        return body;
    }
};
