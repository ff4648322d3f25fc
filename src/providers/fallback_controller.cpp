/*
 * Decides and applies the fallback pin for the current key. decideFallback() is a pure function:
 * from the endpoints' pings, the previous fields and the pins known this pass, it returns the
 * fields for the start of the pass, one action (none, pin or release) and the fields to write once
 * Xray answers. FallbackController::run() feeds it the connected key, stores the start fields at
 * once, sends the override through the location monitor's queued call and writes the after fields
 * only if no _reset() bumped the epoch meanwhile. newConnection() and userChose() are the two
 * callers of _reset().
 */
#include "fallback_controller.h"

#include <algorithm>
#include <iterator>

#include <QPointer>

#include "channels.h"
#include "connection_provider.h"
#include "location_monitor.h"
#include "log.h"

namespace {

// Live means measured and not the unreachable marker, so an endpoint with no ping yet is neither
// live nor dead.
bool isLive(const VlessStaticNew& endpoint)
{
    return endpoint.ping && *endpoint.ping != VlessStaticNew::unreachablePing;
}

// An unmeasured ping (none) compares unequal to the marker, so only a measured unreachable
// endpoint counts as dead.
bool isDead(const VlessStaticNew& endpoint)
{
    return endpoint.ping == VlessStaticNew::unreachablePing;
}

}  // namespace

FallbackDecision decideFallback(const QList<VlessStaticNew>& endpoints, const FallbackState& state,
                                const FallbackPins& pins)
{
    FallbackDecision decision;
    decision.now = state;
    FallbackState& now = decision.now;
    if (!now.active) {
        // A location the user chose stands, also while it is on its way to Xray and when
        // Xray's report of it failed.
        if (pins.userChoice && !pins.userChoice->isEmpty()) {
            // Only a non-empty tag stops the pass here; the automatic choice "" lets the
            // controller act.
            return decision;
        }
        // A pin Xray reports stands as the user's unless the controller made it itself (its
        // release was refused or lost): such a pin is the controller's again, to be released
        // or rotated like any of its own.
        if (pins.pinnedTag) {
            if (pins.controllerPin != pins.pinnedTag) {
                return decision;
            }
            // The pin is adopted as the controller's active fallback on that tag, so the steps
            // below may release or rotate it.
            now.active = true;
            now.tag = pins.pinnedTag;
        }
    }

    // Left-out endpoints join neither group; white-listed ones are the fallbacks, all others
    // primaries.
    QList<VlessStaticNew> primaries;
    QList<VlessStaticNew> fallbacks;
    for (const VlessStaticNew& endpoint : endpoints) {
        if (endpoint.isLeftOut()) {
            continue;
        }
        (endpoint.isWhiteListed() ? fallbacks : primaries).append(endpoint);
    }
    const auto livePrimaries = std::count_if(primaries.begin(), primaries.end(), isLive);
    // False with no primaries at all, or with any primary unmeasured or live: only a fully
    // measured, fully unreachable primary group triggers a fallback.
    const bool allPrimariesDead =
        !primaries.isEmpty() && std::all_of(primaries.begin(), primaries.end(), isDead);
    // A release leaves target as none, which setBalancerOverride() turns into an empty tag that
    // clears Xray's override.
    const auto release = [&decision](QString logLine) {
        decision.action = FallbackDecision::Action::release;
        decision.logLine = QStringLiteral("FallbackController: ") + logLine;
        decision.activeAfter = false;
        decision.tagAfter.reset();
    };

    if (allPrimariesDead) {
        now.primaryAliveTicks = 0;
        QList<VlessStaticNew> candidates;
        std::copy_if(fallbacks.begin(), fallbacks.end(), std::back_inserter(candidates), isLive);
        // The stable sort keeps key order among equal pings: pings 40, 25, 25 pick the first
        // endpoint with 25.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return *a.ping < *b.ping; });
        if (candidates.isEmpty()) {
            if (now.active) {
                release(
                    QStringLiteral("primary AND fallback all dead — releasing fallback override"));
            }
            return decision;
        }
        const VlessStaticNew& best = candidates.first();
        // Already pinned on the fastest one: the action stays none and nothing is sent.
        if (!now.active || now.tag != best.tag) {
            const QString action =
                now.active ? QStringLiteral("rotating to \"") + best.title +
                                 QStringLiteral("\" (previous fallback dead)")
                           : QStringLiteral("all primary dead — activating fallback \"") +
                                 best.title + QStringLiteral("\"");
            decision.action = FallbackDecision::Action::pin;
            decision.target = best;
            decision.logLine = QStringLiteral("FallbackController: ") + action +
                               QStringLiteral(" (ping=%1ms)").arg(*best.ping);
            decision.activeAfter = true;
            decision.tagAfter = best.tag;
        }
        return decision;
    }

    // No primary live but not all dead (some unmeasured): the streak restarts and nothing is sent.
    if (livePrimaries == 0) {
        now.primaryAliveTicks = 0;
        return decision;
    }
    ++now.primaryAliveTicks;
    // The counter rises once per pass: 1 on the first live pass, 2 on the second, which releases.
    if (now.active && now.primaryAliveTicks >= 2) {
        release(QStringLiteral("primary back (%1/%2 alive for %3 ticks) — "
                               "releasing fallback override")
                    .arg(livePrimaries)
                    .arg(primaries.size())
                    .arg(now.primaryAliveTicks));
        // The counter in now keeps its value until Xray has answered; then run() sets it to 0.
        decision.primaryAliveTicksAfter = 0;
    }
    return decision;
}

void FallbackController::_reset()
{
    _state = FallbackState();
    ++_epoch;
}

void FallbackController::newConnection()
{
    _reset();
    _userChoice.reset();
    _controllerPin.reset();
}

void FallbackController::userChose(const QString& tag)
{
    _reset();
    _userChoice = tag;
}

QCoro::Task<> FallbackController::setBalancerOverride(std::optional<VlessStaticNew> endpoint)
{
    // The provider may be destroyed while the call waits; the pointer is checked once it returns.
    QPointer<ConnectionProvider> self(&_provider);
    // No endpoint becomes the empty tag.
    const QString target = endpoint ? endpoint->tag : QString();
    std::optional<QString> error;
    try {
        auto request = _provider._locations->overrideInTurn(target);
        co_await std::move(request);
    } catch (const std::exception& exception) {
        error = QString::fromUtf8(exception.what());
    }
    if (!self) {
        co_return;
    }
    if (error) {
        KORVA_DIAG() << QStringLiteral("_setBalancerOverride error: ") + *error;
        co_return;
    }
    // Reached only when the override call did not throw.
    _provider.deleteConnections(_provider._clashApiPort);
}

QCoro::Task<> FallbackController::run()
{
    if (!_provider._isConnected()) {
        co_return;
    }
    const VpnKeyNew& key = *_provider._currentKey;
    // pinnedTag comes from the key's current location, as the location monitor last read it from
    // Xray.
    FallbackPins pins{_userChoice, std::nullopt, _controllerPin};
    if (key.currentVlessStatic) {
        pins.pinnedTag = key.currentVlessStatic->tag;
    }
    const FallbackDecision decision = decideFallback(key.vlessStatics, _state, pins);
    // Stored before any wait, so the counter and an adopted pin hold whatever the override call
    // does.
    _state = decision.now;
    if (decision.action == FallbackDecision::Action::none) {
        co_return;
    }

    Log::log(decision.logLine);
    if (decision.target) {
        // Kept after a later release, so that a pin this controller made is still recognised as
        // its own when Xray reports it.
        _controllerPin = decision.target->tag;
    }
    QPointer<ConnectionProvider> self(&_provider);
    const quint64 epoch = _epoch;
    co_await setBalancerOverride(decision.target);
    // The pass may write the fields only if nothing reset them meanwhile.
    if (!self || _epoch != epoch) {
        co_return;
    }
    // setBalancerOverride() catches its own errors, so these fields are written whether or not
    // Xray took the override.
    _state.active = decision.activeAfter;
    _state.tag = decision.tagAfter;
    if (decision.primaryAliveTicksAfter) {
        _state.primaryAliveTicks = *decision.primaryAliveTicksAfter;
    }
}
