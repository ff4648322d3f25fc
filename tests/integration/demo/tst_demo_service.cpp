#include <csignal>
#include <memory>
#include <set>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "admin_api.h"
#include "allowed_domains.h"
#include "api.h"
#include "app_config.h"
#include "app_version_provider.h"
#include "connection_provider.h"
#include "deployment.h"
#include "installer_signature.h"
#include "links_provider.h"
#include "preferences.h"
#include "run_task.h"
#include "tls.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

// The demo service program, started as the demo starts it, and asked by the client's own
// request code: the service API mirrors, the admin API, the subscription and its mirrors,
// the reserve update server and the connectivity check.
class TestDemoService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _service;
    QByteArray _output;
    DeploymentConfig _deployment;

    QString folder() const { return _dir.filePath(QStringLiteral("demo")); }

    // Starts the program with ARGUMENTS and waits until it says it is ready.
    bool startService(const QStringList& arguments = {})
    {
        _service = std::make_unique<QProcess>();
        _service->start(QStringLiteral(KORVA_DEMO_SERVICE),
                        QStringList{"--folder", folder(), "--qr-polls", "2"} + arguments);
        _output.clear();
        // The first start makes the CA, keys and certificates with openssl.
        for (int i = 0; i < 600 && !_output.contains("ready"); ++i) {
            if (_service->state() == QProcess::NotRunning) {
                break;
            }
            _service->waitForReadyRead(100);
            _output += _service->readAllStandardOutput();
        }
        if (!_output.contains("ready")) {
            qWarning("%s%s", _output.constData(), _service->readAllStandardError().constData());
            return false;
        }
        QFile file(QDir(folder()).filePath("deployment.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        const auto result = DeploymentConfig::parse(file.readAll(), folder());
        if (!result.config) {
            qWarning("%s", qPrintable(result.error));
            return false;
        }
        _deployment = *result.config;
        AppConfig::setDeployment(_deployment);
        return installDeploymentCertificates().isEmpty();
    }

    void writeControl(const QString& name, const QByteArray& content)
    {
        QFile file(QDir(folder()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static QString qrSecret(char digit) { return QString(128, QLatin1Char(digit)); }

    // GET URL; STATUS gets the HTTP status (-1 without an answer), PIECES the number of
    // times data arrived.
    static QByteArray get(const QUrl& url, int* status, int* pieces = nullptr)
    {
        QNetworkAccessManager client;
        std::unique_ptr<QNetworkReply> reply(client.get(QNetworkRequest(url)));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QSignalSpy progress(reply.get(), &QNetworkReply::readyRead);
        if (!reply->isFinished() && !finished.wait(10000)) {
            *status = -1;
            return {};
        }
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (pieces) {
            *pieces = static_cast<int>(progress.count());
        }
        return reply->readAll();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(startService());
    }

    void cleanupTestCase()
    {
        if (_service && _service->state() != QProcess::NotRunning) {
            _service->kill();
            _service->waitForFinished(5000);
        }
    }

    void writesAUsableDeploymentWithOwnerOnlyPermissions()
    {
        QCOMPARE(_deployment.apiBaseUrls.size(), 3);
        QVERIFY(_deployment.apiBaseUrls[0].startsWith("https://127.0.0.2:"));
        QCOMPARE(_deployment.subscriptionMirrorHosts.size(), 10);
        QCOMPARE(_deployment.extraCaCertificates, QDir(folder()).filePath("ca/ca.pem"));
        const auto permissions = QFile(QDir(folder()).filePath("deployment.json")).permissions();
        QVERIFY(!(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
        const auto keyPermissions = QFile(QDir(folder()).filePath("ca/ca.key")).permissions();
        QVERIFY(!(keyPermissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
        // Each run has secrets of its own, never the built-in ones.
        const auto production = DeploymentConfig::parse("{}", QString());
        QVERIFY(production.config);
        QVERIFY(_deployment.adminApiSecret != production.config->adminApiSecret);
        QVERIFY(_deployment.qrSecretCode != production.config->qrSecretCode);
        QVERIFY(_output.contains("subscription mirrors"));
    }

    void allowedSniAndDomains()
    {
        Api api;
        const auto snis = runTask(api.getAllowedSni());
        QVERIFY(snis);
        QCOMPARE(snis->statusCode, 200);
        QVERIFY(snis->data["snis"].is_array() && !snis->data["snis"].empty());
        QCOMPARE(api.mirrorIndex(), 0);

        const auto domains = runTask(Api::getAllowedDomains());
        QVERIFY(domains);
        QCOMPARE(domains->statusCode, 200);
        QVERIFY(domains->data["domains"] == ordered_json::array({"demo.korva.example"}));
    }

    void wrongSecretsAreRefused()
    {
        DeploymentConfig wrong = _deployment;
        wrong.serviceSecretCode = QString(24, QLatin1Char('x'));
        wrong.qrSecretCode = qrSecret('0');
        wrong.adminApiSecret = QString(40, QLatin1Char('y'));
        AppConfig::setDeployment(wrong);
        Api api;
        const auto snis = runTask(api.getAllowedSni());
        const auto qr = runTask(api.newQrConnect(qrSecret('1')));
        const auto links =
            runTask(adminApiRequest("GET", "/app_links", {}, std::chrono::seconds(10)));
        AppConfig::setDeployment(_deployment);
        QVERIFY(snis && qr && links.response);
        QCOMPARE(snis->statusCode, 403);
        QCOMPARE(qr->statusCode, 403);
        QCOMPARE(links.response->statusCode, 403);
    }

    void qrTransferCompletesAfterTheConfiguredPolls()
    {
        Api api;
        const QString secret = qrSecret('a');
        const auto unknown = runTask(api.getQrConnect(secret));
        QVERIFY(unknown);
        QCOMPARE(unknown->statusCode, 404);

        const auto registered = runTask(api.newQrConnect(secret));
        QVERIFY(registered);
        QCOMPARE(registered->statusCode, 200);
        for (int poll = 0; poll < 2; ++poll) {
            const auto waiting = runTask(api.getQrConnect(secret));
            QVERIFY(waiting);
            QCOMPARE(waiting->statusCode, 425);
        }
        const auto done = runTask(api.getQrConnect(secret));
        QVERIFY(done);
        QCOMPARE(done->statusCode, 200);
        const QString keyText = QString::fromStdString(done->data["key_value"].get<std::string>());
        QVERIFY(keyText.startsWith("https://sub.demo.korva.example:"));
        QVERIFY(!QString::fromStdString(done->data["key_name"].get<std::string>()).isEmpty());

        // The handed-over key imports as the demo subscription.
        const auto key = runTask(VpnKeyNew::extractFrom(keyText));
        QVERIFY(key);
        QCOMPARE(key->vlessStatics.size(), 12);
    }

    void badQrSecretIsRefused()
    {
        Api api;
        const auto answer = runTask(api.newQrConnect(QStringLiteral("ABC")));
        QVERIFY(answer);
        QCOMPARE(answer->statusCode, 400);
    }

    void subscriptionHasTheDemoGroups_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::newRow("own URL, through the ten mirrors") << false;
        QTest::newRow("foreign URL, from the subscription server") << true;
    }

    void subscriptionHasTheDemoGroups()
    {
        QFETCH(bool, direct);
        AllowedDomains::domains = {QStringLiteral("demo.korva.example")};
        const QString url = direct
                                ? QStringLiteral("https://127.0.0.10:%1/sub/korva-demo")
                                      .arg(QUrl(_deployment.apiBaseUrls[0]).port())
                                : QStringLiteral("https://sub.demo.korva.example:%1/sub/korva-demo")
                                      .arg(QUrl(_deployment.apiBaseUrls[0]).port());
        QCOMPARE(VpnKeyNew::isKorvaKey(url), !direct);
        const auto key = runTask(VpnKeyNew::extractFrom(url));
        AllowedDomains::domains.clear();
        QVERIFY(key);
        QCOMPARE(key->subscriptionLink, std::optional<QString>(url));
        QCOMPARE(key->vlessStatics.size(), 12);

        int optimal = 0, whiteList = 0;
        std::set<int> countries;
        for (const auto& endpoint : key->vlessStatics) {
            optimal += isOptimalServerTitle(endpoint.title) ? 1 : 0;
            whiteList += endpoint.hasTag(QStringLiteral("Белые списки")) ? 1 : 0;
            if (endpoint.location) {
                countries.insert(static_cast<int>(*endpoint.location));
            }
            // Every link names the allowed domain, so the key is the service's own.
            QVERIFY(endpoint.address.endsWith(".demo.korva.example"));
        }
        QCOMPARE(optimal, 2);
        QCOMPARE(whiteList, 2);
        QVERIFY(countries.size() >= 8);
    }

    void versionCheckFollowsTheMode_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("beta");
        QTest::addColumn<bool>("optional");
        QTest::addColumn<bool>("forbidden");
        QTest::addColumn<bool>("reverse");
        QTest::newRow("none") << QByteArray("none") << false << false << false << false;
        QTest::newRow("optional update") << QByteArray("optional") << false << true << false
                                         << false;
        QTest::newRow("beta, channel off") << QByteArray("beta") << false << false << false
                                           << false;
        QTest::newRow("beta, channel on") << QByteArray("beta") << true << true << false << false;
        QTest::newRow("forbidden") << QByteArray("forbidden") << false << true << true << false;
        QTest::newRow("return to stable") << QByteArray("return") << false << false << false
                                          << true;
    }

    void versionCheckFollowsTheMode()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, beta);
        QFETCH(bool, optional);
        QFETCH(bool, forbidden);
        QFETCH(bool, reverse);
        writeControl("version-mode", mode + '\n');
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        AppVersionProvider provider;
        QSignalSpy changed(&provider, &AppVersionProvider::changed);
        provider.changeIsReseiveBetaVersion(beta);
        runTask(provider.checkAppVersion());
        QVERIFY(provider.currentVersion());
        QCOMPARE(provider.hasOptionalUpdate(), optional);
        QCOMPARE(provider.isForbiddenVersion(), forbidden);
        QCOMPARE(provider.hasReverseToStable(), reverse);
        if (optional) {
            QVERIFY(provider.optionalUpdateUrl().contains("WINDOWS_KorvaVPN"));
        }
    }

    void linksComeFromTheAdminApi()
    {
        LinksProvider provider;
        runTask(provider._getLinks());
        QCOMPARE(provider.faqLink(), QStringLiteral("https://demo.korva.example/faq"));
        QCOMPARE(provider.botLink(), QStringLiteral("https://t.me/korva_demo_bot"));
    }

    void reserveServerHasTheSignedInstaller()
    {
        writeControl("version-mode", "optional\n");
        AppVersionProvider provider;
        runTask(provider.checkAppVersion());
        const QString offered = provider.optionalUpdateUrl();
        QVERIFY(offered.contains("WINDOWS_KorvaVPN"));

        // The offered URL's own server does not have it; the reserve server does.
        int status = 0;
        get(QUrl(offered), &status);
        QCOMPARE(status, 404);
        const QString tail = offered.mid(offered.indexOf("WINDOWS_KorvaVPN"));
        int pieces = 0;
        const QByteArray installer =
            get(QUrl(_deployment.updateReserveBaseUrl + tail), &status, &pieces);
        QCOMPARE(status, 200);
        QVERIFY(installer.startsWith("MZ"));
        // Sent slowly, in pieces, so a download dialog shows its progress moving.
        QVERIFY2(pieces >= 8, qPrintable(QString::number(pieces)));

        const QString path = _dir.filePath("update.exe");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(installer);
        file.close();
        const InstallerSignature trusted(_deployment.updatePublisher, _deployment.extraCaCertificates);
        const SignatureVerdict verdict = runTask(trusted.check(path));
        QVERIFY2(verdict.valid, qPrintable(verdict.description));
        // Only the demo's own CA vouches for it.
        const SignatureVerdict system =
            runTask(InstallerSignature(_deployment.updatePublisher).check(path));
        QVERIFY(!system.valid);
    }

    void connectivityCheckAnswers204OverPlainHttp()
    {
        int status = 0;
        get(QUrl(_deployment.connectivityCheckUrl), &status);
        QCOMPARE(status, 204);
    }

    void stopsOnSignalAndKeepsItsCaForTheNextRun()
    {
        QFile ca(_deployment.extraCaCertificates);
        QVERIFY(ca.open(QIODevice::ReadOnly));
        const QByteArray before = ca.readAll();
        ca.close();
        const QUrl api(_deployment.apiBaseUrls[0]);

        for (const int signal : {SIGINT, SIGTERM}) {
            ::kill(static_cast<pid_t>(_service->processId()), signal);
            QVERIFY(_service->waitForFinished(5000));
            QCOMPARE(_service->exitStatus(), QProcess::NormalExit);
            QCOMPARE(_service->exitCode(), 0);
            QTcpSocket probe;
            probe.connectToHost(api.host(), static_cast<quint16>(api.port()));
            QVERIFY(!probe.waitForConnected(2000));

            QVERIFY(startService({"--port", QString::number(api.port())}));
            QVERIFY(ca.open(QIODevice::ReadOnly));
            QCOMPARE(ca.readAll(), before);
            ca.close();
            QCOMPARE(QUrl(_deployment.apiBaseUrls[0]).port(), api.port());
        }
    }
};

QTEST_GUILESS_MAIN(TestDemoService)
#include "tst_demo_service.moc"
