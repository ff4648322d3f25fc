#include "child_process.h"

#include <QProcess>

namespace platform {

void prepareChildProcess(QProcess&)
{
    // Nothing to do: AssignToJobObject puts the child into a job that ends with the client.
}

QString executableFileName(const QString& baseName)
{
    return baseName + QStringLiteral(".exe");
}

}  // namespace platform
