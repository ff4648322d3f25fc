#include "sftp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace sftp_socket {

socket_t create()
{
    // libssh's ssh_init() has already called WSAStartup().
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? SSH_INVALID_SOCKET : s;
}

QString connectTo(socket_t socket, const QString& ipv4, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    if (::InetPtonW(AF_INET, reinterpret_cast<const wchar_t*>(ipv4.utf16()), &address.sin_addr) != 1) {
        return QStringLiteral("invalid IPv4 address");
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return lastError();
    }
    return QString();
}

void shutdown(socket_t socket)
{
    ::shutdown(socket, SD_BOTH);
}

void close(socket_t socket)
{
    ::closesocket(socket);
}

QString lastError()
{
    wchar_t* text = nullptr;
    const int code = ::WSAGetLastError();
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed()
                                 : QStringLiteral("socket error %1").arg(code);
    ::LocalFree(text);
    return message;
}

const char* nullDevice()
{
    return "NUL";
}

}  // namespace sftp_socket
