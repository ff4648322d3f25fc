#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>
#include <QList>
#include <QObject>
#include <QTimer>

#include "vpn_key.h"

class PreferencesStore;
class StoredText;

/// The user's key list for the whole run. Loads it at creation (converting the key list of
/// earlier versions first), writes the whole list under "vpn-keys-new" after every change,
/// and fetches subscription keys again 10 seconds after start and then every hour.
/// Emits changed() after every change of its state.
class VpnKeysProvider : public QObject {
    Q_OBJECT

public:
    struct Timing {
        std::chrono::milliseconds initialDelay{std::chrono::seconds(10)};
        std::chrono::milliseconds period{std::chrono::seconds(3600)};
    };

    /// Starts the load without waiting for it and starts the refresh timers.
    explicit VpnKeysProvider(QObject* parent = nullptr) : VpnKeysProvider(Timing{}, parent) {}
    explicit VpnKeysProvider(Timing timing, QObject* parent = nullptr);
    ~VpnKeysProvider() override;

    /// The keys in display order.
    const QList<VpnKeyNew>& vpnKeys() const { return _vpnKeys; }
    /// True while keys of the earlier key list are being converted.
    bool isMigrating() const { return _isMigrating; }
    /// True while a refresh of all subscriptions runs.
    bool refreshInFlight() const { return _refreshInFlight; }
    /// True once the load started at creation has ended, also when it stopped early at a
    /// damaged stored entry.
    bool isLoaded() const { return _loaded; }
    /// True once after a load that found the stored list damaged (not every key or endpoint
    /// in it could be read): its original text is kept in the settings file under
    /// "vpn-keys-new.damaged" and the user is to be told.
    bool takeDamagedListNotice() { return std::exchange(_damagedListNotice, false); }

    /// Appends KEY and starts a save. Refuses (false, nothing changes) a key whose
    /// subscription link equals that of a listed key; pasted keys are never refused.
    bool addKey(const VpnKeyNew& key);
    /// Replaces the first key with KEY's id and starts a save; nothing when there is none.
    void changeKey(const VpnKeyNew& key);
    /// Removes the first key with KEY's id and starts a save; nothing when there is none.
    void deleteKey(const VpnKeyNew& key);
    /// Cancels both refresh timers and stops notifying.
    void dispose();

    /// The connected key as the connection holds it, none when no key is current. Its
    /// runtime state (latencies, the pinned and the preferred endpoint, the endpoint order)
    /// is copied to the listed key with the same id, endpoints matched by tag, so that the
    /// cards show it and the next connect receives it. Nothing is saved for it: the next
    /// save writes the order with the rest. The key connected before loses its pinned and
    /// preferred endpoints and keeps its latencies. Notifies when something changed.
    void applyConnectedKey(const std::optional<VpnKeyNew>& connected);

    /// One refresh tick, as the timers start it: skipped with a log line while another
    /// refresh is in flight. Public so that a tick can run now.
    QCoro::Task<> _refreshAllSubscriptions();

signals:
    void changed();

private:
    QCoro::Task<> _load();
    /// What the migration of the legacy list gave: the keys, and the JSON text of the
    /// entries that gave none (empty when every entry was converted).
    struct Migration {
        QList<VpnKeyNew> keys;
        QString unconverted;
    };
    QCoro::Task<Migration> _migrate(QString legacyText);
    /// Keeps TEXT, a stored list that did not load whole, beside it in STORE, unless the same
    /// text is kept there already.
    void _keepDamagedList(PreferencesStore& store, const std::shared_ptr<const StoredText>& text,
                          qsizetype keysRead);
    QCoro::Task<> _save();
    /// The JSON text of the whole list, as stored under "vpn-keys-new".
    QString _listText() const;
    void _startSave();
    void _startSubscriptionRefresh();
    QCoro::Task<> _refreshSubscription(VpnKeyNew key);
    void _notify();

    Timing _timing;
    QList<VpnKeyNew> _vpnKeys;
    bool _isMigrating = false;
    bool _refreshInFlight = false;
    bool _loaded = false;
    bool _damagedListNotice = false;
    /// A change came before the load ended; its save waits for the load.
    bool _savePending = false;
    /// The id of the key whose runtime state was applied last.
    QString _connectedId;
    bool _disposed = false;
    std::unique_ptr<QTimer> _initialRefreshTimer;
    std::unique_ptr<QTimer> _periodicRefreshTimer;
};
