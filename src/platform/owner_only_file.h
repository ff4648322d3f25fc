#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

/// Replaces PATH with BYTES in one step (a new file renamed over the old one), readable and
/// writable by the owner alone from its creation on: on Linux mode 0600; on Windows an
/// explicit, non-inherited DACL that grants the current user, SYSTEM and Administrators
/// (the core configurations hold every endpoint's user id and sing-box's secret, and the
/// program folder under Program Files is readable by every local account).
/// Returns an error text, or empty on success.
QString writeOwnerOnlyFile(const QString& path, const QByteArray& bytes);

}  // namespace platform
