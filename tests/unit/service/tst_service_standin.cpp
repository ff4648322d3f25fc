#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>
#include <qcoro/qcoronetworkreply.h>

#include "run_task.h"
#include "service_standin.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

struct Reply {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

QCoro::Task<Reply> fetch(QNetworkRequest request, QByteArray method = "GET", QByteArray body = {})
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    co_await reply.get();
    co_return Reply{reply->error(),
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                    reply->rawHeader("Content-Type"), reply->readAll()};
}

QNetworkRequest requestTo(const QString& url)
{
    return QNetworkRequest(QUrl(url));
}

}  // namespace

class TestServiceStandin : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const auto result = installStandinDeployment(ordered_json::object());
        QVERIFY2(result.config, qPrintable(result.error));
    }

    void scriptedAnswerAndRecordedRequest()
    {
        ServiceStandin server(QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        server.setAnswer("POST", "/api/thing/", StandinAnswer::json(201, {{"b", 1}, {"a", "x"}}));

        auto request = requestTo(server.url("/api/thing/?q=1"));
        request.setRawHeader("X-Probe", "yes");
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const Reply reply = runTask(fetch(request, "POST", "{\"k\":\"v\"}"));

        QCOMPARE(reply.error, QNetworkReply::NoError);
        QCOMPARE(reply.status, 201);
        QCOMPARE(reply.contentType, QByteArray("application/json"));
        QCOMPARE(reply.body, QByteArray("{\"b\":1,\"a\":\"x\"}"));

        QCOMPARE(server.requests().size(), 1);
        const StandinRequest seen = server.requests().first();
        QCOMPARE(seen.method, QByteArray("POST"));
        QCOMPARE(seen.target, QByteArray("/api/thing/?q=1"));
        QCOMPARE(seen.path(), QStringLiteral("/api/thing/"));
        QCOMPARE(seen.header("x-probe"), QByteArray("yes"));
        QCOMPARE(seen.headerNames("x-probe"), QList<QByteArray>{"X-Probe"});
        QCOMPARE(seen.body, QByteArray("{\"k\":\"v\"}"));
        QCOMPARE(server.requests("/api/thing/").size(), 1);
        QCOMPARE(server.requests("/other").size(), 0);
    }

    void routing_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");

        QTest::newRow("whole target wins over its path") << "/p?x=1" << QByteArray("GET") << 201;
        QTest::newRow("path alone when the query differs") << "/p?x=2" << QByteArray("GET") << 202;
        QTest::newRow("path without query") << "/p" << QByteArray("GET") << 202;
        QTest::newRow("other method falls to the default") << "/p" << QByteArray("POST") << 418;
        QTest::newRow("unknown path falls to the default") << "/q" << QByteArray("GET") << 418;
    }

    void routing()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, method);
        QFETCH(int, status);

        ServiceStandin server;
        QVERIFY(server.start());
        server.setAnswer("GET", "/p?x=1", StandinAnswer::text(201, "a"));
        server.setAnswer("GET", "/p", StandinAnswer::text(202, "b"));
        server.setDefaultAnswer(StandinAnswer::text(418, "c"));
        QCOMPARE(runTask(fetch(requestTo(server.url(target)), method)).status, status);
    }

    void unscriptedPathIs404()
    {
        ServiceStandin server;
        QVERIFY(server.start());
        const Reply reply = runTask(fetch(requestTo(server.url("/nothing"))));
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.body, QByteArray());
    }

    void responderSeesTheRequest()
    {
        ServiceStandin server;
        QVERIFY(server.start());
        server.setResponder("POST", "/echo", [](const StandinRequest& request) {
            return StandinAnswer::text(200, request.body.toUpper());
        });
        QCOMPARE(runTask(fetch(requestTo(server.url("/echo")), "POST", "abc")).body, QByteArray("ABC"));
    }

    void delayHoldsTheAnswer()
    {
        ServiceStandin server;
        QVERIFY(server.start());
        server.setAnswer("GET", "/slow", StandinAnswer::text(200, "late", "text/plain", 300ms));
        QElapsedTimer timer;
        timer.start();
        const Reply reply = runTask(fetch(requestTo(server.url("/slow"))));
        QCOMPARE(reply.body, QByteArray("late"));
        QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
        // Recorded on arrival, before the delay.
        QCOMPARE(server.requests().size(), 1);
    }

    void stoppedServerRefusesAndRestartsOnItsPort()
    {
        ServiceStandin server;
        QVERIFY(server.start());
        const quint16 port = server.port();
        const QString url = server.url("/x");
        server.stop();
        QVERIFY(!server.isListening());
        QCOMPARE(runTask(fetch(requestTo(url))).error, QNetworkReply::ConnectionRefusedError);
        QCOMPARE(server.requests().size(), 0);

        QVERIFY(server.start());
        QCOMPARE(server.port(), port);
        QCOMPARE(runTask(fetch(requestTo(url))).status, 404);
    }

    void samePortOnTwoAddresses()
    {
        ServiceStandin first(QHostAddress(QStringLiteral("127.0.0.3")));
        QVERIFY(first.start());
        ServiceStandin second(QHostAddress(QStringLiteral("127.0.0.4")), first.port());
        QVERIFY2(second.start(), qPrintable(second.errorString()));
        first.setDefaultAnswer(StandinAnswer::text(200, "first"));
        second.setDefaultAnswer(StandinAnswer::text(200, "second"));
        QCOMPARE(runTask(fetch(requestTo(first.url("/")))).body, QByteArray("first"));
        QCOMPARE(runTask(fetch(requestTo(second.url("/")))).body, QByteArray("second"));
    }

    void refusesNonLoopbackAddress()
    {
        ServiceStandin server(QHostAddress(QStringLiteral("0.0.0.0")));
        QVERIFY(!server.start());
        QVERIFY(!server.errorString().isEmpty());
    }

    void certificateIsVerified()
    {
        ServiceStandin server;
        QVERIFY(server.start());
        // A client that does not trust the test CA must refuse the server.
        auto request = requestTo(server.url("/"));
        auto config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates({});
        request.setSslConfiguration(config);
        QCOMPARE(runTask(fetch(request)).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(server.requests().size(), 0);
        // The host name "localhost" is in the certificate as well.
        ServiceStandin named;
        QVERIFY(named.start());
        QCOMPARE(runTask(fetch(requestTo(QStringLiteral("https://localhost:%1/").arg(named.port())))).status,
                 404);
    }

    void deploymentPointsAtStandins()
    {
        ServiceStandin admin;
        QVERIFY(admin.start());
        const auto result = installStandinDeployment({{"adminApiBaseUrl", admin.url("/api").toStdString()}});
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->adminApiBaseUrl, admin.url("/api"));
        QCOMPARE(result.config->extraCaCertificates, ServiceStandin::testCaPath());

        const auto bad = installStandinDeployment({{"adminApiBaseUrl", "http://127.0.0.1/api"}});
        QVERIFY(!bad.config);
        QVERIFY(bad.error.contains("adminApiBaseUrl"));
    }
};

QTEST_GUILESS_MAIN(TestServiceStandin)
#include "tst_service_standin.moc"
