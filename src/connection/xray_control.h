#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <QList>
#include <QString>
#include <QStringList>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

class QObject;

namespace grpc {
class Channel;
}

/// One observed outbound as Xray's observatory reports it.
struct XrayOutboundStatus {
    QString outboundTag;
    /// Measured delay in milliseconds; 99999999 when the last probe failed.
    qint64 delay = 0;
};

/// The state of one of Xray's balancers.
struct XrayBalancerInfo {
    /// Tag of the pinned outbound; empty when the balancer chooses by itself.
    QString overrideTarget;
    /// Tags the balancer currently prefers, in the order Xray gives them.
    QStringList principleTargetTags;
    /// A readable one-line dump of the whole reply, for the diagnostic log.
    QString text;
};

/// A control call that failed: a missing channel, or the call's gRPC status.
class XrayControlError : public std::runtime_error {
public:
    /// CODE is the gRPC status code, or -1 when there was no channel to call on.
    XrayControlError(int code, const std::string& what) : std::runtime_error(what), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

/// The three calls of Xray's control API that the client makes, on a shared channel. Each
/// call builds a new stub and sends no deadline and no metadata. Calls never block: gRPC
/// completes them on its own threads and the result is posted back to OWNER's thread, where
/// the awaiting coroutine resumes. When OWNER is destroyed first, the call is cancelled and
/// the awaiting coroutine resumes at once, inside OWNER's destruction (once OWNER's guards
/// are cleared), with a CANCELLED XrayControlError: no caller is left suspended for good,
/// even when the event loop has stopped. A caller that used OWNER checks that it still
/// exists after each call. Every failure is thrown as XrayControlError; nothing is retried.
/// When the application object goes away, calls still out get up to a second to come back,
/// so that each is released on the application's thread.
///
/// An XrayControl may be a temporary: the tasks keep what they need.
class XrayControl {
public:
    /// OWNER must live in the thread that awaits the calls.
    XrayControl(std::shared_ptr<grpc::Channel> channel, QObject* owner);

    /// Every observed outbound's status, in the order of the reply; empty when the reply
    /// holds none.
    QCoro::Task<QList<XrayOutboundStatus>> getOutboundStatus() const;
    /// The state of the balancer TAG.
    QCoro::Task<XrayBalancerInfo> getBalancerInfo(QString tag) const;
    /// Pins TARGET as the balancer's target, or releases the pin when TARGET is empty.
    QCoro::Task<> overrideBalancerTarget(QString balancer, QString target) const;

private:
    std::shared_ptr<grpc::Channel> _channel;
    QObject* _owner;
};
