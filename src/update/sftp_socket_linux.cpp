#include "sftp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sftp_socket {

socket_t create()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? SSH_INVALID_SOCKET : fd;
}

QString connectTo(socket_t socket, const QString& ipv4, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    if (::inet_pton(AF_INET, ipv4.toLatin1().constData(), &address.sin_addr) != 1) {
        return QStringLiteral("invalid IPv4 address");
    }
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? QString() : lastError();
}

void shutdown(socket_t socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

void close(socket_t socket)
{
    ::close(socket);
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

const char* nullDevice()
{
    return "/dev/null";
}

}  // namespace sftp_socket
