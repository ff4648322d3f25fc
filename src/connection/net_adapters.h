#pragma once

#include <chrono>

#include <QString>
#include <qcoro/qcorotask.h>

/// Stale TUN adapters: the ones earlier runs of sing-box left behind (Windows keeps them
/// registered with the status "Unknown"; see platform/stale_adapters.h for each system).
/// Neither operation fails: problems go to the log file. The commands run in the helper
/// library's job object, as the cores do, so that none outlives the client.
class NetAdapters {
public:
    /// Removes the stale adapters; waits for the removal at most 30 seconds, then kills what
    /// still runs and gives up.
    static QCoro::Task<> deleteUnknowns();
    /// Their number, or 0 when it cannot be had within 5 seconds or read.
    static QCoro::Task<int> getQuantityUnknowns();

    /// Tests: shorter limits than the 5 and 30 seconds, and another TUN device name.
    static void setCountLimitForTests(std::chrono::milliseconds limit);
    static void setRemovalLimitForTests(std::chrono::milliseconds limit);
    static void setTunNameForTests(const QString& name);
    static void resetForTests();
};
