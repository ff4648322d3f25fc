// The real program on a real X display: Xvfb, the openbox window manager and the trayer
// system-tray host, driven from outside the process with xdotool and checked with xprop
// and /proc, as a user (and the window manager) sees it.

#include <csignal>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "launch_support.h"
#include "program_install.h"
#include "screen_probes.h"
#include "x_session.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

using e2e::childrenOf;
using e2e::processName;

namespace {

// The title bar of a dialog.
bool isDialogNavy(QRgb c)
{
    return qRed(c) < 30 && qGreen(c) < 30 && qBlue(c) > 100 && qBlue(c) < 160;
}

// The xray and sing-box children of PID.
QList<qint64> coresOf(qint64 pid)
{
    QList<qint64> cores;
    for (qint64 child : childrenOf(pid)) {
        const QString name = processName(child);
        if (name == "xray" || name == "sing-box") {
            cores.append(child);
        }
    }
    return cores;
}

}  // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    e2e::XSession* _x = nullptr;

    using Install = e2e::Install;

    Install makeInstall(const QString& name, bool withLibrary, const QList<VpnKeyNew>& keys = {})
    {
        Install install = e2e::makeInstall(_dir.filePath(name), _x->environment(), withLibrary);
        const QString program = e2e::programFolder(install);
        // Every service address on a closed loopback port: nothing leaves the machine.
        const ordered_json deployment = {
            {"apiBaseUrls", {"https://127.0.0.1:9/api/", "https://127.0.0.1:9/api/", "https://127.0.0.1:9/api/"}},
            {"adminApiBaseUrl", "https://127.0.0.1:9/api"},
            {"connectivityCheckUrl", "http://127.0.0.1:9/generate_204"}};
        launchtest::writeFile(program + "/deployment.json", QByteArray::fromStdString(deployment.dump()));
        // gsettings that changes nothing, for the proxy clean-up.
        QDir().mkpath(install.root + "/bin");
        launchtest::writeFile(install.root + "/bin/gsettings", "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(install.root + "/bin/gsettings", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        install.env.insert("XDG_CONFIG_HOME", install.home + "/.config");
        install.env.insert("XDG_RUNTIME_DIR", install.root + "/run");
        install.env.insert("PATH", install.root + "/bin:" + install.env.value("PATH"));
        QDir().mkpath(install.root + "/run");
        QFile::setPermissions(install.root + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        if (!keys.isEmpty()) {
            ordered_json list = ordered_json::array();
            for (const VpnKeyNew& key : keys) {
                list.push_back(key.toJson());
            }
            const ordered_json preferences = {{"vpn-keys-new", list.dump()}};
            const QString folder = install.home + "/.local/share/KorvaVPN";
            QDir().mkpath(folder);
            launchtest::writeFile(folder + "/korva_preferences.json", QByteArray::fromStdString(preferences.dump()));
        }
        return install;
    }

    static std::unique_ptr<QProcess> start(const Install& install)
    {
        return e2e::startProgram(install, e2e::Output::Forwarded);
    }

    static void stop(QProcess& process) { e2e::stopProgram(process); }

    bool waitForVisibleWindow(qulonglong* id, int limitMs = 15000)
    {
        return QTest::qWaitFor([&] { return (*id = _x->visibleWindow()) != 0; }, limitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        }
        const QStringList missing = e2e::XSession::missingTools(false);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ") + " missing; scripts/setup installs them"));
        _x = new e2e::XSession(_dir.filePath("session"), this);
        const QString error = _x->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase()
    {
        if (_x) {
            _x->stop();
        }
    }

    // The window maps at 393 x 752; closing it hides it to the tray (out of the taskbar)
    // and the program keeps running; the tray icon brings it back; a second start raises
    // it and ends; "Quit" from the tray menu ends the program with 0 within about a second
    // and takes the cores with it.
    void windowTrayAndQuit()
    {
        const VpnKeyNew key = launchtest::testKey();
        const Install install = makeInstall("main", true, {key});
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        qulonglong id = 0;
        QVERIFY2(waitForVisibleWindow(&id), "the window never mapped");
        QTRY_COMPARE_WITH_TIMEOUT(_x->windowSize(id), QSize(393, 752), 5000);
        QTest::qWait(500);
        _x->screenshot("e2e-window");

        // Tray icon present (trayer embeds it).
        QPoint tray;
        QVERIFY2(QTest::qWaitFor([&] { return !(tray = _x->trayIconCentre()).isNull(); }, 10000), "no tray icon");

        // Connect through the card's button so that the cores run.
        // The first card starts 15 below the 76-pixel header; its connect button lies under
        // the card's title bar and status line.
        _x->clickIn(id, QPoint(196, 76 + 15 + 3 + 36 + 12 + 18 + 12 + 20));
        QList<qint64> cores;
        const bool connected = QTest::qWaitFor(
            [&] {
                cores.clear();
                for (qint64 child : childrenOf(program->processId())) {
                    const QString name = processName(child);
                    if (name == "xray" || name == "sing-box") {
                        cores.append(child);
                    }
                }
                return cores.size() == 2;
            },
            15000);
        _x->screenshot("e2e-connected");
        QVERIFY2(connected, "the connect button did not start xray and sing-box");

        // Close: hidden, out of the taskbar, still running.
        _x->closeWindow(id);
        QTRY_COMPARE_WITH_TIMEOUT(_x->visibleWindow(), 0ull, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(_x->netWmState(id).contains("_NET_WM_STATE_SKIP_TASKBAR"), 5000);
        QTest::qWait(300);
        QCOMPARE(program->state(), QProcess::Running);
        _x->screenshot("e2e-closed");

        // The tray icon brings it back, into the taskbar.
        _x->clickAt(_x->trayIconCentre());
        QTRY_VERIFY_WITH_TIMEOUT(_x->visibleWindow() == id, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!_x->netWmState(id).contains("_NET_WM_STATE_SKIP_TASKBAR"), 5000);

        // A second start while the window is hidden raises the first window and ends.
        _x->closeWindow(id);
        QTRY_COMPARE_WITH_TIMEOUT(_x->visibleWindow(), 0ull, 5000);
        std::unique_ptr<QProcess> second = start(install);
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(_x->visibleWindow() == id, 5000);
        QCOMPARE(program->state(), QProcess::Running);

        // "Quit" from the tray menu: right click, first item.
        _x->clickAt(_x->trayIconCentre(), 3);
        QTest::qWait(500);
        _x->screenshot("e2e-tray-menu");
        QElapsedTimer quitTimer;
        _x->tool("xdotool", {"key", "Down"});
        quitTimer.start();
        _x->tool("xdotool", {"key", "Return"});
        QVERIFY2(program->waitForFinished(5000), "Quit did not end the program");
        const qint64 quitMs = quitTimer.elapsed();
        qInfo("Quit to process end: %lld ms", quitMs);
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        QVERIFY2(quitMs >= 900 && quitMs < 2500, qPrintable(QString::number(quitMs)));
        for (qint64 core : cores) {
            QTRY_VERIFY2_WITH_TIMEOUT(!launchtest::processRuns(core), qPrintable(processName(core)), 3000);
        }
    }

    // A profile whose settings file cannot take the first save (a 1 KiB file-size limit stands
    // for a full disk; the process ignores the signal, as a shell's trap would make it): the
    // window says so; once the limit goes, a retry writes the file, SIGTERM ends the program
    // as "Quit" does, and the next start lists the key and connects with it.
    void unsavedSettingsAreToldAndKept()
    {
        if (QStandardPaths::findExecutable("prlimit").isEmpty()) {
            QSKIP("prlimit is not installed");
        }
        const VpnKeyNew key = launchtest::testKey();
        Install install = makeInstall("unsaved", true);
        // A key of an earlier version: converting it at start is the first save, and its
        // eight endpoints make the file far larger than the limit.
        QStringList links;
        for (int copy = 0; copy < 4; ++copy) {
            for (const VlessStaticNew& endpoint : key.vlessStatics) {
                links.append(endpoint.staticLink);
            }
        }
        const ordered_json legacy = ordered_json::array(
            {{{"title", "Legacy"}, {"access", links.join('\n').toStdString()}, {"base64", nullptr}}});
        const QString folder = install.home + "/.local/share/KorvaVPN";
        const QString settings = folder + "/korva_preferences.json";
        QDir().mkpath(folder);
        launchtest::writeFile(settings, QByteArray::fromStdString(
                                            ordered_json{{"Vpn-keys", legacy.dump()}}.dump()));
        const QByteArray before = launchtest::readFile(settings);

        QProcess limited;
        limited.setProcessEnvironment(install.env);
        limited.setWorkingDirectory(install.root);
        limited.setProcessChannelMode(QProcess::ForwardedChannels);
        limited.start("prlimit", {"--fsize=1024:unlimited", "sh", "-c", "trap '' XFSZ; exec \"$0\"",
                                  install.program});
        QVERIFY(limited.waitForStarted(5000));
        qulonglong id = 0;
        QVERIFY2(waitForVisibleWindow(&id), "the window never mapped");
        const QString logPath = install.home + "/Documents/korvavpn.log";
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return launchtest::readFile(logPath).contains(
                             "settings could not be saved (File too large)");
                     },
                     10000),
                 launchtest::readFile(logPath).constData());
        // The notice: a dialog's title bar over the middle of the window.
        const QRect middle(0, 200, 393, 350);
        QVERIFY2(QTest::qWaitFor([&] { return e2e::anyPixel(_x->grab(id), middle, isDialogNavy); },
                                 5000),
                 "no notice over the window");
        _x->screenshot("e2e-settings-not-saved");
        QCOMPARE(launchtest::readFile(settings), before);

        // The limit goes: a timed retry writes the converted key.
        QCOMPARE(_x->tool("prlimit", {"--pid", QString::number(limited.processId()),
                                      "--fsize=unlimited"})
                     .exitCode,
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(launchtest::readFile(settings).contains("vpn-keys-new"), 15000);
        QVERIFY(!launchtest::readFile(settings).contains("Vpn-keys"));
        ::kill(pid_t(limited.processId()), SIGTERM);
        QVERIFY(limited.waitForFinished(5000));
        QCOMPARE(limited.exitStatus(), QProcess::NormalExit);
        QCOMPARE(limited.exitCode(), 0);

        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        QVERIFY2(waitForVisibleWindow(&id), "the window never mapped after the restart");
        QTest::qWait(500);
        QVERIFY(!e2e::anyPixel(_x->grab(id), middle, isDialogNavy));
        _x->clickIn(id, QPoint(196, 76 + 15 + 3 + 36 + 12 + 18 + 12 + 20));
        QVERIFY2(QTest::qWaitFor([&] { return coresOf(program->processId()).size() == 2; }, 15000),
                 "the restarted program did not connect with the kept key");
        stop(*program);
    }

    // Without the helper library: two "Truncate … error: …." lines, and the window opens.
    void missingHelperLibrary()
    {
        const Install install = makeInstall("nolib", false);
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        qulonglong id = 0;
        QVERIFY2(waitForVisibleWindow(&id), "the window never mapped");
        QTest::qWait(500);
        _x->screenshot("e2e-no-library");
        const QString log = QString::fromUtf8(launchtest::readFile(install.home + "/Documents/korvavpn.log"));
        const QStringList lines = log.split("\r\n", Qt::SkipEmptyParts);
        const QStringList dll = lines.filter(QRegularExpression("Message: Truncate dll log error: .+\\.\\.$"));
        const QStringList sing = lines.filter(QRegularExpression("Message: Truncate sing log error: .+\\.\\.$"));
        QVERIFY2(dll.size() == 1 && sing.size() == 1, qPrintable(log));
        QVERIFY(lines.indexOf(dll.first()) < lines.indexOf(sing.first()));
        stop(*program);
    }
};

QTEST_GUILESS_MAIN(TestE2eWindow)
#include "tst_e2e_window.moc"
