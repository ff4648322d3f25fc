#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "http_request.h"

class QNetworkAccessManager;
class QObject;
struct ApiRace;

/// Time limits of the service API requests. The defaults are the production values; tests
/// shorten them.
struct ApiLimits {
    std::chrono::milliseconds sniSend{5000};
    std::chrono::milliseconds sniReceive{10000};
    /// Each attempt of getAllowedDomains and of the QR requests, as a whole.
    std::chrono::milliseconds attempt{10000};
    /// A QR request as a whole: without a winner by then, the call gives none.
    std::chrono::milliseconds race{10000};
};

/// Client of the service API served by three mirrors (deployment "apiBaseUrls": primary,
/// first reserve, second reserve). Every request is a POST of a compact JSON object of
/// strings; any HTTP status is an answer and the caller decides by it. No operation throws:
/// without an answer the result is none.
///
/// The Api owns the clients of its requests. Destroying it ends every request of its own
/// (all but getAllowedDomains) at once, inside the destructor, with none; a caller resumed
/// that way must not use the Api again.
class Api {
public:
    /// Takes the mirrors and the QR secret from the current deployment. Sends nothing.
    explicit Api(ApiLimits limits = {});
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    /// "/get_allowed_sni/" through the one long-lived SNI client, trying the mirrors one
    /// after another. Each failed attempt writes "SNIS RESPONSE: <error>" to the diagnostic
    /// log. Not reentrant. When the Api is destroyed meanwhile, the task ends at once with
    /// none and touches nothing of it.
    QCoro::Task<std::optional<ApiResponse>> getAllowedSni();

    /// "/get_allowed_domain/", trying the mirrors one after another with a fresh client each;
    /// failed attempts are silent.
    static QCoro::Task<std::optional<ApiResponse>> getAllowedDomains(
        std::chrono::milliseconds attemptLimit = ApiLimits{}.attempt);

    /// "/new_qr_connect/" and "/get_qr_connect/": all three mirrors at once, each through a
    /// client of its own; the first answer wins. Without an answer the call ends, with none,
    /// only when the race limit runs out (or at once when the Api is destroyed).
    QCoro::Task<std::optional<ApiResponse>> newQrConnect(QString qrSec);
    QCoro::Task<std::optional<ApiResponse>> getQrConnect(QString qrSec);

    /// Position in the mirror list of the mirror getAllowedSni tried last (3 after all failed).
    int mirrorIndex() const { return _mirrorIndex; }

private:
    QCoro::Task<std::optional<ApiResponse>> _race(QString path, QString qrSec);

    ApiLimits _limits;
    QStringList _baseUrls;
    QString _qrSecret;
    std::unique_ptr<QNetworkAccessManager> _sniClient;
    QString _sniBaseUrl;
    int _mirrorIndex = 0;
    // Parent of the race attempts' clients, and the races still waiting for a decision.
    std::unique_ptr<QObject> _raceClients;
    std::vector<std::weak_ptr<ApiRace>> _races;
};
