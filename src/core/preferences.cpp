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
#include "log.h"
#include "stored_json.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

std::unique_ptr<PreferencesStore> s_store;
std::mutex s_hookMutex;  // the writer thread reads the replace hook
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

std::function<bool()> beforeReplaceHook() {
    const std::lock_guard lock(s_hookMutex);
    return s_beforeReplaceHook;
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

// One thread that writes the settings file. A snapshot handed over while a write runs waits;
// a newer one replaces it, so the file's versions follow the changes and the last one always
// reaches the file. A QThread, not a plain one: the write makes Qt objects, and for a thread
// it did not start Qt makes thread data of its own, released only by the thread's exit
// handlers; a QThread's data belongs to the thread object and goes with it.
class SettingsWriter {
public:
    // ENDED is called on CONTEXT's thread after each write.
    SettingsWriter(QString path, QObject* context, std::function<void()> ended)
        : _path(std::move(path)),
          _context(context),
          _ended(std::move(ended)),
          _thread(QThread::create([this] { run(); })) {
        _thread->start();
    }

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

    void flush() {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _finished.load() == _submitted; });
    }

    quint64 finished() const { return _finished.load(); }

private:
    void run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _pending || _stopping; });
            if (!_pending) {
                return;  // stopping with nothing left to write
            }
            std::vector<PreferencesStore::Member> members = std::move(*_pending);
            _pending.reset();
            const quint64 generation = _submitted;
            lock.unlock();
            write(members);
            members.clear();  // snapshots go before the waiting tasks resume
            lock.lock();
            _finished.store(generation);
            _wake.notify_all();
            QMetaObject::invokeMethod(_context, _ended, Qt::QueuedConnection);
        }
    }

    void write(const std::vector<PreferencesStore::Member>& members) {
        const QString dir = QFileInfo(_path).absolutePath();
        if (!QDir().mkpath(dir)) {
            KORVA_DIAG() << "Settings write error: cannot create" << dir;
            return;
        }
        QFile::setPermissions(dir, ownerOnly | QFileDevice::ExeOwner);

        const std::string text = fileText(members);
        QSaveFile file(_path);
        // Unbuffered: the whole text goes to the system in one write.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            KORVA_DIAG() << "Settings write error:" << file.errorString();
            return;
        }
        // Applies to the temporary file, so the settings are never readable by others.
        file.setPermissions(ownerOnly);
        if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
            KORVA_DIAG() << "Settings write error:" << file.errorString();
            file.cancelWriting();
            return;
        }
        if (const auto hook = beforeReplaceHook(); hook && !hook()) {
            file.cancelWriting();
            return;
        }
        if (!file.commit()) {
            KORVA_DIAG() << "Settings write error:" << file.errorString();
        }
    }

    const QString _path;
    QObject* const _context;
    const std::function<void()> _ended;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::optional<std::vector<PreferencesStore::Member>> _pending;
    quint64 _submitted = 0;
    std::atomic<quint64> _finished = 0;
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

void PreferencesStore::flush()
{
    if (_writer) {
        _writer->flush();
    }
}

PreferencesStore::Written PreferencesStore::written(quint64 generation)
{
    return Written(this, generation);
}

PreferencesStore::LoadResult PreferencesStore::load(QString& reason)
{
    _members.clear();
    QFile file(_path);
    if (!file.exists()) {
        return LoadResult::loaded;
    }
    if ((s_openHook && !s_openHook()) || !file.open(QIODevice::ReadOnly)) {
        reason = file.error() == QFileDevice::NoError ? QStringLiteral("the file is in use")
                                                       : file.errorString();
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
        return 0;
    }
    if (!_writer) {
        _writer = std::make_unique<SettingsWriter>(_path, _context.get(),
                                                   [this] { resumeWaiting(); });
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
        store->_members.clear();
        store->_writable = false;
        s_openFailure = OpenFailure{filePath(), reason};
        KORVA_DIAG() << "Settings file cannot be opened, left untouched for this run:" << reason;
        Log::log(QStringLiteral("Preferences: settings file cannot be opened (") + reason +
                 QStringLiteral("); nothing is saved in this run"));
    }
    s_store = std::move(store);
    s_opening = false;
    // Writes still under way when the application object goes away end first: after it the
    // process destroys its static data, which a list being written may still read.
    [[maybe_unused]] static const bool flushedAtExit = [] {
        qAddPostRoutine(&Preferences::flush);
        return true;
    }();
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

void Preferences::flush()
{
    if (s_store) {
        s_store->flush();
    }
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
    const std::lock_guard lock(s_hookMutex);
    s_beforeReplaceHook = std::move(hook);
}
