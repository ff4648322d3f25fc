// The Windows build (KorvaVPN.exe, cross-compiled) under Wine on an X session of its own with
// openbox and trayer, against the Linux demo service. Every step goes through the window from
// outside, as the Linux end-to-end suites do; what Windows keeps is read back with Wine's own
// tools (the proxy setting in the registry with `wine reg query`), the cores are found in the
// process table. KORVA_WINDOWS_INSTALL names the installed build (scripts/windows-test sets
// it); without it the suite is skipped. What Wine cannot judge is printed as NOT JUDGED with
// Wine's answer, never counted as passed.

#include <csignal>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "launch_support.h"
#include "screen_probes.h"
#include "x_session.h"

using nlohmann::ordered_json;
using e2e::anyPixel;
using e2e::isGreen;
using e2e::isPanelGrey;
using e2e::isRed;
using e2e::WebPage;
using launchtest::readFile;
using launchtest::writeFile;

namespace {

// Places in the 393 x 752 window, in its own coordinates (as in the Linux demo suite).
const QPoint settingsButton(302, 40);
const QPoint emptyStateEnterKeyButton(221, 573);
const QPoint firstCardBody(368, 158);
const QPoint firstCardStatus(36, 149);
const QPoint firstCardButton(196, 188);
const QPoint settingsProxyMode(40, 333);
const QPoint screenCloseButton(362, 55);
const QPoint editorPasteButton(326, 410);
const QRect editorValidityIcon(345, 398, 32, 24);
const QPoint editorSaveButton(196, 475);
const QPoint editorSaveButtonFace(120, 475);
const QPoint alienKeyContinue(196, 536);
const QRect firewallErrorIcon(150, 296, 30, 30);  // the error dialog's icon in its title bar
const QPoint firewallErrorOk(196, 427);            // and its button
const QPoint updateBanner(196, 647);

const QString internetSettings =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// The proxy a user had before connecting, which disconnecting must give back.
const QString userProxy = QStringLiteral("proxy.corp.example:3128");

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + file.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        if (!QFile::copy(file, target)) {
            return false;
        }
    }
    return true;
}

// The Windows name of a Linux path, through the Z: drive that Wine maps to /.
QString windowsPath(const QString& path)
{
    return QStringLiteral("Z:") + QString(path).replace('/', '\\');
}

// The ProductVersion string of a Windows program's version resource, or empty: the UTF-16
// value that follows the key in its VS_VERSIONINFO block.
QString productVersion(const QByteArray& program)
{
    const QString key = QStringLiteral("ProductVersion");
    const QByteArray needle(reinterpret_cast<const char*>(key.utf16()), key.size() * 2 + 2);
    qsizetype at = program.indexOf(needle);
    if (at < 0 || at % 2 != 0) {
        return QString();
    }
    at += needle.size();
    while (at + 1 < program.size() && program[at] == 0 && program[at + 1] == 0) {
        at += 2;  // the padding to a 32-bit boundary
    }
    QString value;
    for (; at + 1 < program.size() && (program[at] != 0 || program[at + 1] != 0); at += 2) {
        value += QChar(char16_t(quint8(program[at]) | quint8(program[at + 1]) << 8));
    }
    return value;
}

}  // namespace

class TestE2eWindows : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    e2e::XSession* _x = nullptr;
    QString _install;  // the installed Windows build
    QString _wine;
    QString _prefix;   // the Wine prefix of this run
    QString _program;  // the program folder inside the prefix
    std::unique_ptr<QProcess> _service;
    QString _serviceFolder;
    ordered_json _deployment;  // what the demo service wrote
    WebPage _page;

    // The program's log of this run (in the Wine user's Documents).
    QString programLog() const
    {
        QString log;
        QDirIterator logs(_dir.filePath("home"), {"korvavpn.log"}, QDir::Files,
                          QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (logs.hasNext()) {
            log += QString::fromUtf8(readFile(logs.next()));
        }
        QDirIterator inPrefix(_prefix + "/drive_c/users", {"korvavpn.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (inPrefix.hasNext()) {
            log += QString::fromUtf8(readFile(inPrefix.next()));
        }
        return log;
    }

    // Puts the demo's CA into the Wine prefix's root store. The program hands it to Qt's
    // Schannel backend as its own CA list, which Qt passes to the chain engine as its exclusive
    // root store; Wine's chain engine ignores that store ("The issuer certificate could not be
    // found"), so under Wine the CA must be a trusted root of the prefix itself.
    void trustDemoCa()
    {
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(
            QString::fromStdString(_deployment["extraCaCertificates"].get<std::string>()), QSsl::Pem);
        QVERIFY(!ca.isEmpty());
        const QByteArray der = ca.first().toDer();
        // A registry-stored certificate: its serialized form (property 32, the encoded
        // certificate) under its SHA-1 thumbprint.
        QByteArray blob;
        for (const quint32 word : {32u, 1u, quint32(der.size())}) {
            for (int byte = 0; byte < 4; ++byte) {
                blob += char((word >> (8 * byte)) & 0xff);
            }
        }
        blob += der;
        QString hex;
        for (const char byte : blob) {
            hex += QStringLiteral("%1,").arg(quint8(byte), 2, 16, QLatin1Char('0'));
        }
        hex.chop(1);
        const QString thumbprint = QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper());
        const QString reg = _dir.filePath("demo-ca.reg");
        QVERIFY(writeFile(reg, QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n"
                                              "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\"
                                              "Certificates\\%1]\r\n\"Blob\"=hex:%2\r\n")
                                   .arg(thumbprint, hex)
                                   .toLatin1()));
        QCOMPARE(wine({"regedit", "/S", windowsPath(reg)}).exitCode, 0);
    }

    // The installed build in FOLDER, where an installer puts it, with the demo's deployment
    // and its CA beside it (a Linux path means nothing to the Windows program).
    void placeProgram(const QString& folder)
    {
        QVERIFY(copyTree(_install, folder));
        QVERIFY(QFile::copy(QString::fromStdString(_deployment["extraCaCertificates"].get<std::string>()),
                            folder + "/demo-ca.pem"));
        ordered_json deployment = _deployment;
        deployment["extraCaCertificates"] = "demo-ca.pem";
        deployment["connectionTickSeconds"] = 1;
        QVERIFY(writeFile(folder + "/deployment.json", QByteArray::fromStdString(deployment.dump(2))));
    }

    QProcessEnvironment wineEnvironment() const
    {
        QProcessEnvironment env = _x->environment();
        env.insert("WINEPREFIX", _prefix);
        // Wine links the profile's Documents (where the program's log goes) into the home
        // folder: one of this run's own.
        env.insert("HOME", _dir.filePath("home"));
        env.insert("WINEDEBUG", "-all");
        // No Mono or Gecko installer prompts: the program needs neither.
        env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
        env.insert("KORVA_STANDIN_SCENARIO", windowsPath(_dir.filePath("scenario.json")));
        // WinINet takes a proxy from these before the registry's.
        env.remove("http_proxy");
        env.remove("https_proxy");
        return env;
    }

    e2e::ToolResult wine(const QStringList& args, int limitMs = 60000) const
    {
        QProcess process;
        process.setProcessEnvironment(wineEnvironment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(_wine, args);
        e2e::ToolResult result;
        if (process.waitForFinished(limitMs)) {
            result.exitCode = process.exitCode();
        } else {
            process.kill();
            process.waitForFinished();
        }
        result.out = QString::fromUtf8(process.readAll()).remove('\r');
        return result;
    }

    // A value of the user's Internet Settings as `wine reg query` prints it, or empty.
    QString internetSetting(const QString& name) const
    {
        const e2e::ToolResult result = wine({"reg", "query", internetSettings, "/v", name});
        const QRegularExpressionMatch m =
            QRegularExpression("^\\s*" + QRegularExpression::escape(name) + "\\s+REG_\\w+\\s+(.*)$",
                               QRegularExpression::MultilineOption)
                .match(result.out);
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    }

    void setUserProxy()
    {
        QCOMPARE(wine({"reg", "add", internetSettings, "/v", "ProxyServer", "/t", "REG_SZ", "/d", userProxy, "/f"})
                     .exitCode,
                 0);
        QCOMPARE(wine({"reg", "add", internetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"})
                     .exitCode,
                 0);
    }

    std::unique_ptr<QProcess> start(const QString& folder = QString())
    {
        const QString program = folder.isEmpty() ? _program : folder;
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(wineEnvironment());
        process->setWorkingDirectory(program);
        process->setStandardOutputFile(_dir.filePath("client.out"), QIODevice::Append);
        process->setStandardErrorFile(_dir.filePath("client.err"), QIODevice::Append);
        process->start(_wine, {program + "/KorvaVPN.exe"});
        return process;
    }

    static void stop(QProcess& program)
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    qulonglong waitForWindow(int limitMs = 60000)
    {
        qulonglong id = 0;
        if (QTest::qWaitFor([&] { return (id = _x->visibleWindow("Korva VPN")) != 0; }, limitMs)) {
            _x->tool("xdotool", {"windowactivate", "--sync", QString::number(id)});
            QTest::qWait(1500);  // the first frame and the first notifications
            dismissFirewallError(id);
        }
        return id;
    }

    // The main page renews the cores' firewall rules once per run; Wine has no firewall
    // service, so the program shows each failure (sing-box's rule, then xray's) in an error
    // dialog, which is closed here.
    void dismissFirewallError(qulonglong window)
    {
        const auto shown = [&] { return anyPixel(_x->grab(window), firewallErrorIcon, isRed); };
        for (int dialogs = 0; dialogs < 4 && QTest::qWaitFor(shown, dialogs == 0 ? 8000 : 2000); ++dialogs) {
            static bool reported = false;
            if (!reported) {
                reported = true;
                _x->windowShot(window, "windows-firewall-error");
                notJudged("Windows Firewall rules for xray.exe and sing-box.exe (INetFwPolicy2); the program "
                          "shows the failure in its error dialog",
                          QStringLiteral("Error checking firewall rule: 0x80004001 Not implemented."));
            }
            _x->clickIn(window, firewallErrorOk);
            QTest::qWait(1000);
        }
        QVERIFY2(!shown(), "the firewall error dialogs did not close");
    }

    QRgb pixel(qulonglong id, const QPoint& at) const
    {
        const QImage image = _x->grab(id);
        return image.isNull() ? 0 : image.pixel(at);
    }

    bool waitForPixel(qulonglong id, const QPoint& at, bool (*test)(QRgb), int limitMs = 15000)
    {
        if (QTest::qWaitFor([&] { return test(pixel(id, at)); }, limitMs)) {
            return true;
        }
        static int failures = 0;
        _x->screenshot(QStringLiteral("windows-failed-%1").arg(++failures));
        qWarning() << "pixel" << at << "of window" << id << "is" << Qt::hex << pixel(id, at);
        return false;
    }

    // The Windows processes of this run's prefix named NAME (xray.exe, sing-box.exe), from
    // /proc: Wine names each process after its program and hands it the prefix.
    QList<qint64> windowsProcesses(const QString& name) const
    {
        QList<qint64> found;
        const QByteArray marker = "WINEPREFIX=" + _prefix.toLocal8Bit() + '\0';
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            if (!isPid) {
                continue;
            }
            const QByteArray comm = readFile("/proc/" + entry + "/comm").trimmed();
            if (!QString::fromLocal8Bit(comm).startsWith(name, Qt::CaseInsensitive)) {
                continue;
            }
            if (readFile("/proc/" + entry + "/environ").contains(marker)) {
                found.append(pid);
            }
        }
        return found;
    }

    QList<qint64> cores() const { return windowsProcesses("xray.exe") + windowsProcesses("sing-box.exe"); }

    QByteArray fetchThrough(const QString& proxy, QString* error)
    {
        const QStringList parts = proxy.split(':');
        if (parts.size() != 2 || parts[1].toInt() <= 0) {
            *error = "not a host:port proxy: " + proxy;
            return {};
        }
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, parts[0], quint16(parts[1].toInt())));
        QNetworkReply* reply =
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/page").arg(_page.port()))));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000)) {
            *error = "no answer through the proxy";
            return {};
        }
        *error = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }

    static void notJudged(const char* what, const QString& wineAnswer)
    {
        qInfo("NOT JUDGED: %s (Wine: %s)", what, qPrintable(wineAnswer.simplified()));
    }

    static QString answerOf(const e2e::ToolResult& result)
    {
        return result.out.trimmed().isEmpty() ? QStringLiteral("exit code %1, nothing printed").arg(result.exitCode)
                                              : result.out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _install = qEnvironmentVariable("KORVA_WINDOWS_INSTALL");
        if (_install.isEmpty() || !QFileInfo::exists(_install + "/KorvaVPN.exe")) {
            QSKIP("no Windows build: scripts/windows-test builds one and sets KORVA_WINDOWS_INSTALL");
        }
        _wine = QStandardPaths::findExecutable("wine");
        QVERIFY2(!_wine.isEmpty(), "Wine is not installed (scripts/setup installs it)");
        const QStringList missing = e2e::XSession::missingTools(false);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ") + " missing; scripts/setup installs them"));
        _x = new e2e::XSession(_dir.filePath("session"), this);
        const QString error = _x->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(_page.listen());

        // A Wine prefix of this run, and the build where an installer puts it.
        QVERIFY(QDir().mkpath(_dir.filePath("home")));
        _prefix = _dir.filePath("wineprefix");
        const e2e::ToolResult boot = wine({"wineboot", "--init"}, 180000);
        QVERIFY2(boot.exitCode == 0, qPrintable(boot.out));
        _program = _prefix + "/drive_c/Program Files/Korva VPN";

        // The demo service, as scripts/run starts it; the later build's installer is the update
        // it offers.
        const QString folder = _dir.filePath("service");
        const QString deploymentPath = _dir.filePath("deployment.json");
        QStringList serviceArguments{"--folder", folder, "--deployment", deploymentPath};
        const QString update = qEnvironmentVariable("KORVA_WINDOWS_UPDATE_INSTALLER");
        if (!update.isEmpty()) {
            serviceArguments << "--installer" << update;
        }
        _service = std::make_unique<QProcess>();
        _service->setProcessChannelMode(QProcess::MergedChannels);
        _service->start(QStringLiteral(KORVA_DEMO_SERVICE), serviceArguments);
        QVERIFY(_service->waitForStarted(5000));
        QByteArray printed;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         printed += _service->readAll();
                         return printed.contains("ready") || _service->state() == QProcess::NotRunning;
                     },
                     60000),
                 printed.constData());
        QVERIFY2(printed.contains("ready"), printed.constData());
        _serviceFolder = folder;
        _deployment = ordered_json::parse(readFile(deploymentPath).toStdString());
        placeProgram(_program);
        trustDemoCa();

        // The xray stand-in forwards its inbound to loopback destinations.
        const ordered_json scenario = {{"xray", {{"demo", {{"loopbackOnly", true}, {"periodMs", 2000}}}}}};
        QVERIFY(writeFile(_dir.filePath("scenario.json"), QByteArray::fromStdString(scenario.dump())));
    }

    void cleanupTestCase()
    {
        if (!_prefix.isEmpty()) {
            wine({"wineserver", "-k"}, 10000);
        }
        if (_service) {
            _service->kill();
            _service->waitForFinished(5000);
        }
        if (_x) {
            _x->stop();
        }
        const QString console = QString::fromUtf8(readFile(_dir.filePath("client.err")));
        if (!console.isEmpty()) {
            qInfo("the program's standard error:\n%s", qPrintable(console.right(4000)));
        }
    }

    // The window maps at 393 x 752 titled "Korva VPN", and the tray icon docks in trayer.
    void windowAndTrayIcon()
    {
        std::unique_ptr<QProcess> program = start();
        QVERIFY(program->waitForStarted(10000));
        const qulonglong window = waitForWindow();
        _x->screenshot("windows-start");
        QVERIFY2(window, "the window never mapped");
        QCOMPARE(_x->windowSize(window), QSize(393, 752));
        _x->windowShot(window, "windows-main-empty");
        QPoint tray;
        QVERIFY2(QTest::qWaitFor([&] { return !(tray = _x->trayIconCentre("[^\"]*\\.exe")).isNull(); }, 15000),
                 "no tray icon in trayer");

        // "Quit" from the tray menu ends the program with 0.
        // Wine's popup menu takes keys only once it has mapped, which is sometimes slower than
        // a second: a menu that missed them is opened again (the program ends within a
        // second or so of "Quit").
        bool ended = false;
        for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
            _x->clickAt(tray, 3);
            QTest::qWait(1500);
            _x->screenshot(QStringLiteral("windows-tray-menu-%1").arg(attempt));
            _x->tool("xdotool", {"key", "Down"});
            _x->tool("xdotool", {"key", "Return"});
            ended = program->waitForFinished(8000);
            if (!ended) {
                _x->tool("xdotool", {"key", "Escape"});
            }
        }
        QVERIFY2(ended, "Quit did not end the program");
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
    }

    // A pasted link becomes a card; proxy mode sets the proxy in Windows' Internet Settings
    // and a page comes through it; disconnecting gives back the user's own proxy; kill -9 of
    // the program leaves no core running, and the next start gives the proxy back too.
    void proxyModeConnection()
    {
        setUserProxy();
        std::unique_ptr<QProcess> program = start();
        QVERIFY(program->waitForStarted(10000));
        qulonglong window = waitForWindow();
        QVERIFY2(window, "the window never mapped");

        const QString link = QStringLiteral(
            "vless://0d3e0000-0000-4000-8000-000000000099@wine-nl.demo.korva.example:443?security=reality"
            "&sni=www.sni.demo.korva.example&pbk=a29ydmEtZGVtby1yZWFsaXR5LXB1YmxpYy1rZXktMzI&sid=00000063"
            "&fp=chrome&type=tcp&flow=xtls-rprx-vision#Wine%20Netherlands");
        QVERIFY(_x->setClipboard(link));
        _x->clickIn(window, emptyStateEnterKeyButton);
        QVERIFY2(waitForPixel(window, editorSaveButtonFace, isPanelGrey), "no key editor");
        _x->clickIn(window, editorPasteButton);
        QVERIFY2(QTest::qWaitFor([&] { return anyPixel(_x->grab(window), editorValidityIcon, isGreen); }, 10000),
                 "the validity icon did not turn green");
        _x->clickIn(window, editorSaveButton);
        QTest::qWait(1000);
        _x->clickIn(window, alienKeyContinue);
        QVERIFY2(waitForPixel(window, firstCardBody, isPanelGrey), "no card for the pasted key");
        _x->windowShot(window, "windows-main-key");

        _x->clickIn(window, settingsButton);
        QVERIFY2(waitForPixel(window, settingsProxyMode + QPoint(260, 0), isPanelGrey), "no settings screen");
        _x->clickIn(window, settingsProxyMode);
        QTest::qWait(500);
        _x->clickIn(window, screenCloseButton);
        QVERIFY(waitForPixel(window, firstCardBody, isPanelGrey));

        _x->clickIn(window, firstCardButton);
        QVERIFY2(waitForPixel(window, firstCardStatus, isGreen, 30000), "the card never turned green");
        _x->windowShot(window, "windows-main-connected");
        QTRY_VERIFY_WITH_TIMEOUT(internetSetting("ProxyServer").startsWith("127.0.0.1:"), 10000);
        QCOMPARE(internetSetting("ProxyEnable"), QString("0x1"));
        QCOMPARE(windowsProcesses("xray.exe").size(), 1);
        QString error;
        const QByteArray page = fetchThrough(internetSetting("ProxyServer"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(page, WebPage::body);

        // Disconnect: the user's proxy is back as it was.
        _x->clickIn(window, firstCardButton);
        QVERIFY2(waitForPixel(window, firstCardStatus, isRed, 20000), "the card never turned red");
        QTRY_COMPARE_WITH_TIMEOUT(internetSetting("ProxyServer"), userProxy, 10000);
        QCOMPARE(internetSetting("ProxyEnable"), QString("0x1"));
        QTRY_VERIFY_WITH_TIMEOUT(cores().isEmpty(), 10000);

        // Connected again, then killed: the job object takes the core with the program.
        _x->clickIn(window, firstCardButton);
        QVERIFY2(waitForPixel(window, firstCardStatus, isGreen, 30000), "the card never turned green again");
        QTRY_VERIFY_WITH_TIMEOUT(!cores().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(internetSetting("ProxyServer").startsWith("127.0.0.1:"), 10000);
        ::kill(pid_t(program->processId()), SIGKILL);
        QVERIFY(program->waitForFinished(10000));
        QTRY_VERIFY2_WITH_TIMEOUT(cores().isEmpty(), "a core outlived the killed program", 10000);

        // The next start puts the user's proxy back.
        program = start();
        QVERIFY(program->waitForStarted(10000));
        window = waitForWindow();
        QVERIFY(window);
        QTRY_COMPARE_WITH_TIMEOUT(internetSetting("ProxyServer"), userProxy, 15000);
        QCOMPARE(internetSetting("ProxyEnable"), QString("0x1"));
        stop(*program);
    }

    // The signed installer, silently (as the self-update runs it): the program lands under
    // Program Files with its Start-menu entry and uninstall record, and starts; the silent
    // uninstaller ends it and removes all of it. In a Wine prefix of its own.
    void installerInstallsStartsAndUninstalls()
    {
        const QString installer = qEnvironmentVariable("KORVA_WINDOWS_INSTALLER");
        if (installer.isEmpty() || !QFileInfo::exists(installer)) {
            QSKIP("no installer: scripts/windows-test makes one and sets KORVA_WINDOWS_INSTALLER");
        }
        const QString mainPrefix = _prefix;
        _prefix = _dir.filePath("wineprefix-installer");
        const auto restore = qScopeGuard([&] {
            wine({"wineserver", "-k"}, 10000);
            _prefix = mainPrefix;
        });
        QCOMPARE(wine({"wineboot", "--init"}, 180000).exitCode, 0);

        const e2e::ToolResult install = wine({installer, "/S"}, 120000);
        QVERIFY2(install.exitCode == 0, qPrintable(install.out));
        const QString folder = _prefix + "/drive_c/Program Files/Korva VPN";
        for (const char* file : {"KorvaVPN.exe", "korva_xray_rpc.dll", "lib_win/korvavpn.dll",
                                 "platforms/qwindows.dll", "uninstall.exe"}) {
            QVERIFY2(QFileInfo::exists(folder + "/" + file), file);
        }
        const QString menu = _prefix + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korva VPN.lnk";
        QVERIFY(QFileInfo::exists(menu));
        const QString uninstallKey =
            QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaVPN");
        const e2e::ToolResult record = wine({"reg", "query", uninstallKey});
        QVERIFY2(record.out.contains("C:\\Program Files\\Korva VPN\\uninstall.exe"), qPrintable(record.out));
        QTRY_VERIFY2_WITH_TIMEOUT(!windowsProcesses("KorvaVPN.exe").isEmpty(), "the program did not start", 20000);
        const qulonglong window = waitForWindow();
        QVERIFY2(window, "the installed program showed no window");
        _x->windowShot(window, "windows-installed");

        const e2e::ToolResult uninstall = wine({"C:\\Program Files\\Korva VPN\\uninstall.exe", "/S"}, 60000);
        QCOMPARE(uninstall.exitCode, 0);
        // The uninstaller runs from a copy of itself and returns at once.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 30000);
        QVERIFY(windowsProcesses("KorvaVPN.exe").isEmpty());
        QVERIFY(!QFileInfo::exists(menu));
        QCOMPARE(wine({"reg", "query", uninstallKey}).exitCode == 0, false);
    }

    // Self-update: the demo offers a later build's installer (scripts/windows-test builds one
    // reporting KORVA_WINDOWS_UPDATE_VERSION). The banner opens the update dialog; the
    // installer comes from the reserve server, WinVerifyTrust passes its signature, it runs
    // silently, ends the running program, installs the later build and starts it. In a Wine
    // prefix of its own with the build placed where an installer puts it.
    void selfUpdateToLaterBuild()
    {
        const QString version = qEnvironmentVariable("KORVA_WINDOWS_UPDATE_VERSION");
        if (qEnvironmentVariable("KORVA_WINDOWS_UPDATE_INSTALLER").isEmpty() || version.isEmpty()) {
            QSKIP("no later build: scripts/windows-test makes one and sets KORVA_WINDOWS_UPDATE_INSTALLER");
        }
        const QString mainPrefix = _prefix;
        _prefix = _dir.filePath("wineprefix-update");
        QVERIFY(writeFile(_serviceFolder + "/version-mode", "optional\n"));
        const auto restore = qScopeGuard([&] {
            wine({"wineserver", "-k"}, 10000);
            _prefix = mainPrefix;
            writeFile(_serviceFolder + "/version-mode", "none\n");
        });
        QCOMPARE(wine({"wineboot", "--init"}, 180000).exitCode, 0);
        const QString folder = _prefix + "/drive_c/Program Files/Korva VPN";
        placeProgram(folder);
        trustDemoCa();
        const QString before = productVersion(readFile(folder + "/KorvaVPN.exe"));
        QVERIFY2(!before.isEmpty() && before != version, qPrintable(before));

        std::unique_ptr<QProcess> program = start(folder);
        QVERIFY(program->waitForStarted(10000));
        const qulonglong window = waitForWindow();
        QVERIFY2(window, "the window never mapped");
        QVERIFY2(waitForPixel(window, updateBanner + QPoint(120, 0), isGreen, 30000), "no update banner");
        _x->windowShot(window, "windows-update-banner");
        const QList<qint64> running = windowsProcesses("KorvaVPN.exe");
        QCOMPARE(running.size(), 1);

        _x->clickIn(window, updateBanner);
        QTest::qWait(1500);
        _x->windowShot(window, "windows-update-dialog");
        // The installer ends the running program before it copies the files.
        const bool ended = program->waitForFinished(120000);
        _x->screenshot("windows-update-end");
        QVERIFY2(ended, qPrintable(programLog()));
        const QString log = programLog();
        QVERIFY2(log.contains("Download update from main"), qPrintable(log));
        QVERIFY2(!log.contains("signature"), qPrintable(log));

        // The later build is installed and started by the installer.
        const QString uninstallKey =
            QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvaVPN");
        QTRY_VERIFY_WITH_TIMEOUT(wine({"reg", "query", uninstallKey, "/v", "DisplayVersion"}).out.contains(version),
                                 60000);
        QCOMPARE(productVersion(readFile(folder + "/KorvaVPN.exe")), version);
        QTRY_VERIFY2_WITH_TIMEOUT(!windowsProcesses("KorvaVPN.exe").isEmpty(), "the later build did not start",
                                  30000);
        QVERIFY(windowsProcesses("KorvaVPN.exe") != running);
        const qulonglong updated = waitForWindow();
        QVERIFY2(updated, "the later build showed no window");
        _x->windowShot(updated, "windows-updated");
        QVERIFY(QFileInfo::exists(folder + "/deployment.json"));  // what the program keeps beside itself stays
    }

    // What Wine does not do as Windows does, said as such.
    void notJudgedUnderWine()
    {
        notJudged("Windows Firewall rules for xray.exe and sing-box.exe (INetFwPolicy2): netsh",
                  answerOf(wine({"netsh", "advfirewall", "show", "currentprofile"})));
        notJudged("the TUN adapter of VPN mode (Wine has no network adapter drivers)",
                  answerOf(wine({"powershell", "-Command", "Get-PnpDevice"})));
        notJudged("Authenticode trust of the installer's signature: Wine's WinVerifyTrust accepts a file whose "
                  "certificate chain ends at a root that no certificate store holds; it does check the file's "
                  "digest and refuses an unsigned file and an ECDSA signature",
                  QStringLiteral("0x00000000 for an RSA signature under an untrusted root, 0x80096010 after one "
                                 "changed byte, 0x800b0100 unsigned, 0x80096004 for ECDSA (measured with Wine 8.0 "
                                 "when this suite was written)"));
    }
};

QTEST_GUILESS_MAIN(TestE2eWindows)
#include "tst_e2e_windows.moc"
