#include "child_process.h"

#include <QProcess>

#include <windows.h>
#include <tlhelp32.h>

namespace platform {

void prepareChildProcess(QProcess& process)
{
    // Suspended until the caller has put it into the job object: a client killed between the
    // start and the assignment would otherwise leave it running outside the job.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_SUSPENDED; });
}

QString resumeChildProcess(qint64 processId)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return QStringLiteral("cannot list the threads of process %1 (error %2)")
            .arg(processId)
            .arg(GetLastError());
    }
    int resumed = 0;
    DWORD failure = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != DWORD(processId)) {
            continue;
        }
        const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) {
            failure = GetLastError();
            continue;
        }
        if (ResumeThread(thread) == DWORD(-1)) {
            failure = GetLastError();
        } else {
            ++resumed;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    if (resumed == 0) {
        return QStringLiteral("cannot resume process %1 (error %2)").arg(processId).arg(failure);
    }
    return {};
}

QString executableFileName(const QString& baseName)
{
    return baseName + QStringLiteral(".exe");
}

}  // namespace platform
