#include "tls.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "app_config.h"

QString installDeploymentCertificates()
{
    const QString path = AppConfig::deployment().extraCaCertificates;
    if (path.isEmpty()) {
        return QString();
    }
    const auto certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty()) {
        return QStringLiteral("Deployment setting \"extraCaCertificates\" names no PEM certificate.");
    }
    auto config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return QString();
}
