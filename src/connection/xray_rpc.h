#pragma once

#include <memory>

#include <QString>
#include <QStringList>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "xray_control.h"

class QObject;

/// Xray's control API as the program reaches it: the gRPC client lives in a module of its
/// own (korva_xray_rpc) that is loaded at the first channel, so that gRPC, protobuf and
/// their dozens of libraries are neither loaded nor relocated while the window comes up.
/// The calls behave as XrayControl's (xray_control.h), errors included.
namespace XrayRpc {

/// The channel of createXrayChannel(HOST, PORT). Throws std::runtime_error when the module
/// cannot be loaded or gRPC cannot make a usable channel.
std::shared_ptr<grpc::Channel> createChannel(const QString& host, int port);

/// Tests: look for the module in FOLDERS only (none: the usual places again), and forget a
/// module found so far.
void setModuleFoldersForTests(const QStringList& folders);

/// XrayControl's three calls on CHANNEL (made by createChannel), resumed on OWNER's thread.
class Control {
public:
    Control(std::shared_ptr<grpc::Channel> channel, QObject* owner);

    QCoro::Task<QList<XrayOutboundStatus>> getOutboundStatus() const;
    QCoro::Task<XrayBalancerInfo> getBalancerInfo(QString tag) const;
    QCoro::Task<> overrideBalancerTarget(QString balancer, QString target) const;

private:
    std::shared_ptr<grpc::Channel> _channel;
    QObject* _owner;
};

} // namespace XrayRpc
