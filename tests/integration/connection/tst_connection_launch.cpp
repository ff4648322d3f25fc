#include <algorithm>
#include <chrono>
#include <memory>

#include <QDir>
#include <QProcess>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "app_config.h"
#include "channel_capture.h"
#include "connection_provider.h"
#include "dll.h"
#include "launch_support.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "xray_rpc.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using launchtest::processRuns;
using State = ConnectionProviderState;

// The real launch and teardown against the xray and sing-box stand-ins and the built helper
// library, in a program folder of the test's own.
namespace {

ordered_json readJson(const QString& path)
{
    const QByteArray text = launchtest::readFile(path);
    return ordered_json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
}

QList<ordered_json> readJsonLines(const QString& path)
{
    QList<ordered_json> lines;
    for (const QByteArray& line : launchtest::readFile(path).split('\n')) {
        if (!line.trimmed().isEmpty()) {
            lines.append(ordered_json::parse(line.toStdString(), nullptr, false));
        }
    }
    return lines;
}

QString stateNames(const QList<State>& states)
{
    QStringList names;
    for (State state : states) {
        names.append(connectionProviderStateName(state));
    }
    return names.join(QStringLiteral(", "));
}

// The xray stand-in's inbounds forward on loopback, as the demo's do.
const QByteArray demoInbound = "{\"demo\": {\"loopbackOnly\": true}}";

const QStringList proxySetCalls(int port)
{
    const QString p = QString::number(port);
    return {
        // The user's settings are read (and kept) before the client's own go in.
        "get|org.gnome.system.proxy|mode|",
        "get|org.gnome.system.proxy.http|host|",
        "get|org.gnome.system.proxy.http|port|",
        "get|org.gnome.system.proxy.https|host|",
        "get|org.gnome.system.proxy.https|port|",
        "get|org.gnome.system.proxy|mode|",
        "set|org.gnome.system.proxy.http|host|'127.0.0.1'|",
        "set|org.gnome.system.proxy.http|port|" + p + "|",
        "set|org.gnome.system.proxy.https|host|'127.0.0.1'|",
        "set|org.gnome.system.proxy.https|port|" + p + "|",
        "set|org.gnome.system.proxy|mode|'manual'|",
    };
}

}  // namespace

class TestConnectionLaunch : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<launchtest::ProgramFolder> _folder;
    launchtest::ConnectivityServer _connectivity;
    QTemporaryDir _documents;
    std::unique_ptr<ConnectionProvider> _provider;
    QList<State> _states;
    QList<qint64> _pids;

    // A provider for the program folder with MODE; its state changes go to _states.
    ConnectionProvider& makeProvider(ConnectMode mode, std::chrono::milliseconds settle = 400ms)
    {
        ConnectionProvider::Options options;
        options.workingDirectory = _folder->work();
        options.tickPeriod = 1h;  // ticks are run by hand where a test needs them
        options.settleDelay = settle;
        _provider = std::make_unique<ConnectionProvider>(options);
        _provider->changeConnectMode(mode);
        _states = {_provider->state()};
        QObject::connect(_provider.get(), &ConnectionProvider::changed, _provider.get(), [this] {
            if (_states.last() != _provider->state()) {
                _states.append(_provider->state());
            }
            // Every child any launch started, for the "none survives" checks.
            const auto children = _provider->launchProcesses();
            for (const auto& pid : {children.singBox, children.xray}) {
                if (pid && !_pids.contains(*pid)) {
                    _pids.append(*pid);
                }
            }
        });
        return *_provider;
    }

    bool waitForState(State state, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return _provider->state() == state; }, timeoutMs);
    }

    bool noChildRuns(int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
            [&] {
                for (qint64 pid : _pids) {
                    if (processRuns(pid)) {
                        return false;
                    }
                }
                return true;
            },
            timeoutMs);
    }

    void recordChildren()
    {
        const auto children = _provider->launchProcesses();
        for (const auto& pid : {children.singBox, children.xray}) {
            if (pid && !_pids.contains(*pid)) {
                _pids.append(*pid);
            }
        }
    }

private slots:
    void initTestCase()
    {
        // Settings of this suite's own, away from every other suite's.
        QVERIFY(_documents.isValid());
        qputenv("HOME", _documents.filePath(QStringLiteral("home")).toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        QVERIFY(_documents.isValid());
        Log::resetForTests(_documents.path());
        _folder = std::make_unique<launchtest::ProgramFolder>();
        QVERIFY2(_folder->isValid(), qPrintable(_folder->error()));
        QVERIFY(_connectivity.start());
        DeploymentConfig deployment = AppConfig::deployment();
        deployment.connectivityCheckUrl = _connectivity.url();
        AppConfig::setDeployment(deployment);
    }

    void init()
    {
        QVERIFY2(_folder->reset(), qPrintable(_folder->error()));
        Dll::setLibraryPath(_folder->libraryPath());
        _connectivity.answer(204);
        _pids.clear();
    }

    void cleanup()
    {
        if (_provider) {
            recordChildren();
        }
        _provider.reset();
        // Whatever a failed test left under the helper library's control.
        Dll::setLibraryPath(_folder->libraryPath());
        Dll::stopSingBox();
        QVERIFY2(noChildRuns(), "a child process outlived its test");
    }

    void cleanupTestCase()
    {
        QFile::remove(Preferences::filePath());
        _folder.reset();
        AppConfig::resetForTests();
    }

    // ---- a whole connection in each mode ------------------------------------------------

    void connectsAndDisconnects_data()
    {
        QTest::addColumn<bool>("proxy");
        QTest::newRow("VPN mode: xray and sing-box, no system proxy") << false;
        QTest::newRow("proxy mode: xray alone and the system proxy") << true;
    }

    void connectsAndDisconnects()
    {
        QFETCH(bool, proxy);
        ConnectionProvider& provider = makeProvider(proxy ? ConnectMode::proxy : ConnectMode::vpn);
        ChannelCapture capture;

        provider.connect(launchtest::testKey());
        QCOMPARE(provider.state(), State::connecting);
        QVERIFY(waitForState(State::connect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, connect"));
        QVERIFY(!provider.errorMessage());
        recordChildren();

        // The Xray document on disk: the inbound the mode needs, the control API inbound.
        const ordered_json xray = readJson(_folder->libWin("xrayconfig.json"));
        QVERIFY(xray.is_object());
        const int inboundPort = xray["inbounds"][0]["port"].get<int>();
        const int apiPort = xray["inbounds"][1]["port"].get<int>();
        QCOMPARE(xray["inbounds"][0]["protocol"].get<std::string>(), proxy ? "http" : "socks");
        QVERIFY(inboundPort >= 13000 && inboundPort <= 14000);
        QVERIFY(apiPort >= 13000 && apiPort <= 14000 && apiPort != inboundPort);
        QCOMPARE(xray["outbounds"].size(), size_t(3));
        // Owner-only: the document carries the user ids.
        const QFile::Permissions xrayPermissions =
            QFileInfo(_folder->libWin("xrayconfig.json")).permissions();
        QVERIFY(xrayPermissions.testFlags(QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(!(xrayPermissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                     QFile::WriteOther)));

        // The processes and what they were given.
        const auto children = provider.launchProcesses();
        QVERIFY(children.xray && processRuns(*children.xray));
        QCOMPARE(launchtest::commandLine(*children.xray),
                 _folder->libWin("xray") + " run -c lib_win/xrayconfig.json");

        // The control channel reaches the stand-in's gRPC server.
        QVERIFY(provider.channel());
        QVERIFY(provider.channel()->WaitForConnected(std::chrono::system_clock::now() + 5s));

        // The diagnostic log has the document, without the user id.
        const QStringList documents =
            capture.diag().filter(QRegularExpression(QStringLiteral("^xrayConfig: ")));
        QCOMPARE(documents.size(), 1);
        QVERIFY(documents.first().contains(QStringLiteral("\"balancerTag\":\"auto-leastping\"")));
        QVERIFY(!capture.everything().contains(launchtest::userId));

        if (proxy) {
            QVERIFY(!QFile::exists(_folder->libWin("singconfig.json")));
            QVERIFY(!children.singBox);
            QVERIFY(!provider.clashApiPort());
            QCOMPARE(_folder->gsettingsCalls(), proxySetCalls(inboundPort));
            QTest::qWait(300);
            QVERIFY(!QFile::exists(_folder->singBoxRequestLog()));
        } else {
            QVERIFY(children.singBox && processRuns(*children.singBox));
            QCOMPARE(launchtest::commandLine(*children.singBox),
                     _folder->libWin("sing-box") + " run -c lib_win/singconfig.json");
            QVERIFY(provider.clashApiPort());
            const int controllerPort = *provider.clashApiPort();

            const ordered_json singBox = readJson(_folder->libWin("singconfig.json"));
            QVERIFY(singBox.is_object());
            QCOMPARE(singBox["outbounds"][0]["server_port"].get<int>(), inboundPort);
            const ordered_json& clash = singBox["experimental"]["clash_api"];
            QCOMPARE(QString::fromStdString(clash["external_controller"].get<std::string>()),
                     QStringLiteral("127.0.0.1:%1").arg(controllerPort));
            const QString secret = QString::fromStdString(clash["secret"].get<std::string>());
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(secret).hasMatch());
            // Owner-only: the file carries the secret.
            const QFile::Permissions permissions =
                QFileInfo(_folder->libWin("singconfig.json")).permissions();
            QVERIFY(permissions.testFlags(QFile::ReadOwner | QFile::WriteOwner));
            QVERIFY(!(permissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                     QFile::WriteOther)));

            // The launch dropped sing-box's connections, with the secret of this launch.
            QVERIFY(QTest::qWaitFor(
                [&] { return !readJsonLines(_folder->singBoxRequestLog()).isEmpty(); }, 5000));
            const ordered_json request = readJsonLines(_folder->singBoxRequestLog()).first();
            QCOMPARE(request["method"].get<std::string>(), "DELETE");
            QCOMPARE(request["path"].get<std::string>(), "/connections/");
            QCOMPARE(QString::fromStdString(request["authorization"].get<std::string>()),
                     QStringLiteral("Bearer ") + secret);
            QCOMPARE(request["contentType"].get<std::string>(), "application/json");
            QCOMPARE(request["status"].get<int>(), 204);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return capture.diag().contains(
                        QStringLiteral("deleteConnections STATUS CODE: 204"));
                },
                5000));
            QVERIFY(!capture.everything().contains(secret));
            // The system proxy was never set.
            QVERIFY(_folder->gsettingsCalls().filter(QStringLiteral("set|")).isEmpty());
        }

        provider.disconnect();
        QCOMPARE(provider.state(), State::disconnecting);
        QVERIFY(!provider.currentKey());
        QVERIFY(!provider.channel());
        QVERIFY(waitForState(State::disconnect));
        QCOMPARE(stateNames(_states),
                 QStringLiteral("disconnect, connecting, connect, disconnecting, disconnect"));
        QVERIFY(noChildRuns());
        if (proxy) {
            QVERIFY(_folder->gsettingsCalls().contains(
                QStringLiteral("set|org.gnome.system.proxy|mode|'none'|")));
        }
    }

    // ---- failures of the launch ------------------------------------------------------------

    void launchFailures_data()
    {
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("singBoxStarted");
        QTest::addColumn<bool>("xrayStarted");

        QTest::newRow("sing-box configuration cannot be written")
            << false << "singconfig.json is a folder" << "Write sing-box configuration failed: "
            << false << false;
        QTest::newRow("xray configuration cannot be written")
            << false << "xrayconfig.json is a folder" << "Write xray configuration failed: "
            << false << false;
        QTest::newRow("no sing-box program")
            << false << "no sing-box" << "Start sing-box failed: " << false << false;
        QTest::newRow("no helper library: sing-box killed")
            << false << "no helper library" << "Assign sing-box to job failed: Native library "
            << true << false;
        QTest::newRow("no xray program: sing-box killed")
            << false << "no xray" << "Start xray failed: " << true << false;
        QTest::newRow("no xray program, proxy mode")
            << true << "no xray" << "Start xray failed: " << false << false;
        QTest::newRow("no helper library, proxy mode: xray killed")
            << true << "no helper library" << "Assign xray to job failed: Native library "
            << false << true;
        QTest::newRow("system proxy refused: xray killed")
            << true << "gsettings fails"
            << "System proxy setting failed: Error: gsettings get org.gnome.system.proxy mode "
               "failed: no such schema"
            << false << true;
    }

    void launchFailures()
    {
        QFETCH(bool, proxy);
        QFETCH(QString, fault);
        QFETCH(QString, prefix);
        QFETCH(bool, singBoxStarted);
        QFETCH(bool, xrayStarted);

        if (fault == QLatin1String("singconfig.json is a folder")) {
            QVERIFY(QDir().mkpath(_folder->libWin("singconfig.json")));
        } else if (fault == QLatin1String("xrayconfig.json is a folder")) {
            QVERIFY(QDir().mkpath(_folder->libWin("xrayconfig.json")));
        } else if (fault == QLatin1String("no sing-box")) {
            QVERIFY(QFile::remove(_folder->libWin("sing-box")));
        } else if (fault == QLatin1String("no xray")) {
            QVERIFY(QFile::remove(_folder->libWin("xray")));
        } else if (fault == QLatin1String("no helper library")) {
            // A path never loaded in this process, so the binding really looks for it.
            Dll::setLibraryPath(_folder->libWin("missing/libkorvavpn.so"));
        } else if (fault == QLatin1String("gsettings fails")) {
            qputenv("KORVA_FAKE_GSETTINGS_FAIL", "no such schema");
        }

        ConnectionProvider& provider = makeProvider(proxy ? ConnectMode::proxy : ConnectMode::vpn);
        ChannelCapture capture;
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::disconnect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect"));

        QVERIFY(provider.errorMessage());
        QVERIFY2(provider.errorMessage()->startsWith(prefix), qPrintable(*provider.errorMessage()));
        QVERIFY(capture.diag().contains(*provider.errorMessage()));
        // The key stays current after a failed connect.
        QVERIFY(provider.currentKey());
        QVERIFY(!provider.channel());

        const auto children = provider.launchProcesses();
        QCOMPARE(children.singBox.has_value(), singBoxStarted);
        QCOMPARE(children.xray.has_value(), xrayStarted);
        recordChildren();
        QVERIFY(noChildRuns());
        if (proxy && fault == QLatin1String("gsettings fails")) {
            // The failed setting is followed by a clearing attempt.
            QVERIFY(_folder->gsettingsCalls().contains(
                QStringLiteral("get|org.gnome.system.proxy|mode|")));
        }
        qunsetenv("KORVA_FAKE_GSETTINGS_FAIL");
    }

    // ---- fatal messages and disconnects that overtake the launch --------------------------

    void fatalMessageEndsTheConnection_data()
    {
        QTest::addColumn<QByteArray>("xrayScenario");
        QTest::addColumn<QByteArray>("singBoxScenario");
        QTest::addColumn<int>("settleMs");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("states");

        QTest::newRow("xray reports FATAL while connected")
            << QByteArray("{\"fatalAfterMs\": 1200, \"fatalText\": \"main: FATAL core stopped\"}")
            << QByteArray() << 300 << "Xray error: main: FATAL core stopped\n"
            << "disconnect, connecting, connect, disconnecting, disconnect";
        QTest::newRow("xray reports FATAL in the launch's first second")
            << QByteArray("{\"fatalAfterMs\": 150, \"fatalText\": \"FATAL early\"}") << QByteArray()
            << 1000 << "Xray error: FATAL early\n"
            << "disconnect, connecting, disconnecting, disconnect";
        // sing-box writes its FATAL line and exits at once: whether the job assignment still
        // finds it or not, its own text is what the user sees.
        for (int run = 1; run <= 5; ++run) {
            QTest::addRow("sing-box reports FATAL and exits at once, run %d", run)
                << QByteArray()
                << QByteArray("{\"fatalAfterMs\": 0, \"exitAfterMs\": 0, \"exitCode\": 1, "
                              "\"fatalText\": \"FATAL[0000] start service: configure tun "
                              "interface: device busy\"}")
                << 1000
                << "Sing box error: FATAL[0000] start service: configure tun interface: device busy"
                << "disconnect, connecting, disconnecting, disconnect";
        }
    }

    void fatalMessageEndsTheConnection()
    {
        QFETCH(QByteArray, xrayScenario);
        QFETCH(QByteArray, singBoxScenario);
        QFETCH(int, settleMs);
        QFETCH(QString, message);
        QFETCH(QString, states);

        _folder->setScenario(xrayScenario, singBoxScenario);
        ConnectionProvider& provider =
            makeProvider(ConnectMode::vpn, std::chrono::milliseconds(settleMs));
        provider.connect(launchtest::testKey());
        QVERIFY(QTest::qWaitFor([&] { return _states.contains(State::disconnecting); }, 10000));
        QVERIFY(waitForState(State::disconnect));
        recordChildren();
        // Nothing of the overtaken launch comes later.
        QTest::qWait(settleMs + 500);
        QCOMPARE(stateNames(_states), states);
        QVERIFY(provider.errorMessage());
        QVERIFY2(provider.errorMessage()->startsWith(message), qPrintable(*provider.errorMessage()));
        QVERIFY(!provider.currentKey());
        QVERIFY(!provider.channel());
        QVERIFY(noChildRuns());
    }

    // sing-box has written its FATAL line and exited by the time the job assignment comes:
    // its own text is what the user sees, not the failed assignment.
    void singBoxGoneAtItsJobAssignment()
    {
        _folder->setScenario({}, "{\"fatalAfterMs\": 0, \"exitAfterMs\": 0, \"exitCode\": 1, "
                                 "\"fatalText\": \"FATAL[0000] start service: configure tun "
                                 "interface: device busy\"}");
        // Holds the event loop when sing-box's start is about to be reported (QProcess
        // reports it through a socket notifier of its own), long enough for the child to
        // write its line and exit before the client goes on to the assignment.
        struct HoldStart : QObject {
            bool held = false;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                auto* process = watched ? qobject_cast<QProcess*>(watched->parent()) : nullptr;
                if (!held && event->type() == QEvent::SockAct && process &&
                    process->program().endsWith(QLatin1String("sing-box"))) {
                    held = true;
                    QThread::msleep(1500);
                }
                return false;
            }
        } hold;
        qApp->installEventFilter(&hold);
        const auto removeFilter = qScopeGuard([&] { qApp->removeEventFilter(&hold); });

        ConnectionProvider& provider = makeProvider(ConnectMode::vpn, 1000ms);
        ChannelCapture capture;
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::disconnect));
        QTest::qWait(300);
        recordChildren();
        QVERIFY(hold.held);
        QCOMPARE(stateNames(_states),
                 QStringLiteral("disconnect, connecting, disconnecting, disconnect"));
        QVERIFY(provider.errorMessage());
        QVERIFY2(provider.errorMessage()->startsWith(QStringLiteral(
                     "Sing box error: FATAL[0000] start service: configure tun interface: device busy")),
                 qPrintable(*provider.errorMessage()));
        QVERIFY(!capture.everything().contains(QStringLiteral("Assign sing-box to job failed")));
        QVERIFY(!provider.launchProcesses().xray);
        QVERIFY(noChildRuns());
    }

    void disconnectOvertakesLaunch_data()
    {
        QTest::addColumn<int>("afterMs");
        QTest::newRow("at once: while the adapters are counted") << 0;
        QTest::newRow("during the last second of the launch") << 400;
    }

    void disconnectOvertakesLaunch()
    {
        QFETCH(int, afterMs);
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn, 1s);
        provider.connect(launchtest::testKey());
        QTest::qWait(afterMs);
        recordChildren();
        provider.disconnect();
        QVERIFY(waitForState(State::disconnect));
        QTest::qWait(1500);
        QCOMPARE(stateNames(_states),
                 QStringLiteral("disconnect, connecting, disconnecting, disconnect"));
        QVERIFY(!provider.errorMessage());
        QVERIFY(!provider.channel());
        recordChildren();
        if (afterMs > 0) {
            QVERIFY2(!_pids.isEmpty(), "the launch had not started its children yet");
        }
        QVERIFY(noChildRuns());
    }

    // ---- a core that ends by itself ----------------------------------------------------------

    void coreRefusingItsDocumentFailsTheLaunch_data()
    {
        QTest::addColumn<bool>("proxy");
        QTest::newRow("VPN mode: sing-box is stopped too") << false;
        QTest::newRow("proxy mode") << true;
    }

    // The core prints why on its standard output and exits with 23.
    void coreRefusingItsDocumentFailsTheLaunch()
    {
        QFETCH(bool, proxy);
        // Two outbounds under one tag, which the core refuses and quotes; the tag is a user
        // id here, so the quote shows that user ids stay out of the message. (A malformed user
        // id no longer reaches the core: that endpoint is skipped.)
        VpnKeyNew key = launchtest::testKey();
        const QString badId = key.vlessStatics[1].uuid;
        key.vlessStatics[0].tag = badId;
        key.vlessStatics[1].tag = badId;

        // The launch ends as soon as the core exits; a settle delay that cannot pass first
        // keeps the refusal inside the launch however slowly the busy machine starts the core.
        ConnectionProvider& provider = makeProvider(proxy ? ConnectMode::proxy : ConnectMode::vpn, 60s);
        ChannelCapture capture;
        provider.connect(key);
        QVERIFY(waitForState(State::disconnect));
        recordChildren();
        QTest::qWait(600);
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect"));
        QVERIFY(provider.errorMessage());
        const QString message = *provider.errorMessage();
        QVERIFY2(message.startsWith(QStringLiteral("Xray stopped: exit code 23. Last output: "
                                                   "Failed to start: ")),
                 qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("existing tag found: <user id>")), qPrintable(message));
        QVERIFY(!message.contains(badId));
        // (The log lines name the outbounds by tag, which is this id here.)
        QVERIFY(capture.diag().contains(message));
        QVERIFY(provider.currentKey());
        QVERIFY(!provider.channel());
        QVERIFY(noChildRuns());
    }

    void coreEndingWhileConnectedEndsTheConnection_data()
    {
        QTest::addColumn<bool>("xrayEnds");
        QTest::addColumn<QString>("message");
        QTest::newRow("xray exits")
            << true << "Xray stopped: exit code 3. Last output: xray stand-in started";
        QTest::newRow("sing-box exits")
            << false << "Sing-box stopped: exit code 4. Last output: sing-box stand-in started";
    }

    void coreEndingWhileConnectedEndsTheConnection()
    {
        QFETCH(bool, xrayEnds);
        QFETCH(QString, message);
        const QByteArray scenario = xrayEnds ? "{\"exitAfterMs\": 1500, \"exitCode\": 3}"
                                             : "{\"exitAfterMs\": 1500, \"exitCode\": 4}";
        _folder->setScenario(xrayEnds ? scenario : QByteArray(),
                             xrayEnds ? QByteArray() : scenario);
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn, 200ms);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect));
        recordChildren();
        QVERIFY(QTest::qWaitFor([&] { return _states.contains(State::disconnecting); }, 10000));
        QVERIFY(waitForState(State::disconnect));
        QCOMPARE(stateNames(_states),
                 QStringLiteral("disconnect, connecting, connect, disconnecting, disconnect"));
        QVERIFY(provider.errorMessage());
        QCOMPARE(*provider.errorMessage(), message);
        QVERIFY(!provider.currentKey());
        QVERIFY(noChildRuns());
    }

    // ---- endpoints the core would refuse ---------------------------------------------------

    void endpointTheCoreRefusesIsLeftOut_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");

        QTest::newRow("unknown transport")
            << "type" << "quic2" << "unsupported type \"quic2\"";
        QTest::newRow("unknown fingerprint")
            << "fingerprint" << "netscape" << "unknown fingerprint \"netscape\"";
        QTest::newRow("unknown flow") << "flow" << "xtls-rprx-direct"
                                      << "unknown flow \"xtls-rprx-direct\"";
        QTest::newRow("unknown xhttp mode")
            << "xhttpMode" << "fast" << "unknown xhttp mode \"fast\"";
        QTest::newRow("REALITY public key too short")
            << "publicKey" << "abcd" << "reality with malformed publicKey";
        QTest::newRow("REALITY short id of odd length")
            << "shortId" << "abc" << "reality with malformed shortId";
        QTest::newRow("REALITY short id too long")
            << "shortId" << "0123456789abcdef01" << "reality with malformed shortId";
        QTest::newRow("mux concurrency above 1024")
            << "mux" << "1025" << "mux concurrency 1025 out of range (1 to 1024)";
        QTest::newRow("mux concurrency 0") << "mux" << "0" << "mux concurrency 0 out of range";
        QTest::newRow("REALITY over WebSocket")
            << "realityWs" << "" << "reality over \"ws\"";
        QTest::newRow("REALITY with the unsafe fingerprint")
            << "fingerprint" << "unsafe" << "unknown fingerprint \"unsafe\"";
    }

    // One bad endpoint is skipped with its reason in the log file; the others connect on a
    // core that accepts the document and keeps running.
    void endpointTheCoreRefusesIsLeftOut()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, reason);

        VpnKeyNew key = launchtest::testKey();
        VlessStaticNew bad = key.vlessStatics[0];  // REALITY over TCP
        bad.tag = QStringLiteral("c3000000-0000-4000-8000-000000000003");
        bad.title = QStringLiteral("Broken 3");
        if (field == QLatin1String("type")) {
            bad.type = value;
        } else if (field == QLatin1String("fingerprint")) {
            bad.fingerprint = value;
        } else if (field == QLatin1String("flow")) {
            bad.flow = value;
        } else if (field == QLatin1String("xhttpMode")) {
            bad.type = QStringLiteral("xhttp");
            bad.flow.reset();
            bad.xhttpParams = XhttpParams{value, QStringLiteral("/x")};
        } else if (field == QLatin1String("publicKey")) {
            bad.publicKey = value;
        } else if (field == QLatin1String("shortId")) {
            bad.shortId = value;
        } else if (field == QLatin1String("mux")) {
            bad.muxConcurrency = value.toInt();
        } else if (field == QLatin1String("realityWs")) {
            bad.type = QStringLiteral("ws");
            bad.flow.reset();
            bad.wsParams = WsParams{QStringLiteral("/ws"), QString()};
        }
        key.vlessStatics.append(bad);

        ConnectionProvider& provider = makeProvider(ConnectMode::proxy, 300ms);
        provider.connect(key);
        QVERIFY(waitForState(State::connect));
        recordChildren();
        const auto children = provider.launchProcesses();
        QVERIFY(children.xray);
        // The core has had time to refuse the document, had it been given the endpoint.
        QTest::qWait(700);
        QCOMPARE(provider.state(), State::connect);
        QVERIFY2(processRuns(*children.xray), qPrintable(provider.errorMessage().value_or("")));
        const ordered_json xray = readJson(_folder->libWin("xrayconfig.json"));
        QCOMPARE(xray["outbounds"].size(), size_t(3));
        QVERIFY(xray.dump().find(bad.tag.toStdString()) == std::string::npos);

        Log::flush();
        const QString log = QString::fromUtf8(launchtest::readFile(Log::filePath()));
        const QString skipped = QStringLiteral("xrayVless: skipping outbound tag=") + bad.tag;
        const qsizetype at = log.lastIndexOf(skipped);
        QVERIFY2(at >= 0, qPrintable(log.right(2000)));
        const QString line = log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at);
        QVERIFY2(line.contains(QStringLiteral(" — ") + reason), qPrintable(line));
    }

    void keyWithoutUsableEndpointIsAClearError()
    {
        VpnKeyNew key = launchtest::testKey();
        for (VlessStaticNew& endpoint : key.vlessStatics) {
            endpoint.fingerprint = QStringLiteral("netscape");
        }
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn);
        provider.connect(key);
        QVERIFY(waitForState(State::disconnect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect"));
        QCOMPARE(provider.errorMessage().value_or(QString()),
                 QStringLiteral("Xray configuration generation failed: no location of this key "
                                "can be used"));
        const auto children = provider.launchProcesses();
        QVERIFY(!children.xray && !children.singBox);
    }

    // ---- the interface thread --------------------------------------------------------------

    // gsettings may take seconds for each call; the event loop keeps running meanwhile. The
    // fake marks each call while it sleeps, and the event loop must see every mark: a call made
    // on the interface thread would block the loop for exactly as long as its mark exists.
    void slowSystemProxyDoesNotBlockTheEventLoop()
    {
        const QString busyMark = _folder->path(QStringLiteral("gsettings-busy"));
        qputenv("KORVA_FAKE_GSETTINGS_DELAY", "0.4");
        qputenv("KORVA_FAKE_GSETTINGS_BUSY", busyMark.toUtf8());
        const auto restore = qScopeGuard([] {
            qunsetenv("KORVA_FAKE_GSETTINGS_DELAY");
            qunsetenv("KORVA_FAKE_GSETTINGS_BUSY");
        });
        ConnectionProvider& provider = makeProvider(ConnectMode::proxy, 200ms);

        QSet<QString> callsSeenRunning;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const QString call = QString::fromUtf8(launchtest::readFile(busyMark)).trimmed();
            if (!call.isEmpty()) {
                callsSeenRunning.insert(call);
            }
        });
        ticker.start(20);

        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect, 20000));
        recordChildren();
        QCOMPARE(_folder->gsettingsCalls(), proxySetCalls(readJson(_folder->libWin(
                                                "xrayconfig.json"))["inbounds"][0]["port"]
                                                                    .get<int>()));
        provider.disconnect();
        QVERIFY(waitForState(State::disconnect, 20000));
        QVERIFY(_folder->gsettingsCalls().contains(
            QStringLiteral("set|org.gnome.system.proxy|mode|'none'|")));
        QVERIFY(noChildRuns());

        QStringList expected;
        for (qsizetype call = 1; call <= _folder->gsettingsCalls().size(); ++call) {
            expected.append(QString::number(call));
        }
        QStringList seen = callsSeenRunning.values();
        std::sort(seen.begin(), seen.end(),
                  [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        QCOMPARE(seen.join(QLatin1Char(',')), expected.join(QLatin1Char(',')));
    }

    // ---- reconnecting ----------------------------------------------------------------------

    void reconnectStopsTheOldTunnel()
    {
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect));
        const auto first = provider.launchProcesses();
        QVERIFY(first.singBox && first.xray);
        const int firstPort = *provider.clashApiPort();

        const VpnKeyNew second = launchtest::testKey(QStringLiteral("second-key"));
        provider.connect(second);
        QCOMPARE(provider.state(), State::reconnecting);
        QVERIFY(waitForState(State::connect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, connect, "
                                                     "reconnecting, connect"));
        QVERIFY(!processRuns(*first.singBox));
        QVERIFY(!processRuns(*first.xray));
        const auto now = provider.launchProcesses();
        QVERIFY(now.singBox && processRuns(*now.singBox));
        QVERIFY(now.xray && processRuns(*now.xray));
        QCOMPARE(provider.currentKey()->id, QStringLiteral("second-key"));
        QVERIFY(provider.clashApiPort());
        Q_UNUSED(firstPort);
        QCOMPARE(QString::fromStdString(
                     readJson(_folder->libWin("xrayconfig.json"))["keyID"].get<std::string>()),
                 QStringLiteral("second-key"));
        recordChildren();
        _pids.append(*first.singBox);
        _pids.append(*first.xray);
    }

    void connectAfterFailedConnectReconnects()
    {
        QVERIFY(QFile::remove(_folder->libWin("sing-box")));
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::disconnect));
        QVERIFY(provider.errorMessage()->startsWith(QStringLiteral("Start sing-box failed: ")));
        provider.clearErrorMessage();

        QVERIFY(QFile::link(QStringLiteral(KORVA_SINGBOX_STANDIN), _folder->libWin("sing-box")));
        provider.connect(launchtest::testKey());
        QCOMPARE(provider.state(), State::reconnecting);
        QVERIFY(waitForState(State::connect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect, "
                                                     "reconnecting, connect"));
        QVERIFY(!provider.errorMessage());
    }

    void nativeErrorInReconnectDoesNotHang()
    {
        Dll::setLibraryPath(_folder->libWin("missing/libkorvavpn.so"));
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::disconnect));
        provider.clearErrorMessage();

        provider.connect(launchtest::testKey(QStringLiteral("another-key")));
        QVERIFY(waitForState(State::disconnect));
        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect, "
                                                     "reconnecting, disconnect"));
        QVERIFY(provider.errorMessage());
        QVERIFY2(provider.errorMessage()->startsWith(
                     QStringLiteral("Stopping VPN error: Native library ")),
                 qPrintable(*provider.errorMessage()));
        QCOMPARE(provider.currentKey()->id, QStringLiteral("another-key"));
        recordChildren();
        QVERIFY(noChildRuns());
    }

    void teardownErrorIsReported()
    {
        ConnectionProvider& provider = makeProvider(ConnectMode::vpn);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect));
        recordChildren();

        // The library disappears while connected: the teardown reports it and still ends
        // the children.
        Dll::setLibraryPath(_folder->libWin("missing/libkorvavpn.so"));
        provider.disconnect();
        QVERIFY(QTest::qWaitFor([&] { return provider.errorMessage().has_value(); }, 5000));
        QVERIFY2(provider.errorMessage()->startsWith(
                     QStringLiteral("Stopping VPN error: Native library ")),
                 qPrintable(*provider.errorMessage()));
        QVERIFY(waitForState(State::disconnect));
        QVERIFY(noChildRuns());
    }

    // ---- internet check --------------------------------------------------------------------

    void internetCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("diag");

        QTest::newRow("204: available") << 204 << 0 << true << "";
        QTest::newRow("200: not available, silently") << 200 << 0 << false << "";
        QTest::newRow("404: not available, logged")
            << 404 << 0 << false << "ERROR _checkConnection: HTTP status 404";
        QTest::newRow("no server: logged") << 0 << 0 << false << "ERROR _checkConnection: ";
        QTest::newRow("answer after the time limit: logged")
            << 204 << 3000 << false << "ERROR _checkConnection: ";
    }

    void internetCheck()
    {
        QFETCH(int, status);
        QFETCH(int, delayMs);
        QFETCH(bool, available);
        QFETCH(QString, diag);

        ConnectionProvider::Options options;
        options.workingDirectory = _folder->work();
        options.tickPeriod = 1h;
        options.settleDelay = 200ms;
        options.requestLimit = 500ms;
        // The check goes through the stand-in's inbound, which forwards on loopback.
        _folder->setScenario(demoInbound);
        _provider = std::make_unique<ConnectionProvider>(options);
        _provider->changeConnectMode(ConnectMode::proxy);
        _provider->connect(launchtest::testKey());
        QVERIFY(QTest::qWaitFor([&] { return _provider->state() == State::connect; }, 10000));
        recordChildren();
        // The launch's own check has answered.
        QVERIFY(QTest::qWaitFor([&] { return _provider->internetAvailable(); }, 5000));

        if (status == 0) {
            DeploymentConfig deployment = AppConfig::deployment();
            deployment.connectivityCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
            AppConfig::setDeployment(deployment);
        } else {
            _connectivity.answer(status, std::chrono::milliseconds(delayMs));
        }
        int notifications = 0;
        QObject::connect(_provider.get(), &ConnectionProvider::changed, _provider.get(),
                         [&] { ++notifications; });
        ChannelCapture capture;
        runTask(_provider->_checkConnection(), 10000);

        QCOMPARE(_provider->internetAvailable(), available);
        QCOMPARE(notifications, 1);
        const QStringList errors = capture.diag().filter(QStringLiteral("_checkConnection"));
        if (diag.isEmpty()) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        } else {
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.first().startsWith(diag), qPrintable(errors.first()));
            QVERIFY(errors.first().size() > QStringLiteral("ERROR _checkConnection: ").size());
        }

        DeploymentConfig deployment = AppConfig::deployment();
        deployment.connectivityCheckUrl = _connectivity.url();
        AppConfig::setDeployment(deployment);
    }

    void proxyModeCheckGoesThroughTheInbound_data()
    {
        QTest::addColumn<bool>("inboundForwards");
        QTest::newRow("the inbound forwards: available") << true;
        QTest::newRow("the inbound drops every connection: not available") << false;
    }

    // In proxy mode the applications reach the internet through Xray's local inbound, and so
    // does the check: a tunnel that carries nothing reads as no internet.
    void proxyModeCheckGoesThroughTheInbound()
    {
        QFETCH(bool, inboundForwards);
        if (inboundForwards) {
            _folder->setScenario(demoInbound);
        }
        ConnectionProvider& provider = makeProvider(ConnectMode::proxy, 200ms);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect));
        recordChildren();
        // The launch's own check has had its answer.
        QTest::qWait(300);

        const int requestsBefore = _connectivity.requests();
        runTask(provider._checkConnection(), 10000);
        QCOMPARE(provider.internetAvailable(), inboundForwards);
        QCOMPARE(_connectivity.requests() - requestsBefore, inboundForwards ? 1 : 0);
    }

    // ---- a failed launch stays failed --------------------------------------------------------

    // A child's last words that come in after its launch has failed (here a FATAL line xray
    // wrote while the client was still setting the system proxy, read only once it has
    // been killed) change nothing: the failure and its text stand, and the key stays current.
    void fatalLineAfterAFailedLaunchChangesNothing()
    {
        _folder->setScenario("{\"fatalAfterMs\": 300, \"fatalText\": \"main: FATAL late\"}");
        qputenv("KORVA_FAKE_GSETTINGS_DELAY", "0.5");
        qputenv("KORVA_FAKE_GSETTINGS_FAIL", "no such schema");
        const auto restore = qScopeGuard([] {
            qunsetenv("KORVA_FAKE_GSETTINGS_DELAY");
            qunsetenv("KORVA_FAKE_GSETTINGS_FAIL");
        });
        ConnectionProvider& provider = makeProvider(ConnectMode::proxy, 200ms);

        // Keeps xray's output unread from its start until the launch has failed.
        struct HoldXray : QObject {
            ConnectionProvider* provider = nullptr;
            QList<QPointer<QSocketNotifier>> held;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                auto* notifier = qobject_cast<QSocketNotifier*>(watched);
                auto* process = notifier ? qobject_cast<QProcess*>(notifier->parent()) : nullptr;
                if (event->type() != QEvent::SockAct || !process ||
                    !process->program().endsWith(QLatin1String("xray")) ||
                    !provider->launchProcesses().xray) {
                    return false;
                }
                notifier->setEnabled(false);
                held.append(notifier);
                return true;
            }
            void release()
            {
                for (const QPointer<QSocketNotifier>& notifier : held) {
                    if (notifier) {
                        notifier->setEnabled(true);
                    }
                }
            }
        } hold;
        hold.provider = &provider;
        qApp->installEventFilter(&hold);
        auto removeFilter = qScopeGuard([&] { qApp->removeEventFilter(&hold); });

        provider.connect(launchtest::testKey());
        QVERIFY(QTest::qWaitFor([&] { return _states.size() >= 3; }, 20000));
        QVERIFY(!hold.held.isEmpty());
        qApp->removeEventFilter(&hold);
        removeFilter.dismiss();
        hold.release();
        recordChildren();
        QTest::qWait(1500);

        QCOMPARE(stateNames(_states), QStringLiteral("disconnect, connecting, disconnect"));
        QVERIFY(provider.errorMessage());
        QVERIFY2(
            provider.errorMessage()->startsWith(QStringLiteral("System proxy setting failed: ")),
            qPrintable(*provider.errorMessage()));
        QVERIFY(provider.currentKey());
        QVERIFY(noChildRuns());
    }

    // ---- the control module ------------------------------------------------------------------

    // A control module that could not be loaded is looked for again at the next connect.
    void missingControlModuleIsLookedForAgain()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        XrayRpc::setModuleFoldersForTests({empty.path()});
        const auto restore = qScopeGuard([] { XrayRpc::setModuleFoldersForTests({}); });

        ConnectionProvider& provider = makeProvider(ConnectMode::proxy, 200ms);
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::disconnect));
        QVERIFY(provider.errorMessage());
        QVERIFY2(provider.errorMessage()->startsWith(
                     QStringLiteral("XRay channel create failed: the Xray control module cannot "
                                    "be loaded")),
                 qPrintable(*provider.errorMessage()));
        recordChildren();

        // The module is back where the program looks for it.
        const QString module = QStringLiteral(KORVA_XRAY_RPC_MODULE);
        QVERIFY(QFile::link(module, QDir(empty.path()).filePath(QFileInfo(module).fileName())));
        provider.clearErrorMessage();
        provider.connect(launchtest::testKey());
        QVERIFY(waitForState(State::connect));
        QCOMPARE(stateNames(_states),
                 QStringLiteral("disconnect, connecting, disconnect, reconnecting, connect"));
        QVERIFY(!provider.errorMessage());
        QVERIFY(provider.channel()->WaitForConnected(std::chrono::system_clock::now() + 5s));
    }
};

QTEST_GUILESS_MAIN(TestConnectionLaunch)
#include "tst_connection_launch.moc"
