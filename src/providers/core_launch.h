#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "types.h"
#include "vpn_key.h"

class QProcess;
namespace grpc {
class Channel;
}

/// One launch of the core programs for a key: free local ports, the sing-box document (VPN
/// mode) and the Xray document written owner-only, stale adapters removed, the children
/// started in the helper library's job object with their error output watched, the system
/// proxy (proxy mode) and the control channel to Xray. It works on its own record only and
/// reports to its owner by its result and its two signals.
///
/// The owner calls overtake() once the launch is no longer the latest: the launch then ends
/// at its next wait, killing what it started, and its children's output and exits report
/// nothing from then on.
class CoreLaunch : public QObject {
    Q_OBJECT

public:
    struct Settings {
        /// The folder that holds "lib_win"; empty: the working directory of the process.
        QString workingDirectory;
        /// Time a child process may take to start.
        std::chrono::milliseconds startLimit{std::chrono::seconds(10)};
        /// Time a killed child may take to report its exit.
        std::chrono::milliseconds exitLimit{std::chrono::seconds(1)};
    };

    /// How a launch that was not overtaken ended.
    struct Result {
        /// Why it failed, for the user; none when the tunnel is up. What it had started is
        /// ended then (a child may still be on its way out).
        std::optional<QString> error;
        /// sing-box's management API port and secret, once drawn (VPN mode).
        std::optional<int> controllerPort;
        QString controllerSecret;
        /// The channel to Xray's control API; set when the tunnel is up.
        std::shared_ptr<grpc::Channel> channel;
    };

    CoreLaunch(VpnKeyNew key, ConnectMode mode, Settings settings);
    /// A child still running is killed; its QProcess goes once the child has been reaped.
    ~CoreLaunch() override;

    /// Runs LAUNCH to its end; none when it was overtaken on the way.
    static QCoro::Task<std::optional<Result>> run(std::shared_ptr<CoreLaunch> launch);

    const VpnKeyNew& key() const { return _key; }
    ConnectMode mode() const { return _mode; }
    /// Xray's local inbound (HTTP in proxy mode, SOCKS in VPN mode); 0 until drawn.
    int inboundPort() const { return _inboundPort; }
    std::optional<qint64> singBoxPid() const { return _singBoxPid; }
    std::optional<qint64> xrayPid() const { return _xrayPid; }

    /// Not the latest launch any more: see the class comment.
    void overtake() { _overtaken = true; }
    bool isOvertaken() const { return _overtaken; }
    /// Kills both children with the platform's ordinary termination; the exits that follow are
    /// the client's own doing and report nothing.
    void killAll();

    /// A free local TCP port from 13000 to 14000 that is not in TAKEN: random draws first,
    /// then every port of the range once. Throws std::runtime_error when none is free.
    static int getRandomPort(const QList<int>& taken = {});
    /// The error message for a chunk of a child's standard error: PREFIX and the chunk as
    /// UTF-8 (malformed bytes replaced) when it holds "FATAL", otherwise none.
    static std::optional<QString> fatalMessage(const QString& prefix, const QByteArray& chunk);

signals:
    /// A child of a launch not overtaken wrote a fatal message (user ids left out).
    void fatalError(const QString& message);
    /// A child of a launch not overtaken ended by itself: its exit and its last output. The
    /// launch has killed the other child.
    void childEnded(const QString& report);

private:
    // What the client keeps of one child's output, and whether the client ended it itself.
    struct Output {
        QByteArray tail;
        bool killed = false;
    };

    /// Starts one child (sing-box or xray), puts it into the job object, lets it run and
    /// watches its error output. None when it runs or when the launch was overtaken (all
    /// killed then); otherwise the error text, with the children killed.
    static QCoro::Task<std::optional<QString>> _startChild(std::shared_ptr<CoreLaunch> launch,
                                                           bool isXray);
    std::unique_ptr<QProcess> _newChild(bool isXray);
    void _kill(bool isXray);
    /// Throws when the watch cannot be set up.
    void _watchStandardError(bool isXray);
    void _onStandardError(bool isXray);
    void _onStandardOutput(bool isXray);
    void _onFinished(bool isXray);
    QString _path(const QString& relative) const;

    std::unique_ptr<QProcess>& _child(bool isXray) { return isXray ? _xray : _singBox; }
    Output& _output(bool isXray) { return isXray ? _xrayOutput : _singBoxOutput; }

    VpnKeyNew _key;
    ConnectMode _mode;
    Settings _settings;
    bool _overtaken = false;
    int _inboundPort = 0;
    std::unique_ptr<QProcess> _singBox;
    std::unique_ptr<QProcess> _xray;
    std::optional<qint64> _singBoxPid;
    std::optional<qint64> _xrayPid;
    Output _singBoxOutput;
    Output _xrayOutput;
};
