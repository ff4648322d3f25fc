#include "api.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app_config.h"
#include "channels.h"

using nlohmann::ordered_json;

namespace {

const QString sniPath = QStringLiteral("/get_allowed_sni/");
const QString domainPath = QStringLiteral("/get_allowed_domain/");
const QString newQrPath = QStringLiteral("/new_qr_connect/");
const QString getQrPath = QStringLiteral("/get_qr_connect/");

HttpHeaders jsonHeaders()
{
    return {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")},
            {QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")}};
}

QByteArray compact(const ordered_json& body)
{
    const std::string text = body.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

QByteArray serviceSecretBody()
{
    return compact({{"secret_code", AppConfig::deployment().serviceSecretCode.toStdString()}});
}

}  // namespace

// The shared state of one QR race. Attempts that finish after the race ended find it over.
class ApiRace : public QObject {
    Q_OBJECT

public:
    std::optional<ApiResponse> winner;
    bool over = false;

signals:
    void decided();
};

Api::Api(ApiLimits limits)
    : _limits(limits),
      _baseUrls(AppConfig::deployment().apiBaseUrls),
      _qrSecret(AppConfig::deployment().qrSecretCode),
      _sniClient(std::make_unique<QNetworkAccessManager>()),
      _sniBaseUrl(_baseUrls.value(0))
{
}

Api::~Api() = default;

QCoro::Task<std::optional<ApiResponse>> Api::getAllowedSni()
{
    const RequestLimits limits{_limits.sniSend, _limits.sniReceive, {}};
    _mirrorIndex = 0;
    while (_mirrorIndex < 3 && _mirrorIndex < _baseUrls.size()) {
        _sniBaseUrl = _baseUrls[_mirrorIndex];
        RequestOutcome outcome =
            co_await sendHttpRequest(*_sniClient, "POST", joinUrl(_sniBaseUrl, sniPath),
                                     jsonHeaders(), serviceSecretBody(), limits);
        if (outcome.abandoned) {
            co_return std::nullopt;  // this Api, owner of the client, is gone
        }
        if (outcome.response) {
            co_return std::move(outcome.response);
        }
        KORVA_DIAG() << QStringLiteral("SNIS RESPONSE: ") + outcome.error;
        ++_mirrorIndex;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ApiResponse>> Api::getAllowedDomains(std::chrono::milliseconds attemptLimit)
{
    const QStringList baseUrls = AppConfig::deployment().apiBaseUrls;
    for (const QString& baseUrl : baseUrls) {
        QNetworkAccessManager client;
        RequestOutcome outcome =
            co_await sendHttpRequest(client, "POST", joinUrl(baseUrl, domainPath), jsonHeaders(),
                                     serviceSecretBody(), {{}, {}, attemptLimit});
        if (outcome.response) {
            co_return std::move(outcome.response);
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ApiResponse>> Api::newQrConnect(QString qrSec)
{
    return _race(newQrPath, std::move(qrSec));
}

QCoro::Task<std::optional<ApiResponse>> Api::getQrConnect(QString qrSec)
{
    return _race(getQrPath, std::move(qrSec));
}

QCoro::Task<std::optional<ApiResponse>> Api::_race(QString path, QString qrSec)
{
    const QByteArray body =
        compact({{"qr_sec", qrSec.toStdString()}, {"secret_code", _qrSecret.toStdString()}});
    auto race = std::make_shared<ApiRace>();

    // Each attempt keeps the race alive while it runs; an answer after the decision is
    // ignored, and an attempt never outlives its own time limit.
    const auto attempt = [](std::shared_ptr<ApiRace> race, QUrl url, QByteArray body,
                            std::chrono::milliseconds limit) -> QCoro::Task<> {
        QNetworkAccessManager client;
        RequestOutcome outcome =
            co_await sendHttpRequest(client, "POST", url, jsonHeaders(), body, {{}, {}, limit});
        if (outcome.response && !race->over && !race->winner) {
            race->winner = std::move(outcome.response);
            emit race->decided();
        }
    };
    for (const QString& baseUrl : _baseUrls) {
        attempt(race, joinUrl(baseUrl, path), body, _limits.attempt);  // started without waiting
    }

    if (!race->winner) {
        // Precise: a coarse timer may fire a few percent early.
        QTimer deadline;
        deadline.setTimerType(Qt::PreciseTimer);
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, race.get(), &ApiRace::decided);
        deadline.start(_limits.race);
        co_await qCoro(race.get(), &ApiRace::decided);
        // Resumed from inside a signal: leave it before the caller goes on.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    race->over = true;
    co_return std::move(race->winner);
}

#include "api.moc"
