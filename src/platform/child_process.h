#pragma once

#include <QString>

class QProcess;

namespace platform {

/// Prepares a child process before QProcess::start() so that it never outlives the client.
/// Linux: the child gets SIGKILL when the client dies (PR_SET_PDEATHSIG; the death of the
/// thread that starts it counts, so start children from the main thread). Windows: the child
/// starts suspended, so that it runs only once it is in the helper library's job object,
/// which ends its processes when the client dies; resumeChildProcess() then lets it run.
void prepareChildProcess(QProcess& process);

/// Lets a child prepared by prepareChildProcess() run (Windows: resumes its threads; elsewhere
/// nothing). Returns an error text, or empty.
QString resumeChildProcess(qint64 processId);

/// The file name of an executable on this system: "sing-box" here, "sing-box.exe" on Windows.
QString executableFileName(const QString& baseName);

}  // namespace platform
