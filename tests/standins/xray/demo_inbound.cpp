#include "demo_inbound.h"

#include <QTcpSocket>
#include <QUrl>
#include <QtEndian>

namespace standin {

namespace {

constexpr qsizetype maxRequestHead = 64 * 1024;

// SOCKS5 reply codes (RFC 1928).
constexpr char socksSucceeded = 0x00;
constexpr char socksGeneralFailure = 0x01;
constexpr char socksNotAllowed = 0x02;
constexpr char socksHostUnreachable = 0x04;
constexpr char socksRefused = 0x05;
constexpr char socksCommandNotSupported = 0x07;
constexpr char socksAddressNotSupported = 0x08;

// One client connection: reads the proxy request, dials the destination, then copies bytes
// both ways until either side closes. Deletes itself when both sockets are done.
class Tunnel : public QObject {
public:
    Tunnel(QTcpSocket* client, DemoInbound::Kind kind, bool loopbackOnly)
        : _client(client), _kind(kind), _loopbackOnly(loopbackOnly)
    {
        _client->setParent(this);
        connect(_client, &QTcpSocket::readyRead, this, &Tunnel::_clientData);
        connect(_client, &QTcpSocket::disconnected, this, &Tunnel::_clientClosed);
        _clientData();
    }

private:
    enum class Step { greeting, request, dialing, piping, closing };

    void _clientData()
    {
        if (_step == Step::piping) {
            _upstream->write(_client->readAll());
            return;
        }
        if (_step == Step::dialing || _step == Step::closing) {
            _pending += _client->readAll();
            return;
        }
        _buffer += _client->readAll();
        if (_kind == DemoInbound::Kind::http) {
            _httpRequest();
        } else if (_step == Step::greeting) {
            _socksGreeting();
        } else {
            _socksRequest();
        }
    }

    // ---- HTTP ---------------------------------------------------------------------------

    void _httpRequest()
    {
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_buffer.size() > maxRequestHead) {
                _httpFail(431, "Request Header Fields Too Large");
            }
            return;
        }
        const qsizetype lineEnd = _buffer.indexOf("\r\n");
        const QList<QByteArray> line = _buffer.left(lineEnd).split(' ');
        if (line.size() != 3 || !line[2].startsWith("HTTP/1.")) {
            _httpFail(400, "Bad Request");
            return;
        }
        QString host;
        int port = 0;
        if (line[0] == "CONNECT") {
            // Authority form: host:port, an IPv6 host in brackets.
            const QUrl url(QStringLiteral("//") + QString::fromLatin1(line[1]));
            host = url.host();
            port = url.port(-1);
            _connectMethod = true;
            _pending = _buffer.mid(end + 4);
        } else {
            const QUrl url(QString::fromLatin1(line[1]));
            if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
                // Not a proxy request: the core's HTTP inbound refuses it too.
                _httpFail(400, "Bad Request");
                return;
            }
            host = url.host();
            port = url.port(80);
            // Forward in origin form, without the proxy's own headers.
            QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
            if (target.isEmpty()) {
                target = "/";
            }
            QByteArray head = line[0] + ' ' + target + ' ' + line[2] + "\r\n";
            for (const QByteArray& header : _buffer.mid(lineEnd + 2, end - lineEnd - 2).split('\n')) {
                const QByteArray name = header.left(header.indexOf(':')).trimmed().toLower();
                if (name.isEmpty() || name.startsWith("proxy-")) {
                    continue;
                }
                head += header.trimmed() + "\r\n";
            }
            _pending = head + "\r\n" + _buffer.mid(end + 4);
        }
        _buffer.clear();
        if (host.isEmpty() || port <= 0 || port > 65535) {
            _httpFail(400, "Bad Request");
            return;
        }
        _dial(host, static_cast<quint16>(port));
    }

    void _httpFail(int status, const QByteArray& reason)
    {
        _client->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        _close();
    }

    // ---- SOCKS5 -------------------------------------------------------------------------

    void _socksGreeting()
    {
        if (_buffer.size() < 2) {
            return;
        }
        if (_buffer[0] != 0x05) {
            _close();  // SOCKS4 and anything else: not spoken here
            return;
        }
        const int methods = static_cast<unsigned char>(_buffer[1]);
        if (_buffer.size() < 2 + methods) {
            return;
        }
        const bool noAuth = _buffer.mid(2, methods).contains('\0');
        _buffer.remove(0, 2 + methods);
        if (!noAuth) {
            _client->write(QByteArray("\x05\xff", 2));
            _close();
            return;
        }
        _client->write(QByteArray("\x05\x00", 2));
        _step = Step::request;
        if (!_buffer.isEmpty()) {
            _socksRequest();
        }
    }

    void _socksRequest()
    {
        if (_buffer.size() < 5) {
            return;
        }
        if (_buffer[0] != 0x05 || _buffer[2] != 0x00) {
            _close();
            return;
        }
        const char command = _buffer[1];
        const char type = _buffer[3];
        QString host;
        qsizetype used = 0;
        if (type == 0x01) {
            if (_buffer.size() < 10) {
                return;
            }
            host = QHostAddress(qFromBigEndian<quint32>(_buffer.constData() + 4)).toString();
            used = 8;
        } else if (type == 0x04) {
            if (_buffer.size() < 22) {
                return;
            }
            host = QHostAddress(reinterpret_cast<const quint8*>(_buffer.constData() + 4)).toString();
            used = 20;
        } else if (type == 0x03) {
            const int length = static_cast<unsigned char>(_buffer[4]);
            if (_buffer.size() < 5 + length + 2) {
                return;
            }
            host = QString::fromLatin1(_buffer.mid(5, length));
            used = 5 + length;
        } else {
            _socksFail(socksAddressNotSupported);
            return;
        }
        const quint16 port = qFromBigEndian<quint16>(_buffer.constData() + used);
        _pending = _buffer.mid(used + 2);
        _buffer.clear();
        if (command != 0x01) {
            _socksFail(socksCommandNotSupported);  // only CONNECT is forwarded here
            return;
        }
        if (host.isEmpty() || port == 0) {
            _socksFail(socksGeneralFailure);
            return;
        }
        _dial(host, port);
    }

    void _socksFail(char code)
    {
        _client->write(QByteArray("\x05", 1) + code + QByteArray("\x00\x01\0\0\0\0\0\0", 8));
        _close();
    }

    // ---- both ---------------------------------------------------------------------------

    void _dial(const QString& host, quint16 port)
    {
        if (_loopbackOnly && !isLoopbackDestination(host)) {
            if (_kind == DemoInbound::Kind::http) {
                _httpFail(403, "Forbidden");
            } else {
                _socksFail(socksNotAllowed);
            }
            return;
        }
        _step = Step::dialing;
        _upstream = new QTcpSocket(this);
        connect(_upstream, &QTcpSocket::connected, this, &Tunnel::_upstreamConnected);
        connect(_upstream, &QTcpSocket::errorOccurred, this, &Tunnel::_upstreamError);
        connect(_upstream, &QTcpSocket::readyRead, this, [this] {
            _client->write(_upstream->readAll());
        });
        connect(_upstream, &QTcpSocket::disconnected, this, [this] {
            _client->write(_upstream->readAll());
            _close();
        });
        _upstream->connectToHost(host, port);
    }

    void _upstreamConnected()
    {
        if (_kind == DemoInbound::Kind::socks) {
            _client->write(QByteArray("\x05", 1) + socksSucceeded +
                           QByteArray("\x00\x01\0\0\0\0\0\0", 8));
        } else if (_connectMethod) {
            _client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        }
        _step = Step::piping;
        _upstream->write(_pending + _client->readAll());
        _pending.clear();
    }

    void _upstreamError(QAbstractSocket::SocketError error)
    {
        if (_step != Step::dialing) {
            return;  // a closing connection: the disconnected signal tidies up
        }
        if (_kind == DemoInbound::Kind::http) {
            _httpFail(502, "Bad Gateway");
        } else {
            _socksFail(error == QAbstractSocket::ConnectionRefusedError ? socksRefused
                                                                        : socksHostUnreachable);
        }
    }

    void _clientClosed()
    {
        if (_upstream && _upstream->state() != QAbstractSocket::UnconnectedState) {
            _upstream->disconnectFromHost();
        }
        _step = Step::closing;
        deleteLater();
    }

    void _close()
    {
        _step = Step::closing;
        if (_client->state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        _client->disconnectFromHost();  // flushes first; _clientClosed follows
    }

    QTcpSocket* _client;
    QTcpSocket* _upstream = nullptr;
    DemoInbound::Kind _kind;
    bool _loopbackOnly;
    bool _connectMethod = false;
    Step _step = Step::greeting;
    QByteArray _buffer;
    QByteArray _pending;  // bytes for the destination that came before it answered
};

}  // namespace

bool isLoopbackDestination(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

DemoInbound::DemoInbound(Kind kind, bool loopbackOnly, QObject* parent)
    : QObject(parent), _kind(kind), _loopbackOnly(loopbackOnly)
{
    connect(&_server, &QTcpServer::newConnection, this, &DemoInbound::_accept);
}

bool DemoInbound::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

void DemoInbound::_accept()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        new Tunnel(socket, _kind, _loopbackOnly);
    }
}

}  // namespace standin
