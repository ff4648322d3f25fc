#include "demo_catalog.h"

#include <QUrl>
#include <QUrlQuery>

using nlohmann::ordered_json;

namespace demo {

namespace {

const QString domain = QStringLiteral("demo.korva.example");
const QString clientVersion = QStringLiteral("1.4.22");

struct Row {
    const char* host;       // first label of the server's address
    const char* fragment;   // title, country and groups
    const char* group;
    const char* transport;  // "reality-tcp", "tls-ws", "reality-xhttp"
};

// Twelve endpoints; the REALITY ones share one demo public key.
const Row rows[] = {
    {"primary-fast1", "⚡ Оптимальный 1", "optimal", "reality-tcp"},
    {"primary-fast2", "⚡ Оптимальный 2", "optimal", "reality-tcp"},
    {"primary-de", "🇩🇪 Germany 1", "primary", "reality-tcp"},
    {"primary-nl", "🇳🇱 Netherlands 2", "primary", "reality-tcp"},
    {"primary-fi", "🇫🇮 Finland 3", "primary", "tls-ws"},
    {"primary-se", "🇸🇪 Sweden 4", "primary", "reality-tcp"},
    {"primary-pl", "🇵🇱 Poland 5", "primary", "reality-xhttp"},
    {"primary-jp", "🇯🇵 Japan 6", "primary", "tls-ws"},
    {"primary-tr", "🇹🇷 Turkey 7", "primary", "reality-tcp"},
    {"special-us", "🇺🇸 USA 8 [Gemini, Roblox]", "special", "reality-tcp"},
    {"whitelist-kz", "🇰🇿 Kazakhstan 9 [Белые списки]", "white-list", "reality-tcp"},
    {"whitelist-am", "🇦🇲 Armenia 10 [Белые списки]", "white-list", "reality-tcp"},
};

QString link(const Row& row, int index)
{
    const QString host = QString::fromLatin1(row.host) + '.' + domain;
    const QString transport = QString::fromLatin1(row.transport);
    QUrlQuery query;
    if (transport.startsWith(QLatin1String("reality"))) {
        query.addQueryItem("security", "reality");
        query.addQueryItem("sni", "www.sni." + domain);
        query.addQueryItem("pbk", "a29ydmEtZGVtby1yZWFsaXR5LXB1YmxpYy1rZXktMzI");
        query.addQueryItem("sid", QStringLiteral("%1").arg(index + 1, 8, 16, QLatin1Char('0')));
        query.addQueryItem("fp", "chrome");
    } else {
        query.addQueryItem("security", "tls");
        query.addQueryItem("sni", host);
        query.addQueryItem("fp", "firefox");
        query.addQueryItem("alpn", "h2,http/1.1");
    }
    if (transport.endsWith(QLatin1String("-tcp"))) {
        query.addQueryItem("type", "tcp");
        query.addQueryItem("flow", "xtls-rprx-vision");
    } else if (transport.endsWith(QLatin1String("-ws"))) {
        query.addQueryItem("type", "ws");
        query.addQueryItem("path", "/ws");
        query.addQueryItem("host", host);
    } else {
        query.addQueryItem("type", "xhttp");
        query.addQueryItem("mode", "auto");
        query.addQueryItem("path", "/xh");
    }
    // A fixed user id: the demo's servers do not exist, so it opens nothing.
    const QString userId =
        QStringLiteral("0d3e0000-0000-4000-8000-%1").arg(index + 1, 12, 10, QLatin1Char('0'));
    return QStringLiteral("vless://%1@%2:443?%3#%4")
        .arg(userId, host, query.toString(QUrl::FullyEncoded), QString::fromUtf8(row.fragment));
}

ordered_json version(const QString& number, const QString& downloadUrl, bool stable,
                     bool hasBeta, bool beta, bool forbidden)
{
    ordered_json urls = ordered_json::array();
    if (!downloadUrl.isEmpty()) {
        urls.push_back(downloadUrl.toStdString());
    }
    return {{"version", number.toStdString()}, {"os", "windows"},
            {"download_urls", urls},         {"is_stable", stable},
            {"has_beta", hasBeta},           {"is_beta", beta},
            {"is_forbidden", forbidden},     {"is_undesired", false},
            {"is_deprecated", forbidden},    {"user_message", nullptr}};
}

}  // namespace

QList<DemoEndpoint> subscription()
{
    QList<DemoEndpoint> endpoints;
    int index = 0;
    for (const Row& row : rows) {
        endpoints.append({link(row, index++), QString::fromLatin1(row.group)});
    }
    return endpoints;
}

QByteArray subscriptionBody()
{
    QStringList links;
    for (const DemoEndpoint& endpoint : subscription()) {
        links.append(endpoint.link);
    }
    return links.join('\n').toUtf8().toBase64();
}

QString allowedDomain()
{
    return domain;
}

bool parseVersionMode(const QString& text, VersionMode* mode)
{
    const QStringList names = versionModeNames();
    const qsizetype index = names.indexOf(text.trimmed());
    if (index < 0) {
        return false;
    }
    *mode = static_cast<VersionMode>(index);
    return true;
}

QStringList versionModeNames()
{
    return {"none", "optional", "beta", "forbidden", "return"};
}

QString offeredInstallerName(VersionMode mode)
{
    switch (mode) {
    case VersionMode::optional:
    case VersionMode::forbidden:
        return QStringLiteral("WINDOWS_KorvaVPN_1.5.0_setup.exe");
    case VersionMode::beta:
        return QStringLiteral("WINDOWS_KorvaVPN_1.5.0-beta1_setup.exe");
    case VersionMode::returnToStable:
        return QStringLiteral("WINDOWS_KorvaVPN_1.4.21_setup.exe");
    case VersionMode::none:
        break;
    }
    return QString();
}

ordered_json versionAnswer(VersionMode mode, const QString& downloadBase)
{
    const QString offered = offeredInstallerName(mode);
    const QString offeredUrl = offered.isEmpty() ? QString() : downloadBase + offered;
    const QString runningUrl = downloadBase + "WINDOWS_KorvaVPN_" + clientVersion + "_setup.exe";
    ordered_json answer = {{"current_version", nullptr},
                           {"new_version", nullptr},
                           {"old_version", nullptr}};
    switch (mode) {
    case VersionMode::none:
        answer["current_version"] = version(clientVersion, runningUrl, true, false, false, false);
        break;
    case VersionMode::optional:
        answer["current_version"] = version(clientVersion, runningUrl, true, false, false, false);
        answer["new_version"] = version("1.5.0", offeredUrl, true, false, false, false);
        break;
    case VersionMode::beta:
        answer["current_version"] = version(clientVersion, runningUrl, true, true, false, false);
        answer["new_version"] = version("1.5.0-beta1", offeredUrl, false, false, true, false);
        break;
    case VersionMode::forbidden:
        answer["current_version"] = version(clientVersion, runningUrl, true, false, false, true);
        answer["new_version"] = version("1.5.0", offeredUrl, true, false, false, false);
        break;
    case VersionMode::returnToStable:
        answer["current_version"] = version(clientVersion, runningUrl, false, false, true, false);
        answer["old_version"] = version("1.4.21", offeredUrl, true, false, false, false);
        break;
    }
    return answer;
}

ordered_json linksAnswer()
{
    const std::string site = "https://" + domain.toStdString();
    return {{"bot_link", "https://t.me/korva_demo_bot"},
            {"email", "support@" + domain.toStdString()},
            {"support_link", "https://t.me/korva_demo_support_bot"},
            {"site_link", site},
            {"login_lk", site + "/ru/cabinet"},
            {"tgk_link", "https://t.me/korva_demo_news"},
            {"privacy_policy", site + "/privacy-policy"},
            {"conditions", site + "/terms-and-conditions"},
            {"faq_link", site + "/faq"},
            {"buy_link", site + "/ru/buy"}};
}

QString qrKeyName()
{
    return QStringLiteral("Demo key (QR)");
}

}  // namespace demo
