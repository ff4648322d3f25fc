#pragma once

class QWindow;

namespace platform {

/// Takes WINDOW out of the taskbar (SKIP true) or puts it back. Where the desktop offers
/// no way to do it, nothing happens.
void setSkipTaskbar(QWindow* window, bool skip);

} // namespace platform
