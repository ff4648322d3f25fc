#include <csignal>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include "channel_capture.h"
#include "dll.h"
#include "fake_gsettings.h"
#include "firewall_rules.h"
#include "log.h"

// The helper library as the client uses it: the built libkorvavpn.so through Dll.
namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Before its own proxy goes in, the library reads whether the proxy is already its own
// and, when it is not, the user's settings that it keeps.
const QStringList keepCalls = {
    "get|org.gnome.system.proxy|mode|",
    "get|org.gnome.system.proxy.http|host|",
    "get|org.gnome.system.proxy.http|port|",
    "get|org.gnome.system.proxy.https|host|",
    "get|org.gnome.system.proxy.https|port|",
    "get|org.gnome.system.proxy|mode|",
};

const QStringList proxyKeys = {
    "org.gnome.system.proxy.mode",       "org.gnome.system.proxy.http.host",
    "org.gnome.system.proxy.http.port",  "org.gnome.system.proxy.https.host",
    "org.gnome.system.proxy.https.port",
};

const QStringList setCalls13005 = {
    "set|org.gnome.system.proxy.http|host|'127.0.0.1'|",
    "set|org.gnome.system.proxy.http|port|13005|",
    "set|org.gnome.system.proxy.https|host|'127.0.0.1'|",
    "set|org.gnome.system.proxy.https|port|13005|",
    "set|org.gnome.system.proxy|mode|'manual'|",
};

}  // namespace

class TestNativeLibrary : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString _startDirectory;
    QByteArray _path;
    std::vector<std::unique_ptr<QProcess>> _children;

    QString work(const QString& name) const { return _dir.filePath("work/" + name); }
    QString state() const { return _dir.filePath("gsettings"); }
    QStringList gsettingsCalls() const
    {
        return QString::fromUtf8(readFile(_dir.filePath("gsettings-calls.txt")))
            .split('\n', Qt::SkipEmptyParts);
    }
    QString stored(const QString& schemaKey) const
    {
        return QString::fromUtf8(readFile(state() + "/" + schemaKey)).trimmed();
    }

    QProcess* startChild(const QStringList& shellCommand)
    {
        auto process = std::make_unique<QProcess>();
        process->start("/bin/sh", {"-c", shellCommand.join(' ')});
        if (!process->waitForStarted(5000)) {
            return nullptr;
        }
        _children.push_back(std::move(process));
        return _children.back().get();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _startDirectory = QDir::currentPath();
        _path = qgetenv("PATH");
        Dll::setLibraryPath(QStringLiteral(KORVA_LIBRARY_FILE));
        writeFile(_dir.filePath("bin/gsettings"), fakeGsettings);
        QVERIFY(QFile::setPermissions(_dir.filePath("bin/gsettings"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir().mkpath(_dir.filePath("empty")));
    }

    void init()
    {
        QDir(_dir.filePath("work")).removeRecursively();
        QDir(state()).removeRecursively();
        QVERIFY(QDir().mkpath(work("lib_win")));
        QVERIFY(QDir().mkpath(state()));
        QVERIFY(QDir::setCurrent(work("")));
        QFile::remove(_dir.filePath("gsettings-calls.txt"));
        qputenv("PATH", _dir.filePath("bin").toUtf8() + ":" + _path);
        qputenv("KORVA_FAKE_GSETTINGS_CALLS", _dir.filePath("gsettings-calls.txt").toUtf8());
        qputenv("KORVA_FAKE_GSETTINGS_STATE", state().toUtf8());
        qunsetenv("KORVA_FAKE_GSETTINGS_FAIL");
        QDir(_dir.filePath("config")).removeRecursively();
        qputenv("XDG_CONFIG_HOME", _dir.filePath("config").toUtf8());
        Log::resetForTests(_dir.path());
    }

    void cleanup()
    {
        for (auto& child : _children) {
            child->kill();
            child->waitForFinished(5000);
        }
        _children.clear();
        QDir::setCurrent(_startDirectory);
        qputenv("PATH", _path);
    }

    // ---- children under the library's control -------------------------------------------

    void stopSingBoxEndsRegisteredChildrenOnly()
    {
        QProcess* plain = startChild({"exec sleep 30"});
        // Ignores SIGTERM: only the SIGKILL that follows the grace period ends it.
        QProcess* stubborn = startChild({"trap '' TERM; exec sleep 30"});
        QProcess* unregistered = startChild({"exec sleep 30"});
        QVERIFY(plain && stubborn && unregistered);
        QTest::qWait(100);  // let the shell reach exec

        QCOMPARE(Dll::assignToJobObject(plain->processId()), QStringLiteral("success"));
        QCOMPARE(Dll::assignToJobObject(stubborn->processId()), QStringLiteral("success"));
        Dll::stopSingBox();

        QVERIFY(plain->waitForFinished(5000));
        QVERIFY(stubborn->waitForFinished(5000));
        QCOMPARE(plain->exitStatus(), QProcess::CrashExit);
        QCOMPARE(stubborn->exitStatus(), QProcess::CrashExit);
        QCOMPARE(unregistered->state(), QProcess::Running);
        QVERIFY(!unregistered->waitForFinished(300));
    }

    void stopSingBoxForgetsWhatItStopped()
    {
        QProcess* first = startChild({"exec sleep 30"});
        QVERIFY(first);
        QCOMPARE(Dll::assignToJobObject(first->processId()), QStringLiteral("success"));
        Dll::stopSingBox();
        QVERIFY(first->waitForFinished(5000));

        QProcess* later = startChild({"exec sleep 30"});
        QVERIFY(later);
        Dll::stopSingBox();
        QVERIFY(!later->waitForFinished(300));
    }

    void childThatEndedByItselfIsNotWaitedFor()
    {
        QProcess* quick = startChild({"exec sleep 0.1"});
        QVERIFY(quick);
        QCOMPARE(Dll::assignToJobObject(quick->processId()), QStringLiteral("success"));
        QVERIFY(quick->waitForFinished(5000));
        QElapsedTimer timer;
        timer.start();
        Dll::stopSingBox();
        QVERIFY2(timer.elapsed() < 1000, "StopSingBox waited for a process that had ended");
    }

    void assignmentRefusesWhatIsNotARunningChild_data()
    {
        QTest::addColumn<qint64>("processId");
        QTest::addColumn<QString>("reason");

        QTest::newRow("zero") << qint64(0) << "out of range";
        QTest::newRow("negative") << qint64(-5) << "out of range";
        QTest::newRow("beyond int32") << qint64(1) + std::numeric_limits<qint32>::max()
                                      << "out of range";
        QTest::newRow("init") << qint64(1) << "not";
        QTest::newRow("this process itself") << qint64(getpid()) << "not a child";
    }

    void assignmentRefusesWhatIsNotARunningChild()
    {
        QFETCH(qint64, processId);
        QFETCH(QString, reason);
        const QString result = Dll::assignToJobObject(processId);
        QVERIFY2(result.contains("Error") && result.contains(reason), qPrintable(result));
    }

    void assignmentRefusesAnEndedChild()
    {
        QProcess ended;
        ended.start("/bin/true");
        QVERIFY(ended.waitForFinished(5000));
        const QString result = Dll::assignToJobObject(ended.processId());
        QVERIFY2(result.contains("Error"), qPrintable(result));
    }

    // ---- system proxy -------------------------------------------------------------------

    void setProxyRunsGsettingsWithArgumentVectors()
    {
        QCOMPARE(Dll::setSystemProxy(13005), QStringLiteral("success"));
        QCOMPARE(gsettingsCalls(), keepCalls + setCalls13005);
        QCOMPARE(stored("org.gnome.system.proxy.mode"), QStringLiteral("'manual'"));
        QCOMPARE(stored("org.gnome.system.proxy.https.port"), QStringLiteral("13005"));
    }

    void clearingTouchesOnlyTheClientsOwnProxy_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("viaCleanProxy");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("modeAfter");

        const QStringList readMode{"get|org.gnome.system.proxy|mode|"};
        const QStringList readBoth = readMode + QStringList{"get|org.gnome.system.proxy.http|host|"};
        QTest::newRow("ours, null pointer") << "'manual'" << "'127.0.0.1'" << false
                                            << readBoth + QStringList{"set|org.gnome.system.proxy|mode|'none'|"}
                                            << "'none'";
        QTest::newRow("ours, CleanProxy") << "'manual'" << "'127.0.0.1'" << true
                                          << readBoth + QStringList{"set|org.gnome.system.proxy|mode|'none'|"}
                                          << "'none'";
        QTest::newRow("the user's own proxy") << "'manual'" << "'proxy.corp.example'" << false
                                              << readBoth << "'manual'";
        QTest::newRow("automatic configuration") << "'auto'" << "'127.0.0.1'" << true << readMode
                                                 << "'auto'";
        QTest::newRow("no proxy") << "'none'" << "''" << false << readMode << "'none'";
    }

    void clearingTouchesOnlyTheClientsOwnProxy()
    {
        QFETCH(QString, mode);
        QFETCH(QString, host);
        QFETCH(bool, viaCleanProxy);
        QFETCH(QStringList, calls);
        QFETCH(QString, modeAfter);
        writeFile(state() + "/org.gnome.system.proxy.mode", mode.toUtf8() + "\n");
        writeFile(state() + "/org.gnome.system.proxy.http.host", host.toUtf8() + "\n");
        if (viaCleanProxy) {
            Dll::cleanProxy();
        } else {
            QCOMPARE(Dll::setSystemProxy(std::nullopt), QStringLiteral("success"));
        }
        QCOMPARE(gsettingsCalls(), calls);
        QCOMPARE(stored("org.gnome.system.proxy.mode"), modeAfter);
    }

    // The user's own proxy settings are kept when the client sets its proxy and put back,
    // unchanged, when it clears it (a disconnect, or the clean-up at the next start after a
    // crash); a reconnect keeps what was kept the first time; settings the user changed in
    // between are left alone.
    void usersProxyComesBack_data()
    {
        QTest::addColumn<QStringList>("before");  // mode, http host and port, https host and port
        QTest::addColumn<bool>("viaCleanProxy");
        QTest::newRow("manual proxy of the user's")
            << QStringList{"'manual'", "'proxy.corp.example'", "3128", "'proxy.corp.example'", "3129"} << false;
        QTest::newRow("automatic configuration, after a crash")
            << QStringList{"'auto'", "''", "8080", "''", "0"} << true;
        QTest::newRow("no proxy") << QStringList{"'none'", "''", "8080", "''", "0"} << false;
    }

    void usersProxyComesBack()
    {
        QFETCH(QStringList, before);
        QFETCH(bool, viaCleanProxy);
        for (int i = 0; i < proxyKeys.size(); ++i) {
            writeFile(state() + "/" + proxyKeys[i], before[i].toUtf8() + "\n");
        }
        QCOMPARE(Dll::setSystemProxy(13005), QStringLiteral("success"));
        QCOMPARE(stored("org.gnome.system.proxy.mode"), QStringLiteral("'manual'"));
        QCOMPARE(stored("org.gnome.system.proxy.http.host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(Dll::setSystemProxy(13006), QStringLiteral("success"));  // a reconnect
        QCOMPARE(stored("org.gnome.system.proxy.https.port"), QStringLiteral("13006"));
        if (viaCleanProxy) {
            Dll::cleanProxy();
        } else {
            QCOMPARE(Dll::setSystemProxy(std::nullopt), QStringLiteral("success"));
        }
        for (int i = 0; i < proxyKeys.size(); ++i) {
            QCOMPARE(stored(proxyKeys[i]), before[i]);
        }
        QVERIFY(!QFile::exists(_dir.filePath("config/korvavpn/saved-proxy")));
    }

    void proxyTheUserChangedIsLeftAlone()
    {
        writeFile(state() + "/org.gnome.system.proxy.mode", "'auto'\n");
        QCOMPARE(Dll::setSystemProxy(13005), QStringLiteral("success"));
        writeFile(state() + "/org.gnome.system.proxy.mode", "'none'\n");  // the user switches it off
        QCOMPARE(Dll::setSystemProxy(std::nullopt), QStringLiteral("success"));
        QCOMPARE(stored("org.gnome.system.proxy.mode"), QStringLiteral("'none'"));
        QVERIFY(!QFile::exists(_dir.filePath("config/korvavpn/saved-proxy")));
    }

    // The same with the real gsettings and GLib's keyfile backend, which keeps the values in
    // a file of this test between the calls.
    void usersProxyComesBackWithRealGsettings()
    {
        qputenv("PATH", _path);
        const QByteArray backend = qgetenv("GSETTINGS_BACKEND");
        qputenv("GSETTINGS_BACKEND", "keyfile");
        const auto restore = qScopeGuard([&] {
            backend.isEmpty() ? qunsetenv("GSETTINGS_BACKEND") : qputenv("GSETTINGS_BACKEND", backend);
        });
        const auto run = [](const QStringList& args) {
            QProcess gsettings;
            gsettings.start("gsettings", args);
            gsettings.waitForFinished(10000);
            return gsettings.exitCode() == 0 ? QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed()
                                             : QStringLiteral("failed: ") + gsettings.readAllStandardError();
        };
        QVERIFY2(!QStandardPaths::findExecutable("gsettings").isEmpty(), "gsettings missing (scripts/setup)");
        QCOMPARE(run({"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"}), QString());
        QCOMPARE(run({"set", "org.gnome.system.proxy.http", "port", "3128"}), QString());
        QCOMPARE(run({"set", "org.gnome.system.proxy", "mode", "manual"}), QString());

        QCOMPARE(Dll::setSystemProxy(13005), QStringLiteral("success"));
        QCOMPARE(run({"get", "org.gnome.system.proxy.http", "host"}), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(run({"get", "org.gnome.system.proxy.http", "port"}), QStringLiteral("13005"));
        QCOMPARE(Dll::setSystemProxy(std::nullopt), QStringLiteral("success"));
        QCOMPARE(run({"get", "org.gnome.system.proxy.http", "host"}), QStringLiteral("'proxy.corp.example'"));
        QCOMPARE(run({"get", "org.gnome.system.proxy.http", "port"}), QStringLiteral("3128"));
        QCOMPARE(run({"get", "org.gnome.system.proxy", "mode"}), QStringLiteral("'manual'"));
    }

    void proxyFailuresAreErrorTexts_data()
    {
        QTest::addColumn<qint32>("port");
        QTest::addColumn<bool>("withoutGsettings");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("calls");

        QTest::newRow("no gsettings on this system")
            << 13005 << true << ""
            << "Error: the system proxy cannot be changed on this system: gsettings (GNOME "
               "settings) was not found"
            << 0;
        QTest::newRow("no GNOME proxy schema")
            << 13005 << false << "No such schema \"org.gnome.system.proxy.http\""
            << "Error: gsettings get org.gnome.system.proxy mode failed: No such schema "
               "\"org.gnome.system.proxy.http\""
            << 1;
        QTest::newRow("port zero") << 0 << false << "" << "Error: invalid proxy port 0" << 0;
        QTest::newRow("port beyond 65535") << 70000 << false << ""
                                           << "Error: invalid proxy port 70000" << 0;
    }

    void proxyFailuresAreErrorTexts()
    {
        QFETCH(qint32, port);
        QFETCH(bool, withoutGsettings);
        QFETCH(QString, failure);
        QFETCH(QString, result);
        QFETCH(int, calls);
        if (withoutGsettings) {
            qputenv("PATH", _dir.filePath("empty").toUtf8());
        }
        if (!failure.isEmpty()) {
            qputenv("KORVA_FAKE_GSETTINGS_FAIL", failure.toUtf8());
        }
        QCOMPARE(Dll::setSystemProxy(port), result);
        QCOMPARE(gsettingsCalls().size(), calls);
    }

    // ---- autostart entry, logs ----------------------------------------------------------

    void deleteAutorunRemovesOnlyTheClientsEntry_data()
    {
        QTest::addColumn<bool>("xdgConfigHome");
        QTest::newRow("XDG_CONFIG_HOME") << true;
        QTest::newRow("HOME/.config") << false;
    }

    void deleteAutorunRemovesOnlyTheClientsEntry()
    {
        QFETCH(bool, xdgConfigHome);
        const QByteArray home = qgetenv("HOME");
        const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
        const QString config = xdgConfigHome ? _dir.filePath("config") : _dir.filePath("home/.config");
        if (xdgConfigHome) {
            qputenv("XDG_CONFIG_HOME", config.toUtf8());
        } else {
            qunsetenv("XDG_CONFIG_HOME");
            qputenv("HOME", _dir.filePath("home").toUtf8());
        }
        writeFile(config + "/autostart/korvavpn.desktop", "[Desktop Entry]\n");
        writeFile(config + "/autostart/other.desktop", "[Desktop Entry]\n");
        Dll::deleteAutorun();
        Dll::deleteAutorun();  // nothing left to remove: no harm
        const bool ours = QFile::exists(config + "/autostart/korvavpn.desktop");
        const bool other = QFile::exists(config + "/autostart/other.desktop");
        qputenv("HOME", home);
        xdg.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", xdg);
        QVERIFY(!ours);
        QVERIFY(other);
    }

    void truncateSingLogEmptiesTheFile()
    {
        writeFile(work("lib_win/sing-box.log"), "INFO started\nWARN something\n");
        Dll::truncateSingLog();
        QVERIFY(QFile::exists(work("lib_win/sing-box.log")));
        QCOMPARE(QFileInfo(work("lib_win/sing-box.log")).size(), 0);
    }

    void truncatingAMissingLogCreatesNothing()
    {
        Dll::truncateSingLog();
        Dll::truncateDllLog();
        QVERIFY(QDir(work("lib_win")).isEmpty());
    }

    void truncateDllLogEmptiesTheLibrarysOwnLog()
    {
        QProcess* child = startChild({"exec sleep 30"});
        QVERIFY(child);
        QCOMPARE(Dll::assignToJobObject(child->processId()), QStringLiteral("success"));
        Dll::stopSingBox();
        const QString log = work("lib_win/korvavpn-native.log");
        QVERIFY2(readFile(log).contains("AssignToJobObject: process " +
                                        QByteArray::number(child->processId()) + " added"),
                 readFile(log).constData());
        Dll::truncateDllLog();
        QCOMPARE(QFileInfo(log).size(), 0);
    }

    // ---- firewall -----------------------------------------------------------------------

    void firewallExportsReportNoRule()
    {
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("false"));
        QCOMPARE(Dll::checkXrayFirewallRule(), QStringLiteral("false"));
        for (const QString& text : {Dll::addFirewallRule("/opt/korva/lib_win/sing-box"),
                                    Dll::addXrayFirewallRule("/opt/korva/lib_win/xray"),
                                    Dll::deleteFirewallRule(), Dll::deleteXrayFirewallRule()}) {
            QVERIFY2(!text.contains("Error") && text != "true" && text != "success",
                     qPrintable(text));
        }
    }

    void firewallHousekeepingOnThisSystemShowsNoDialog()
    {
        QStringList dialogs;
        ChannelCapture capture;
        FirewallRules::handleFirewallRules([&](const QString& text) { dialogs << text; });
        QCOMPARE(dialogs, QStringList());
        const QString directory = QDir::currentPath();
        QCOMPARE(capture.logMessages(),
                 (QStringList{"CURRENT DIRECTORY: " + directory + "/lib_win/sing-box",
                              "CURRENT DIRECTORY: " + directory + "/lib_win/xray"}));
    }
};

QTEST_GUILESS_MAIN(TestNativeLibrary)
#include "tst_native_library.moc"
