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
#include <qcoro/qcorotask.h>

#include "app_config.h"
#include "connection_provider.h"
#include "dll.h"
#include "large_key.h"
#include "launch_support.h"
#include "log.h"
#include "preferences.h"

using namespace std::chrono_literals;

namespace {

launchtest::ProgramFolder* s_folder = nullptr;
launchtest::ConnectivityServer* s_connectivity = nullptr;

void BM_Tick100Endpoints(benchmark::State& state)
{
    const VpnKeyNew key = bench::largeKey(100);
    s_folder->setScenario(bench::scenario(key));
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
