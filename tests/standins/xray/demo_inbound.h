#pragma once

// The demo mode of the xray stand-in's local inbounds: an "http" inbound takes HTTP CONNECT
// (and absolute-form plain HTTP requests), a "socks" inbound takes SOCKS5 without
// authentication, and both forward straight to the destination instead of through VLESS.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

namespace standin {

class DemoInbound : public QObject {
    Q_OBJECT

public:
    enum class Kind { http, socks };

    /// LOOPBACK_ONLY refuses every destination that is not a loopback address or
    /// "localhost" (tests never leave the machine).
    DemoInbound(Kind kind, bool loopbackOnly, QObject* parent = nullptr);

    /// Listens on ADDRESS:PORT; false with errorString() on failure.
    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return _server.errorString(); }
    quint16 port() const { return _server.serverPort(); }

private:
    void _accept();

    Kind _kind;
    bool _loopbackOnly;
    QTcpServer _server;
};

/// Whether HOST may be reached when only loopback destinations are allowed.
bool isLoopbackDestination(const QString& host);

}  // namespace standin
