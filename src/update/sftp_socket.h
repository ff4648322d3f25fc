#pragma once

#include <QString>

#include <libssh/libssh.h>

// The plain TCP connection under the SSH session. It is opened by the transfer's worker
// thread; shutting it down from the owner's thread makes every blocking call on it return,
// which is how a cancelled transfer ends promptly.
namespace sftp_socket {

/// A new TCP socket, or SSH_INVALID_SOCKET (see lastError()).
socket_t create();
/// Connects SOCKET to IPV4:PORT, waiting as long as the system does. Empty on success,
/// otherwise the reason.
QString connectTo(socket_t socket, const QString& ipv4, int port);
/// Ends both directions of SOCKET; blocking calls on it return at once.
void shutdown(socket_t socket);
void close(socket_t socket);
QString lastError();
/// The system's null device ("/dev/null", "NUL"): reads as an empty file.
const char* nullDevice();

}  // namespace sftp_socket
