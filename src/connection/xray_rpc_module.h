#pragma once

#include <memory>

#include <QString>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "xray_control.h"

class QObject;

/// What the korva_xray_rpc module hands the program: its entry point
/// korva_xray_rpc_module() returns this table. Both sides are built together from this
/// header; VERSION guards against a module left over from another build.
struct XrayRpcModule {
    static constexpr int currentVersion = 1;
    int version;
    std::shared_ptr<grpc::Channel> (*createChannel)(const QString& host, int port);
    QCoro::Task<QList<XrayOutboundStatus>> (*getOutboundStatus)(std::shared_ptr<grpc::Channel> channel,
                                                                QObject* owner);
    QCoro::Task<XrayBalancerInfo> (*getBalancerInfo)(std::shared_ptr<grpc::Channel> channel,
                                                     QObject* owner, QString tag);
    QCoro::Task<> (*overrideBalancerTarget)(std::shared_ptr<grpc::Channel> channel, QObject* owner,
                                            QString balancer, QString target);
};

/// The name of the entry point.
inline constexpr char xrayRpcModuleEntry[] = "korva_xray_rpc_module";
