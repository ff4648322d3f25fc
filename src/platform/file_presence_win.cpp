#include "file_presence.h"

#include <windows.h>

#include <QDir>

namespace platform {

Presence filePresence(const QString& path, QString* error)
{
    const QString native = QDir::toNativeSeparators(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(reinterpret_cast<const wchar_t*>(native.utf16()),
                             GetFileExInfoStandard, &data)) {
        return Presence::present;
    }
    const DWORD code = GetLastError();
    // A missing program folder (the first start) gives "path not found".
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return Presence::absent;
    }
    if (error) {
        *error = qt_error_string(int(code));
    }
    return Presence::unknown;
}

}  // namespace platform
