#include "pauses.h"

#include <utility>

#include <QObject>
#include <QTimerEvent>

// One timer object for all waits: its timer events carry the id of the wait that is due.
class Pauses::Clock : public QObject {
public:
    explicit Clock(Pauses& pauses) : _pauses(pauses) {}

protected:
    void timerEvent(QTimerEvent* event) override { _pauses.fire(event->timerId()); }

private:
    Pauses& _pauses;
};

bool Pauses::Sleep::await_ready() const noexcept
{
    return _pauses._ended;
}

bool Pauses::Sleep::await_suspend(std::coroutine_handle<> awaiting)
{
    // Precise: a coarse timer may fire a few percent early.
    const int id = _pauses._clock->startTimer(_delay, Qt::PreciseTimer);
    if (id == 0) {
        return false;  // no event loop on this thread: the wait cannot run, so it ends now
    }
    _pauses._waiting.emplace(id, Waiter{awaiting, &_elapsed});
    return true;
}

Pauses::Pauses() : _clock(std::make_unique<Clock>(*this)) {}

Pauses::~Pauses()
{
    endAll();
}

void Pauses::endAll()
{
    _ended = true;
    const std::map<int, Waiter> waiting = std::exchange(_waiting, {});
    for (const auto& entry : waiting) {
        _clock->killTimer(entry.first);
    }
    // A resumed coroutine may destroy this object: nothing of it is used from here on.
    for (const auto& entry : waiting) {
        entry.second.handle.resume();
    }
}

void Pauses::fire(int timerId)
{
    const auto found = _waiting.find(timerId);
    if (found == _waiting.end()) {
        return;
    }
    _clock->killTimer(timerId);
    const Waiter waiter = found->second;
    _waiting.erase(found);
    *waiter.elapsed = true;
    // The coroutine may destroy this object and its clock: this is the last use of either.
    waiter.handle.resume();
}
