#include "vpn_keys_provider.h"

#include <QPointer>
#include <nlohmann/json.hpp>

#include "channels.h"
#include "log.h"
#include "preferences.h"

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

    bool migrated = false;
    if (const auto legacy = store->getString(Preferences::keyLegacyVpnKeys)) {
        _isMigrating = true;
        _notify();
        co_await _migrate(*legacy);
        if (!self) {
            co_return;
        }
        co_await store->remove(Preferences::keyLegacyVpnKeys);
        if (!self) {
            co_return;
        }
        migrated = !_vpnKeys.isEmpty();
        _isMigrating = false;
    }

    if (const auto current = store->getString(Preferences::keyVpnKeysNew)) {
        const ordered_json stored = parseJson(*current);
        if (!stored.is_array()) {
            KORVA_DIAG() << "VpnKeysProvider: stored key list is not a JSON array"_L1;
        } else {
            for (const ordered_json& element : stored) {
                if (!element.is_object()) {
                    // The keys read so far stay; the next save writes only them.
                    KORVA_DIAG() << "VpnKeysProvider: stored key list holds a value that is not "
                                    "an object; later keys are not read"_L1;
                    break;
                }
                if (auto key = VpnKeyNew::fromJson(element)) {
                    _vpnKeys.append(std::move(*key));
                }
            }
        }
    }

    // Saved only now, so that the migrated and the current keys are stored together.
    if (migrated) {
        _startSave();
    }
    _loaded = true;
    _notify();
}

QCoro::Task<> VpnKeysProvider::_migrate(QString legacyText) {
    QPointer<VpnKeysProvider> self(this);
    const ordered_json legacyKeys = parseJson(legacyText);
    if (!legacyKeys.is_array()) {
        co_return;
    }
    for (const ordered_json& element : legacyKeys) {
        std::optional<VpnKey> legacy;
        try {
            legacy = VpnKey::fromJson(element);
        } catch (const std::exception&) {
            continue;  // unusable entries are skipped without a message
        }
        auto key = co_await VpnKeyNew::extractFrom(legacy->access);
        if (!self) {
            co_return;
        }
        if (!key && legacy->base64) {
            key = co_await VpnKeyNew::extractFrom(*legacy->base64);
            if (!self) {
                co_return;
            }
        }
        if (key) {
            key->title = legacy->title;
            _vpnKeys.append(std::move(*key));
        }
    }
}

void VpnKeysProvider::_startSave() {
    _save();
}

QCoro::Task<> VpnKeysProvider::_save() {
    QPointer<VpnKeysProvider> self(this);
    try {
        PreferencesStore* store = co_await Preferences::getInstance();
        if (!self) {
            co_return;
        }
        // The list as it is now, when the store is ready.
        ordered_json list = ordered_json::array();
        for (const VpnKeyNew& key : _vpnKeys) {
            list.push_back(key.toJson());
        }
        co_await store->setString(Preferences::keyVpnKeysNew, QString::fromStdString(list.dump()));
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
    const QString& title = key.title;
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
