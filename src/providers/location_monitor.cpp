#include "location_monitor.h"

#include <algorithm>
#include <coroutine>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcoronetworkreply.h>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "app_config.h"
#include "channels.h"
#include "connection_provider.h"
#include "core_launch.h"
#include "fallback_controller.h"
#include "get_config.h"
#include "preferences.h"
#include "xray_rpc.h"

// One override call's place in line. The call after it waits until this one is gone (its call
// has been answered, has failed or was never sent), or at most a limit, so that a call Xray
// never answers holds up the later ones only that long.
struct LocationMonitor::OverrideTurn {
    class Wait;
    std::vector<Wait*> waiting;
    ~OverrideTurn();
};

// The wait needs a limit, which QCoro's awaiters of futures do not offer; so it is an
// awaiter of its own, woken by the turn before it or by its timer.
class LocationMonitor::OverrideTurn::Wait {
public:
    // The timer belongs to OWNER, so that it goes with OWNER at the latest.
    Wait(std::weak_ptr<OverrideTurn> previous, std::chrono::milliseconds limit, QObject* owner)
        : _previous(std::move(previous)), _limit(limit), _owner(owner)
    {
    }
    // Moved only before it waits (co_await takes it by value).
    Wait(Wait&&) noexcept = default;
    Wait& operator=(Wait&&) = delete;
    ~Wait()
    {
        if (_timer) {
            _timer->stop();
            _timer->disconnect();
            _timer->deleteLater();  // this may run inside the timer's own signal
        }
    }

    bool await_ready() const noexcept { return _previous.expired(); }
    bool await_suspend(std::coroutine_handle<> awaiting)
    {
        const std::shared_ptr<OverrideTurn> previous = _previous.lock();
        if (!previous) {
            return false;
        }
        _awaiting = awaiting;
        previous->waiting.push_back(this);
        _timer = new QTimer(_owner);
        _timer->setSingleShot(true);
        QObject::connect(_timer, &QTimer::timeout, [this] { wake(); });
        _timer->start(_limit);
        return true;
    }
    void await_resume() const noexcept {}

    void wake()
    {
        if (!_awaiting) {
            return;
        }
        if (_timer) {
            _timer->stop();
        }
        if (const std::shared_ptr<OverrideTurn> previous = _previous.lock()) {
            std::erase(previous->waiting, this);
        }
        std::exchange(_awaiting, nullptr).resume();
    }

private:
    std::weak_ptr<OverrideTurn> _previous;
    std::chrono::milliseconds _limit;
    QObject* _owner;
    QPointer<QTimer> _timer;
    std::coroutine_handle<> _awaiting;
};

LocationMonitor::OverrideTurn::~OverrideTurn()
{
    for (Wait* next : std::exchange(waiting, {})) {
        next->wake();
    }
}

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// The status of an HTTP answer, or 0 when none came.
int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The observatory's delay halved and rounded down; its failure marker stays as it is.
int pingFromDelay(qint64 delay)
{
    if (delay == VlessStaticNew::unreachablePing) {
        return VlessStaticNew::unreachablePing;
    }
    const qint64 half = delay >= 0 ? delay / 2 : -((1 - delay) / 2);
    return static_cast<int>(
        std::clamp<qint64>(half, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The class of a ping in the latency order: measured, not measured, unreachable.
int pingClass(const std::optional<int>& ping)
{
    if (!ping) {
        return 1;
    }
    return *ping == VlessStaticNew::unreachablePing ? 2 : 0;
}

const VlessStaticNew* endpointWithTag(const QList<VlessStaticNew>& endpoints, const QString& tag)
{
    for (const VlessStaticNew& endpoint : endpoints) {
        if (endpoint.tag == tag) {
            return &endpoint;
        }
    }
    return nullptr;
}

// UTF-16 code units, case-sensitive: "Z" before "a", and no locale.
bool titleBefore(const QString& a, const QString& b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(),
                                        b.utf16() + b.size());
}

}  // namespace

bool isOptimalServerTitle(QStringView title)
{
    return title.toString().toLower().contains(QStringLiteral("оптимальный"));
}

QCoro::Task<> VpnService::saveLastTag(QString tag)
{
    co_await Preferences::writeLastTag(std::move(tag));
}

LocationMonitor::LocationMonitor(ConnectionProvider& provider) : _provider(provider) {}

LocationMonitor::~LocationMonitor() = default;

void LocationMonitor::newConnection()
{
    _lastOverride.reset();
}

// ---- the internet check and sing-box's connections ----------------------------------------

QCoro::Task<> LocationMonitor::checkConnection()
{
    ConnectionProvider& provider = _provider;
    QPointer<ConnectionProvider> self(&provider);
    if (provider._state != ConnectionProviderState::connect) {
        provider._internetAvailable = false;
        provider._notify();
        co_return;
    }

    QNetworkAccessManager client;
    // In proxy mode the applications reach the internet through Xray's local HTTP inbound, and
    // so does the check, so that a tunnel that carries nothing reads as no internet. In VPN
    // mode the TUN device carries it like everything else.
    const CoreLaunch* launch = provider._launch.get();
    if (launch && launch->mode() == ConnectMode::proxy && launch->inboundPort() > 0) {
        client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      static_cast<quint16>(launch->inboundPort())));
    }
    QNetworkRequest request(QUrl(AppConfig::deployment().connectivityCheckUrl));
    request.setTransferTimeout(static_cast<int>(provider._options.requestLimit.count()));
    ReplyPtr reply(client.get(request));
    co_await reply.get();
    if (!self) {
        co_return;
    }

    const int status = statusOf(*reply);
    if (status == 0) {
        KORVA_DIAG() << QStringLiteral("ERROR _checkConnection: ") + reply->errorString();
    } else if (status < 200 || status > 299) {
        KORVA_DIAG() << QStringLiteral("ERROR _checkConnection: HTTP status %1").arg(status);
    }
    // The answer counts only while the tunnel it was asked through is still up.
    provider._internetAvailable =
        status == 204 && provider._state == ConnectionProviderState::connect;
    provider._notify();
}

QCoro::Task<> LocationMonitor::deleteConnections(std::optional<int> port)
{
    if (!port) {
        co_return;
    }
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/connections/").arg(*port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!_provider._clashApiSecret.isEmpty() && port == _provider._clashApiPort) {
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + _provider._clashApiSecret.toUtf8());
    }
    request.setTransferTimeout(static_cast<int>(_provider._options.requestLimit.count()));
    ReplyPtr reply(client.deleteResource(request));
    co_await reply.get();

    const int status = statusOf(*reply);
    if (status == 0) {
        KORVA_DIAG() << QStringLiteral("ERROR deleteConnections: ") + reply->errorString();
        co_return;
    }
    KORVA_DIAG() << QStringLiteral("deleteConnections STATUS CODE: %1").arg(status);
    KORVA_DIAG() << QStringLiteral("deleteConnections RESPONSE: ") +
                        QString::fromUtf8(reply->readAll());
}

// ---- latencies, current location and order ------------------------------------------------

QCoro::Task<> LocationMonitor::getPings()
{
    ConnectionProvider& provider = _provider;
    if (!provider._isConnected()) {
        if (provider._currentKey) {
            for (VlessStaticNew& endpoint : provider._currentKey->vlessStatics) {
                endpoint.ping.reset();
            }
        }
        co_return;
    }

    QPointer<ConnectionProvider> self(&provider);
    QList<XrayOutboundStatus> statuses;
    try {
        const XrayRpc::Control control(provider._channel, &provider);
        auto request = control.getOutboundStatus();
        statuses = co_await std::move(request);
    } catch (const std::exception&) {
        // A failed refresh leaves every latency as it was, silently.
    }
    if (!self) {
        co_return;
    }

    for (const XrayOutboundStatus& status : statuses) {
        if (!provider._currentKey) {
            continue;
        }
        auto& endpoints = provider._currentKey->vlessStatics;
        const auto match = std::find_if(endpoints.begin(), endpoints.end(),
                                        [&](const auto& e) { return e.tag == status.outboundTag; });
        // The first outbound of no endpoint ends the refresh; the rest keep their values.
        if (match == endpoints.end()) {
            break;
        }
        match->ping = pingFromDelay(status.delay);
    }

    if (provider._sortType == VlessSortType::byPing) {
        sortLocationsByType();
    } else {
        provider._notify();
    }
}

QCoro::Task<> LocationMonitor::getCurrentVlessStatic()
{
    ConnectionProvider& provider = _provider;
    std::optional<VpnKeyNew>& currentKey = provider._currentKey;
    if (!provider._isConnected()) {
        if (currentKey) {
            currentKey->currentVlessStatic.reset();
            currentKey->autoVlessStatic.reset();
        }
        co_return;
    }

    QPointer<ConnectionProvider> self(&provider);
    std::optional<XrayBalancerInfo> info;
    std::optional<QString> error;
    try {
        const XrayRpc::Control control(provider._channel, &provider);
        auto request = control.getBalancerInfo(GetConfig::balancerTag);
        info = co_await std::move(request);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (!info) {
        // A query that failed says nothing about the pin: both fields stay as they were, so
        // that a user's choice is neither hidden nor taken for none by the controller.
        KORVA_DIAG() << QStringLiteral("_getCurrentVlessStatic ERROR: ") +
                            error.value_or(QString());
    } else {
        KORVA_DIAG() << QStringLiteral("balancerInfo: ") + info->text;

        if (currentKey) {
            // Exactly one tag names an endpoint; several tags, or none, match nothing.
            QString preferred = info->principleTargetTags.join(QStringLiteral(", "));
            preferred.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            if (const auto* endpoint = endpointWithTag(currentKey->vlessStatics, preferred)) {
                currentKey->autoVlessStatic = *endpoint;
            }
        }
        const VlessStaticNew* pinned =
            currentKey ? endpointWithTag(currentKey->vlessStatics, info->overrideTarget) : nullptr;
        if (info->overrideTarget.isEmpty()) {
            if (currentKey) {
                currentKey->currentVlessStatic.reset();
            }
        } else if (pinned) {
            currentKey->currentVlessStatic = *pinned;
        } else {
            // Xray pins something this key does not have: neither field can be trusted.
            KORVA_DIAG() << QStringLiteral(
                                "_getCurrentVlessStatic ERROR: no location of the key "
                                "has the pinned tag ") +
                                info->overrideTarget;
            if (currentKey) {
                currentKey->currentVlessStatic.reset();
                currentKey->autoVlessStatic.reset();
            }
        }
    }
    const bool pinned = currentKey && currentKey->currentVlessStatic;
    KORVA_DIAG() << QStringLiteral(
                        "_getCurrentVlessStatic _currentKey?.currentVlessStatic?.title: ") +
                        (pinned ? VpnKeyNew::redactedTitle(currentKey->currentVlessStatic->title)
                                : QStringLiteral("null"));
    if (provider._state == ConnectionProviderState::connect) {
        provider._notify();
    }
}

void LocationMonitor::sortLocationsByType()
{
    if (!_provider._isConnected()) {
        return;
    }
    auto& endpoints = _provider._currentKey->vlessStatics;
    try {
        if (_provider._sortType == VlessSortType::byPing) {
            std::stable_sort(endpoints.begin(), endpoints.end(),
                             [](const VlessStaticNew& a, const VlessStaticNew& b) {
                                 const bool optimalA = isOptimalServerTitle(a.title);
                                 const bool optimalB = isOptimalServerTitle(b.title);
                                 if (optimalA != optimalB) {
                                     return optimalA;
                                 }
                                 const int classA = pingClass(a.ping);
                                 const int classB = pingClass(b.ping);
                                 if (classA != classB) {
                                     return classA < classB;
                                 }
                                 return classA == 0 && *a.ping < *b.ping;
                             });
        } else {
            std::stable_sort(endpoints.begin(), endpoints.end(),
                             [](const VlessStaticNew& a, const VlessStaticNew& b) {
                                 const bool optimalA = isOptimalServerTitle(a.title);
                                 const bool optimalB = isOptimalServerTitle(b.title);
                                 if (optimalA != optimalB) {
                                     return optimalA;
                                 }
                                 return titleBefore(a.title, b.title);
                             });
        }
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("_sortLocationsByType: ") + errorText(error);
    }
    _provider._notify();
}

// ---- the user's choice --------------------------------------------------------------------

QCoro::Task<> LocationMonitor::changeLocation(std::optional<VlessStaticNew> location)
{
    if (!_provider._isConnected()) {
        co_return;
    }
    QPointer<ConnectionProvider> self(&_provider);
    const QString tag = location ? location->tag : QString();
    // A user's choice ends any fallback, before anything here waits: a controller pass whose
    // answer comes meanwhile then leaves the fields alone.
    _provider._fallback->userChose(tag);
    std::optional<QString> error;
    try {
        _sendUserChoice(tag);
        co_await VpnService::saveLastTag(tag);
    } catch (const std::exception& exception) {
        error = errorText(exception);
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("ERROR changeLocation: ") + *error;
    }
}

QCoro::Task<> LocationMonitor::_sendUserChoice(QString target)
{
    ConnectionProvider& provider = _provider;
    QPointer<ConnectionProvider> self(&provider);
    const std::shared_ptr<grpc::Channel> channel = provider._channel;
    try {
        auto request = overrideInTurn(target);
        co_await std::move(request);
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("changeLocation: override request failed: ") +
                            errorText(error);
    }
    if (!self || provider._channel != channel) {
        co_return;
    }
    // Once Xray has the choice: open connections move to it, and the card shows it.
    deleteConnections(provider._clashApiPort);
    getCurrentVlessStatic();
}

QCoro::Task<> LocationMonitor::overrideInTurn(QString target)
{
    // Xray applies overrides in the order they reach it, and two calls under way at once
    // may reach it in either order: so the last choice made is the one that stands.
    ConnectionProvider& provider = _provider;
    QPointer<ConnectionProvider> self(&provider);
    const std::shared_ptr<grpc::Channel> channel = provider._channel;
    const std::weak_ptr<OverrideTurn> previous = _lastOverride;
    const auto turn = std::make_shared<OverrideTurn>();  // lets the next call go when it goes
    _lastOverride = turn;
    co_await OverrideTurn::Wait(previous, provider._options.requestLimit, &provider);
    if (!self) {
        co_return;
    }
    if (provider._channel != channel) {
        throw std::runtime_error("the connection changed before the call was sent");
    }
    const XrayRpc::Control control(channel, &provider);
    auto request = control.overrideBalancerTarget(GetConfig::balancerTag, target);
    co_await std::move(request);
}
