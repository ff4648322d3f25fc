#pragma once

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>
#include <QList>
#include <QObject>
#include <QTimer>

#include "vpn_key.h"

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

    /// Appends KEY and starts a save. Refuses (false, nothing changes) a key whose
    /// subscription link equals that of a listed key; pasted keys are never refused.
    bool addKey(const VpnKeyNew& key);
    /// Replaces the first key with KEY's id and starts a save; nothing when there is none.
    void changeKey(const VpnKeyNew& key);
    /// Removes the first key with KEY's id and starts a save; nothing when there is none.
    void deleteKey(const VpnKeyNew& key);
    /// Cancels both refresh timers and stops notifying.
    void dispose();

    /// One refresh tick, as the timers start it: skipped with a log line while another
    /// refresh is in flight. Public so that a tick can run now.
    QCoro::Task<> _refreshAllSubscriptions();

signals:
    void changed();

private:
    QCoro::Task<> _load();
    QCoro::Task<> _migrate(QString legacyText);
    QCoro::Task<> _save();
    void _startSave();
    void _startSubscriptionRefresh();
    QCoro::Task<> _refreshSubscription(VpnKeyNew key);
    void _notify();

    Timing _timing;
    QList<VpnKeyNew> _vpnKeys;
    bool _isMigrating = false;
    bool _refreshInFlight = false;
    bool _loaded = false;
    bool _disposed = false;
    std::unique_ptr<QTimer> _initialRefreshTimer;
    std::unique_ptr<QTimer> _periodicRefreshTimer;
};
