#include "installer_runner.h"

// The service offers Windows installers only. This host cannot execute a PE file, and a
// downloaded file is never made executable here, so the run ends as "cannot be started".
InstallerRunner platformInstallerRunner()
{
    return [](const QString&, const QStringList&) -> QCoro::Task<InstallerRun> {
        InstallerRun run;
        run.error = QStringLiteral("a Windows installer cannot be run on this system");
        co_return run;
    };
}
