// Configuration builders: the Xray document for a key of 1,000 endpoints (goal: under
// 5 ms), its log lines included; and the 1,000 log-file lines alone, to tell the builder's
// share from the log file's.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "get_config.h"
#include "log.h"

namespace {

// A key of COUNT endpoints in the mix subscriptions deliver: mostly REALITY over TCP, every
// fifth TLS over WebSocket, every tenth TLS over XHTTP, some in special groups.
VpnKeyNew largeKey(int count)
{
    VpnKeyNew key;
    key.id = QStringLiteral("3d5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f40");
    key.title = QStringLiteral("Benchmark");
    for (int i = 0; i < count; ++i) {
        VlessStaticNew e;
        e.uuid = QStringLiteral("6f1c2d3e-4b5a-4c7d-8e9f-%1").arg(i, 12, 10, QLatin1Char('0'));
        e.staticLink = QStringLiteral("vless://") + e.uuid +
                       QStringLiteral("@srv%1.example.net:443?type=tcp#Germany %1").arg(i);
        e.tag = QStringLiteral("a1000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        e.title = QStringLiteral("Germany %1").arg(i);
        e.address = QStringLiteral("srv%1.example.net").arg(i);
        e.port = 443;
        e.sni = QStringLiteral("www.example.com");
        e.fingerprint = QStringLiteral("chrome");
        if (i % 10 == 0) {
            e.security = QStringLiteral("tls");
            e.type = QStringLiteral("xhttp");
            e.xhttpParams = XhttpParams{QStringLiteral("auto"), QStringLiteral("/xh")};
            e.alpn = QStringList{QStringLiteral("h2"), QStringLiteral("http/1.1")};
        } else if (i % 5 == 0) {
            e.security = QStringLiteral("tls");
            e.type = QStringLiteral("ws");
            e.wsParams = WsParams{QStringLiteral("/ws"), QStringLiteral("cdn.example.com")};
        } else {
            e.security = QStringLiteral("reality");
            e.type = QStringLiteral("tcp");
            e.publicKey = QStringLiteral("Zl8Jb3Jk2mQ0yqXh5r1nVtE6uWcA9sLdPfGiHoKeTxY");
            e.shortId = QStringLiteral("0a1b2c3d");
            e.flow = QStringLiteral("xtls-rprx-vision");
        }
        if (i % 7 == 0) {
            e.tags = {QStringLiteral("Белые списки")};
        }
        if (i % 3 == 0) {
            e.muxConcurrency = 8;
        }
        key.vlessStatics.append(e);
    }
    return key;
}

void BM_XrayVless1000Endpoints(benchmark::State& state)
{
    const VpnKeyNew key = largeKey(1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetConfig::xrayVless(key, 13001, 13002, false));
        // The queued log lines are written between iterations, outside the measurement.
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_XrayVless1000Endpoints)->Unit(benchmark::kMillisecond);

void BM_LogFileLines1000(benchmark::State& state)
{
    const QString line = QStringLiteral(
        "xrayVless: building outbound tag=a1000000-0000-4000-8000-000000000001 "
        "title=\"Germany 1\" address=srv1.example.net:443 security=reality type=tcp "
        "sni=www.example.com pbk=<set> sid=<set>");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            Log::log(line);
        }
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LogFileLines1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir documents;
    Log::resetForTests(documents.path());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
