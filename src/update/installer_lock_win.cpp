#include "installer_lock.h"

#include <algorithm>

#include <QDir>

#include <windows.h>

bool InstallerLock::acquire(const QString& path, QString* error)
{
    release();
    // Sharing reading only: while this handle is open nobody may write, delete or rename the
    // file, and an open that would already hold it for writing fails here. The installer
    // started by path still opens, since it asks for reading (and execution) only.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (error) {
            const DWORD code = GetLastError();
            wchar_t* text = nullptr;
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
            *error = text ? QString::fromWCharArray(text).trimmed()
                          : QStringLiteral("error %1").arg(code);
            LocalFree(text);
        }
        return false;
    }
    _handle = reinterpret_cast<qintptr>(handle);
    _path = path;
    return true;
}

void InstallerLock::release()
{
    if (_handle != invalidHandle) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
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
        OVERLAPPED at{};
        const quint64 position = quint64(offset + done);
        at.Offset = DWORD(position & 0xffffffffu);
        at.OffsetHigh = DWORD(position >> 32);
        const DWORD want = DWORD(std::min<qint64>(size - done, 1 << 30));
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(_handle), bytes.data() + done, want, &got, &at) ||
            got == 0) {
            break;
        }
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}
