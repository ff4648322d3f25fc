#pragma once

#include <QtGlobal>

class QWindow;

namespace platform {

/// Takes WINDOW out of the taskbar (SKIP true) or puts it back. Where the desktop offers
/// no way to do it, nothing happens.
void setSkipTaskbar(QWindow* window, bool skip);

/// The system's part: the native window WINDOW_ID, shown on screen or not (MAPPED).
void setSkipTaskbarNative(quintptr windowId, bool mapped, bool skip);

} // namespace platform
