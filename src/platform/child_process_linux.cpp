#include "child_process.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>

namespace platform {

void prepareChildProcess(QProcess& process)
{
    const pid_t parent = getpid();
    // Runs in the child between fork and exec, so only async-signal-safe calls.
    process.setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The client may have died before the request above took effect.
        if (getppid() != parent) {
            _exit(127);
        }
    });
}

QString resumeChildProcess(qint64)
{
    return {};  // it runs from the start
}

QString executableFileName(const QString& baseName)
{
    return baseName;
}

}  // namespace platform
