#include "xray_control.h"

#include <atomic>
#include <coroutine>
#include <functional>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include "app/observatory/command/command.grpc.pb.h"
#include "app/router/command/command.grpc.pb.h"
#include "xray_replies.h"

namespace {

namespace routing = xray::app::router::command;
namespace observatory = xray::core::app::observatory::command;

// ---- completions back on the owner's thread -----------------------------------------------

// Where one call's completion goes. gRPC's thread posts to the relay under the lock; the
// relay clears itself under the same lock when it dies, so nothing is ever posted to a
// destroyed object (and what was posted dies with it). The awaiting coroutine is resumed
// exactly once: with the call's status, or with CANCELLED when the owner went away first.
struct Completion {
    std::mutex mutex;
    QObject* relay = nullptr;
    std::coroutine_handle<> awaiting;
    bool resumed = false;
    grpc::Status status;
    // Cancels the call on the wire; set once the call has started.
    std::function<void()> cancel;
};

// A child of the owner: it lives in the owner's thread and dies with the owner.
class Relay : public QObject {
public:
    Relay(std::shared_ptr<Completion> completion, QObject* owner)
        : QObject(owner), _completion(std::move(completion))
    {
        std::lock_guard lock(_completion->mutex);
        _completion->relay = this;
    }
    ~Relay() override
    {
        std::function<void()> cancel;
        {
            std::lock_guard lock(_completion->mutex);
            _completion->relay = nullptr;
            if (_completion->resumed) {
                return;
            }
            // The owner went away with the call still out: the waiting frame ends now, with
            // CANCELLED, instead of staying suspended for the rest of the program. Not from
            // the event loop, which has stopped for good when the owner goes at the end.
            _completion->resumed = true;
            _completion->status =
                grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away before the reply");
            cancel = _completion->cancel;
        }
        if (cancel) {
            cancel();
        }
        _completion->awaiting.resume();
    }

private:
    std::shared_ptr<Completion> _completion;
};

// Runs on gRPC's thread when a call has finished.
void complete(const std::shared_ptr<Completion>& completion, grpc::Status status)
{
    std::lock_guard lock(completion->mutex);
    if (!completion->relay || completion->resumed) {
        return;
    }
    completion->status = std::move(status);
    QMetaObject::invokeMethod(
        completion->relay,
        [completion] {
            // Delivered to the relay, so the owner is still alive here.
            {
                std::lock_guard lock(completion->mutex);
                if (!completion->relay || completion->resumed) {
                    return;
                }
                completion->resumed = true;
                completion->relay->deleteLater();
            }
            completion->awaiting.resume();
        },
        Qt::QueuedConnection);
}

// Calls started and not yet handed back to the application's thread.
std::atomic<int> s_callsOut{0};

// Counts one call out for as long as it lives.
class CallOut {
public:
    CallOut() { ++s_callsOut; }
    CallOut(const CallOut&) = delete;
    CallOut& operator=(const CallOut&) = delete;
    ~CallOut() { --s_callsOut; }
};

// Runs when the application object goes away: the calls still out (cancelled ones come
// back at once) are released here, on the application's thread, rather than kept for good.
void releaseCallsAtExit()
{
    QCoreApplication* application = QCoreApplication::instance();
    const QDeadlineTimer deadline(1000);
    while (application) {
        QCoreApplication::sendPostedEvents(application, QEvent::MetaCall);
        if (s_callsOut.load() == 0 || deadline.hasExpired()) {
            break;
        }
        QThread::msleep(5);
    }
}

// The call holds the stub and so perhaps the last reference to the channel. A channel
// destroyed on one of gRPC's callback threads shuts down the pool that thread belongs to,
// which gRPC cannot do from inside it (it aborts, or polls a freed queue), so the call goes
// back to the application's thread to be released. Without an application (at exit) it is
// kept rather than risk that.
// The references travel as raw pointers that only the posted function deletes: a functor
// that held them itself could die on this thread, because the poster keeps its own
// reference to the posted function until after postEvent() returns, and the application's
// thread may have run and dropped its reference by then.
void releaseOnApplicationThread(std::shared_ptr<void> call, std::shared_ptr<CallOut> counted)
{
    auto* held = new std::pair<std::shared_ptr<void>, std::shared_ptr<CallOut>>(std::move(call),
                                                                                std::move(counted));
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, [held] { delete held; }, Qt::QueuedConnection);
        return;
    }
    held->second.reset();  // no longer out; the call itself is kept rather than released here
}

// co_await on it starts the call (START gets the completion callback) and resumes with the
// call's status on the owner's thread, or with CANCELLED once the owner is gone. CALL holds
// what gRPC writes into until it has finished, so the waiting frame may end before that.
class CallAwaiter {
public:
    using Start = std::function<void(std::function<void(grpc::Status)>)>;

    template <typename Call>
    CallAwaiter(QObject* owner, std::shared_ptr<Call> call, Start start)
        : _owner(owner), _start(std::move(start))
    {
        std::weak_ptr<Call> weak = call;
        _keepAlive = std::move(call);
        _cancel = [weak] {
            if (auto running = weak.lock()) {
                running->context.TryCancel();
            }
        };
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        static const bool releasedAtExit = [] {
            qAddPostRoutine(&releaseCallsAtExit);
            return true;
        }();
        Q_UNUSED(releasedAtExit);
        _completion->awaiting = awaiting;
        _completion->cancel = _cancel;
        new Relay(_completion, _owner);
        _start([completion = _completion, call = _keepAlive,
                counted = std::make_shared<CallOut>()](grpc::Status status) mutable {
            complete(completion, std::move(status));
            releaseOnApplicationThread(std::move(call), std::move(counted));
        });
    }

    grpc::Status await_resume()
    {
        std::lock_guard lock(_completion->mutex);
        return _completion->status;
    }

private:
    QObject* _owner;
    Start _start;
    std::shared_ptr<void> _keepAlive;
    std::function<void()> _cancel;
    std::shared_ptr<Completion> _completion = std::make_shared<Completion>();
};

// ---- errors -------------------------------------------------------------------------------

const char* codeName(grpc::StatusCode code)
{
    switch (code) {
        case grpc::StatusCode::OK:
            return "OK";
        case grpc::StatusCode::CANCELLED:
            return "CANCELLED";
        case grpc::StatusCode::UNKNOWN:
            return "UNKNOWN";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "INVALID_ARGUMENT";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "DEADLINE_EXCEEDED";
        case grpc::StatusCode::NOT_FOUND:
            return "NOT_FOUND";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "ALREADY_EXISTS";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "UNAUTHENTICATED";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "RESOURCE_EXHAUSTED";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "FAILED_PRECONDITION";
        case grpc::StatusCode::ABORTED:
            return "ABORTED";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "OUT_OF_RANGE";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "UNIMPLEMENTED";
        case grpc::StatusCode::INTERNAL:
            return "INTERNAL";
        case grpc::StatusCode::UNAVAILABLE:
            return "UNAVAILABLE";
        case grpc::StatusCode::DATA_LOSS:
            return "DATA_LOSS";
        default:
            return "UNRECOGNIZED";
    }
}

void throwIfFailed(const char* method, const grpc::Status& status)
{
    if (status.ok()) {
        return;
    }
    throw XrayControlError(status.error_code(), std::string(method) + " failed: gRPC status " +
                                                    codeName(status.error_code()) + " (" +
                                                    std::to_string(status.error_code()) +
                                                    "): " + status.error_message());
}

void requireChannel(const std::shared_ptr<grpc::Channel>& channel)
{
    if (!channel) {
        throw XrayControlError(-1, "no control channel to Xray");
    }
}


// ---- the calls ----------------------------------------------------------------------------
// Each takes its arguments by value: the XrayControl that started it may be gone meanwhile.
// The awaiters are named: g++ 12 mishandles temporaries with destructors inside a co_await
// expression.

QCoro::Task<QList<XrayOutboundStatus>> outboundStatus(std::shared_ptr<grpc::Channel> channel,
                                                      QObject* owner)
{
    requireChannel(channel);
    struct Call {
        std::unique_ptr<observatory::ObservatoryService::Stub> stub;
        grpc::ClientContext context;
        observatory::GetOutboundStatusRequest request;
        observatory::GetOutboundStatusResponse response;
    };
    auto call = std::make_shared<Call>();
    call->stub = observatory::ObservatoryService::NewStub(channel);
    CallAwaiter finished(owner, call, [call](auto done) {
        call->stub->async()->GetOutboundStatus(&call->context, &call->request, &call->response,
                                               std::move(done));
    });
    const grpc::Status status = co_await finished;
    throwIfFailed("GetOutboundStatus", status);

    co_return outboundStatusesOf(call->response);
}

QCoro::Task<XrayBalancerInfo> balancerInfo(std::shared_ptr<grpc::Channel> channel, QObject* owner,
                                           QString tag)
{
    requireChannel(channel);
    struct Call {
        std::unique_ptr<routing::RoutingService::Stub> stub;
        grpc::ClientContext context;
        routing::GetBalancerInfoRequest request;
        routing::GetBalancerInfoResponse response;
    };
    auto call = std::make_shared<Call>();
    call->stub = routing::RoutingService::NewStub(channel);
    call->request.set_tag(tag.toStdString());
    CallAwaiter finished(owner, call, [call](auto done) {
        call->stub->async()->GetBalancerInfo(&call->context, &call->request, &call->response,
                                             std::move(done));
    });
    const grpc::Status status = co_await finished;
    throwIfFailed("GetBalancerInfo", status);

    co_return balancerInfoOf(call->response);
}

QCoro::Task<> overrideTarget(std::shared_ptr<grpc::Channel> channel, QObject* owner,
                             QString balancer, QString target)
{
    requireChannel(channel);
    struct Call {
        std::unique_ptr<routing::RoutingService::Stub> stub;
        grpc::ClientContext context;
        routing::OverrideBalancerTargetRequest request;
        routing::OverrideBalancerTargetResponse response;
    };
    auto call = std::make_shared<Call>();
    call->stub = routing::RoutingService::NewStub(channel);
    call->request.set_balancer_tag(balancer.toStdString());
    call->request.set_target(target.toStdString());
    CallAwaiter finished(owner, call, [call](auto done) {
        call->stub->async()->OverrideBalancerTarget(&call->context, &call->request, &call->response,
                                                    std::move(done));
    });
    const grpc::Status status = co_await finished;
    throwIfFailed("OverrideBalancerTarget", status);
}

}  // namespace

XrayControl::XrayControl(std::shared_ptr<grpc::Channel> channel, QObject* owner)
    : _channel(std::move(channel)), _owner(owner)
{
}

QCoro::Task<QList<XrayOutboundStatus>> XrayControl::getOutboundStatus() const
{
    return outboundStatus(_channel, _owner);
}

QCoro::Task<XrayBalancerInfo> XrayControl::getBalancerInfo(QString tag) const
{
    return balancerInfo(_channel, _owner, std::move(tag));
}

QCoro::Task<> XrayControl::overrideBalancerTarget(QString balancer, QString target) const
{
    return overrideTarget(_channel, _owner, std::move(balancer), std::move(target));
}
