#include "connection_provider.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <QDir>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app_config.h"
#include "channels.h"
#include "child_process.h"
#include "dll.h"
#include "get_config.h"
#include "log.h"
#include "net_adapters.h"
#include "preferences.h"
#include "xray_channel.h"
#include "xray_control.h"

// ---- one launch ---------------------------------------------------------------------------

struct ConnectionProvider::Launch {
    quint64 generation = 0;
    VpnKeyNew key;
    ConnectMode mode = ConnectMode::vpn;
    std::unique_ptr<QProcess> singBox;
    std::unique_ptr<QProcess> xray;
    std::optional<qint64> singBoxPid;
    std::optional<qint64> xrayPid;

    // The platform's ordinary termination; QProcess reaps the child when it has ended.
    static void killProcess(QProcess* process)
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
        }
    }
    void killSingBox() { killProcess(singBox.get()); }
    void killXray() { killProcess(xray.get()); }
    void killAll()
    {
        killSingBox();
        killXray();
    }

    // A child still running here is killed and reaped, so none is left behind.
    ~Launch()
    {
        for (QProcess* process : {singBox.get(), xray.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(1000);
            }
        }
    }
};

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

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// Replaces PATH with TEXT in one step; empty on success, otherwise why not.
QString writeFile(const QString& path, const QString& text, bool ownerOnly)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    if (ownerOnly) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit()) {
        return file.errorString();
    }
    return QString();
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
    : QObject(parent), _options(std::move(options))
{
    _readSettings();
    QObject::connect(&_pollTimer, &QTimer::timeout, this, &ConnectionProvider::tick);
    _pollTimer.start(_options.tickPeriod);
}

ConnectionProvider::~ConnectionProvider()
{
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

    KORVA_CONSOLE() << QStringLiteral("=== Connecting to \"%1\" (%2 statics) ===")
                           .arg(VpnKeyNew::redactedTitle(key.title))
                           .arg(key.vlessStatics.size());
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
        std::optional<QString> stopError;
        try {
            Dll::stopSingBox();
            Dll::setSystemProxy(std::nullopt);
            NetAdapters::deleteUnknowns();
        } catch (const std::exception& error) {
            stopError = errorText(error);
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
        co_await QCoro::sleepFor(_options.settleDelay);
        // A disconnect or another connect came meanwhile: it decides.
        if (!self || generation != _generation) {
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
    _errorMessage = text;
    KORVA_DIAG() << text;
    if (_state == ConnectionProviderState::disconnect) {
        _notify();
    } else {
        _setState(ConnectionProviderState::disconnect);
    }
}

// ---- launch -------------------------------------------------------------------------------

int ConnectionProvider::getRandomPort()
{
    for (;;) {
        const int port = 13000 + static_cast<int>(QRandomGenerator::global()->bounded(1001));
        QTcpServer probe;
        if (probe.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port))) {
            probe.close();
            return port;
        }
    }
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
        process = isXray ? launch->xray.get() : launch->singBox.get();
    }
    if (!process) {
        return;
    }
    const QByteArray chunk = process->readAllStandardError();
    // Children of an older launch, or of one a disconnect has overtaken, decide nothing.
    if (generation != _generation) {
        return;
    }
    const auto message = fatalMessage(
        isXray ? QStringLiteral("Xray error: ") : QStringLiteral("Sing box error: "), chunk);
    if (!message) {
        return;
    }
    _errorMessage = *message;
    disconnect();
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
        do {
            inboundPort = getRandomPort();
        } while (inboundPort == apiPort);
        if (vpnMode) {
            int port = 0;
            do {
                port = getRandomPort();
            } while (port == apiPort || port == inboundPort);
            controllerPort = port;
        }
    } catch (const std::exception& error) {
        _failLaunch(QStringLiteral("Find free ports failed: ") + errorText(error));
        co_return;
    }
    _clashApiPort = controllerPort;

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
            writeFile(_path(QStringLiteral("lib_win/singconfig.json")), singBoxConfig, true);
        if (!error.isEmpty()) {
            _failLaunch(QStringLiteral("Write sing-box configuration failed: ") + error);
            co_return;
        }
    }

    // 3. Xray configuration.
    QString xrayConfig;
    try {
        xrayConfig = GetConfig::xrayVless(launch->key, inboundPort, apiPort, !vpnMode);
    } catch (const std::exception& error) {
        _failLaunch(QStringLiteral("Xray configuration generation failed: ") + errorText(error));
        co_return;
    }
    KORVA_DIAG() << QStringLiteral("xrayConfig: ") + GetConfig::withoutUserIds(xrayConfig);

    // 4.
    if (const QString error =
            writeFile(_path(QStringLiteral("lib_win/xrayconfig.json")), xrayConfig, false);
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

    const auto startChild = [this](const QString& name, const QString& config) {
        auto process = std::make_unique<QProcess>();
        platform::prepareChildProcess(*process);
        if (!_options.workingDirectory.isEmpty()) {
            process->setWorkingDirectory(_options.workingDirectory);
        }
        process->setStandardInputFile(QProcess::nullDevice());
        // Standard output is drained and ignored.
        process->setStandardOutputFile(QProcess::nullDevice());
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
        launch->singBox = startChild(QStringLiteral("sing-box"), QStringLiteral("singconfig.json"));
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
            launch->killSingBox();
            _failLaunch(QStringLiteral("Assign sing-box to job failed: ") + error);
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
    launch->xray = startChild(QStringLiteral("xray"), QStringLiteral("xrayconfig.json"));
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
        launch->killAll();
        _failLaunch(QStringLiteral("Assign xray to job failed: ") + error);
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
    const auto clearSystemProxy = [] {
        try {
            Dll::setSystemProxy(std::nullopt);
        } catch (const std::exception&) {
        }
    };

    // 10. Proxy mode: the system proxy points at Xray's HTTP inbound.
    if (!vpnMode) {
        QString error;
        try {
            const QString result = Dll::setSystemProxy(inboundPort);
            if (result != QLatin1String("success")) {
                error = result;
            }
        } catch (const std::exception& exception) {
            error = errorText(exception);
        }
        if (!error.isEmpty()) {
            clearSystemProxy();
            launch->killXray();
            _failLaunch(QStringLiteral("System proxy setting failed: ") + error);
            co_return;
        }
    }

    // 11. The control channel; it connects at the first call.
    try {
        _channel = createXrayChannel(QStringLiteral("127.0.0.1"), apiPort);
    } catch (const std::exception& error) {
        _channel.reset();
        clearSystemProxy();
        launch->killAll();
        _failLaunch(QStringLiteral("XRay channel create failed: ") + errorText(error));
        co_return;
    }

    // 12.
    co_await QCoro::sleepFor(_options.settleDelay);
    if (overtaken()) {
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
    try {
        Dll::stopSingBox();
        Dll::setSystemProxy(std::nullopt);
        NetAdapters::deleteUnknowns();
    } catch (const std::exception& error) {
        // The helper library could not end the children: this client ends its own.
        if (_launch) {
            _launch->killAll();
        }
        _errorMessage = stopErrorPrefix + errorText(error);
        _notify();
    }
    co_await QCoro::sleepFor(_options.settleDelay);
    // A connect that came meanwhile owns the state now.
    if (!self || generation != _generation) {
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

// The user's choice goes out without waiting for Xray; a failure is only written down.
QCoro::Task<> overrideInBackground(XrayControl control, QString target)
{
    try {
        co_await control.overrideBalancerTarget(XrayControl::balancerTag, target);
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("changeLocation: override request failed: ") +
                            errorText(error);
    }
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
        const XrayControl control(_channel, this);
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
    std::optional<QString> error;
    try {
        const XrayControl control(_channel, this);
        auto request = control.getBalancerInfo(XrayControl::balancerTag);
        const XrayBalancerInfo info = co_await std::move(request);
        if (!self) {
            co_return;
        }
        KORVA_DIAG() << QStringLiteral("balancerInfo: ") + info.text;

        if (_currentKey) {
            // Exactly one tag names an endpoint; several tags, or none, match nothing.
            QString preferred = info.principleTargetTags.join(QStringLiteral(", "));
            preferred.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            if (const auto* endpoint = endpointWithTag(_currentKey->vlessStatics, preferred)) {
                _currentKey->autoVlessStatic = *endpoint;
            }
        }
        if (info.overrideTarget.isEmpty()) {
            if (_currentKey) {
                _currentKey->currentVlessStatic.reset();
            }
        } else {
            const VlessStaticNew* pinned =
                _currentKey ? endpointWithTag(_currentKey->vlessStatics, info.overrideTarget)
                            : nullptr;
            if (!pinned) {
                throw std::runtime_error("no location of the key has the pinned tag " +
                                         info.overrideTarget.toStdString());
            }
            _currentKey->currentVlessStatic = *pinned;
        }
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("_getCurrentVlessStatic ERROR: ") + *error;
        if (_currentKey) {
            _currentKey->currentVlessStatic.reset();
            _currentKey->autoVlessStatic.reset();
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
    std::optional<QString> error;
    try {
        overrideInBackground(XrayControl(_channel, this), tag);
        co_await VpnService::saveLastTag(tag);
        if (!self) {
            co_return;
        }
        // A user's choice ends any fallback.
        _resetFallback();
        deleteConnections(_clashApiPort);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("ERROR changeLocation: ") + *error;
    }
    _getCurrentVlessStatic();
}

// ---- fallback controller ------------------------------------------------------------------

QCoro::Task<> ConnectionProvider::_setBalancerOverride(std::optional<VlessStaticNew> endpoint)
{
    QPointer<ConnectionProvider> self(this);
    const QString target = endpoint ? endpoint->tag : QString();
    std::optional<QString> error;
    try {
        const XrayControl control(_channel, this);
        auto request = control.overrideBalancerTarget(XrayControl::balancerTag, target);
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
    // A location the user chose stands.
    if (_currentKey->currentVlessStatic && !_fallbackActive) {
        co_return;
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
