#pragma once

#include <memory>

#include <QString>

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

/// The plaintext HTTP/2 channel to Xray's control API inbound on HOST:PORT. An idle
/// connection is closed after 300 s and opened again by the next call; one connection takes
/// new calls for at most 3000 s; no keep-alive pings. The channel connects lazily, at the
/// first call. Throws std::runtime_error when gRPC cannot make a usable channel.
std::shared_ptr<grpc::Channel> createXrayChannel(const QString& host, int port);

/// The channel options createXrayChannel() uses.
grpc::ChannelArguments xrayChannelArguments();
