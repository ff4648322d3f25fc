#pragma once

#include <memory>

class QProcess;

/// Children this client has ended (or that ended by themselves) wait here to be reaped, so
/// that nothing on the interface thread waits for that. Whatever is left when the
/// application object goes away is reaped then, a second at most per child: a killed child
/// ends at once, and a QProcess left to a deleteLater that never runs after the event loop
/// has stopped would never go.
namespace KilledChildren {

/// Takes CHILD, killed or ended, with every connection of its signals cut, until it has
/// been reaped.
void release(std::unique_ptr<QProcess> child);

}  // namespace KilledChildren
