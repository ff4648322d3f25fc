#include <stdexcept>

#include <QTest>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "control_api.h"
#include "get_config.h"
#include "run_task.h"
#include "xray_channel.h"
#include "xray_control.h"

using namespace std::chrono_literals;

namespace {

// A control API whose balancer prefers the outbound "a".
standin::ControlScenario preferringA()
{
    return standin::ControlScenario::fromJson(nlohmann::ordered_json::parse(R"({"principle": ["a"]})"),
                                              "control");
}

}  // namespace

// The control channel's options, and a channel that connects only when first used.
class TestXrayChannel : public QObject {
    Q_OBJECT

private slots:
    // A channel without calls lets its connection go and opens a new one for the next call.
    // gRPC's shortest idle timeout is one second.
    void idleChannelReconnectsOnNextCall()
    {
        standin::ControlApi api(preferringA(), {"RoutingService"}, {"auto-leastping"});
        const int port = api.start("127.0.0.1:0");
        QVERIFY(port > 0);

        QObject owner;
        const auto channel = createXrayChannel(QStringLiteral("127.0.0.1"), port, 1000ms);
        const XrayControl control(channel, &owner);
        QCOMPARE(runTask(control.getBalancerInfo(GetConfig::balancerTag)).principleTargetTags,
                 QStringList{"a"});
        QCOMPARE(channel->GetState(false), GRPC_CHANNEL_READY);

        QTRY_COMPARE_WITH_TIMEOUT(channel->GetState(false), GRPC_CHANNEL_IDLE, 15000);
        QCOMPARE(runTask(control.getBalancerInfo(GetConfig::balancerTag)).principleTargetTags,
                 QStringList{"a"});
        QCOMPARE(channel->GetState(false), GRPC_CHANNEL_READY);
        QCOMPARE(api.records().size(), size_t(2));
    }

    // The production timeout keeps a connection that had a call a moment ago.
    void productionChannelStaysConnected()
    {
        standin::ControlApi api(preferringA(), {"RoutingService"}, {"auto-leastping"});
        const int port = api.start("127.0.0.1:0");
        QVERIFY(port > 0);

        QObject owner;
        const auto channel = createXrayChannel(QStringLiteral("127.0.0.1"), port);
        runTask(XrayControl(channel, &owner).getBalancerInfo(GetConfig::balancerTag));
        QTest::qWait(2500);  // well past the shortest timeout gRPC allows
        QCOMPARE(channel->GetState(false), GRPC_CHANNEL_READY);
    }

    void channelConnectsLazily()
    {
        // Nothing listens here: creating the channel still succeeds, it has not tried yet.
        const auto channel = createXrayChannel(QStringLiteral("127.0.0.1"), 9);
        QVERIFY(channel);
        QCOMPARE(channel->GetState(false), GRPC_CHANNEL_IDLE);
    }

    void invalidPortIsRefused_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("zero") << 0;
        QTest::newRow("beyond 65535") << 65536;
    }

    void invalidPortIsRefused()
    {
        QFETCH(int, port);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 createXrayChannel(QStringLiteral("127.0.0.1"), port));
    }
};

QTEST_GUILESS_MAIN(TestXrayChannel)
#include "tst_xray_channel.moc"
