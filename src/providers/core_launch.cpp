#include "core_launch.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>

#include "channels.h"
#include "child_process.h"
#include "dll.h"
#include "get_config.h"
#include "helper_thread.h"
#include "killed_children.h"
#include "net_adapters.h"
#include "owner_only_file.h"
#include "xray_rpc.h"

namespace {

// Waits until PROCESS runs or has failed to start; false unless it runs.
QCoro::Task<bool> started(QProcess& process, std::chrono::milliseconds limit)
{
    // A program that cannot be executed may be reported at once or a little later. (The
    // co_await stays out of the loop condition: g++ 12 miscompiles it there.)
    while (process.state() == QProcess::Starting) {
        const auto changed = co_await qCoro(&process, &QProcess::stateChanged, limit);
        if (!changed) {
            break;
        }
    }
    co_return process.state() == QProcess::Running;
}

// Waits until PROCESS has ended, at most LIMIT.
QCoro::Task<> ended(QProcess& process, std::chrono::milliseconds limit)
{
    if (process.state() == QProcess::NotRunning) {
        co_return;
    }
    const auto finished = co_await qCoro(&process, &QProcess::finished, limit);
    Q_UNUSED(finished);
}

// Empty when the helper library took the process, otherwise why not.
QString assignToJob(qint64 processId)
{
    try {
        const QString result = Dll::assignToJobObject(processId);
        return result.contains(QLatin1String("Error")) ? result : QString();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

// How much of each child's latest output is kept for the error message.
constexpr qsizetype outputTailSize = 4096;

void keepTail(QByteArray& tail, const QByteArray& chunk)
{
    tail.append(chunk);
    if (tail.size() > outputTailSize) {
        tail.remove(0, tail.size() - outputTailSize);
    }
}

// TEXT with every user id of KEY left out: the cores quote what they refuse.
QString withoutUserIdsOf(QString text, const VpnKeyNew& key)
{
    for (const VlessStaticNew& endpoint : key.vlessStatics) {
        const QString id = endpoint.uuid.trimmed();
        if (!id.isEmpty()) {
            text.replace(id, QStringLiteral("<user id>"), Qt::CaseInsensitive);
        }
    }
    return text;
}

// The end of a child's output for a message: whole lines only, user ids left out.
QString lastLines(const QByteArray& tail, const VpnKeyNew& key)
{
    QByteArray bytes = tail;
    if (bytes.size() >= outputTailSize) {
        const qsizetype firstBreak = bytes.indexOf('\n');
        bytes.remove(0, firstBreak < 0 ? 0 : firstBreak + 1);
    }
    return withoutUserIdsOf(QString::fromUtf8(bytes).trimmed(), key);
}

// "Xray stopped: exit code 23. Last output: …" for a child that ended by itself.
QString exitReport(const QString& name, const QProcess& process, const QString& output)
{
    QString text = name + QStringLiteral(" stopped: ");
    if (process.exitStatus() == QProcess::CrashExit) {
        text += QStringLiteral("it crashed");
    } else {
        text += QStringLiteral("exit code %1").arg(process.exitCode());
    }
    if (output.isEmpty()) {
        return text + QStringLiteral(", without any output");
    }
    return text + QStringLiteral(". Last output: ") + output;
}

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// The program's name in the launch's messages: "sing-box" or "xray".
QString programName(bool isXray)
{
    return isXray ? QStringLiteral("xray") : QStringLiteral("sing-box");
}

// The same at the start of a message: "Sing-box" or "Xray".
QString capitalised(QString name)
{
    name[0] = name[0].toUpper();
    return name;
}

// Clears the system proxy; what the library answers does not matter to the launch.
QString clearSystemProxy()
{
    return Dll::setSystemProxy(std::nullopt);
}

}  // namespace

CoreLaunch::CoreLaunch(VpnKeyNew key, ConnectMode mode, Settings settings)
    : _key(std::move(key)), _mode(mode), _settings(std::move(settings))
{
}

CoreLaunch::~CoreLaunch()
{
    killAll();
    for (std::unique_ptr<QProcess>* child : {&_singBox, &_xray}) {
        if (*child) {
            KilledChildren::release(std::move(*child));
        }
    }
}

void CoreLaunch::_kill(bool isXray)
{
    QProcess* child = _child(isXray).get();
    if (child && child->state() != QProcess::NotRunning) {
        _output(isXray).killed = true;
        child->kill();
    }
}

void CoreLaunch::killAll()
{
    _kill(false);
    _kill(true);
}

QString CoreLaunch::_path(const QString& relative) const
{
    const QDir base(_settings.workingDirectory.isEmpty() ? QDir::currentPath()
                                                         : _settings.workingDirectory);
    return base.absoluteFilePath(relative);
}

int CoreLaunch::getRandomPort(const QList<int>& taken)
{
    constexpr int first = 13000;
    constexpr int count = 1001;
    const auto isFree = [&taken](int port) {
        if (taken.contains(port)) {
            return false;
        }
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port))) {
            return false;
        }
        probe.close();
        return true;
    };
    // Random draws find a port at once on an ordinary machine; the sweep bounds the search
    // when most of the range is taken.
    for (int draw = 0; draw < 64; ++draw) {
        const int port = first + static_cast<int>(QRandomGenerator::global()->bounded(count));
        if (isFree(port)) {
            return port;
        }
    }
    const int start = static_cast<int>(QRandomGenerator::global()->bounded(count));
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        if (isFree(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free local port between 13000 and 14000");
}

std::optional<QString> CoreLaunch::fatalMessage(const QString& prefix, const QByteArray& chunk)
{
    // fromUtf8 replaces malformed sequences instead of failing.
    const QString text = QString::fromUtf8(chunk);
    if (!text.contains(QLatin1String("FATAL"))) {
        return std::nullopt;
    }
    return prefix + text;
}

// ---- the children's output and exits -----------------------------------------------------

void CoreLaunch::_onStandardError(bool isXray)
{
    QProcess* process = _child(isXray).get();
    if (!process) {
        return;
    }
    const QByteArray chunk = process->readAllStandardError();
    keepTail(_output(isXray).tail, chunk);
    // Children of a launch that is not the latest decide nothing.
    if (_overtaken) {
        return;
    }
    const auto message = fatalMessage(
        isXray ? QStringLiteral("Xray error: ") : QStringLiteral("Sing box error: "), chunk);
    if (message) {
        emit fatalError(withoutUserIdsOf(*message, _key));
    }
}

void CoreLaunch::_onStandardOutput(bool isXray)
{
    if (QProcess* process = _child(isXray).get()) {
        keepTail(_output(isXray).tail, process->readAllStandardOutput());
    }
}

void CoreLaunch::_onFinished(bool isXray)
{
    if (_overtaken) {
        return;
    }
    QProcess* process = _child(isXray).get();
    // A child the client killed reports a crash; one that exited normally even so had
    // ended by itself before the kill.
    if (!process || (_output(isXray).killed && process->exitStatus() == QProcess::CrashExit)) {
        return;
    }
    _onStandardOutput(isXray);
    // A fatal message it left behind decides first, as the watch would have.
    _onStandardError(isXray);
    if (_overtaken) {
        return;
    }
    const QString report = exitReport(isXray ? QStringLiteral("Xray") : QStringLiteral("Sing-box"),
                                      *process, lastLines(_output(isXray).tail, _key));
    killAll();
    emit childEnded(report);
}

void CoreLaunch::_watchStandardError(bool isXray)
{
    const QMetaObject::Connection watch =
        QObject::connect(_child(isXray).get(), &QProcess::readyReadStandardError, this,
                         [this, isXray] { _onStandardError(isXray); });
    if (!watch) {
        throw std::runtime_error("cannot connect to the standard error signal");
    }
    // What arrived before the watch began is in the buffer already.
    _onStandardError(isXray);
}

// ---- the launch ---------------------------------------------------------------------------

std::unique_ptr<QProcess> CoreLaunch::_newChild(bool isXray)
{
    auto process = std::make_unique<QProcess>();
    platform::prepareChildProcess(*process);
    if (!_settings.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(_settings.workingDirectory);
    }
    process->setStandardInputFile(QProcess::nullDevice());
    // Standard output is read and its end kept: the core explains a refused document there
    // before it exits.
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, this,
                     [this, isXray] { _onStandardOutput(isXray); });
    QObject::connect(process.get(), &QProcess::finished, this,
                     [this, isXray] { _onFinished(isXray); });
    const QString config =
        isXray ? QStringLiteral("xrayconfig.json") : QStringLiteral("singconfig.json");
    process->start(
        _path(QStringLiteral("lib_win/") + platform::executableFileName(programName(isXray))),
        {QStringLiteral("run"), QStringLiteral("-c"),
         QDir::toNativeSeparators(QStringLiteral("lib_win/") + config)});
    return process;
}

QCoro::Task<std::optional<QString>> CoreLaunch::_startChild(std::shared_ptr<CoreLaunch> launch,
                                                            bool isXray)
{
    const QString name = programName(isXray);
    std::unique_ptr<QProcess>& child = launch->_child(isXray);
    child = launch->_newChild(isXray);
    const bool runs = co_await started(*child, launch->_settings.startLimit);
    if (launch->_overtaken) {
        launch->killAll();
        co_return std::nullopt;
    }
    if (!runs) {
        const QString error = child->errorString();
        launch->killAll();
        co_return QStringLiteral("Start ") + name + QStringLiteral(" failed: ") + error;
    }
    const qint64 processId = child->processId();
    (isXray ? launch->_xrayPid : launch->_singBoxPid) = processId;

    if (const QString error = assignToJob(processId); !error.isEmpty()) {
        // A child that had already ended is reported by its exit and its output, which say
        // more than the failed assignment.
        launch->_kill(isXray);
        co_await ended(*child, launch->_settings.exitLimit);
        launch->killAll();
        if (launch->_overtaken) {
            co_return std::nullopt;
        }
        co_return QStringLiteral("Assign ") + name + QStringLiteral(" to job failed: ") + error;
    }
    // In the job now: it may run.
    if (const QString error = platform::resumeChildProcess(processId); !error.isEmpty()) {
        launch->killAll();
        co_return QStringLiteral("Start ") + name + QStringLiteral(" failed: ") + error;
    }
    try {
        launch->_watchStandardError(isXray);
    } catch (const std::exception& error) {
        launch->killAll();
        co_return capitalised(name) + QStringLiteral(" error stream listen failed: ") +
            errorText(error);
    }
    // A fatal message already waiting has overtaken the launch.
    if (launch->_overtaken) {
        launch->killAll();
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<CoreLaunch::Result>> CoreLaunch::run(std::shared_ptr<CoreLaunch> launch)
{
    const bool vpnMode = launch->_mode == ConnectMode::vpn;
    Result result;
    const auto failed = [&result](QString error) {
        result.error = std::move(error);
        return std::optional<Result>(std::move(result));
    };

    // 1. Ports: API, inbound, and in VPN mode the management API, all different.
    int apiPort = 0;
    int inboundPort = 0;
    try {
        apiPort = getRandomPort();
        inboundPort = getRandomPort({apiPort});
        if (vpnMode) {
            result.controllerPort = getRandomPort({apiPort, inboundPort});
        }
    } catch (const std::exception& error) {
        co_return failed(QStringLiteral("Find free ports failed: ") + errorText(error));
    }
    launch->_inboundPort = inboundPort;

    // 2. sing-box configuration, with a management API secret of this launch.
    if (vpnMode) {
        QString singBoxConfig;
        try {
            if (!result.controllerPort) {
                throw std::runtime_error("Sing-box controller port not found.");
            }
            result.controllerSecret = GetConfig::newControllerSecret();
            singBoxConfig =
                GetConfig::singBoxTun(inboundPort, *result.controllerPort, result.controllerSecret);
        } catch (const std::exception& error) {
            co_return failed(QStringLiteral("Sing-box tun config generation failed: ") +
                             errorText(error));
        }
        // Owner-only: the file carries the management API secret.
        const QString error = platform::writeOwnerOnlyFile(
            launch->_path(QStringLiteral("lib_win/singconfig.json")), singBoxConfig.toUtf8());
        if (!error.isEmpty()) {
            co_return failed(QStringLiteral("Write sing-box configuration failed: ") + error);
        }
    }

    // 3. Xray configuration.
    QString xrayConfig;
    try {
        xrayConfig = GetConfig::xrayVless(launch->_key, inboundPort, apiPort, !vpnMode);
        // The core refuses a balancer with nothing to choose from.
        const auto& endpoints = launch->_key.vlessStatics;
        if (std::none_of(endpoints.begin(), endpoints.end(), [](const VlessStaticNew& endpoint) {
                return GetConfig::_validateForXray(endpoint).isEmpty();
            })) {
            throw std::runtime_error("no location of this key can be used");
        }
    } catch (const std::exception& error) {
        co_return failed(QStringLiteral("Xray configuration generation failed: ") +
                         errorText(error));
    }
    KORVA_DIAG() << QStringLiteral("xrayConfig: ") + GetConfig::withoutUserIds(xrayConfig);

    // 4. Owner-only: the file carries the user ids.
    if (const QString error = platform::writeOwnerOnlyFile(
            launch->_path(QStringLiteral("lib_win/xrayconfig.json")), xrayConfig.toUtf8());
        !error.isEmpty()) {
        co_return failed(QStringLiteral("Write xray configuration failed: ") + error);
    }

    // 5. Stale TUN adapters: removed while there are few; never fails the launch.
    const int unknownAdapters = co_await NetAdapters::getQuantityUnknowns();
    if (launch->_overtaken) {
        co_return std::nullopt;
    }
    if (unknownAdapters < 3) {
        co_await NetAdapters::deleteUnknowns();
        if (launch->_overtaken) {
            co_return std::nullopt;
        }
    }

    // 6. sing-box in VPN mode; 7. xray. Each runs in the job with its error output watched.
    if (vpnMode) {
        std::optional<QString> error = co_await _startChild(launch, false);
        if (error) {
            co_return failed(std::move(*error));
        }
        if (launch->_overtaken) {
            co_return std::nullopt;
        }
    }
    std::optional<QString> xrayError = co_await _startChild(launch, true);
    if (xrayError) {
        co_return failed(std::move(*xrayError));
    }
    if (launch->_overtaken) {
        co_return std::nullopt;
    }

    // 8. Proxy mode: the system proxy points at Xray's HTTP inbound.
    if (!vpnMode) {
        const HelperThread::Outcome proxySet =
            co_await HelperThread::run([inboundPort] { return Dll::setSystemProxy(inboundPort); });
        if (launch->_overtaken) {
            // The teardown that overtook this launch clears the system proxy itself.
            launch->killAll();
            co_return std::nullopt;
        }
        QString error = proxySet.error;
        if (error.isEmpty() && proxySet.value != QLatin1String("success")) {
            error = proxySet.value.value_or(QString());
        }
        if (!error.isEmpty()) {
            co_await HelperThread::run(clearSystemProxy);
            launch->killAll();
            if (launch->_overtaken) {
                co_return std::nullopt;
            }
            co_return failed(QStringLiteral("System proxy setting failed: ") + error);
        }
    }

    // 9. The control channel; it connects at the first call.
    QString channelError;
    try {
        result.channel = XrayRpc::createChannel(QStringLiteral("127.0.0.1"), apiPort);
    } catch (const std::exception& error) {
        channelError = QStringLiteral("XRay channel create failed: ") + errorText(error);
    }
    if (!channelError.isEmpty()) {
        result.channel.reset();
        co_await HelperThread::run(clearSystemProxy);
        launch->killAll();
        if (launch->_overtaken) {
            co_return std::nullopt;
        }
        co_return failed(channelError);
    }
    co_return result;
}
