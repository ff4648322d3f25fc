#include "kill_trial_keys.h"

#include <QList>
#include <nlohmann/json.hpp>

#include "vpn_key.h"

namespace {

// Parsed once; every generation only renames the keys.
QList<VpnKeyNew> templateKeys(int count)
{
    QList<VpnKeyNew> keys;
    for (int i = 0; i < count; ++i) {
        VpnKeyNew key;
        key.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        key.subscriptionLink = QStringLiteral("https://sub.example.net/k/%1").arg(i);
        for (int e = 0; e < 3; ++e) {
            const QString link =
                QStringLiteral("vless://2f0d8b8e-1c1a-4b7e-9a55-7d61c0b1e2f3@node%1-%2.example.net"
                               ":443?security=reality&sni=www.example.com&pbk=PUBKEY%1&sid=0a1b"
                               "&fp=chrome&type=tcp&flow=xtls-rprx-vision#Node %1-%2 [group]")
                    .arg(i)
                    .arg(e);
            if (auto endpoint = VlessStaticNew::fromStaticLink(link)) {
                key.vlessStatics.append(*endpoint);
            }
        }
        keys.append(key);
    }
    return keys;
}

}  // namespace

QString killTrialKeyList(long generation, int count)
{
    static QList<VpnKeyNew> keys;
    if (keys.size() != count) {
        keys = templateKeys(count);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        keys[i].title = QStringLiteral("generation %1 key %2").arg(generation).arg(i);
        list.push_back(keys[i].toJson());
    }
    return QString::fromStdString(list.dump());
}
