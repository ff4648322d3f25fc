#pragma once

// What the demo service hands out: the subscription, the version answers, the service
// links. Plain data, so the tests can compare against it.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace demo {

/// One endpoint of the demo subscription.
struct DemoEndpoint {
    QString link;   // the vless:// link
    QString group;  // "optimal", "primary", "special" or "white-list"
};

/// The demo subscription: twelve endpoints in several countries, two with optimal titles,
/// two in the white-list group (the fallback), one special. Server addresses start with
/// the group ("primary-", "whitelist-", "special-"), so a dead-server file can name a group.
QList<DemoEndpoint> subscription();
/// The subscription's links, one a line, as the subscription server sends them (Base64).
QByteArray subscriptionBody();
/// The allowed domain of every demo key and subscription URL.
QString allowedDomain();

/// The version situations the admin API can report.
enum class VersionMode { none, optional, beta, forbidden, returnToStable };
/// "none", "optional", "beta", "forbidden", "return"; false for any other text.
bool parseVersionMode(const QString& text, VersionMode* mode);
QStringList versionModeNames();

/// The answer of "/app_version/check" for MODE; DOWNLOAD_BASE is where offered installers
/// are said to be (ends in "/").
nlohmann::ordered_json versionAnswer(VersionMode mode, const QString& downloadBase);
/// The installer's file name offered for MODE ("WINDOWS_KorvaVPN…"), empty when none is.
QString offeredInstallerName(VersionMode mode);

/// The answer of "/app_links".
nlohmann::ordered_json linksAnswer();

/// The key the QR transfer hands over, and its name.
QString qrKeyName();

}  // namespace demo
