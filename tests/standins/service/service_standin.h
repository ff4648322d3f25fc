#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <nlohmann/json.hpp>

#include "deployment.h"

class QTcpServer;
class QTcpSocket;

/// One scripted answer of the service stand-in.
struct StandinAnswer {
    int status = 200;
    /// Response headers sent as given, in order. The server adds "Content-Length" and
    /// "Connection" itself.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    /// Time between the arrival of the whole request and the answer.
    std::chrono::milliseconds delay{0};
    /// When positive, the body goes out in pieces of this many bytes, one every
    /// CHUNK_INTERVAL (a slow download whose progress can be watched).
    qsizetype chunkBytes = 0;
    std::chrono::milliseconds chunkInterval{0};
    /// A body that never ends: no "Content-Length", and BODY repeated for as long as the
    /// client reads (chunkBytes and chunkInterval, when set, pace it). The connection closes.
    bool endless = false;
    /// When not empty, these bytes go out instead of any HTTP answer and the connection
    /// closes: a peer that does not speak HTTP.
    QByteArray raw;
    /// When not negative, the headers promise the whole body but only its first CUT_AFTER
    /// bytes go out before the connection is reset: an answer cut off on its way.
    qsizetype cutAfter = -1;

    /// A body that never ends, made of PIECE repeated (see endless).
    static StandinAnswer endlessBody(QByteArray piece = QByteArray(64 * 1024, 'x'));
    /// Bytes that are no HTTP answer at all (see raw).
    static StandinAnswer notHttp(QByteArray bytes);
    /// A connection that is accepted and the request read, but never answered.
    static StandinAnswer silence();

    /// STATUS with BODY as compact JSON text and "Content-Type: application/json".
    static StandinAnswer json(int status, const nlohmann::ordered_json& body,
                              std::chrono::milliseconds delay = {});
    /// 200 with BODY promised whole but cut off after CUT_AFTER bytes (see cutAfter).
    static StandinAnswer cutOff(QByteArray body, qsizetype cutAfter);
    /// STATUS with BODY as given and CONTENT_TYPE (no such header when empty).
    static StandinAnswer text(int status, QByteArray body,
                              QByteArray contentType = QByteArrayLiteral("text/plain"),
                              std::chrono::milliseconds delay = {});
};

/// One request as the stand-in received it.
struct StandinRequest {
    QByteArray method;
    QByteArray target;  // path with query, exactly as sent
    QList<QPair<QByteArray, QByteArray>> headers;  // names as sent, in order
    QByteArray body;
    std::chrono::steady_clock::time_point receivedAt;  // when the whole request had arrived

    /// The target without its query.
    QString path() const;
    /// The first value of header NAME (case-insensitive), or an empty array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    /// The exact names under which header NAME (case-insensitive) was sent.
    QList<QByteArray> headerNames(const QByteArray& name) const;
};

/// An in-process HTTPS/1.1 server on a loopback address, standing in for the service API
/// mirrors, the admin API, subscription mirrors and update servers in tests.
///
/// It presents tests/support/certs/service-leaf.pem (names localhost and 127.0.0.1 to
/// 127.0.0.30, signed by the test CA), so clients verify it normally once the test CA is
/// trusted (installStandinDeployment() does that). Answers are scripted per method and path;
/// every request is recorded. Bodies must come with Content-Length; chunked requests get
/// 411. Everything runs on the thread that owns the object.
///
///     ServiceStandin primary(QHostAddress("127.0.0.2"));
///     QVERIFY(primary.start());
///     primary.setAnswer("POST", "/api/get_allowed_sni/",
///                       StandinAnswer::json(200, {{"snis", {"a.example"}}}));
///     ... run the client ...
///     QCOMPARE(primary.requests().size(), 1);
class ServiceStandin : public QObject {
    Q_OBJECT

public:
    using Responder = std::function<StandinAnswer(const StandinRequest&)>;

    /// A server for ADDRESS (loopback only) and PORT (0 picks a free one at start()).
    explicit ServiceStandin(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
                            quint16 port = 0, QObject* parent = nullptr);
    ~ServiceStandin() override;

    /// Serves CERTIFICATE_PATH with the EC key KEY_PATH (PEM files) instead of the test
    /// certificate; takes effect at the next start().
    void setCertificate(const QString& certificatePath, const QString& keyPath);
    /// Serves plain HTTP instead of HTTPS (the connectivity check); before start().
    void setPlainHttp(bool plain) { _plain = plain; }

    /// Starts listening; false (see errorString()) when that fails. After stop(), start()
    /// listens again on the same port.
    bool start();
    /// Stops listening and drops every open connection, so later requests are refused.
    /// port() keeps its value, so URLs made before still point here.
    void stop();
    bool isListening() const;
    QString errorString() const;

    QHostAddress address() const { return _address; }
    quint16 port() const { return _port; }
    /// "https://ADDRESS:PORT" ("http://" when plain), no trailing slash.
    QString baseUrl() const;
    /// baseUrl() followed by PATH (which starts with "/").
    QString url(const QString& path) const;

    /// Answers METHOD (e.g. "POST") on PATH with ANSWER. PATH may carry a query: a route
    /// with the request's whole target wins over one with its path alone.
    void setAnswer(const QByteArray& method, const QString& path, StandinAnswer answer);
    /// Like setAnswer(), but RESPONDER makes the answer from the request each time.
    void setResponder(const QByteArray& method, const QString& path, Responder responder);
    /// The answer when no route matches; until set, 404 with an empty body.
    void setDefaultAnswer(StandinAnswer answer);
    /// Forgets every route and the default answer.
    void clearAnswers();

    /// Every request received since start or clearRequests(), in order of arrival.
    QList<StandinRequest> requests() const { return _requests; }
    /// The requests whose path (without query) is PATH.
    QList<StandinRequest> requests(const QString& path) const;
    void clearRequests() { _requests.clear(); }

    /// Absolute paths of the test CA certificate, the server's certificate and its key.
    static QString testCaPath();
    static QString certificatePath();
    static QString keyPath();

signals:
    /// Emitted when a whole request has arrived, before it is answered.
    void requestReceived(const StandinRequest& request);

private:
    struct Connection;

    void _accept();
    void _process(QTcpSocket* socket);
    Responder _route(const StandinRequest& request) const;
    void _send(QTcpSocket* socket, const StandinRequest& request, const StandinAnswer& answer,
               bool close);
    void _sendEndless(QTcpSocket* socket, const QByteArray& head, const StandinAnswer& answer);

    QHostAddress _address;
    quint16 _port;
    QString _certificatePath;
    QString _keyPath;
    bool _plain = false;
    std::unique_ptr<QTcpServer> _server;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> _connections;
    std::map<QByteArray, Responder> _routes;  // "METHOD target"
    Responder _default;
    QList<StandinRequest> _requests;
    QString _error;
};

/// Makes the deployment of a test: the production document with OVERRIDE merged in (e.g.
/// {"apiBaseUrls": [...]} pointing at stand-ins) and "extraCaCertificates" naming the test
/// CA; installs it with AppConfig::setDeployment() and trusts the test CA for every TLS
/// connection of the process (installDeploymentCertificates()). TLS verification stays on.
/// On failure the result's error says why and nothing is installed.
DeploymentConfig::Result installStandinDeployment(const nlohmann::ordered_json& override);
