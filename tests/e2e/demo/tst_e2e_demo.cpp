// The real program against the demo service, on an X session of its own with openbox,
// trayer and a D-Bus session bus with dconf (so the desktop proxy is GNOME's real setting,
// read back with gsettings). Every step goes through the window from outside the process:
// xdotool clicks, xclip owns the clipboard, screenshots are probed for what the window shows;
// the peers' side is checked in what they recorded (the xray stand-in's control API calls,
// the log file, the test's own web server behind the proxy).

#include <csignal>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "launch_support.h"
#include "program_install.h"
#include "screen_probes.h"
#include "x_session.h"

using nlohmann::ordered_json;
using e2e::anyPixel;
using e2e::isGreen;
using e2e::isPanelGrey;
using e2e::isRed;
using e2e::WebPage;

namespace {

// Places in the 393 x 752 window, in its own coordinates.
const QPoint settingsButton(302, 40);
const QPoint addKeyButton(357, 40);
const QPoint emptyStateQrButton(57, 573);
const QPoint emptyStateEnterKeyButton(221, 573);
const QPoint emptyStatePanel(24, 600);  // the empty state's left margin
const QPoint firstCardBody(368, 158);
const QPoint firstCardStatus(36, 149);
const QPoint firstCardButton(196, 188);
const QPoint firstCardLocationButton(324, 111);
const QRect firstCardStatusLine(30, 140, 330, 20);
const QPoint overlayProbe(200, 500);
const QPoint settingsProxyMode(40, 333);
const QPoint screenCloseButton(362, 55);
const QPoint editorPasteButton(326, 410);
const QRect editorValidityIcon(345, 398, 32, 24);
const QPoint editorSaveButton(196, 475);
const QPoint editorSaveButtonFace(120, 475);
const QPoint alienKeyContinue(196, 536);
const QPoint chooserAutoRow(150, 185);
const QPoint chooserThirdRow(150, 344);
const QPoint chooserLatencyBars(300, 238);
const QPoint dialogTitleBar(200, 60);
const QPoint chooserSearchBox(150, 118);
const QPoint updateBanner(196, 647);
const QPoint updateDialogFirstCell(50, 380);
const QRect errorDialogIcon(150, 290, 30, 22);
const QPoint errorDialogOk(196, 437);
const QPoint aboutTabButton(290, 697);
const QPoint cardSettingsButton(356, 111);
const QPoint cardMaskHelpButton(357, 238);
const QPoint infoDialogClose(352, 317);
const QPoint editorDeleteButton(74, 475);
const QPoint deleteDialogNo(196, 441);
const QPoint chooserSortButton(334, 118);

bool isBackgroundBlue(QRgb c)
{
    return qBlue(c) > 140 && qRed(c) < 40 && qGreen(c) < 110;
}
bool isWhite(QRgb c)
{
    return qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240;
}
bool isTitleBlue(QRgb c)
{
    return qBlue(c) > 100 && qRed(c) < 30 && qGreen(c) < 30;
}
// The connection overlay darkens the page underneath.
bool isDimmed(QRgb c)
{
    return qBlue(c) < 110 && qRed(c) < 30;
}

}  // namespace

class TestE2eDemo : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    e2e::XSession* _x = nullptr;
    std::unique_ptr<QProcess> _service;
    QString _serviceFolder;
    QByteArray _deployment;  // the demo's deployment.json with a one-second tick
    qint64 _installerSize = 0;  // what the demo's update servers serve
    QString _subscriptionUrl;   // the demo key's subscription, through the mirrors
    WebPage _page;

    // One installation with a profile of its own, and where its program's traces land.
    struct Install : e2e::Install {
        QString settingsFile;
        QString logFile;
        QString deadFile;
        QString recordFile;
    };
    Install _connected;                  // the installation the connection flows use
    std::unique_ptr<QProcess> _program;  // its running program
    qulonglong _window = 0;

    Install makeInstall(const QString& name)
    {
        Install install;
        static_cast<e2e::Install&>(install) = e2e::makeInstall(_dir.filePath(name), _x->environment());
        const QString program = e2e::programFolder(install);
        launchtest::writeFile(program + "/deployment.json", _deployment);

        install.settingsFile = install.home + "/.local/share/KorvaVPN/korva_preferences.json";
        install.logFile = install.home + "/Documents/korvavpn.log";
        install.deadFile = install.root + "/dead-servers";
        install.recordFile = install.root + "/control-calls.jsonl";
        launchtest::writeFile(install.deadFile, "");
        // The xray stand-in forwards its inbounds to loopback destinations, reports moving
        // latencies (servers named in dead-servers fail) and records its control API calls.
        const ordered_json scenario = {
            {"xray",
             {{"demo", {{"loopbackOnly", true}, {"deadFile", install.deadFile.toStdString()}, {"periodMs", 2000}}},
              {"control", {{"recordFile", install.recordFile.toStdString()}}}}}};
        launchtest::writeFile(install.root + "/scenario.json", QByteArray::fromStdString(scenario.dump()));
        // scripts/screenshots runs these flows once per language.
        const QString language = qEnvironmentVariable("KORVA_E2E_LANGUAGE");
        if (!language.isEmpty()) {
            QDir().mkpath(QFileInfo(install.settingsFile).path());
            const ordered_json settings = {{"korva-locale", language.toStdString()}};
            launchtest::writeFile(install.settingsFile, QByteArray::fromStdString(settings.dump()));
        }

        install.env.insert("KORVA_STANDIN_SCENARIO", install.root + "/scenario.json");
        return install;
    }

    static std::unique_ptr<QProcess> start(const Install& install)
    {
        return e2e::startProgram(install, e2e::Output::Files);
    }

    static void stop(QProcess& process) { e2e::stopProgram(process); }

    qulonglong waitForWindow(const QProcess& program)
    {
        qulonglong id = 0;
        if (QTest::qWaitFor([&] { return (id = _x->visibleWindow("Korva VPN", program.processId())) != 0; },
                            20000)) {
            // Openbox may keep a new window under an older one: bring it up, as a click would.
            _x->tool("xdotool", {"windowactivate", "--sync", QString::number(id)});
            QTest::qWait(700);  // the first frame and the first notifications
        }
        return id;
    }

    QRgb pixel(qulonglong id, const QPoint& at) const
    {
        const QImage image = _x->grab(id);
        return image.isNull() ? 0 : image.pixel(at);
    }

    // Waits until the pixel at AT of window ID passes TEST.
    // On failure the screen is kept as failed-N.png.
    bool waitForPixel(qulonglong id, const QPoint& at, bool (*test)(QRgb), int limitMs = 10000)
    {
        if (QTest::qWaitFor([&] { return test(pixel(id, at)); }, limitMs)) {
            return true;
        }
        static int failures = 0;
        _x->screenshot(QStringLiteral("failed-%1").arg(++failures));
        const QImage image = _x->grab(id);
        image.save(_dir.filePath(QStringLiteral("failed-%1-window.png").arg(failures)));
        qWarning() << "pixel" << at << "of window" << id << "is" << Qt::hex
                   << (image.isNull() ? 0u : image.pixel(at)) << "in an image of" << image.size();
        return false;
    }

    QString gsettings(const QString& schema, const QString& key) const
    {
        return _x->tool("gsettings", {"get", schema, key}).out;
    }

    // The user's own proxy, set on the desktop before connecting, and the check that it is
    // back as it was.
    void setUsersOwnProxy()
    {
        QCOMPARE(_x->tool("gsettings", {"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"}).exitCode, 0);
        QCOMPARE(_x->tool("gsettings", {"set", "org.gnome.system.proxy.http", "port", "3128"}).exitCode, 0);
        QCOMPARE(_x->tool("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}).exitCode, 0);
    }
    bool usersOwnProxyIsBack() const
    {
        return gsettings("org.gnome.system.proxy", "mode") == "'manual'" &&
               gsettings("org.gnome.system.proxy.http", "host") == "'proxy.corp.example'" &&
               gsettings("org.gnome.system.proxy.http", "port") == "3128";
    }

    QList<ordered_json> controlCalls(const Install& install, const QString& method) const
    {
        QList<ordered_json> calls;
        for (const QByteArray& line : launchtest::readFile(install.recordFile).split('\n')) {
            const ordered_json record = ordered_json::parse(line.toStdString(), nullptr, false);
            if (record.is_object() && QString::fromStdString(record.value("method", "")).endsWith(method)) {
                calls.append(record);
            }
        }
        return calls;
    }

    QString log(const Install& install) const { return QString::fromUtf8(launchtest::readFile(install.logFile)); }

    QList<qint64> cores(qint64 pid) const
    {
        QList<qint64> found;
        for (qint64 child : e2e::childrenOf(pid)) {
            const QString name = e2e::processName(child);
            if (name == "xray" || name == "sing-box") {
                found.append(child);
            }
        }
        return found;
    }

    // Fetches the test's page through the desktop proxy that the client set.
    QByteArray fetchThroughDesktopProxy(QString* error)
    {
        const QString host = gsettings("org.gnome.system.proxy.http", "host").remove('\'');
        const int port = gsettings("org.gnome.system.proxy.http", "port").toInt();
        if (host.isEmpty() || port <= 0) {
            *error = "no HTTP proxy in the desktop setting";
            return {};
        }
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port)));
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

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        }
        const QStringList missing = e2e::XSession::missingTools(true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ") + " missing; scripts/setup installs them"));
        _x = new e2e::XSession(_dir.filePath("session"), this);
        // The pictures of the documentation include the window at 150 % (590 x 1128).
        const bool shots = !qEnvironmentVariableIsEmpty("KORVA_WINDOW_SHOTS");
        const QString error = _x->start(true, shots ? QSize(1280, 1200) : QSize(1024, 900));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(gsettings("org.gnome.system.proxy", "mode"), QString("'none'"));
        QVERIFY(_page.listen());

        // The demo service, as scripts/run starts it.
        _serviceFolder = _dir.filePath("service");
        const QString deploymentPath = _dir.filePath("deployment.json");
        _service = std::make_unique<QProcess>();
        _service->setProcessChannelMode(QProcess::MergedChannels);
        _service->start(QStringLiteral(KORVA_DEMO_SERVICE),
                        {"--folder", _serviceFolder, "--deployment", deploymentPath, "--qr-polls", "2"});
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
        _installerSize = QRegularExpression("signed installers \\((\\d+) bytes\\)")
                             .match(QString::fromUtf8(printed))
                             .captured(1)
                             .toLongLong();
        QVERIFY2(_installerSize > 0, printed.constData());
        _subscriptionUrl =
            QRegularExpression("subscription: +(\\S+)").match(QString::fromUtf8(printed)).captured(1);
        ordered_json deployment = ordered_json::parse(launchtest::readFile(deploymentPath).toStdString());
        deployment["connectionTickSeconds"] = 1;
        _deployment = QByteArray::fromStdString(deployment.dump(2));
    }

    // A failed flow leaves no window behind to cover the next flow's one.
    void cleanup()
    {
        if (QTest::currentTestFailed() && _program) {
            stop(*_program);
            _window = 0;
        }
    }

    void cleanupTestCase()
    {
        if (_program) {
            stop(*_program);
        }
        if (_service) {
            stop(*_service);
        }
        if (_x) {
            _x->stop();
        }
    }

    // A vless:// link on the clipboard, pasted into the key editor: the validity icon turns
    // green, the foreign key is confirmed, and the card appears. (First, while its window is
    // the only one: import cannot read a window that another one covers.)
    void pastedLinkBecomesACard()
    {
        const Install install = makeInstall("paste");
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        const qulonglong window = waitForWindow(*program);
        QVERIFY2(window, "the window never mapped");
        const QString link = QStringLiteral(
            "vless://0d3e0000-0000-4000-8000-000000000099@paste-nl.demo.korva.example:443?security=reality"
            "&sni=www.sni.demo.korva.example&pbk=a29ydmEtZGVtby1yZWFsaXR5LXB1YmxpYy1rZXktMzI&sid=00000063"
            "&fp=chrome&type=tcp&flow=xtls-rprx-vision#Pasted%20Netherlands");
        QVERIFY(_x->setClipboard(link));

        _x->clickIn(window, emptyStateEnterKeyButton);
        QVERIFY2(waitForPixel(window, editorSaveButtonFace, isPanelGrey), "no key editor");
        QVERIFY(!anyPixel(_x->grab(window), editorValidityIcon, isGreen));
        _x->clickIn(window, editorPasteButton);
        QVERIFY2(QTest::qWaitFor([&] { return anyPixel(_x->grab(window), editorValidityIcon, isGreen); }, 5000),
                 "the validity icon did not turn green");
        _x->screenshot("demo-pasted");
        _x->windowShot(window, "key-editor");
        _x->clickIn(window, editorSaveButton);
        QTest::qWait(700);
        _x->windowShot(window, "foreign-key-warning");
        _x->clickIn(window, alienKeyContinue);
        QVERIFY2(waitForPixel(window, firstCardBody, isPanelGrey), "no card for the pasted key");
        QTRY_VERIFY_WITH_TIMEOUT(launchtest::readFile(install.settingsFile).contains("paste-nl.demo.korva.example"),
                                 5000);
        QVERIFY(!launchtest::readFile(install.logFile).contains("0d3e0000-0000-4000-8000-000000000099"));
        stop(*program);
    }

    // An empty profile shows the empty state at the bottom; "QR" registers a transfer with
    // the service, which hands over its key after a few polls; the key becomes a card at the
    // top and is stored.
    void emptyProfileAndQrTransfer()
    {
        _connected = makeInstall("qr");
        _program = start(_connected);
        QVERIFY(_program->waitForStarted(5000));
        _window = waitForWindow(*_program);
        QVERIFY2(_window, "the window never mapped");
        QCOMPARE(_x->windowSize(_window), QSize(393, 752));
        QVERIFY2(isPanelGrey(pixel(_window, emptyStatePanel)), "no empty state at the bottom");
        QVERIFY(isBackgroundBlue(pixel(_window, firstCardBody)));
        _x->screenshot("demo-empty");
        _x->windowShot(_window, "main-empty");

        _x->clickIn(_window, emptyStateQrButton);
        QTest::qWait(800);
        _x->windowShot(_window, "qr-transfer");
        QVERIFY2(waitForPixel(_window, firstCardBody, isPanelGrey, 30000), "no card after the QR transfer");
        QVERIFY(isBackgroundBlue(pixel(_window, emptyStatePanel)));
        QVERIFY(isRed(pixel(_window, firstCardStatus)));
        _x->screenshot("demo-qr-key");
        _x->windowShot(_window, "main-key");
        QTRY_VERIFY_WITH_TIMEOUT(launchtest::readFile(_connected.settingsFile).contains("Demo key (QR)"), 5000);
    }

    // Proxy mode: the overlay while connecting, then green; the desktop proxy points at the
    // core and a page on loopback comes through it; the location chooser shows latencies
    // and a choice reaches the core's control API; every primary dead moves the card to a
    // white-list location, their return releases it; disconnect puts back the user's own proxy.
    void proxyModeConnectionLocationsAndFallback()
    {
        if (!_program || _program->state() != QProcess::Running || !_window) {
            QSKIP("needs the program and key of emptyProfileAndQrTransfer");
        }
        const qulonglong window = _window;
        _x->tool("xdotool", {"windowactivate", "--sync", QString::number(window)});
        _x->clickIn(window, settingsButton);
        QVERIFY2(waitForPixel(window, settingsProxyMode + QPoint(260, 0), isPanelGrey), "no settings screen");
        _x->windowShot(window, "settings");
        _x->clickIn(window, settingsProxyMode);
        QTRY_VERIFY_WITH_TIMEOUT(launchtest::readFile(_connected.settingsFile).contains("\"proxy\""), 5000);
        _x->clickIn(window, screenCloseButton);
        QVERIFY(waitForPixel(window, firstCardBody, isPanelGrey));

        setUsersOwnProxy();
        _x->clickIn(window, firstCardButton);
        bool overlaySeen = false;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QImage image = _x->grab(window);
                         if (image.isNull()) {
                             return false;
                         }
                         overlaySeen = overlaySeen || isDimmed(image.pixel(overlayProbe));
                         return isGreen(image.pixel(firstCardStatus));
                     },
                     20000),
                 "the card never turned green");
        QVERIFY2(overlaySeen, "no connection overlay while connecting");
        QVERIFY(isBackgroundBlue(pixel(window, overlayProbe)));
        _x->screenshot("demo-connected");
        _x->windowShot(window, "main-connected");
        QCOMPARE(cores(_program->processId()).size(), 1);  // proxy mode: xray only

        QTRY_COMPARE_WITH_TIMEOUT(gsettings("org.gnome.system.proxy.http", "host"), QString("'127.0.0.1'"), 5000);
        QString error;
        const QByteArray page = fetchThroughDesktopProxy(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(page, WebPage::body);
        QCOMPARE(_page.requests, 1);

        // The location chooser, with latencies read from the core.
        QTRY_VERIFY_WITH_TIMEOUT(!controlCalls(_connected, "GetOutboundStatus").isEmpty(), 5000);
        _x->clickIn(window, firstCardLocationButton);
        QVERIFY2(waitForPixel(window, chooserSearchBox, isWhite), "no location chooser");
        QVERIFY2(waitForPixel(window, chooserLatencyBars, isTitleBlue), "no latency in the first location row");
        _x->screenshot("demo-locations");
        _x->windowShot(window, "location-chooser");
        const qsizetype overridesBefore = controlCalls(_connected, "OverrideBalancerTarget").size();
        _x->clickIn(window, chooserThirdRow);
        QTRY_VERIFY_WITH_TIMEOUT(controlCalls(_connected, "OverrideBalancerTarget").size() > overridesBefore, 5000);
        const ordered_json pinned = controlCalls(_connected, "OverrideBalancerTarget").last();
        QVERIFY2(!pinned.value("target", "").empty(), pinned.dump().c_str());

        // Back to the automatic choice, so the fallback may act.
        QTest::qWait(500);
        if (!isWhite(pixel(window, chooserSearchBox))) {
            _x->clickIn(window, firstCardLocationButton);
            QVERIFY(waitForPixel(window, chooserSearchBox, isWhite));
        }
        // The chooser keeps the pinned row in view: scroll up to the automatic choice.
        _x->clickIn(window, chooserAutoRow + QPoint(0, 150), 4);
        for (int i = 0; i < 5; ++i) {
            _x->tool("xdotool", {"click", "4"});
        }
        QTest::qWait(300);
        _x->screenshot("demo-locations-again");
        _x->clickIn(window, chooserAutoRow);
        QTRY_VERIFY2_WITH_TIMEOUT(controlCalls(_connected, "OverrideBalancerTarget").last().value("target", "x").empty(),
                                  launchtest::readFile(_connected.recordFile).right(600).constData(), 5000);
        QTest::qWait(500);
        if (isWhite(pixel(window, chooserSearchBox))) {
            _x->clickIn(window, screenCloseButton + QPoint(-20, 5));
        }

        // Every primary dead: the fallback pins a white-list location, and the card shows it.
        const QImage before = _x->grab(window).copy(firstCardStatusLine);
        launchtest::writeFile(_connected.deadFile, "primary\n");
        QTRY_VERIFY_WITH_TIMEOUT(log(_connected).contains("all primary dead — activating fallback"), 20000);
        QVERIFY2(QTest::qWaitFor([&] { return _x->grab(window).copy(firstCardStatusLine) != before; }, 10000),
                 "the card's address did not move");
        _x->screenshot("demo-fallback");
        _x->windowShot(window, "main-fallback");
        launchtest::writeFile(_connected.deadFile, "");
        QTRY_VERIFY_WITH_TIMEOUT(log(_connected).contains("releasing fallback override"), 20000);

        // Disconnect puts the user's own proxy back.
        _x->clickIn(window, firstCardButton);
        QVERIFY2(waitForPixel(window, firstCardStatus, isRed, 15000), "the card never turned red");
        QTRY_VERIFY_WITH_TIMEOUT(usersOwnProxyIsBack(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(cores(_program->processId()).isEmpty(), 5000);
    }

    // kill -9 while connected: the core goes with the program within a second, and the next
    // start puts back the user's own proxy in place of the one left behind.
    void killedWhileConnected()
    {
        if (!_program || _program->state() != QProcess::Running || !_window) {
            QSKIP("needs the program and key of emptyProfileAndQrTransfer");
        }
        _x->tool("xdotool", {"windowactivate", "--sync", QString::number(_window)});
        _x->clickIn(_window, firstCardButton);
        QVERIFY2(waitForPixel(_window, firstCardStatus, isGreen, 20000), "the card never turned green");
        QTRY_COMPARE_WITH_TIMEOUT(gsettings("org.gnome.system.proxy.http", "host"), QString("'127.0.0.1'"), 5000);
        const QList<qint64> running = cores(_program->processId());
        QVERIFY(!running.isEmpty());

        ::kill(pid_t(_program->processId()), SIGKILL);
        QVERIFY(_program->waitForFinished(5000));
        for (qint64 core : running) {
            QTRY_VERIFY2_WITH_TIMEOUT(!launchtest::processRuns(core), qPrintable(e2e::processName(core)), 1000);
        }
        QCOMPARE(gsettings("org.gnome.system.proxy.http", "host"), QString("'127.0.0.1'"));

        _program = start(_connected);
        QVERIFY(_program->waitForStarted(5000));
        _window = waitForWindow(*_program);
        QVERIFY(_window);
        QTRY_VERIFY_WITH_TIMEOUT(usersOwnProxyIsBack(), 10000);
        stop(*_program);
    }

    // An optional update: the banner opens the update dialog, the installer comes from the
    // demo's reserve server with its progress shown, its signature is checked, and on this
    // system the Windows installer is refused with its message.
    void optionalUpdateDownload()
    {
        launchtest::writeFile(_serviceFolder + "/version-mode", "optional\n");
        const Install install = makeInstall("update");
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        const qulonglong window = waitForWindow(*program);
        QVERIFY2(window, "the window never mapped");
        const bool banner = waitForPixel(window, updateBanner + QPoint(120, 0), isGreen);
        _x->screenshot("demo-update-start");
        QVERIFY2(banner, "no update banner");
        _x->screenshot("demo-update-banner");
        _x->windowShot(window, "main-update-banner");

        _x->clickIn(window, updateBanner);
        bool progressSeen = false;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QImage image = _x->grab(window);
                         if (image.isNull()) {
                             return false;
                         }
                         if (!progressSeen && isTitleBlue(image.pixel(updateDialogFirstCell))) {
                             progressSeen = true;
                             _x->windowShot(window, "update-dialog");
                         }
                         return anyPixel(image, errorDialogIcon, isRed);
                     },
                     30000),
                 qPrintable(log(install)));
        _x->screenshot("demo-update-refused");
        _x->windowShot(window, "update-refused");
        QVERIFY2(progressSeen, "no progress shown while downloading");
        // The offered URL fails on purpose, the reserve server serves the installer, whose
        // signature passes (a failed one would be logged and move on to SFTP); running it
        // is what this system refuses.
        const QString text = log(install);
        QVERIFY2(text.contains("Download update from main"), qPrintable(text));
        QVERIFY2(!text.contains("signature"), qPrintable(text));
        const QString console = QString::fromUtf8(launchtest::readFile(install.root + "/client.err"));
        QVERIFY2(!console.contains("SFTP ERROR"), qPrintable(console));
        // The download's own file, "update-<pid>-<n>.exe", the only one in the folder.
        const QStringList installers =
            QDir(install.root + "/program").entryList({"update-*.exe"}, QDir::Files);
        QCOMPARE(installers.size(), 1);
        QCOMPARE(QFileInfo(install.root + "/program/" + installers.first()).size(), _installerSize);

        // The About tab, from the bottom bar.
        _x->clickIn(window, errorDialogOk);
        QVERIFY(QTest::qWaitFor([&] { return !anyPixel(_x->grab(window), errorDialogIcon, isRed); }, 5000));
        _x->clickIn(window, aboutTabButton);
        QTest::qWait(800);
        _x->windowShot(window, "about");
        stop(*program);
        launchtest::writeFile(_serviceFolder + "/version-mode", "none\n");
    }
    // The states no other flow stops at, for the pictures of the documentation only
    // (scripts/screenshots): the overlays, the chooser's sort panel, search and unreachable
    // rows (latencies arrive within the first tick, so no picture shows them loading), an
    // existing key in the editor, the delete and information dialogs, the beta notice, the
    // tray menu, the smallest and a wide window, and the window at 125 and 150 %.
    void picturesOfEveryState()
    {
        if (qEnvironmentVariableIsEmpty("KORVA_WINDOW_SHOTS")) {
            QSKIP("only for scripts/screenshots");
        }
        const QString language = qEnvironmentVariable("KORVA_E2E_LANGUAGE", "English");

        // The migration overlay: an old-format key whose subscription mirror never answers.
        {
            QTcpServer silent;
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            const Install install = makeInstall("migration");
            ordered_json deployment = ordered_json::parse(_deployment.toStdString());
            deployment["subscriptionMirrorHosts"] = std::vector<std::string>(10, "127.0.0.1");
            launchtest::writeFile(e2e::programFolder(install) + "/deployment.json",
                                  QByteArray::fromStdString(deployment.dump()));
            const ordered_json legacy = ordered_json::array(
                {{{"title", "Old key"},
                  {"access", QStringLiteral("https://sub.demo.korva.example:%1/sub/old")
                                 .arg(silent.serverPort())
                                 .toStdString()}}});
            const ordered_json settings = {{"korva-locale", language.toStdString()}, {"Vpn-keys", legacy.dump()}};
            launchtest::writeFile(install.settingsFile, QByteArray::fromStdString(settings.dump()));
            std::unique_ptr<QProcess> program = start(install);
            QVERIFY(program->waitForStarted(5000));
            const qulonglong window = waitForWindow(*program);
            QVERIFY2(window, "the window never mapped");
            _x->windowShot(window, "main-migration");
            stop(*program);
        }

        // A key from the demo's subscription, pasted into the key editor.
        Install install = makeInstall("states");
        std::unique_ptr<QProcess> program = start(install);
        QVERIFY(program->waitForStarted(5000));
        qulonglong window = waitForWindow(*program);
        QVERIFY2(window, "the window never mapped");
        QVERIFY(_x->setClipboard(_subscriptionUrl));
        _x->clickIn(window, emptyStateEnterKeyButton);
        QVERIFY2(waitForPixel(window, editorSaveButtonFace, isPanelGrey), "no key editor");
        _x->clickIn(window, editorPasteButton);
        QTest::qWait(1500);
        _x->clickIn(window, editorSaveButton);
        QVERIFY2(waitForPixel(window, firstCardBody, isPanelGrey, 15000), "no card for the subscription");

        // The existing key in the editor, and the question before deleting it.
        _x->clickIn(window, cardSettingsButton);
        QVERIFY2(waitForPixel(window, editorSaveButtonFace + QPoint(60, 0), isPanelGrey), "no key editor");
        _x->windowShot(window, "key-editor-existing");
        _x->clickIn(window, editorDeleteButton);
        QTest::qWait(700);
        _x->windowShot(window, "delete-dialog");
        _x->clickIn(window, deleteDialogNo);
        QTest::qWait(500);
        _x->clickIn(window, screenCloseButton);
        QVERIFY(waitForPixel(window, firstCardBody, isPanelGrey));

        // What the traffic mask does.
        _x->clickIn(window, cardMaskHelpButton);
        QTest::qWait(700);
        _x->windowShot(window, "sni-information");
        _x->clickIn(window, infoDialogClose);
        QTest::qWait(500);

        // Connecting, then the location chooser: its first rows, the sort panel, a search,
        // and the rows of servers that stopped answering.
        _x->clickIn(window, firstCardButton);
        bool overlayKept = false;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QImage image = _x->grab(window);
                         if (image.isNull()) {
                             return false;
                         }
                         if (!overlayKept && isDimmed(image.pixel(overlayProbe))) {
                             overlayKept = true;
                             e2e::XSession::keepShot(image, "main-connecting");
                         }
                         return isGreen(image.pixel(firstCardStatus));
                     },
                     20000),
                 "the card never turned green");
        _x->clickIn(window, firstCardLocationButton);
        QVERIFY2(waitForPixel(window, chooserSearchBox, isWhite), "no location chooser");
        QVERIFY(waitForPixel(window, chooserLatencyBars, isTitleBlue));
        _x->clickIn(window, chooserSortButton);
        QTest::qWait(500);
        _x->windowShot(window, "location-sort");
        _x->clickIn(window, chooserSortButton);
        QTest::qWait(300);
        _x->clickIn(window, chooserSearchBox);
        _x->tool("xdotool", {"type", "--delay", "60", "swe"});
        QTest::qWait(700);
        _x->windowShot(window, "location-search");
        _x->clickIn(window, chooserSearchBox);
        _x->tool("xdotool", {"key", "End", "BackSpace", "BackSpace", "BackSpace"});
        launchtest::writeFile(install.deadFile, "primary\n");
        QTest::qWait(4000);
        _x->windowShot(window, "location-unreachable");
        launchtest::writeFile(install.deadFile, "");
        _x->clickIn(window, screenCloseButton + QPoint(-20, 5));
        QTest::qWait(500);

        // The tray menu, beside the tray at the screen's top right.
        const QPoint tray = _x->trayIconCentre();
        if (!tray.isNull()) {
            _x->clickAt(tray, 3);
            QTest::qWait(700);
            _x->areaShot(QRect(tray.x() - 130, 0, 160, 60), "tray-menu");
            _x->key("Escape");
            QTest::qWait(300);
        }

        // The smallest window, and a wide one with the About tab's two columns.
        _x->tool("xdotool", {"windowsize", "--sync", QString::number(window), "393", "600"});
        QTest::qWait(700);
        _x->windowShot(window, "main-smallest");
        _x->tool("xdotool", {"windowsize", "--sync", QString::number(window), "560", "752"});
        QTest::qWait(500);
        _x->clickIn(window, QPoint(560 * 3 / 4, aboutTabButton.y()));
        QTest::qWait(700);
        _x->windowShot(window, "about-wide");
        _x->clickIn(window, QPoint(560 / 4, aboutTabButton.y()));
        _x->clickIn(window, firstCardButton);
        QVERIFY2(waitForPixel(window, firstCardStatus, isRed, 15000), "the card never turned red");
        stop(*program);

        // The same window at 125 and 150 %.
        for (const char* scale : {"1.25", "1.5"}) {
            install.env.insert("QT_SCALE_FACTOR", scale);
            program = start(install);
            QVERIFY(program->waitForStarted(5000));
            window = waitForWindow(*program);
            QVERIFY2(window, "the window never mapped");
            QTest::qWait(1000);
            _x->windowShot(window, QStringLiteral("main-%1").arg(int(QByteArray(scale).toDouble() * 100)));
            stop(*program);
        }
        install.env.remove("QT_SCALE_FACTOR");

        // A version declared unusable, and an offered beta with its notice.
        launchtest::writeFile(_serviceFolder + "/version-mode", "forbidden\n");
        program = start(makeInstall("forbidden"));
        QVERIFY(program->waitForStarted(5000));
        window = waitForWindow(*program);
        QVERIFY2(window, "the window never mapped");
        QTest::qWait(2000);
        _x->windowShot(window, "main-forbidden");
        stop(*program);

        launchtest::writeFile(_serviceFolder + "/version-mode", "beta\n");
        const Install beta = makeInstall("beta");
        const ordered_json betaSettings = {{"korva-locale", language.toStdString()}, {"isReceiveBetaVersion", "true"}};
        launchtest::writeFile(beta.settingsFile, QByteArray::fromStdString(betaSettings.dump()));
        program = start(beta);
        QVERIFY(program->waitForStarted(5000));
        window = waitForWindow(*program);
        QVERIFY2(window, "the window never mapped");
        const bool banner = waitForPixel(window, updateBanner + QPoint(120, 0), isGreen);
        if (banner) {
            _x->clickIn(window, updateBanner);
            QTest::qWait(800);
            _x->windowShot(window, "beta-notice");
        }
        stop(*program);
        launchtest::writeFile(_serviceFolder + "/version-mode", "none\n");
        QVERIFY2(banner, "no update banner for the beta");
    }
};

QTEST_GUILESS_MAIN(TestE2eDemo)
#include "tst_e2e_demo.moc"
