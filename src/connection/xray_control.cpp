#include "xray_control.h"

#include <coroutine>
#include <functional>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <QObject>

#include "app/observatory/command/command.grpc.pb.h"
#include "app/router/command/command.grpc.pb.h"

namespace {

namespace routing = xray::app::router::command;
namespace observatory = xray::core::app::observatory::command;

// ---- completions back on the owner's thread -----------------------------------------------

// Where one call's completion goes. gRPC's thread posts to the relay under the lock; the
// relay clears itself under the same lock when it dies, so nothing is ever posted to a
// destroyed object (and what was posted dies with it).
struct Completion {
    std::mutex mutex;
    QObject* relay = nullptr;
    std::coroutine_handle<> awaiting;
    grpc::Status status;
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
        std::lock_guard lock(_completion->mutex);
        _completion->relay = nullptr;
    }

private:
    std::shared_ptr<Completion> _completion;
};

// Runs on gRPC's thread when a call has finished.
void complete(const std::shared_ptr<Completion>& completion, grpc::Status status)
{
    std::lock_guard lock(completion->mutex);
    completion->status = std::move(status);
    if (!completion->relay) {
        return;
    }
    QMetaObject::invokeMethod(
        completion->relay,
        [completion] {
            // Delivered to the relay, so the owner is still alive here.
            QObject* relay = nullptr;
            {
                std::lock_guard lock(completion->mutex);
                relay = completion->relay;
            }
            if (relay) {
                relay->deleteLater();
                completion->awaiting.resume();
            }
        },
        Qt::QueuedConnection);
}

// co_await on it starts the call (START gets the completion callback) and resumes with the
// call's status on the owner's thread.
class CallAwaiter {
public:
    using Start = std::function<void(std::function<void(grpc::Status)>)>;

    CallAwaiter(QObject* owner, Start start) : _owner(owner), _start(std::move(start)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        _completion->awaiting = awaiting;
        new Relay(_completion, _owner);
        _start([completion = _completion](grpc::Status status) {
            complete(completion, std::move(status));
        });
    }

    grpc::Status await_resume() { return _completion->status; }

private:
    QObject* _owner;
    Start _start;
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

QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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
    CallAwaiter finished(owner, [call](auto done) {
        call->stub->async()->GetOutboundStatus(&call->context, &call->request, &call->response,
                                               std::move(done));
    });
    const grpc::Status status = co_await finished;
    throwIfFailed("GetOutboundStatus", status);

    QList<XrayOutboundStatus> statuses;
    for (const auto& entry : call->response.status().status()) {
        statuses.append({fromStd(entry.outbound_tag()), entry.delay()});
    }
    co_return statuses;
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
    CallAwaiter finished(owner, [call](auto done) {
        call->stub->async()->GetBalancerInfo(&call->context, &call->request, &call->response,
                                             std::move(done));
    });
    const grpc::Status status = co_await finished;
    throwIfFailed("GetBalancerInfo", status);

    const routing::BalancerMsg& balancer = call->response.balancer();
    XrayBalancerInfo info;
    info.overrideTarget = fromStd(balancer.override().target());
    for (const std::string& preferred : balancer.principle_target().tag()) {
        info.principleTargetTags.append(fromStd(preferred));
    }
    info.text = fromStd(call->response.ShortDebugString());
    co_return info;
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
    CallAwaiter finished(owner, [call](auto done) {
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
