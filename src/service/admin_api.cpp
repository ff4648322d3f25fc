#include "admin_api.h"

#include <QNetworkAccessManager>

#include "app_config.h"

QCoro::Task<RequestOutcome> adminApiRequest(QByteArray method, QString path, QByteArray body,
                                            std::chrono::milliseconds limit)
{
    const DeploymentConfig& deployment = AppConfig::deployment();
    const HttpHeaders headers = {
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
        {QByteArrayLiteral("X-App-Secret"), deployment.adminApiSecret.toUtf8()}};
    QNetworkAccessManager client;
    co_return co_await sendHttpRequest(client, method, QUrl(deployment.adminApiBaseUrl + path),
                                       headers, body, {{}, {}, limit});
}
