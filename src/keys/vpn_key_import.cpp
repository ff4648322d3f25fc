// The import entry point: subscription fetch through the service's mirrors, then the
// network-free steps of fromText().
#include <memory>

#include <qcoro/qcoronetworkreply.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "allowed_domains.h"
#include "app_config.h"
#include "channels.h"
#include "http_request.h"
#include "vpn_key.h"

using namespace Qt::StringLiterals;

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

struct Fetched {
    int status = 0;  // 0 when the attempt failed
    QByteArray body;
    QString error;  // why it failed: names the server, never the path or query
};

// "https://host:port" of URL: enough to say which server failed without repeating a
// subscription URL, whose path and query identify the user.
QString originOf(const QUrl& url) {
    return url
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toString();
}

// One GET limited to LIMIT as a whole. Succeeds with any 2xx status; everything else is a
// failure with its reason.
QCoro::Task<Fetched> fetch(QNetworkAccessManager& client, const QUrl& url,
                           std::chrono::milliseconds limit) {
    const QString origin = originOf(url);
    ReplyPtr reply(client.get(QNetworkRequest(url)));
    // Reading stops at the size limit, so a hostile or broken server cannot fill the memory.
    QNetworkReply* raw = reply.get();
    auto tooLarge = std::make_shared<bool>(false);
    const auto checkSize = [raw, tooLarge](qint64 received) {
        if (received > VpnKeyNew::maxSubscriptionSize && !*tooLarge) {
            *tooLarge = true;
            raw->abort();
        }
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, checkSize] {
        checkSize(raw->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                     [checkSize](qint64 received, qint64) { checkSize(received); });
    const bool finished = raw->isFinished() || co_await qCoro(raw).waitForFinished(limit);
    if (*tooLarge) {
        co_return Fetched{0, {}, origin + ": the answer is larger than "_L1 +
                                      QString::number(VpnKeyNew::maxSubscriptionSize >> 20) +
                                      " MiB"_L1};
    }
    if (!finished) {
        reply->abort();
        co_return Fetched{
            0, {}, origin + ": no answer within "_L1 + QString::number(limit.count()) + " ms"_L1};
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A body cut off on its way is a failed attempt too: what arrived may end inside a link.
    if (!isWholeAnswer(*reply)) {
        // Qt's error texts may quote the whole URL; keep only the server.
        QString reason = reply->errorString();
        reason.replace(url.toString(QUrl::FullyEncoded), origin);
        reason.replace(url.toString(), origin);
        co_return Fetched{0, {}, origin + ": "_L1 + reason};
    }
    const int code = status.toInt();
    if (code < 200 || code > 299) {
        co_return Fetched{0, {}, origin + ": HTTP status "_L1 + QString::number(code)};
    }
    co_return Fetched{code, reply->readAll(), {}};
}

}  // namespace

bool VpnKeyNew::isKorvaKey(const QString& text) {
    const QStringList& domains = AllowedDomains::domains;
    if (domains.isEmpty()) {
        return true;
    }
    for (const QString& domain : domains) {
        if (text.contains(domain)) {
            return true;
        }
    }
    return false;
}

QCoro::Task<std::optional<VpnKeyNew>> VpnKeyNew::extractFrom(QString text,
                                                             std::chrono::milliseconds fetchLimit) {
    if (text.size() < 8) {
        KORVA_DIAG() << "extractFrom error: the text is shorter than 8 characters"_L1;
        co_return std::nullopt;
    }
    if (!text.startsWith("https://"_L1)) {
        co_return fromText(text, std::nullopt);
    }

    const QUrl url(text);
    if (!url.isValid() || url.host().isEmpty()) {
        KORVA_DIAG() << "extractFrom error: the subscription link is not a valid URL"_L1;
        co_return std::nullopt;
    }
    QNetworkAccessManager client;
    std::optional<Fetched> answer;
    if (isKorvaKey(text)) {
        // Own subscriptions are served by the mirrors only; the link's host is never asked.
        for (const QString& host : AppConfig::deployment().subscriptionMirrorHosts) {
            QUrl mirror = url;
            mirror.setHost(host);
            Fetched fetched = co_await fetch(client, mirror, fetchLimit);
            if (fetched.status != 0) {
                answer = std::move(fetched);
                break;
            }
            KORVA_DIAG() << "extractFrom error: "_L1 + fetched.error;
        }
    } else {
        Fetched fetched = co_await fetch(client, url, fetchLimit);
        if (fetched.status != 0) {
            answer = std::move(fetched);
        } else {
            KORVA_DIAG() << "extractFrom error: "_L1 + fetched.error;
        }
    }
    if (!answer || answer->status != 200) {
        co_return std::nullopt;
    }
    co_return fromText(QString::fromUtf8(answer->body), text);
}
