#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

/// Built-in defaults of the ten service links.
struct LinkDefaults {
    QString botLink;
    QString email;
    QString supportLink;
    QString siteLink;
    QString loginLk;
    QString tgkLink;
    QString privacyPolicy;
    QString conditions;
    QString faqLink;
    QString buyLink;
};

/// Every server address and shared secret of one deployment. Fixed at build time by
/// deployment/production.json and at install time by a deployment.json beside the program.
/// None of these values may be written to any message channel.
struct DeploymentConfig {
    QStringList apiBaseUrls;  // primary, first reserve, second reserve; each ends in "/api/"
    QString serviceSecretCode;
    QString qrSecretCode;
    QString adminApiBaseUrl;  // ends in "/api"
    QString adminApiSecret;
    QString connectivityCheckUrl;
    QStringList subscriptionMirrorHosts;
    QString updateReserveBaseUrl;
    QString updateSftpHost;
    int updateSftpPort = 22;
    // Period of the connected state's tick (internet check, latencies, fallback); shorter
    // only in demo and test deployments.
    int connectionTickSeconds = 10;
    QString updateSftpUser;
    QString updateSftpPrivateKey;
    QString updateSftpHostKeyFingerprint;
    QString updatePublisher;
    QString supportBotHandle;
    LinkDefaults linkDefaults;
    // Absolute path of a PEM file, or empty: CAs trusted for TLS besides the system's, and the
    // trust store of installer signatures where no WinVerifyTrust checks them.
    QString extraCaCertificates;

    struct Result;

    /// The compiled-in production document.
    static QByteArray productionDocument();
    /// Applies OVERRIDE (a JSON object, merged member by member) to the production document
    /// and checks every value. Relative paths are taken from BASE_DIR.
    static Result parse(const QByteArray& override, const QString& baseDir);
    /// The production document with PROGRAM_DIR/deployment.json applied when it exists.
    static Result load(const QString& programDir);
};

struct DeploymentConfig::Result {
    std::optional<DeploymentConfig> config;
    QString error;  // names the setting at fault, never its value
};
