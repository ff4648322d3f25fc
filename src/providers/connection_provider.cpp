#include "connection_provider.h"

#include <utility>

#include <qcoro/qcorofuture.h>
#include <QDir>
#include <QPointer>

#include "channels.h"
#include "core_launch.h"
#include "dll.h"
#include "fallback_controller.h"
#include "helper_thread.h"
#include "net_adapters.h"
#include "pauses.h"
#include "preferences.h"

namespace {

// The helper library's teardown calls: end the children, clear the system proxy. Empty, or
// the error's text.
QString stopThroughLibrary()
{
    Dll::stopSingBox();
    Dll::setSystemProxy(std::nullopt);
    return QString();
}

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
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
    : QObject(parent),
      _options(std::move(options)),
      _pauses(std::make_unique<Pauses>()),
      _locations(std::make_unique<LocationMonitor>(*this)),
      _fallback(std::make_unique<FallbackController>(*this))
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
        _launch->overtake();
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
    if (_launch) {
        _launch->overtake();
    }
    return ++_generation;
}

ConnectionProvider::LaunchProcesses ConnectionProvider::launchProcesses() const
{
    if (!_launch) {
        return {};
    }
    return {_launch->singBoxPid(), _launch->xrayPid()};
}

bool ConnectionProvider::fallbackActive() const
{
    return _fallback->state().active;
}

const std::optional<QString>& ConnectionProvider::fallbackTag() const
{
    return _fallback->state().tag;
}

int ConnectionProvider::primaryAliveTicks() const
{
    return _fallback->state().primaryAliveTicks;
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
                               QStringLiteral("] sni=") + endpoint.sni + QStringLiteral(" link=") +
                               VlessStaticNew::redactedLink(endpoint.staticLink);
    }

    if (!_currentKey) {
        _setState(ConnectionProviderState::connecting);
    } else {
        _setState(ConnectionProviderState::reconnecting);
        const HelperThread::Outcome stopped = co_await HelperThread::run(stopThroughLibrary);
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
    auto launch = std::make_shared<CoreLaunch>(
        std::move(key), _connectMode,
        CoreLaunch::Settings{_options.workingDirectory, _options.startLimit, _options.exitLimit});
    QObject::connect(launch.get(), &CoreLaunch::fatalError, this,
                     &ConnectionProvider::_onFatalError);
    QObject::connect(launch.get(), &CoreLaunch::childEnded, this,
                     &ConnectionProvider::_onChildEnded);
    _launch = launch;
    _connectWindows(std::move(launch));
}

void ConnectionProvider::_takeKey(VpnKeyNew key)
{
    _currentKey = std::move(key);
    // A new Xray: no pin of anyone's yet, and no override call of the old one to wait for.
    _fallback->newConnection();
    _locations->newConnection();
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
    return CoreLaunch::getRandomPort(taken);
}

std::optional<QString> ConnectionProvider::fatalMessage(const QString& prefix,
                                                        const QByteArray& chunk)
{
    return CoreLaunch::fatalMessage(prefix, chunk);
}

void ConnectionProvider::_onFatalError(const QString& message)
{
    _errorMessage = message;
    disconnect();
}

void ConnectionProvider::_onChildEnded(const QString& report)
{
    if (_state == ConnectionProviderState::connect) {
        _errorMessage = report;
        KORVA_DIAG() << report;
        disconnect();
        return;
    }
    // Still launching: the launch ends here (a new launch number), and its coroutine ends at
    // its next wait. What it had set up goes with it.
    _channel.reset();
    if (_launch && _launch->mode() == ConnectMode::proxy) {
        HelperThread::post([] {
            try {
                Dll::setSystemProxy(std::nullopt);
            } catch (const std::exception&) {
            }
        });
    }
    _failLaunch(report);
}

QCoro::Task<> ConnectionProvider::_connectWindows(std::shared_ptr<CoreLaunch> launch)
{
    QPointer<ConnectionProvider> self(this);
    const std::optional<CoreLaunch::Result> result = co_await CoreLaunch::run(launch);
    // Overtaken: a disconnect, another connect or the provider's end decides.
    if (!result || !self) {
        co_return;
    }
    _clashApiPort = result->controllerPort;
    _clashApiSecret = result->controllerSecret;
    if (result->error) {
        _failLaunch(*result->error);
        co_return;
    }
    _channel = result->channel;

    const bool settled = co_await _pauses->sleep(_options.settleDelay);
    // Not settled: the provider is going, and nothing of it may be touched.
    if (!settled || !self || launch->isOvertaken()) {
        launch->killAll();
        co_return;
    }
    _setState(ConnectionProviderState::connect);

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
    const HelperThread::Outcome stopped = co_await HelperThread::run(stopThroughLibrary);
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
    return _locations->checkConnection();
}

QCoro::Task<> ConnectionProvider::deleteConnections(std::optional<int> port)
{
    return _locations->deleteConnections(port);
}

// ---- latencies, current location, order and fallback --------------------------------------

bool ConnectionProvider::_isConnected() const
{
    return _channel && _state == ConnectionProviderState::connect && _currentKey;
}

QCoro::Task<> ConnectionProvider::_getPings()
{
    return _locations->getPings();
}

QCoro::Task<> ConnectionProvider::_getCurrentVlessStatic()
{
    return _locations->getCurrentVlessStatic();
}

void ConnectionProvider::_sortLocationsByType()
{
    _locations->sortLocationsByType();
}

QCoro::Task<> ConnectionProvider::changeLocation(std::optional<VlessStaticNew> location)
{
    return _locations->changeLocation(std::move(location));
}

QCoro::Task<> ConnectionProvider::_runFallbackController()
{
    return _fallback->run();
}

QCoro::Task<> ConnectionProvider::_setBalancerOverride(std::optional<VlessStaticNew> endpoint)
{
    return _fallback->setBalancerOverride(std::move(endpoint));
}
