#include "exit_paths.h"

#include <chrono>

#include <QCoreApplication>
#include <QGuiApplication>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include "log.h"
#include "preferences.h"
#include "termination_request.h"

void installExitPaths(QObject* context, std::function<void()> quit)
{
    QCoreApplication* application = QCoreApplication::instance();
    // Direct: the flush must be done before aboutToQuit returns.
    QObject::connect(
        application, &QCoreApplication::aboutToQuit, application,
        [] {
            Preferences::flushAtExit();
            Log::flush();
        },
        Qt::DirectConnection);
#if QT_CONFIG(sessionmanager)
    if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
        // The session may still go on (the logoff can be cancelled): no exit yet, only the
        // files brought up to date, with the same short bound for a failed write.
        QObject::connect(
            gui, &QGuiApplication::commitDataRequest, application,
            [](QSessionManager&) {
                Preferences::flush(std::chrono::seconds(2));
                Log::flush();
            },
            Qt::DirectConnection);
    }
#endif
    platform::onTerminationRequest(context, std::move(quit));
}
