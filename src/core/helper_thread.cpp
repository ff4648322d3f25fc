#include "helper_thread.h"

#include <exception>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QPromise>
#include <QThreadPool>

namespace {

// How long the program's end waits for helper library calls still under way (the
// teardown's clearing of the system proxy among them). A hung call holds it up no longer.
constexpr int helperCallsAtExitMs = 2000;

QThreadPool* s_helperThread = nullptr;

// Runs when the application object goes away. The calls under way may finish, and the
// thread ends instead of running into the process's exit with the helper library's
// thread-local data (the leak check of sanitizer builds crashes on such threads now and
// then). Results that came back meanwhile resume their coroutines now rather than never.
void endHelperThread()
{
    s_helperThread->waitForDone(helperCallsAtExitMs);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
}

QThreadPool& helperThread()
{
    if (!s_helperThread) {
        s_helperThread = new QThreadPool;
        s_helperThread->setMaxThreadCount(1);
        qAddPostRoutine(&endHelperThread);
    }
    return *s_helperThread;
}

}  // namespace

void HelperThread::post(std::function<void()> work)
{
    helperThread().start(std::move(work));
}

QFuture<HelperThread::Outcome> HelperThread::run(std::function<QString()> work)
{
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    post([work = std::move(work), promise] {
        Outcome outcome;
        try {
            outcome.value = work();
        } catch (const std::exception& error) {
            outcome.error = QString::fromUtf8(error.what());
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    return future;
}
