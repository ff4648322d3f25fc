#include "xray_channel.h"

#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

grpc::ChannelArguments xrayChannelArguments(std::chrono::milliseconds idleTimeout)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, int(idleTimeout.count()));
    // A server-side limit in gRPC: a client channel only carries it along.
    arguments.SetInt(GRPC_ARG_MAX_CONNECTION_AGE_MS, 3'000'000);
    // Keep-alive stays off (gRPC's default for clients): the channel sends no pings.
    return arguments;
}

std::shared_ptr<grpc::Channel> createXrayChannel(const QString& host, int port,
                                                 std::chrono::milliseconds idleTimeout)
{
    if (port < 1 || port > 65535) {
        throw std::runtime_error("invalid port " + std::to_string(port));
    }
    const std::string target = host.toStdString() + ":" + std::to_string(port);
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
        target, grpc::InsecureChannelCredentials(), xrayChannelArguments(idleTimeout));
    // gRPC hands back a channel that fails every call ("lame") instead of failing here.
    if (!channel || channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
        throw std::runtime_error("gRPC could not create a channel to " + target);
    }
    return channel;
}
