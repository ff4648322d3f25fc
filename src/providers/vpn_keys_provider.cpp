#include "vpn_keys_provider.h"

#include <algorithm>

#include <QPointer>
#include <QUuid>
#include <boost/json/monotonic_resource.hpp>
#include <nlohmann/json.hpp>

#include "channels.h"
#include "log.h"
#include "preferences.h"
#include "stored_json.h"

using nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// "10s" for whole seconds, "250ms" otherwise.
QString durationText(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return QString::number(duration.count() / 1000) + u's';
    }
    return QString::number(duration.count()) + "ms"_L1;
}

ordered_json parseJson(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr,
                               /*allow_exceptions=*/false);
}

qsizetype indexOfId(const QList<VpnKeyNew>& keys, const QString& id) {
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (keys[i].id == id) {
            return i;
        }
    }
    return -1;
}

// The keys of a stored list, and whether every key and endpoint in it was read.
struct StoredList {
    QList<VpnKeyNew> keys;
    bool whole = true;
};

// The number of endpoints that the stored key ELEMENT holds.
std::size_t storedEndpointCount(const boost::json::value& element) {
    const boost::json::value* statics = element.get_object().if_contains("vlessStatics");
    return statics && statics->is_array() ? statics->get_array().size() : 0;
}

// The keys of the stored list TEXT: read straight from it when it is as the list's writer
// puts it, otherwise through the document, with the loader's repairs and messages.
StoredList storedKeys(std::string_view text) {
    if (auto keys = VpnKeyNew::listFromText(text)) {
        return {std::move(*keys), true};
    }
    StoredList list;
    // The parsed list lives in one arena, dropped as a whole once the keys are built.
    boost::json::monotonic_resource arena;
    const auto stored = parseStoredJson(text, boost::json::storage_ptr(&arena));
    if (!stored || !stored->is_array()) {
        KORVA_DIAG() << "VpnKeysProvider: stored key list is not a JSON array"_L1;
        list.whole = false;
        return list;
    }
    QList<VpnKeyNew>& keys = list.keys;
    keys.reserve(qsizetype(stored->get_array().size()));
    for (const boost::json::value& element : stored->get_array()) {
        if (!element.is_object()) {
            // The keys read so far stay; the next save writes only them.
            KORVA_DIAG() << "VpnKeysProvider: stored key list holds a value that is not "
                            "an object; later keys are not read"_L1;
            list.whole = false;
            break;
        }
        auto key = VpnKeyNew::fromStored(element);
        if (!key || std::size_t(key->vlessStatics.size()) != storedEndpointCount(element)) {
            list.whole = false;
        }
        if (key) {
            keys.append(std::move(*key));
        }
    }
    return list;
}

}  // namespace

VpnKeysProvider::VpnKeysProvider(Timing timing, QObject* parent)
    : QObject(parent), _timing(timing) {
    _load();
    _startSubscriptionRefresh();
}

VpnKeysProvider::~VpnKeysProvider() = default;

bool VpnKeysProvider::addKey(const VpnKeyNew& key) {
    if (key.subscriptionLink) {
        for (const VpnKeyNew& listed : _vpnKeys) {
            if (listed.subscriptionLink == key.subscriptionLink) {
                return false;
            }
        }
    }
    _vpnKeys.append(key);
    _notify();
    _startSave();
    return true;
}

void VpnKeysProvider::changeKey(const VpnKeyNew& key) {
    const qsizetype index = indexOfId(_vpnKeys, key.id);
    if (index < 0) {
        return;
    }
    _vpnKeys[index] = key;
    _notify();
    _startSave();
}

void VpnKeysProvider::deleteKey(const VpnKeyNew& key) {
    const qsizetype index = indexOfId(_vpnKeys, key.id);
    if (index < 0) {
        return;
    }
    _vpnKeys.removeAt(index);
    _notify();
    _startSave();
}

void VpnKeysProvider::dispose() {
    _initialRefreshTimer.reset();
    _periodicRefreshTimer.reset();
    _disposed = true;
    disconnect(this, &VpnKeysProvider::changed, nullptr, nullptr);
}

void VpnKeysProvider::applyConnectedKey(const std::optional<VpnKeyNew>& connected) {
    bool changed = false;
    if (!_connectedId.isEmpty() && (!connected || connected->id != _connectedId)) {
        const qsizetype index = indexOfId(_vpnKeys, _connectedId);
        if (index >= 0 &&
            (_vpnKeys[index].currentVlessStatic || _vpnKeys[index].autoVlessStatic)) {
            _vpnKeys[index].currentVlessStatic.reset();
            _vpnKeys[index].autoVlessStatic.reset();
            changed = true;
        }
    }
    _connectedId = connected ? connected->id : QString();
    const qsizetype index = connected ? indexOfId(_vpnKeys, connected->id) : -1;
    if (index >= 0) {
        VpnKeyNew& listed = _vpnKeys[index];
        // The listed endpoints stay the truth (the user may have edited the key meanwhile):
        // they take the connection's order and latencies; endpoints it does not know keep
        // their place after the others.
        QList<VlessStaticNew> ordered;
        ordered.reserve(listed.vlessStatics.size());
        QList<bool> taken(listed.vlessStatics.size(), false);
        for (const VlessStaticNew& running : connected->vlessStatics) {
            for (qsizetype i = 0; i < listed.vlessStatics.size(); ++i) {
                if (!taken[i] && listed.vlessStatics[i].tag == running.tag) {
                    taken[i] = true;
                    ordered.append(listed.vlessStatics[i]);
                    ordered.last().ping = running.ping;
                    break;
                }
            }
        }
        for (qsizetype i = 0; i < listed.vlessStatics.size(); ++i) {
            if (!taken[i]) {
                ordered.append(listed.vlessStatics[i]);
            }
        }
        for (qsizetype i = 0; i < ordered.size() && !changed; ++i) {
            changed = ordered[i].tag != listed.vlessStatics[i].tag ||
                      ordered[i].ping != listed.vlessStatics[i].ping;
        }
        listed.vlessStatics = std::move(ordered);

        const auto listedEndpoint = [&listed](const std::optional<VlessStaticNew>& running) {
            std::optional<VlessStaticNew> found;
            if (running) {
                for (const VlessStaticNew& endpoint : listed.vlessStatics) {
                    if (endpoint.tag == running->tag) {
                        found = endpoint;
                        break;
                    }
                }
            }
            return found;
        };
        const auto tagOf = [](const std::optional<VlessStaticNew>& endpoint) {
            return endpoint ? std::optional<QString>(endpoint->tag) : std::nullopt;
        };
        auto pinned = listedEndpoint(connected->currentVlessStatic);
        auto preferred = listedEndpoint(connected->autoVlessStatic);
        if (tagOf(pinned) != tagOf(listed.currentVlessStatic) ||
            tagOf(preferred) != tagOf(listed.autoVlessStatic)) {
            changed = true;
        }
        listed.currentVlessStatic = std::move(pinned);
        listed.autoVlessStatic = std::move(preferred);
    }
    if (changed) {
        _notify();
    }
}

void VpnKeysProvider::_notify() {
    if (!_disposed) {
        emit changed();
    }
}

QCoro::Task<> VpnKeysProvider::_load() {
    QPointer<VpnKeysProvider> self(this);
    PreferencesStore* store = nullptr;
    try {
        store = co_await Preferences::getInstance();
    } catch (const std::exception& error) {
        KORVA_DIAG() << "VpnKeysProvider: settings store unavailable: "_L1 +
                            QString::fromUtf8(error.what());
    }
    if (!self) {
        co_return;
    }
    if (!store) {
        _loaded = true;
        _notify();
        co_return;
    }

    // Migrated keys come first; a legacy entry leaves the store in the same write that stores
    // its keys, so a crash in between can neither lose nor duplicate them.
    bool migrated = false;
    QString unconverted;
    if (const auto legacy = store->getString(Preferences::keyLegacyVpnKeys)) {
        _isMigrating = true;
        _notify();
        Migration migration = co_await _migrate(*legacy);
        if (!self) {
            co_return;
        }
        // Migrated keys join the list only now, ahead of any key added meanwhile, so no
        // refresh or save sees part of them.
        QList<VpnKeyNew>& legacyKeys = migration.keys;
        unconverted = std::move(migration.unconverted);
        for (const VpnKeyNew& key : std::as_const(_vpnKeys)) {
            if (indexOfId(legacyKeys, key.id) < 0) {
                legacyKeys.append(key);
            }
        }
        _vpnKeys = std::move(legacyKeys);
        migrated = true;
        _isMigrating = false;
    }

    if (const auto current = store->getText(Preferences::keyVpnKeysNew)) {
        StoredList stored = storedKeys(current->utf8());
        if (!stored.whole) {
            _keepDamagedList(*store, current, stored.keys.size());
        }
        QList<VpnKeyNew>& keys = stored.keys;
        _vpnKeys.reserve(_vpnKeys.size() + keys.size());
        for (VpnKeyNew& key : keys) {
            // A key already in the list (added while the load waited) is not added twice.
            if (indexOfId(_vpnKeys, key.id) < 0) {
                _vpnKeys.append(std::move(key));
            }
        }
    }

    _loaded = true;
    if (migrated) {
        std::vector<std::pair<QString, std::optional<QString>>> changes;
        if (!_vpnKeys.isEmpty()) {
            changes.emplace_back(Preferences::keyVpnKeysNew, _listText());
        }
        if (unconverted.isEmpty()) {
            changes.emplace_back(Preferences::keyLegacyVpnKeys, std::nullopt);
        } else {
            // What could not be converted stays where it was, for a later version or by hand.
            Log::log("VpnKeysProvider: legacy key entries that could not be converted are kept "
                     "under \"Vpn-keys\""_L1);
            changes.emplace_back(Preferences::keyLegacyVpnKeys, unconverted);
        }
        _savePending = false;
        // The store holds the change at once; the end of the load is announced without
        // waiting for its writer thread to write it.
        store->update(std::move(changes));
    } else if (_savePending) {
        // Saved only now, so that no save made during the load can be read back by it.
        _savePending = false;
        _startSave();
    }
    _notify();

    // A subscription kept without endpoints (its source failed during the migration) is
    // fetched now when the first refresh tick has passed meanwhile: it saw no such key, and
    // the next tick is an hour away.
    const bool tickPassed = _initialRefreshTimer && !_initialRefreshTimer->isActive();
    const bool emptySubscription =
        std::any_of(_vpnKeys.cbegin(), _vpnKeys.cend(), [](const VpnKeyNew& key) {
            return key.subscriptionLink && !key.subscriptionLink->isEmpty() &&
                   key.vlessStatics.isEmpty();
        });
    if (tickPassed && emptySubscription) {
        _refreshAllSubscriptions();
    }
}

void VpnKeysProvider::_keepDamagedList(PreferencesStore& store,
                                       const std::shared_ptr<const StoredText>& text,
                                       qsizetype keysRead) {
    const auto kept = store.getText(Preferences::keyVpnKeysNewDamaged);
    if (kept && kept->utf8() == text->utf8()) {
        return;  // kept, and the user told, at an earlier start
    }
    Log::log("VpnKeysProvider: the stored key list could not be read whole ("_L1 +
             QString::number(keysRead) + " key(s) read); its text is kept under \""_L1 +
             Preferences::keyVpnKeysNewDamaged + "\""_L1);
    // In the same file, so it is written before (or with) the first save that replaces the
    // list, by the same atomic write.
    std::function<std::string()> produce = [text] { return std::string(text->utf8()); };
    store.setText(Preferences::keyVpnKeysNewDamaged, std::move(produce));
    _damagedListNotice = true;
}

QCoro::Task<VpnKeysProvider::Migration> VpnKeysProvider::_migrate(QString legacyText) {
    QPointer<VpnKeysProvider> self(this);
    Migration migration;
    const ordered_json legacyKeys = parseJson(legacyText);
    if (!legacyKeys.is_array()) {
        co_return migration;
    }
    ordered_json unconverted = ordered_json::array();
    for (const ordered_json& element : legacyKeys) {
        std::optional<VpnKey> legacy;
        try {
            legacy = VpnKey::fromJson(element);
        } catch (const std::exception&) {
            unconverted.push_back(element);  // left as it was, without a message
            continue;
        }
        const bool isSubscription = legacy->access.startsWith("https://"_L1);
        auto key = co_await VpnKeyNew::extractFrom(legacy->access);
        if (!self) {
            co_return migration;
        }
        if (!key && legacy->base64) {
            key = co_await VpnKeyNew::extractFrom(*legacy->base64);
            if (!self) {
                co_return migration;
            }
            if (key && isSubscription) {
                key->subscriptionLink = legacy->access;  // refreshed from its source later
            }
        }
        if (!key && isSubscription) {
            // The source cannot be reached now (offline, mirrors blocked): the key is kept
            // with its link and gets its endpoints at the next refresh.
            key = VpnKeyNew{QUuid::createUuid().toString(QUuid::WithoutBraces), QString(),
                            legacy->access, {}, std::nullopt, std::nullopt};
        }
        if (key) {
            key->title = legacy->title;
            migration.keys.append(std::move(*key));
        } else {
            unconverted.push_back(element);
        }
    }
    if (!unconverted.empty()) {
        migration.unconverted = QString::fromStdString(unconverted.dump());
    }
    co_return migration;
}

QString VpnKeysProvider::_listText() const {
    return QString::fromStdString(VpnKeyNew::listText(_vpnKeys));
}

void VpnKeysProvider::_startSave() {
    if (!_loaded) {
        _savePending = true;
        return;
    }
    _save();
}

QCoro::Task<> VpnKeysProvider::_save() {
    QPointer<VpnKeysProvider> self(this);
    try {
        PreferencesStore* store = co_await Preferences::getInstance();
        if (!self) {
            co_return;
        }
        // The list as it is now, when the store is ready: a copy shares the records, and the
        // writer thread turns it into text, so the interface thread does not wait for that.
        // (Named, not a temporary of the co_await expression: g++ 12 destroys such a lambda's
        // captures twice.)
        std::function<std::string()> text = [keys = _vpnKeys] { return VpnKeyNew::listText(keys); };
        co_await store->setText(Preferences::keyVpnKeysNew, std::move(text));
    } catch (const std::exception& error) {
        KORVA_DIAG() << "VpnKeysProvider: saving the key list failed: "_L1 +
                            QString::fromUtf8(error.what());
    }
}

void VpnKeysProvider::_startSubscriptionRefresh() {
    _initialRefreshTimer.reset();
    _periodicRefreshTimer.reset();

    _initialRefreshTimer = std::make_unique<QTimer>();
    _initialRefreshTimer->setSingleShot(true);
    connect(_initialRefreshTimer.get(), &QTimer::timeout, this,
            [this] { _refreshAllSubscriptions(); });
    _initialRefreshTimer->start(_timing.initialDelay);

    _periodicRefreshTimer = std::make_unique<QTimer>();
    connect(_periodicRefreshTimer.get(), &QTimer::timeout, this,
            [this] { _refreshAllSubscriptions(); });
    _periodicRefreshTimer->start(_timing.period);

    Log::log("VpnKeysProvider: subscription auto-refresh started, initial delay="_L1 +
             durationText(_timing.initialDelay) + ", period="_L1 + durationText(_timing.period) +
             " (isDev=false)"_L1);
}

QCoro::Task<> VpnKeysProvider::_refreshAllSubscriptions() {
    if (_refreshInFlight) {
        Log::log(
            u"VpnKeysProvider: previous subscription refresh still in flight, skipping tick"_s);
        co_return;
    }
    _refreshInFlight = true;

    QList<VpnKeyNew> subscriptions;
    for (const VpnKeyNew& key : _vpnKeys) {
        if (key.subscriptionLink && !key.subscriptionLink->isEmpty()) {
            subscriptions.append(key);
        }
    }
    if (subscriptions.isEmpty()) {
        _refreshInFlight = false;
        co_return;
    }
    Log::log("VpnKeysProvider: refreshing "_L1 + QString::number(subscriptions.size()) +
             " subscription(s)"_L1);

    QPointer<VpnKeysProvider> self(this);
    try {
        for (const VpnKeyNew& key : subscriptions) {
            co_await _refreshSubscription(key);
            if (!self) {
                co_return;
            }
        }
    } catch (...) {
        // _refreshSubscription reports its own failures; nothing else is said here.
    }
    if (self) {
        _refreshInFlight = false;
    }
}

QCoro::Task<> VpnKeysProvider::_refreshSubscription(VpnKeyNew key) {
    QPointer<VpnKeysProvider> self(this);
    const QString title = VpnKeyNew::redactedTitle(key.title);
    try {
        auto fresh = co_await VpnKeyNew::extractFrom(key.subscriptionLink.value_or(QString()));
        if (!self) {
            co_return;
        }
        if (!fresh) {
            Log::log(u"VpnKeysProvider: refresh failed for \""_s + title +
                     u"\" — extractFrom returned null"_s);
            co_return;
        }
        if (fresh->vlessStatics.isEmpty()) {
            Log::log(u"VpnKeysProvider: refresh skipped for \""_s + title +
                     u"\" — fresh subscription has no statics"_s);
            co_return;
        }
        fresh->id = key.id;
        fresh->title = key.title;

        const qsizetype index = indexOfId(_vpnKeys, key.id);
        if (index < 0) {
            Log::log(u"VpnKeysProvider: refresh dropped for \""_s + title +
                     u"\" — key was removed during refresh"_s);
            co_return;
        }
        const VpnKeyNew& current = _vpnKeys[index];
        if (current.subscriptionLink != key.subscriptionLink) {
            // The user gave the key another source while the old one was being fetched.
            Log::log(u"VpnKeysProvider: refresh dropped for \""_s + title +
                     u"\" — key was changed during refresh"_s);
            co_return;
        }
        // A rename made while the fetch ran is kept.
        fresh->title = current.title;
        const qsizetype count = fresh->vlessStatics.size();
        _vpnKeys[index] = std::move(*fresh);
        _notify();
        _startSave();
        Log::log(u"VpnKeysProvider: refreshed \""_s + title + u"\" — "_s + QString::number(count) +
                 " statics"_L1);
    } catch (const std::exception& error) {
        Log::log(u"VpnKeysProvider: refresh error for \""_s + title + "\": "_L1 +
                 QString::fromUtf8(error.what()));
    }
}
