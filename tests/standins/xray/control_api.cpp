#include "control_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "app/observatory/command/command.pb.h"
#include "app/router/command/command.pb.h"

namespace standin {

namespace {

namespace routing = xray::app::router::command;
namespace observatory = xray::core::app::observatory;

const std::string routingService = "RoutingService";
const std::string observatoryService = "ObservatoryService";
const std::string getBalancerInfoPath = "/xray.app.router.command.RoutingService/GetBalancerInfo";
const std::string overrideBalancerTargetPath =
    "/xray.app.router.command.RoutingService/OverrideBalancerTarget";
const std::string getOutboundStatusPath =
    "/xray.core.app.observatory.command.ObservatoryService/GetOutboundStatus";

const std::vector<std::pair<std::string, int>> statusCodes = {
    {"CANCELLED", 1},           {"UNKNOWN", 2},
    {"INVALID_ARGUMENT", 3},    {"DEADLINE_EXCEEDED", 4},
    {"NOT_FOUND", 5},           {"ALREADY_EXISTS", 6},
    {"PERMISSION_DENIED", 7},   {"RESOURCE_EXHAUSTED", 8},
    {"FAILED_PRECONDITION", 9}, {"ABORTED", 10},
    {"OUT_OF_RANGE", 11},       {"UNIMPLEMENTED", 12},
    {"INTERNAL", 13},           {"UNAVAILABLE", 14},
    {"DATA_LOSS", 15},          {"UNAUTHENTICATED", 16}};

int statusCode(const std::string& name)
{
    for (const auto& [codeName, code] : statusCodes) {
        if (codeName == name) {
            return code;
        }
    }
    return -1;
}

std::string errorCodeMember(const Json& object, std::string_view key, const std::string& where)
{
    const auto name = optionalString(object, key, where).value_or("");
    if (!name.empty() && statusCode(name) < 0) {
        throw ConfigError(at(where, key) + ": not a gRPC status code name: " + name);
    }
    return name;
}

std::vector<std::string> stringList(const Json& object, std::string_view key,
                                    const std::string& where)
{
    const Json& list = requireArray(object, key, where);
    return stringOrList(list, at(where, key));
}

// The step number written in PATH; 0 while there is none.
size_t stepFromFile(const std::string& path)
{
    std::ifstream file(path);
    long long step = 0;
    if (!(file >> step) || step < 0) {
        return 0;
    }
    return static_cast<size_t>(step);
}

// ---- the generic service ------------------------------------------------------------------

std::string bytesOf(const grpc::ByteBuffer& buffer)
{
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) {
        return bytes;
    }
    for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return bytes;
}

// One unary call: read the request, answer from the scenario.
class Reactor : public grpc::ServerGenericBidiReactor {
public:
    Reactor(grpc::GenericCallbackServerContext* context, ControlApi* api)
        : _method(context->method()), _api(api)
    {
        StartRead(&_request);
    }

    void OnReadDone(bool ok) override
    {
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
            return;
        }
        _answer = _api->handle(_method, bytesOf(_request));
        const int delay = _api->replyDelayMs();
        if (delay <= 0) {
            answer();
            return;
        }
        // The call stays open until the answer goes; the server's shutdown waits for it.
        std::thread([this, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            answer();
        }).detach();
    }

    void OnDone() override { delete this; }

private:
    void answer()
    {
        if (_answer.code != 0) {
            Finish(grpc::Status(static_cast<grpc::StatusCode>(_answer.code), _answer.message));
            return;
        }
        grpc::Slice slice(_answer.reply);
        _reply = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&_reply, grpc::WriteOptions(), grpc::Status::OK);
    }

    std::string _method;
    ControlApi* _api;
    grpc::ByteBuffer _request;
    grpc::ByteBuffer _reply;
    ControlApi::Answer _answer;
};

}  // namespace

class ControlApi::Service : public grpc::CallbackGenericService {
public:
    explicit Service(ControlApi* api) : _api(api) {}

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override
    {
        return new Reactor(context, _api);
    }

private:
    ControlApi* _api;
};

// ---- hex ----------------------------------------------------------------------------------

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
    }
    return bytes;
}

// ---- demo latencies -----------------------------------------------------------------------

std::int64_t DemoControl::delayOf(const DemoServer& server,
                                  std::chrono::steady_clock::time_point at,
                                  const std::vector<std::string>& dead) const
{
    for (const std::string& part : dead) {
        if (server.address.find(part) != std::string::npos) {
            return 99999999;
        }
    }
    // Each server drifts around its own figure (60 to 299 ms), by up to 35 % either way.
    const size_t seed = std::hash<std::string>{}(server.address);
    const double base = 60.0 + static_cast<double>(seed % 240);
    const double phase = static_cast<double>(seed % 628) / 100.0;
    const double turns = std::chrono::duration<double>(at - start) / period;
    const double drift = 0.35 * base * std::sin(turns * 2.0 * M_PI + phase);
    return static_cast<std::int64_t>(std::max(1.0, base + drift));
}

std::vector<std::string> DemoControl::deadAddresses() const
{
    std::vector<std::string> dead;
    if (!deadFile) {
        return dead;
    }
    std::ifstream file(*deadFile);
    std::string line;
    while (std::getline(file, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) {
            dead.push_back(line.substr(first, last - first + 1));
        }
    }
    return dead;
}

// ---- scenario -----------------------------------------------------------------------------

ControlScenario ControlScenario::fromJson(const Json& control, const std::string& where)
{
    if (!control.is_object()) {
        throw ConfigError(where + ": expected an object");
    }
    onlyMembers(control,
                {"steps", "stepFile", "principle", "override", "recordFile", "replyDelayMs",
                 "balancerInfoError", "overrideError"},
                where);
    ControlScenario scenario;
    if (optionalMember(control, "steps", where)) {
        const Json& steps = requireArray(control, "steps", where);
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string stepAt = at(at(where, "steps"), i);
            const Json& step = steps[i];
            if (!step.is_object()) {
                throw ConfigError(stepAt + ": expected an object");
            }
            onlyMembers(step,
                        {"status", "principle", "error", "rawReply", "balancerInfoError",
                         "overrideError"},
                        stepAt);
            ControlStep parsed;
            if (optionalMember(step, "status", stepAt)) {
                const Json& list = requireArray(step, "status", stepAt);
                for (size_t j = 0; j < list.size(); ++j) {
                    const std::string entryAt = at(at(stepAt, "status"), j);
                    if (!list[j].is_object()) {
                        throw ConfigError(entryAt + ": expected an object");
                    }
                    onlyMembers(list[j], {"tag", "delay", "alive"}, entryAt);
                    ControlOutbound outbound;
                    outbound.tag = requireString(list[j], "tag", entryAt);
                    const Json* delay = optionalMember(list[j], "delay", entryAt);
                    if (!delay || !delay->is_number_integer()) {
                        throw ConfigError(at(entryAt, "delay") + ": expected a whole number");
                    }
                    outbound.delay = delay->get<std::int64_t>();
                    outbound.alive = optionalBool(list[j], "alive", entryAt)
                                         .value_or(outbound.delay != 99999999);
                    parsed.status.push_back(std::move(outbound));
                }
            }
            if (optionalMember(step, "principle", stepAt)) {
                parsed.principle = stringList(step, "principle", stepAt);
            }
            parsed.error = errorCodeMember(step, "error", stepAt);
            parsed.balancerInfoError = errorCodeMember(step, "balancerInfoError", stepAt);
            parsed.overrideError = errorCodeMember(step, "overrideError", stepAt);
            if (const auto raw = optionalString(step, "rawReply", stepAt)) {
                try {
                    parsed.rawReply = fromHex(*raw);
                } catch (const std::invalid_argument& error) {
                    throw ConfigError(at(stepAt, "rawReply") + ": " + error.what());
                }
            }
            scenario.steps.push_back(std::move(parsed));
        }
    }
    scenario.stepFile = optionalString(control, "stepFile", where);
    if (optionalMember(control, "principle", where)) {
        scenario.principle = stringList(control, "principle", where);
    }
    scenario.initialOverride = optionalString(control, "override", where).value_or("");
    scenario.recordFile = optionalString(control, "recordFile", where);
    if (const Json* delay = optionalMember(control, "replyDelayMs", where)) {
        if (!delay->is_number_integer() || delay->get<long long>() < 0) {
            throw ConfigError(at(where, "replyDelayMs") + ": expected a number of milliseconds");
        }
        scenario.replyDelayMs = delay->get<int>();
    }
    scenario.balancerInfoError = errorCodeMember(control, "balancerInfoError", where);
    scenario.overrideError = errorCodeMember(control, "overrideError", where);
    return scenario;
}

// ---- server -------------------------------------------------------------------------------

ControlApi::ControlApi(ControlScenario scenario, std::vector<std::string> services,
                       std::vector<std::string> balancerTags)
    : _scenario(std::move(scenario)),
      _services(std::move(services)),
      _balancerTags(std::move(balancerTags))
{
    for (const std::string& balancer : _balancerTags) {
        _overrides.emplace_back(balancer, _scenario.initialOverride);
    }
}

ControlApi::~ControlApi()
{
    shutdown();
}

int ControlApi::start(const std::string& endpoint)
{
    _service = std::make_unique<Service>(this);
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(_service.get());
    // Without this a second process could bind the same port and the clash would go unseen.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int boundPort = 0;
    builder.AddListeningPort(endpoint, grpc::InsecureServerCredentials(), &boundPort);
    _server = builder.BuildAndStart();
    if (!_server || boundPort == 0) {
        _server.reset();
        return 0;
    }
    return boundPort;
}

void ControlApi::shutdown()
{
    if (_server) {
        _server->Shutdown();
        _server->Wait();
        _server.reset();
    }
}

std::vector<Json> ControlApi::records() const
{
    std::lock_guard lock(_mutex);
    return _records;
}

std::string ControlApi::overrideOf(const std::string& balancer) const
{
    std::lock_guard lock(_mutex);
    for (const auto& [tag, target] : _overrides) {
        if (tag == balancer) {
            return target;
        }
    }
    return {};
}

ControlApi::Answer ControlApi::handle(const std::string& method, const std::string& request)
{
    const auto enabled = [&](const std::string& service) {
        return std::find(_services.begin(), _services.end(), service) != _services.end();
    };
    Json record = Json::object();
    record["method"] = method;
    record["request"] = toHex(request);
    Answer answer;
    if (method == getOutboundStatusPath && enabled(observatoryService)) {
        answer = _outboundStatus(request, record);
    } else if (method == getBalancerInfoPath && enabled(routingService)) {
        answer = _balancerInfo(request, record);
    } else if (method == overrideBalancerTargetPath && enabled(routingService)) {
        answer = _overrideTarget(request, record);
    } else {
        answer.code = static_cast<int>(grpc::StatusCode::UNIMPLEMENTED);
        answer.message = "unknown method " + method;
    }
    record["code"] = answer.code;
    _record(std::move(record));
    return answer;
}

size_t ControlApi::_nextStep()
{
    size_t step = _scenario.stepFile ? stepFromFile(*_scenario.stepFile) : _calls;
    ++_calls;
    return std::min(step, _scenario.steps.size() - 1);
}

const ControlStep* ControlApi::_routingStep() const
{
    if (_scenario.steps.empty()) {
        return nullptr;
    }
    const size_t last = _scenario.steps.size() - 1;
    if (_scenario.stepFile) {
        return &_scenario.steps[std::min(stepFromFile(*_scenario.stepFile), last)];
    }
    return _calls > 0 ? &_scenario.steps[std::min(_calls - 1, last)] : nullptr;
}

ControlApi::Answer ControlApi::_outboundStatus(const std::string& request, Json& record)
{
    observatory::command::GetOutboundStatusRequest parsed;
    if (!parsed.ParseFromString(request)) {
        return {static_cast<int>(grpc::StatusCode::INTERNAL), "cannot parse the request", {}};
    }
    std::lock_guard lock(_mutex);
    observatory::command::GetOutboundStatusResponse response;
    if (_scenario.steps.empty()) {
        ++_calls;
        if (_scenario.demo) {
            const auto now = std::chrono::steady_clock::now();
            const auto dead = _scenario.demo->deadAddresses();
            observatory::ObservationResult* result = response.mutable_status();
            for (const DemoServer& server : _scenario.demo->servers) {
                const std::int64_t delay = _scenario.demo->delayOf(server, now, dead);
                observatory::OutboundStatus* status = result->add_status();
                status->set_alive(delay != 99999999);
                status->set_delay(delay);
                status->set_outbound_tag(server.tag);
                if (delay == 99999999) {
                    status->set_last_error_reason("probe failed");
                }
            }
        }
        return {0, {}, response.SerializeAsString()};
    }
    const size_t index = _nextStep();
    record["step"] = index;
    const ControlStep& step = _scenario.steps[index];
    if (!step.error.empty()) {
        return {statusCode(step.error), "scenario: " + step.error, {}};
    }
    if (step.rawReply) {
        return {0, {}, *step.rawReply};
    }
    observatory::ObservationResult* result = response.mutable_status();
    for (const ControlOutbound& outbound : step.status) {
        observatory::OutboundStatus* status = result->add_status();
        status->set_alive(outbound.alive);
        status->set_delay(outbound.delay);
        status->set_outbound_tag(outbound.tag);
        if (!outbound.alive) {
            status->set_last_error_reason("probe failed");
        }
    }
    return {0, {}, response.SerializeAsString()};
}

ControlApi::Answer ControlApi::_balancerInfo(const std::string& request, Json& record)
{
    routing::GetBalancerInfoRequest parsed;
    if (!parsed.ParseFromString(request)) {
        return {static_cast<int>(grpc::StatusCode::INTERNAL), "cannot parse the request", {}};
    }
    record["tag"] = parsed.tag();
    std::lock_guard lock(_mutex);
    const ControlStep* step = _routingStep();
    const std::string& error = step && !step->balancerInfoError.empty()
                                   ? step->balancerInfoError
                                   : _scenario.balancerInfoError;
    if (!error.empty()) {
        return {statusCode(error), "scenario: " + error, {}};
    }
    const auto pinned = std::find_if(_overrides.begin(), _overrides.end(), [&](const auto& entry) {
        return entry.first == parsed.tag();
    });
    if (pinned == _overrides.end()) {
        return {
            static_cast<int>(grpc::StatusCode::UNKNOWN), "balancer not found: " + parsed.tag(), {}};
    }
    // The preferred tags follow the step the observatory answered last.
    std::vector<std::string> principle = _scenario.principle;
    if (!_scenario.steps.empty() && _calls > 0) {
        const size_t last =
            std::min(_scenario.stepFile ? stepFromFile(*_scenario.stepFile) : _calls - 1,
                     _scenario.steps.size() - 1);
        if (_scenario.steps[last].principle) {
            principle = *_scenario.steps[last].principle;
        }
    }
    if (principle.empty() && _scenario.steps.empty() && _scenario.demo) {
        principle = _demoPrinciple(parsed.tag());
    }
    routing::GetBalancerInfoResponse response;
    routing::BalancerMsg* balancer = response.mutable_balancer();
    if (!pinned->second.empty()) {
        balancer->mutable_override()->set_target(pinned->second);
    }
    routing::PrincipleTargetInfo* preferred = balancer->mutable_principle_target();
    for (const std::string& tag : principle) {
        preferred->add_tag(tag);
    }
    return {0, {}, response.SerializeAsString()};
}

ControlApi::Answer ControlApi::_overrideTarget(const std::string& request, Json& record)
{
    routing::OverrideBalancerTargetRequest parsed;
    if (!parsed.ParseFromString(request)) {
        return {static_cast<int>(grpc::StatusCode::INTERNAL), "cannot parse the request", {}};
    }
    record["balancerTag"] = parsed.balancer_tag();
    record["target"] = parsed.target();
    std::lock_guard lock(_mutex);
    const ControlStep* step = _routingStep();
    const std::string& error =
        step && !step->overrideError.empty() ? step->overrideError : _scenario.overrideError;
    if (!error.empty()) {
        return {statusCode(error), "scenario: " + error, {}};
    }
    const auto pinned = std::find_if(_overrides.begin(), _overrides.end(), [&](const auto& entry) {
        return entry.first == parsed.balancer_tag();
    });
    if (pinned == _overrides.end()) {
        return {static_cast<int>(grpc::StatusCode::UNKNOWN),
                "balancer not found: " + parsed.balancer_tag(),
                {}};
    }
    pinned->second = parsed.target();
    routing::OverrideBalancerTargetResponse response;
    return {0, {}, response.SerializeAsString()};
}

std::vector<std::string> ControlApi::_demoPrinciple(const std::string& balancerTag) const
{
    const DemoControl& demo = *_scenario.demo;
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < demo.balancerTags.size() && i < demo.selectors.size(); ++i) {
        if (demo.balancerTags[i] == balancerTag) {
            prefixes = demo.selectors[i];
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const auto dead = demo.deadAddresses();
    std::string best;
    std::int64_t bestDelay = 99999999;
    for (const DemoServer& server : demo.servers) {
        const bool selected = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) {
            return server.tag.compare(0, p.size(), p) == 0;
        });
        const std::int64_t delay = demo.delayOf(server, now, dead);
        if (selected && delay < bestDelay) {
            best = server.tag;
            bestDelay = delay;
        }
    }
    return best.empty() ? std::vector<std::string>{} : std::vector<std::string>{best};
}

void ControlApi::_record(Json record)
{
    std::lock_guard lock(_mutex);
    if (_scenario.recordFile) {
        std::ofstream file(*_scenario.recordFile, std::ios::app);
        file << record.dump() << '\n';
    }
    _records.push_back(std::move(record));
}

}  // namespace standin
