#include "single_instance.h"

#include <memory>

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>

#include "channels.h"

namespace {

constexpr int probeLimitMs = 1000;
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");

} // namespace

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), _serverName(std::move(serverName))
{
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            // The second copy writes its request and hangs up at once: the request may be
            // buffered already, arrive later, or arrive together with the hang-up.
            auto request = std::make_shared<QByteArray>();
            const auto read = [this, socket, request] {
                request->append(socket->readAll());
                if (request->contains(raiseRequest)) {
                    request->clear();
                    emit activationRequested();
                }
            };
            connect(socket, &QLocalSocket::readyRead, this, read);
            connect(socket, &QLocalSocket::disconnected, this, [socket, read] {
                read();
                socket->deleteLater();
            });
            read();
        }
    });
}

QString SingleInstance::defaultServerName()
{
    const QString profile = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QByteArray digest =
        QCryptographicHash::hash(profile.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    QString user = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    user.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")));
    return QStringLiteral("korva-vpn-") + user + QLatin1Char('-') + QString::fromLatin1(digest);
}

bool SingleInstance::askRunningCopy()
{
    QLocalSocket socket;
    socket.connectToServer(_serverName);
    if (!socket.waitForConnected(probeLimitMs)) {
        return false;
    }
    socket.write(raiseRequest);
    socket.waitForBytesWritten(probeLimitMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::start()
{
    if (askRunningCopy()) {
        return false;
    }
    // Nobody answers: no copy runs, or a crashed one left its socket behind. With access
    // options Qt binds in a private folder and moves the socket into place, replacing a
    // stale one.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(_serverName)) {
        QLocalServer::removeServer(_serverName);
        if (!_server.listen(_serverName)) {
            KORVA_CONSOLE() << "Single instance socket error:" << _server.errorString();
        }
    }
    return true;
}
