#include <algorithm>
#include <memory>

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>

#include "app_config.h"
#include "channel_capture.h"
#include "code_signing.h"
#include "log.h"
#include "run_task.h"
#include "service_standin.h"
#include "sshd_standin.h"
#include "test_pe.h"
#include "update_download.h"

using nlohmann::ordered_json;

namespace {

const QString publisher = QStringLiteral("Korva VPN Example Publisher");
const QString tail = QStringLiteral("WINDOWS_KorvaVPN_1.4.23_setup.exe");

// One look at the dialog's state, taken at every changed().
struct Snapshot {
    qint64 progress;
    qint64 total;
    int percent;
    bool open;
    UpdateDownload::Outcome outcome;
};

// The fake installer in place of the platform's runner: it is handed the downloaded file
// and the arguments, records them and ends as scripted.
struct FakeInstaller {
    QString recordPath;
    int exitCode = 0;
    QByteArray standardError;
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    InstallerRunner runner() const
    {
        return [*this](const QString& file, const QStringList& arguments) {
            ++*calls;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("KORVA_FAKE_INSTALLER_RECORD", recordPath);
            environment.insert("KORVA_FAKE_INSTALLER_EXIT", QString::number(exitCode));
            if (!standardError.isEmpty()) {
                environment.insert("KORVA_FAKE_INSTALLER_STDERR", QString::fromUtf8(standardError));
            }
            return runProgram(KORVA_FAKE_INSTALLER, QStringList{file} + arguments, environment);
        };
    }
    QStringList recorded() const
    {
        QFile file(recordPath);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

// Counts TCP connections to a port where no server should ever be asked.
class Tripwire {
public:
    Tripwire()
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++_connections;
                socket->close();
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int connections() const { return _connections; }

private:
    QTcpServer _server;
    int _connections = 0;
};

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Stands between the client and sshd: passes the client's bytes on, and the server's bytes
// too, PACE_MS apart in pieces of 16 KiB when PACE_MS is not 0; once it has passed
// SILENT_AFTER of the server's bytes (-1: never), it passes nothing more and keeps both
// connections open, like a server that has stopped answering.
class SftpRelay : public QObject {
public:
    SftpRelay(quint16 serverPort, qint64 silentAfter, int paceMs)
        : _serverPort(serverPort), _silentAfter(silentAfter)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, &SftpRelay::accept);
        _pace.setInterval(paceMs);
        connect(&_pace, &QTimer::timeout, this, [this] { pass(16 * 1024); });
    }
    quint16 port() const { return _server.serverPort(); }

private:
    void accept()
    {
        QTcpSocket* client = _server.nextPendingConnection();
        auto* upstream = new QTcpSocket(this);
        client->setParent(this);
        _client = client;
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
            }
        });
        connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, upstream] {
            _pending += upstream->readAll();
            if (_pace.interval() == 0) {
                pass(_pending.size());
            } else if (!_pace.isActive()) {
                _pace.start();
            }
        });
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        upstream->connectToHost(QHostAddress::LocalHost, _serverPort);
    }

    void pass(qint64 most)
    {
        qint64 size = std::min<qint64>(most, _pending.size());
        if (_silentAfter >= 0) {
            size = std::min(size, std::max<qint64>(_silentAfter - _passed, 0));
        }
        if (size > 0 && _client) {
            _client->write(_pending.left(size));
            _passed += size;
        }
        _pending.remove(0, size);
        if (_silentAfter >= 0 && _passed >= _silentAfter) {
            _pending.clear();  // silent from here on
        }
    }

    QTcpServer _server;
    QPointer<QTcpSocket> _client;
    quint16 _serverPort;
    qint64 _silentAfter;
    qint64 _passed = 0;
    QByteArray _pending;
    QTimer _pace;
};

// Whether this process holds PATH open: a descriptor in /proc/self/fd points at it.
bool openByThisProcess(const QString& path)
{
    const QString wanted = QFileInfo(path).absoluteFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t size = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target,
                                        sizeof(target) - 1);
        if (size > 0 && QFile::decodeName(QByteArray(target, int(size))) == wanted) {
            return true;
        }
    }
    return false;
}

StandinAnswer fileAnswer(const QByteArray& body, std::chrono::milliseconds delay = {})
{
    return StandinAnswer::text(200, body, "application/octet-stream", delay);
}

}  // namespace

// The whole update download against real peers on loopback: two HTTPS stand-ins (main and
// reserve on distinct addresses), the real OpenSSH server for SFTP, real osslsigncode and
// a real program standing in for the installer.
class TestUpdateDownload : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestCodeSigning> _signing;
    std::unique_ptr<SshdStandin> _sshd;
    QString _sshdUnavailable;
    QByteArray _signedMain;
    QByteArray _signedReserve;
    QByteArray _signedSftp;

    std::unique_ptr<ServiceStandin> _main;
    std::unique_ptr<ServiceStandin> _reserve;
    std::unique_ptr<Tripwire> _tripwire;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ChannelCapture> _capture;
    FakeInstaller _installer;
    QList<Snapshot> _snapshots;
    QString _installerFile;

    QString mainUrl() const { return _main->url("/v/1.4.23/" + tail); }
    QString reservePath() const { return "/updates/" + tail; }
    // The file of the download that makeDownload() made last.
    QString installerPath() const { return _installerFile; }

    // Installs the deployment of one test: the reserve stand-in, and the SFTP server (or
    // the tripwire when the test must not reach it) with the given key and fingerprint.
    void deploy(bool withSftp, const QString& fingerprint = QString(),
                const QByteArray& userKey = QByteArray(), quint16 sftpPort = 0)
    {
        ordered_json sftp;
        if (withSftp) {
            sftp = {{"updateSftpHost", "127.0.0.1"},
                    {"updateSftpPort", sftpPort != 0 ? sftpPort : _sshd->port()},
                    {"updateSftpUser", _sshd->user().toStdString()},
                    {"updateSftpPrivateKey",
                     (userKey.isEmpty() ? _sshd->userPrivateKey() : userKey).toStdString()},
                    {"updateSftpHostKeyFingerprint",
                     (fingerprint.isEmpty() ? _sshd->hostKeyFingerprint() : fingerprint).toStdString()}};
        } else {
            sftp = {{"updateSftpHost", "127.0.0.1"}, {"updateSftpPort", _tripwire->port()}};
        }
        ordered_json override = {
            {"updateReserveBaseUrl", (_reserve->baseUrl() + "/updates/").toStdString()},
            {"updatePublisher", publisher.toStdString()}};
        override.update(sftp);
        const auto result = installStandinDeployment(override);
        QVERIFY2(result.config, qPrintable(result.error));
    }

    UpdateDownload::Options options() const
    {
        return UpdateDownload::Options{_dir->path(), _installer.runner(), _signing->caPath()};
    }

    std::unique_ptr<UpdateDownload> makeDownload() { return makeDownload(options()); }

    std::unique_ptr<UpdateDownload> makeDownload(const UpdateDownload::Options& options)
    {
        auto download = std::make_unique<UpdateDownload>(mainUrl(), options);
        _installerFile = download->installerPath();
        connect(download.get(), &UpdateDownload::changed, this, [this, d = download.get()] {
            _snapshots.append({d->progress(), d->totalSize(), d->downloadPercent(), d->isOpen(),
                               d->outcome()});
        });
        return download;
    }

private slots:
    void initTestCase()
    {
        _signing = std::make_unique<TestCodeSigning>(publisher);
        QVERIFY2(_signing->error().isEmpty(), qPrintable(_signing->error()));
        _signedMain = _signing->sign(minimalPeFile("main"), TestCodeSigning::Signer::publisher);
        _signedReserve = _signing->sign(minimalPeFile("reserve"), TestCodeSigning::Signer::publisher);
        // Several SFTP chunks' worth, so that the progress moves in steps.
        _signedSftp = _signing->sign(minimalPeFile("sftp", 200000), TestCodeSigning::Signer::publisher);
        QVERIFY2(_signing->error().isEmpty(), qPrintable(_signing->error()));

        _sshdUnavailable = SshdStandin::unavailableReason();
        if (_sshdUnavailable.isEmpty()) {
            _sshd = std::make_unique<SshdStandin>();
            QVERIFY2(_sshd->start(), qPrintable(_sshd->error()));
        }
    }

    void cleanupTestCase()
    {
        _sshd.reset();
        AppConfig::resetForTests();
    }

    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        Log::resetForTests(_dir->path());
        _main = std::make_unique<ServiceStandin>(QHostAddress("127.0.0.2"));
        _reserve = std::make_unique<ServiceStandin>(QHostAddress("127.0.0.3"));
        QVERIFY2(_main->start(), qPrintable(_main->errorString()));
        QVERIFY2(_reserve->start(), qPrintable(_reserve->errorString()));
        _tripwire = std::make_unique<Tripwire>();
        _installer = FakeInstaller();
        _installer.recordPath = _dir->filePath("installer-record");
        _snapshots.clear();
        _capture = std::make_unique<ChannelCapture>();
    }

    // No secret of the deployment reaches any message channel, whatever the test did.
    void cleanup()
    {
        Log::flush();
        const QString everything = _capture->everything() + readFile(_dir->filePath("korvavpn.log"));
        _capture.reset();
        const DeploymentConfig& deployment = AppConfig::deployment();
        QStringList secrets = {deployment.adminApiSecret, deployment.serviceSecretCode,
                               deployment.qrSecretCode};
        // Every line of the private key's body, each long enough to be unmistakable.
        for (const QString& line : deployment.updateSftpPrivateKey.split('\n')) {
            if (!line.startsWith("-----") && line.size() >= 16) {
                secrets.append(line);
            }
        }
        for (const QString& secret : secrets) {
            QVERIFY2(!everything.contains(secret), "a secret reached a message channel");
        }
        _main.reset();
        _reserve.reset();
        _tripwire.reset();
        _dir.reset();
    }

    void mainMissingThenReserve()
    {
        deploy(false);
        _reserve->setAnswer("GET", reservePath(), fileAnswer(_signedReserve));
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        const QStringList log = _capture->logMessages();
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].startsWith("Download update from main domain error: "), qPrintable(log[0]));
        QCOMPARE(_main->requests().size(), 1);
        QCOMPARE(_reserve->requests(reservePath()).size(), 1);
        QCOMPARE(readFile(installerPath()), _signedReserve);
        QCOMPARE(_installer.recorded(), (QStringList{installerPath(), "/s"}));
        QCOMPARE(*_installer.calls, 1);
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::installerStarted);
        QVERIFY(download->isOpen());  // after an HTTPS source the dialog stays open
        QVERIFY(download->errorText().isEmpty());
        QCOMPARE(download->downloadPercent(), 100);
        QCOMPARE(_tripwire->connections(), 0);
    }

    void bothHttpsFailThenSftp()
    {
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        deploy(true);
        QVERIFY(_sshd->putFile(tail, _signedSftp));
        _reserve->setAnswer("GET", reservePath(), StandinAnswer::text(503, "busy"));
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        const QStringList log = _capture->logMessages();
        QCOMPARE(log.size(), 2);
        QVERIFY2(log[0].startsWith("Download update from main domain error: "), qPrintable(log[0]));
        QVERIFY2(log[1].startsWith("Download update from reserve domain error: "), qPrintable(log[1]));
        // The reserve server's name never appears; the word "reserve" stands for it.
        QVERIFY2(!log[1].contains("127.0.0.3") && log[1].contains("https://reserve:"), qPrintable(log[1]));

        QCOMPARE(readFile(installerPath()), _signedSftp);
        QCOMPARE(_installer.recorded(), (QStringList{installerPath(), "/s"}));

        // The SFTP size replaces the unknown one, and the progress starts again from 0 up
        // to it in chunk steps.
        const qint64 size = _signedSftp.size();
        qsizetype first = -1;
        for (qsizetype i = 0; i < _snapshots.size(); ++i) {
            if (_snapshots[i].total == size) {
                first = i;
                break;
            }
        }
        QVERIFY(first >= 0);
        QCOMPARE(_snapshots[first].progress, 0);
        qint64 previous = 0;
        int steps = 0;
        for (qsizetype i = first; i < _snapshots.size(); ++i) {
            QVERIFY(_snapshots[i].progress >= previous);
            steps += _snapshots[i].progress > previous ? 1 : 0;
            previous = _snapshots[i].progress;
        }
        QCOMPARE(previous, size);
        QVERIFY(steps > 1);

        // The dialog closes when the transfer has ended, and then the installer starts.
        qsizetype closedAt = -1;
        qsizetype startedAt = -1;
        for (qsizetype i = 0; i < _snapshots.size(); ++i) {
            if (closedAt < 0 && !_snapshots[i].open) {
                closedAt = i;
                QCOMPARE(_snapshots[i].outcome, UpdateDownload::Outcome::closed);
                QCOMPARE(_snapshots[i].progress, size);
            }
            if (startedAt < 0 && _snapshots[i].outcome == UpdateDownload::Outcome::installerStarted) {
                startedAt = i;
            }
        }
        QVERIFY(closedAt >= 0 && startedAt > closedAt);
        QVERIFY(download->errorText().isEmpty());
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::installerStarted);
    }

    void sftpRefusals_data()
    {
        QTest::addColumn<bool>("wrongHostKey");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<bool>("authAttempted");
        // With an unknown user key as well: had a login been tried, it would have failed
        // as "denied", not as a host key mismatch.
        QTest::newRow("unexpected host key")
            << true << "Download update file error: host key mismatch: the server presented SHA256:"
            << false;
        QTest::newRow("unknown user key, right host key")
            << false << "Download update file error: public key authentication was denied" << true;
    }

    void sftpRefusals()
    {
        QFETCH(bool, wrongHostKey);
        QFETCH(QString, errorText);
        QFETCH(bool, authAttempted);
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        deploy(true, wrongHostKey ? _sshd->otherHostKeyFingerprint() : QString(),
               _sshd->otherUserPrivateKey());
        QVERIFY(_sshd->putFile(tail, _signedSftp));
        const qint64 logStart = _sshd->logSize();
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QVERIFY2(download->errorText().startsWith(errorText), qPrintable(download->errorText()));
        QVERIFY(!download->isOpen());
        QCOMPARE(*_installer.calls, 0);
        QVERIFY(_capture->diag().join('\n').contains("SFTP ERROR: "));

        // sshd logs every authentication request at LogLevel DEBUG; wait until it has seen
        // the connection end, then look.
        QTRY_VERIFY_WITH_TIMEOUT(_sshd->log(logStart).contains("Connection closed by 127.0.0.1") ||
                                     _sshd->log(logStart).contains("Disconnected from"),
                                 10000);
        const QString sshdLog = _sshd->log(logStart);
        QVERIFY2(sshdLog.contains("Connection from 127.0.0.1"), qPrintable(sshdLog));
        QCOMPARE(sshdLog.contains("userauth-request"), authAttempted);
    }

    void badSignatureTriesNextSource_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unsigned") << "unsigned" << "No signature found";
        QTest::newRow("another publisher")
            << "other" << "signed by \"Someone Else Ltd\", not by the expected publisher";
        QTest::newRow("publisher name from an untrusted CA")
            << "untrusted" << "unable to get local issuer certificate";
    }

    void badSignatureTriesNextSource()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        deploy(false);
        const QByteArray pe = minimalPeFile("bad " + kind.toUtf8());
        const QByteArray bad =
            kind == "unsigned" ? pe
            : kind == "other"  ? _signing->sign(pe, TestCodeSigning::Signer::otherPublisher)
                               : _signing->sign(pe, TestCodeSigning::Signer::untrustedIssuer);
        QVERIFY(!bad.isEmpty());
        _main->setDefaultAnswer(fileAnswer(bad));
        bool fileLeftForReserve = true;
        bool heldForReserve = true;
        _reserve->setResponder("GET", reservePath(), [&](const StandinRequest&) {
            fileLeftForReserve = QFileInfo::exists(installerPath());
            heldForReserve = openByThisProcess(installerPath());
            return fileAnswer(_signedReserve);
        });
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QVERIFY(!fileLeftForReserve);  // the rejected file was deleted before the next source
        QVERIFY(!heldForReserve);      // and no longer held, so the next source can write it
        const QStringList log = _capture->logMessages();
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].startsWith("Download update from main domain error: ") &&
                     log[0].contains(logged),
                 qPrintable(log[0]));
        QCOMPARE(readFile(installerPath()), _signedReserve);
        QCOMPARE(*_installer.calls, 1);
    }

    // libssh asks first for the host-key type that a known-hosts file lists for the server.
    // The user's file lists the server's ECDSA key while the pin is for its Ed25519 key: if
    // that file were read, the server would present a key that cannot match the pin.
    void sftpIgnoresTheUserKnownHostsFile()
    {
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        if (qEnvironmentVariableIsEmpty("KORVA_TEST_HOME")) {
            // Run this case again in a child whose user database (through nss_wrapper) names a
            // home folder of the test's own, so the real home folder is never touched.
            const QString wrapper =
                QStringLiteral("/usr/lib/") + QStringLiteral(KORVA_MULTIARCH) + "/libnss_wrapper.so";
            QVERIFY2(QFileInfo::exists(wrapper), "libnss-wrapper is not installed");
            const QString home = _dir->filePath("home");
            QVERIFY(QDir().mkpath(home));
            const passwd* user = ::getpwuid(::getuid());
            QVERIFY(user);
            QFile passwdFile(_dir->filePath("passwd"));
            QVERIFY(passwdFile.open(QIODevice::WriteOnly));
            passwdFile.write(QStringLiteral("%1:x:%2:%3:%1:%4:/bin/sh\n")
                                 .arg(QString::fromLocal8Bit(user->pw_name))
                                 .arg(::getuid())
                                 .arg(::getgid())
                                 .arg(home)
                                 .toLocal8Bit());
            passwdFile.close();

            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("LD_PRELOAD", wrapper);
            environment.insert("NSS_WRAPPER_PASSWD", passwdFile.fileName());
            environment.insert("NSS_WRAPPER_GROUP", "/etc/group");
            environment.insert("KORVA_TEST_HOME", home);
            // An address-sanitizer build refuses to start when a preloaded library comes before
            // its runtime; nss_wrapper replaces no allocation function, so the order is harmless.
            const QString asanOptions = environment.value("ASAN_OPTIONS");
            environment.insert("ASAN_OPTIONS", asanOptions +
                                                   (asanOptions.isEmpty() ? "" : ":") +
                                                   "verify_asan_link_order=0");
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("sftpIgnoresTheUserKnownHostsFile")});
            QVERIFY(child.waitForFinished(120000));
            const QByteArray output = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     output.constData());
            QVERIFY2(!output.contains("SKIP"), output.constData());
            return;
        }

        const QString home = qEnvironmentVariable("KORVA_TEST_HOME");
        const passwd* user = ::getpwuid(::getuid());
        QVERIFY(user);
        QCOMPARE(QString::fromLocal8Bit(user->pw_dir), home);  // the wrapper is in effect
        QVERIFY(QDir().mkpath(home + "/.ssh"));
        QFile knownHosts(home + "/.ssh/known_hosts");
        QVERIFY(knownHosts.open(QIODevice::WriteOnly));
        const QString port = QString::number(_sshd->port());
        for (const QString& host : {QStringLiteral("127.0.0.1"), "[127.0.0.1]:" + port}) {
            const QString line = _sshd->ecdsaKnownHostsLine(host);
            QVERIFY(line.contains("ecdsa-sha2-"));
            knownHosts.write(line.toLatin1() + '\n');
        }
        knownHosts.close();

        deploy(true);
        QVERIFY(_sshd->putFile(tail, _signedSftp));
        _reserve->setAnswer("GET", reservePath(), StandinAnswer::text(503, "busy"));
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QVERIFY2(download->errorText().isEmpty(), qPrintable(download->errorText()));
        QCOMPARE(readFile(installerPath()), _signedSftp);
    }

    void sftpBadSignature()
    {
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        deploy(true);
        QVERIFY(_sshd->putFile(tail, minimalPeFile("unsigned sftp")));
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QCOMPARE(download->errorText(),
                 QString("Download update file error: signature verification failed: No signature found"));
        QVERIFY(!QFileInfo::exists(installerPath()));
        QCOMPARE(*_installer.calls, 0);
    }

    void sftpSourceThatFallsSilentHasFailed_data()
    {
        QTest::addColumn<qint64>("silentAfter");
        QTest::addColumn<QString>("diagPrefix");
        QTest::newRow("silent from the start: no greeting") << qint64(0) << "SFTP ERROR: ";
        QTest::newRow("silent in the middle of the file") << qint64(120000) << "onError: ";
    }

    // A server that stops sending is given up after the stall limit, as the HTTPS sources
    // are, instead of holding the dialog at its progress.
    void sftpSourceThatFallsSilentHasFailed()
    {
        QFETCH(qint64, silentAfter);
        QFETCH(QString, diagPrefix);
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        SftpRelay relay(_sshd->port(), silentAfter, 0);
        deploy(true, QString(), QByteArray(), relay.port());
        QVERIFY(_sshd->putFile(tail, _signedSftp));
        _reserve->setAnswer("GET", reservePath(), StandinAnswer::text(503, "busy"));
        UpdateDownload::Options limited = options();
        limited.stallLimit = std::chrono::milliseconds(700);
        auto download = makeDownload(limited);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(!download->isOpen(), 20000);

        const QString reason = QStringLiteral("nothing arrived for 700 ms");
        QCOMPARE(download->errorText(), QStringLiteral("Download update file error: ") + reason);
        QVERIFY2(_capture->diag().contains(diagPrefix + reason),
                 qPrintable(_capture->diag().join('\n')));
        QCOMPARE(*_installer.calls, 0);
        if (silentAfter > 0) {
            // It had been receiving the file: the stall came in the middle.
            QVERIFY(std::any_of(_snapshots.begin(), _snapshots.end(),
                                [](const Snapshot& s) { return s.progress > 0; }));
        }
    }

    void sftpFileAboveTheSizeCapHasFailed_data()
    {
        QTest::addColumn<bool>("grows");
        QTest::addColumn<QString>("diagPrefix");
        QTest::newRow("its announced size is above the cap") << false << "SFTP ERROR: ";
        QTest::newRow("it grows past the cap while it is read") << true << "onError: ";
    }

    // No more than the cap is taken from the SFTP server, whatever size it announced.
    void sftpFileAboveTheSizeCapHasFailed()
    {
        QFETCH(bool, grows);
        QFETCH(QString, diagPrefix);
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        constexpr qint64 cap = 100000;
        constexpr qint64 announced = 60000;
        QVERIFY(_signedSftp.size() > cap);
        // Growing: the server's answers come slowly, so the file has grown before the
        // second piece of it is asked for.
        SftpRelay relay(_sshd->port(), -1, grows ? 50 : 0);
        deploy(true, QString(), QByteArray(), relay.port());
        QVERIFY(_sshd->putFile(tail, grows ? _signedSftp.left(announced) : _signedSftp));
        _reserve->setAnswer("GET", reservePath(), StandinAnswer::text(503, "busy"));
        UpdateDownload::Options capped = options();
        capped.maxInstallerSize = cap;
        auto download = makeDownload(capped);
        bool grown = false;
        connect(download.get(), &UpdateDownload::changed, this, [&, d = download.get()] {
            if (grows && !grown && d->totalSize() == announced) {
                grown = true;
                QFile file(_sshd->filesDir() + '/' + tail);
                QVERIFY(file.open(QIODevice::Append));
                file.write(QByteArray(200000, 'x'));
            }
        });
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(!download->isOpen(), 20000);

        const QString reason = QStringLiteral("the file is larger than 100000 bytes");
        QCOMPARE(download->errorText(), QStringLiteral("Download update file error: ") + reason);
        QVERIFY2(_capture->diag().contains(diagPrefix + reason),
                 qPrintable(_capture->diag().join('\n')));
        QCOMPARE(grown, grows);
        QVERIFY(QFileInfo(installerPath()).size() <= cap);
        QCOMPARE(*_installer.calls, 0);
    }

    void allSourcesFail()
    {
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        deploy(true);
        QFile::remove(_sshd->filesDir() + '/' + tail);
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QCOMPARE(_capture->logMessages().size(), 2);
        QCOMPARE(download->errorText(), QString("Download update file error: No such file"));
        QVERIFY(_capture->diag().contains("SFTP ERROR: No such file"));
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::closed);
        QCOMPARE(*_installer.calls, 0);
    }

    void installerResult_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("exit code 3") << 3 << QByteArray() << "Error: run update failed. Exit code: 3";
        QTest::newRow("error output") << 0 << QByteArray("cannot write") << "Error: run update failed";
        QTest::newRow("success") << 0 << QByteArray() << "";
    }

    void installerResult()
    {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, standardError);
        QFETCH(QString, errorText);
        deploy(false);
        _main->setDefaultAnswer(fileAnswer(_signedMain));
        _installer.exitCode = exitCode;
        _installer.standardError = standardError;
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QCOMPARE(_installer.recorded(), (QStringList{installerPath(), "/s"}));
        QCOMPARE(download->errorText(), errorText);
        QCOMPARE(download->isOpen(), errorText.isEmpty());
        QCOMPARE(_capture->logMessages().size(), 0);
        QCOMPARE(_reserve->requests().size(), 0);
    }

    void versionRule_data()
    {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QString>("errorText");
        const QString noVersion = "Update file error: the installer has no readable version (%1)";
        QByteArray badSignature = versionResource(1, 5, 0);
        badSignature[40] = '\0';
        QTest::newRow("newer") << versionResource(1, 5, 0) << "";
        QTest::newRow("the running version itself") << versionResource(1, 4, 22) << "";
        QTest::newRow("newer minor in two digits") << versionResource(1, 10, 0) << "";
        QTest::newRow("older by its build number")
            << versionResource(1, 4, 21, 9)
            << "Update file error: the installer's version 1.4.21.9 is older than the running "
               "version 1.4.22";
        QTest::newRow("older major")
            << versionResource(0, 9, 30)
            << "Update file error: the installer's version 0.9.30.0 is older than the running "
               "version 1.4.22";
        QTest::newRow("no version resource")
            << QByteArray() << noVersion.arg("the program has no version resource");
        QTest::newRow("version resource cut short")
            << versionResource(1, 5, 0).left(60) << noVersion.arg("the version resource is cut short");
        QTest::newRow("fixed file info without its signature")
            << badSignature << noVersion.arg("the version resource is malformed");
    }

    // An installer runs only when its version resource is readable and not older than the
    // running program; a refused one is deleted, shown and logged.
    void versionRule()
    {
        QFETCH(QByteArray, resource);
        QFETCH(QString, errorText);
        deploy(false);
        const QByteArray installer =
            _signing->sign(minimalPeFile("versioned", 0, resource), TestCodeSigning::Signer::publisher);
        QVERIFY(!installer.isEmpty());
        _main->setDefaultAnswer(fileAnswer(installer));
        UpdateDownload::Options running = options();
        running.runningVersion = "1.4.22";
        auto download = makeDownload(running);
        runTask(download->downloadUpdate());

        QCOMPARE(download->errorText(), errorText);
        QVERIFY(!openByThisProcess(installerPath()));
        if (errorText.isEmpty()) {
            QCOMPARE(*_installer.calls, 1);
            QCOMPARE(download->outcome(), UpdateDownload::Outcome::installerStarted);
            QCOMPARE(_capture->logMessages().size(), 0);
            return;
        }
        QCOMPARE(*_installer.calls, 0);
        QVERIFY(!download->isOpen());
        QVERIFY(!QFileInfo::exists(installerPath()));
        QCOMPARE(_capture->logMessages(), QStringList{errorText});
        QCOMPARE(_reserve->requests().size(), 0);
    }

    // Two downloads at the same time never share a file: each writes, checks and runs its own.
    void twoDownloadsWriteTheirOwnFiles()
    {
        deploy(false);
        _main->setDefaultAnswer(fileAnswer(_signedMain, std::chrono::milliseconds(300)));
        auto first = makeDownload();
        const QString firstPath = installerPath();
        auto second = makeDownload();
        const QString secondPath = installerPath();
        QVERIFY(firstPath != secondPath);
        for (const QString& path : {firstPath, secondPath}) {
            QCOMPARE(QFileInfo(path).absolutePath(), QDir(_dir->path()).absolutePath());
            QVERIFY2(UpdateDownload::isLeftoverInstallerName(QFileInfo(path).fileName()), qPrintable(path));
        }
        first->start();
        second->start();
        QTRY_VERIFY_WITH_TIMEOUT(first->outcome() == UpdateDownload::Outcome::installerStarted &&
                                     second->outcome() == UpdateDownload::Outcome::installerStarted &&
                                     *_installer.calls == 2 && !first->isUnderWay() &&
                                     !second->isUnderWay(),
                                 20000);
        QCOMPARE(readFile(firstPath), _signedMain);
        QCOMPARE(readFile(secondPath), _signedMain);
    }

    // The checked file stays open in this process until the installer has run, and is let
    // go afterwards.
    void installerHeldFromCheckToRun()
    {
        deploy(false);
        _main->setDefaultAnswer(fileAnswer(_signedMain));
        bool heldAtRun = false;
        UpdateDownload::Options watched = options();
        watched.runner = [&heldAtRun, inner = _installer.runner()](const QString& file,
                                                                   const QStringList& arguments) {
            heldAtRun = openByThisProcess(file);
            return inner(file, arguments);
        };
        auto download = makeDownload(watched);
        runTask(download->downloadUpdate());

        QCOMPARE(*_installer.calls, 1);
        QVERIFY(heldAtRun);
        QVERIFY(!download->holdsInstaller());
        QVERIFY(!openByThisProcess(installerPath()));
        QCOMPARE(readFile(installerPath()), _signedMain);
    }

    void cancelDuringMainDownload()
    {
        deploy(false);
        _main->setDefaultAnswer(fileAnswer(_signedMain, std::chrono::milliseconds(3000)));
        _reserve->setDefaultAnswer(fileAnswer(_signedReserve));
        auto download = makeDownload();
        connect(_main.get(), &ServiceStandin::requestReceived, download.get(),
                [d = download.get()] { d->cancel(); });
        QElapsedTimer timer;
        timer.start();
        runTask(download->downloadUpdate());

        QVERIFY(timer.elapsed() < 2500);  // it did not wait for the main answer
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::cancelled);
        QVERIFY(download->errorText().isEmpty());
        QVERIFY(!download->isOpen());
        QCOMPARE(_reserve->requests().size(), 0);
        QCOMPARE(_tripwire->connections(), 0);
        QCOMPARE(*_installer.calls, 0);
    }

    void dismissedDialogStartsNoInstaller()
    {
        deploy(false);
        _main->setDefaultAnswer(fileAnswer(_signedMain, std::chrono::milliseconds(300)));
        auto download = makeDownload();
        connect(_main.get(), &ServiceStandin::requestReceived, download.get(),
                [d = download.get()] { d->dismiss(); });
        runTask(download->downloadUpdate());

        QCOMPARE(readFile(installerPath()), _signedMain);  // the transfer went on
        QCOMPARE(*_installer.calls, 0);
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::closed);
        QVERIFY(download->errorText().isEmpty());
    }

    void compressedAnswerKeepsZeroPercent()
    {
        deploy(false);
        // A deflate body: its Content-Length is not the file's size. Qt inflates it and drops
        // that header, so the client sees an answer without a size (the rule for a compressed
        // answer that keeps its length is in the unit table of announcedSize).
        const QByteArray zlib = qCompress(_signedMain).mid(4);
        StandinAnswer answer = fileAnswer(zlib);
        answer.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
        _main->setDefaultAnswer(answer);
        auto download = makeDownload();
        runTask(download->downloadUpdate());

        QCOMPARE(readFile(installerPath()), _signedMain);
        QCOMPARE(*_installer.calls, 1);
        QVERIFY(!_snapshots.isEmpty());
        bool sawProgress = false;
        for (const Snapshot& s : _snapshots) {
            QCOMPARE(s.percent, 0);
            QCOMPARE(UpdateDownload::barCells(s.percent).filled, 0);
            if (s.progress > 0) {
                sawProgress = true;
                QCOMPARE(s.total, UpdateDownload::unknownSize);
            }
        }
        QVERIFY(sawProgress);
    }

    void cancelDuringSftp()
    {
        if (!_sshd) {
            QSKIP(qPrintable(_sshdUnavailable));
        }
        deploy(true);
        QVERIFY(_sshd->putFile(tail, _signing->sign(minimalPeFile("big", 20'000'000),
                                                    TestCodeSigning::Signer::publisher)));
        auto download = makeDownload();
        bool cancelled = false;
        connect(download.get(), &UpdateDownload::changed, this, [&, d = download.get()] {
            if (!cancelled && d->totalSize() > 1'000'000 && d->progress() > 0) {
                cancelled = true;
                d->cancel();
            }
        });
        runTask(download->downloadUpdate());

        QVERIFY(cancelled);
        QCOMPARE(download->outcome(), UpdateDownload::Outcome::cancelled);
        QVERIFY(download->errorText().isEmpty());
        QCOMPARE(*_installer.calls, 0);
    }
};

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "tst_update_download.moc"
