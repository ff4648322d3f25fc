#include "file_presence.h"

#include <cerrno>

#include <sys/stat.h>

#include <QFile>

namespace platform {

Presence filePresence(const QString& path, QString* error)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        return Presence::present;
    }
    const int code = errno;
    if (code == ENOENT) {
        return Presence::absent;
    }
    if (error) {
        *error = qt_error_string(code);
    }
    return Presence::unknown;
}

}  // namespace platform
