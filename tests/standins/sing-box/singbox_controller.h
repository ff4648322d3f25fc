#pragma once

#include <string>

#include <QHash>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace standin {

/// The part of sing-box's management API that the client uses: DELETE /connections/ (also
/// without the slash) answers 204; GET / and GET /connections answer as sing-box does. With
/// a secret every request needs "Authorization: Bearer SECRET", otherwise 401. Each request
/// is appended to REQUEST_LOG (when set) as one JSON line: method, path, authorization,
/// contentType, status.
class Controller : public QObject {
public:
    Controller(std::string secret, QString requestLog);

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return _server.errorString(); }

private:
    void onReadyRead(QTcpSocket* socket);
    void record(const QByteArray& method, const QByteArray& path,
                const QHash<QByteArray, QByteArray>& headers, int status) const;

    std::string _secret;
    QString _requestLog;
    QTcpServer _server;
    QHash<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace standin
