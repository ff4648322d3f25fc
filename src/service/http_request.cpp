#include "http_request.h"

#include <coroutine>
#include <memory>
#include <utility>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include "service_answers.h"

namespace {

constexpr int maxRedirects = 5;
// The service's answers are small JSON documents. A peer that sends more, or a body that
// never ends, is cut off instead of filling the memory.
constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Waits until a reply has finished, or has been destroyed unfinished because its network
// access manager went away (a reply destroyed that way never emits finished); co_await gives
// whether the reply still exists. A finished reply resumes the coroutine from the event loop,
// outside the reply's own signals (an abort comes from inside a timer it owns). A destroyed one
// resumes it at once, inside the client's destruction: the event loop may never run again
// (the client's owner goes when the program ends), and whoever destroys the client is not
// waiting for it anyway.
class ReplyEnd {
public:
    explicit ReplyEnd(QNetworkReply* reply) : _reply(reply) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        const std::shared_ptr<State> state = _state;
        state->awaiting = awaiting;
        QNetworkReply* reply = _reply;
        // Context: the reply. When it is destroyed before the turn comes, the call is dropped
        // and the destruction resumes the coroutine instead.
        const auto nextTurn = [state, reply] {
            QTimer::singleShot(0, reply, [state] { state->end(false); });
        };
        state->gone = QObject::connect(reply, &QObject::destroyed, [state] { state->end(true); });
        if (reply->isRunning()) {
            state->finished = QObject::connect(reply, &QNetworkReply::finished, nextTurn);
        } else {
            nextTurn();
        }
    }
    bool await_resume() const noexcept { return !_state->destroyed; }

private:
    struct State {
        std::coroutine_handle<> awaiting;
        bool destroyed = false;
        QMetaObject::Connection finished;
        QMetaObject::Connection gone;

        void end(bool replyDestroyed)
        {
            if (!awaiting) {
                return;
            }
            destroyed = replyDestroyed;
            QObject::disconnect(finished);
            QObject::disconnect(gone);
            std::exchange(awaiting, {}).resume();
        }
    };
    QNetworkReply* _reply;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

const char* const abandonedText = "the request was abandoned: its network client went away";

// One exchange without following redirects.
struct Exchange {
    std::optional<ApiResponse> response;
    QString error;
    bool abandoned = false;
    QByteArray location;  // the Location header of a redirect
};

// Errors that Qt derives from an HTTP status: the server did answer.
bool isStatusError(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299) ||
           error == QNetworkReply::ProtocolInvalidOperationError || (code >= 401 && code <= 499);
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSameOrigin(const QUrl& a, const QUrl& b)
{
    const int defaultPort = a.scheme() == QLatin1String("http") ? 80 : 443;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort) == b.port(defaultPort);
}

QString limitText(const char* which, std::chrono::milliseconds limit)
{
    return QStringLiteral("%1 time limit of %2 ms ran out").arg(QLatin1String(which)).arg(limit.count());
}

// WHOLE is what is left of the request's overall limit (zero: none); WHOLE_LIMIT is that
// limit as configured, for the message.
QCoro::Task<Exchange> exchange(QNetworkAccessManager& client, QByteArray method, QUrl url,
                               HttpHeaders headers, QByteArray body, RequestLimits limits,
                               std::chrono::milliseconds whole)
{
    QNetworkRequest request(url);
    // Redirects are followed by the caller: Qt 6.4's own following of a 307 on a kept-alive
    // connection sometimes sends the request twice and then fails.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }

    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        method == "GET" && body.isEmpty() ? client.get(request)
                                          : client.sendCustomRequest(request, method, body));

    // The timers belong to the reply, not to this frame: an abort resumes this coroutine
    // inside the timer's signal, and the frame may end before the signal returns.
    QNetworkReply* raw = reply.get();
    auto cutOff = std::make_shared<QString>();
    const auto abortFor = [raw, cutOff](QString why) {
        if (raw->isRunning()) {
            *cutOff = std::move(why);
            raw->abort();
        }
    };
    const auto limitTimer = [raw, abortFor](const char* which, std::chrono::milliseconds interval,
                                            std::chrono::milliseconds shown) {
        auto* timer = new QTimer(raw);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(true);
        timer->setInterval(interval);
        QObject::connect(timer, &QTimer::timeout, raw,
                         [abortFor, which, shown] { abortFor(limitText(which, shown)); });
        return timer;
    };

    if (whole.count() > 0) {
        limitTimer("request", whole, limits.whole)->start();
    }
    QTimer* sendTimer = limitTimer("send", limits.send, limits.send);
    QTimer* receiveTimer = limitTimer("receive", limits.receive, limits.receive);
    if (limits.send.count() > 0) {
        // Connecting has no limit of its own; sending starts once the connection is secured.
        QObject::connect(raw, &QNetworkReply::encrypted, sendTimer, [sendTimer] { sendTimer->start(); });
    }
    QObject::connect(raw, &QNetworkReply::requestSent, receiveTimer,
                     [sendTimer, receiveTimer, receive = limits.receive] {
                         sendTimer->stop();
                         if (receive.count() > 0) {
                             receiveTimer->start();
                         }
                     });
    const auto stillReceiving = [receiveTimer] {
        if (receiveTimer->isActive()) {
            receiveTimer->start();
        }
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, receiveTimer, stillReceiving);
    QObject::connect(raw, &QNetworkReply::downloadProgress, receiveTimer, stillReceiving);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, abortFor] {
        if (raw->header(QNetworkRequest::ContentLengthHeader).toLongLong() > maxAnswerBytes) {
            abortFor(QStringLiteral("the answer is larger than %1 bytes").arg(maxAnswerBytes));
        }
    });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [abortFor](qint64 received, qint64) {
        if (received > maxAnswerBytes) {
            abortFor(QStringLiteral("the answer is larger than %1 bytes").arg(maxAnswerBytes));
        }
    });

    // The client may be destroyed while we wait, and its replies with it: the frame then
    // ends at once with an abandoned exchange instead of waiting for good.
    ReplyEnd ended(raw);
    const bool exists = co_await ended;

    Exchange result;
    if (!exists) {
        reply.release();  // destroyed with its client
        result.error = QString::fromLatin1(abandonedText);
        result.abandoned = true;
        co_return result;
    }
    if (!cutOff->isEmpty()) {
        result.error = *cutOff;
        co_return result;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!isWholeAnswer(*reply)) {
        result.error = reply->errorString();
        co_return result;
    }

    ApiResponse response;
    response.statusCode = status.toInt();
    response.bytes = reply->readAll();
    if (isRedirect(response.statusCode)) {
        result.location = reply->rawHeader("Location");
    }
    std::optional<nlohmann::ordered_json> data =
        decodeAnswerBody(reply->rawHeader("Content-Type"), response.bytes);
    if (!data) {
        result.error = QStringLiteral("the answer is marked as JSON but is not valid JSON");
        co_return result;
    }
    response.data = std::move(*data);
    result.response = std::move(response);
    co_return result;
}

}  // namespace

QUrl joinUrl(const QString& base, const QString& path)
{
    if (base.endsWith(QLatin1Char('/')) && path.startsWith(QLatin1Char('/'))) {
        return QUrl(base + path.mid(1));
    }
    return QUrl(base + path);
}

QCoro::Task<RequestOutcome> sendHttpRequest(QNetworkAccessManager& client, QByteArray method,
                                            QUrl url, HttpHeaders headers, QByteArray body,
                                            RequestLimits limits)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Headers and bodies of the service's requests carry its shared secrets: they are only
    // ever repeated to the origin they were meant for.
    const bool carriesSecret = !headers.isEmpty() || !body.isEmpty();
    for (int redirects = 0;; ++redirects) {
        std::chrono::milliseconds whole{0};
        if (limits.whole.count() > 0) {
            whole = limits.whole - std::chrono::milliseconds(elapsed.elapsed());
            if (whole.count() <= 0) {
                co_return RequestOutcome{std::nullopt, limitText("request", limits.whole)};
            }
        }
        Exchange result = co_await exchange(client, method, url, headers, body, limits, whole);
        if (result.abandoned) {
            co_return RequestOutcome{std::nullopt, result.error, true};
        }
        if (!result.response || result.location.isEmpty()) {
            co_return RequestOutcome{std::move(result.response), result.error};
        }

        const QUrl next = url.resolved(QUrl::fromEncoded(result.location));
        if (!next.isValid() || (next.scheme() != QLatin1String("https") &&
                                !(url.scheme() == QLatin1String("http") &&
                                  next.scheme() == QLatin1String("http")))) {
            co_return RequestOutcome{std::nullopt,
                                     QStringLiteral("refused a redirect to a less safe address")};
        }
        if (carriesSecret && !isSameOrigin(url, next)) {
            co_return RequestOutcome{std::nullopt,
                                     QStringLiteral("refused a redirect to another host")};
        }
        if (redirects == maxRedirects) {
            co_return RequestOutcome{std::nullopt, QStringLiteral("too many redirects")};
        }
        const int status = result.response->statusCode;
        // 307 and 308 repeat the request as it was; the others continue with GET.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
        }
        url = next;
    }
}

bool isWholeAnswer(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
           isStatusError(reply.error());
}
