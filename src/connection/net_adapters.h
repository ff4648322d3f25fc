#pragma once

#include <chrono>

#include <QString>
#include <qcoro/qcorotask.h>

/// Stale TUN adapters: the ones earlier runs of sing-box left behind (Windows keeps them
/// registered with the status "Unknown"; see platform/stale_adapters.h for each system).
/// Neither operation fails: problems go to the log file.
class NetAdapters {
public:
    /// Removes the stale adapters; waits for the removal with no time limit.
    static QCoro::Task<> deleteUnknowns();
    /// Their number, or 0 when it cannot be had within 5 seconds or read.
    static QCoro::Task<int> getQuantityUnknowns();

    /// Tests: a shorter limit than the 5 seconds, and another TUN device name.
    static void setCountLimitForTests(std::chrono::milliseconds limit);
    static void setTunNameForTests(const QString& name);
    static void resetForTests();
};
