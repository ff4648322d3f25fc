#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <nlohmann/json.hpp>

#include "vless_location.h"

// Key and endpoint records and their stored form under "vpn-keys-new".
//
// toStored() writes every member, absent values as null, in the stored member order.
// fromStored() repairs or drops damaged entries and says why on the debug console; no message
// ever carries a VLESS user id. Both work on Boost.JSON values (the key list is megabytes);
// toJson() and fromJson() are the same for callers that hold nlohmann values.

/// Settings of the XHTTP transport.
struct XhttpParams {
    QString mode;
    QString path;

    /// {"mode", "path"}.
    boost::json::value toStored(const boost::json::storage_ptr& storage) const;
    /// None unless "mode" and "path" are both strings.
    static std::optional<XhttpParams> fromStored(const boost::json::value& json);

    bool operator==(const XhttpParams&) const = default;
};

/// Settings of the WebSocket transport.
struct WsParams {
    QString path;
    QString host;

    /// {"path", "host"}.
    boost::json::value toStored(const boost::json::storage_ptr& storage) const;
    /// Missing or null members read as ""; a member of another type gives none.
    static std::optional<WsParams> fromStored(const boost::json::value& json);

    bool operator==(const WsParams&) const = default;
};

/// TLS fragmentation settings, kept as the text the link gave.
struct FragmentParams {
    QString packets;
    QString length;
    QString interval;

    /// {"packets", "lenght", "interval"}: the stored form spells the length "lenght".
    boost::json::value toStored(const boost::json::storage_ptr& storage) const;
    /// None unless "packets", "lenght" and "interval" are all strings.
    static std::optional<FragmentParams> fromStored(const boost::json::value& json);

    bool operator==(const FragmentParams&) const = default;
};

/// One server endpoint, parsed from one vless:// link.
struct VlessStaticNew {
    QString staticLink;  ///< the complete link, unchanged
    QString tag;         ///< outbound tag: a fresh random UUID text at every parse
    QString title;       ///< display name of the location
    std::optional<VlessLocationNew> location;
    QString address;  ///< host name or IP address (IPv6 without brackets)
    int port = 0;     ///< 0 when the link has none
    QString uuid;     ///< VLESS user id: never write it to a message channel
    QString sni;
    QString security;                  ///< "reality" or "tls"
    std::optional<QString> publicKey;  ///< REALITY only
    std::optional<QString> shortId;    ///< REALITY only
    QString fingerprint;
    std::optional<QString> flow;
    QString type;                            ///< "tcp", "ws", "xhttp" or whatever the link names
    std::optional<XhttpParams> xhttpParams;  ///< present for "xhttp"
    std::optional<WsParams> wsParams;        ///< present for "ws"
    std::optional<QStringList> alpn;
    std::optional<FragmentParams> fragmentParams;
    std::optional<int> muxConcurrency;
    QStringList tags;  ///< group names from square brackets in the fragment

    /// Runtime only: measured latency in milliseconds, 99999999 when unreachable, none when
    /// not measured. Not stored.
    std::optional<int> ping;

    /// Latency figure of an endpoint that did not answer.
    static constexpr int unreachablePing = 99999999;

    /// Parses one vless:// link (up to the end of its line). None when the link is unusable;
    /// the reason goes to the diagnostic log, the link itself (user id left out) to the
    /// debug console. Texts equal to PREVIOUS's (the endpoint parsed before it) share their
    /// data with it.
    static std::optional<VlessStaticNew> fromStaticLink(const QString& link,
                                                        const VlessStaticNew* previous = nullptr);

    /// True when VALUE is none, empty after trimming, or "none" / "null" in any letter case.
    static bool isBlankParam(const std::optional<QString>& value);
    /// The same for a present VALUE.
    static bool isBlankText(QStringView value);

    /// Group membership: false for a blank NAME; otherwise true when one of the tags,
    /// trimmed and lower-cased, contains the trimmed, lower-cased NAME.
    bool hasTag(const QString& name) const;

    /// The reserve group: the balancer never picks its endpoints by itself, and the fallback
    /// controller pins one of them while every primary endpoint is dead.
    static inline const QString whiteListGroup = QStringLiteral("Белые списки");
    /// A group whose endpoints carry traffic only when pinned and play no part in the fallback.
    static inline const QString specialGroup = QStringLiteral("Gemini, Roblox");

    /// Left out of the balancer's choice and of the fallback's groups: the title contains
    /// "Russia", "Ukraine" or "Albania" as written, or the endpoint is in specialGroup.
    bool isLeftOut() const;
    /// In whiteListGroup.
    bool isWhiteListed() const { return hasTag(whiteListGroup); }
    /// The balancer never picks it by itself: it carries traffic only when pinned. The
    /// balancer chooses among the other endpoints, the primary ones.
    bool isPinOnly() const { return isLeftOut() || isWhiteListed(); }

    /// The stored form, members in the stored order, allocated from STORAGE.
    boost::json::value toStored(const boost::json::storage_ptr& storage = {}) const;
    /// Reads a stored endpoint, repairing a missing SNI; none when the entry must be dropped.
    /// Texts equal to PREVIOUS's (the endpoint stored before it) share their data with it.
    static std::optional<VlessStaticNew> fromStored(const boost::json::value& json,
                                                    const VlessStaticNew* previous = nullptr);
    nlohmann::ordered_json toJson() const;
    static std::optional<VlessStaticNew> fromJson(const nlohmann::ordered_json& json);

    /// LINK with its user part (between "vless://" and the "@" that ends it) left out, for
    /// messages.
    static QString redactedLink(QStringView link);
};

/// One access key: a named list of endpoints, possibly kept fresh from a subscription URL.
struct VpnKeyNew {
    QString id;  ///< random UUID text made at import; never changes
    QString title;
    std::optional<QString> subscriptionLink;  ///< the https:// URL, none for pasted links
    QList<VlessStaticNew> vlessStatics;

    /// Runtime only: the endpoint pinned as the balancer's target while connected.
    std::optional<VlessStaticNew> currentVlessStatic;
    /// Runtime only: the endpoint the balancer currently prefers while connected.
    std::optional<VlessStaticNew> autoVlessStatic;

    /// Time limit of one subscription fetch attempt.
    static constexpr std::chrono::milliseconds fetchTimeout{5000};
    /// Largest subscription answer read; a larger one is a failed attempt.
    static constexpr qint64 maxSubscriptionSize = 16 * 1024 * 1024;

    /// TITLE for messages: the user part of every link it quotes is left out, since a title
    /// may hold a pasted link.
    static QString redactedTitle(QStringView title);

    /// Keys are the same key exactly when their ids are equal.
    bool operator==(const VpnKeyNew& other) const { return id == other.id; }

    /// {"id", "title", "subscriptionLink", "vlessStatics"}, allocated from STORAGE.
    boost::json::value toStored(const boost::json::storage_ptr& storage = {}) const;
    /// Reads a stored key, keeping the endpoints that load; none when the object is unusable.
    static std::optional<VpnKeyNew> fromStored(const boost::json::value& json);
    nlohmann::ordered_json toJson() const;
    static std::optional<VpnKeyNew> fromJson(const nlohmann::ordered_json& json);

    /// The stored text of KEYS under "vpn-keys-new": the compact JSON array of their stored
    /// forms. Safe to run on another thread with a copy of the list.
    static std::string listText(const QList<VpnKeyNew>& keys);

    /// The keys of a stored list TEXT read straight from it, when it holds the same document
    /// as listText() writes (members in the same order, same types; white space, a leading
    /// byte-order mark and a NUL-ended tail as the document reader allows them) and loads
    /// without repair; none otherwise (and while the debug console prints), and the caller
    /// reads the list through fromStored().
    static std::optional<QList<VpnKeyNew>> listFromText(std::string_view text);

    /// Every endpoint's link, in order, joined with "\n", as standard Base64 of the UTF-8.
    QString collectVlessStaticsToBase64() const;

    /// The network-free part of the import: decodes TEXT from Base64 when it holds no
    /// "vless://", parses every link and returns a new key (fresh id, empty title,
    /// SUBSCRIPTION_LINK) with at least one endpoint, or none. Failures go to the diagnostic
    /// log.
    static std::optional<VpnKeyNew> fromText(const QString& text,
                                             std::optional<QString> subscriptionLink);

    /// Imports pasted text, a stored source text or a subscription URL ("https://..."): own
    /// subscriptions are fetched through the deployment's mirror hosts, foreign ones once;
    /// each attempt is limited to FETCH_LIMIT. Never throws; none when nothing usable came.
    /// Defined in the library korva_keys_import (it needs the network).
    static QCoro::Task<std::optional<VpnKeyNew>> extractFrom(
        QString text, std::chrono::milliseconds fetchLimit = fetchTimeout);

    /// True when the allowed-domain list is empty or TEXT contains one of its entries
    /// (case-sensitive). Defined in the library korva_keys_import.
    static bool isKorvaKey(const QString& text);
};

/// The key record of earlier versions, read once for migration.
struct VpnKey {
    std::optional<QString> id;
    QString title;
    QString access;  ///< whatever the user had pasted
    std::optional<QString> initIsAuto;
    std::optional<QString> sni;
    std::optional<QString> base64;  ///< Base64 text of the key's links
    std::optional<QString> lastLocationWin;

    /// Throws std::runtime_error when "title" or "access" is missing or not a string.
    /// Optional members of another type read as none.
    static VpnKey fromJson(const nlohmann::ordered_json& json);
};
