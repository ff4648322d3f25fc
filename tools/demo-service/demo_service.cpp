#include "demo_service.h"

#include <algorithm>
#include <cstdio>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>

#include "code_signing.h"
#include "deployment.h"
#include "service_standin.h"
#include "test_pe.h"

using nlohmann::ordered_json;

namespace demo {

namespace {

constexpr int caValidDays = 825;
const QString subscriptionPath = QStringLiteral("/sub/korva-demo");
const QString subscriptionHost = QStringLiteral("sub.") + allowedDomain();

const char* serverExtensions =
    "[korva_server]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

QString randomText(int length, const QString& alphabet)
{
    QString text;
    for (int i = 0; i < length; ++i) {
        text += alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size())));
    }
    return text;
}

const QString alphanumeric =
    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");

// True when the PEM certificate at PATH exists and is valid for at least one more day.
bool certificateFresh(const QString& path)
{
    const auto certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    return !certificates.isEmpty() &&
           certificates.first().expiryDate() > QDateTime::currentDateTimeUtc().addDays(1);
}

QString runTool(const QString& folder, const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return program + ": " + QString::fromUtf8(process.readAllStandardError()).trimmed() +
               process.errorString();
    }
    return QString();
}

std::optional<ordered_json> jsonBody(const StandinRequest& request)
{
    const ordered_json body = ordered_json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return std::nullopt;
    }
    return body;
}

QString stringMember(const ordered_json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

StandinAnswer refusal(int status, const char* detail)
{
    return StandinAnswer::json(status, {{"detail", detail}});
}

}  // namespace

DemoService::DemoService(DemoOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options))
{
    if (_options.deploymentPath.isEmpty()) {
        _options.deploymentPath = QDir(_options.folder).filePath(QStringLiteral("deployment.json"));
    }
}

DemoService::~DemoService()
{
    stop();
}

QString DemoService::deploymentPath() const
{
    return QFileInfo(_options.deploymentPath).absoluteFilePath();
}

QString DemoService::caPath() const
{
    return QDir(_options.folder).absoluteFilePath(QStringLiteral("ca/ca.pem"));
}

QString DemoService::_base(const QString& address) const
{
    return QStringLiteral("https://%1:%2").arg(address).arg(_port);
}

QString DemoService::subscriptionUrl() const
{
    return QStringLiteral("https://%1:%2%3").arg(subscriptionHost).arg(_port).arg(subscriptionPath);
}

QString DemoService::directSubscriptionUrl() const
{
    return _base(subscriptionAddress()) + subscriptionPath;
}

VersionMode DemoService::versionMode() const
{
    QFile control(QDir(_options.folder).filePath(QStringLiteral("version-mode")));
    VersionMode mode = _options.versionMode;
    if (control.open(QIODevice::ReadOnly)) {
        parseVersionMode(QString::fromUtf8(control.readAll()), &mode);
    }
    return mode;
}

bool DemoService::start()
{
    stop();
    return _prepareFiles() && _startServers() && _writeDeployment();
}

void DemoService::stop()
{
    _servers.clear();
}

bool DemoService::_prepareFiles()
{
    const QString caFolder = QDir(_options.folder).absoluteFilePath(QStringLiteral("ca"));
    // A CA about to expire is made again, with everything it signed.
    if (QFile::exists(caPath()) && !certificateFresh(caPath())) {
        QDir(caFolder).removeRecursively();
    }
    const auto production = DeploymentConfig::parse("{}", QString());
    if (!production.config) {
        _error = QStringLiteral("the built-in deployment is unusable: ") + production.error;
        return false;
    }
    TestCodeSigning signing(production.config->updatePublisher, caFolder, caValidDays);
    if (!signing.error().isEmpty()) {
        _error = QStringLiteral("cannot make the demo CA: ") + signing.error();
        return false;
    }

    _serverCertificate = QDir(caFolder).filePath(QStringLiteral("server.pem"));
    _serverKey = QDir(caFolder).filePath(QStringLiteral("server.key"));
    if (!certificateFresh(_serverCertificate) || !QFile::exists(_serverKey)) {
        QString extensions = QString::fromLatin1(serverExtensions) + "subjectAltName = DNS:localhost";
        for (int host = 1; host <= 30; ++host) {
            extensions += QStringLiteral(", IP:127.0.0.%1").arg(host);
        }
        QFile file(QDir(caFolder).filePath(QStringLiteral("server.ext")));
        if (!file.open(QIODevice::WriteOnly) || file.write(extensions.toLatin1() + '\n') < 0) {
            _error = QStringLiteral("cannot write ") + file.fileName();
            return false;
        }
        file.close();
        QString failure = runTool(caFolder, "openssl",
                                  {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                                   "/O=Korva demo/CN=Korva demo services"});
        if (failure.isEmpty()) {
            failure = runTool(caFolder, "openssl",
                              {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                               "ca.key", "-CAcreateserial", "-days",
                               QString::number(caValidDays - 1), "-extfile", "server.ext",
                               "-extensions", "korva_server", "-out", "server.pem"});
        }
        if (!failure.isEmpty()) {
            _error = QStringLiteral("cannot make the server certificate: ") + failure;
            return false;
        }
    }
    // Private keys are for this user only.
    for (const QString& name : QDir(caFolder).entryList({QStringLiteral("*.key")}, QDir::Files)) {
        QFile::setPermissions(QDir(caFolder).filePath(name),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // The installer, signed by the publisher: the one given, or a small Windows program with
    // 1 MiB of filler whose version resource names the version the demo offers, 1.5.0.
    QByteArray unsignedInstaller =
        minimalPeFile("Korva VPN demo installer", 1024 * 1024, versionResource(1, 5, 0));
    if (!_options.installerPath.isEmpty()) {
        QFile given(_options.installerPath);
        if (!given.open(QIODevice::ReadOnly)) {
            _error = QStringLiteral("cannot read the installer %1: %2")
                         .arg(_options.installerPath, given.errorString());
            return false;
        }
        unsignedInstaller = given.readAll();
    }
    _installer = signing.sign(unsignedInstaller, TestCodeSigning::Signer::publisher);
    if (_installer.isEmpty()) {
        _error = QStringLiteral("cannot sign the demo installer: ") + signing.error();
        return false;
    }

    // Secrets of this run only; the client reads them from deployment.json.
    _serviceSecret = randomText(24, alphanumeric);
    _qrSecret = randomText(128, QStringLiteral("0123456789abcdef"));
    _adminSecret = randomText(40, alphanumeric);
    return true;
}

ServiceStandin* DemoService::_server(const QString& address, bool plain)
{
    auto server = std::make_unique<ServiceStandin>(QHostAddress(address), _port);
    server->setCertificate(_serverCertificate, _serverKey);
    server->setPlainHttp(plain);
    if (!server->start()) {
        _error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address)
                     .arg(_port)
                     .arg(server->errorString());
        return nullptr;
    }
    _port = server->port();  // the first server picks it when none was asked for
    if (_options.printRequests) {
        connect(server.get(), &ServiceStandin::requestReceived, this,
                [address](const StandinRequest& request) {
                    std::printf("request: %s %s %s\n", qPrintable(address), request.method.constData(),
                                request.target.left(120).constData());
                    std::fflush(stdout);
                });
    }
    _servers.push_back(std::move(server));
    return _servers.back().get();
}

bool DemoService::_startServers()
{
    // Every server shares one port (the subscription mirrors keep the URL's port); a port
    // taken on one of the addresses means another try with a new one.
    for (int attempt = 0; attempt < (_options.port ? 1 : 5); ++attempt) {
        _servers.clear();
        _port = _options.port;
        if (_startAll()) {
            _error.clear();
            return true;
        }
    }
    _servers.clear();
    return false;
}

bool DemoService::_startAll()
{
    for (int mirror = 0; mirror < 3; ++mirror) {
        ServiceStandin* api = _server(apiAddress(mirror));
        if (!api) {
            return false;
        }
        api->setResponder("POST", "/api/get_allowed_sni/", [this](const StandinRequest& r) {
            const auto body = jsonBody(r);
            if (!body || stringMember(*body, "secret_code") != _serviceSecret) {
                return refusal(403, "bad secret_code");
            }
            return StandinAnswer::json(200, {{"snis",
                                              {"www.sni." + allowedDomain().toStdString(),
                                               "cdn." + allowedDomain().toStdString()}}});
        });
        api->setResponder("POST", "/api/get_allowed_domain/", [this](const StandinRequest& r) {
            const auto body = jsonBody(r);
            if (!body || stringMember(*body, "secret_code") != _serviceSecret) {
                return refusal(403, "bad secret_code");
            }
            return StandinAnswer::json(200, {{"domains", {allowedDomain().toStdString()}}});
        });
        api->setResponder("POST", "/api/new_qr_connect/", [this, mirror](const StandinRequest& r) {
            return _qr(r, mirror, false);
        });
        api->setResponder("POST", "/api/get_qr_connect/", [this, mirror](const StandinRequest& r) {
            return _qr(r, mirror, true);
        });
    }

    ServiceStandin* admin = _server(adminAddress());
    if (!admin) {
        return false;
    }
    admin->setResponder("POST", "/api/app_version/check",
                        [this](const StandinRequest& r) { return _versionCheck(r); });
    admin->setResponder("GET", "/api/app_links", [this](const StandinRequest& r) {
        if (!_adminSecretOk(r)) {
            return refusal(403, "bad X-App-Secret");
        }
        return StandinAnswer::json(200, linksAnswer());
    });
    // The offered URLs point at the admin host, which does not have the files (404): the
    // client falls back to the reserve server, which does.

    ServiceStandin* reserve = _server(reserveUpdateAddress());
    if (!reserve) {
        return false;
    }
    for (const QString& name : versionModeNames()) {
        VersionMode mode = VersionMode::none;
        parseVersionMode(name, &mode);
        const QString file = offeredInstallerName(mode);
        if (!file.isEmpty()) {
            // About two seconds for the whole file, so the dialog's progress can be seen.
            StandinAnswer answer = StandinAnswer::text(200, _installer, "application/octet-stream");
            answer.chunkBytes = std::max<qsizetype>(64 * 1024, _installer.size() / 20);
            answer.chunkInterval = std::chrono::milliseconds(100);
            reserve->setAnswer("GET", "/" + file, answer);
        }
    }

    ServiceStandin* check = _server(connectivityAddress(), true);
    if (!check) {
        return false;
    }
    check->setAnswer("GET", "/generate_204", StandinAnswer::text(204, {}, {}));

    const StandinAnswer subscription =
        StandinAnswer::text(200, subscriptionBody(), "text/plain; charset=utf-8");
    ServiceStandin* origin = _server(subscriptionAddress());
    if (!origin) {
        return false;
    }
    origin->setAnswer("GET", subscriptionPath, subscription);
    for (int mirror = 0; mirror < 10; ++mirror) {
        ServiceStandin* server = _server(mirrorAddress(mirror));
        if (!server) {
            return false;
        }
        server->setAnswer("GET", subscriptionPath, subscription);
    }
    return true;
}

StandinAnswer DemoService::_qr(const StandinRequest& request, int mirror, bool poll)
{
    const auto body = jsonBody(request);
    if (!body || stringMember(*body, "secret_code") != _qrSecret) {
        return refusal(403, "bad secret_code");
    }
    static const QRegularExpression secretForm(QStringLiteral("^[0-9a-f]{128}$"));
    const QString qrSec = stringMember(*body, "qr_sec");
    if (!secretForm.match(qrSec).hasMatch()) {
        return refusal(400, "qr_sec must be 128 lowercase hexadecimal characters");
    }
    // The client asks all three mirrors at once, so each mirror counts its own polls.
    const QString key = qrSec + '/' + QString::number(mirror);
    if (!poll) {
        if (!_qrPollsLeft.contains(key)) {
            _qrPollsLeft.insert(key, _options.qrPolls);
        }
        return StandinAnswer::json(200, {{"status", "registered"}});
    }
    const auto it = _qrPollsLeft.find(key);
    if (it == _qrPollsLeft.end()) {
        return refusal(404, "unknown qr_sec");
    }
    if (*it > 0) {
        --*it;
        return refusal(425, "waiting for the other device");
    }
    return StandinAnswer::json(200, {{"key_value", subscriptionUrl().toStdString()},
                                     {"key_name", qrKeyName().toStdString()}});
}

bool DemoService::_adminSecretOk(const StandinRequest& request) const
{
    return request.header("X-App-Secret") == _adminSecret.toUtf8();
}

StandinAnswer DemoService::_versionCheck(const StandinRequest& request)
{
    if (!_adminSecretOk(request)) {
        return refusal(403, "bad X-App-Secret");
    }
    const auto body = jsonBody(request);
    if (!body || stringMember(*body, "os").isEmpty() || stringMember(*body, "version").isEmpty() ||
        stringMember(*body, "lang").isEmpty()) {
        return refusal(400, "os, version and lang are required");
    }
    return StandinAnswer::json(
        200, versionAnswer(versionMode(), _base(adminAddress()) + QStringLiteral("/download/")));
}

bool DemoService::_writeDeployment()
{
    ordered_json mirrors = ordered_json::array();
    for (int mirror = 0; mirror < 10; ++mirror) {
        mirrors.push_back(mirrorAddress(mirror).toStdString());
    }
    const auto url = [this](const QString& address, const char* path) {
        return (_base(address) + QString::fromLatin1(path)).toStdString();
    };
    const ordered_json document = {
        {"apiBaseUrls", {url(apiAddress(0), "/api/"), url(apiAddress(1), "/api/"),
                         url(apiAddress(2), "/api/")}},
        {"serviceSecretCode", _serviceSecret.toStdString()},
        {"qrSecretCode", _qrSecret.toStdString()},
        {"adminApiBaseUrl", url(adminAddress(), "/api")},
        {"adminApiSecret", _adminSecret.toStdString()},
        {"connectivityCheckUrl",
         QStringLiteral("http://%1:%2/generate_204").arg(connectivityAddress()).arg(_port).toStdString()},
        {"subscriptionMirrorHosts", mirrors},
        {"updateReserveBaseUrl", url(reserveUpdateAddress(), "/")},
        // Nothing listens there: the last update source fails at once instead of waiting.
        {"updateSftpHost", sftpAddress().toStdString()},
        {"updateSftpPort", _port},
        {"extraCaCertificates", caPath().toStdString()}};
    const std::string text = document.dump(2);
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    const auto checked = DeploymentConfig::parse(bytes, QFileInfo(deploymentPath()).absolutePath());
    if (!checked.config) {
        _error = QStringLiteral("the demo deployment is refused: ") + checked.error;
        return false;
    }
    QDir().mkpath(QFileInfo(deploymentPath()).absolutePath());
    QSaveFile file(deploymentPath());
    // It holds this run's secrets: owner only.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes + '\n') < 0 ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        _error = QStringLiteral("cannot write ") + deploymentPath();
        return false;
    }
    return true;
}

QStringList DemoService::description() const
{
    const auto base = [this](const QString& address) { return _base(address); };
    QStringList mirrors;
    for (int mirror = 0; mirror < 10; ++mirror) {
        mirrors.append(mirrorAddress(mirror));
    }
    return {
        QStringLiteral("service API mirrors:   %1/api/  %2/api/  %3/api/")
            .arg(base(apiAddress(0)), base(apiAddress(1)), base(apiAddress(2))),
        QStringLiteral("  get_allowed_sni, get_allowed_domain (\"%1\"), new_qr_connect, "
                       "get_qr_connect (the key after %2 polls)")
            .arg(allowedDomain())
            .arg(_options.qrPolls),
        QStringLiteral("admin API:             %1/api  app_version/check (mode \"%2\"), app_links")
            .arg(base(adminAddress()), versionModeNames().at(int(versionMode()))),
        QStringLiteral("reserve update server: %1/  signed installers (%2 bytes)")
            .arg(base(reserveUpdateAddress()))
            .arg(_installer.size()),
        QStringLiteral("internet check:        http://%1:%2/generate_204")
            .arg(connectivityAddress())
            .arg(_port),
        QStringLiteral("subscription:          %1 (through the mirrors)").arg(subscriptionUrl()),
        QStringLiteral("                       %1 (direct, a foreign URL)").arg(directSubscriptionUrl()),
        QStringLiteral("subscription mirrors:  %1 (port %2)").arg(mirrors.join(' ')).arg(_port),
        QStringLiteral("CA certificate:        %1").arg(caPath()),
        QStringLiteral("deployment:            %1").arg(deploymentPath()),
    };
}

}  // namespace demo
