#pragma once

#include <functional>

class QObject;

/// What the program writes on its way out, whichever way that is. The settings store's and
/// the support log's flush run when the event loop ends (aboutToQuit: at a Windows logoff or
/// shutdown the process is ended right after it) and when the session manager asks for the
/// program's data (commitDataRequest). A termination request of the system (SIGTERM or
/// SIGINT on Linux) runs QUIT on CONTEXT's thread: the same way out as the tray's "Quit".
void installExitPaths(QObject* context, std::function<void()> quit);
