// Stand-in for the Xray core: `xray run -c FILE`. Checks the configuration, listens on its
// inbounds (the one routed to the api tag serves the control API from the scenario's
// "control" member), follows the scenario file.
//
// With a "demo" member in its scenario section ({"loopbackOnly": bool, "deadFile": path,
// "periodMs": n})
// it does enough of the core's job for the demo: its http and socks inbounds forward to the
// destination directly, and the control API reports drifting latencies for every server.

#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include "control_api.h"
#include "demo_inbound.h"
#include "standin_support.h"
#include "xray_document.h"

namespace {

// Xray's exit status for a configuration it cannot load.
constexpr int configFailure = 23;

std::string endpoint(const standin::XrayListener& listener)
{
    const QString host = listener.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + listener.address.toString() + "]"
                             : listener.address.toString();
    return host.toStdString() + ":" + std::to_string(listener.port);
}

// Like the core, which prints this line to its standard output, not to its error stream.
int fail(const std::string& message, int status)
{
    std::fprintf(stdout, "Failed to start: %s\n", message.c_str());
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto configPath = standin::configPathFromArguments(app.arguments(), "xray");
    if (!configPath) {
        return 2;
    }

    standin::XrayDocument document;
    standin::Scenario scenario;
    standin::ControlScenario control;
    bool demo = false;
    bool loopbackOnly = false;
    try {
        document = standin::checkXrayDocument(standin::readDocument(*configPath));
    } catch (const standin::ConfigError& error) {
        return fail("failed to load config " + configPath->toStdString() + ": " + error.what(),
                    configFailure);
    }
    try {
        scenario = standin::loadScenario("xray");
        if (const auto* member =
                standin::optionalMember(scenario.section, "control", "scenario.xray")) {
            control = standin::ControlScenario::fromJson(*member, "scenario.xray.control");
        }
        if (const auto* member =
                standin::optionalMember(scenario.section, "demo", "scenario.xray")) {
            const std::string where = "scenario.xray.demo";
            if (!member->is_object()) {
                throw standin::ConfigError(where + ": expected an object");
            }
            standin::onlyMembers(*member, {"loopbackOnly", "deadFile", "periodMs"}, where);
            demo = true;
            loopbackOnly = standin::optionalBool(*member, "loopbackOnly", where).value_or(false);
            standin::DemoControl latencies;
            latencies.deadFile = standin::optionalString(*member, "deadFile", where);
            if (const auto* period = standin::optionalMember(*member, "periodMs", where)) {
                if (!period->is_number_integer() || period->get<long long>() <= 0) {
                    throw standin::ConfigError(where + ".periodMs: expected milliseconds");
                }
                latencies.period = std::chrono::milliseconds(period->get<long long>());
            }
            latencies.balancerTags = document.balancerTags;
            latencies.selectors = document.balancerSelectors;
            for (const auto& server : document.servers) {
                latencies.servers.push_back({server.tag, server.address});
            }
            control.demo = std::move(latencies);
        }
    } catch (const standin::ConfigError& error) {
        return fail(std::string("bad scenario: ") + error.what(), 2);
    }

    std::vector<std::unique_ptr<QTcpServer>> plainServers;
    std::vector<std::unique_ptr<standin::DemoInbound>> demoInbounds;
    std::unique_ptr<standin::ControlApi> controlApi;
    for (const auto& listener : document.listeners) {
        if (listener.api) {
            if (controlApi) {
                return fail("more than one inbound routed to the api tag", configFailure);
            }
            controlApi = std::make_unique<standin::ControlApi>(control, document.apiServices,
                                                               document.balancerTags);
            if (controlApi->start(endpoint(listener)) == 0) {
                return fail("failed to listen on " + endpoint(listener) + " for the API",
                            configFailure);
            }
            continue;
        }
        if (demo && (listener.protocol == "http" || listener.protocol == "socks")) {
            auto inbound = std::make_unique<standin::DemoInbound>(
                listener.protocol == "http" ? standin::DemoInbound::Kind::http
                                            : standin::DemoInbound::Kind::socks,
                loopbackOnly);
            if (!inbound->listen(listener.address, static_cast<quint16>(listener.port))) {
                return fail("failed to listen on " + endpoint(listener) + ": " +
                                inbound->errorString().toStdString(),
                            configFailure);
            }
            demoInbounds.push_back(std::move(inbound));
            continue;
        }
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(listener.address, static_cast<quint16>(listener.port))) {
            return fail("failed to listen on " + endpoint(listener) + ": " +
                            server->errorString().toStdString(),
                        configFailure);
        }
        // The inbound accepts and drops: nothing is proxied here.
        QTcpServer* raw = server.get();
        QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
            while (QTcpSocket* socket = raw->nextPendingConnection()) {
                socket->disconnectFromHost();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        plainServers.push_back(std::move(server));
    }

    standin::runScenario(scenario, app);
    std::printf(demo ? "xray stand-in started (demo: inbounds forward directly)\n"
                     : "xray stand-in started\n");
    std::fflush(stdout);
    const int status = app.exec();
    if (controlApi) {
        controlApi->shutdown();
    }
    return status;
}
