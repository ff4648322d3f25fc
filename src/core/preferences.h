#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "types.h"

/// The opened settings store: one JSON object of string values, kept in memory and written
/// whole to its file after every change.
class PreferencesStore {
public:
    explicit PreferencesStore(QString path) : _path(std::move(path)) {}

    std::optional<QString> getString(const QString& key) const;
    /// Updates the in-memory copy at once, then writes the file.
    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> remove(QString key);

    const QString& path() const { return _path; }

private:
    friend class Preferences;

    // Reads and parses the file; a missing file is an empty store. Throws on a damaged file.
    void load();
    // Writes the file atomically (temporary file, then rename) with owner-only permissions.
    // A failed write is reported on the diagnostic channel; the in-memory copy stays.
    void persist();

    QString _path;
    nlohmann::ordered_json _values = nlohmann::ordered_json::object();
};

/// Process-wide access to the settings store and one typed read and write per setting.
class Preferences {
public:
    static inline const QString keyConnectMode = QStringLiteral("Connecting-mode");
    static inline const QString keyVlessSortType = QStringLiteral("Vless-sorting-type");
    static inline const QString keyLastTag = QStringLiteral("lastTag");
    static inline const QString keySnis = QStringLiteral("snis");
    static inline const QString keyLocale = QStringLiteral("korva-locale");
    static inline const QString keyIsReceiveBetaVersion = QStringLiteral("isReceiveBetaVersion");
    static inline const QString keyVpnKeysNew = QStringLiteral("vpn-keys-new");
    static inline const QString keyLegacyVpnKeys = QStringLiteral("Vpn-keys");

    /// Opens the store once per run. A damaged file is deleted and the store opened again;
    /// only an error of that second attempt is thrown.
    static QCoro::Task<PreferencesStore*> getInstance();
    /// Deletes the store's file; never fails.
    static QCoro::Task<> deleteFile();

    static QCoro::Task<ConnectMode> readConnectMode();
    static QCoro::Task<> writeConnectMode(ConnectMode mode);
    static QCoro::Task<VlessSortType> readVlessSortType();
    static QCoro::Task<> writeVlessSortType(VlessSortType sort);
    static QCoro::Task<> writeLastTag(QString tag);
    /// Throws when the stored text is not a JSON array of strings.
    static QCoro::Task<QStringList> readSnis();
    static QCoro::Task<> writeSnis(QStringList snis);
    static QCoro::Task<std::optional<QString>> readLocale();
    static QCoro::Task<> writeLocale(QString name);
    static QCoro::Task<bool> readIsReceiveBetaVersion();
    static QCoro::Task<> writeIsReceiveBetaVersion(bool flag);

    /// The store's file: "korva_preferences.json" in the per-user application data folder.
    static QString filePath();

    /// Tests: forget the opened store so the next getInstance() reads the file again.
    static void resetForTests();
    /// Tests: called after the temporary file is written and before it replaces the store's
    /// file; returning false abandons the save there, as a crash at that moment would.
    static void setBeforeReplaceHookForTests(std::function<bool()> hook);
};
