#pragma once

#include <optional>

#include <QList>
#include <QString>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "vpn_key.h"

class ConnectionProvider;

/// The fallback controller's fields.
struct FallbackState {
    /// True while the controller's own pin is in force.
    bool active = false;
    /// The tag of the endpoint the controller pinned.
    std::optional<QString> tag;
    /// Consecutive passes on which at least one primary endpoint was live.
    int primaryAliveTicks = 0;

    bool operator==(const FallbackState&) const = default;
};

/// What one pass knows of the pins in this connection.
struct FallbackPins {
    /// What the user last chose: a tag, "" for the automatic choice, none before any choice.
    std::optional<QString> userChoice;
    /// The tag Xray last reported pinned (the current location); none without a pin.
    std::optional<QString> pinnedTag;
    /// The tag the controller itself last pinned, kept after its release.
    std::optional<QString> controllerPin;
};

/// What one pass does.
struct FallbackDecision {
    enum class Action { none, pin, release };

    /// The fields from the start of the pass on.
    FallbackState now;
    Action action = Action::none;
    /// The endpoint to pin (Action::pin).
    std::optional<VlessStaticNew> target;
    /// The application log's line for the action; empty for Action::none.
    QString logLine;
    /// The fields to write once Xray has answered, unless something reset them meanwhile.
    bool activeAfter = false;
    std::optional<QString> tagAfter;
    /// The counter once Xray has answered; none leaves it as it is then.
    std::optional<int> primaryAliveTicksAfter;
};

/// One pass of the fallback controller over ENDPOINTS (their pings, titles and groups): pin
/// the fastest live white-list endpoint while every primary endpoint is dead, release it
/// when primaries have lived on two passes in a row. A location the user chose stands; a pin
/// that Xray still reports and that the controller made itself is managed as its own.
FallbackDecision decideFallback(const QList<VlessStaticNew>& endpoints, const FallbackState& state,
                                const FallbackPins& pins);

/// The fallback controller of a connection provider: its fields, and the pass that applies
/// decideFallback() to the current key through the balancer's override.
class FallbackController {
public:
    explicit FallbackController(ConnectionProvider& provider) : _provider(provider) {}

    const FallbackState& state() const { return _state; }

    /// A new Xray: idle, and no pin of anyone's yet.
    void newConnection();
    /// The user chose TAG ("" for the automatic choice): ends any fallback, and the
    /// controller never pins over a chosen tag in this connection.
    void userChose(const QString& tag);

    /// One pass. Nothing unless connected; the flags are read before the override call and
    /// written after it only if nothing reset them meanwhile.
    QCoro::Task<> run();
    /// Pins ENDPOINT, or releases the pin for none, and waits for Xray's answer; then drops
    /// sing-box's open connections. Errors go to the diagnostic log only.
    QCoro::Task<> setBalancerOverride(std::optional<VlessStaticNew> endpoint);

private:
    /// The fields back to idle; a pass under way will not write them.
    void _reset();

    ConnectionProvider& _provider;
    FallbackState _state;
    /// Counts resets of the fields.
    quint64 _epoch = 0;
    std::optional<QString> _userChoice;
    std::optional<QString> _controllerPin;
};
