#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "types.h"

/// One stored string value as UTF-8, shared by the store and its writer thread. A value given
/// as a producer is made once: on the writer thread, or at the first read if that comes first.
class StoredText {
public:
    explicit StoredText(std::string utf8) : _text(std::move(utf8)) {}
    explicit StoredText(std::function<std::string()> produce) : _produce(std::move(produce)) {}

    /// The text; runs the producer (or waits for the thread running it) the first time.
    std::string_view utf8() const;

private:
    mutable std::once_flag _once;
    mutable std::function<std::string()> _produce;
    mutable std::string _text;
};

class SettingsWriter;
class PreferencesNotices;
class QObject;
struct SettingsAttempt;

/// The opened settings store: one JSON object of string values, kept in memory and written
/// whole to its file after every change. Files are written on a writer thread, in the order
/// of the changes; changes that come while a write runs are written together after it.
/// A write that fails is tried again after a pause that grows (about 0.5 s, 2 s, 10 s), then
/// at every later change; meanwhile the store knows that the file is behind and why.
class PreferencesStore {
public:
    explicit PreferencesStore(QString path);
    /// Waits for the writer.
    ~PreferencesStore();
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    std::optional<QString> getString(const QString& key) const;
    /// The stored string as UTF-8, shared rather than copied; null when KEY is missing or
    /// holds another JSON value.
    std::shared_ptr<const StoredText> getText(const QString& key) const;
    /// Updates the in-memory copy at once; the task ends once the file holds the change (or
    /// the write failed).
    QCoro::Task<> setString(QString key, QString value);
    /// The same with the value made by PRODUCE on the writer thread, so that the caller hands
    /// over a snapshot instead of the text. A read of KEY meanwhile makes it at once.
    QCoro::Task<> setText(QString key, std::function<std::string()> produce);
    QCoro::Task<> remove(QString key);
    /// Sets every key given with a value and removes every key given with none, in one write
    /// of the file, so that no crash can leave only part of the change on disk.
    QCoro::Task<> update(std::vector<std::pair<QString, std::optional<QString>>> changes);
    /// Blocks until every change made so far has been written or its write has failed; when
    /// the file is behind then, tries again for up to RETRY_FOR. True when the file holds
    /// every change.
    bool flush(std::chrono::milliseconds retryFor = std::chrono::milliseconds(0));

    const QString& path() const { return _path; }
    /// False when the file could not be opened at this run: then nothing is written over it.
    bool isWritable() const { return _writable; }
    /// Why the file does not hold the latest changes (the system's error text of the last
    /// failed write), or none when the last write succeeded. Updated as writes end.
    const std::optional<QString>& saveFailure() const { return _saveFailure; }

    /// One member of the file in its order: a string value, or any other JSON value kept as
    /// its compact text.
    struct Member {
        std::string name;
        bool isString = true;
        std::shared_ptr<const StoredText> value;
    };

private:
    friend class Preferences;

    enum class LoadResult { loaded, openFailed, damaged };
    // Reads and parses the file; a missing file is an empty store. A file whose presence the
    // system cannot tell counts as one that cannot be opened. REASON says why it failed.
    LoadResult load(QString& reason);
    void set(const QString& key, std::shared_ptr<const StoredText> value);
    // Hands the current members to the writer thread, which writes the file atomically
    // (temporary file, then rename) with owner-only permissions. A failed write is tried again
    // (see the class); the in-memory copy stays. Returns the write's number.
    quint64 persist();
    // Awaited until write GENERATION has finished; resumes on the store's thread, also when
    // the store goes away first, and touches nothing of the store after that.
    class Written;
    Written written(quint64 generation);
    // flush() that says why the file is behind, or none when it holds every change.
    std::optional<QString> unsavedReason(std::chrono::milliseconds retryFor);
    // On the store's thread after each write: what the user and the support log are told.
    void attemptEnded(const SettingsAttempt& attempt);
    // Resumes the tasks whose writes have finished.
    void resumeWaiting();

    QString _path;
    std::vector<Member> _members;
    bool _writable = true;
    // There was no file to read: the first write keeps a file that has appeared since aside.
    bool _startedWithoutFile = false;
    bool _changedWhileReadOnly = false;
    std::optional<QString> _saveFailure;
    bool _saveFailureTold = false;
    std::unique_ptr<QObject> _context;  // on the store's thread: where the writer's notices go
    std::unique_ptr<SettingsWriter> _writer;
    std::vector<std::pair<quint64, std::coroutine_handle<>>> _waiting;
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
    /// The original text of a stored key list that did not load whole, kept for recovery.
    static inline const QString keyVpnKeysNewDamaged = QStringLiteral("vpn-keys-new.damaged");

    /// Opens the store once per run. A file whose content is damaged is kept beside as
    /// damagedFilePath() (replacing an older copy) and the store opens empty. A file that
    /// cannot be opened is tried again a few times; when it still cannot be opened, the store
    /// opens empty and writes nothing over the file for the rest of the run (openFailure()).
    /// Throws only when the store cannot be opened even after a damaged file was set aside.
    static QCoro::Task<PreferencesStore*> getInstance();
    /// Deletes the store's file; never fails.
    static QCoro::Task<> deleteFile();
    /// Blocks until every change made so far has been written or its write has failed; a
    /// file that is behind then is tried again for up to RETRY_FOR. True when the file holds
    /// every change (also when no store is open).
    static bool flush(std::chrono::milliseconds retryFor = std::chrono::milliseconds(0));
    /// The flush of the program's end: tries a failed write again for a short while and says
    /// in the support log when the file still does not hold everything. Runs by itself when
    /// the application object goes away, before the process destroys its static data.
    static bool flushAtExit();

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
    /// Where the last damaged store file is kept: filePath() + ".damaged".
    static QString damagedFilePath();
    /// Where a store file that appeared after a start without one is kept: filePath() +
    /// ".earlier".
    static QString earlierFilePath();

    /// Why the store's file could not be opened at this run.
    struct OpenFailure {
        QString path;    ///< the file that was left alone
        QString reason;  ///< the system's error text
    };
    /// Set for the whole run when the file could not be opened: settings and keys changed in
    /// this run live in memory only.
    static std::optional<OpenFailure> openFailure();

    /// Something about the store's file that the user must be told.
    struct Notice {
        enum class Kind {
            openFailed,   ///< PATH could not be read (REASON): nothing is saved in this run
            damagedKept,  ///< the file was damaged and the store started empty; PATH: the copy
            earlierKept,  ///< a file appeared after a start without one; PATH: where it is kept
            saveFailed,   ///< changes are not in the file (REASON); saving is tried again
        };
        Kind kind;
        QString path;
        QString reason;
    };
    /// The notices not given yet, each given once. A failed save is noticed when its first
    /// retry fails too (a file held for a moment by a scanner is no news), and once for each
    /// time saving stops working; it is withdrawn when saving works again before it is given.
    static std::vector<Notice> takeNotices();
    /// Emits noticeAdded() on the store's thread when takeNotices() has something new.
    static PreferencesNotices* noticeSource();
    /// Why the file does not hold the latest changes, or none; see PreferencesStore.
    static std::optional<QString> saveFailure();

    /// Tests: forget the opened store (after its writes end) so the next getInstance() reads
    /// the file again.
    static void resetForTests();
    /// Tests: called after the temporary file is written and before it replaces the store's
    /// file; returning false abandons the save there, as a crash at that moment would. Runs on
    /// the writer thread.
    static void setBeforeReplaceHookForTests(std::function<bool()> hook);
    /// Tests: called before each attempt to open the file; returning false makes that attempt
    /// fail as a file locked by another program would.
    static void setOpenHookForTests(std::function<bool()> hook);
    /// Tests: how many times the file is opened before giving up, and the pause between tries.
    static void setOpenRetryForTests(int attempts, std::chrono::milliseconds pause);
    /// Tests: the pauses before the timed retries of a failed write (later ones wait for the
    /// next change). Applies to stores opened after the call.
    static void setRetryDelaysForTests(std::vector<std::chrono::milliseconds> delays);
    /// Tests: called before each rename the store makes to keep a file aside; returning false
    /// makes that rename fail, as a file held by another program makes it fail on Windows.
    static void setRenameHookForTests(
        std::function<bool(const QString& from, const QString& to)> hook);
};
