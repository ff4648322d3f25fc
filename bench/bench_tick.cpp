// The connection's 10-second tick with a key of 100 endpoints connected (goal: under 2 ms
// of interface-thread time). The tick runs by hand against the xray stand-in in proxy mode:
// the internet check, the balancer's current endpoint, the 100 latencies and their order,
// and the fallback controller's pass. The CPU column is the interface thread's own time
// (gRPC and the network stack work on threads of their own); the plain-HTTP server that
// answers the internet check runs on the same thread and is counted with it.
#include <benchmark/benchmark.h>

#include <chrono>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app_config.h"
#include "connection_provider.h"
#include "dll.h"
#include "launch_support.h"
#include "log.h"
#include "preferences.h"

using namespace std::chrono_literals;

namespace {

launchtest::ProgramFolder* s_folder = nullptr;
launchtest::ConnectivityServer* s_connectivity = nullptr;

// KEY of ENDPOINTS copies of the stand-in's REALITY endpoint, each its own server, some in
// the white-list group the fallback controller watches.
VpnKeyNew largeKey(int endpoints)
{
    VpnKeyNew key = launchtest::testKey();
    const VlessStaticNew model = key.vlessStatics.first();
    key.vlessStatics.clear();
    for (int i = 0; i < endpoints; ++i) {
        VlessStaticNew e = model;
        e.tag = QStringLiteral("a1000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        e.title = QStringLiteral("Germany %1").arg(i + 1);
        e.address = QStringLiteral("de%1.example.net").arg(i + 1);
        if (i % 10 == 9) {
            e.tags = {QStringLiteral("Белые списки")};
        }
        key.vlessStatics.append(e);
    }
    return key;
}

// One observatory answer for every endpoint: varied delays, every seventh one dead.
QByteArray scenario(const VpnKeyNew& key)
{
    nlohmann::ordered_json status = nlohmann::ordered_json::array();
    for (int i = 0; i < key.vlessStatics.size(); ++i) {
        const bool dead = i % 7 == 3;
        status.push_back({{"tag", key.vlessStatics[i].tag.toStdString()},
                          {"delay", dead ? 99999999 : 40 + (i * 37) % 400},
                          {"alive", !dead}});
    }
    nlohmann::ordered_json control = {
        {"steps", nlohmann::ordered_json::array({{{"status", std::move(status)}}})},
        {"principle", nlohmann::ordered_json::array({key.vlessStatics[1].tag.toStdString()})},
    };
    return QByteArray::fromStdString(nlohmann::ordered_json{{"control", control}}.dump());
}

void BM_Tick100Endpoints(benchmark::State& state)
{
    const VpnKeyNew key = largeKey(100);
    s_folder->setScenario(scenario(key));
    ConnectionProvider::Options options;
    options.workingDirectory = s_folder->work();
    options.tickPeriod = 1h;  // ticks run by hand
    options.settleDelay = 50ms;
    ConnectionProvider provider(options);
    provider.changeConnectMode(ConnectMode::proxy);
    QCoro::waitFor(provider.connect(key));
    QDeadlineTimer connected(15s);
    while (provider.state() != ConnectionProviderState::connect && !connected.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (provider.state() != ConnectionProviderState::connect) {
        state.SkipWithError("the key did not connect to the stand-in");
        return;
    }
    // The launch's own first pass, outside the measurement.
    QCoro::waitFor(provider.tick());

    const int checksBefore = s_connectivity->requests();
    for (auto _ : state) {
        QCoro::waitFor(provider.tick());
        // The internet check the tick started answers on this thread within the pause; the
        // loop sleeps while nothing happens.
        QEventLoop pause;
        QTimer::singleShot(30ms, &pause, &QEventLoop::quit);
        pause.exec();
    }
    // The launch's own check may still answer during the first ticks: at least one each.
    if (s_connectivity->requests() - checksBefore < int(state.iterations())) {
        state.SkipWithError("not every tick checked the internet");
    }
    if (!provider.currentKey() || !provider.currentKey()->vlessStatics.first().ping) {
        state.SkipWithError("the tick set no latencies");
    }
    provider.disconnect();
    QDeadlineTimer down(10s);
    while (provider.state() != ConnectionProviderState::disconnect && !down.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}
BENCHMARK(BM_Tick100Endpoints)->Unit(benchmark::kMillisecond)->Iterations(200);

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(&discardMessages);
    QTemporaryDir documents;
    qputenv("HOME", documents.filePath(QStringLiteral("home")).toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    Preferences::resetForTests();
    Log::resetForTests(documents.path());

    launchtest::ProgramFolder folder;
    launchtest::ConnectivityServer connectivity;
    if (!folder.isValid() || !folder.reset() || !connectivity.start()) {
        return 1;
    }
    s_folder = &folder;
    s_connectivity = &connectivity;
    Dll::setLibraryPath(folder.libraryPath());
    connectivity.answer(204);
    DeploymentConfig deployment = AppConfig::deployment();
    deployment.connectivityCheckUrl = connectivity.url();
    AppConfig::setDeployment(deployment);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Dll::stopSingBox();
    return 0;
}
