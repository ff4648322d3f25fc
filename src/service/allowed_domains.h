#pragma once

#include <chrono>

#include <QStringList>
#include <qcoro/qcorotask.h>

/// The process-wide list of allowed domains: a key is the service's own when its text
/// contains one of them; an empty list restricts nothing. Refreshed once a minute.
class AllowedDomains {
public:
    /// The allowed domains: empty at start, replaced after each successful refresh, emptied
    /// after each failed one.
    static inline QStringList domains;

    /// Starts one refresh now and a timer that starts another every period, for the rest of
    /// the run. Later calls do nothing.
    static void start();

    /// One refresh: asks the service and replaces or empties `domains`.
    static QCoro::Task<> _getAllowedDomains();

    /// Tests: the refresh period and the time limit of each attempt (production: 60 s, 10 s).
    static void setTimingForTests(std::chrono::milliseconds period,
                                  std::chrono::milliseconds attemptLimit);
    /// Tests: stops the timer, empties `domains`, restores the production timing; refreshes
    /// still running no longer change the list.
    static void resetForTests();
};
