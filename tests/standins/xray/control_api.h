#pragma once

// The xray stand-in's control API: the routing and observatory methods the client calls,
// served from a scenario, with every call recorded. Used by the stand-in program and, in
// process, by the tests of the client's control calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin_support.h"

namespace grpc {
class Server;
}

namespace standin {

/// One outbound in an observatory answer.
struct ControlOutbound {
    std::string tag;
    std::int64_t delay = 0;
    bool alive = true;
};

/// What GetOutboundStatus answers on one step.
struct ControlStep {
    std::vector<ControlOutbound> status;
    /// The balancer's preferred tags on this step; none: the scenario's default.
    std::optional<std::vector<std::string>> principle;
    /// A gRPC status code name ("UNAVAILABLE"): the call fails with it.
    std::string error;
    /// The reply's bytes exactly (hex), instead of one built from STATUS.
    std::optional<std::string> rawReply;
    /// Status code names with which GetBalancerInfo and OverrideBalancerTarget fail while
    /// this is the step (the step file's, or the one the observatory answered last).
    std::string balancerInfoError;
    std::string overrideError;
};

/// One VLESS server of the document, for the demo's latencies.
struct DemoServer {
    std::string tag;
    std::string address;
};

/// Latencies of the demo mode: every server of the document answers a delay that drifts
/// with time (each server around its own figure), except servers whose address contains a
/// line of DEAD_FILE (re-read on every call), which answer the failed-probe marker. The
/// balancer prefers the fastest live server its selector covers.
struct DemoControl {
    std::vector<DemoServer> servers;
    std::vector<std::string> balancerTags;
    std::vector<std::vector<std::string>> selectors;  // per balancer, tag prefixes
    std::optional<std::string> deadFile;
    std::chrono::milliseconds period{90000};  // of the drift
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    /// The observatory's delay of SERVER AT (failed probe: 99999999).
    std::int64_t delayOf(const DemoServer& server, std::chrono::steady_clock::time_point at,
                         const std::vector<std::string>& dead) const;
    /// The lines of DEAD_FILE that are not blank.
    std::vector<std::string> deadAddresses() const;
};

/// The "control" member of the stand-in's scenario section:
///   {"steps": [{"status": [{"tag", "delay", "alive"}], "principle": [...], "error",
///               "rawReply", "balancerInfoError", "overrideError"}],
///    "stepFile": path, "principle": [...], "override": "", "recordFile": path,
///    "replyDelayMs": n, "balancerInfoError": code, "overrideError": code}
/// Each GetOutboundStatus answers the next step, staying on the last; with "stepFile" the
/// step is the number written in that file instead (0 while it is missing).
struct ControlScenario {
    std::vector<ControlStep> steps;
    std::optional<std::string> stepFile;
    std::vector<std::string> principle;
    std::string initialOverride;
    std::optional<std::string> recordFile;
    int replyDelayMs = 0;
    /// Set by the demo mode; scripted steps and a scripted principle still take precedence.
    std::optional<DemoControl> demo;
    std::string balancerInfoError;
    std::string overrideError;

    /// Throws ConfigError naming the member at fault.
    static ControlScenario fromJson(const Json& control, const std::string& where);
};

/// The gRPC server. Methods of services the document does not enable, and every other
/// method, answer UNIMPLEMENTED, as the core does.
class ControlApi {
public:
    ControlApi(ControlScenario scenario, std::vector<std::string> services,
               std::vector<std::string> balancerTags);
    ~ControlApi();
    ControlApi(const ControlApi&) = delete;
    ControlApi& operator=(const ControlApi&) = delete;

    /// Listens on ENDPOINT ("127.0.0.1:0" for a free port); the bound port, or 0.
    int start(const std::string& endpoint);
    void shutdown();

    /// Every call so far: {"method", "request" (hex of the bytes received), the request's
    /// fields, "step" for GetOutboundStatus}.
    std::vector<Json> records() const;
    /// The pinned target of BALANCER now.
    std::string overrideOf(const std::string& balancer) const;

    /// Answers one call: the status code (0 for OK), its message, and the reply's bytes.
    struct Answer {
        int code = 0;
        std::string message;
        std::string reply;
    };
    Answer handle(const std::string& method, const std::string& request);
    int replyDelayMs() const { return _scenario.replyDelayMs; }

private:
    class Service;

    Answer _outboundStatus(const std::string& request, Json& record);
    Answer _balancerInfo(const std::string& request, Json& record);
    Answer _overrideTarget(const std::string& request, Json& record);
    size_t _nextStep();
    /// The step the routing calls answer from; none before the first. Under _mutex.
    const ControlStep* _routingStep() const;
    std::vector<std::string> _demoPrinciple(const std::string& balancerTag) const;
    void _record(Json record);

    ControlScenario _scenario;
    std::vector<std::string> _services;
    std::vector<std::string> _balancerTags;

    mutable std::mutex _mutex;
    size_t _calls = 0;
    std::vector<std::pair<std::string, std::string>> _overrides;
    std::vector<Json> _records;

    std::unique_ptr<Service> _service;
    std::unique_ptr<grpc::Server> _server;
};

/// Lower-case hex of BYTES, and back (throws std::invalid_argument on bad hex).
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

}  // namespace standin
