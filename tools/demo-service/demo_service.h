#pragma once

#include <memory>
#include <vector>

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "demo_catalog.h"

class ServiceStandin;
struct StandinRequest;
struct StandinAnswer;

namespace demo {

struct DemoOptions {
    /// Where the CA, the keys, the installer and the control files live (made when missing).
    QString folder;
    /// Where deployment.json is written; FOLDER/deployment.json when empty.
    QString deploymentPath;
    /// One port for every server (the subscription mirrors must share it); 0: a free one.
    quint16 port = 0;
    /// What "/app_version/check" reports unless FOLDER/version-mode names another mode.
    VersionMode versionMode = VersionMode::none;
    /// "/get_qr_connect/" answers 425 this many times after registration, then the key.
    int qrPolls = 3;
    /// The Windows installer the update servers offer, signed by the demo's publisher when
    /// the service starts; empty: a small stand-in program with 1 MiB of filler.
    QString installerPath;
    /// Print a line for every request that arrives (address, method and target).
    bool printRequests = false;
};

/// Every peer the client talks to, on loopback addresses 127.0.0.x over HTTPS with a CA of
/// its own: the three service API mirrors, the admin API, the subscription server and its
/// ten mirrors, the update servers, and the plain-HTTP connectivity check.
class DemoService : public QObject {
    Q_OBJECT

public:
    explicit DemoService(DemoOptions options, QObject* parent = nullptr);
    ~DemoService() override;

    /// Makes or reuses the certificates and the signed installer, starts every server and
    /// writes deployment.json. False with error() when something fails.
    bool start();
    void stop();
    QString error() const { return _error; }

    /// Lines that say what is served where.
    QStringList description() const;
    QString deploymentPath() const;
    QString caPath() const;
    quint16 port() const { return _port; }
    /// The URL of the demo subscription (own domain: fetched through the mirrors).
    QString subscriptionUrl() const;
    /// The same subscription straight from the subscription server (a foreign URL).
    QString directSubscriptionUrl() const;
    /// The version mode in force now (the control file wins over the option).
    VersionMode versionMode() const;

    // Loopback addresses of the servers.
    static QString apiAddress(int mirror) { return QStringLiteral("127.0.0.%1").arg(2 + mirror); }
    static QString adminAddress() { return QStringLiteral("127.0.0.5"); }
    static QString reserveUpdateAddress() { return QStringLiteral("127.0.0.6"); }
    static QString connectivityAddress() { return QStringLiteral("127.0.0.8"); }
    static QString sftpAddress() { return QStringLiteral("127.0.0.9"); }
    static QString subscriptionAddress() { return QStringLiteral("127.0.0.10"); }
    static QString mirrorAddress(int index) { return QStringLiteral("127.0.0.%1").arg(11 + index); }

private:
    bool _prepareFiles();
    bool _startServers();
    bool _startAll();
    bool _writeDeployment();
    ServiceStandin* _server(const QString& address, bool plain = false);
    StandinAnswer _qr(const StandinRequest& request, int mirror, bool poll);
    StandinAnswer _versionCheck(const StandinRequest& request);
    bool _adminSecretOk(const StandinRequest& request) const;
    QString _base(const QString& address) const;

    DemoOptions _options;
    quint16 _port = 0;
    QString _error;
    QString _serverCertificate;
    QString _serverKey;
    QByteArray _installer;
    QString _serviceSecret;
    QString _qrSecret;
    QString _adminSecret;
    QMap<QString, int> _qrPollsLeft;  // "qr_sec/mirror": 425 answers still to give
    std::vector<std::unique_ptr<ServiceStandin>> _servers;
};

}  // namespace demo
