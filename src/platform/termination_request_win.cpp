#include "termination_request.h"

namespace platform {

void onTerminationRequest(QObject*, std::function<void()>)
{
    // A windowed program has no console whose control events could ask it to end; logoff and
    // shutdown reach it as the end of the session (QGuiApplication::commitDataRequest, then
    // aboutToQuit).
}

}  // namespace platform
