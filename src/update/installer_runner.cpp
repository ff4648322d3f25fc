#include "installer_runner.h"

#include <coroutine>

#include <QCoreApplication>
#include <QList>
#include <QProcess>

namespace {

// Waits for PROCESS to have started (or failed to), or to have finished. The coroutine is
// resumed from the event loop, never from inside QProcess's own signal: the caller may
// destroy the process as soon as it runs on.
class ProcessAwaiter {
public:
    enum class Event { started, finished };

    ProcessAwaiter(QProcess& process, Event event) : _process(process), _event(event) {}

    bool await_ready() const
    {
        return _event == Event::started ? _process.state() != QProcess::Starting
                                        : _process.state() == QProcess::NotRunning;
    }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        const auto resumeLater = [this, waiting] {
            for (const auto& connection : _connections) {
                QObject::disconnect(connection);
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        };
        if (_event == Event::started) {
            _connections = {QObject::connect(&_process, &QProcess::started, resumeLater),
                            QObject::connect(&_process, &QProcess::errorOccurred, resumeLater)};
        } else {
            _connections = {QObject::connect(&_process, &QProcess::finished, resumeLater)};
        }
    }
    void await_resume() const {}

private:
    QProcess& _process;
    Event _event;
    QList<QMetaObject::Connection> _connections;
};

}  // namespace

QCoro::Task<InstallerRun> runProgram(QString program, QStringList arguments,
                                     QProcessEnvironment environment)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    InstallerRun run;
    process.start(QIODevice::ReadOnly);
    co_await ProcessAwaiter(process, ProcessAwaiter::Event::started);
    if (process.state() != QProcess::Running) {
        run.error = process.errorString();
        co_return run;
    }
    run.started = true;
    process.closeWriteChannel();
    co_await ProcessAwaiter(process, ProcessAwaiter::Event::finished);
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    run.exitCode = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit) {
        run.crashed = true;
        run.error = process.errorString();
    }
    co_return run;
}
