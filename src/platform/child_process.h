#pragma once

#include <QString>

class QProcess;

namespace platform {

/// Prepares a child process before QProcess::start() so that it never outlives the client.
/// Linux: the child gets SIGKILL when the client dies (PR_SET_PDEATHSIG; the death of the
/// thread that starts it counts, so start children from the main thread). Windows: nothing
/// here, the helper library's job object ends its processes when the client dies.
void prepareChildProcess(QProcess& process);

/// The file name of an executable on this system: "sing-box" here, "sing-box.exe" on Windows.
QString executableFileName(const QString& baseName);

}  // namespace platform
