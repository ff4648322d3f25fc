#include "singbox_controller.h"

#include <QFile>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

namespace standin {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Method Not Allowed";
    }
}

QByteArray response(int status, const QByteArray& contentType, const QByteArray& body)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) +
                      "\r\n";
    if (!contentType.isEmpty()) {
        text += "Content-Type: " + contentType + "\r\n";
    }
    if (status != 204) {
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return text + "\r\n" + (status == 204 ? QByteArray() : body);
}

}  // namespace

Controller::Controller(std::string secret, QString requestLog)
    : _secret(std::move(secret)), _requestLog(std::move(requestLog))
{
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                _buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

bool Controller::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

void Controller::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    // Several requests may arrive on one kept-alive connection.
    while (true) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                headers.insert(lines[i].left(colon).trimmed().toLower(),
                               lines[i].mid(colon + 1).trimmed());
            }
        }
        const qsizetype bodyLength = headers.value("content-length", "0").toLongLong();
        if (buffer.size() < headerEnd + 4 + bodyLength) {
            return;
        }
        buffer.remove(0, headerEnd + 4 + bodyLength);

        if (requestLine.size() != 3) {
            socket->write(response(400, "text/plain", "bad request"));
            socket->disconnectFromHost();
            return;
        }
        const QByteArray method = requestLine[0];
        const QByteArray path = requestLine[1];

        int status = 404;
        QByteArray contentType = "text/plain; charset=utf-8";
        QByteArray body = "404 page not found\n";
        const QByteArray authorization = headers.value("authorization");
        if (!_secret.empty() && authorization != "Bearer " + QByteArray::fromStdString(_secret)) {
            status = 401;
            contentType = "application/json";
            body = "{\"message\":\"Unauthorized\"}\n";
        } else if (path == "/" && method == "GET") {
            status = 200;
            contentType = "application/json";
            body = "{\"hello\":\"clash\"}\n";
        } else if (path == "/connections" || path == "/connections/") {
            if (method == "DELETE") {
                status = 204;
                contentType.clear();
                body.clear();
            } else if (method == "GET") {
                status = 200;
                contentType = "application/json";
                body = "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":[]}\n";
            } else {
                status = 405;
                body.clear();
            }
        }
        record(method, path, headers, status);
        socket->write(response(status, contentType, body));
        if (headers.value("connection").toLower() == "close") {
            socket->disconnectFromHost();
            return;
        }
    }
}

void Controller::record(const QByteArray& method, const QByteArray& path,
                        const QHash<QByteArray, QByteArray>& headers, int status) const
{
    if (_requestLog.isEmpty()) {
        return;
    }
    nlohmann::ordered_json entry;
    entry["method"] = method.toStdString();
    entry["path"] = path.toStdString();
    entry["authorization"] = headers.contains("authorization")
                                 ? nlohmann::ordered_json(headers.value("authorization").toStdString())
                                 : nlohmann::ordered_json();
    entry["contentType"] = headers.contains("content-type")
                               ? nlohmann::ordered_json(headers.value("content-type").toStdString())
                               : nlohmann::ordered_json();
    entry["status"] = status;
    QFile file(_requestLog);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(QByteArray::fromStdString(entry.dump()) + "\n");
    }
}

}  // namespace standin
