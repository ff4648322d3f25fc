#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include "app_config.h"
#include "channel_capture.h"
#include "tls.h"

class TestDeployment : public QObject {
    Q_OBJECT

private slots:
    void init() { AppConfig::resetForTests(); }

    void productionDocumentIsValid()
    {
        const auto result = DeploymentConfig::parse("{}", QString());
        QVERIFY2(result.config, qPrintable(result.error));
        const DeploymentConfig& c = *result.config;
        QCOMPARE(c.apiBaseUrls.size(), 3);
        QCOMPARE(c.subscriptionMirrorHosts.size(), 10);
        QCOMPARE(c.updateSftpPort, 22);
        QVERIFY(c.extraCaCertificates.isEmpty());
        QCOMPARE(AppConfig::adminApiBaseUrl(), c.adminApiBaseUrl);
        QVERIFY(AppConfig::adminApiBaseUrl().endsWith("/api"));
    }

    void overrideReplacesMembers()
    {
        const auto result = DeploymentConfig::parse(
            "{\"apiBaseUrls\": [\"https://127.0.0.1:4431/api/\", \"https://127.0.0.1:4432/api/\", \"https://127.0.0.1:4433/api/\"], \"linkDefaults\": {\"buyLink\": \"https://shop.test/ru/buy\"}}",
            QString());
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->apiBaseUrls.at(1), "https://127.0.0.1:4432/api/");
        QCOMPARE(result.config->linkDefaults.buyLink, "https://shop.test/ru/buy");
        // Members the override leaves out keep their production values.
        const auto production = DeploymentConfig::parse("{}", QString());
        QCOMPARE(result.config->linkDefaults.faqLink, production.config->linkDefaults.faqLink);
        QCOMPARE(result.config->adminApiSecret, production.config->adminApiSecret);
    }

    void wrongValueIsNamed_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("named");

        QTest::newRow("two API URLs")
            << QByteArray("{\"apiBaseUrls\": [\"https://a.test/api/\", \"https://b.test/api/\"]}")
            << "apiBaseUrls";
        QTest::newRow("API URL over plain HTTP")
            << QByteArray("{\"apiBaseUrls\": [\"http://a.test/api/\", \"https://b.test/api/\", \"https://c.test/api/\"]}")
            << "apiBaseUrls";
        QTest::newRow("API URL without the trailing slash")
            << QByteArray("{\"apiBaseUrls\": [\"https://a.test/api\", \"https://b.test/api/\", \"https://c.test/api/\"]}")
            << "apiBaseUrls";
        QTest::newRow("service secret too short")
            << QByteArray("{\"serviceSecretCode\": \"abc\"}") << "serviceSecretCode";
        QTest::newRow("QR secret in upper case")
            << "{\"qrSecretCode\": \"" + QByteArray(128, 'A') + "\"}"
            << "qrSecretCode";
        QTest::newRow("admin URL with trailing slash")
            << QByteArray("{\"adminApiBaseUrl\": \"https://admin.test/api/\"}") << "adminApiBaseUrl";
        QTest::newRow("admin secret with punctuation")
            << "{\"adminApiSecret\": \"" + QByteArray(39, 'a') + "!\"}"
            << "adminApiSecret";
        QTest::newRow("connectivity check over HTTPS")
            << QByteArray("{\"connectivityCheckUrl\": \"https://c.test/generate_204\"}")
            << "connectivityCheckUrl";
        QTest::newRow("nine mirror hosts")
            << QByteArray("{\"subscriptionMirrorHosts\": [\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]}")
            << "subscriptionMirrorHosts";
        QTest::newRow("mirror host with a path")
            << QByteArray("{\"subscriptionMirrorHosts\": [\"a/x\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\"]}")
            << "subscriptionMirrorHosts";
        QTest::newRow("reserve URL without slash")
            << QByteArray("{\"updateReserveBaseUrl\": \"https://r.test/files\"}")
            << "updateReserveBaseUrl";
        QTest::newRow("SFTP host is a name")
            << QByteArray("{\"updateSftpHost\": \"sftp.test\"}") << "updateSftpHost";
        QTest::newRow("SFTP port out of range")
            << QByteArray("{\"updateSftpPort\": 70000}") << "updateSftpPort";
        QTest::newRow("SFTP key not OpenSSH")
            << QByteArray("{\"updateSftpPrivateKey\": \"-----BEGIN RSA PRIVATE KEY-----\\nx\\n\"}")
            << "updateSftpPrivateKey";
        QTest::newRow("fingerprint in MD5 form")
            << QByteArray("{\"updateSftpHostKeyFingerprint\": \"MD5:aa:bb\"}")
            << "updateSftpHostKeyFingerprint";
        QTest::newRow("empty publisher")
            << QByteArray("{\"updatePublisher\": \" \"}") << "updatePublisher";
        QTest::newRow("handle without @")
            << QByteArray("{\"supportBotHandle\": \"korva_bot\"}") << "supportBotHandle";
        QTest::newRow("link that is no URL")
            << QByteArray("{\"linkDefaults\": {\"faqLink\": \"faq\"}}") << "linkDefaults.faqLink";
        QTest::newRow("e-mail without @")
            << QByteArray("{\"linkDefaults\": {\"email\": \"support\"}}") << "linkDefaults.email";
        QTest::newRow("number instead of text")
            << QByteArray("{\"adminApiSecret\": 42}") << "adminApiSecret";
        QTest::newRow("missing CA file")
            << QByteArray("{\"extraCaCertificates\": \"no-such-ca.pem\"}") << "extraCaCertificates";
        QTest::newRow("tick of zero seconds")
            << QByteArray("{\"connectionTickSeconds\": 0}") << "connectionTickSeconds";
        QTest::newRow("tick longer than the default")
            << QByteArray("{\"connectionTickSeconds\": 11}") << "connectionTickSeconds";
        QTest::newRow("misspelt setting")
            << QByteArray("{\"apiBaseUrl\": []}") << "apiBaseUrl";
    }

    void wrongValueIsNamed()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, named);

        const auto result = DeploymentConfig::parse(document, QDir::tempPath());
        QVERIFY(!result.config);
        QVERIFY2(result.error.contains(QStringLiteral("\"%1\"").arg(named)), qPrintable(result.error));
    }

    void errorsNeverShowSecrets()
    {
        const QByteArray secret = "supersecretvalue-0123456789";
        const auto result =
            DeploymentConfig::parse("{\"adminApiSecret\": \"" + secret + "\"}", QString());
        QVERIFY(!result.config);
        QVERIFY(!result.error.contains(QString::fromLatin1(secret)));
    }

    void notAnObject()
    {
        const auto result = DeploymentConfig::parse("[1]", QString());
        QVERIFY(!result.config);
        QVERIFY(!result.error.isEmpty());
    }

    void loadReadsFileBesideProgram()
    {
        QTemporaryDir dir;
        const auto none = DeploymentConfig::load(dir.path());
        QVERIFY(none.config);

        QFile ca(dir.filePath("ca.pem"));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(testCertificate());
        ca.close();
        QFile file(dir.filePath("deployment.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"extraCaCertificates\": \"ca.pem\", \"updateSftpPort\": 2222, \"connectionTickSeconds\": 2}");
        file.close();

        const auto result = DeploymentConfig::load(dir.path());
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->extraCaCertificates, dir.filePath("ca.pem"));
        QCOMPARE(result.config->updateSftpPort, 2222);
        QCOMPARE(result.config->connectionTickSeconds, 2);

        AppConfig::setDeployment(*result.config);
        const int before = QSslConfiguration::defaultConfiguration().caCertificates().size();
        QCOMPARE(installDeploymentCertificates(), QString());
        QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().size(), before + 1);
    }

    void initOnlyOnce()
    {
        QCOMPARE(AppConfig::isAndroidTV(), false);
        AppConfig::init();
        QCOMPARE(AppConfig::isAndroidTV(), false);
        try {
            AppConfig::init();
            QFAIL("a second init() must throw");
        } catch (const std::logic_error& error) {
            QVERIFY(QString::fromUtf8(error.what()).contains("isAndroidTV"));
        }
    }

private:
    // A self-signed certificate, only parsed here.
    static QByteArray testCertificate();
};

QByteArray TestDeployment::testCertificate()
{
    QFile file(QString::fromLocal8Bit(qgetenv("KORVA_SOURCE_DIR")) +
               "/tests/support/certs/test-ca.pem");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QTEST_GUILESS_MAIN(TestDeployment)
#include "tst_deployment.moc"
