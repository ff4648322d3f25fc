#include "net_adapters.h"

#include <optional>

#include <QDeadlineTimer>
#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "child_process.h"
#include "dll.h"
#include "log.h"
#include "stale_adapters.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds countLimit = 5s;
constexpr std::chrono::milliseconds removalLimit = 30s;

std::chrono::milliseconds s_countLimit = countLimit;
std::chrono::milliseconds s_removalLimit = removalLimit;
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

// Puts the started PROCESS into the helper library's job and lets it run. Empty, or why it
// cannot run there (it is killed then). A child that has already ended by itself (it is not
// held back until it is in the job everywhere) needs no job: its result stands.
QCoro::Task<QString> placeInJob(QProcess& process)
{
    const qint64 pid = process.processId();
    QString error;
    try {
        const QString result = Dll::assignToJobObject(pid);
        if (result.contains(QLatin1String("Error"))) {
            error = result;
        }
    } catch (const std::exception& exception) {
        error = QString::fromUtf8(exception.what());
    }
    if (error.isEmpty()) {
        error = platform::resumeChildProcess(pid);
    }
    if (!error.isEmpty()) {
        process.kill();
        co_await qCoro(process).waitForFinished(1000);
        if (process.exitStatus() == QProcess::NormalExit) {
            co_return QString();
        }
    }
    co_return error;
}

// Runs COMMAND non-interactively in the job and collects its output. A run still going at
// LIMIT is killed.
QCoro::Task<Run> run(const platform::Command& command, std::chrono::milliseconds limit)
{
    Run result;
    QProcess process;
    platform::prepareChildProcess(process);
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
    if (process.state() == QProcess::Running) {
        const QString error = co_await placeInJob(process);
        if (!error.isEmpty()) {
            result.error = error;
            co_return result;
        }
    }
    result.started = true;
    // (waitForFinished() answers false for a process that has ended already.)
    result.finished = process.state() == QProcess::NotRunning ||
                      co_await qCoro(process).waitForFinished(std::max(limit, 1ms)) ||
                      process.state() == QProcess::NotRunning;
    if (!result.finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(1000);
        co_return result;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
}

}  // namespace

QCoro::Task<> NetAdapters::deleteUnknowns()
{
    // One limit for the whole removal: a hung device query holds up the launch and the
    // window's busy overlay, so it is given up and the caller goes on.
    const std::chrono::milliseconds limit = s_removalLimit;
    const QDeadlineTimer deadline(limit);
    const auto tooLong = [limit] {
        Log::log(
            QStringLiteral("It takes too long to delete unknown adapters! Stopped after %1 ms.")
                .arg(limit.count()));
    };
    QByteArray listing;
    if (platform::staleAdapterRemovalNeedsQuery()) {
        const Run query = co_await run(platform::staleAdaptersQuery(), remaining(deadline));
        if (!query.started) {
            Log::log(QStringLiteral("Delete unknown adapters error: ") + query.error);
            co_return;
        }
        if (!query.finished) {
            tooLong();
            co_return;
        }
        listing = query.standardOutput;
    }
    // What the removal itself reports is not inspected.
    for (const platform::Command& command : platform::staleAdapterRemoval(listing, tunName())) {
        const Run removal = co_await run(command, remaining(deadline));
        if (!removal.started) {
            Log::log(QStringLiteral("Delete unknown adapters error: ") + removal.error);
            co_return;
        }
        if (!removal.finished) {
            tooLong();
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

void NetAdapters::setRemovalLimitForTests(std::chrono::milliseconds limit)
{
    s_removalLimit = limit;
}

void NetAdapters::setTunNameForTests(const QString& name)
{
    s_tunName = name;
}

void NetAdapters::resetForTests()
{
    s_countLimit = countLimit;
    s_removalLimit = removalLimit;
    s_tunName.reset();
}
