#include "standard_error.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool standardErrorDiscarded()
{
    struct stat error {};
    if (fstat(STDERR_FILENO, &error) != 0) {
        return true;
    }
    struct stat null {};
    return stat("/dev/null", &null) == 0 && S_ISCHR(error.st_mode) &&
           error.st_rdev == null.st_rdev;
}

} // namespace platform
