#include "deployment.h"

#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

extern const char* const korvaProductionDeployment;  // generated from production.json

namespace {

// Thrown by a check; carries the text of Result::error.
struct SettingError {
    QString text;
};

[[noreturn]] void fail(const QString& name, const QString& form)
{
    throw SettingError{QStringLiteral("Deployment setting \"%1\" must be %2.").arg(name, form)};
}

// NAME is the member of DOC; SHOWN, when given, is how the error names it.
QString stringOf(const ordered_json& doc, const char* name, const QString& form,
                 const QString& shown = QString())
{
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) {
        fail(shown.isEmpty() ? QString::fromLatin1(name) : shown, form);
    }
    return QString::fromStdString(it->get<std::string>());
}

QStringList stringsOf(const ordered_json& doc, const char* name, int count, const QString& form)
{
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_array() || int(it->size()) != count) {
        fail(QString::fromLatin1(name), form);
    }
    QStringList list;
    for (const auto& item : *it) {
        if (!item.is_string()) {
            fail(QString::fromLatin1(name), form);
        }
        list.append(QString::fromStdString(item.get<std::string>()));
    }
    return list;
}

bool matches(const QString& text, const char* pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(text)
        .hasMatch();
}

bool isUrl(const QString& text, const QString& scheme, const std::function<bool(const QUrl&)>& pathOk)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == scheme && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && pathOk(url);
}

bool isHostName(const QString& text)
{
    return text.size() <= 253 &&
           matches(text, "[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                         "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*");
}

bool isIpv4(const QString& text)
{
    static const char* octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
    const QString pattern = QStringLiteral("%1(\\.%1){3}").arg(QString::fromLatin1(octet));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

DeploymentConfig check(const ordered_json& doc, const QString& baseDir)
{
    static const QStringList known = {
        "apiBaseUrls", "serviceSecretCode", "qrSecretCode", "adminApiBaseUrl", "adminApiSecret",
        "connectivityCheckUrl", "subscriptionMirrorHosts", "updateReserveBaseUrl",
        "updateSftpHost", "updateSftpPort", "updateSftpUser", "updateSftpPrivateKey",
        "updateSftpHostKeyFingerprint", "updatePublisher", "supportBotHandle", "linkDefaults",
        "extraCaCertificates", "connectionTickSeconds"};
    for (const auto& [name, value] : doc.items()) {
        if (!known.contains(QString::fromStdString(name))) {
            throw SettingError{
                QStringLiteral("Unknown deployment setting \"%1\".").arg(QString::fromStdString(name))};
        }
    }

    DeploymentConfig c;
    const auto any = [](const QUrl&) { return true; };

    const QString apiForm = QStringLiteral("three HTTPS URLs ending in \"/api/\"");
    c.apiBaseUrls = stringsOf(doc, "apiBaseUrls", 3, apiForm);
    for (const QString& url : c.apiBaseUrls) {
        if (!isUrl(url, "https", any) || !url.endsWith(QStringLiteral("/api/"))) {
            fail("apiBaseUrls", apiForm);
        }
    }

    const QString secretForm = QStringLiteral("24 printable ASCII characters");
    c.serviceSecretCode = stringOf(doc, "serviceSecretCode", secretForm);
    if (!matches(c.serviceSecretCode, "[\\x20-\\x7E]{24}")) {
        fail("serviceSecretCode", secretForm);
    }

    const QString qrForm = QStringLiteral("128 lowercase hexadecimal characters");
    c.qrSecretCode = stringOf(doc, "qrSecretCode", qrForm);
    if (!matches(c.qrSecretCode, "[0-9a-f]{128}")) {
        fail("qrSecretCode", qrForm);
    }

    const QString adminForm = QStringLiteral("an HTTPS URL ending in \"/api\"");
    c.adminApiBaseUrl = stringOf(doc, "adminApiBaseUrl", adminForm);
    if (!isUrl(c.adminApiBaseUrl, "https", any) || !c.adminApiBaseUrl.endsWith("/api")) {
        fail("adminApiBaseUrl", adminForm);
    }

    const QString adminSecretForm = QStringLiteral("40 ASCII letters and digits");
    c.adminApiSecret = stringOf(doc, "adminApiSecret", adminSecretForm);
    if (!matches(c.adminApiSecret, "[A-Za-z0-9]{40}")) {
        fail("adminApiSecret", adminSecretForm);
    }

    const QString checkForm = QStringLiteral("a plain-HTTP URL with the path \"/generate_204\"");
    c.connectivityCheckUrl = stringOf(doc, "connectivityCheckUrl", checkForm);
    if (!isUrl(c.connectivityCheckUrl, "http",
               [](const QUrl& u) { return u.path() == "/generate_204" && !u.hasQuery(); })) {
        fail("connectivityCheckUrl", checkForm);
    }

    const QString mirrorsForm = QStringLiteral("ten host names");
    c.subscriptionMirrorHosts = stringsOf(doc, "subscriptionMirrorHosts", 10, mirrorsForm);
    for (const QString& host : c.subscriptionMirrorHosts) {
        if (!isHostName(host)) {
            fail("subscriptionMirrorHosts", mirrorsForm);
        }
    }

    const QString reserveForm = QStringLiteral("an HTTPS URL ending in \"/\"");
    c.updateReserveBaseUrl = stringOf(doc, "updateReserveBaseUrl", reserveForm);
    if (!isUrl(c.updateReserveBaseUrl, "https", any) || !c.updateReserveBaseUrl.endsWith('/')) {
        fail("updateReserveBaseUrl", reserveForm);
    }

    const QString ipForm = QStringLiteral("an IPv4 address");
    c.updateSftpHost = stringOf(doc, "updateSftpHost", ipForm);
    if (!isIpv4(c.updateSftpHost)) {
        fail("updateSftpHost", ipForm);
    }

    if (const auto it = doc.find("updateSftpPort"); it != doc.end()) {
        if (!it->is_number_integer() || *it < 1 || *it > 65535) {
            fail("updateSftpPort", QStringLiteral("a TCP port number"));
        }
        c.updateSftpPort = it->get<int>();
    }

    const QString userForm = QStringLiteral("a user name");
    c.updateSftpUser = stringOf(doc, "updateSftpUser", userForm);
    if (!matches(c.updateSftpUser, "[A-Za-z0-9._][A-Za-z0-9._-]{0,31}")) {
        fail("updateSftpUser", userForm);
    }

    const QString keyForm = QStringLiteral("an unencrypted OpenSSH private key in PEM form");
    c.updateSftpPrivateKey = stringOf(doc, "updateSftpPrivateKey", keyForm);
    if (!c.updateSftpPrivateKey.startsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n") ||
        !c.updateSftpPrivateKey.trimmed().endsWith("-----END OPENSSH PRIVATE KEY-----")) {
        fail("updateSftpPrivateKey", keyForm);
    }

    const QString fingerprintForm = QStringLiteral("a host key fingerprint \"SHA256:<base64>\"");
    c.updateSftpHostKeyFingerprint =
        stringOf(doc, "updateSftpHostKeyFingerprint", fingerprintForm);
    if (!matches(c.updateSftpHostKeyFingerprint, "SHA256:[A-Za-z0-9+/]{43}")) {
        fail("updateSftpHostKeyFingerprint", fingerprintForm);
    }

    const QString publisherForm = QStringLiteral("a publisher name");
    c.updatePublisher = stringOf(doc, "updatePublisher", publisherForm);
    if (c.updatePublisher.trimmed().isEmpty()) {
        fail("updatePublisher", publisherForm);
    }

    const QString handleForm = QStringLiteral("a Telegram handle such as \"@name_bot\"");
    c.supportBotHandle = stringOf(doc, "supportBotHandle", handleForm);
    if (!matches(c.supportBotHandle, "@[A-Za-z0-9_]{3,64}")) {
        fail("supportBotHandle", handleForm);
    }

    const QString linksForm = QStringLiteral("an object of the ten service links");
    const auto links = doc.find("linkDefaults");
    if (links == doc.end() || !links->is_object()) {
        fail("linkDefaults", linksForm);
    }
    const auto link = [&](const char* name, bool isEmail) {
        const QString full = QStringLiteral("linkDefaults.") + QString::fromLatin1(name);
        const QString form = isEmail ? QStringLiteral("an e-mail address")
                                     : QStringLiteral("an absolute URL");
        const QString value = stringOf(*links, name, form, full);
        const QUrl url(value, QUrl::StrictMode);
        const bool ok = isEmail ? matches(value, "[^@\\s]+@[^@\\s]+\\.[^@\\s]+")
                                : url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
        if (!ok) {
            fail(full, form);
        }
        return value;
    };
    c.linkDefaults = {link("botLink", false),       link("email", true),
                      link("supportLink", false),   link("siteLink", false),
                      link("loginLk", false),       link("tgkLink", false),
                      link("privacyPolicy", false), link("conditions", false),
                      link("faqLink", false),       link("buyLink", false)};
    for (const auto& [name, value] : links->items()) {
        static const QStringList linkNames = {"botLink", "email", "supportLink", "siteLink",
                                              "loginLk", "tgkLink", "privacyPolicy",
                                              "conditions", "faqLink", "buyLink"};
        if (!linkNames.contains(QString::fromStdString(name))) {
            throw SettingError{QStringLiteral("Unknown deployment setting \"linkDefaults.%1\".")
                                   .arg(QString::fromStdString(name))};
        }
    }

    if (const auto it = doc.find("connectionTickSeconds"); it != doc.end()) {
        if (!it->is_number_integer() || *it < 1 || *it > 10) {
            fail("connectionTickSeconds", QStringLiteral("a whole number of seconds from 1 to 10"));
        }
        c.connectionTickSeconds = it->get<int>();
    }

    if (const auto it = doc.find("extraCaCertificates"); it != doc.end()) {
        const QString form = QStringLiteral("the path of an existing PEM file");
        if (!it->is_string()) {
            fail("extraCaCertificates", form);
        }
        const QString path =
            QDir(baseDir).absoluteFilePath(QString::fromStdString(it->get<std::string>()));
        if (!QFileInfo(path).isFile()) {
            fail("extraCaCertificates", form);
        }
        c.extraCaCertificates = path;
    }
    return c;
}

}  // namespace

QByteArray DeploymentConfig::productionDocument()
{
    return QByteArray(korvaProductionDeployment);
}

DeploymentConfig::Result DeploymentConfig::parse(const QByteArray& override, const QString& baseDir)
{
    ordered_json doc = ordered_json::parse(productionDocument().toStdString());
    const ordered_json patch =
        ordered_json::parse(override.constData(), override.constData() + override.size(), nullptr,
                            /*allow_exceptions=*/false);
    if (!patch.is_object()) {
        return {std::nullopt, QStringLiteral("The deployment document is not a JSON object.")};
    }
    doc.merge_patch(patch);
    try {
        return {check(doc, baseDir), QString()};
    } catch (const SettingError& error) {
        return {std::nullopt, error.text};
    }
}

DeploymentConfig::Result DeploymentConfig::load(const QString& programDir)
{
    QFile file(QDir(programDir).filePath(QStringLiteral("deployment.json")));
    if (!file.exists()) {
        return parse(QByteArrayLiteral("{}"), programDir);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return {std::nullopt,
                QStringLiteral("Cannot read deployment.json: %1").arg(file.errorString())};
    }
    return parse(file.readAll(), programDir);
}
