#pragma once

#include <QString>
#include <nlohmann/json.hpp>

// Sample links and stored entries shared by the key suites. The user id is distinctive so
// that "no message carries it" checks cannot pass by accident.

inline const QString testUserId = QStringLiteral("7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37");

/// A usable REALITY link to HOST with the given fragment.
inline QString realityLink(const QString& fragment = QStringLiteral("Germany 1"),
                           const QString& host = QStringLiteral("de1.example.net")) {
    return QStringLiteral("vless://") + testUserId + QStringLiteral("@") + host +
           QStringLiteral(
               ":443?security=reality&sni=www.example.com&pbk=PUBKEYabc123&sid=0a1b"
               "&fp=chrome&type=tcp&flow=xtls-rprx-vision#") +
           fragment;
}

/// A stored REALITY endpoint as version 1 wrote it.
inline nlohmann::ordered_json storedEndpoint() {
    const std::string link = realityLink().toStdString();
    return nlohmann::ordered_json{
        {"staticLink", link},
        {"tag", "2b1f0c4e-8a1d-4c55-b0e2-6d7f9a3c1e20"},
        {"title", "Germany 1"},
        {"location", "Germany"},
        {"address", "de1.example.net"},
        {"port", 443},
        {"uuid", testUserId.toStdString()},
        {"sni", "www.example.com"},
        {"security", "reality"},
        {"publicKey", "PUBKEYabc123"},
        {"shortId", "0a1b"},
        {"fingerprint", "chrome"},
        {"flow", "xtls-rprx-vision"},
        {"type", "tcp"},
        {"xhttpParams", nullptr},
        {"wsParams", nullptr},
        {"alpn", nullptr},
        {"fragmentParams", nullptr},
        {"muxConcurrency", nullptr},
        {"tags", nlohmann::ordered_json::array()},
    };
}
