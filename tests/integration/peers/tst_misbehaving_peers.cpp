#include <array>
#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "allowed_domains.h"
#include "api.h"
#include "app_config.h"
#include "app_state.h"
#include "channel_capture.h"
#include "code_signing.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "service_standin.h"
#include "test_pe.h"
#include "update_download.h"
#include "vpn_key.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

enum class Peer { apiMirror, subscriptionMirror, updateServer };

enum class Misbehaviour {
    refuses,      // nothing listens
    timesOut,     // the request is read and never answered
    serverError,  // 503 with a body that looks usable
    notHttp,      // bytes that are no HTTP answer
    garbage,      // 200 with a body that is none of what was asked for
    slow,         // the right answer, one byte at a time
    endless,      // 200 with a body that never ends
};

// How a case must end, from the client's side.
enum class Ending {
    fallsOver,     // the misbehaving peer counts as failed: the next one is used
    badAnswerWins, // the peer's answer ends the search, and the caller refuses it
    slowAnswerUsed // the answer arrives in the end and is used
};

const QString qrSec = QString(128, QLatin1Char('5'));
const QString sniPath = QStringLiteral("/api/get_allowed_sni/");
const QString domainPath = QStringLiteral("/api/get_allowed_domain/");
const QString getQrPath = QStringLiteral("/api/get_qr_connect/");
const QString subscriptionPath = QStringLiteral("/sub/u42");
const QString publisher = QStringLiteral("Korva VPN Example Publisher");
const QString installerTail = QStringLiteral("WINDOWS_KorvaVPN_1.4.23_setup.exe");
const QString userId = QStringLiteral("0b7d7c52-1f4e-4d0b-9a55-3c6f2a9e8d11");

// Limits short enough that the whole table runs in a minute; the production values are
// 5 and 10 seconds (API), 5 seconds (subscriptions) and 60 seconds of silence (update).
const ApiLimits apiLimits{500ms, 500ms, 1000ms, 1500ms};
constexpr std::chrono::milliseconds fetchLimit = 300ms;
constexpr std::chrono::milliseconds updateStallLimit = 300ms;
constexpr qint64 updateMaxSize = 1024 * 1024;
// Healthy QR answers come this late, so that a fast bad answer wins the race.
constexpr std::chrono::milliseconds qrHealthyDelay = 100ms;
// Slow peers send one byte this often: well inside every silence limit, while the whole
// answer takes longer than every whole-request limit.
constexpr std::chrono::milliseconds slowByteInterval = 60ms;
constexpr std::chrono::milliseconds slowUpdateByteInterval = 1ms;

QByteArray jsonBytes(const ordered_json& value)
{
    const std::string text = value.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray subscriptionLinks(int mirror)
{
    const QString link = QStringLiteral("vless://%1@s%2.example:443?security=reality&sni=www.example.com"
                                        "&pbk=PK&sid=01&fp=chrome&type=tcp#Mirror %2")
                             .arg(userId)
                             .arg(mirror);
    return (link + QLatin1Char('\n')).toUtf8();
}

StandinAnswer slowly(StandinAnswer answer, std::chrono::milliseconds interval)
{
    answer.chunkBytes = 1;
    answer.chunkInterval = interval;
    return answer;
}

// Makes SERVER misbehave as told on every path; GOOD is what a healthy server would send
// (the slow server sends it, byte by byte).
void misbehave(ServiceStandin& server, Misbehaviour misbehaviour, const StandinAnswer& good,
               std::chrono::milliseconds byteInterval)
{
    QByteArray contentType = "application/octet-stream";
    for (const auto& [name, value] : good.headers) {
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            contentType = value;
        }
    }
    switch (misbehaviour) {
    case Misbehaviour::refuses: server.stop(); return;
    case Misbehaviour::timesOut: server.setDefaultAnswer(StandinAnswer::silence()); return;
    case Misbehaviour::serverError:
        server.setDefaultAnswer(StandinAnswer::json(
            503, {{"snis", {"bad.example"}}, {"domains", {"bad.example"}}, {"key_value", "bad"},
                  {"key_name", "bad"}}));
        return;
    case Misbehaviour::notHttp:
        server.setDefaultAnswer(StandinAnswer::notHttp(QByteArray("SSH-2.0-what\r\n\x00\xff\xfe garbage", 25)));
        return;
    case Misbehaviour::garbage: {
        QByteArray noise;
        for (int i = 0; i < 600; ++i) {
            noise.append(char((i * 151 + 7) % 256));
        }
        server.setDefaultAnswer(StandinAnswer::text(200, noise, contentType));
        return;
    }
    case Misbehaviour::slow: server.setDefaultAnswer(slowly(good, byteInterval)); return;
    case Misbehaviour::endless: {
        // Paced (about 16 MB/s), so that the stand-in, which shares the event loop with the
        // client, leaves time for the healthy peers.
        StandinAnswer answer = StandinAnswer::endlessBody();
        answer.chunkBytes = 32 * 1024;
        answer.chunkInterval = 2ms;
        answer.headers = {{"Content-Type", contentType}};
        server.setDefaultAnswer(answer);
        return;
    }
    }
}

// Accepts TCP connections and closes them at once: the SFTP server is not under test here.
class ClosingServer {
public:
    ClosingServer()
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

}  // namespace

Q_DECLARE_METATYPE(Peer)
Q_DECLARE_METATYPE(Misbehaviour)
Q_DECLARE_METATYPE(Ending)

// One peer at a time misbehaves: the peers before it in the client's order refuse, the
// ones after it are healthy. Each case must end in the fall-over the client promises, or in
// a clear failure, within the sum of its (shortened) time limits, and nothing the bad peer
// sent may be stored or run.
class TestMisbehavingPeers : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _documents;
    std::array<std::unique_ptr<ServiceStandin>, 3> _api;
    std::unique_ptr<ServiceStandin> _origin;  // the subscription link's own host: never asked
    std::vector<std::unique_ptr<ServiceStandin>> _subscriptions;
    std::unique_ptr<ServiceStandin> _updateMain;
    std::unique_ptr<ServiceStandin> _updateReserve;
    std::unique_ptr<ClosingServer> _sftp;
    std::unique_ptr<TestCodeSigning> _signing;
    QByteArray _signedMain;
    QByteArray _signedReserve;

    QString mainUpdateUrl() const { return _updateMain->url("/v/" + installerTail); }
    QString reserveUpdatePath() const { return "/updates/" + installerTail; }

    static std::optional<QString> storedText(const QString& key)
    {
        return runTask(Preferences::getInstance())->getString(key);
    }

    void resetServer(ServiceStandin& server)
    {
        server.stop();
        server.clearAnswers();
        server.clearRequests();
        QVERIFY2(server.start(), qPrintable(server.errorString()));
    }

    static void addRows(Peer peer, int count, const char* peerName,
                        const QList<std::tuple<Misbehaviour, const char*, Ending>>& cases)
    {
        for (int index = 0; index < count; ++index) {
            for (const auto& [misbehaviour, name, ending] : cases) {
                QTest::addRow("%s %d: %s", peerName, index + 1, name)
                    << peer << index << misbehaviour << ending;
            }
        }
    }

    void apiCase(int index, Misbehaviour misbehaviour, Ending sniEnding, Ending otherEnding);
    void subscriptionCase(int index, Misbehaviour misbehaviour, Ending ending);
    void updateCase(int index, Misbehaviour misbehaviour, Ending ending);

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        QVERIFY(_documents.isValid());

        ordered_json apiUrls = ordered_json::array();
        for (int i = 0; i < 3; ++i) {
            _api[size_t(i)] = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)));
            QVERIFY(_api[size_t(i)]->start());
            apiUrls.push_back(_api[size_t(i)]->url("/api/").toStdString());
        }
        // The ten mirror hosts keep the link's port, so they share one on ten addresses.
        _origin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.1")));
        QVERIFY(_origin->start());
        ordered_json hosts = ordered_json::array();
        for (int i = 0; i < 10; ++i) {
            const QString address = QStringLiteral("127.0.0.%1").arg(2 + i);
            _subscriptions.push_back(std::make_unique<ServiceStandin>(QHostAddress(address), _origin->port()));
            QVERIFY(_subscriptions.back()->start());
            hosts.push_back(address.toStdString());
        }
        _updateMain = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.12")));
        _updateReserve = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.13")));
        QVERIFY(_updateMain->start());
        QVERIFY(_updateReserve->start());
        _sftp = std::make_unique<ClosingServer>();

        const auto installed = installStandinDeployment(
            {{"apiBaseUrls", apiUrls},
             {"subscriptionMirrorHosts", hosts},
             {"updateReserveBaseUrl", (_updateReserve->baseUrl() + "/updates/").toStdString()},
             {"updatePublisher", publisher.toStdString()},
             {"updateSftpHost", "127.0.0.1"},
             {"updateSftpPort", _sftp->port()}});
        QVERIFY2(installed.config, qPrintable(installed.error));

        _signing = std::make_unique<TestCodeSigning>(publisher);
        QVERIFY2(_signing->error().isEmpty(), qPrintable(_signing->error()));
        _signedMain = _signing->sign(minimalPeFile("main"), TestCodeSigning::Signer::publisher);
        _signedReserve = _signing->sign(minimalPeFile("reserve"), TestCodeSigning::Signer::publisher);
        QVERIFY2(!_signedMain.isEmpty() && !_signedReserve.isEmpty(), qPrintable(_signing->error()));
    }

    void cleanupTestCase()
    {
        AllowedDomains::resetForTests();
        AppConfig::resetForTests();
    }

    void init()
    {
        AllowedDomains::resetForTests();
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        Log::resetForTests(_documents.path());
        for (auto& server : _api) {
            resetServer(*server);
        }
        for (auto& server : _subscriptions) {
            resetServer(*server);
        }
        resetServer(*_origin);
        resetServer(*_updateMain);
        resetServer(*_updateReserve);
    }

    void misbehavingPeer_data()
    {
        QTest::addColumn<Peer>("peer");
        QTest::addColumn<int>("index");  // position in the client's order
        QTest::addColumn<Misbehaviour>("misbehaviour");
        QTest::addColumn<Ending>("ending");

        // API mirrors: the ending given is that of the allowed-SNI request (silence limit
        // only); the allowed-domain and QR requests, whose attempts have a whole limit,
        // fall over from the slow mirror as well.
        addRows(Peer::apiMirror, 3, "API mirror",
                {{Misbehaviour::refuses, "refuses", Ending::fallsOver},
                 {Misbehaviour::timesOut, "times out", Ending::fallsOver},
                 {Misbehaviour::serverError, "answers 503", Ending::badAnswerWins},
                 {Misbehaviour::notHttp, "answers no HTTP", Ending::fallsOver},
                 {Misbehaviour::garbage, "answers garbage as JSON", Ending::fallsOver},
                 {Misbehaviour::slow, "answers byte by byte", Ending::slowAnswerUsed},
                 {Misbehaviour::endless, "sends an endless body", Ending::fallsOver}});
        // Subscription mirrors: any status outside 2xx is a failed attempt; the first 2xx
        // ends the search, garbage or not.
        addRows(Peer::subscriptionMirror, 10, "subscription mirror",
                {{Misbehaviour::refuses, "refuses", Ending::fallsOver},
                 {Misbehaviour::timesOut, "times out", Ending::fallsOver},
                 {Misbehaviour::serverError, "answers 503", Ending::fallsOver},
                 {Misbehaviour::notHttp, "answers no HTTP", Ending::fallsOver},
                 {Misbehaviour::garbage, "answers garbage", Ending::badAnswerWins},
                 {Misbehaviour::slow, "answers byte by byte", Ending::fallsOver},
                 {Misbehaviour::endless, "sends an endless body", Ending::fallsOver}});
        // Update servers (main, reserve): no limit on the whole transfer, only on silence.
        addRows(Peer::updateServer, 2, "update server",
                {{Misbehaviour::refuses, "refuses", Ending::fallsOver},
                 {Misbehaviour::timesOut, "times out", Ending::fallsOver},
                 {Misbehaviour::serverError, "answers 503", Ending::fallsOver},
                 {Misbehaviour::notHttp, "answers no HTTP", Ending::fallsOver},
                 {Misbehaviour::garbage, "answers an unsigned file", Ending::fallsOver},
                 {Misbehaviour::slow, "answers byte by byte", Ending::slowAnswerUsed},
                 {Misbehaviour::endless, "sends an endless body", Ending::fallsOver}});
    }

    void misbehavingPeer()
    {
        QFETCH(Peer, peer);
        QFETCH(int, index);
        QFETCH(Misbehaviour, misbehaviour);
        QFETCH(Ending, ending);
        switch (peer) {
        case Peer::apiMirror:
            apiCase(index, misbehaviour, ending,
                    misbehaviour == Misbehaviour::slow ? Ending::fallsOver : ending);
            break;
        case Peer::subscriptionMirror: subscriptionCase(index, misbehaviour, ending); break;
        case Peer::updateServer: updateCase(index, misbehaviour, ending); break;
        }
    }
};

void TestMisbehavingPeers::apiCase(int index, Misbehaviour misbehaviour, Ending sniEnding,
                                   Ending otherEnding)
{
    const auto sniAnswer = [](int i) {
        return StandinAnswer::json(200, {{"snis", {QStringLiteral("m%1.example").arg(i).toStdString()}}});
    };
    const auto domainAnswer = [](int i) {
        return StandinAnswer::json(200, {{"domains", {QStringLiteral("d%1.example").arg(i).toStdString()}}});
    };
    const auto qrAnswer = [](int i) {
        return StandinAnswer::json(200, {{"key_value", "vless://x"},
                                         {"key_name", QStringLiteral("from mirror %1").arg(i).toStdString()}});
    };
    for (int i = 0; i < 3; ++i) {
        ServiceStandin& mirror = *_api[size_t(i)];
        if (i < index) {
            mirror.stop();
        } else if (i > index) {
            mirror.setAnswer("POST", sniPath, sniAnswer(i));
            mirror.setAnswer("POST", domainPath, domainAnswer(i));
            StandinAnswer qr = qrAnswer(i);
            qr.delay = qrHealthyDelay;
            mirror.setAnswer("POST", getQrPath, qr);
        }
    }
    ServiceStandin& bad = *_api[size_t(index)];
    if (misbehaviour == Misbehaviour::slow) {
        // The right answer on every path, each one slowly.
        bad.setAnswer("POST", sniPath, slowly(sniAnswer(index), slowByteInterval));
        bad.setAnswer("POST", domainPath, slowly(domainAnswer(index), slowByteInterval));
        bad.setAnswer("POST", getQrPath, slowly(qrAnswer(index), slowByteInterval));
    } else {
        misbehave(bad, misbehaviour, StandinAnswer::json(200, {{"ok", true}}), slowByteInterval);
    }
    const bool hasNext = index < 2;

    // Allowed SNI names through the application state, which stores what it accepts.
    {
        runTask(Preferences::writeSnis({"stored.example"}));
        const QByteArray storedBefore = readFile(Preferences::filePath());
        QElapsedTimer elapsed;
        elapsed.start();
        AppState state(LegacyRepair{[] {}, [] {}}, apiLimits);
        QSignalSpy fetched(&state, &AppState::snisFetched);
        QVERIFY(fetched.wait(10000));
        // Per mirror at most the send and the silence limit, plus the slow answer itself.
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));

        QStringList expected{"stored.example"};
        if (sniEnding == Ending::slowAnswerUsed) {
            expected = {QStringLiteral("m%1.example").arg(index)};
        } else if (sniEnding == Ending::fallsOver && hasNext) {
            expected = {QStringLiteral("m%1.example").arg(index + 1)};
        }
        QCOMPARE(state.snis(), expected);
        if (expected == QStringList{"stored.example"}) {
            QTest::qWait(50);  // a write started by mistake would land by now
            QCOMPARE(readFile(Preferences::filePath()), storedBefore);
        } else {
            QTRY_COMPARE(storedText("snis"),
                         std::optional(QString::fromUtf8(jsonBytes(ordered_json::array({expected[0].toStdString()})))));
        }
        // Nothing after the mirror that decided was asked.
        const int decided = sniEnding == Ending::fallsOver ? index + 1 : index;
        for (int i = decided + 1; i < 3; ++i) {
            QCOMPARE(_api[size_t(i)]->requests(sniPath).size(), 0);
        }
    }

    // Allowed domains: replaced after a usable answer, emptied otherwise.
    {
        AllowedDomains::setTimingForTests(1h, apiLimits.attempt);
        AllowedDomains::domains = {"before.example"};
        QElapsedTimer elapsed;
        elapsed.start();
        runTask(AllowedDomains::_getAllowedDomains());
        QVERIFY2(elapsed.elapsed() < 3 * apiLimits.attempt.count() + 1000,
                 qPrintable(QString::number(elapsed.elapsed())));
        const QStringList expected = otherEnding == Ending::fallsOver && hasNext
                                         ? QStringList{QStringLiteral("d%1.example").arg(index + 1)}
                                         : QStringList();
        QCOMPARE(AllowedDomains::domains, expected);
    }

    // The QR race: a fast 503 wins it and is a failure for the screen; every other kind of
    // misbehaviour loses to a healthy mirror, or ends in none when there is no such mirror.
    {
        Api api(apiLimits);
        QElapsedTimer elapsed;
        elapsed.start();
        const auto response = runTask(api.getQrConnect(qrSec));
        QVERIFY2(elapsed.elapsed() < apiLimits.race.count() + 500,
                 qPrintable(QString::number(elapsed.elapsed())));
        if (otherEnding == Ending::badAnswerWins) {
            QVERIFY(response);
            QCOMPARE(response->statusCode, 503);
        } else if (hasNext) {
            QVERIFY(response);
            QCOMPARE(response->statusCode, 200);
            const QString from = QString::fromStdString(response->data.value("key_name", ""));
            QVERIFY2(from == QStringLiteral("from mirror %1").arg(index + 1) ||
                         from == QStringLiteral("from mirror %1").arg(index + 2),
                     qPrintable(from));
        } else {
            QVERIFY(!response);
        }
    }
}

void TestMisbehavingPeers::subscriptionCase(int index, Misbehaviour misbehaviour, Ending ending)
{
    for (int i = 0; i < 10; ++i) {
        ServiceStandin& mirror = *_subscriptions[size_t(i)];
        if (i < index) {
            mirror.stop();
        } else if (i > index) {
            mirror.setAnswer("GET", subscriptionPath, StandinAnswer::text(200, subscriptionLinks(i)));
        }
    }
    misbehave(*_subscriptions[size_t(index)], misbehaviour,
              StandinAnswer::text(200, subscriptionLinks(index)), slowByteInterval);
    _origin->setDefaultAnswer(StandinAnswer::text(200, subscriptionLinks(99)));

    ChannelCapture capture;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto key = runTask(VpnKeyNew::extractFrom(_origin->url(subscriptionPath), fetchLimit));
    // Every attempt before the deciding one took at most the fetch limit.
    QVERIFY2(elapsed.elapsed() < (index + 2) * fetchLimit.count() + 1000,
             qPrintable(QString::number(elapsed.elapsed())));

    const bool hasNext = index < 9;
    if (ending == Ending::fallsOver && hasNext) {
        QVERIFY(key);
        QCOMPARE(key->vlessStatics.size(), 1);
        QCOMPARE(key->vlessStatics[0].title, QStringLiteral("Mirror %1").arg(index + 1));
        QCOMPARE(_subscriptions[size_t(index + 1)]->requests(subscriptionPath).size(), 1);
    } else {
        QVERIFY(!key);
    }
    const int decided = ending == Ending::fallsOver ? index + 1 : index;
    for (int i = decided + 1; i < 10; ++i) {
        QCOMPARE(_subscriptions[size_t(i)]->requests().size(), 0);
    }
    QCOMPARE(_origin->requests().size(), 0);
    // One line for each failed attempt, none of them naming the user's path or id.
    int errors = 0;
    for (const QString& line : capture.diag()) {
        errors += line.startsWith("extractFrom error: ") ? 1 : 0;
    }
    // (The garbage answer ends the search, and its text fails to decode: one line as well.)
    QCOMPARE(errors, index + 1);
    QVERIFY(!capture.everything().contains(subscriptionPath));
    QVERIFY(!capture.everything().contains(userId));
    // The import never stores anything itself.
    QVERIFY(!QFileInfo::exists(Preferences::filePath()));
}

void TestMisbehavingPeers::updateCase(int index, Misbehaviour misbehaviour, Ending ending)
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Log::resetForTests(dir.path());
    const QString record = dir.filePath("installer-record");
    auto calls = std::make_shared<int>(0);
    const InstallerRunner runner = [record, calls](const QString& file, const QStringList& arguments) {
        ++*calls;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KORVA_FAKE_INSTALLER_RECORD", record);
        environment.insert("KORVA_FAKE_INSTALLER_EXIT", "0");
        return runProgram(KORVA_FAKE_INSTALLER, QStringList{file} + arguments, environment);
    };

    const QString mainPath = "/v/" + installerTail;
    const auto fileAnswer = [](const QByteArray& body) {
        return StandinAnswer::text(200, body, "application/octet-stream");
    };
    if (index == 0) {
        misbehave(*_updateMain, misbehaviour, fileAnswer(_signedMain), slowUpdateByteInterval);
        _updateReserve->setAnswer("GET", reserveUpdatePath(), fileAnswer(_signedReserve));
    } else {
        _updateMain->stop();
        misbehave(*_updateReserve, misbehaviour, fileAnswer(_signedReserve), slowUpdateByteInterval);
    }

    const int sftpBefore = _sftp->connections();
    ChannelCapture capture;
    UpdateDownload download(mainUpdateUrl(),
                            UpdateDownloadOptions{dir.path(), runner, _signing->caPath(),
                                                  updateStallLimit, updateMaxSize});
    const QString installerPath = download.installerPath();
    QElapsedTimer elapsed;
    elapsed.start();
    runTask(download.downloadUpdate(), 60000);
    const qint64 slowPart = ending == Ending::slowAnswerUsed
                                ? (index == 0 ? _signedMain : _signedReserve).size() * 3
                                : 0;
    QVERIFY2(elapsed.elapsed() < 2 * updateStallLimit.count() + slowPart + 3000,
             qPrintable(QString::number(elapsed.elapsed())));
    Log::flush();
    const QStringList log = capture.logMessages();

    if (ending == Ending::slowAnswerUsed) {
        const QByteArray expected = index == 0 ? _signedMain : _signedReserve;
        QCOMPARE(readFile(installerPath), expected);
        QCOMPARE(*calls, 1);
        QCOMPARE(download.outcome(), UpdateDownload::Outcome::installerStarted);
        QCOMPARE(log.size(), index);  // the refused main server, when the reserve is slow
        return;
    }
    if (index == 0) {
        // The main server failed; the reserve's file was checked and run.
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].startsWith("Download update from main domain error: "), qPrintable(log[0]));
        QCOMPARE(readFile(installerPath), _signedReserve);
        QCOMPARE(*calls, 1);
        QCOMPARE(download.outcome(), UpdateDownload::Outcome::installerStarted);
        QVERIFY(download.errorText().isEmpty());
        QCOMPARE(_sftp->connections(), sftpBefore);
        return;
    }
    // Both HTTPS servers failed and the SFTP server hung up: a clear error, and nothing
    // from the bad server is left to run.
    QCOMPARE(log.size(), 2);
    QVERIFY2(log[1].startsWith("Download update from reserve domain error: "), qPrintable(log[1]));
    QCOMPARE(*calls, 0);
    QVERIFY(!download.isOpen());
    QVERIFY2(download.errorText().startsWith("Download update file error: "),
             qPrintable(download.errorText()));
    QVERIFY(readFile(installerPath).isEmpty());
}

QTEST_GUILESS_MAIN(TestMisbehavingPeers)
#include "tst_misbehaving_peers.moc"
