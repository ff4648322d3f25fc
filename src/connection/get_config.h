#pragma once

#include <QString>

#include "vpn_key.h"

/// The configuration documents of the two core programs. Stateless; every document is
/// compact JSON with its members in a fixed order.
class GetConfig {
public:
    /// The tag of the one balancer the Xray configuration defines, which the control API's
    /// balancer calls name.
    static inline const QString balancerTag = QStringLiteral("auto-leastping");

    /// The Xray configuration for KEY: one VLESS outbound per usable endpoint behind the
    /// least-ping balancer "auto-leastping", the client inbound "socks-in" on INBOUND_PORT
    /// (HTTP when IS_PROXY_MODE, SOCKS otherwise) and the control API inbound on API_PORT.
    /// The endpoints the balancer may pick come first, and it falls back to the first of
    /// them; the DNS module's own queries go through it too, except the lookups of the
    /// servers' own names, which go straight out. An endpoint with TLS
    /// fragmentation dials through a fragmenting freedom outbound. Unusable endpoints are
    /// skipped. Writes one log-file line per endpoint (and one per fragmentation left out),
    /// never with key material or the user id.
    static QString xrayVless(const VpnKeyNew& key, int inboundPort, int apiPort, bool isProxyMode);

    /// Empty when ENDPOINT can become an outbound, otherwise why not.
    static QString _validateForXray(const VlessStaticNew& endpoint);

    /// The sing-box configuration: a TUN device whose traffic goes to Xray's SOCKS inbound
    /// on SOCKS_PORT, and the management API on 127.0.0.1:CONTROLLER_PORT, which accepts
    /// only requests that carry CONTROLLER_SECRET as a bearer token.
    static QString singBoxTun(int socksPort, int controllerPort, const QString& controllerSecret);

    /// A fresh random management API secret: 32 bytes from the system's secure generator,
    /// as 64 hexadecimal digits.
    static QString newControllerSecret();

    /// XRAY_CONFIG with the "id" of every VLESS user left out, for messages. A text that is
    /// not a JSON document is not repeated: the result then says so instead.
    static QString withoutUserIds(const QString& xrayConfig);
};
