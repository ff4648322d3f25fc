#include "installer_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

bool InstallerLock::acquire(const QString& path, QString* error)
{
    release();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    }
    _handle = fd;
    _path = path;
    return true;
}

void InstallerLock::release()
{
    if (_handle != invalidHandle) {
        ::close(int(_handle));
        _handle = invalidHandle;
    }
    _path.clear();
}

QByteArray InstallerLock::read(qint64 offset, qint64 size) const
{
    if (_handle == invalidHandle || offset < 0 || size <= 0) {
        return {};
    }
    QByteArray bytes(size, '\0');
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(int(_handle), bytes.data() + done, size_t(size - done),
                                    off_t(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}
