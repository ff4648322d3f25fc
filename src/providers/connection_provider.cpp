#include "connection_provider.h"

#include <algorithm>
#include <coroutine>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app_config.h"
#include "channels.h"
#include "child_process.h"
#include "owner_only_file.h"
#include "dll.h"
#include "get_config.h"
#include "log.h"
#include "net_adapters.h"
#include "pauses.h"
#include "preferences.h"
#include "xray_rpc.h"

// ---- one launch ---------------------------------------------------------------------------

namespace {

// Children this client has killed wait here to be reaped, so that nothing on the interface
// thread waits for that. Whatever is left when the application object goes away is reaped
// then: a killed child ends at once, and a QProcess left to a deleteLater that never runs
// after the event loop has stopped would never go.
class KilledChildren : public QObject {
public:
    ~KilledChildren() override
    {
        for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
            child->waitForFinished(1000);
        }
    }
};

KilledChildren*& killedChildrenSlot()
{
    static KilledChildren* holder = nullptr;
    return holder;
}

void reapKilledChildren()
{
    delete std::exchange(killedChildrenSlot(), nullptr);
}

// Takes CHILD, killed or ended, until it has been reaped.
void releaseChild(std::unique_ptr<QProcess> child)
{
    KilledChildren*& holder = killedChildrenSlot();
    if (!holder) {
        holder = new KilledChildren;
        qAddPostRoutine(&reapKilledChildren);
    }
    QProcess* raw = child.release();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    raw->setParent(holder);
    if (raw->state() == QProcess::NotRunning) {
        raw->deleteLater();
    } else {
        QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
    }
}

}  // namespace

struct ConnectionProvider::Launch {
    // What the client keeps of one child's output, and whether the client ended it itself.
    struct Output {
        QByteArray tail;
        bool killed = false;
    };

    quint64 generation = 0;
    VpnKeyNew key;
    ConnectMode mode = ConnectMode::vpn;
    // Xray's local inbound (HTTP in proxy mode, SOCKS in VPN mode); 0 until drawn.
    int inboundPort = 0;
    std::unique_ptr<QProcess> singBox;
    std::unique_ptr<QProcess> xray;
    std::optional<qint64> singBoxPid;
    std::optional<qint64> xrayPid;
    Output singBoxOutput;
    Output xrayOutput;

    QProcess* process(bool isXray) const { return isXray ? xray.get() : singBox.get(); }
    Output& output(bool isXray) { return isXray ? xrayOutput : singBoxOutput; }

    // The platform's ordinary termination. The exit that follows is the client's own doing
    // and reports nothing.
    void kill(bool isXray)
    {
        QProcess* child = process(isXray);
        if (child && child->state() != QProcess::NotRunning) {
            output(isXray).killed = true;
            child->kill();
        }
    }
    void killSingBox() { kill(false); }
    void killXray() { kill(true); }
    void killAll()
    {
        killSingBox();
        killXray();
    }

    // A child still running here is killed; its QProcess goes once the child has been
    // reaped, so that nothing waits for the reaping on this thread.
    ~Launch()
    {
        killAll();
        for (std::unique_ptr<QProcess>* child : {&singBox, &xray}) {
            if (*child) {
                releaseChild(std::move(*child));
            }
        }
    }
};

// One override call's place in line. The call after it waits until this one is gone (its call
// has been answered, has failed or was never sent), or at most a limit, so that a call Xray
// never answers holds up the later ones only that long.
struct ConnectionProvider::OverrideTurn {
    class Wait;
    std::vector<Wait*> waiting;
    ~OverrideTurn();
};

class ConnectionProvider::OverrideTurn::Wait {
public:
    // The timer belongs to OWNER, so that it goes with OWNER at the latest.
    Wait(std::weak_ptr<OverrideTurn> previous, std::chrono::milliseconds limit, QObject* owner)
        : _previous(std::move(previous)), _limit(limit), _owner(owner)
    {
    }
    // Moved only before it waits (co_await takes it by value).
    Wait(Wait&&) noexcept = default;
    Wait& operator=(Wait&&) = delete;
    ~Wait()
    {
        if (_timer) {
            _timer->stop();
            _timer->disconnect();
            _timer->deleteLater();  // this may run inside the timer's own signal
        }
    }

    bool await_ready() const noexcept { return _previous.expired(); }
    bool await_suspend(std::coroutine_handle<> awaiting)
    {
        const std::shared_ptr<OverrideTurn> previous = _previous.lock();
        if (!previous) {
            return false;
        }
        _awaiting = awaiting;
        previous->waiting.push_back(this);
        _timer = new QTimer(_owner);
        _timer->setSingleShot(true);
        QObject::connect(_timer, &QTimer::timeout, [this] { wake(); });
        _timer->start(_limit);
        return true;
    }
    void await_resume() const noexcept {}

    void wake()
    {
        if (!_awaiting) {
            return;
        }
        if (_timer) {
            _timer->stop();
        }
        if (const std::shared_ptr<OverrideTurn> previous = _previous.lock()) {
            std::erase(previous->waiting, this);
        }
        std::exchange(_awaiting, nullptr).resume();
    }

private:
    std::weak_ptr<OverrideTurn> _previous;
    std::chrono::milliseconds _limit;
    QObject* _owner;
    QPointer<QTimer> _timer;
    std::coroutine_handle<> _awaiting;
};

ConnectionProvider::OverrideTurn::~OverrideTurn()
{
    for (Wait* next : std::exchange(waiting, {})) {
        next->wake();
    }
}

namespace {

using namespace std::chrono_literals;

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

// How long the program's end waits for helper library calls still under way (the
// teardown's clearing of the system proxy among them). A hung call holds it up no longer.
constexpr int helperCallsAtExitMs = 2000;

QThreadPool* s_helperThread = nullptr;

// Runs when the application object goes away. The calls under way may finish, and the
// thread ends instead of running into the process's exit with the helper library's
// thread-local data (the leak check of sanitizer builds crashes on such threads now and
// then). Results that came back meanwhile resume their coroutines now rather than never.
void endHelperThread()
{
    s_helperThread->waitForDone(helperCallsAtExitMs);
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

// One thread for the helper library's calls that may block, so that they still run in the
// order the client makes them (a proxy cleared after a failed launch before the next one
// sets it).
QThreadPool& helperThread()
{
    if (!s_helperThread) {
        s_helperThread = new QThreadPool;
        s_helperThread->setMaxThreadCount(1);
        qAddPostRoutine(&endHelperThread);
    }
    return *s_helperThread;
}

// Runs WORK on the helper thread and resumes the awaiting coroutine on the main thread with its
// result: the helper library's calls may block for seconds (gsettings, stopping children).
// A failure comes back as the error's text instead of a result.
template <typename Result>
class OffThread {
public:
    struct Outcome {
        std::optional<Result> value;
        QString error;
    };

    explicit OffThread(std::function<Result()> work) : _work(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        helperThread().start([work = std::move(_work), outcome = _outcome,
                                              awaiting] {
            try {
                outcome->value = work();
            } catch (const std::exception& error) {
                outcome->error = QString::fromUtf8(error.what());
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [awaiting] { awaiting.resume(); },
                Qt::QueuedConnection);
        });
    }
    Outcome await_resume() { return std::move(*_outcome); }

private:
    std::function<Result()> _work;
    std::shared_ptr<Outcome> _outcome = std::make_shared<Outcome>();
};

// The helper library's teardown calls: end the children, clear the system proxy. Empty, or
// the error's text.
QString stopThroughLibrary()
{
    Dll::stopSingBox();
    Dll::setSystemProxy(std::nullopt);
    return QString();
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

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// The status of an HTTP answer, or 0 when none came.
int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

const QString stopErrorPrefix = QStringLiteral("Stopping VPN error: ");

}  // namespace

QString connectionProviderStateName(ConnectionProviderState state)
{
    switch (state) {
    case ConnectionProviderState::disconnect:
        return QStringLiteral("disconnect");
    case ConnectionProviderState::connecting:
        return QStringLiteral("connecting");
    case ConnectionProviderState::connect:
        return QStringLiteral("connect");
    case ConnectionProviderState::reconnecting:
        return QStringLiteral("reconnecting");
    case ConnectionProviderState::disconnecting:
        return QStringLiteral("disconnecting");
    }
    return QString();
}

// ---- lifecycle ----------------------------------------------------------------------------

ConnectionProvider::ConnectionProvider(QObject* parent) : ConnectionProvider(Options{}, parent) {}

ConnectionProvider::ConnectionProvider(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _pauses(std::make_unique<Pauses>())
{
    _readSettings();
    QObject::connect(&_pollTimer, &QTimer::timeout, this, &ConnectionProvider::tick);
    _pollTimer.start(_options.tickPeriod);
}

ConnectionProvider::~ConnectionProvider()
{
    // Launches and teardowns waiting to settle end here, while the provider is whole: left to
    // their timers, they would never end once the event loop has stopped.
    _pauses->endAll();
    _pollTimer.stop();
    if (_launch) {
        _launch->killAll();
    }
}

void ConnectionProvider::dispose()
{
    _pollTimer.stop();
    _disposed = true;
    QObject::disconnect(this, &ConnectionProvider::changed, nullptr, nullptr);
}

QCoro::Task<> ConnectionProvider::_readSettings()
{
    QPointer<ConnectionProvider> self(this);
    try {
        const VlessSortType sortType = co_await Preferences::readVlessSortType();
        if (!self) {
            co_return;
        }
        _sortType = sortType;
        _notify();
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("ConnectionProvider: reading the sort order failed: ") +
                            errorText(error);
    }
    if (!self) {
        co_return;
    }
    try {
        const ConnectMode mode = co_await Preferences::readConnectMode();
        if (!self) {
            co_return;
        }
        _connectMode = mode;
        _notify();
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("ConnectionProvider: reading the connect mode failed: ") +
                            errorText(error);
    }
}

void ConnectionProvider::_setState(ConnectionProviderState state)
{
    if (_state == state) {
        return;
    }
    _state = state;
    _notify();
}

void ConnectionProvider::_notify()
{
    if (!_disposed) {
        emit changed();
    }
}

quint64 ConnectionProvider::_newGeneration()
{
    return ++_generation;
}

bool ConnectionProvider::_isCurrent(const Launch& launch) const
{
    return launch.generation == _generation;
}

QString ConnectionProvider::_path(const QString& relative) const
{
    const QDir base(_options.workingDirectory.isEmpty() ? QDir::currentPath()
                                                        : _options.workingDirectory);
    return base.absoluteFilePath(relative);
}

ConnectionProvider::LaunchProcesses ConnectionProvider::launchProcesses() const
{
    if (!_launch) {
        return {};
    }
    return {_launch->singBoxPid, _launch->xrayPid};
}

// ---- settings -----------------------------------------------------------------------------

void ConnectionProvider::changeConnectMode(ConnectMode mode)
{
    if (mode == _connectMode) {
        return;
    }
    Preferences::writeConnectMode(mode);
    _connectMode = mode;
    _notify();
}

void ConnectionProvider::changeSortType(VlessSortType sortType)
{
    if (sortType == _sortType) {
        return;
    }
    _sortType = sortType;
    Preferences::writeVlessSortType(sortType);
    _sortLocationsByType();
}

// ---- connect and disconnect ---------------------------------------------------------------

QCoro::Task<> ConnectionProvider::connect(VpnKeyNew key)
{
    QPointer<ConnectionProvider> self(this);
    const quint64 generation = _newGeneration();

    // One multi-argument arg(): a "%2" inside the title stays text.
    KORVA_CONSOLE() << QStringLiteral("=== Connecting to \"%1\" (%2 statics) ===")
                           .arg(VpnKeyNew::redactedTitle(key.title),
                                QString::number(key.vlessStatics.size()));
    for (const VlessStaticNew& endpoint : key.vlessStatics) {
        KORVA_CONSOLE() << QStringLiteral("  [") + VpnKeyNew::redactedTitle(endpoint.title) +
                               QStringLiteral("] sni=") +
                               endpoint.sni + QStringLiteral(" link=") +
                               VlessStaticNew::redactedLink(endpoint.staticLink);
    }

    if (!_currentKey) {
        _setState(ConnectionProviderState::connecting);
    } else {
        _setState(ConnectionProviderState::reconnecting);
        OffThread<QString> stop(stopThroughLibrary);
        auto stopped = co_await stop;
        if (!self) {
            co_return;
        }
        std::optional<QString> stopError;
        if (!stopped.error.isEmpty()) {
            stopError = stopped.error;
        } else {
            try {
                NetAdapters::deleteUnknowns();
            } catch (const std::exception& error) {
                stopError = errorText(error);
            }
        }
        // A disconnect or another connect came meanwhile: it decides.
        if (generation != _generation) {
            co_return;
        }
        if (stopError) {
            // The old tunnel could not be stopped through the helper library: end what this
            // client started itself and start nothing new on top of it.
            if (_launch) {
                _launch->killAll();
            }
            _takeKey(std::move(key));
            _errorMessage = stopErrorPrefix + *stopError;
            KORVA_DIAG() << *_errorMessage;
            _setState(ConnectionProviderState::disconnect);
            co_return;
        }
        const bool settled = co_await _pauses->sleep(_options.settleDelay);
        // The provider is going, or a disconnect or another connect came meanwhile: it decides.
        if (!settled || !self || generation != _generation) {
            co_return;
        }
    }

    _takeKey(key);
    auto launch = std::make_shared<Launch>();
    launch->generation = generation;
    launch->key = std::move(key);
    launch->mode = _connectMode;
    _launch = launch;
    _connectWindows(std::move(launch));
}

void ConnectionProvider::_takeKey(VpnKeyNew key)
{
    _currentKey = std::move(key);
    _resetFallback();
    // A new Xray: no pin of anyone's yet, and no override call of the old one to wait for.
    _userChoice.reset();
    _controllerPin.reset();
    _lastOverride.reset();
    _channel.reset();
    _clashApiPort.reset();
    _clashApiSecret.clear();
    _internetAvailable = false;
}

void ConnectionProvider::disconnect()
{
    const quint64 generation = _newGeneration();
    _setState(ConnectionProviderState::disconnecting);
    if (_currentKey) {
        _currentKey->currentVlessStatic.reset();
        _currentKey->autoVlessStatic.reset();
    }
    _currentKey.reset();
    _channel.reset();
    _clashApiPort.reset();
    _clashApiSecret.clear();
    _disconnectWindows(generation);
}

void ConnectionProvider::_failLaunch(const QString& text)
{
    // The failed launch's children, killed or about to be, decide nothing from here on: a
    // FATAL line or an exit of theirs that is read only now must not end what comes next.
    _newGeneration();
    _errorMessage = text;
    KORVA_DIAG() << text;
    if (_state == ConnectionProviderState::disconnect) {
        _notify();
    } else {
        _setState(ConnectionProviderState::disconnect);
    }
}

// ---- launch -------------------------------------------------------------------------------

int ConnectionProvider::getRandomPort(const QList<int>& taken)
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

std::optional<QString> ConnectionProvider::fatalMessage(const QString& prefix,
                                                        const QByteArray& chunk)
{
    // fromUtf8 replaces malformed sequences instead of failing.
    const QString text = QString::fromUtf8(chunk);
    if (!text.contains(QLatin1String("FATAL"))) {
        return std::nullopt;
    }
    return prefix + text;
}

void ConnectionProvider::_onStandardError(quint64 generation, bool isXray)
{
    Launch* launch = _launch.get();
    QProcess* process = nullptr;
    if (launch && launch->generation == generation) {
        process = launch->process(isXray);
    }
    if (!process) {
        return;
    }
    const QByteArray chunk = process->readAllStandardError();
    keepTail(launch->output(isXray).tail, chunk);
    // Children of an older launch, or of one a disconnect has overtaken, decide nothing.
    if (generation != _generation) {
        return;
    }
    const auto message = fatalMessage(
        isXray ? QStringLiteral("Xray error: ") : QStringLiteral("Sing box error: "), chunk);
    if (!message) {
        return;
    }
    _errorMessage = withoutUserIdsOf(*message, launch->key);
    disconnect();
}

void ConnectionProvider::_onStandardOutput(quint64 generation, bool isXray)
{
    Launch* launch = _launch.get();
    if (!launch || launch->generation != generation || !launch->process(isXray)) {
        return;
    }
    keepTail(launch->output(isXray).tail, launch->process(isXray)->readAllStandardOutput());
}

void ConnectionProvider::_onChildFinished(quint64 generation, bool isXray)
{
    Launch* launch = _launch.get();
    if (!launch || launch->generation != generation || generation != _generation) {
        return;
    }
    QProcess* process = launch->process(isXray);
    // A child the client killed reports a crash; one that exited normally even so had
    // ended by itself before the kill.
    if (!process || (launch->output(isXray).killed && process->exitStatus() == QProcess::CrashExit)) {
        return;
    }
    _onStandardOutput(generation, isXray);
    // A fatal message it left behind decides first, as the watch would have.
    _onStandardError(generation, isXray);
    if (generation != _generation) {
        return;
    }

    const QString text =
        exitReport(isXray ? QStringLiteral("Xray") : QStringLiteral("Sing-box"), *process,
                   lastLines(launch->output(isXray).tail, launch->key));
    launch->killAll();
    if (_state == ConnectionProviderState::connect) {
        _errorMessage = text;
        KORVA_DIAG() << text;
        disconnect();
        return;
    }
    // Still launching: the launch ends here (a new launch number), and its coroutine ends at
    // its next wait. What it had set up goes with it.
    _channel.reset();
    if (launch->mode == ConnectMode::proxy) {
        helperThread().start([] {
            try {
                Dll::setSystemProxy(std::nullopt);
            } catch (const std::exception&) {
            }
        });
    }
    _failLaunch(text);
}

void ConnectionProvider::_watchStandardError(Launch& launch, bool isXray)
{
    QProcess* process = isXray ? launch.xray.get() : launch.singBox.get();
    const quint64 generation = launch.generation;
    const QMetaObject::Connection watch =
        QObject::connect(process, &QProcess::readyReadStandardError, this,
                         [this, generation, isXray] { _onStandardError(generation, isXray); });
    if (!watch) {
        throw std::runtime_error("cannot connect to the standard error signal");
    }
    // What arrived before the watch began is in the buffer already.
    _onStandardError(generation, isXray);
}

QCoro::Task<> ConnectionProvider::_connectWindows(std::shared_ptr<Launch> launch)
{
    QPointer<ConnectionProvider> self(this);
    const bool vpnMode = launch->mode == ConnectMode::vpn;
    const auto overtaken = [&] { return !self || !_isCurrent(*launch); };

    // 1. Ports: API, inbound, and in VPN mode the management API, all different.
    int apiPort = 0;
    int inboundPort = 0;
    std::optional<int> controllerPort;
    try {
        apiPort = getRandomPort();
        inboundPort = getRandomPort({apiPort});
        if (vpnMode) {
            controllerPort = getRandomPort({apiPort, inboundPort});
        }
    } catch (const std::exception& error) {
        _failLaunch(QStringLiteral("Find free ports failed: ") + errorText(error));
        co_return;
    }
    _clashApiPort = controllerPort;
    launch->inboundPort = inboundPort;

    // 2. sing-box configuration, with a management API secret of this launch.
    if (vpnMode) {
        QString singBoxConfig;
        try {
            if (!controllerPort) {
                throw std::runtime_error("Sing-box controller port not found.");
            }
            _clashApiSecret = GetConfig::newControllerSecret();
            singBoxConfig = GetConfig::singBoxTun(inboundPort, *controllerPort, _clashApiSecret);
        } catch (const std::exception& error) {
            _failLaunch(QStringLiteral("Sing-box tun config generation failed: ") +
                        errorText(error));
            co_return;
        }
        // Owner-only: the file carries the management API secret.
        const QString error =
            platform::writeOwnerOnlyFile(_path(QStringLiteral("lib_win/singconfig.json")), singBoxConfig.toUtf8());
        if (!error.isEmpty()) {
            _failLaunch(QStringLiteral("Write sing-box configuration failed: ") + error);
            co_return;
        }
    }

    // 3. Xray configuration.
    QString xrayConfig;
    try {
        xrayConfig = GetConfig::xrayVless(launch->key, inboundPort, apiPort, !vpnMode);
        // The core refuses a balancer with nothing to choose from.
        const auto& endpoints = launch->key.vlessStatics;
        if (std::none_of(endpoints.begin(), endpoints.end(), [](const VlessStaticNew& endpoint) {
                return GetConfig::_validateForXray(endpoint).isEmpty();
            })) {
            throw std::runtime_error("no location of this key can be used");
        }
    } catch (const std::exception& error) {
        _failLaunch(QStringLiteral("Xray configuration generation failed: ") + errorText(error));
        co_return;
    }
    KORVA_DIAG() << QStringLiteral("xrayConfig: ") + GetConfig::withoutUserIds(xrayConfig);

    // 4. Owner-only: the file carries the user ids.
    if (const QString error =
            platform::writeOwnerOnlyFile(_path(QStringLiteral("lib_win/xrayconfig.json")), xrayConfig.toUtf8());
        !error.isEmpty()) {
        _failLaunch(QStringLiteral("Write xray configuration failed: ") + error);
        co_return;
    }

    // 5. Stale TUN adapters: removed while there are few; never fails the launch.
    const int unknownAdapters = co_await NetAdapters::getQuantityUnknowns();
    if (overtaken()) {
        co_return;
    }
    if (unknownAdapters < 3) {
        co_await NetAdapters::deleteUnknowns();
        if (overtaken()) {
            co_return;
        }
    }

    const quint64 generation = launch->generation;
    const auto startChild = [this, generation](const QString& name, const QString& config,
                                               bool isXray) {
        auto process = std::make_unique<QProcess>();
        platform::prepareChildProcess(*process);
        if (!_options.workingDirectory.isEmpty()) {
            process->setWorkingDirectory(_options.workingDirectory);
        }
        process->setStandardInputFile(QProcess::nullDevice());
        // Standard output is read and its end kept: the core explains a refused document
        // there before it exits.
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput, this,
                         [this, generation, isXray] { _onStandardOutput(generation, isXray); });
        QObject::connect(process.get(), &QProcess::finished, this,
                         [this, generation, isXray] { _onChildFinished(generation, isXray); });
        process->start(_path(QStringLiteral("lib_win/") + platform::executableFileName(name)),
                       {QStringLiteral("run"), QStringLiteral("-c"),
                        QDir::toNativeSeparators(QStringLiteral("lib_win/") + config)});
        return process;
    };
    // Empty when the helper library took the process, otherwise why not.
    const auto assignToJob = [](qint64 processId) {
        try {
            const QString result = Dll::assignToJobObject(processId);
            return result.contains(QLatin1String("Error")) ? result : QString();
        } catch (const std::exception& error) {
            return errorText(error);
        }
    };

    // 6. sing-box in VPN mode.
    if (vpnMode) {
        launch->singBox = startChild(QStringLiteral("sing-box"), QStringLiteral("singconfig.json"), false);
        const bool singBoxRuns = co_await started(*launch->singBox, _options.startLimit);
        if (overtaken()) {
            launch->killAll();
            co_return;
        }
        if (!singBoxRuns) {
            const QString error = launch->singBox->errorString();
            launch->killSingBox();
            _failLaunch(QStringLiteral("Start sing-box failed: ") + error);
            co_return;
        }
        launch->singBoxPid = launch->singBox->processId();

        if (const QString error = assignToJob(*launch->singBoxPid); !error.isEmpty()) {
            // A child that had already ended is reported by its exit and its output, which
            // say more than the failed assignment.
            launch->killSingBox();
            co_await ended(*launch->singBox, _options.exitLimit);
            if (overtaken()) {
                launch->killAll();
                co_return;
            }
            _failLaunch(QStringLiteral("Assign sing-box to job failed: ") + error);
            co_return;
        }
        // In the job now: it may run.
        if (const QString error = platform::resumeChildProcess(*launch->singBoxPid); !error.isEmpty()) {
            launch->killSingBox();
            _failLaunch(QStringLiteral("Start sing-box failed: ") + error);
            co_return;
        }
        try {
            _watchStandardError(*launch, false);
        } catch (const std::exception& error) {
            launch->killSingBox();
            _failLaunch(QStringLiteral("Sing-box error stream listen failed: ") +
                        errorText(error));
            co_return;
        }
        // A fatal message already waiting has disconnected.
        if (overtaken()) {
            launch->killAll();
            co_return;
        }
    }

    // 7. xray.
    launch->xray = startChild(QStringLiteral("xray"), QStringLiteral("xrayconfig.json"), true);
    const bool xrayStarted = co_await started(*launch->xray, _options.startLimit);
    if (overtaken()) {
        launch->killAll();
        co_return;
    }
    if (!xrayStarted) {
        const QString error = launch->xray->errorString();
        launch->killAll();
        _failLaunch(QStringLiteral("Start xray failed: ") + error);
        co_return;
    }
    launch->xrayPid = launch->xray->processId();

    // 8.
    if (const QString error = assignToJob(*launch->xrayPid); !error.isEmpty()) {
        launch->killXray();
        co_await ended(*launch->xray, _options.exitLimit);
        if (overtaken()) {
            launch->killAll();
            co_return;
        }
        launch->killAll();
        _failLaunch(QStringLiteral("Assign xray to job failed: ") + error);
        co_return;
    }
    if (const QString error = platform::resumeChildProcess(*launch->xrayPid); !error.isEmpty()) {
        launch->killAll();
        _failLaunch(QStringLiteral("Start xray failed: ") + error);
        co_return;
    }

    // 9.
    try {
        _watchStandardError(*launch, true);
    } catch (const std::exception& error) {
        launch->killAll();
        _failLaunch(QStringLiteral("Xray error stream listen failed: ") + errorText(error));
        co_return;
    }
    if (overtaken()) {
        launch->killAll();
        co_return;
    }

    // Clears the system proxy; what the library answers does not matter here.
    const auto clearSystemProxy = [] { return Dll::setSystemProxy(std::nullopt); };

    // 10. Proxy mode: the system proxy points at Xray's HTTP inbound.
    if (!vpnMode) {
        OffThread<QString> setProxy([inboundPort] { return Dll::setSystemProxy(inboundPort); });
        auto proxySet = co_await setProxy;
        if (overtaken()) {
            // The teardown that overtook this launch clears the system proxy itself.
            launch->killAll();
            co_return;
        }
        QString error = proxySet.error;
        if (error.isEmpty() && proxySet.value != QLatin1String("success")) {
            error = proxySet.value.value_or(QString());
        }
        if (!error.isEmpty()) {
            OffThread<QString> clear(clearSystemProxy);
            co_await clear;
            if (overtaken()) {
                launch->killAll();
                co_return;
            }
            launch->killXray();
            _failLaunch(QStringLiteral("System proxy setting failed: ") + error);
            co_return;
        }
    }

    // 11. The control channel; it connects at the first call.
    std::optional<QString> channelError;
    try {
        _channel = XrayRpc::createChannel(QStringLiteral("127.0.0.1"), apiPort);
    } catch (const std::exception& error) {
        channelError = QStringLiteral("XRay channel create failed: ") + errorText(error);
    }
    if (channelError) {
        _channel.reset();
        OffThread<QString> clear(clearSystemProxy);
        co_await clear;
        launch->killAll();
        if (!overtaken()) {
            _failLaunch(*channelError);
        }
        co_return;
    }

    // 12.
    const bool settled = co_await _pauses->sleep(_options.settleDelay);
    // Not settled: the provider is going, and nothing of it may be touched.
    if (!settled || overtaken()) {
        launch->killAll();
        co_return;
    }
    _setState(ConnectionProviderState::connect);

    // 13.
    _checkConnection();
    _getCurrentVlessStatic();
    _getPings();
    _sortLocationsByType();
    deleteConnections(_clashApiPort);
}

// ---- teardown -----------------------------------------------------------------------------

QCoro::Task<> ConnectionProvider::_disconnectWindows(quint64 generation)
{
    QPointer<ConnectionProvider> self(this);
    OffThread<QString> stop(stopThroughLibrary);
    auto stopped = co_await stop;
    if (!self) {
        co_return;
    }
    QString error = stopped.error;
    if (error.isEmpty()) {
        try {
            NetAdapters::deleteUnknowns();
        } catch (const std::exception& exception) {
            error = errorText(exception);
        }
    }
    if (!error.isEmpty()) {
        // The helper library could not end the children: this client ends its own.
        if (_launch) {
            _launch->killAll();
        }
        _errorMessage = stopErrorPrefix + error;
        _notify();
    }
    const bool settled = co_await _pauses->sleep(_options.settleDelay);
    // The provider is going, or a connect that came meanwhile owns the state now.
    if (!settled || !self || generation != _generation) {
        co_return;
    }
    _setState(ConnectionProviderState::disconnect);
}

// ---- periodic work ------------------------------------------------------------------------

QCoro::Task<> ConnectionProvider::tick()
{
    return _tick();
}

QCoro::Task<> ConnectionProvider::_tick()
{
    QPointer<ConnectionProvider> self(this);
    _checkConnection();
    _getCurrentVlessStatic();
    co_await _getPings();
    if (!self) {
        co_return;
    }
    // The controller's pass is the tick's last step, so waiting for it here holds up
    // nothing of the tick; the timer never waits for a tick.
    co_await _runFallbackController();
}

QCoro::Task<> ConnectionProvider::_checkConnection()
{
    QPointer<ConnectionProvider> self(this);
    if (_state != ConnectionProviderState::connect) {
        _internetAvailable = false;
        _notify();
        co_return;
    }

    QNetworkAccessManager client;
    // In proxy mode the applications reach the internet through Xray's local HTTP inbound, and
    // so does the check, so that a tunnel that carries nothing reads as no internet. In VPN
    // mode the TUN device carries it like everything else.
    if (_launch && _launch->mode == ConnectMode::proxy && _launch->inboundPort > 0) {
        client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      static_cast<quint16>(_launch->inboundPort)));
    }
    QNetworkRequest request(QUrl(AppConfig::deployment().connectivityCheckUrl));
    request.setTransferTimeout(static_cast<int>(_options.requestLimit.count()));
    ReplyPtr reply(client.get(request));
    co_await reply.get();
    if (!self) {
        co_return;
    }

    const int status = statusOf(*reply);
    if (status == 0) {
        KORVA_DIAG() << QStringLiteral("ERROR _checkConnection: ") + reply->errorString();
    } else if (status < 200 || status > 299) {
        KORVA_DIAG() << QStringLiteral("ERROR _checkConnection: HTTP status %1").arg(status);
    }
    // The answer counts only while the tunnel it was asked through is still up.
    _internetAvailable = status == 204 && _state == ConnectionProviderState::connect;
    _notify();
}

QCoro::Task<> ConnectionProvider::deleteConnections(std::optional<int> port)
{
    if (!port) {
        co_return;
    }
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/connections/").arg(*port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!_clashApiSecret.isEmpty() && port == _clashApiPort) {
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + _clashApiSecret.toUtf8());
    }
    request.setTransferTimeout(static_cast<int>(_options.requestLimit.count()));
    ReplyPtr reply(client.deleteResource(request));
    co_await reply.get();

    const int status = statusOf(*reply);
    if (status == 0) {
        KORVA_DIAG() << QStringLiteral("ERROR deleteConnections: ") + reply->errorString();
        co_return;
    }
    KORVA_DIAG() << QStringLiteral("deleteConnections STATUS CODE: %1").arg(status);
    KORVA_DIAG() << QStringLiteral("deleteConnections RESPONSE: ") +
                        QString::fromUtf8(reply->readAll());
}

// ---- latencies, current location and order ------------------------------------------------

namespace {

const QString whiteListGroup = QStringLiteral("Белые списки");
const QString specialGroup = QStringLiteral("Gemini, Roblox");

// The observatory's delay halved and rounded down; its failure marker stays as it is.
int pingFromDelay(qint64 delay)
{
    if (delay == VlessStaticNew::unreachablePing) {
        return VlessStaticNew::unreachablePing;
    }
    const qint64 half = delay >= 0 ? delay / 2 : -((1 - delay) / 2);
    return static_cast<int>(
        std::clamp<qint64>(half, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The class of a ping in the latency order: measured, not measured, unreachable.
int pingClass(const std::optional<int>& ping)
{
    if (!ping) {
        return 1;
    }
    return *ping == VlessStaticNew::unreachablePing ? 2 : 0;
}

bool isLive(const VlessStaticNew& endpoint)
{
    return endpoint.ping && *endpoint.ping != VlessStaticNew::unreachablePing;
}

bool isDead(const VlessStaticNew& endpoint)
{
    return endpoint.ping == VlessStaticNew::unreachablePing;
}

const VlessStaticNew* endpointWithTag(const QList<VlessStaticNew>& endpoints, const QString& tag)
{
    for (const VlessStaticNew& endpoint : endpoints) {
        if (endpoint.tag == tag) {
            return &endpoint;
        }
    }
    return nullptr;
}

// UTF-16 code units, case-sensitive: "Z" before "a", and no locale.
bool titleBefore(const QString& a, const QString& b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(),
                                        b.utf16() + b.size());
}

}  // namespace

bool isOptimalServerTitle(QStringView title)
{
    return title.toString().toLower().contains(QStringLiteral("оптимальный"));
}

QCoro::Task<> VpnService::saveLastTag(QString tag)
{
    co_await Preferences::writeLastTag(std::move(tag));
}

bool ConnectionProvider::_isConnected() const
{
    return _channel && _state == ConnectionProviderState::connect && _currentKey;
}

void ConnectionProvider::_resetFallback()
{
    _fallbackActive = false;
    _fallbackTag.reset();
    _primaryAliveTicks = 0;
    ++_fallbackEpoch;
}

QCoro::Task<> ConnectionProvider::_getPings()
{
    if (!_isConnected()) {
        if (_currentKey) {
            for (VlessStaticNew& endpoint : _currentKey->vlessStatics) {
                endpoint.ping.reset();
            }
        }
        co_return;
    }

    QPointer<ConnectionProvider> self(this);
    QList<XrayOutboundStatus> statuses;
    try {
        const XrayRpc::Control control(_channel, this);
        auto request = control.getOutboundStatus();
        statuses = co_await std::move(request);
    } catch (const std::exception&) {
        // A failed refresh leaves every latency as it was, silently.
    }
    if (!self) {
        co_return;
    }

    for (const XrayOutboundStatus& status : statuses) {
        if (!_currentKey) {
            continue;
        }
        auto& endpoints = _currentKey->vlessStatics;
        const auto match = std::find_if(endpoints.begin(), endpoints.end(),
                                        [&](const auto& e) { return e.tag == status.outboundTag; });
        // The first outbound of no endpoint ends the refresh; the rest keep their values.
        if (match == endpoints.end()) {
            break;
        }
        match->ping = pingFromDelay(status.delay);
    }

    if (_sortType == VlessSortType::byPing) {
        _sortLocationsByType();
    } else {
        _notify();
    }
}

QCoro::Task<> ConnectionProvider::_getCurrentVlessStatic()
{
    if (!_isConnected()) {
        if (_currentKey) {
            _currentKey->currentVlessStatic.reset();
            _currentKey->autoVlessStatic.reset();
        }
        co_return;
    }

    QPointer<ConnectionProvider> self(this);
    std::optional<XrayBalancerInfo> info;
    std::optional<QString> error;
    try {
        const XrayRpc::Control control(_channel, this);
        auto request = control.getBalancerInfo(XrayControl::balancerTag);
        info = co_await std::move(request);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (!info) {
        // A query that failed says nothing about the pin: both fields stay as they were, so
        // that a user's choice is neither hidden nor taken for none by the controller.
        KORVA_DIAG() << QStringLiteral("_getCurrentVlessStatic ERROR: ") +
                            error.value_or(QString());
    } else {
        KORVA_DIAG() << QStringLiteral("balancerInfo: ") + info->text;

        if (_currentKey) {
            // Exactly one tag names an endpoint; several tags, or none, match nothing.
            QString preferred = info->principleTargetTags.join(QStringLiteral(", "));
            preferred.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            if (const auto* endpoint = endpointWithTag(_currentKey->vlessStatics, preferred)) {
                _currentKey->autoVlessStatic = *endpoint;
            }
        }
        const VlessStaticNew* pinned =
            _currentKey ? endpointWithTag(_currentKey->vlessStatics, info->overrideTarget)
                        : nullptr;
        if (info->overrideTarget.isEmpty()) {
            if (_currentKey) {
                _currentKey->currentVlessStatic.reset();
            }
        } else if (pinned) {
            _currentKey->currentVlessStatic = *pinned;
        } else {
            // Xray pins something this key does not have: neither field can be trusted.
            KORVA_DIAG() << QStringLiteral("_getCurrentVlessStatic ERROR: no location of the key "
                                           "has the pinned tag ") +
                                info->overrideTarget;
            if (_currentKey) {
                _currentKey->currentVlessStatic.reset();
                _currentKey->autoVlessStatic.reset();
            }
        }
    }
    const bool pinned = _currentKey && _currentKey->currentVlessStatic;
    KORVA_DIAG() << QStringLiteral(
                        "_getCurrentVlessStatic _currentKey?.currentVlessStatic?.title: ") +
                        (pinned ? VpnKeyNew::redactedTitle(_currentKey->currentVlessStatic->title)
                                : QStringLiteral("null"));
    if (_state == ConnectionProviderState::connect) {
        _notify();
    }
}

void ConnectionProvider::_sortLocationsByType()
{
    if (!_isConnected()) {
        return;
    }
    auto& endpoints = _currentKey->vlessStatics;
    try {
        if (_sortType == VlessSortType::byPing) {
            std::stable_sort(endpoints.begin(), endpoints.end(),
                             [](const VlessStaticNew& a, const VlessStaticNew& b) {
                                 const bool optimalA = isOptimalServerTitle(a.title);
                                 const bool optimalB = isOptimalServerTitle(b.title);
                                 if (optimalA != optimalB) {
                                     return optimalA;
                                 }
                                 const int classA = pingClass(a.ping);
                                 const int classB = pingClass(b.ping);
                                 if (classA != classB) {
                                     return classA < classB;
                                 }
                                 return classA == 0 && *a.ping < *b.ping;
                             });
        } else {
            std::stable_sort(endpoints.begin(), endpoints.end(),
                             [](const VlessStaticNew& a, const VlessStaticNew& b) {
                                 const bool optimalA = isOptimalServerTitle(a.title);
                                 const bool optimalB = isOptimalServerTitle(b.title);
                                 if (optimalA != optimalB) {
                                     return optimalA;
                                 }
                                 return titleBefore(a.title, b.title);
                             });
        }
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("_sortLocationsByType: ") + errorText(error);
    }
    _notify();
}

QCoro::Task<> ConnectionProvider::changeLocation(std::optional<VlessStaticNew> location)
{
    if (!_isConnected()) {
        co_return;
    }
    QPointer<ConnectionProvider> self(this);
    const QString tag = location ? location->tag : QString();
    // A user's choice ends any fallback, before anything here waits: a controller pass whose
    // answer comes meanwhile then leaves the fields alone.
    _resetFallback();
    _userChoice = tag;
    std::optional<QString> error;
    try {
        _sendUserChoice(tag);
        co_await VpnService::saveLastTag(tag);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("ERROR changeLocation: ") + *error;
    }
}

QCoro::Task<> ConnectionProvider::_sendUserChoice(QString target)
{
    QPointer<ConnectionProvider> self(this);
    const std::shared_ptr<grpc::Channel> channel = _channel;
    try {
        auto request = _overrideInTurn(target);
        co_await std::move(request);
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("changeLocation: override request failed: ") +
                            errorText(error);
    }
    if (!self || _channel != channel) {
        co_return;
    }
    // Once Xray has the choice: open connections move to it, and the card shows it.
    deleteConnections(_clashApiPort);
    _getCurrentVlessStatic();
}

QCoro::Task<> ConnectionProvider::_overrideInTurn(QString target)
{
    // Xray applies overrides in the order they reach it, and two calls under way at once
    // may reach it in either order: so the last choice made is the one that stands.
    QPointer<ConnectionProvider> self(this);
    const std::shared_ptr<grpc::Channel> channel = _channel;
    const std::weak_ptr<OverrideTurn> previous = _lastOverride;
    const auto turn = std::make_shared<OverrideTurn>();  // lets the next call go when it goes
    _lastOverride = turn;
    co_await OverrideTurn::Wait(previous, _options.requestLimit, this);
    if (!self) {
        co_return;
    }
    if (_channel != channel) {
        throw std::runtime_error("the connection changed before the call was sent");
    }
    const XrayRpc::Control control(channel, this);
    auto request = control.overrideBalancerTarget(XrayControl::balancerTag, target);
    co_await std::move(request);
}

// ---- fallback controller ------------------------------------------------------------------

QCoro::Task<> ConnectionProvider::_setBalancerOverride(std::optional<VlessStaticNew> endpoint)
{
    QPointer<ConnectionProvider> self(this);
    const QString target = endpoint ? endpoint->tag : QString();
    std::optional<QString> error;
    try {
        auto request = _overrideInTurn(target);
        co_await std::move(request);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("_setBalancerOverride error: ") + *error;
        co_return;
    }
    deleteConnections(_clashApiPort);
}

QCoro::Task<> ConnectionProvider::_runFallbackController()
{
    if (!_isConnected()) {
        co_return;
    }
    if (!_fallbackActive) {
        // A location the user chose stands, also while it is on its way to Xray and when
        // Xray's report of it failed.
        if (_userChoice && !_userChoice->isEmpty()) {
            co_return;
        }
        // A pin Xray reports stands as the user's unless the controller made it itself (its
        // release was refused or lost): such a pin is the controller's again, to be released
        // or rotated like any of its own.
        if (const auto& pinned = _currentKey->currentVlessStatic) {
            if (_controllerPin != pinned->tag) {
                co_return;
            }
            _fallbackActive = true;
            _fallbackTag = pinned->tag;
        }
    }

    QList<VlessStaticNew> primaries;
    QList<VlessStaticNew> fallbacks;
    for (const VlessStaticNew& endpoint : _currentKey->vlessStatics) {
        const bool leftOut = endpoint.title.contains(QLatin1String("Russia")) ||
                             endpoint.title.contains(QLatin1String("Ukraine")) ||
                             endpoint.title.contains(QLatin1String("Albania")) ||
                             endpoint.hasTag(specialGroup);
        if (leftOut) {
            continue;
        }
        (endpoint.hasTag(whiteListGroup) ? fallbacks : primaries).append(endpoint);
    }
    const auto livePrimaries = std::count_if(primaries.begin(), primaries.end(), isLive);
    const bool allPrimariesDead =
        !primaries.isEmpty() && std::all_of(primaries.begin(), primaries.end(), isDead);

    QPointer<ConnectionProvider> self(this);
    const quint64 epoch = _fallbackEpoch;
    // After a wait: the pass may write the fields only if nothing reset them meanwhile.
    const auto stillOurs = [&] { return self && _fallbackEpoch == epoch; };

    if (allPrimariesDead) {
        _primaryAliveTicks = 0;
        QList<VlessStaticNew> candidates;
        std::copy_if(fallbacks.begin(), fallbacks.end(), std::back_inserter(candidates), isLive);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return *a.ping < *b.ping; });

        if (candidates.isEmpty()) {
            if (_fallbackActive) {
                Log::log(
                    QStringLiteral("FallbackController: primary AND fallback all dead — "
                                   "releasing fallback override"));
                co_await _setBalancerOverride(std::nullopt);
                if (!stillOurs()) {
                    co_return;
                }
                _fallbackActive = false;
                _fallbackTag.reset();
            }
            co_return;
        }

        const VlessStaticNew best = candidates.first();
        if (!_fallbackActive || _fallbackTag != best.tag) {
            const QString action =
                _fallbackActive ? QStringLiteral("rotating to \"") + best.title +
                                      QStringLiteral("\" (previous fallback dead)")
                                : QStringLiteral("all primary dead — activating fallback \"") +
                                      best.title + QStringLiteral("\"");
            Log::log(QStringLiteral("FallbackController: ") + action +
                     QStringLiteral(" (ping=%1ms)").arg(*best.ping));
            _controllerPin = best.tag;
            co_await _setBalancerOverride(best);
            if (!stillOurs()) {
                co_return;
            }
            _fallbackActive = true;
            _fallbackTag = best.tag;
        }
        co_return;
    }

    if (livePrimaries == 0) {
        _primaryAliveTicks = 0;
        co_return;
    }
    ++_primaryAliveTicks;
    if (_fallbackActive && _primaryAliveTicks >= 2) {
        Log::log(QStringLiteral("FallbackController: primary back (%1/%2 alive for %3 ticks) — "
                                "releasing fallback override")
                     .arg(livePrimaries)
                     .arg(primaries.size())
                     .arg(_primaryAliveTicks));
        co_await _setBalancerOverride(std::nullopt);
        if (!stillOurs()) {
            co_return;
        }
        _fallbackActive = false;
        _fallbackTag.reset();
        _primaryAliveTicks = 0;
    }
}
