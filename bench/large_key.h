#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include "launch_support.h"
#include "vpn_key.h"

namespace bench {

// A key of ENDPOINTS copies of the stand-in's REALITY endpoint, each its own server, some in
// the white-list group the fallback controller watches.
inline VpnKeyNew largeKey(int endpoints)
{
    VpnKeyNew key = launchtest::testKey();
    const VlessStaticNew model = key.vlessStatics.first();
    key.vlessStatics.clear();
    for (int i = 0; i < endpoints; ++i) {
        VlessStaticNew e = model;
        e.tag = QStringLiteral("a1000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        e.title = QStringLiteral("Germany %1").arg(i + 1);
        e.address = QStringLiteral("de%1.example.net").arg(i + 1);
        if (i % 10 == 9) {
            e.tags = {QStringLiteral("Белые списки")};
        }
        key.vlessStatics.append(e);
    }
    return key;
}

// The xray stand-in's scenario for KEY: one observatory answer for every endpoint, varied
// delays, every seventh one dead.
inline QByteArray scenario(const VpnKeyNew& key)
{
    using nlohmann::ordered_json;
    ordered_json status = ordered_json::array();
    for (int i = 0; i < key.vlessStatics.size(); ++i) {
        const bool dead = i % 7 == 3;
        status.push_back({{"tag", key.vlessStatics[i].tag.toStdString()},
                          {"delay", dead ? 99999999 : 40 + (i * 37) % 400},
                          {"alive", !dead}});
    }
    ordered_json control = {
        {"steps", ordered_json::array({{{"status", std::move(status)}}})},
        {"principle", ordered_json::array({key.vlessStatics[1].tag.toStdString()})},
    };
    return QByteArray::fromStdString(ordered_json{{"control", control}}.dump());
}

}  // namespace bench
