#include "standard_error.h"

#include <windows.h>

namespace platform {

bool standardErrorDiscarded()
{
    // A program of the Windows subsystem started from Explorer has no standard handles; one
    // started from a console with its error stream redirected has a file or a pipe. Without
    // a console Qt hands the lines to the debugger, so they are kept while one is attached.
    if (IsDebuggerPresent()) {
        return false;
    }
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        return true;
    }
    return GetFileType(error) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

} // namespace platform
