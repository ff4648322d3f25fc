#pragma once

#include <functional>
#include <optional>

#include <QFuture>
#include <QString>

/// One thread for the helper library's calls that may block for seconds (gsettings, stopping
/// children), so that they stay off the interface thread and still run in the order the
/// client makes them (a proxy cleared after a failed launch before the next one sets it).
/// The thread ends when the application object goes away: calls under way get up to two
/// seconds, and the results that came back meanwhile are delivered then rather than never.
class HelperThread {
public:
    /// What a call gave back: its value, or the text of what it threw.
    struct Outcome {
        std::optional<QString> value;
        QString error;
    };

    /// Runs WORK on the helper thread. A coroutine awaits the future (QCoro) and resumes on
    /// its own thread with the outcome.
    static QFuture<Outcome> run(std::function<QString()> work);

    /// Runs WORK on the helper thread without waiting for it; WORK must not throw.
    static void post(std::function<void()> work);
};
