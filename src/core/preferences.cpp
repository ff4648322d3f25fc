#include "preferences.h"

#include <stdexcept>

#include <qcoro/qcorotimer.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "channels.h"
#include "log.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

std::unique_ptr<PreferencesStore> s_store;
std::function<bool()> s_beforeReplaceHook;
std::function<bool()> s_openHook;
bool s_opening = false;
std::optional<Preferences::OpenFailure> s_openFailure;
bool s_openFailureNoticeTaken = false;

// A file held open by another program (an antivirus scan, a backup) is usually free again
// within a second.
constexpr int defaultOpenAttempts = 4;
constexpr std::chrono::milliseconds defaultOpenPause{250};
int s_openAttempts = defaultOpenAttempts;
std::chrono::milliseconds s_openPause = defaultOpenPause;

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    const auto it = _values.find(key.toStdString());
    if (it == _values.end() || !it->is_string()) {
        return std::nullopt;
    }
    return utf8ToQString(it->get_ref<const std::string&>());
}

QCoro::Task<> PreferencesStore::setString(QString key, QString value)
{
    _values[key.toStdString()] = value.toStdString();
    persist();
    co_return;
}

QCoro::Task<> PreferencesStore::remove(QString key)
{
    if (_values.erase(key.toStdString()) > 0) {
        persist();
    }
    co_return;
}

QCoro::Task<> PreferencesStore::update(
    std::vector<std::pair<QString, std::optional<QString>>> changes)
{
    for (auto& [key, value] : changes) {
        if (value) {
            _values[key.toStdString()] = value->toStdString();
        } else {
            _values.erase(key.toStdString());
        }
    }
    persist();
    co_return;
}

PreferencesStore::LoadResult PreferencesStore::load(QString& reason)
{
    _values = ordered_json::object();
    QFile file(_path);
    if (!file.exists()) {
        return LoadResult::loaded;
    }
    if ((s_openHook && !s_openHook()) || !file.open(QIODevice::ReadOnly)) {
        reason = file.error() == QFileDevice::NoError ? QStringLiteral("the file is in use")
                                                       : file.errorString();
        return LoadResult::openFailed;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        reason = file.errorString();
        return LoadResult::openFailed;
    }
    ordered_json parsed = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(),
                                              nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        reason = QStringLiteral("the settings file is not a JSON object");
        return LoadResult::damaged;
    }
    _values = std::move(parsed);
    return LoadResult::loaded;
}

void PreferencesStore::persist()
{
    if (!_writable) {
        // The file could not be read at this run; writing would replace what it holds.
        return;
    }
    const QString dir = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(dir)) {
        KORVA_DIAG() << "Settings write error: cannot create" << dir;
        return;
    }
    QFile::setPermissions(dir, ownerOnly | QFileDevice::ExeOwner);

    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)) {
        KORVA_DIAG() << "Settings write error:" << file.errorString();
        return;
    }
    // Applies to the temporary file, so the settings are never readable by others.
    file.setPermissions(ownerOnly);
    const std::string text = _values.dump();
    file.write(text.data(), qint64(text.size()));
    if (s_beforeReplaceHook && !s_beforeReplaceHook()) {
        file.cancelWriting();
        return;
    }
    if (!file.commit()) {
        KORVA_DIAG() << "Settings write error:" << file.errorString();
    }
}

QString Preferences::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/korva_preferences.json");
}

QString Preferences::damagedFilePath()
{
    return filePath() + QStringLiteral(".damaged");
}

QCoro::Task<PreferencesStore*> Preferences::getInstance()
{
    // Callers that come while the file is being retried wait for that one opening.
    while (s_opening && !s_store) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    if (s_store) {
        co_return s_store.get();
    }
    s_opening = true;
    auto store = std::make_unique<PreferencesStore>(filePath());
    QString reason;
    PreferencesStore::LoadResult result = PreferencesStore::LoadResult::openFailed;
    for (int attempt = 1; attempt <= s_openAttempts; ++attempt) {
        result = store->load(reason);
        if (result != PreferencesStore::LoadResult::openFailed || attempt == s_openAttempts) {
            break;
        }
        co_await QCoro::sleepFor(s_openPause);
        if (s_store) {  // reset by a test meanwhile
            s_opening = false;
            co_return s_store.get();
        }
    }

    if (result == PreferencesStore::LoadResult::damaged) {
        KORVA_DIAG() << "Settings file damaged, starting empty:" << reason;
        // Kept beside, so that the keys in it can still be recovered by hand.
        const QString kept = damagedFilePath();
        QFile::remove(kept);
        if (QFile::rename(filePath(), kept)) {
            Log::log(QStringLiteral("Preferences: damaged settings file kept as ") + kept +
                     QStringLiteral(", starting empty"));
            co_await deleteFile();
            if (store->load(reason) != PreferencesStore::LoadResult::loaded) {
                s_opening = false;
                throw std::runtime_error("cannot open settings file: " + reason.toStdString());
            }
        } else {
            // Without a copy the damaged file is left as it is, like one that cannot be read.
            reason = QStringLiteral("cannot keep a copy of the damaged settings file");
            result = PreferencesStore::LoadResult::openFailed;
        }
    }
    if (result == PreferencesStore::LoadResult::openFailed) {
        store->_values = ordered_json::object();
        store->_writable = false;
        s_openFailure = OpenFailure{filePath(), reason};
        KORVA_DIAG() << "Settings file cannot be opened, left untouched for this run:" << reason;
        Log::log(QStringLiteral("Preferences: settings file cannot be opened (") + reason +
                 QStringLiteral("); nothing is saved in this run"));
    }
    s_store = std::move(store);
    s_opening = false;
    co_return s_store.get();
}

std::optional<Preferences::OpenFailure> Preferences::openFailure()
{
    return s_openFailure;
}

std::optional<Preferences::OpenFailure> Preferences::takeOpenFailureNotice()
{
    if (!s_openFailure || s_openFailureNoticeTaken) {
        return std::nullopt;
    }
    s_openFailureNoticeTaken = true;
    return s_openFailure;
}

QCoro::Task<> Preferences::deleteFile()
{
    QFile::remove(filePath());
    co_return;
}

QCoro::Task<ConnectMode> Preferences::readConnectMode()
{
    auto* store = co_await getInstance();
    co_return store->getString(keyConnectMode) == QStringLiteral("proxy") ? ConnectMode::proxy
                                                                          : ConnectMode::vpn;
}

QCoro::Task<> Preferences::writeConnectMode(ConnectMode mode)
{
    auto* store = co_await getInstance();
    co_await store->setString(keyConnectMode, connectModeName(mode));
}

QCoro::Task<VlessSortType> Preferences::readVlessSortType()
{
    auto* store = co_await getInstance();
    co_return store->getString(keyVlessSortType) == QStringLiteral("byAlphabet")
        ? VlessSortType::byAlphabet
        : VlessSortType::byPing;
}

QCoro::Task<> Preferences::writeVlessSortType(VlessSortType sort)
{
    auto* store = co_await getInstance();
    co_await store->setString(keyVlessSortType, vlessSortTypeName(sort));
}

QCoro::Task<> Preferences::writeLastTag(QString tag)
{
    auto* store = co_await getInstance();
    co_await store->setString(keyLastTag, tag);
}

QCoro::Task<QStringList> Preferences::readSnis()
{
    auto* store = co_await getInstance();
    const auto text = store->getString(keySnis);
    if (!text) {
        co_return QStringList{};
    }
    const std::string utf8 = text->toStdString();
    const ordered_json parsed = ordered_json::parse(utf8, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) {
        throw std::runtime_error("stored SNI list is not a JSON array");
    }
    QStringList snis;
    for (const auto& item : parsed) {
        if (!item.is_string()) {
            throw std::runtime_error("stored SNI list holds a value that is not a string");
        }
        snis.append(utf8ToQString(item.get_ref<const std::string&>()));
    }
    co_return snis;
}

QCoro::Task<> Preferences::writeSnis(QStringList snis)
{
    ordered_json array = ordered_json::array();
    for (const QString& sni : snis) {
        array.push_back(sni.toStdString());
    }
    auto* store = co_await getInstance();
    co_await store->setString(keySnis, QString::fromStdString(array.dump()));
}

QCoro::Task<std::optional<QString>> Preferences::readLocale()
{
    auto* store = co_await getInstance();
    co_return store->getString(keyLocale);
}

QCoro::Task<> Preferences::writeLocale(QString name)
{
    auto* store = co_await getInstance();
    co_await store->setString(keyLocale, name);
}

QCoro::Task<bool> Preferences::readIsReceiveBetaVersion()
{
    auto* store = co_await getInstance();
    co_return store->getString(keyIsReceiveBetaVersion) == QStringLiteral("true");
}

QCoro::Task<> Preferences::writeIsReceiveBetaVersion(bool flag)
{
    auto* store = co_await getInstance();
    co_await store->setString(keyIsReceiveBetaVersion,
                              flag ? QStringLiteral("true") : QStringLiteral("false"));
}

void Preferences::resetForTests()
{
    s_store.reset();
    s_beforeReplaceHook = nullptr;
    s_openHook = nullptr;
    s_opening = false;
    s_openFailure.reset();
    s_openFailureNoticeTaken = false;
    s_openAttempts = defaultOpenAttempts;
    s_openPause = defaultOpenPause;
}

void Preferences::setOpenHookForTests(std::function<bool()> hook)
{
    s_openHook = std::move(hook);
}

void Preferences::setOpenRetryForTests(int attempts, std::chrono::milliseconds pause)
{
    s_openAttempts = attempts;
    s_openPause = pause;
}

void Preferences::setBeforeReplaceHookForTests(std::function<bool()> hook)
{
    s_beforeReplaceHook = std::move(hook);
}
