#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtGlobal>

namespace bench {

// The process's resident memory (VmRSS) in KiB; -1 when /proc cannot be read.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

}  // namespace bench
