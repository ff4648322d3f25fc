#pragma once

#include <chrono>
#include <coroutine>
#include <map>
#include <memory>

/// Timed waits of coroutines that belong to one owner, ended by that owner.
///
/// `co_await pauses.sleep(delay)` resumes the coroutine from the event loop after DELAY with
/// true. When the owner calls endAll() or destroys the Pauses first, every wait still running
/// resumes at once with false, and so does every later one: the coroutine then returns
/// without touching its owner. (A wait left to a timer of its own never ends once the event
/// loop has stopped, and its coroutine stays suspended for good.)
///
/// For the owner's thread only.
class Pauses {
public:
    /// What sleep() gives to co_await.
    class Sleep {
    public:
        bool await_ready() const noexcept;
        bool await_suspend(std::coroutine_handle<> awaiting);
        /// True after the full delay; false when the pauses were ended.
        bool await_resume() const noexcept { return _elapsed; }

    private:
        friend class Pauses;
        Sleep(Pauses& pauses, std::chrono::milliseconds delay) : _pauses(pauses), _delay(delay) {}

        Pauses& _pauses;
        std::chrono::milliseconds _delay;
        bool _elapsed = false;
    };

    Pauses();
    /// Ends every wait still running.
    ~Pauses();
    Pauses(const Pauses&) = delete;
    Pauses& operator=(const Pauses&) = delete;

    Sleep sleep(std::chrono::milliseconds delay) { return Sleep(*this, delay); }
    /// Resumes every waiting coroutine now, with false; later waits end at once.
    void endAll();
    /// How many coroutines wait now.
    int waiting() const { return int(_waiting.size()); }

private:
    class Clock;
    struct Waiter {
        std::coroutine_handle<> handle;
        bool* elapsed;
    };

    void fire(int timerId);

    std::unique_ptr<Clock> _clock;
    std::map<int, Waiter> _waiting;
    bool _ended = false;
};
