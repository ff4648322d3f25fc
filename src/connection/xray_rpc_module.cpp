// The korva_xray_rpc module: the program's only way into gRPC, loaded at the first channel.

#include "xray_rpc_module.h"

#include <QtGlobal>

#include "xray_channel.h"

namespace {

const XrayRpcModule table{
    XrayRpcModule::currentVersion,
    [](const QString& host, int port) { return createXrayChannel(host, port); },
    [](std::shared_ptr<grpc::Channel> channel, QObject* owner) {
        return XrayControl(std::move(channel), owner).getOutboundStatus();
    },
    [](std::shared_ptr<grpc::Channel> channel, QObject* owner, QString tag) {
        return XrayControl(std::move(channel), owner).getBalancerInfo(std::move(tag));
    },
    [](std::shared_ptr<grpc::Channel> channel, QObject* owner, QString balancer, QString target) {
        return XrayControl(std::move(channel), owner)
            .overrideBalancerTarget(std::move(balancer), std::move(target));
    },
};

} // namespace

extern "C" Q_DECL_EXPORT const XrayRpcModule* korva_xray_rpc_module()
{
    return &table;
}
