#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTimer>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "location_monitor.h"
#include "types.h"
#include "vpn_key.h"

namespace grpc {
class Channel;
}
class CoreLaunch;
class FallbackController;
class Pauses;

/// Where the connection stands.
enum class ConnectionProviderState { disconnect, connecting, connect, reconnecting, disconnecting };

/// The value's name, e.g. "reconnecting".
QString connectionProviderStateName(ConnectionProviderState state);

/// The connection engine's state object: which key is connected and how, the launch and
/// teardown of the child processes (xray and, in VPN mode, sing-box), and the 10-second
/// tick. Every change of state goes through one place and ends in changed(). Its parts are
/// components of their own: the launch of the core programs (CoreLaunch), the locations
/// while connected (LocationMonitor) and the fallback controller (FallbackController); the
/// last two work on the provider's state.
///
/// Launches are numbered: connect(), disconnect() and a failed launch start a new number, and
/// a launch that finds after any wait that its number is no longer the latest ends at once,
/// killing what it started, without touching the state; its children's output and exits
/// are ignored from then on. So a disconnect that overtakes a launch always
/// ends in `disconnect` and leaves no child process behind.
class ConnectionProvider : public QObject {
    Q_OBJECT

public:
    struct Options {
        /// The folder that holds "lib_win" (the programs, their configuration files and
        /// sing-box's log). Empty: the working directory of the process.
        QString workingDirectory;
        /// Period of the tick.
        std::chrono::milliseconds tickPeriod{std::chrono::seconds(10)};
        /// The pause of the reconnect path, of the launch before `connect`, and of the
        /// teardown before `disconnect`.
        std::chrono::milliseconds settleDelay{std::chrono::seconds(1)};
        /// Time limit of the internet check and of deleteConnections().
        std::chrono::milliseconds requestLimit{std::chrono::seconds(5)};
        /// Time a child process may take to start.
        std::chrono::milliseconds startLimit{std::chrono::seconds(10)};
        /// Time a killed child, or one the helper library found gone, may take to report its
        /// exit.
        std::chrono::milliseconds exitLimit{std::chrono::seconds(1)};
    };

    /// Process ids of the children a launch started; none for a child it did not start.
    struct LaunchProcesses {
        std::optional<qint64> singBox;
        std::optional<qint64> xray;
    };

    /// Sets the initial values, starts reading the stored mode and sort order (each read
    /// notifies) and starts the tick.
    explicit ConnectionProvider(QObject* parent = nullptr);
    explicit ConnectionProvider(Options options, QObject* parent = nullptr);
    /// Kills the children of the latest launch.
    ~ConnectionProvider() override;

    ConnectionProviderState state() const { return _state; }
    ConnectMode connectMode() const { return _connectMode; }
    VlessSortType sortType() const { return _sortType; }
    /// The last failure, for the interface; shown once and then cleared by the key card.
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    /// Forgets the error message without notifying (the key card has shown it).
    void clearErrorMessage() { _errorMessage.reset(); }
    /// The key being connected or connected; stays after a failed connect.
    const std::optional<VpnKeyNew>& currentKey() const { return _currentKey; }
    /// The channel to Xray's control API while connected.
    std::shared_ptr<grpc::Channel> channel() const { return _channel; }
    /// sing-box's management API port in VPN mode.
    std::optional<int> clashApiPort() const { return _clashApiPort; }
    bool fallbackActive() const;
    const std::optional<QString>& fallbackTag() const;
    int primaryAliveTicks() const;
    bool internetAvailable() const { return _internetAvailable; }
    /// The children of the latest launch (diagnostics and tests).
    LaunchProcesses launchProcesses() const;

    /// Connects KEY. With another key current, stops the old tunnel first and waits the
    /// settle delay; then starts the launch without waiting for it.
    QCoro::Task<> connect(VpnKeyNew key);
    /// Stops the tunnel; the teardown runs on its own and sets `disconnect` after the
    /// settle delay.
    void disconnect();
    /// Takes effect at the next connect; stored under "Connecting-mode".
    void changeConnectMode(ConnectMode mode);
    /// Stored under "Vless-sorting-type"; re-sorts the current key's locations.
    void changeSortType(VlessSortType sortType);
    /// Stops the tick and drops every listener.
    void dispose();

    /// One tick now: starts the internet check and the current-location refresh, waits for
    /// the latency refresh, then runs the fallback controller. The timer calls it every
    /// tickPeriod and does not wait for it; the task ends with the controller's pass.
    QCoro::Task<> tick();

    /// Pins LOCATION as the balancer's target, or releases the pin for none (automatic
    /// choice); stores its tag under "lastTag" and ends any fallback. The choice reaches Xray
    /// after any override call still under way; once Xray has answered, open connections are
    /// dropped and the current location is read back. Nothing while not connected. Never
    /// fails: errors go to the diagnostic log.
    QCoro::Task<> changeLocation(std::optional<VlessStaticNew> location);

    /// A free local TCP port from 13000 to 14000 that is not in TAKEN: random draws first,
    /// then every port of the range once. Throws std::runtime_error when none is free.
    static int getRandomPort(const QList<int>& taken = {});
    /// Asks sing-box's management API on PORT to drop every open connection; nothing when
    /// PORT is none. Never fails: the outcome goes to the diagnostic log.
    QCoro::Task<> deleteConnections(std::optional<int> port);
    /// Sets internetAvailable from a GET of the connectivity-check URL while connected; in
    /// proxy mode the GET goes through Xray's local inbound, as the applications' traffic does.
    QCoro::Task<> _checkConnection();

    /// The error message for a chunk of a child's standard error: PREFIX and the chunk as
    /// UTF-8 (malformed bytes replaced) when it holds "FATAL", otherwise none.
    static std::optional<QString> fatalMessage(const QString& prefix, const QByteArray& chunk);

    // ---- latencies, current location, order and fallback -------------------------------
    // Called by the tick, the launch, changeSortType() and changeLocation(); public so that
    // tests can run one step at a time. None raises.

    /// Sets every endpoint's ping of the current key from Xray's observatory (half the
    /// delay, or the unreachable marker), then re-sorts or notifies. Not connected: the
    /// current key's pings become none, without notifying.
    QCoro::Task<> _getPings();
    /// Sets the current key's pinned endpoint (the balancer's override) and the endpoint the
    /// balancer prefers from Xray; a failed query leaves both as they were. Not connected:
    /// clears both, without notifying.
    QCoro::Task<> _getCurrentVlessStatic();
    /// Orders the current key's endpoints by sortType(), optimal ones first, and notifies.
    /// Nothing while not connected.
    void _sortLocationsByType();
    /// One pass of the fallback controller: pins the fastest live white-list endpoint while
    /// every primary endpoint is dead, and releases it when primaries live again. A location
    /// the user chose stands; a pin of the controller's own that Xray still reports is
    /// managed as the controller's.
    QCoro::Task<> _runFallbackController();
    /// Pins ENDPOINT, or releases the pin for none, and waits for Xray's answer; then drops
    /// sing-box's open connections. Errors go to the diagnostic log only.
    QCoro::Task<> _setBalancerOverride(std::optional<VlessStaticNew> endpoint);

signals:
    void changed();

private:
    // The components that work on the provider's state.
    friend class LocationMonitor;
    friend class FallbackController;

    /// Runs LAUNCH; once the core programs run, waits the settle delay and sets `connect`.
    QCoro::Task<> _connectWindows(std::shared_ptr<CoreLaunch> launch);
    QCoro::Task<> _disconnectWindows(quint64 generation);
    QCoro::Task<> _tick();
    QCoro::Task<> _readSettings();

    /// KEY becomes the current key, with the connection's other fields back to their start.
    void _takeKey(VpnKeyNew key);
    /// A channel, the state `connect` and a current key.
    bool _isConnected() const;
    /// The one place that changes the state; notifies when it changed.
    void _setState(ConnectionProviderState state);
    void _notify();
    /// Ends the launch with TEXT: a new launch number, state `disconnect`, errorMessage,
    /// notify, diagnostic log.
    void _failLaunch(const QString& text);
    /// Starts a new launch number: the launch under way is overtaken and ends at its next
    /// wait.
    quint64 _newGeneration();
    /// A child of the latest launch wrote a fatal message: it ends the connection.
    void _onFatalError(const QString& message);
    /// A child of the latest launch ended by itself: before `connect` it fails the launch,
    /// afterwards it ends the connection; either way with REPORT.
    void _onChildEnded(const QString& report);

    Options _options;
    ConnectionProviderState _state = ConnectionProviderState::disconnect;
    ConnectMode _connectMode = ConnectMode::vpn;
    VlessSortType _sortType = VlessSortType::byPing;
    std::optional<VpnKeyNew> _currentKey;
    std::optional<QString> _errorMessage;
    std::shared_ptr<grpc::Channel> _channel;
    std::optional<int> _clashApiPort;
    /// The management API secret of the latest VPN-mode launch; never in any message.
    QString _clashApiSecret;
    bool _internetAvailable = false;
    QTimer _pollTimer;
    bool _disposed = false;
    // The settle waits of launches and teardowns, ended with the provider.
    std::unique_ptr<Pauses> _pauses;

    quint64 _generation = 0;
    std::shared_ptr<CoreLaunch> _launch;
    std::unique_ptr<LocationMonitor> _locations;
    std::unique_ptr<FallbackController> _fallback;
};
