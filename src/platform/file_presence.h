#pragma once

#include <QString>

namespace platform {

/// What the system says of a path.
enum class Presence {
    present,  ///< something is there
    absent,   ///< nothing is there: the system says that no such file exists
    unknown,  ///< the system cannot tell (no access to a folder on the way, a folder that is a
              ///< loop, a network folder not reachable yet)
};

/// Whether PATH exists. Only a plain "not found" counts as absent; any other failure to
/// examine it is unknown, with the system's error text in ERROR.
Presence filePresence(const QString& path, QString* error);

}  // namespace platform
