#include "preferences.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <memory>
#include <utility>

#include <qcoro/qcorotimer.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include "channels.h"
#include "file_presence.h"
#include "log.h"
#include "preferences_notices.h"
#include "stored_json.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

std::unique_ptr<PreferencesStore> s_store;
std::mutex s_hookMutex;  // the writer thread reads the replace and rename hooks
std::function<bool()> s_beforeReplaceHook;
std::function<bool(const QString&, const QString&)> s_renameHook;
std::function<bool()> s_openHook;
bool s_opening = false;
std::optional<Preferences::OpenFailure> s_openFailure;
std::vector<Preferences::Notice> s_notices;
bool s_exitRetried = false;

// A failed write is tried again after these pauses, then at every later change: a file held
// for a moment (a scan, a backup) is free again soon, a full disk is not.
const std::vector<std::chrono::milliseconds> defaultRetryDelays{
    std::chrono::milliseconds(500), std::chrono::seconds(2), std::chrono::seconds(10)};
std::vector<std::chrono::milliseconds> s_retryDelays = defaultRetryDelays;
// How long the program's end waits for a failed write to succeed after all, and the pause
// between its tries.
constexpr std::chrono::milliseconds exitRetryBound{2000};
constexpr std::chrono::milliseconds flushRetryPause{100};

// A file held open by another program (an antivirus scan, a backup) is usually free again
// within a second.
constexpr int defaultOpenAttempts = 4;
constexpr std::chrono::milliseconds defaultOpenPause{250};
int s_openAttempts = defaultOpenAttempts;
std::chrono::milliseconds s_openPause = defaultOpenPause;

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

std::function<bool()> beforeReplaceHook() {
    const std::lock_guard lock(s_hookMutex);
    return s_beforeReplaceHook;
}

// Renames FROM to TO (which must not exist); the error text, or empty.
QString renameFile(const QString& from, const QString& to) {
    std::function<bool(const QString&, const QString&)> hook;
    {
        const std::lock_guard lock(s_hookMutex);
        hook = s_renameHook;
    }
    if (hook && !hook(from, to)) {
        return QStringLiteral("the file is in use by another program");
    }
    QFile file(from);
    return file.rename(to) ? QString() : file.errorString();
}

// Moves the file at PATH to KEPT, in place of an older copy there, which goes only once the
// new one is safely beside it. Returns where the file is now (KEPT, or KEPT + ".new" when
// the older copy could not make room), or none with ERROR set when the file stays at PATH.
std::optional<QString> keepAside(const QString& path, const QString& kept, QString* error) {
    const QString incoming = kept + QStringLiteral(".new");
    QFile::remove(incoming);  // left by an earlier attempt that stopped halfway
    if (const QString failed = renameFile(path, incoming); !failed.isEmpty()) {
        *error = failed;
        return std::nullopt;
    }
    if (QFile::exists(kept) && !QFile::remove(kept)) {
        return incoming;
    }
    if (!renameFile(incoming, kept).isEmpty()) {
        return incoming;
    }
    return kept;
}

void addNotice(Preferences::Notice notice) {
    s_notices.push_back(std::move(notice));
    emit Preferences::noticeSource()->noticeAdded();
}

// The file's text: the members in their order, string values escaped once into one buffer.
std::string fileText(const std::vector<PreferencesStore::Member>& members) {
    std::size_t size = 2;
    for (const auto& member : members) {
        size += member.name.size() + member.value->utf8().size() + 8;
    }
    std::string text;
    text.reserve(size + size / 8);
    text += '{';
    for (const auto& member : members) {
        if (text.size() > 1) {
            text += ',';
        }
        appendJsonString(text, member.name);
        text += ':';
        if (member.isString) {
            appendJsonString(text, member.value->utf8());
        } else {
            text += member.value->utf8();
        }
    }
    text += '}';
    return text;
}

}  // namespace

std::string_view StoredText::utf8() const {
    std::call_once(_once, [this] {
        if (_produce) {
            _text = _produce();
            _produce = nullptr;  // lets go of the snapshot it holds
        }
    });
    return _text;
}

// How one write of the settings file ended.
struct SettingsAttempt {
    bool saved = false;
    QString error;       // why it failed
    int failures = 0;    // failed writes in a row, this one included
    QString keptAside;   // where a file found in the way was kept, when that happened
};

// One thread that writes the settings file. A snapshot handed over while a write runs waits;
// a newer one replaces it, so the file's versions follow the changes and the last one always
// reaches the file. A failed write keeps its snapshot and is tried again after the retry
// delays, or with the next change. A QThread, not a plain one: the write makes Qt objects,
// and for a thread it did not start Qt makes thread data of its own, released only by the
// thread's exit handlers; a QThread's data belongs to the thread object and goes with it.
class SettingsWriter {
public:
    using Clock = std::chrono::steady_clock;

    // ENDED is called on CONTEXT's thread after each write. With CHECK_FIRST (the run started
    // without a file), a file found at PATH before the first write is moved aside first.
    SettingsWriter(QString path, bool checkFirst,
                   std::vector<std::chrono::milliseconds> retryDelays, QObject* context,
                   std::function<void(const SettingsAttempt&)> ended)
        : _path(std::move(path)),
          _retryDelays(std::move(retryDelays)),
          _context(context),
          _ended(std::move(ended)),
          _checkFirst(checkFirst),
          _thread(QThread::create([this] { run(); })) {
        _thread->start();
    }

    // Writes what is pending; a failed write is not tried again.
    ~SettingsWriter() {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _thread->wait();
    }

    quint64 submit(std::vector<PreferencesStore::Member> members) {
        quint64 generation = 0;
        {
            const std::lock_guard lock(_mutex);
            _pending = std::move(members);
            generation = ++_submitted;
        }
        _wake.notify_all();
        return generation;
    }

    // Waits until every submitted change has been written or has failed; then, while the file
    // is behind, has the failed write tried again until RETRY_FOR has passed. Returns the
    // error of the last failed write, or none when the file holds every change.
    std::optional<QString> flush(std::chrono::milliseconds retryFor) {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _finished.load() == _submitted; });
        const auto deadline = Clock::now() + retryFor;
        while (_unsaved && Clock::now() < deadline) {
            const quint64 attempts = _attempts;
            _retryNow = true;
            _wake.notify_all();
            if (!_wake.wait_until(lock, deadline, [&] { return _attempts != attempts; })) {
                break;
            }
            // A short pause between tries: a full disk fails at once.
            _wake.wait_until(lock, std::min(deadline, Clock::now() + flushRetryPause),
                             [this] { return !_unsaved; });
        }
        if (!_unsaved) {
            return std::nullopt;
        }
        return _error;
    }

    quint64 finished() const { return _finished.load(); }

private:
    void run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            const auto ready = [this] {
                return _pending || _stopping ||
                       (_unsaved && (_retryNow || Clock::now() >= _retryAt));
            };
            if (_unsaved && _retryAt != Clock::time_point::max()) {
                _wake.wait_until(lock, _retryAt, ready);
            } else {
                _wake.wait(lock, ready);
            }
            std::vector<PreferencesStore::Member> members;
            quint64 generation = 0;
            if (_pending) {
                members = std::move(*_pending);
                _pending.reset();
                generation = _submitted;
            } else if (_stopping) {
                return;  // nothing new to write; a failed write is not tried again
            } else if (_unsaved && (_retryNow || Clock::now() >= _retryAt)) {
                members = *_unsaved;
                generation = _unsavedGeneration;
            } else {
                continue;
            }
            _retryNow = false;
            lock.unlock();
            SettingsAttempt attempt;
            attempt.error = write(members, &attempt.keptAside);
            attempt.saved = attempt.error.isEmpty();
            lock.lock();

            ++_attempts;
            if (attempt.saved) {
                _unsaved.reset();
                _failures = 0;
                _retryAt = Clock::time_point::max();
            } else {
                KORVA_DIAG() << "Settings write error:" << attempt.error;
                _error = attempt.error;
                ++_failures;
                // The newest snapshot is kept for the retry; a newer one pending goes first.
                if (!_pending) {
                    _unsaved = std::move(members);
                    _unsavedGeneration = generation;
                }
                _retryAt = std::size_t(_failures) <= _retryDelays.size()
                    ? Clock::now() + _retryDelays[std::size_t(_failures) - 1]
                    : Clock::time_point::max();
            }
            attempt.failures = _failures;
            members.clear();  // snapshots go before the waiting tasks resume
            _finished.store(std::max(_finished.load(), generation));
            _wake.notify_all();
            QMetaObject::invokeMethod(
                _context, [ended = _ended, attempt] { ended(attempt); }, Qt::QueuedConnection);
        }
    }

    // Writes MEMBERS to the file; the error text, or empty. KEPT_ASIDE tells where a file that
    // was in the way went.
    QString write(const std::vector<PreferencesStore::Member>& members, QString* keptAside) {
        const QString dir = QFileInfo(_path).absolutePath();
        if (!QDir().mkpath(dir)) {
            return QStringLiteral("cannot create the folder ") + dir;
        }
        QFile::setPermissions(dir, ownerOnly | QFileDevice::ExeOwner);

        if (_checkFirst) {
            // The run started without a file; one that has appeared since (a profile folder
            // that was not reachable at start) is not ours to replace.
            QString error;
            switch (platform::filePresence(_path, &error)) {
            case platform::Presence::absent:
                break;
            case platform::Presence::unknown:
                return QStringLiteral("cannot examine the settings folder: ") + error;
            case platform::Presence::present:
                const QString earlier = _path + QStringLiteral(".earlier");
                if (const auto kept = keepAside(_path, earlier, &error)) {
                    *keptAside = *kept;
                } else {
                    return QStringLiteral("cannot keep aside the settings file found in its "
                                          "place: ") +
                           error;
                }
                break;
            }
        }

        const std::string text = fileText(members);
        QSaveFile file(_path);
        // Unbuffered: the whole text goes to the system in one write.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            return file.errorString();
        }
        // Applies to the temporary file, so the settings are never readable by others.
        file.setPermissions(ownerOnly);
        // A write cut short (a full disk) reports no error itself; writing the rest brings
        // out the system's reason.
        for (qint64 done = 0; done < qint64(text.size());) {
            const qint64 written = file.write(text.data() + done, qint64(text.size()) - done);
            if (written <= 0) {
                const QString error = file.errorString();
                file.cancelWriting();
                return error;
            }
            done += written;
        }
        if (const auto hook = beforeReplaceHook(); hook && !hook()) {
            file.cancelWriting();
            return QStringLiteral("the write was abandoned");
        }
        if (!file.commit()) {
            return file.errorString();
        }
        _checkFirst = false;
        return {};
    }

    const QString _path;
    const std::vector<std::chrono::milliseconds> _retryDelays;
    QObject* const _context;
    const std::function<void(const SettingsAttempt&)> _ended;
    bool _checkFirst;  // only the writer thread touches it
    std::mutex _mutex;
    std::condition_variable _wake;
    std::optional<std::vector<PreferencesStore::Member>> _pending;
    quint64 _submitted = 0;
    std::atomic<quint64> _finished = 0;
    // The snapshot of the last failed write, kept until a write succeeds.
    std::optional<std::vector<PreferencesStore::Member>> _unsaved;
    quint64 _unsavedGeneration = 0;
    QString _error;
    int _failures = 0;
    quint64 _attempts = 0;
    Clock::time_point _retryAt = Clock::time_point::max();
    bool _retryNow = false;
    bool _stopping = false;
    std::unique_ptr<QThread> _thread;  // last: starts once the members above exist
};

class PreferencesStore::Written {
public:
    Written(PreferencesStore* store, quint64 generation) : _store(store), _generation(generation)
    {
    }
    bool await_ready() const
    {
        return !_store->_writer || _store->_writer->finished() >= _generation;
    }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        _store->_waiting.emplace_back(_generation, waiting);
    }
    void await_resume() const {}

private:
    PreferencesStore* _store;
    quint64 _generation;
};

PreferencesStore::PreferencesStore(QString path)
    : _path(std::move(path)), _context(std::make_unique<QObject>())
{
}

PreferencesStore::~PreferencesStore()
{
    _writer.reset();   // writes what is pending
    _context.reset();  // drops the writer's notices still queued
    // Tasks still waiting resume now: their writes have ended.
    const auto waiting = std::exchange(_waiting, {});
    for (const auto& [generation, handle] : waiting) {
        handle.resume();
    }
}

void PreferencesStore::resumeWaiting()
{
    const quint64 finished = _writer ? _writer->finished() : ~quint64(0);
    std::vector<std::coroutine_handle<>> ready;
    std::erase_if(_waiting, [&](const auto& waiting) {
        if (waiting.first > finished) {
            return false;
        }
        ready.push_back(waiting.second);
        return true;
    });
    // Taken out first: a resumed task may save again.
    for (const auto handle : ready) {
        handle.resume();
    }
}

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    const auto text = getText(key);
    if (!text) {
        return std::nullopt;
    }
    return utf8ToQString(text->utf8());
}

std::shared_ptr<const StoredText> PreferencesStore::getText(const QString& key) const
{
    const std::string name = key.toStdString();
    for (const Member& member : _members) {
        if (member.name == name) {
            return member.isString ? member.value : nullptr;
        }
    }
    return nullptr;
}

void PreferencesStore::set(const QString& key, std::shared_ptr<const StoredText> value)
{
    std::string name = key.toStdString();
    for (Member& member : _members) {
        if (member.name == name) {
            member.isString = true;
            member.value = std::move(value);
            return;
        }
    }
    _members.push_back(Member{std::move(name), true, std::move(value)});
}

QCoro::Task<> PreferencesStore::setString(QString key, QString value)
{
    set(key, std::make_shared<StoredText>(value.toStdString()));
    co_await written(persist());
}

QCoro::Task<> PreferencesStore::setText(QString key, std::function<std::string()> produce)
{
    set(key, std::make_shared<StoredText>(std::move(produce)));
    co_await written(persist());
}

QCoro::Task<> PreferencesStore::remove(QString key)
{
    const std::string name = key.toStdString();
    const auto it = std::find_if(_members.begin(), _members.end(),
                                 [&name](const Member& member) { return member.name == name; });
    if (it != _members.end()) {
        _members.erase(it);
        co_await written(persist());
    }
}

QCoro::Task<> PreferencesStore::update(
    std::vector<std::pair<QString, std::optional<QString>>> changes)
{
    for (auto& [key, value] : changes) {
        if (value) {
            set(key, std::make_shared<StoredText>(value->toStdString()));
        } else {
            const std::string name = key.toStdString();
            std::erase_if(_members, [&name](const Member& member) { return member.name == name; });
        }
    }
    co_await written(persist());
}

bool PreferencesStore::flush(std::chrono::milliseconds retryFor)
{
    return !unsavedReason(retryFor);
}

std::optional<QString> PreferencesStore::unsavedReason(std::chrono::milliseconds retryFor)
{
    if (!_writable) {
        return _changedWhileReadOnly
            ? std::optional(QStringLiteral("the settings file could not be opened at start"))
            : std::nullopt;
    }
    return _writer ? _writer->flush(retryFor) : std::nullopt;
}

void PreferencesStore::attemptEnded(const SettingsAttempt& attempt)
{
    if (!attempt.keptAside.isEmpty()) {
        Log::log(QStringLiteral("Preferences: a settings file appeared after a start without one; "
                                "kept as ") + attempt.keptAside);
        addNotice({Preferences::Notice::Kind::earlierKept, attempt.keptAside, {}});
    }
    if (attempt.saved) {
        if (_saveFailure) {
            Log::log(QStringLiteral("Preferences: settings saved again"));
            // Not told yet: nothing to tell any more.
            std::erase_if(s_notices, [](const Preferences::Notice& notice) {
                return notice.kind == Preferences::Notice::Kind::saveFailed;
            });
        }
        _saveFailure.reset();
        _saveFailureTold = false;
    } else {
        if (!_saveFailure) {
            Log::log(QStringLiteral("Preferences: settings could not be saved (") + attempt.error +
                     QStringLiteral("); trying again"));
        }
        _saveFailure = attempt.error;
        if (attempt.failures >= 2 && !_saveFailureTold) {
            _saveFailureTold = true;
            addNotice({Preferences::Notice::Kind::saveFailed, _path, attempt.error});
        }
    }
    resumeWaiting();
}

PreferencesStore::Written PreferencesStore::written(quint64 generation)
{
    return Written(this, generation);
}

PreferencesStore::LoadResult PreferencesStore::load(QString& reason)
{
    _members.clear();
    _startedWithoutFile = false;
    if (s_openHook && !s_openHook()) {
        reason = QStringLiteral("the file is in use");
        return LoadResult::openFailed;
    }
    // "Cannot tell" is not "no file": a profile folder that is not reachable yet, or one on
    // the way that cannot be read, hides a file that the first save would replace.
    QString error;
    switch (platform::filePresence(_path, &error)) {
    case platform::Presence::absent:
        _startedWithoutFile = true;
        return LoadResult::loaded;
    case platform::Presence::unknown:
        reason = QStringLiteral("cannot examine the settings folder: ") + error;
        return LoadResult::openFailed;
    case platform::Presence::present:
        break;
    }
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
        return LoadResult::openFailed;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        reason = file.errorString();
        return LoadResult::openFailed;
    }
    // A leading byte-order mark is skipped, so it is not written back.
    std::optional<boost::json::value> parsed =
        parseStoredJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    bytes.clear();
    if (!parsed || !parsed->is_object()) {
        reason = QStringLiteral("the settings file is not a JSON object");
        return LoadResult::damaged;
    }
    for (const boost::json::key_value_pair& member : parsed->get_object()) {
        const boost::json::value& value = member.value();
        if (value.is_string()) {
            const boost::json::string& string = value.get_string();
            _members.push_back(
                Member{std::string(member.key()), true,
                       std::make_shared<StoredText>(std::string(string.data(), string.size()))});
        } else {
            // Not written by this program; kept and written back as it was always printed.
            _members.push_back(Member{std::string(member.key()), false,
                                      std::make_shared<StoredText>(toNlohmann(value).dump())});
        }
    }
    return LoadResult::loaded;
}

quint64 PreferencesStore::persist()
{
    if (!_writable) {
        // The file could not be read at this run; writing would replace what it holds.
        _changedWhileReadOnly = true;
        return 0;
    }
    if (!_writer) {
        _writer = std::make_unique<SettingsWriter>(
            _path, _startedWithoutFile, s_retryDelays, _context.get(),
            [this](const SettingsAttempt& attempt) { attemptEnded(attempt); });
    }
    return _writer->submit(_members);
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

QString Preferences::earlierFilePath()
{
    return filePath() + QStringLiteral(".earlier");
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
        QString error;
        if (const auto kept = keepAside(filePath(), damagedFilePath(), &error)) {
            Log::log(QStringLiteral("Preferences: damaged settings file kept as ") + *kept +
                     QStringLiteral(", starting empty"));
            co_await deleteFile();
            if (store->load(reason) != PreferencesStore::LoadResult::loaded) {
                s_opening = false;
                throw std::runtime_error("cannot open settings file: " + reason.toStdString());
            }
            addNotice({Notice::Kind::damagedKept, *kept, {}});
        } else {
            // Without a copy the damaged file is left as it is, like one that cannot be read.
            reason = QStringLiteral("cannot keep a copy of the damaged settings file: ") + error;
            result = PreferencesStore::LoadResult::openFailed;
        }
    }
    if (result == PreferencesStore::LoadResult::openFailed) {
        store->_members.clear();
        store->_writable = false;
        s_openFailure = OpenFailure{filePath(), reason};
        KORVA_DIAG() << "Settings file cannot be opened, left untouched for this run:" << reason;
        Log::log(QStringLiteral("Preferences: settings file cannot be opened (") + reason +
                 QStringLiteral("); nothing is saved in this run"));
        addNotice({Notice::Kind::openFailed, filePath(), reason});
    }
    s_store = std::move(store);
    s_opening = false;
    // Writes still under way when the application object goes away end first: after it the
    // process destroys its static data, which a list being written may still read.
    [[maybe_unused]] static const bool flushedAtExit = [] {
        qAddPostRoutine([] { flushAtExit(); });
        return true;
    }();
    co_return s_store.get();
}

std::optional<Preferences::OpenFailure> Preferences::openFailure()
{
    return s_openFailure;
}

std::vector<Preferences::Notice> Preferences::takeNotices()
{
    return std::exchange(s_notices, {});
}

PreferencesNotices* Preferences::noticeSource()
{
    // Never deleted: views may connect to it at any time, and it outlives them all.
    static auto* const source = new PreferencesNotices;
    return source;
}

std::optional<QString> Preferences::saveFailure()
{
    return s_store ? s_store->saveFailure() : std::nullopt;
}

bool Preferences::flush(std::chrono::milliseconds retryFor)
{
    return !s_store || s_store->flush(retryFor);
}

bool Preferences::flushAtExit()
{
    if (!s_store) {
        return true;
    }
    // The first call of the end tries again; later ones (a post routine after aboutToQuit)
    // only wait for what is under way.
    const bool retry = !std::exchange(s_exitRetried, true);
    const std::optional<QString> unsaved =
        s_store->unsavedReason(retry ? exitRetryBound : std::chrono::milliseconds(0));
    if (unsaved && retry) {
        Log::log(QStringLiteral("Preferences: changes are not in the settings file at exit (") +
                 *unsaved + QStringLiteral(")"));
        Log::flush();
    }
    return !unsaved;
}

QCoro::Task<> Preferences::deleteFile()
{
    flush();  // a write still under way would bring the file back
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
    setBeforeReplaceHookForTests(nullptr);
    setRenameHookForTests(nullptr);
    s_openHook = nullptr;
    s_opening = false;
    s_openFailure.reset();
    s_notices.clear();
    s_exitRetried = false;
    s_openAttempts = defaultOpenAttempts;
    s_openPause = defaultOpenPause;
    s_retryDelays = defaultRetryDelays;
}

void Preferences::setRetryDelaysForTests(std::vector<std::chrono::milliseconds> delays)
{
    s_retryDelays = std::move(delays);
}

void Preferences::setRenameHookForTests(std::function<bool(const QString&, const QString&)> hook)
{
    const std::lock_guard lock(s_hookMutex);
    s_renameHook = std::move(hook);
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
    const std::lock_guard lock(s_hookMutex);
    s_beforeReplaceHook = std::move(hook);
}
