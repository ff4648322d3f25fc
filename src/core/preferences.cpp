#include "preferences.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "channels.h"

using nlohmann::ordered_json;

namespace {

std::unique_ptr<PreferencesStore> s_store;
std::function<bool()> s_beforeReplaceHook;

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    const auto it = _values.find(key.toStdString());
    if (it == _values.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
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

void PreferencesStore::load()
{
    QFile file(_path);
    if (!file.exists()) {
        _values = ordered_json::object();
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot open settings file: " + file.errorString().toStdString());
    }
    const QByteArray bytes = file.readAll();
    ordered_json parsed = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(),
                                              nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        throw std::runtime_error("settings file is not a JSON object");
    }
    _values = std::move(parsed);
}

void PreferencesStore::persist()
{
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

QCoro::Task<PreferencesStore*> Preferences::getInstance()
{
    if (s_store) {
        co_return s_store.get();
    }
    auto store = std::make_unique<PreferencesStore>(filePath());
    bool damaged = false;
    try {
        store->load();
    } catch (const std::exception& error) {
        KORVA_DIAG() << "Settings file damaged, starting empty:" << error.what();
        damaged = true;
    }
    if (damaged) {
        co_await deleteFile();
        store->load();  // an error of this second attempt goes to the caller
    }
    s_store = std::move(store);
    co_return s_store.get();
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
        snis.append(QString::fromStdString(item.get<std::string>()));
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
}

void Preferences::setBeforeReplaceHookForTests(std::function<bool()> hook)
{
    s_beforeReplaceHook = std::move(hook);
}
