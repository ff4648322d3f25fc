#include <memory>

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "get_config.h"
#include "launch_support.h"
#include "run_task.h"
#include "xray_channel.h"
#include "xray_control.h"

using nlohmann::ordered_json;

// The xray stand-in program serves the control API the document enables, from its scenario,
// and refuses a scenario it cannot follow.
namespace {

using launchtest::freePort;

QString outcome(const std::function<QCoro::Task<QString>()>& call)
{
    try {
        return runTask(call());
    } catch (const XrayControlError& error) {
        return QStringLiteral("error %1").arg(error.code());
    }
}

}  // namespace

class TestStandinControl : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _xray;

    // Starts the stand-in on the client's document for a test key, with SERVICES enabled
    // and SCENARIO as its "control" member; the API port, or 0 when it did not start.
    int start(const std::vector<std::string>& services, const ordered_json& control,
              QByteArray* errorOutput = nullptr)
    {
        const int apiPort = freePort();
        ordered_json document = ordered_json::parse(
            GetConfig::xrayVless(launchtest::testKey(), freePort(), apiPort, false).toStdString());
        document["api"]["services"] = services;
        launchtest::writeFile(_dir.filePath("config.json"),
                              QByteArray::fromStdString(document.dump()));
        const ordered_json scenario = {{"xray", {{"control", control}}}};
        launchtest::writeFile(_dir.filePath("scenario.json"),
                              QByteArray::fromStdString(scenario.dump()));

        QByteArray output;
        _xray = launchtest::startXrayStandin(_dir.filePath("config.json"),
                                             _dir.filePath("scenario.json"), &output);
        if (errorOutput) {
            _xray->waitForFinished(5000);
            // Like the core, the stand-in explains a refusal on its standard output.
            *errorOutput = output + _xray->readAllStandardOutput() + _xray->readAllStandardError();
        }
        return output.contains("stand-in started") ? apiPort : 0;
    }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void cleanup()
    {
        if (_xray) {
            _xray->kill();
            _xray->waitForFinished(5000);
            _xray.reset();
        }
    }

    void servesWhatTheDocumentEnables_data()
    {
        QTest::addColumn<std::vector<std::string>>("services");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("balancer");
        QTest::newRow("both services")
            << std::vector<std::string>{"RoutingService", "ObservatoryService"} << "out-1=40"
            << "pinned=;preferred=out-1";
        QTest::newRow("routing only: the observatory is unimplemented")
            << std::vector<std::string>{"RoutingService"} << "error 12"
            << "pinned=;preferred=out-1";
        QTest::newRow("observatory only: routing is unimplemented")
            << std::vector<std::string>{"ObservatoryService"} << "out-1=40"
            << "error 12";
    }

    void servesWhatTheDocumentEnables()
    {
        QFETCH(std::vector<std::string>, services);
        QFETCH(QString, status);
        QFETCH(QString, balancer);
        const ordered_json control = {
            {"principle", {"out-1"}},
            {"steps", {{{"status", {{{"tag", "out-1"}, {"delay", 40}}}}}}}};
        const int port = start(services, control);
        QVERIFY(port > 0);
        QObject owner;
        const XrayControl api(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);

        QCOMPARE(outcome([&]() -> QCoro::Task<QString> {
                     const auto statuses = co_await api.getOutboundStatus();
                     QStringList parts;
                     for (const auto& s : statuses) {
                         parts.append(s.outboundTag + "=" + QString::number(s.delay));
                     }
                     co_return parts.join(',');
                 }),
                 status);
        QCOMPARE(outcome([&]() -> QCoro::Task<QString> {
                     const auto info = co_await api.getBalancerInfo(GetConfig::balancerTag);
                     co_return "pinned=" + info.overrideTarget +
                         ";preferred=" + info.principleTargetTags.join(',');
                 }),
                 balancer);
    }

    void keepsTheOverridePerBalancer()
    {
        const int port = start({"RoutingService", "ObservatoryService"}, ordered_json::object());
        QVERIFY(port > 0);
        QObject owner;
        const XrayControl api(createXrayChannel(QStringLiteral("127.0.0.1"), port), &owner);
        runTask(api.overrideBalancerTarget(GetConfig::balancerTag, "out-2"));
        QCOMPARE(runTask(api.getBalancerInfo(GetConfig::balancerTag)).overrideTarget,
                 QStringLiteral("out-2"));
        runTask(api.overrideBalancerTarget(GetConfig::balancerTag, QString()));
        QCOMPARE(runTask(api.getBalancerInfo(GetConfig::balancerTag)).overrideTarget, QString());

        // A balancer the document does not define is an error, as in the core.
        QCOMPARE(outcome([&]() -> QCoro::Task<QString> {
                     co_await api.overrideBalancerTarget("no-such-balancer", "out-2");
                     co_return QStringLiteral("accepted");
                 }),
                 QStringLiteral("error 2"));
        QCOMPARE(outcome([&]() -> QCoro::Task<QString> {
                     co_await api.getBalancerInfo("no-such-balancer");
                     co_return QStringLiteral("answered");
                 }),
                 QStringLiteral("error 2"));
    }

    void refusesABadControlScenario_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown status code") << "{\"steps\":[{\"error\":\"NOPE\"}]}"
                                             << "scenario.xray.control.steps[0].error";
        QTest::newRow("delay not a number")
            << "{\"steps\":[{\"status\":[{\"tag\":\"a\",\"delay\":\"slow\"}]}]}"
            << "scenario.xray.control.steps[0].status[0].delay";
        QTest::newRow("unknown member") << "{\"stepsFile\":\"x\"}"
                                        << "stepsFile";
        QTest::newRow("bad hex") << "{\"steps\":[{\"rawReply\":\"0g\"}]}"
                                 << "rawReply";
    }

    void refusesABadControlScenario()
    {
        QFETCH(QString, control);
        QFETCH(QString, message);
        QByteArray errors;
        QCOMPARE(start({"RoutingService"}, ordered_json::parse(control.toStdString()), &errors), 0);
        QCOMPARE(_xray->exitCode(), 2);
        QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    }
};

QTEST_GUILESS_MAIN(TestStandinControl)
#include "tst_standin_control.moc"
