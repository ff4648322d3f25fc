#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <qcoro/qcorotask.h>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "app/router/command/command.pb.h"
#include "control_api.h"
#include "get_config.h"
#include "run_task.h"
#include "xray_channel.h"
#include "xray_control.h"

using nlohmann::ordered_json;

// The control calls through the production channel against the stand-in's control API,
// served in process on a loopback port.
namespace {

const std::vector<std::string> bothServices = {"RoutingService", "ObservatoryService"};
const std::vector<std::string> oneBalancer = {"auto-leastping"};

std::unique_ptr<standin::ControlApi> startApi(const std::string& scenarioJson, int& port,
                                              std::vector<std::string> services = bothServices)
{
    const auto scenario =
        standin::ControlScenario::fromJson(ordered_json::parse(scenarioJson), "control");
    auto api = std::make_unique<standin::ControlApi>(scenario, std::move(services), oneBalancer);
    port = api->start("127.0.0.1:0");
    return api;
}

// A loopback port nobody listens on.
int closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

QString statusesText(const QList<XrayOutboundStatus>& statuses)
{
    QStringList parts;
    for (const auto& status : statuses) {
        parts.append(status.outboundTag + QLatin1Char('=') + QString::number(status.delay));
    }
    return parts.join(QLatin1Char(','));
}

// The thread the coroutine runs on after its call returned.
struct ResumedOn {
    QString statuses;
    QThread* thread = nullptr;
};

QCoro::Task<ResumedOn> statusesAndThread(XrayControl control)
{
    const auto statuses = co_await control.getOutboundStatus();
    co_return ResumedOn{statusesText(statuses), QThread::currentThread()};
}

// How a call ended for a caller whose owner may go away: the times it resumed, the gRPC
// code it was given (or -2 for a result), and the thread it resumed on.
struct Ending {
    int resumptions = 0;
    int code = -1;
    QThread* thread = nullptr;
};

QCoro::Task<> awaitEnding(XrayControl control, std::shared_ptr<Ending> ending)
{
    try {
        co_await control.getOutboundStatus();
        ending->code = -2;
    } catch (const XrayControlError& error) {
        ending->code = error.code();
    }
    ending->thread = QThread::currentThread();
    ++ending->resumptions;
}

}  // namespace

Q_DECLARE_METATYPE(std::string)

class TestXrayControl : public QObject {
    Q_OBJECT

private slots:
    // ---- GetOutboundStatus --------------------------------------------------------------

    void outboundStatus_data()
    {
        QTest::addColumn<std::string>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("reply order, failed probe and zero kept as sent")
            << std::string(
                   "{\"steps\":[{\"status\":["
                   "{\"tag\":\"b\",\"delay\":301},"
                   "{\"tag\":\"a\",\"delay\":99999999},"
                   "{\"tag\":\"c\",\"delay\":0}]}]}")
            << QStringLiteral("b=301,a=99999999,c=0");
        QTest::newRow("a reply without status is an empty list")
            << std::string("{\"steps\":[{\"rawReply\":\"\"}]}") << QString();
        QTest::newRow("an empty observation result is an empty list")
            << std::string("{\"steps\":[{\"rawReply\":\"0a00\"}]}") << QString();
        // status{status{delay=301, outboundTag="a", field 20 = 5}}, then field 15 = 7.
        QTest::newRow("unknown fields are skipped")
            << std::string("{\"steps\":[{\"rawReply\":\"0a0b0a0910ad02220161a001057807\"}]}")
            << QStringLiteral("a=301");
        // The tag goes back to Xray when the location is pinned: it must arrive unchanged.
        QTest::newRow("a tag starting with a byte-order mark keeps it")
            << std::string("{\"steps\":[{\"status\":[{\"tag\":\"\\ufeffb\",\"delay\":5}]}]}")
            << QString(QChar(0xFEFF)) + QStringLiteral("b=5");
    }

    void outboundStatus()
    {
        QFETCH(std::string, scenario);
        QFETCH(QString, expected);
        int port = 0;
        auto api = startApi(scenario, port);
        QVERIFY(port > 0);
        QObject owner;
        XrayControl control(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);

        const ResumedOn result = runTask(statusesAndThread(control));
        QCOMPARE(result.statuses, expected);
        // Completions come back to the owner's thread, never gRPC's.
        QCOMPARE(result.thread, owner.thread());
        const auto records = api->records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["request"].get<std::string>(), std::string());
    }

    // ---- GetBalancerInfo ----------------------------------------------------------------

    void balancerInfo_data()
    {
        QTest::addColumn<std::string>("scenario");
        QTest::addColumn<QString>("overrideTarget");
        QTest::addColumn<QStringList>("principle");
        QTest::newRow("automatic choice, one preferred tag")
            << std::string("{\"principle\":[\"t1\"]}") << QString() << QStringList{"t1"};
        QTest::newRow("pinned, several preferred tags")
            << std::string("{\"override\":\"t2\",\"principle\":[\"t1\",\"t3\"]}")
            << QStringLiteral("t2") << QStringList{"t1", "t3"};
        QTest::newRow("nothing preferred") << std::string("{}") << QString() << QStringList{};
        QTest::newRow("tags starting with a byte-order mark keep it")
            << std::string("{\"override\":\"\\ufefft2\",\"principle\":[\"\\ufefft1\"]}")
            << QString(QChar(0xFEFF)) + QStringLiteral("t2")
            << QStringList{QString(QChar(0xFEFF)) + QStringLiteral("t1")};
    }

    void balancerInfo()
    {
        QFETCH(std::string, scenario);
        QFETCH(QString, overrideTarget);
        QFETCH(QStringList, principle);
        int port = 0;
        auto api = startApi(scenario, port);
        QObject owner;
        XrayControl control(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);

        const XrayBalancerInfo info = runTask(control.getBalancerInfo(GetConfig::balancerTag));
        QCOMPARE(info.overrideTarget, overrideTarget);
        QCOMPARE(info.principleTargetTags, principle);
        // The dump escapes what is not ASCII (a byte-order mark becomes "\357\273\277").
        const auto ascii = [](QString tag) { return tag.remove(QChar(0xFEFF)); };
        for (const QString& tag : principle) {
            QVERIFY2(info.text.contains(ascii(tag)), qPrintable(info.text));
        }
        if (!overrideTarget.isEmpty()) {
            QVERIFY2(info.text.contains(ascii(overrideTarget)), qPrintable(info.text));
        }
        const auto records = api->records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["tag"].get<std::string>(), std::string("auto-leastping"));
    }

    // ---- OverrideBalancerTarget ---------------------------------------------------------

    void overrideOnTheWire_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<std::string>("bytes");
        // Field 1 (balancerTag): key 0x0a, length 14, "auto-leastping".
        const std::string balancer = "0a0e6175746f2d6c6561737470696e67";
        // proto3 leaves an empty string out: the release carries the balancer tag only.
        QTest::newRow("release: empty target") << QString() << balancer;
        // Field 2 (target): key 0x12, length 3, "t-1".
        QTest::newRow("pin a tag") << QStringLiteral("t-1") << balancer + "1203742d31";
    }

    void overrideOnTheWire()
    {
        QFETCH(QString, target);
        QFETCH(std::string, bytes);

        // The message as the client's generated code serializes it.
        xray::app::router::command::OverrideBalancerTargetRequest request;
        request.set_balancer_tag("auto-leastping");
        request.set_target(target.toStdString());
        QCOMPARE(standin::toHex(request.SerializeAsString()), bytes);

        // And as it arrived at the server through the wrapper.
        int port = 0;
        auto api = startApi("{\"override\":\"before\"}", port);
        QObject owner;
        XrayControl control(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);
        runTask(control.overrideBalancerTarget(GetConfig::balancerTag, target));
        const auto records = api->records();
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0]["method"].get<std::string>(),
                 std::string("/xray.app.router.command.RoutingService/OverrideBalancerTarget"));
        QCOMPARE(records[0]["request"].get<std::string>(), bytes);
        QCOMPARE(api->overrideOf("auto-leastping"), target.toStdString());
    }

    // ---- failures -----------------------------------------------------------------------

    void failuresAreThrown_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("code");
        for (const QString call : {"status", "balancer", "override"}) {
            QTest::addRow("%s: nobody listening", qPrintable(call)) << call << "closed" << 14;
            QTest::addRow("%s: service not enabled", qPrintable(call))
                << call << "no services" << 12;
            QTest::addRow("%s: no channel", qPrintable(call)) << call << "no channel" << -1;
        }
        QTest::newRow("status: the observatory fails") << "status"
                                                       << "failing" << 14;
        QTest::newRow("balancer: the routing service fails") << "balancer"
                                                             << "failing" << 13;
        QTest::newRow("override: the routing service fails") << "override"
                                                             << "failing" << 9;
    }

    void failuresAreThrown()
    {
        QFETCH(QString, call);
        QFETCH(QString, peer);
        QFETCH(int, code);

        int port = 0;
        std::unique_ptr<standin::ControlApi> api;
        if (peer == "no services") {
            api = startApi("{}", port, {});
        } else if (peer == "failing") {
            api = startApi(
                "{\"steps\":[{\"error\":\"UNAVAILABLE\"}],"
                "\"balancerInfoError\":\"INTERNAL\","
                "\"overrideError\":\"FAILED_PRECONDITION\"}",
                port);
        } else {
            port = closedPort();
        }
        QObject owner;
        std::shared_ptr<grpc::Channel> channel;
        if (peer != "no channel") {
            channel = createXrayChannel(QStringLiteral("127.0.0.1"), port);
        }
        XrayControl control(channel, &owner);

        try {
            if (call == "status") {
                runTask(control.getOutboundStatus());
            } else if (call == "balancer") {
                runTask(control.getBalancerInfo(GetConfig::balancerTag));
            } else {
                runTask(control.overrideBalancerTarget(GetConfig::balancerTag, "t"));
            }
            QFAIL("the call did not throw");
        } catch (const XrayControlError& error) {
            QCOMPARE(error.code(), code);
            QVERIFY(QByteArray(error.what()).size() > 0);
        }
    }

    // ---- the event loop -----------------------------------------------------------------

    void eventLoopRunsWhileACallIsPending()
    {
        int port = 0;
        auto api = startApi(
            "{\"replyDelayMs\":500,"
            "\"steps\":[{\"status\":[{\"tag\":\"a\",\"delay\":40}]}]}",
            port);
        QObject owner;
        XrayControl control(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);
        int timerTicks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++timerTicks; });
        timer.start(20);
        QElapsedTimer clock;
        clock.start();
        const ResumedOn result = runTask(statusesAndThread(control));
        QCOMPARE(result.statuses, QStringLiteral("a=40"));
        QVERIFY(clock.elapsed() >= 450);
        // A blocking call would have starved the timer for the whole half second.
        QVERIFY2(timerTicks >= 10, qPrintable(QString::number(timerTicks)));
    }

    // A caller whose owner went away is not left suspended for the rest of the program: it
    // resumes once, at once, inside the owner's destruction (the event loop may never run
    // again when the owner goes at the end), with CANCELLED; the reply that may still come
    // later resumes nothing.
    void ownerGoneEndsTheWaitWithCancelled()
    {
        int port = 0;
        auto api = startApi(
            "{\"replyDelayMs\":300,"
            "\"steps\":[{\"status\":[{\"tag\":\"a\",\"delay\":40}]}]}",
            port);
        auto owner = std::make_unique<QObject>();
        auto ending = std::make_shared<Ending>();
        auto task = awaitEnding(
            XrayControl(createXrayChannel(QStringLiteral("127.0.0.1"), port), owner.get()), ending);
        QVERIFY(QTest::qWaitFor([&] { return api->records().size() == 1; }, 5000));
        owner.reset();
        QCOMPARE(ending->resumptions, 1);
        QCOMPARE(ending->code, int(grpc::StatusCode::CANCELLED));
        QCOMPARE(ending->thread, QThread::currentThread());
        QTest::qWait(500);  // past the stand-in's reply delay
        QCOMPARE(ending->resumptions, 1);
    }

    // The last reference to a channel may be the one a call holds while gRPC finishes it. It
    // must be dropped on the application's thread: a channel destroyed on one of gRPC's
    // callback threads shuts down the pool that thread belongs to, and gRPC aborts
    // ("assertion failed: prior > 0") or uses freed memory. Whether the caller's frame or
    // gRPC lets go first is a race, so the call is repeated.
    void lastChannelReferenceGoesOnTheApplicationThread_data()
    {
        QTest::addColumn<bool>("ownerGoes");
        QTest::newRow("reply arrives") << false;
        QTest::newRow("owner goes while the call is out") << true;
    }

    void lastChannelReferenceGoesOnTheApplicationThread()
    {
        QFETCH(bool, ownerGoes);
        int port = 0;
        auto api = startApi(
            "{\"replyDelayMs\":" + std::string(ownerGoes ? "200" : "0") +
                ",\"steps\":[{\"status\":[{\"tag\":\"a\",\"delay\":40}]}]}",
            port);
        for (int round = 0; round < 25; ++round) {
            auto releasedOn = std::make_shared<std::atomic<QThread*>>(nullptr);
            std::shared_ptr<grpc::Channel> channel;
            {
                std::shared_ptr<grpc::Channel> real =
                    createXrayChannel(QStringLiteral("127.0.0.1"), port);
                grpc::Channel* raw = real.get();
                channel = std::shared_ptr<grpc::Channel>(
                    raw, [real = std::move(real), releasedOn](grpc::Channel*) mutable {
                        releasedOn->store(QThread::currentThread());
                        real.reset();
                    });
            }
            auto owner = std::make_unique<QObject>();
            auto ending = std::make_shared<Ending>();
            const size_t before = api->records().size();
            {
                // The task owns the finished frame and with it the caller's references.
                auto task = awaitEnding(XrayControl(std::move(channel), owner.get()), ending);
                if (ownerGoes) {
                    QVERIFY2(QTest::qWaitFor([&] { return api->records().size() > before; },
                                             5000),
                             qPrintable(QStringLiteral("round %1: no request").arg(round)));
                    owner.reset();
                }
                QTRY_COMPARE_WITH_TIMEOUT(ending->resumptions, 1, 5000);
            }
            QTRY_VERIFY_WITH_TIMEOUT(releasedOn->load() != nullptr, 5000);
            QVERIFY2(releasedOn->load() == QThread::currentThread(),
                     qPrintable(QStringLiteral("round %1: released on a gRPC thread").arg(round)));
        }
    }

    void aTemporaryWrapperMayGoBeforeItsCall()
    {
        int port = 0;
        auto api = startApi(
            "{\"replyDelayMs\":100,"
            "\"steps\":[{\"status\":[{\"tag\":\"x\",\"delay\":7}]}]}",
            port);
        QObject owner;
        QCoro::Task<QList<XrayOutboundStatus>> task = [&] {
            XrayControl control(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);
            return control.getOutboundStatus();
        }();
        QCOMPARE(statusesText(runTask(std::move(task))), QStringLiteral("x=7"));
    }
};

QTEST_GUILESS_MAIN(TestXrayControl)
#include "tst_xray_control.moc"
