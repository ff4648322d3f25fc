#pragma once

#include <functional>

class QObject;

namespace platform {

/// Runs HANDLER on CONTEXT's thread whenever the system asks the program to end: on Linux
/// the signals SIGTERM (a logout, systemd, kill) and SIGINT (Ctrl+C), which would otherwise
/// end the process at once, with nothing written. On Windows a windowed program gets no such
/// request (logoff and shutdown come through the session's end, which Qt reports), so nothing
/// is installed there. Call once.
void onTerminationRequest(QObject* context, std::function<void()> handler);

}  // namespace platform
