#pragma once

#include <chrono>
#include <memory>

#include <QString>

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

/// How long a connection without calls stays open before the channel goes idle.
inline constexpr std::chrono::milliseconds xrayChannelIdleTimeout{300'000};

/// The plaintext HTTP/2 channel to Xray's control API inbound on HOST:PORT. An idle
/// connection is closed after IDLE_TIMEOUT and opened again by the next call; the maximum
/// connection age of 3000 s is passed along; no keep-alive pings. The channel connects
/// lazily, at the first call. Throws std::runtime_error when gRPC cannot make a usable
/// channel.
std::shared_ptr<grpc::Channel> createXrayChannel(
    const QString& host, int port, std::chrono::milliseconds idleTimeout = xrayChannelIdleTimeout);

/// The channel options createXrayChannel() uses.
grpc::ChannelArguments xrayChannelArguments(
    std::chrono::milliseconds idleTimeout = xrayChannelIdleTimeout);
