// A simulated day of a connected client: 8,640 ticks of the connection (the 10-second tick);
// a refresh of the subscription key after the first tick and after every 360 (the key store's
// refresh 10 seconds after start and then hourly, the key list saved each time as the program
// does); after every 90 ticks one fetch of the service links and one version check (the
// 15-minute checks; both providers also ask once at creation). Everything runs by hand against the stand-ins: the
// xray stand-in in proxy mode, a plain-HTTP connectivity check and one HTTPS service stand-in
// serving the subscription mirror and the admin API. The providers' own timers are set far
// beyond the run, so only the steps below happen.
//
// Prints resident memory (VmRSS), open file descriptors and threads after every simulated hour
// and a table of the first hour's (one-time allocations are outside the figure) against the
// last. Exits with 1 when resident
// memory grew by 1 MiB or more, when descriptors or threads grew, or when a step failed.
//
//   bench_day [TICKS]     default 8640 (24 hours); TICKS at least 720
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app_config.h"
#include "app_version_provider.h"
#include "connected_key.h"
#include "connection_provider.h"
#include "dll.h"
#include "large_key.h"
#include "launch_support.h"
#include "links_provider.h"
#include "log.h"
#include "preferences.h"
#include "resident_memory.h"
#include "service_standin.h"
#include "vpn_keys_provider.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

constexpr int ticksPerHour = 360;    // 10-second ticks
constexpr int ticksPerQuarter = 90;  // the 15-minute checks
constexpr qint64 growthLimitKiB = 1024;

// Far beyond the run: the providers' timers never fire.
constexpr std::chrono::milliseconds never = 20h;

const QString subscriptionPath = QStringLiteral("/sub/day");
const QString linksPath = QStringLiteral("/api/app_links");
const QString checkPath = QStringLiteral("/api/app_version/check");

struct Sample {
    qint64 residentKiB = -1;
    qint64 descriptors = -1;
    qint64 threads = -1;
    // What each descriptor points to and each thread's name, to tell what came or went.
    QStringList descriptorTargets;
    QStringList threadNames;
};

// The entries of a /proc folder, each described by DESCRIBE (sorted); the listing's own
// descriptor is counted every time alike. Empty when the folder cannot be read.
template <typename Describe>
QStringList entries(const char* folder, Describe describe)
{
    std::error_code error;
    QStringList found;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        found.append(describe(it->path()));
    }
    found.sort();
    return error ? QStringList() : found;
}

// Prints the entries of BEFORE missing from AFTER ("gone") and those new in AFTER ("new").
void printChanges(const char* what, QStringList before, QStringList after)
{
    for (const QString& entry : std::as_const(before)) {
        if (after.removeOne(entry)) {
            continue;
        }
        std::printf("  %s gone: %s\n", what, qPrintable(entry));
    }
    for (const QString& entry : std::as_const(after)) {
        std::printf("  %s new:  %s\n", what, qPrintable(entry));
    }
}

// A subscription of 50 plain links.
QByteArray subscriptionBody()
{
    QByteArray body;
    for (int i = 1; i <= 50; ++i) {
        body += "vless://" + launchtest::userId.toUtf8() + "@ee" + QByteArray::number(i) +
                ".example:443?security=tls&type=tcp#Estonia%20" + QByteArray::number(i) + "\n";
    }
    return body;
}

ordered_json linksAnswer()
{
    return {{"bot_link", "https://t.me/day_bot"},          {"email", "day@korva.example"},
            {"support_link", "https://t.me/day_support"},  {"site_link", "https://korva.example"},
            {"login_lk", "https://korva.example/cabinet"}, {"tgk_link", "https://t.me/day_news"},
            {"privacy_policy", "https://korva.example/p"}, {"conditions", "https://korva.example/c"},
            {"faq_link", "https://korva.example/faq-day"}, {"buy_link", "https://korva.example/buy"}};
}

ordered_json versionRecord(const char* version)
{
    return {{"version", version},     {"os", "windows"},
            {"download_urls", {"https://dl.korva.example/korva.exe"}},
            {"is_stable", true},      {"has_beta", false},
            {"is_beta", false},       {"is_forbidden", false},
            {"is_undesired", false},  {"is_deprecated", false},
            {"user_message", nullptr}};
}

// Runs the event loop until DONE holds or LIMIT has passed; whether DONE held.
template <typename Done>
bool runUntil(Done done, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void pause(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

Sample sample()
{
    // Sockets and replies closed by deleteLater() go now, so each sample sees the same
    // quiet moment.
    pause(50ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Log::flush();
    Sample now;
    now.residentKiB = bench::residentKiB();
    now.descriptorTargets = entries("/proc/self/fd", [](const std::filesystem::path& path) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        // Sockets and pipes by kind: their inode numbers change with every connection.
        return QString::fromStdString(error ? path.filename().string() : target.string())
            .remove(QRegularExpression(QStringLiteral(":\\[\\d+\\]$")));
    });
    now.threadNames = entries("/proc/self/task", [](const std::filesystem::path& path) {
        QFile comm(QString::fromStdString((path / "comm").string()));
        return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed())
                                              : QStringLiteral("?");
    });
    now.descriptors = now.descriptorTargets.isEmpty() ? -1 : now.descriptorTargets.size();
    now.threads = now.threadNames.isEmpty() ? -1 : now.threadNames.size();
    return now;
}

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

void printRow(const char* name, qint64 start, qint64 end, const char* unit)
{
    std::printf("| %-22s | %13lld | %13lld | %+10lld %s\n", name, static_cast<long long>(start),
                static_cast<long long>(end), static_cast<long long>(end - start), unit);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(2 * ticksPerHour, std::atoi(argv[1])) : 24 * ticksPerHour;
    qInstallMessageHandler(&discardMessages);
    QTemporaryDir documents;
    qputenv("HOME", documents.filePath(QStringLiteral("home")).toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    Preferences::resetForTests();
    Log::resetForTests(documents.path());

    launchtest::ProgramFolder folder;
    launchtest::ConnectivityServer connectivity;
    ServiceStandin service(QHostAddress(QStringLiteral("127.0.0.1")));
    if (!folder.isValid() || !folder.reset() || !connectivity.start() || !service.start()) {
        std::fprintf(stderr, "cannot set up the stand-ins\n");
        return 1;
    }
    Dll::setLibraryPath(folder.libraryPath());
    connectivity.answer(204);

    // The subscription is the service's own (no allowed domains restrict it), so it comes from
    // the first mirror, which is the same stand-in; the other nine are never asked.
    ordered_json mirrors = ordered_json::array();
    for (int i = 1; i <= 10; ++i) {
        mirrors.push_back("127.0.0." + std::to_string(i));
    }
    const auto installed = installStandinDeployment(
        {{"adminApiBaseUrl", service.url(QStringLiteral("/api")).toStdString()},
         {"subscriptionMirrorHosts", mirrors}});
    if (!installed.config) {
        std::fprintf(stderr, "cannot install the deployment: %s\n", qPrintable(installed.error));
        return 1;
    }
    DeploymentConfig deployment = *installed.config;
    deployment.connectivityCheckUrl = connectivity.url();
    AppConfig::setDeployment(deployment);

    service.setAnswer("GET", subscriptionPath, StandinAnswer::text(200, subscriptionBody()));
    service.setAnswer("GET", linksPath, StandinAnswer::json(200, linksAnswer()));
    service.setAnswer("POST", checkPath,
                      StandinAnswer::json(200, {{"current_version", versionRecord("1.4.22")},
                                                {"new_version", versionRecord("1.5.0")},
                                                {"old_version", nullptr}}));
    // Counted here; the stand-in's own record is cleared after each step so that it does
    // not grow with the run.
    int subscriptionRequests = 0;
    int linksRequests = 0;
    int checkRequests = 0;
    QObject::connect(&service, &ServiceStandin::requestReceived, [&](const StandinRequest& request) {
        const QString path = request.path();
        subscriptionRequests += path == subscriptionPath;
        linksRequests += path == linksPath;
        checkRequests += path == checkPath;
    });

    // The key store, with the connected key and the subscription key.
    VpnKeysProvider keys(VpnKeysProvider::Timing{never, never});
    if (!runUntil([&] { return keys.isLoaded(); }, 10s)) {
        std::fprintf(stderr, "the key store did not load\n");
        return 1;
    }
    VpnKeyNew connectedKey = bench::largeKey(100);
    connectedKey.title = QStringLiteral("Connected");
    folder.setScenario(bench::scenario(connectedKey));
    auto subscription = QCoro::waitFor(VpnKeyNew::extractFrom(
        QStringLiteral("https://sub.korva.example:%1%2").arg(service.port()).arg(subscriptionPath)));
    if (!subscription) {
        std::fprintf(stderr, "the subscription could not be imported\n");
        return 1;
    }
    subscription->title = QStringLiteral("Day subscription");
    keys.addKey(connectedKey);
    keys.addKey(*subscription);

    LinksProvider links(LinksProvider::Timing{never, 10s});
    AppVersionProvider versions(AppVersionProvider::Settings{QStringLiteral("1.4.22"), never, 10s});

    // The fetch and the check each provider starts at creation end before the day begins.
    if (!runUntil([&] { return links.faqLink() == QStringLiteral("https://korva.example/faq-day") &&
                               versions.newVersion(); },
                  10s)) {
        std::fprintf(stderr, "the first links fetch or version check failed\n");
        return 1;
    }

    ConnectionProvider::Options options;
    options.workingDirectory = folder.work();
    options.tickPeriod = never;
    options.settleDelay = 50ms;
    ConnectionProvider connection(options);
    shareConnectedKey(connection, keys);
    connection.changeConnectMode(ConnectMode::proxy);
    QCoro::waitFor(connection.connect(connectedKey));
    if (!runUntil([&] { return connection.state() == ConnectionProviderState::connect; }, 15s)) {
        std::fprintf(stderr, "the key did not connect to the stand-in\n");
        return 1;
    }

    QElapsedTimer sinceConnect;
    sinceConnect.start();

    int failures = 0;
    int refreshed = 0;
    // One refresh tick of the key store, checked: the stand-in was asked once, and the key
    // has new endpoints (each import gives them new tags) that the stored list holds too.
    PreferencesStore* const store = QCoro::waitFor(Preferences::getInstance());
    const auto refreshSubscription = [&](const char* when) {
        const int before = subscriptionRequests;
        const QString oldTag = keys.vpnKeys().last().vlessStatics.first().tag;
        QCoro::waitFor(keys._refreshAllSubscriptions());
        const QString newTag = keys.vpnKeys().last().vlessStatics.first().tag;
        if (subscriptionRequests - before != 1 || newTag == oldTag ||
            !store->getString(Preferences::keyVpnKeysNew).value_or(QString()).contains(newTag)) {
            std::fprintf(stderr, "%s: the subscription was not refreshed\n", when);
            ++failures;
        } else {
            ++refreshed;
        }
        service.clearRequests();
    };

    QElapsedTimer clock;
    clock.start();
    Sample start;
    std::printf("%d ticks (%d simulated hours) against the stand-ins\n", ticks, ticks / ticksPerHour);
    std::fflush(stdout);
    for (int tick = 1; tick <= ticks; ++tick) {
        const int checksBefore = connectivity.requests();
        QCoro::waitFor(connection.tick());
        // The internet check the tick started: asked, then its answer read on this thread.
        if (!runUntil([&] { return connectivity.requests() > checksBefore; }, 5s)) {
            std::fprintf(stderr, "tick %d: no internet check\n", tick);
            ++failures;
        }
        pause(2ms);

        if (tick == 1) {
            // The key store's first refresh comes 10 seconds after start.
            refreshSubscription("after 10 seconds");
        }
        if (tick % ticksPerQuarter == 0) {
            const int before = linksRequests + checkRequests;
            QCoro::waitFor(links._getLinks());
            QCoro::waitFor(versions.checkAppVersion());
            if (linksRequests + checkRequests - before != 2 ||
                links.faqLink() != QStringLiteral("https://korva.example/faq-day") ||
                !versions.newVersion()) {
                std::fprintf(stderr, "tick %d: the links or the version check failed\n", tick);
                ++failures;
            }
        }
        if (tick % ticksPerHour == 0) {
            const int hour = tick / ticksPerHour;
            refreshSubscription(qPrintable(QStringLiteral("hour %1").arg(hour)));
            if (hour == 1) {
                // The connect ran the helper library's calls on a pooled thread, which ends
                // after 30 idle seconds of wall time: the first sample waits for that.
                runUntil([] { return false; },
                         std::max(0ms, 31s - std::chrono::milliseconds(sinceConnect.elapsed())));
            }
            const Sample now = sample();
            std::printf("hour %2d: resident %lld KiB, %lld descriptors, %lld threads (%.0f s)\n",
                        hour, static_cast<long long>(now.residentKiB),
                        static_cast<long long>(now.descriptors),
                        static_cast<long long>(now.threads), clock.elapsed() / 1000.0);
            std::fflush(stdout);
            if (hour == 1) {
                start = now;
            }
        }
        if (connection.state() != ConnectionProviderState::connect) {
            std::fprintf(stderr, "tick %d: the connection dropped\n", tick);
            return 1;
        }
    }
    const Sample end = sample();
    const double seconds = clock.elapsed() / 1000.0;

    std::printf("\n| %-22s | %13s | %13s | %s\n", "", "after hour 1",
                qPrintable(QStringLiteral("after hour %1").arg(ticks / ticksPerHour)), "growth");
    std::printf("|%s|%s|%s|%s\n", std::string(24, '-').c_str(), std::string(15, '-').c_str(),
                std::string(15, '-').c_str(), std::string(12, '-').c_str());
    printRow("resident memory (KiB)", start.residentKiB, end.residentKiB, "KiB");
    printRow("open file descriptors", start.descriptors, end.descriptors, "");
    printRow("threads", start.threads, end.threads, "");
    if (end.descriptorTargets != start.descriptorTargets || end.threadNames != start.threadNames) {
        std::printf("\nchanged between the two samples:\n");
        printChanges("descriptor", start.descriptorTargets, end.descriptorTargets);
        printChanges("thread", start.threadNames, end.threadNames);
    }
    std::printf("\n%d ticks, %d subscription refreshes, %d link fetches and %d version checks "
                "in %.0f s; %d failed steps\n",
                ticks, refreshed, linksRequests, checkRequests, seconds, failures);

    const qint64 grown = end.residentKiB - start.residentKiB;
    const bool flat = start.residentKiB > 0 && grown < growthLimitKiB &&
                      end.descriptors <= start.descriptors && end.threads <= start.threads;
    std::printf("verdict: %s (goal: resident growth under %lld KiB, no growth in descriptors or "
                "threads, no failed step)\n",
                flat && failures == 0 ? "PASS" : "FAIL", static_cast<long long>(growthLimitKiB));

    connection.disconnect();
    runUntil([&] { return connection.state() == ConnectionProviderState::disconnect; }, 10s);
    Dll::stopSingBox();
    return flat && failures == 0 ? 0 : 1;
}
