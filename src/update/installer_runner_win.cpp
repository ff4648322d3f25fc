#include "installer_runner.h"

// The installer is started directly by its path (CreateProcess, no shell).
InstallerRunner platformInstallerRunner()
{
    return [](const QString& file, const QStringList& arguments) {
        return runProgram(file, arguments);
    };
}
