#pragma once

#include <QByteArray>
#include <QString>

/// Holds a downloaded installer open from its signature check until it has been started, so
/// that nobody can change or delete the checked bytes in between. Windows opens the file
/// sharing reading only (no writer, no deletion, no rename); elsewhere it is a read-only
/// descriptor, since nothing stronger exists there. Reads go through the held handle.
class InstallerLock {
public:
    InstallerLock() = default;
    ~InstallerLock() { release(); }
    InstallerLock(const InstallerLock&) = delete;
    InstallerLock& operator=(const InstallerLock&) = delete;

    /// Opens PATH; false with ERROR when it cannot be opened (or is already open elsewhere
    /// for writing, on Windows).
    bool acquire(const QString& path, QString* error = nullptr);
    void release();
    bool isHeld() const { return _handle != invalidHandle; }
    const QString& path() const { return _path; }

    /// SIZE bytes at OFFSET read through the held handle; fewer at the end of the file or
    /// on a failed read.
    QByteArray read(qint64 offset, qint64 size) const;

    /// The platform handle (a HANDLE on Windows, a descriptor elsewhere), for checks that
    /// take one; valid only while held.
    qintptr nativeHandle() const { return _handle; }

private:
    static constexpr qintptr invalidHandle = -1;
    qintptr _handle = invalidHandle;
    QString _path;
};
