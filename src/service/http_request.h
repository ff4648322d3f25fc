#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;

/// One HTTP answer. Any status counts: callers decide by statusCode.
struct ApiResponse {
    int statusCode = 0;
    /// The decoded body when the server marked it as JSON ("application/json",
    /// "text/json", "…+json") and it was not empty; null otherwise.
    nlohmann::ordered_json data;
    /// The body as received.
    QByteArray bytes;
};

/// Time limits of one request; a zero limit is no limit.
struct RequestLimits {
    /// From the end of the TLS handshake until the request has been written.
    std::chrono::milliseconds send{0};
    /// Longest silence after the request has been written; each arriving part of the
    /// answer starts it again.
    std::chrono::milliseconds receive{0};
    /// The whole exchange, connecting included.
    std::chrono::milliseconds whole{0};
};

struct RequestOutcome {
    /// None when an error was raised while connecting, sending or receiving, when a limit
    /// ran out, or when a body marked as JSON could not be decoded.
    std::optional<ApiResponse> response;
    /// Why there is no response. Names no header or body, so it never carries a secret.
    QString error;
    /// The client was destroyed before the answer came; the caller is resumed inside that
    /// destruction. Whoever owned the client is going away: a caller that used a client of
    /// its own touches nothing of itself after this, the client included.
    bool abandoned = false;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

/// Whether the finished REPLY holds a whole answer: a status came and the only error Qt
/// reports is the one it derives from that status. An answer cut off after its headers (the
/// connection reset mid-body) has a status and an error of its own: it is a failure.
bool isWholeAnswer(const QNetworkReply& reply);

/// Sends one request through CLIENT and waits for the answer. Redirects are followed (never
/// from HTTPS to HTTP); a request with headers or a body, which may carry a secret, is
/// followed only to the same scheme, host and port, and any other redirect gives no
/// response. The task resumes its caller from the event loop; when CLIENT is destroyed
/// during the exchange, it ends at once instead, inside the client's destruction, with an
/// abandoned outcome. Never throws.
QCoro::Task<RequestOutcome> sendHttpRequest(QNetworkAccessManager& client, QByteArray method,
                                            QUrl url, HttpHeaders headers, QByteArray body,
                                            RequestLimits limits);

/// BASE followed by PATH with a doubled slash at the joint collapsed into one.
QUrl joinUrl(const QString& base, const QString& path);
