#include "skip_taskbar.h"

#include <QWindow>

namespace platform {

void setSkipTaskbar(QWindow* window, bool skip)
{
    if (window) {
        setSkipTaskbarNative(quintptr(window->winId()), window->isVisible(), skip);
    }
}

} // namespace platform
