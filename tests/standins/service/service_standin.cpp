#include "service_standin.h"

#include <algorithm>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include "app_config.h"
#include "tls.h"

#ifndef KORVA_TEST_CERTS_DIR
#error "KORVA_TEST_CERTS_DIR must name tests/support/certs"
#endif

using nlohmann::ordered_json;

namespace {

// Cap on bytes buffered while no blank line has ended the headers; past it the connection gets a
// 400 and is closed.
constexpr qsizetype maxHeaderBytes = 64 * 1024;

// Unknown codes get the generic phrase "Status", so the status line keeps its three-part form for
// any number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// True for 1xx, 204, 304 and any HEAD request; _send drops the body for these, but HEAD still gets
// a Content-Length.
bool hasNoBody(int status, const QByteArray& method)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304 || method == "HEAD";
}

// Key into _routes, e.g. ("get", "/a?x=1") gives "GET /a?x=1"; the target is kept as given, so a
// query string takes part in exact matches.
QByteArray routeKey(const QByteArray& method, const QByteArray& target)
{
    return method.toUpper() + ' ' + target;
}

}  // namespace

// Per-socket parse state: bytes received but not yet consumed as a full request.
struct ServiceStandin::Connection {
    QByteArray buffer;
    bool answering = false;  // a delayed answer is pending; later requests wait for it
};

// The body is the compact dump() of the JSON, and Content-Type is always application/json.
StandinAnswer StandinAnswer::json(int status, const ordered_json& body,
                                  std::chrono::milliseconds delay)
{
    const std::string text = body.dump();
    StandinAnswer answer;
    answer.status = status;
    answer.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    answer.body = QByteArray(text.data(), qsizetype(text.size()));
    answer.delay = delay;
    return answer;
}

// A Content-Type header is added only for a non-empty contentType; otherwise the answer has no
// headers of its own.
StandinAnswer StandinAnswer::text(int status, QByteArray body, QByteArray contentType,
                                  std::chrono::milliseconds delay)
{
    StandinAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.delay = delay;
    if (!contentType.isEmpty()) {
        answer.headers.append({QByteArrayLiteral("Content-Type"), std::move(contentType)});
    }
    return answer;
}

// _send writes the head and only the first cutAfter bytes of the body, then aborts the socket; a
// cutAfter of 0 sends the head alone.
StandinAnswer StandinAnswer::cutOff(QByteArray body, qsizetype cutAfter)
{
    StandinAnswer answer = text(200, std::move(body));
    answer.cutAfter = cutAfter;
    return answer;
}

// _sendEndless repeats piece for as long as the connection lives.
StandinAnswer StandinAnswer::endlessBody(QByteArray piece)
{
    StandinAnswer answer = text(200, std::move(piece), QByteArrayLiteral("application/octet-stream"));
    answer.endless = true;
    return answer;
}

// _send writes these bytes verbatim, with no status line or headers, then disconnects.
StandinAnswer StandinAnswer::notHttp(QByteArray bytes)
{
    StandinAnswer answer;
    answer.raw = std::move(bytes);
    return answer;
}

StandinAnswer StandinAnswer::silence()
{
    // Longer than any test runs; the timer dies with the connection.
    return text(200, {}, {}, std::chrono::hours(24));
}

// Drops the query, e.g. "/a?x=1" gives "/a"; a target without '?' is returned whole.
QString StandinRequest::path() const
{
    const qsizetype query = target.indexOf('?');
    return QString::fromUtf8(query < 0 ? target : target.left(query));
}

// Returns the value of the first header whose name matches without regard to case; an absent
// header and an empty value both give an empty array.
QByteArray StandinRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return QByteArray();
}

bool StandinRequest::hasHeader(const QByteArray& name) const
{
    return !headerNames(name).isEmpty();
}

// Returns the names as the client spelled them, one per occurrence, so tests can check case and
// duplicates.
QList<QByteArray> StandinRequest::headerNames(const QByteArray& name) const
{
    QList<QByteArray> names;
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            names.append(header.first);
        }
    }
    return names;
}

// Nothing listens yet; the bundled leaf certificate and key are the defaults until
// setCertificate() changes them.
ServiceStandin::ServiceStandin(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent),
      _address(address),
      _port(port),
      _certificatePath(certificatePath()),
      _keyPath(keyPath())
{
}

// Read only by start(), so a change reaches a server that is already listening only after stop()
// and start().
void ServiceStandin::setCertificate(const QString& certificatePath, const QString& keyPath)
{
    _certificatePath = certificatePath;
    _keyPath = keyPath;
}

ServiceStandin::~ServiceStandin()
{
    stop();
}

QString ServiceStandin::testCaPath()
{
    return QStringLiteral(KORVA_TEST_CERTS_DIR "/test-ca.pem");
}

QString ServiceStandin::certificatePath()
{
    return QStringLiteral(KORVA_TEST_CERTS_DIR "/service-leaf.pem");
}

QString ServiceStandin::keyPath()
{
    return QStringLiteral(KORVA_TEST_CERTS_DIR "/service-leaf.key");
}

// Calling it again while listening is a no-op that returns true. Every failure leaves a reason in
// _error and returns false. The key is read as an EC key in PEM, so a key of another type fails
// with the parse error.
bool ServiceStandin::start()
{
    if (isListening()) {
        return true;
    }
    if (!_address.isLoopback()) {
        _error = QStringLiteral("the stand-in listens on loopback addresses only");
        return false;
    }
    if (_plain) {
        _server = std::make_unique<QTcpServer>();
    } else {
        const auto certificates = QSslCertificate::fromPath(_certificatePath, QSsl::Pem);
        QFile keyFile(_keyPath);
        if (certificates.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
            _error = QStringLiteral("cannot read the stand-in certificate or key");
            return false;
        }
        const QSslKey key(&keyFile, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) {
            _error = QStringLiteral("cannot parse the stand-in key");
            return false;
        }

        auto config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificates.first());
        config.setPrivateKey(key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
        // HTTP/1.1 only: the parser below speaks nothing else.
        config.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});

        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(config);
        _server = std::move(server);
    }
    // Connected before listen(), so that a connection arriving at once still reaches _accept().
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, &ServiceStandin::_accept);
    if (!_server->listen(_address, _port)) {
        _error = _server->errorString();
        // Dropping the server leaves isListening() false, so a later start() tries again from
        // scratch.
        _server.reset();
        return false;
    }
    // Replaces the requested port with the bound one, so asking for port 0 yields the port the
    // system chose in baseUrl().
    _port = _server->serverPort();
    _error.clear();
    return true;
}

// Recorded requests and routes survive, so a test can stop the server and still inspect what
// arrived.
void ServiceStandin::stop()
{
    if (_server) {
        _server->close();
        _server.reset();
    }
    // Dropped without an answer: a client sees the connection end mid-request.
    auto connections = std::move(_connections);
    _connections.clear();
    for (auto& [socket, state] : connections) {
        // Dropping this object's connections means the disconnected handler no longer erases or
        // deletes the socket; deleteLater below does that once.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

bool ServiceStandin::isListening() const
{
    return _server && _server->isListening();
}

QString ServiceStandin::errorString() const
{
    return _error;
}

QString ServiceStandin::baseUrl() const
{
    QUrl url;
    url.setScheme(_plain ? QStringLiteral("http") : QStringLiteral("https"));
    url.setHost(_address.toString());
    url.setPort(_port);
    return url.toString();
}

// The path is appended as given, so it should begin with '/'.
QString ServiceStandin::url(const QString& path) const
{
    return baseUrl() + path;
}

void ServiceStandin::setAnswer(const QByteArray& method, const QString& path, StandinAnswer answer)
{
    // Every matching request gets its own copy of the same answer.
    setResponder(method, path, [answer = std::move(answer)](const StandinRequest&) { return answer; });
}

void ServiceStandin::setResponder(const QByteArray& method, const QString& path, Responder responder)
{
    // Replaces any responder already set for the same method and path.
    _routes[routeKey(method, path.toUtf8())] = std::move(responder);
}

void ServiceStandin::setDefaultAnswer(StandinAnswer answer)
{
    _default = [answer = std::move(answer)](const StandinRequest&) { return answer; };
}

void ServiceStandin::clearAnswers()
{
    _routes.clear();
    // Recorded requests are kept; with no routes and no default, every request gets a 404.
    _default = nullptr;
}

// Matches on the path without its query, in the order the requests arrived.
QList<StandinRequest> ServiceStandin::requests(const QString& path) const
{
    QList<StandinRequest> matching;
    for (const auto& request : _requests) {
        if (request.path() == path) {
            matching.append(request);
        }
    }
    return matching;
}

void ServiceStandin::_accept()
{
    // Drains every pending connection, because one signal may stand for several.
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket* socket = _server->nextPendingConnection();
        if (!socket) {
            break;
        }
        // Owned through _connections; the server must not delete it on close().
        socket->setParent(nullptr);
        _connections[socket] = std::make_unique<Connection>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _process(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _connections.erase(socket);
            socket->deleteLater();
        });
        // Handles bytes that arrived before readyRead was connected.
        _process(socket);
    }
}

void ServiceStandin::_process(QTcpSocket* socket)
{
    const auto it = _connections.find(socket);
    if (it == _connections.end()) {
        return;
    }
    Connection& state = *it->second;
    state.buffer += socket->readAll();

    // Each pass consumes one complete request from the buffer, so pipelined requests are answered
    // in order. The loop stops while an answer is still pending.
    while (!state.answering) {
        const qsizetype headerEnd = state.buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (state.buffer.size() > maxHeaderBytes) {
                _send(socket, {}, StandinAnswer::text(400, {}, {}), true);
            }
            return;
        }
        // Splitting on '\n' and trimming each line removes the '\r', so bare-LF line endings are
        // accepted too.
        const QList<QByteArray> lines = state.buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        StandinRequest request;
        // The request line needs exactly three space-separated parts, with a version starting
        // "HTTP/1.".
        bool malformed = requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.");
        if (!malformed) {
            request.method = requestLine[0];
            request.target = requestLine[1];
        }
        for (qsizetype i = 1; i < lines.size() && !malformed; ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // A line with no colon, or one that starts with it, makes the request malformed;
            // folded header lines are not supported.
            if (colon <= 0) {
                malformed = true;
                break;
            }
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        if (malformed) {
            _send(socket, request, StandinAnswer::text(400, {}, {}), true);
            return;
        }
        // Bodies framed by Transfer-Encoding are refused outright with 411 and a closed
        // connection.
        if (request.hasHeader("Transfer-Encoding")) {
            _send(socket, request, StandinAnswer::text(411, {}, {}), true);
            return;
        }
        bool lengthOk = true;
        // Only the first Content-Length counts; a missing one means 0, and a non-number such as
        // "abc" clears lengthOk and gives a 400.
        const qsizetype length =
            request.hasHeader("Content-Length") ? request.header("Content-Length").toLongLong(&lengthOk) : 0;
        if (!lengthOk || length < 0) {
            _send(socket, request, StandinAnswer::text(400, {}, {}), true);
            return;
        }
        // For example, headerEnd 100 and length 10 give total 114: the four CRLF bytes plus the
        // body must all be buffered.
        const qsizetype total = headerEnd + 4 + length;
        if (state.buffer.size() < total) {
            return;  // the body is still coming
        }
        request.body = state.buffer.mid(headerEnd + 4, length);
        state.buffer.remove(0, total);
        request.receivedAt = std::chrono::steady_clock::now();

        // The request is recorded and signalled before it is answered. The signal runs the
        // listeners synchronously, so they may stop the server.
        _requests.append(request);
        emit requestReceived(request);
        if (!_connections.contains(socket)) {
            return;  // a listener stopped the server
        }

        const StandinAnswer answer = _route(request)(request);
        const bool close = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        // Answers without delay go out at once, and the loop moves on to the next buffered request
        // unless the client asked to close.
        if (answer.delay.count() <= 0) {
            _send(socket, request, answer, close);
            if (close) {
                return;
            }
            continue;
        }
        // The loop stops here until the timer fires. The timer has the socket as context, so it is
        // dropped if the socket is destroyed first.
        state.answering = true;
        QTimer::singleShot(answer.delay, Qt::PreciseTimer, socket, [this, socket, request, answer, close] {
            const auto found = _connections.find(socket);
            if (found == _connections.end()) {
                return;  // the client went away or the server stopped
            }
            found->second->answering = false;
            _send(socket, request, answer, close);
            if (!close) {
                // Resumes parsing requests that were pipelined behind the delayed one.
                _process(socket);
            }
        });
    }
}

// Lookup order is the exact method and target with its query, then the method and path without it,
// then the default, then a 404.
ServiceStandin::Responder ServiceStandin::_route(const StandinRequest& request) const
{
    if (const auto it = _routes.find(routeKey(request.method, request.target)); it != _routes.end()) {
        return it->second;
    }
    if (const auto it = _routes.find(routeKey(request.method, request.path().toUtf8()));
        it != _routes.end()) {
        return it->second;
    }
    if (_default) {
        return _default;
    }
    return [](const StandinRequest&) { return StandinAnswer::text(404, {}, {}); };
}

void ServiceStandin::_send(QTcpSocket* socket, const StandinRequest& request,
                           const StandinAnswer& answer, bool close)
{
    // A raw answer ignores status, headers and delay framing.
    if (!answer.raw.isEmpty()) {
        socket->write(answer.raw);
        socket->disconnectFromHost();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                     reasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) {
        out += name + ": " + value + "\r\n";
    }
    const bool noBody = hasNoBody(answer.status, request.method);
    if (answer.endless && !noBody) {
        _sendEndless(socket, out + "Connection: close\r\n\r\n", answer);
        return;
    }
    // HEAD reports the length its body would have; 1xx, 204 and 304 get no Content-Length.
    if (!noBody || request.method == "HEAD") {
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    }
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!noBody && answer.cutAfter >= 0) {
        socket->write(out + answer.body.left(answer.cutAfter));
        // The reset once what was written has left, as a connection broken on its way does.
        QTimer::singleShot(100, socket, [socket] { socket->abort(); });
        return;
    }
    const auto state = _connections.find(socket);
    // Paced sending applies only when the body is longer than one chunk. For example, a 10-byte
    // body with chunkBytes 4 goes out as 4 bytes with the head, then 4, then 2 on each tick, since
    // mid() clamps at the end.
    if (!noBody && answer.chunkBytes > 0 && answer.body.size() > answer.chunkBytes &&
        state != _connections.end()) {
        // Later requests on this connection wait until the whole body has gone.
        state->second->answering = true;
        socket->write(out + answer.body.left(answer.chunkBytes));
        // Parented to the socket, so the timer goes away with the connection.
        auto* timer = new QTimer(socket);
        timer->setInterval(answer.chunkInterval);
        connect(timer, &QTimer::timeout, this,
                [this, socket, timer, body = answer.body, step = answer.chunkBytes, close,
                 sent = answer.chunkBytes]() mutable {
                    socket->write(body.mid(sent, step));
                    sent += step;
                    if (sent < body.size()) {
                        return;
                    }
                    timer->deleteLater();
                    if (close) {
                        socket->disconnectFromHost();
                        return;
                    }
                    // Resumes parsing only if the connection still exists.
                    if (const auto found = _connections.find(socket); found != _connections.end()) {
                        found->second->answering = false;
                        _process(socket);
                    }
                });
        timer->start();
        return;
    }
    if (!noBody) {
        out += answer.body;
    }
    socket->write(out);
    if (close) {
        socket->disconnectFromHost();
    }
}

void ServiceStandin::_sendEndless(QTcpSocket* socket, const QByteArray& head,
                                  const StandinAnswer& answer)
{
    // Later requests on this connection never get an answer; the body ends only when the
    // client goes away or the server stops.
    if (const auto state = _connections.find(socket); state != _connections.end()) {
        state->second->answering = true;
    }
    // An empty piece becomes a single 'x', so the modulo below never divides by zero.
    const QByteArray piece = answer.body.isEmpty() ? QByteArray(1, 'x') : answer.body;
    // Without chunkBytes, each tick writes one whole piece.
    const qsizetype step = answer.chunkBytes > 0 ? answer.chunkBytes : piece.size();
    socket->write(head);
    auto* timer = new QTimer(socket);
    timer->setInterval(answer.chunkInterval);
    connect(timer, &QTimer::timeout, socket, [socket, piece, step, offset = qsizetype(0)]() mutable {
        // Only as fast as the client reads, so the stand-in's own buffer stays small.
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 256 * 1024) {
            return;
        }
        QByteArray out;
        // Cycles through piece until step bytes are built. For example, piece "abc" with step 5
        // writes "abcab" and leaves offset 2, so the next tick starts with "c".
        while (out.size() < step) {
            const qsizetype take = std::min(step - out.size(), piece.size() - offset);
            out += piece.mid(offset, take);
            offset = (offset + take) % piece.size();
        }
        socket->write(out);
    });
    timer->start();
}

// A non-object override counts as empty, and extraCaCertificates is always set to the test CA. A
// parse failure is returned unchanged. If installing the certificates fails, the previous
// deployment is restored and the error comes back with no config.
DeploymentConfig::Result installStandinDeployment(const ordered_json& override)
{
    ordered_json document = override.is_object() ? override : ordered_json::object();
    document["extraCaCertificates"] = ServiceStandin::testCaPath().toStdString();
    const std::string text = document.dump();
    auto result = DeploymentConfig::parse(QByteArray(text.data(), qsizetype(text.size())), QString());
    if (!result.config) {
        return result;
    }
    const DeploymentConfig previous = AppConfig::deployment();
    AppConfig::setDeployment(*result.config);
    if (const QString error = installDeploymentCertificates(); !error.isEmpty()) {
        AppConfig::setDeployment(previous);
        return {std::nullopt, error};
    }
    return result;
}
