#include "app_version_provider.h"

#include <stdexcept>

#include <QPointer>

#include "admin_api.h"
#include "channels.h"
#include "client_version.h"
#include "preferences.h"

using nlohmann::ordered_json;

namespace {

const QString checkPath = QStringLiteral("/app_version/check");

[[noreturn]] void reject(const char* member, const std::string& problem)
{
    throw std::invalid_argument(std::string("\"") + member + "\" " + problem);
}

const ordered_json& required(const ordered_json& json, const char* member)
{
    const auto it = json.find(member);
    if (it == json.end()) {
        reject(member, "is missing");
    }
    return *it;
}

void requireString(const ordered_json& json, const char* member)
{
    const ordered_json& value = required(json, member);
    if (!value.is_string()) {
        reject(member, std::string("is ") + value.type_name() + ", not a string");
    }
}

bool requireBool(const ordered_json& json, const char* member)
{
    const ordered_json& value = required(json, member);
    if (!value.is_boolean()) {
        reject(member, std::string("is ") + value.type_name() + ", not a boolean");
    }
    return value.get<bool>();
}

QByteArray compact(const ordered_json& body)
{
    const std::string text = body.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A member of the check's answer: none when null or missing, a record when it is a valid
// object; a malformed object is logged and gives none; anything else fails the check.
std::optional<AppVersion> versionMember(const ordered_json& body, const char* member)
{
    const auto it = body.find(member);
    if (it == body.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_object()) {
        throw std::runtime_error(std::string("\"") + member + "\" is " + it->type_name() +
                                 ", not an object");
    }
    try {
        return AppVersion::fromJson(*it);
    } catch (const std::invalid_argument& error) {
        KORVA_DIAG() << QStringLiteral("ERROR: AppVersion.fromJson: ") + QString::fromUtf8(error.what());
        return std::nullopt;
    }
}

}  // namespace

AppVersion AppVersion::fromJson(const ordered_json& json)
{
    if (!json.is_object()) {
        throw std::invalid_argument("the record is not an object");
    }
    AppVersion version;
    requireString(json, "version");
    requireString(json, "os");
    const ordered_json& urls = required(json, "download_urls");
    if (!urls.is_array()) {
        reject("download_urls", std::string("is ") + urls.type_name() + ", not an array");
    }
    for (const auto& url : urls) {
        if (!url.is_string()) {
            reject("download_urls", "holds a value that is not a string");
        }
        version.downloadUrls.append(QString::fromStdString(url.get<std::string>()));
    }
    version.isStable = requireBool(json, "is_stable");
    version.hasBeta = requireBool(json, "has_beta");
    version.isBeta = requireBool(json, "is_beta");
    version.isForbidden = requireBool(json, "is_forbidden");
    requireBool(json, "is_undesired");
    requireBool(json, "is_deprecated");
    if (const auto message = json.find("user_message");
        message != json.end() && !message->is_null() && !message->is_string()) {
        reject("user_message", std::string("is ") + message->type_name() + ", not a string");
    }
    return version;
}

AppVersionRecords AppVersionRecords::fromAnswer(const ordered_json& body)
{
    if (!body.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }
    // All three are read before any is used, so a failure replaces none of them.
    AppVersionRecords records;
    records.currentVersion = versionMember(body, "current_version");
    records.newVersion = versionMember(body, "new_version");
    records.oldVersion = versionMember(body, "old_version");
    return records;
}

AppVersionProvider::AppVersionProvider(Settings settings, QObject* parent)
    : QObject(parent), _settings(std::move(settings))
{
    if (_settings.clientVersion.isEmpty()) {
        _settings.clientVersion = builtInVersion();
    }
    initIsReseiveBetaVersion();
    checkAppVersion();
    connect(&_timer, &QTimer::timeout, this, [this] { checkAppVersion(); });
    _timer.start(_settings.period);
}

QString AppVersionProvider::builtInVersion()
{
    return QString::fromLatin1(korvaClientVersion);
}

QCoro::Task<> AppVersionProvider::checkAppVersion()
{
    QPointer<AppVersionProvider> self(this);
    QString lang = QStringLiteral("ru");
    try {
        if (co_await Preferences::readLocale() == QStringLiteral("English")) {
            lang = QStringLiteral("en");
        }
    } catch (const std::exception&) {
        // An unreadable settings store leaves Russian.
    }
    if (!self) {
        co_return;
    }

    const QByteArray body = compact({{"os", "windows"},
                                     {"version", _settings.clientVersion.toStdString()},
                                     {"lang", lang.toStdString()}});
    const RequestOutcome outcome =
        co_await adminApiRequest("POST", checkPath, body, _settings.requestLimit);
    if (!self) {
        co_return;
    }

    try {
        if (!outcome.response) {
            throw std::runtime_error(outcome.error.toStdString());
        }
        const ApiResponse& response = *outcome.response;
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw std::runtime_error("the admin API answered with status " +
                                     std::to_string(response.statusCode));
        }
        KORVA_CONSOLE() << QStringLiteral("Response.statusCode checkAppVersion: %1").arg(response.statusCode);
        KORVA_CONSOLE() << QStringLiteral("Response checkAppVersion: ") + QString::fromUtf8(response.bytes);
        if (response.statusCode == 200) {
            AppVersionRecords records = AppVersionRecords::fromAnswer(response.data);
            _currentVersion = std::move(records.currentVersion);
            _newVersion = std::move(records.newVersion);
            _oldVersion = std::move(records.oldVersion);
        }
    } catch (const std::exception& error) {
        KORVA_CONSOLE() << QStringLiteral("ERROR: checkAppVersion: ") + QString::fromUtf8(error.what());
        _currentVersion.reset();
        _newVersion.reset();
        _oldVersion.reset();
    }
    _notify();
}

bool AppVersionProvider::hasOptionalUpdate() const
{
    if (!_currentVersion || !_newVersion) {
        return false;
    }
    if (_newVersion->isStable && _newVersion->hasUrls()) {
        return true;
    }
    return _isReceiveBetaVersion && _currentVersion->hasBeta && _newVersion->isBeta &&
           _newVersion->hasUrls();
}

bool AppVersionProvider::isForbiddenVersion() const
{
    return _currentVersion && _newVersion && _currentVersion->isForbidden && _newVersion->hasUrls();
}

bool AppVersionProvider::hasReverseToStable() const
{
    return _currentVersion && _oldVersion && _currentVersion->isBeta && _oldVersion->hasUrls();
}

QString AppVersionProvider::optionalUpdateUrl() const
{
    return hasOptionalUpdate() ? _newVersion->downloadUrls.first() : QString();
}

bool AppVersionProvider::optionalUpdateNeedsBetaNotice() const
{
    return hasOptionalUpdate() && _newVersion->isBeta;
}

QString AppVersionProvider::forbiddenVersionUpdateUrl() const
{
    return isForbiddenVersion() ? _newVersion->downloadUrls.first() : QString();
}

QString AppVersionProvider::reverseToStableUrl() const
{
    return hasReverseToStable() ? _oldVersion->downloadUrls.first() : QString();
}

QCoro::Task<> AppVersionProvider::initIsReseiveBetaVersion()
{
    QPointer<AppVersionProvider> self(this);
    bool stored = false;
    try {
        stored = co_await Preferences::readIsReceiveBetaVersion();
    } catch (const std::exception&) {
        // An unreadable settings store leaves the channel off.
    }
    if (!self || stored == _isReceiveBetaVersion) {
        co_return;
    }
    _isReceiveBetaVersion = stored;
    // The offers depend on the choice; the check may have notified before it was read.
    _notify();
}

void AppVersionProvider::changeIsReseiveBetaVersion(bool value)
{
    if (value == _isReceiveBetaVersion) {
        return;
    }
    _isReceiveBetaVersion = value;
    // Stored without waiting; a failed write leaves the choice for this run only.
    [](bool flag) -> QCoro::Task<> {
        try {
            co_await Preferences::writeIsReceiveBetaVersion(flag);
        } catch (const std::exception&) {
        }
    }(value);
    _notify();
}

void AppVersionProvider::dispose()
{
    _disposed = true;
    _timer.stop();
}

void AppVersionProvider::_notify()
{
    if (!_disposed) {
        emit changed();
    }
}
