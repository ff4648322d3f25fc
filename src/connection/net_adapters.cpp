#include "net_adapters.h"

#include <optional>

#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "log.h"
#include "stale_adapters.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds countLimit = 5s;

std::chrono::milliseconds s_countLimit = countLimit;
std::optional<QString> s_tunName;

QString tunName()
{
    return s_tunName.value_or(platform::tunInterfaceName());
}

struct Run {
    bool started = false;
    bool finished = false;
    QString error;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs COMMAND non-interactively and collects its output; a LIMIT of -1 waits for ever.
// A run still going at the limit is killed.
QCoro::Task<Run> run(const platform::Command& command, std::chrono::milliseconds limit)
{
    Run result;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(command.program, command.arguments);
    // A failed start may be reported at once or a little later; a started program runs.
    if (process.state() == QProcess::Starting) {
        co_await qCoro(&process, &QProcess::stateChanged);
    }
    if (process.state() != QProcess::Running && process.error() == QProcess::FailedToStart) {
        result.error = process.errorString();
        co_return result;
    }
    result.started = true;
    result.finished = co_await qCoro(process).waitForFinished(limit);
    if (!result.finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(1000);
        co_return result;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}

}  // namespace

QCoro::Task<> NetAdapters::deleteUnknowns()
{
    QByteArray listing;
    if (platform::staleAdapterRemovalNeedsQuery()) {
        const Run query = co_await run(platform::staleAdaptersQuery(), -1ms);
        if (!query.started) {
            Log::log(QStringLiteral("Delete unknown adapters error: ") + query.error);
            co_return;
        }
        listing = query.standardOutput;
    }
    // What the removal itself reports is not inspected.
    for (const platform::Command& command : platform::staleAdapterRemoval(listing, tunName())) {
        const Run removal = co_await run(command, -1ms);
        if (!removal.started) {
            Log::log(QStringLiteral("Delete unknown adapters error: ") + removal.error);
            co_return;
        }
    }
}

QCoro::Task<int> NetAdapters::getQuantityUnknowns()
{
    const Run query = co_await run(platform::staleAdaptersQuery(), s_countLimit);
    if (!query.started) {
        Log::log(QStringLiteral("Received quantity unknown adapters error: ") + query.error);
        co_return 0;
    }
    if (!query.finished) {
        Log::log(QStringLiteral("It takes too long to get the number of unknown adapters!"));
        co_return 0;
    }
    if (const auto count = platform::countStaleAdapters(query.standardOutput, tunName())) {
        co_return *count;
    }
    Log::log(QStringLiteral("Received quantity unknown adapters process error: ") +
             QString::fromUtf8(query.standardError));
    co_return 0;
}

void NetAdapters::setCountLimitForTests(std::chrono::milliseconds limit)
{
    s_countLimit = limit;
}

void NetAdapters::setTunNameForTests(const QString& name)
{
    s_tunName = name;
}

void NetAdapters::resetForTests()
{
    s_countLimit = countLimit;
    s_tunName.reset();
}
