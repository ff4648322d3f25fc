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

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

struct ToolResult {
    int exitCode = -1;
    QString out;
};

// The children of PID (one level), from /proc.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString path = QStringLiteral("/proc/%1/task/%1/children").arg(pid);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& part : file.readAll().split(' ')) {
            if (!part.trimmed().isEmpty()) {
                children.append(part.trimmed().toLongLong());
            }
        }
    }
    return children;
}

QString processName(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

} // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString _display;
    QList<QProcess*> _session;  // Xvfb, openbox, trayer

    // One installation of the program with a profile of its own.
    struct Install {
        QString root;
        QString program;
        QString home;
        QProcessEnvironment env;
    };

    QProcessEnvironment displayEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", _display);
        return env;
    }

    ToolResult tool(const QString& program, const QStringList& args, int limitMs = 10000)
    {
        QProcess process;
        process.setProcessEnvironment(displayEnv());
        process.start(program, args);
        if (!process.waitForFinished(limitMs)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
    }

    QProcess* startSessionProgram(const QString& program, const QStringList& args)
    {
        auto* process = new QProcess(this);
        process->setProcessEnvironment(displayEnv());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(program, args);
        _session.append(process);
        return process->waitForStarted(5000) ? process : nullptr;
    }

    // The id of the visible main window titled "Korva VPN", or 0. The tray icon's window
    // bears the same title; it is the small one.
    qulonglong visibleWindow()
    {
        const ToolResult found = tool("xdotool", {"search", "--onlyvisible", "--name", "^Korva VPN$"});
        for (const QString& id : found.out.split('\n', Qt::SkipEmptyParts)) {
            if (windowSize(id.toULongLong()).height() >= 200) {
                return id.toULongLong();
            }
        }
        return 0;
    }

    qulonglong anyWindow()
    {
        const ToolResult found = tool("xdotool", {"search", "--name", "^Korva VPN$"});
        const QStringList ids = found.out.split('\n', Qt::SkipEmptyParts);
        return ids.isEmpty() ? 0 : ids.last().toULongLong();
    }

    QSize windowSize(qulonglong id)
    {
        const ToolResult geometry = tool("xdotool", {"getwindowgeometry", QString::number(id)});
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry.out);
        return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
    }

    QString netWmState(qulonglong id) { return tool("xprop", {"-id", QString::number(id), "_NET_WM_STATE"}).out; }

    // The tray icon's centre on the screen: the program's icon window, which trayer's
    // panel (WM_CLASS "panel", "trayer") embeds a few levels down.
    QPoint trayIconCentre()
    {
        const ToolResult trayer = tool("xdotool", {"search", "--class", "trayer"});
        const QRegularExpression line(
            QStringLiteral("^\\s+0x[0-9a-f]+ .*\\(\"korva-vpn\" .*\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"),
            QRegularExpression::MultilineOption);
        for (const QString& id : trayer.out.split('\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = line.match(tool("xwininfo", {"-tree", "-id", id}).out);
            if (m.hasMatch() && m.captured(1).toInt() >= 8 && m.captured(2).toInt() >= 8) {
                return {m.captured(3).toInt() + m.captured(1).toInt() / 2,
                        m.captured(4).toInt() + m.captured(2).toInt() / 2};
            }
        }
        return {};
    }

    // The close button of the window manager's frame, clicked as a person would: the frame
    // is the client window's parent, and openbox's default theme puts the button 11 pixels
    // in from the frame's right edge, 8 below its top.
    void closeWindow(qulonglong id)
    {
        const QRegularExpressionMatch parent =
            QRegularExpression("Parent window id: (0x[0-9a-f]+)")
                .match(tool("xwininfo", {"-children", "-id", QString::number(id)}).out);
        QVERIFY(parent.hasMatch());
        const QString frame = tool("xwininfo", {"-id", parent.captured(1)}).out;
        const auto number = [&frame](const char* label) {
            return QRegularExpression(QString::fromLatin1(label) + ":\\s+(-?\\d+)").match(frame).captured(1).toInt();
        };
        clickAt(QPoint(number("Absolute upper-left X") + number("Width") - 11, number("Absolute upper-left Y") + 8));
    }

    void clickAt(const QPoint& point, int button = 1)
    {
        tool("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y())});
        QTest::qWait(100);
        tool("xdotool", {"click", QString::number(button)});
    }

    Install makeInstall(const QString& name, bool withLibrary, const QList<VpnKeyNew>& keys = {})
    {
        Install install;
        install.root = _dir.filePath(name);
        install.home = install.root + "/home";
        const QString program = install.root + "/program";
        QDir().mkpath(program + "/lib_win");
        QDir().mkpath(install.home + "/Documents");
        install.program = program + "/korva-vpn";
        QFile::copy(QStringLiteral(KORVA_PROGRAM), install.program);
        QFile::setPermissions(install.program, QFile::permissions(QStringLiteral(KORVA_PROGRAM)));
        if (withLibrary) {
            QFile::link(QStringLiteral(KORVA_LIBRARY_FILE), program + "/lib_win/libkorvavpn.so");
        }
        QFile::link(QStringLiteral(KORVA_XRAY_STANDIN), program + "/lib_win/xray");
        QFile::link(QStringLiteral(KORVA_SINGBOX_STANDIN), program + "/lib_win/sing-box");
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

        install.env = displayEnv();
        install.env.insert("HOME", install.home);
        install.env.insert("XDG_CONFIG_HOME", install.home + "/.config");
        install.env.insert("XDG_DATA_HOME", install.home + "/.local/share");
        install.env.insert("XDG_RUNTIME_DIR", install.root + "/run");
        install.env.insert("QT_QPA_PLATFORM", "xcb");
        install.env.insert("PATH", install.root + "/bin:" + install.env.value("PATH"));
        install.env.remove("XDG_DOCUMENTS_DIR");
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

    std::unique_ptr<QProcess> start(const Install& install)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(install.env);
        process->setWorkingDirectory(install.root);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(install.program, {});
        return process;
    }

    static void stop(QProcess& process)
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }

    bool waitForVisibleWindow(qulonglong* id, int limitMs = 15000)
    {
        return QTest::qWaitFor([&] { return (*id = visibleWindow()) != 0; }, limitMs);
    }

    void screenshot(const QString& name)
    {
        tool("import", {"-window", "root", _dir.filePath(name + ".png")});
        const QString keep = qEnvironmentVariable("KORVA_E2E_SCREENSHOTS");
        if (!keep.isEmpty()) {
            QDir().mkpath(keep);
            QFile::remove(keep + "/" + name + ".png");
            QFile::copy(_dir.filePath(name + ".png"), keep + "/" + name + ".png");
        }
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        }
        for (const char* needed : {"openbox", "trayer", "xdotool", "xprop", "xwininfo", "import"}) {
            QVERIFY2(!QStandardPaths::findExecutable(needed).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(needed)));
        }
        QVERIFY(_dir.isValid());

        // Xvfb picks a free display itself and writes its number to file descriptor 3.
        const QString displayFile = _dir.filePath("display");
        auto* xvfb = new QProcess(this);
        xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb->start("sh", {"-c", "exec Xvfb -displayfd 3 -screen 0 1024x900x24 -nolisten tcp 3>\"$0\"", displayFile});
        _session.append(xvfb);
        QVERIFY(xvfb->waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&] { return !launchtest::readFile(displayFile).trimmed().isEmpty(); }, 10000));
        _display = ":" + QString::fromUtf8(launchtest::readFile(displayFile).trimmed());

        QVERIFY(startSessionProgram("openbox", {"--sm-disable"}));
        QVERIFY(QTest::qWaitFor([&] { return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).out.contains("window id"); },
                                10000));
        QVERIFY(startSessionProgram("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                               "120", "--height", "32", "--SetDockType", "true", "--transparent",
                                               "false", "--tint", "0x808080"}));
        QVERIFY(QTest::qWaitFor([&] { return !tool("xdotool", {"search", "--classname", "trayer"}).out.isEmpty(); },
                                10000));
    }

    void cleanupTestCase()
    {
        for (auto it = _session.rbegin(); it != _session.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000)) {
                (*it)->kill();
                (*it)->waitForFinished();
            }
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
        QTRY_COMPARE_WITH_TIMEOUT(windowSize(id), QSize(393, 752), 5000);
        QTest::qWait(500);
        screenshot("e2e-window");

        // Tray icon present (trayer embeds it).
        QPoint tray;
        QVERIFY2(QTest::qWaitFor([&] { return !(tray = trayIconCentre()).isNull(); }, 10000), "no tray icon");

        // Connect through the card's button so that the cores run.
        // xwininfo gives the client area's place on the screen (xdotool's is the frame's).
        const ToolResult position = tool("xwininfo", {"-id", QString::number(id)});
        const QRegularExpressionMatch at =
            QRegularExpression("Absolute upper-left X:\\s+(-?\\d+)\\s+Absolute upper-left Y:\\s+(-?\\d+)")
                .match(position.out);
        QVERIFY(at.hasMatch());
        const QPoint origin(at.captured(1).toInt(), at.captured(2).toInt());
        // The first card starts 15 below the 76-pixel header; its connect button lies under
        // the card's title bar and status line.
        clickAt(origin + QPoint(196, 76 + 15 + 3 + 36 + 12 + 18 + 12 + 20));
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
        screenshot("e2e-connected");
        QVERIFY2(connected, "the connect button did not start xray and sing-box");

        // Close: hidden, out of the taskbar, still running.
        closeWindow(id);
        QTRY_COMPARE_WITH_TIMEOUT(visibleWindow(), 0ull, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(netWmState(id).contains("_NET_WM_STATE_SKIP_TASKBAR"), 5000);
        QTest::qWait(300);
        QCOMPARE(program->state(), QProcess::Running);
        screenshot("e2e-closed");

        // The tray icon brings it back, into the taskbar.
        clickAt(trayIconCentre());
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindow() == id, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!netWmState(id).contains("_NET_WM_STATE_SKIP_TASKBAR"), 5000);

        // A second start while the window is hidden raises the first window and ends.
        closeWindow(id);
        QTRY_COMPARE_WITH_TIMEOUT(visibleWindow(), 0ull, 5000);
        std::unique_ptr<QProcess> second = start(install);
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindow() == id, 5000);
        QCOMPARE(program->state(), QProcess::Running);

        // "Quit" from the tray menu: right click, first item.
        clickAt(trayIconCentre(), 3);
        QTest::qWait(500);
        screenshot("e2e-tray-menu");
        QElapsedTimer quitTimer;
        tool("xdotool", {"key", "Down"});
        quitTimer.start();
        tool("xdotool", {"key", "Return"});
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

    // Without the helper library: two "Truncate … error: …." lines, and the window opens.
    void missingHelperLibrary()
    {
        const Install install = makeInstall("nolib", false);
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        qulonglong id = 0;
        QVERIFY2(waitForVisibleWindow(&id), "the window never mapped");
        QTest::qWait(500);
        screenshot("e2e-no-library");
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
