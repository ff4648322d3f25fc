#include <array>
#include <memory>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTest>

#include "allowed_domains.h"
#include "api.h"
#include "app_config.h"
#include "channel_capture.h"
#include "http_request.h"
#include "run_task.h"
#include "service_standin.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const QString qrSec = QString(128, QLatin1Char('7'));

// Short limits so that no test waits for the production 5 and 10 seconds.
const ApiLimits fastLimits{200ms, 300ms, 300ms, 500ms};

enum class Operation { sni, domains, newQr, getQr };

QString pathOf(Operation operation)
{
    switch (operation) {
    case Operation::sni: return QStringLiteral("/api/get_allowed_sni/");
    case Operation::domains: return QStringLiteral("/api/get_allowed_domain/");
    case Operation::newQr: return QStringLiteral("/api/new_qr_connect/");
    case Operation::getQr: return QStringLiteral("/api/get_qr_connect/");
    }
    return {};
}

QCoro::Task<std::optional<ApiResponse>> call(Api& api, Operation operation)
{
    switch (operation) {
    case Operation::sni: return api.getAllowedSni();
    case Operation::domains: return Api::getAllowedDomains(fastLimits.attempt);
    case Operation::newQr: return api.newQrConnect(qrSec);
    case Operation::getQr: return api.getQrConnect(qrSec);
    }
    return api.getAllowedSni();
}

QString dumped(const ordered_json& value)
{
    return QString::fromStdString(value.dump());
}

int diagLinesStartingWith(const ChannelCapture& capture, const QString& prefix)
{
    int count = 0;
    for (const QString& line : capture.diag()) {
        count += line.startsWith(prefix) ? 1 : 0;
    }
    return count;
}

// Runs TASK without waiting for it; SLOT receives its result once it ends.
template <typename T>
QCoro::Task<> keepResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> slot)
{
    *slot = co_await std::move(task);
}

}  // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(StandinAnswer)

class TestApi : public QObject {
    Q_OBJECT

private:
    std::array<std::unique_ptr<ServiceStandin>, 3> _mirrors;

    ServiceStandin& mirror(int i) { return *_mirrors[size_t(i)]; }
    DeploymentConfig deployment() const { return AppConfig::deployment(); }
    int requestCount(int i) const { return int(_mirrors[size_t(i)]->requests().size()); }

    void answerEverywhere(Operation operation, int i, StandinAnswer answer)
    {
        mirror(i).setAnswer("POST", pathOf(operation), std::move(answer));
    }

private slots:
    void init()
    {
        AllowedDomains::resetForTests();
        ordered_json urls = ordered_json::array();
        for (int i = 0; i < 3; ++i) {
            _mirrors[size_t(i)] = std::make_unique<ServiceStandin>(
                QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)));
            QVERIFY2(mirror(i).start(), qPrintable(mirror(i).errorString()));
            urls.push_back(mirror(i).url("/api/").toStdString());
        }
        const auto result = installStandinDeployment({{"apiBaseUrls", urls}});
        QVERIFY2(result.config, qPrintable(result.error));
    }

    void cleanup()
    {
        AllowedDomains::resetForTests();
        for (auto& server : _mirrors) {
            server.reset();
        }
    }

    void requestFormIsExact_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<bool>("qr");
        QTest::newRow("allowed SNI") << Operation::sni << false;
        QTest::newRow("allowed domains") << Operation::domains << false;
        QTest::newRow("new QR connect") << Operation::newQr << true;
        QTest::newRow("get QR connect") << Operation::getQr << true;
    }

    void requestFormIsExact()
    {
        QFETCH(Operation, operation);
        QFETCH(bool, qr);
        answerEverywhere(operation, 0, StandinAnswer::json(200, {{"ok", true}}));
        mirror(1).stop();
        mirror(2).stop();

        Api api(fastLimits);
        const auto response = runTask(call(api, operation));
        QVERIFY(response);
        QCOMPARE(response->statusCode, 200);

        const auto requests = mirror(0).requests();
        QCOMPARE(requests.size(), 1);
        const StandinRequest& request = requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        // The base URL's closing slash and the path's leading one become one.
        QCOMPARE(QString::fromUtf8(request.target), pathOf(operation));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.headerNames("content-type"), QList<QByteArray>{"content-type"});
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));

        const QByteArray expected =
            qr ? "{\"qr_sec\":\"" + qrSec.toUtf8() + "\",\"secret_code\":\"" +
                     deployment().qrSecretCode.toUtf8() + "\"}"
               : "{\"secret_code\":\"" + deployment().serviceSecretCode.toUtf8() + "\"}";
        QCOMPARE(request.body, expected);
    }

    void sequentialFailOver_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("allowed SNI") << Operation::sni;
        QTest::newRow("allowed domains") << Operation::domains;
    }

    void sequentialFailOver()
    {
        QFETCH(Operation, operation);
        // The primary refuses the connection; the first reserve answers.
        mirror(0).stop();
        answerEverywhere(operation, 1, StandinAnswer::json(200, {{"from", "reserve 1"}}));
        answerEverywhere(operation, 2, StandinAnswer::json(200, {{"from", "reserve 2"}}));

        ChannelCapture capture;
        Api api(fastLimits);
        const auto response = runTask(call(api, operation));
        QVERIFY(response);
        QCOMPARE(response->statusCode, 200);
        QCOMPARE(dumped(response->data), dumped(ordered_json({{"from", "reserve 1"}})));
        QCOMPARE(requestCount(1), 1);
        QCOMPARE(requestCount(2), 0);
        QCOMPARE(diagLinesStartingWith(capture, "SNIS RESPONSE: "),
                 operation == Operation::sni ? 1 : 0);
        if (operation == Operation::sni) {
            QCOMPARE(api.mirrorIndex(), 1);
        }
    }

    void errorStatusIsAnAnswer_data() { sequentialFailOver_data(); }

    void errorStatusIsAnAnswer()
    {
        QFETCH(Operation, operation);
        answerEverywhere(operation, 0, StandinAnswer::text(503, "busy"));
        answerEverywhere(operation, 1, StandinAnswer::json(200, {{"domains", {"x"}}}));

        Api api(fastLimits);
        const auto response = runTask(call(api, operation));
        QVERIFY(response);
        QCOMPARE(response->statusCode, 503);
        QCOMPARE(response->bytes, QByteArray("busy"));
        QVERIFY(response->data.is_null());  // not marked as JSON
        QCOMPARE(requestCount(1), 0);
        QCOMPARE(requestCount(2), 0);
    }

    void allMirrorsDead_data() { sequentialFailOver_data(); }

    void allMirrorsDead()
    {
        QFETCH(Operation, operation);
        for (int i = 0; i < 3; ++i) {
            mirror(i).stop();
        }
        ChannelCapture capture;
        Api api(fastLimits);
        QCOMPARE(runTask(call(api, operation)), std::nullopt);
        if (operation == Operation::sni) {
            QCOMPARE(diagLinesStartingWith(capture, "SNIS RESPONSE: "), 3);
            QCOMPARE(api.mirrorIndex(), 3);
            QVERIFY(capture.diag().first().contains("refused", Qt::CaseInsensitive));
        } else {
            QCOMPARE(capture.diag(), QStringList());  // failed domain attempts are silent
        }
    }

    // A request whose client is destroyed before the answer ends at once, inside that
    // destruction, as an abandoned exchange: it is not left waiting for an event loop that
    // may never run again.
    void destroyedClientEndsTheExchange()
    {
        answerEverywhere(Operation::sni, 0, StandinAnswer::json(200, {{"late", true}}, 1500ms));
        auto client = std::make_unique<QNetworkAccessManager>();
        auto outcome = std::make_shared<std::optional<RequestOutcome>>();
        keepResult(sendHttpRequest(*client, "POST", mirror(0).url(pathOf(Operation::sni)), {},
                                   "{}", {}),
                   outcome);
        QTRY_COMPARE(requestCount(0), 1);
        client.reset();
        QVERIFY(outcome->has_value());
        QVERIFY((*outcome)->abandoned);
        QVERIFY(!(*outcome)->response);
        QVERIFY2((*outcome)->error.contains("abandoned"), qPrintable((*outcome)->error));
    }

    void destroyedApiEndsItsRequests_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("SNI fetch") << Operation::sni;
        QTest::newRow("QR registration race") << Operation::newQr;
        QTest::newRow("QR poll race") << Operation::getQr;
    }

    // The Api owns its clients: destroying it mid-request ends the call at once with none,
    // and nothing more is sent for the Api that is gone (no further SNI mirror).
    void destroyedApiEndsItsRequests()
    {
        QFETCH(Operation, operation);
        const int sent = operation == Operation::sni ? 1 : 3;  // a race asks every mirror
        for (int i = 0; i < 3; ++i) {
            answerEverywhere(operation, i, StandinAnswer::json(200, {{"late", true}}, 3000ms));
        }
        // Limits that no request reaches while the case runs: the end is the Api's going.
        auto api = std::make_unique<Api>(ApiLimits{5s, 5s, 5s, 5s});
        auto response = std::make_shared<std::optional<std::optional<ApiResponse>>>();
        keepResult(call(*api, operation), response);
        QTRY_COMPARE(requestCount(0) + requestCount(1) + requestCount(2), sent);
        api.reset();
        QVERIFY(response->has_value());
        QCOMPARE(**response, std::nullopt);
        QTest::qWait(100);
        QCOMPARE(requestCount(0) + requestCount(1) + requestCount(2), sent);
    }

    void timeLimitMovesOn_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("diagText");
        QTest::newRow("SNI receive limit") << Operation::sni << "receive time limit of 300 ms";
        QTest::newRow("domain attempt limit") << Operation::domains << "";
    }

    void timeLimitMovesOn()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, diagText);
        answerEverywhere(operation, 0, StandinAnswer::json(200, {{"late", true}}, 1500ms));
        answerEverywhere(operation, 1, StandinAnswer::json(200, {{"late", false}}));

        ChannelCapture capture;
        Api api(fastLimits);
        const auto response = runTask(call(api, operation));
        QVERIFY(response);
        QCOMPARE(dumped(response->data), dumped(ordered_json({{"late", false}})));
        if (!diagText.isEmpty()) {
            QCOMPARE(capture.diag().size(), 1);
            QVERIFY2(capture.diag().first().contains(diagText), qPrintable(capture.diag().first()));
        } else {
            QCOMPARE(capture.diag(), QStringList());
        }
    }

    void bodyDecoding_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("decoded");  // dump() of data

        QTest::newRow("JSON object") << QByteArray("application/json") << QByteArray("{\"b\":1,\"a\":2}")
                                     << true << "{\"b\":1,\"a\":2}";
        QTest::newRow("JSON with charset") << QByteArray("application/json; charset=utf-8")
                                           << QByteArray("[1]") << true << "[1]";
        QTest::newRow("problem+json") << QByteArray("application/problem+json")
                                      << QByteArray("{\"e\":1}") << true << "{\"e\":1}";
        QTest::newRow("plain text stays undecoded") << QByteArray("text/plain")
                                                    << QByteArray("{\"a\":1}") << true << "null";
        QTest::newRow("empty JSON body") << QByteArray("application/json") << QByteArray()
                                         << true << "null";
        QTest::newRow("broken JSON is no answer") << QByteArray("application/json")
                                                  << QByteArray("{\"a\":") << false << "";
    }

    void bodyDecoding()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, answered);
        QFETCH(QString, decoded);
        answerEverywhere(Operation::sni, 0, StandinAnswer::text(200, body, contentType));
        mirror(1).stop();
        mirror(2).stop();

        Api api(fastLimits);
        const auto response = runTask(api.getAllowedSni());
        QCOMPARE(response.has_value(), answered);
        if (answered) {
            QCOMPARE(response->bytes, body);
            QCOMPARE(QString::fromStdString(response->data.dump()), decoded);
        }
    }

    void redirects_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("plainHttp");
        QTest::addColumn<QByteArray>("method");  // of the followed request; empty: not followed
        QTest::addColumn<int>("target");  // the mirror the redirect names

        QTest::newRow("307 repeats the POST") << 307 << false << QByteArray("POST") << 0;
        QTest::newRow("308 repeats the POST") << 308 << false << QByteArray("POST") << 0;
        QTest::newRow("303 continues with GET") << 303 << false << QByteArray("GET") << 0;
        QTest::newRow("302 after POST continues with GET")
            << 302 << false << QByteArray("GET") << 0;
        QTest::newRow("to plain HTTP is refused") << 307 << true << QByteArray() << 0;
        // The secret in the body and headers never reaches another host.
        QTest::newRow("307 to another host is refused") << 307 << false << QByteArray() << 2;
        QTest::newRow("308 to another host is refused") << 308 << false << QByteArray() << 2;
        QTest::newRow("303 to another host is refused") << 303 << false << QByteArray() << 2;
    }

    void redirects()
    {
        QFETCH(int, status);
        QFETCH(bool, plainHttp);
        QFETCH(QByteArray, method);
        QFETCH(int, target);
        QString location = mirror(target).url("/api/moved/");
        if (plainHttp) {
            location.replace("https://", "http://");
        }
        StandinAnswer moved = StandinAnswer::text(status, {}, {});
        moved.headers.append({"Location", location.toUtf8()});
        answerEverywhere(Operation::sni, 0, moved);
        mirror(target).setAnswer("POST", "/api/moved/",
                                 StandinAnswer::json(200, {{"via", "POST"}}));
        mirror(target).setAnswer("GET", "/api/moved/", StandinAnswer::json(200, {{"via", "GET"}}));
        answerEverywhere(Operation::sni, 1, StandinAnswer::json(200, {{"via", "reserve"}}));

        Api api(fastLimits);
        const auto response = runTask(api.getAllowedSni());
        QVERIFY(response);
        QCOMPARE(response->statusCode, 200);
        if (method.isEmpty()) {
            QCOMPARE(dumped(response->data), dumped(ordered_json({{"via", "reserve"}})));
            QCOMPARE(mirror(target).requests("/api/moved/").size(), 0);
            return;
        }
        QCOMPARE(dumped(response->data), dumped(ordered_json({{"via", method.toStdString()}})));
        const auto followed = mirror(0).requests("/api/moved/");
        QCOMPARE(followed.size(), 1);
        QCOMPARE(followed.first().body, method == "POST" ? mirror(0).requests().first().body : QByteArray());
        QCOMPARE(requestCount(1), 0);
    }

    void qrRaceFirstAnswerWins_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("new QR connect") << Operation::newQr;
        QTest::newRow("get QR connect") << Operation::getQr;
    }

    void qrRaceFirstAnswerWins()
    {
        QFETCH(Operation, operation);
        // A reserve's quick 404 beats the primary's slower 200.
        answerEverywhere(operation, 0, StandinAnswer::json(200, {{"key_value", "x"}}, 1500ms));
        answerEverywhere(operation, 1, StandinAnswer::text(404, "no such transfer"));
        answerEverywhere(operation, 2, StandinAnswer::json(200, {{"key_value", "y"}}, 1500ms));

        Api api({200ms, 300ms, 3000ms, 3000ms});
        QElapsedTimer timer;
        timer.start();
        const auto response = runTask(call(api, operation));
        QVERIFY(response);
        QCOMPARE(response->statusCode, 404);
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
        // All three were asked at once; the later answers are ignored.
        for (int i = 0; i < 3; ++i) {
            QTRY_COMPARE(requestCount(i), 1);
        }
    }

    void qrRaceIgnoresFailedMirrors()
    {
        mirror(0).stop();
        mirror(1).stop();
        answerEverywhere(Operation::getQr, 2, StandinAnswer::json(425, {}, 100ms));
        Api api(fastLimits);
        const auto response = runTask(api.getQrConnect(qrSec));
        QVERIFY(response);
        QCOMPARE(response->statusCode, 425);
    }

    void qrRaceWithoutAnswerWaitsTheWholeLimit_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("all refuse at once") << true;
        QTest::newRow("all too slow") << false;
    }

    void qrRaceWithoutAnswerWaitsTheWholeLimit()
    {
        QFETCH(bool, refused);
        for (int i = 0; i < 3; ++i) {
            if (refused) {
                mirror(i).stop();
            } else {
                answerEverywhere(Operation::newQr, i, StandinAnswer::json(200, {}, 2000ms));
            }
        }
        ChannelCapture capture;
        Api api({200ms, 300ms, 300ms, 600ms});
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(runTask(api.newQrConnect(qrSec)), std::nullopt);
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(elapsed >= 600 && elapsed < 5000, qPrintable(QString::number(elapsed)));
        QCOMPARE(capture.diag(), QStringList());  // failed QR attempts are silent
    }

    void secretsStayOutOfMessages()
    {
        ChannelCapture capture;
        for (int i = 0; i < 3; ++i) {
            mirror(i).setDefaultAnswer(StandinAnswer::text(200, "{broken", "application/json"));
        }
        Api api(fastLimits);
        QCOMPARE(runTask(api.getAllowedSni()), std::nullopt);
        QCOMPARE(runTask(api.newQrConnect(qrSec)), std::nullopt);
        QCOMPARE(diagLinesStartingWith(capture, "SNIS RESPONSE: "), 3);
        const QString all = capture.everything();
        QVERIFY(!all.contains(deployment().serviceSecretCode));
        QVERIFY(!all.contains(deployment().qrSecretCode));
        QVERIFY(!all.contains(qrSec));
    }

    void domainRefresh_data()
    {
        QTest::addColumn<StandinAnswer>("answer");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QString>("diag");

        QTest::newRow("whitespace removed")
            << StandinAnswer::json(200, {{"domains", {" a.example ", "b.\n exa\tmple", "c"}}})
            << QStringList{"a.example", "b.example", "c"} << "domains test: [a.example, b.example, c]";
        QTest::newRow("empty list") << StandinAnswer::json(200, {{"domains", ordered_json::array()}})
                                    << QStringList() << "domains test: []";
        QTest::newRow("200 without domains empties")
            << StandinAnswer::json(200, {{"other", {"x"}}}) << QStringList() << "";
        QTest::newRow("domains not a list empties")
            << StandinAnswer::json(200, {{"domains", "a.example"}}) << QStringList() << "";
        QTest::newRow("entry not a string empties")
            << StandinAnswer::json(200, {{"domains", {"a.example", 5}}}) << QStringList() << "";
        QTest::newRow("503 empties") << StandinAnswer::json(503, {{"domains", {"a.example"}}})
                                     << QStringList() << "";
        QTest::newRow("plain text 200 empties")
            << StandinAnswer::text(200, "{\"domains\":[\"a\"]}") << QStringList() << "";
    }

    void domainRefresh()
    {
        QFETCH(StandinAnswer, answer);
        QFETCH(QStringList, domains);
        QFETCH(QString, diag);
        AllowedDomains::setTimingForTests(1h, fastLimits.attempt);
        AllowedDomains::domains = {"stale.example"};
        answerEverywhere(Operation::domains, 0, answer);

        ChannelCapture capture;
        runTask(AllowedDomains::_getAllowedDomains());
        QCOMPARE(AllowedDomains::domains, domains);
        QCOMPARE(capture.diag(), diag.isEmpty() ? QStringList() : QStringList{diag});
    }

    void domainRefreshWithoutAnswerEmpties()
    {
        AllowedDomains::setTimingForTests(1h, fastLimits.attempt);
        AllowedDomains::domains = {"stale.example"};
        for (int i = 0; i < 3; ++i) {
            mirror(i).stop();
        }
        runTask(AllowedDomains::_getAllowedDomains());
        QCOMPARE(AllowedDomains::domains, QStringList());
    }

    void startRefreshesAtOnceThenPeriodically()
    {
        answerEverywhere(Operation::domains, 0, StandinAnswer::json(200, {{"domains", {"k.example"}}}));
        // With an hour's period, only the refresh at start can fill the list.
        AllowedDomains::setTimingForTests(1h, fastLimits.attempt);
        AllowedDomains::start();
        QTRY_COMPARE(AllowedDomains::domains, QStringList{"k.example"});
        QCOMPARE(requestCount(0), 1);

        AllowedDomains::setTimingForTests(150ms, fastLimits.attempt);
        QTRY_VERIFY_WITH_TIMEOUT(requestCount(0) >= 4, 5000);
        // The list follows each refresh.
        answerEverywhere(Operation::domains, 0, StandinAnswer::json(500, {}));
        QTRY_COMPARE_WITH_TIMEOUT(AllowedDomains::domains, QStringList(), 5000);
    }

    void laterStartsDoNothing()
    {
        answerEverywhere(Operation::domains, 0, StandinAnswer::json(200, {{"domains", {"k"}}}));
        AllowedDomains::setTimingForTests(1h, fastLimits.attempt);
        AllowedDomains::start();
        AllowedDomains::start();
        AllowedDomains::start();
        QTRY_COMPARE(AllowedDomains::domains, QStringList{"k"});
        QTest::qWait(200);
        QCOMPARE(requestCount(0), 1);
    }
};

QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
