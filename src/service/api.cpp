#include "api.h"

#include <coroutine>
#include <utility>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>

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

// The shared state of one QR race: the race's coroutine waits in it for the first answer or
// the time limit; attempts that finish after the decision find the race over.
struct ApiRace : std::enable_shared_from_this<ApiRace> {
    std::optional<ApiResponse> winner;
    bool over = false;
    QTimer deadline;
    std::coroutine_handle<> waiting;

    // The first answer or the time limit: the race goes on from the event loop, outside the
    // signal that decided it.
    void decide()
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [race = shared_from_this()] { race->resume(); },
            Qt::QueuedConnection);
    }
    // The Api went away: the race ends at once, without a winner.
    void abandon()
    {
        over = true;
        winner.reset();
        deadline.stop();
        resume();
    }
    void resume()
    {
        if (const std::coroutine_handle<> handle = std::exchange(waiting, {})) {
            handle.resume();
        }
    }

    struct Decision {
        ApiRace& race;
        bool await_ready() const noexcept { return race.over || race.winner.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { race.waiting = handle; }
        void await_resume() const noexcept {}
    };
};

Api::Api(ApiLimits limits)
    : _limits(limits),
      _baseUrls(AppConfig::deployment().apiBaseUrls),
      _qrSecret(AppConfig::deployment().qrSecretCode),
      _sniClient(std::make_unique<QNetworkAccessManager>()),
      _sniBaseUrl(_baseUrls.value(0)),
      _raceClients(std::make_unique<QObject>())
{
}

Api::~Api()
{
    // Every request of this Api ends here and now, its caller resumed with none: the races
    // first, then the clients, whose destruction ends the exchanges still under way.
    for (const std::weak_ptr<ApiRace>& entry : std::exchange(_races, {})) {
        if (const std::shared_ptr<ApiRace> race = entry.lock()) {
            race->abandon();
        }
    }
    _raceClients.reset();
    _sniClient.reset();
}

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
    std::erase_if(_races, [](const std::weak_ptr<ApiRace>& entry) { return entry.expired(); });
    _races.push_back(race);

    // Each attempt keeps the race alive while it runs; an answer after the decision is
    // ignored, and an attempt never outlives its own time limit. Its client belongs to this
    // Api: destroyed with it, it ends the attempt at once.
    const auto attempt = [](std::shared_ptr<ApiRace> race, QNetworkAccessManager* client, QUrl url,
                            QByteArray body, std::chrono::milliseconds limit) -> QCoro::Task<> {
        RequestOutcome outcome =
            co_await sendHttpRequest(*client, "POST", url, jsonHeaders(), body, {{}, {}, limit});
        if (outcome.abandoned) {
            co_return;  // the client is being destroyed with the Api
        }
        delete client;
        if (outcome.response && !race->over && !race->winner) {
            race->winner = std::move(outcome.response);
            race->decide();
        }
    };
    for (const QString& baseUrl : _baseUrls) {
        // Started without waiting.
        attempt(race, new QNetworkAccessManager(_raceClients.get()), joinUrl(baseUrl, path), body,
                _limits.attempt);
    }

    // Precise: a coarse timer may fire a few percent early.
    race->deadline.setTimerType(Qt::PreciseTimer);
    race->deadline.setSingleShot(true);
    QObject::connect(&race->deadline, &QTimer::timeout, &race->deadline,
                     [raw = race.get()] { raw->decide(); });
    race->deadline.start(_limits.race);
    // From here on nothing of this Api is used: the Api may be gone when the race resumes.
    ApiRace::Decision decided{*race};
    co_await decided;
    race->over = true;
    race->deadline.stop();
    co_return std::move(race->winner);
}

