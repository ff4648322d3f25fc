#include <chrono>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QTest>

#include "allowed_domains.h"
#include "channel_capture.h"
#include "run_task.h"
#include "service_standin.h"
#include "vpn_key.h"

using namespace std::chrono_literals;

namespace {

const QString userId = QStringLiteral("5d1e9b0a-77c3-4e2f-8a90-1b2c3d4e5f60");
const QString subscriptionPath = QStringLiteral("/sub/abc123");

QByteArray links() {
    const QString link = QStringLiteral("vless://") + userId +
                         QStringLiteral(
                             "@%1.example:443?security=reality&sni=www.example.com"
                             "&pbk=PK&sid=01&fp=chrome&type=tcp#Sweden %2");
    return (link.arg("se1").arg(1) + "\n" + link.arg("se2").arg(2) + "\n").toUtf8();
}

QStringList fetchErrors(const ChannelCapture& capture) {
    QStringList errors;
    for (const QString& line : capture.diag()) {
        if (line.startsWith("extractFrom error: ")) {
            errors.append(line);
        }
    }
    return errors;
}

}  // namespace

// The subscription URL points at 127.0.0.1; the ten mirror hosts are 127.0.0.2 to 127.0.0.11
// on the same port, started only where a test needs them (the others refuse connections).
class TestSubscriptionFetch : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServiceStandin> _origin;
    std::vector<std::unique_ptr<ServiceStandin>> _mirrors;

    QString subscriptionUrl(const QString& path = subscriptionPath) const {
        return _origin->url(path + QStringLiteral("?fmt=plain&t=9"));
    }

    int mirrorRequests() const {
        int count = 0;
        for (const auto& mirror : _mirrors) {
            count += int(mirror->requests().size());
        }
        return count;
    }

private slots:
    void initTestCase() {
        _origin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.1")));
        QVERIFY2(_origin->start(), qPrintable(_origin->errorString()));
        nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
        for (int i = 2; i <= 11; ++i) {
            const QString address = QStringLiteral("127.0.0.%1").arg(i);
            _mirrors.push_back(
                std::make_unique<ServiceStandin>(QHostAddress(address), _origin->port()));
            hosts.push_back(address.toStdString());
        }
        const auto installed = installStandinDeployment({{"subscriptionMirrorHosts", hosts}});
        QVERIFY2(installed.config, qPrintable(installed.error));
    }

    void init() {
        AllowedDomains::resetForTests();
        for (const auto& mirror : _mirrors) {
            mirror->stop();
            mirror->clearAnswers();
            mirror->clearRequests();
        }
        // The link's own host would give a usable answer, so a request to it cannot hide.
        _origin->clearAnswers();
        _origin->clearRequests();
        _origin->setDefaultAnswer(StandinAnswer::text(200, links()));
    }

    void ownSubscriptionComesFromTheSecondMirror() {
        QVERIFY(_mirrors[1]->start());
        _mirrors[1]->setAnswer("GET", subscriptionPath, StandinAnswer::text(200, links()));

        ChannelCapture capture;
        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl()));
        QVERIFY(key);
        QCOMPARE(key->subscriptionLink, std::optional(subscriptionUrl()));
        QCOMPARE(key->title, QString());
        QCOMPARE(key->vlessStatics.size(), 2);
        QCOMPARE(key->vlessStatics[1].title, QString("Sweden 2"));

        QCOMPARE(_origin->requests().size(), 0);
        const auto requests = _mirrors[1]->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].target, QByteArray("/sub/abc123?fmt=plain&t=9"));

        const QStringList errors = fetchErrors(capture);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].startsWith("extractFrom error: https://127.0.0.2:"),
                 qPrintable(errors[0]));
        QVERIFY2(!errors[0].contains("abc123"), qPrintable(errors[0]));
        QVERIFY(!capture.everything().contains(userId));
    }

    void failedStatusTriesTheNextMirror() {
        QVERIFY(_mirrors[0]->start());
        QVERIFY(_mirrors[1]->start());
        _mirrors[0]->setDefaultAnswer(StandinAnswer::text(404, "gone"));
        _mirrors[1]->setAnswer("GET", subscriptionPath,
                               StandinAnswer::text(200, links().toBase64()));

        ChannelCapture capture;
        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl()));
        QVERIFY(key);
        QCOMPARE(key->vlessStatics.size(), 2);
        QCOMPARE(_mirrors[0]->requests().size(), 1);
        QCOMPARE(fetchErrors(capture).size(), 1);
        QVERIFY(fetchErrors(capture)[0].endsWith(": HTTP status 404"));
        QVERIFY(!capture.everything().contains(userId));
    }

    // A 200 whose body is cut off on its way (the connection reset mid-body) is a failed
    // attempt: the next mirror gives the whole list, and a foreign link gives no key at all.
    void cutOffAnswerIsAFailedAttempt_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qsizetype>("cutAfter");
        QTest::addColumn<bool>("own");

        const QByteArray plain = links();
        const qsizetype secondLink = plain.indexOf("vless://", 1);
        // Inside the second link's last parameter: "#Sweden 2" cut to "#Swe", which parses.
        const qsizetype insideLastParameter = plain.lastIndexOf('#') + 4;
        QTest::newRow("plain, cut inside a link") << plain << secondLink + 20 << true;
        QTest::newRow("plain, cut inside the last parameter") << plain << insideLastParameter << true;
        QTest::newRow("Base64, cut in the middle") << plain.toBase64() << plain.toBase64().size() / 2
                                                   << true;
        QTest::newRow("foreign link, cut inside the last parameter") << plain << insideLastParameter
                                                                     << false;
    }

    void cutOffAnswerIsAFailedAttempt() {
        QFETCH(QByteArray, body);
        QFETCH(qsizetype, cutAfter);
        QFETCH(bool, own);
        if (!own) {
            AllowedDomains::domains = {QStringLiteral("korva.example")};
            _origin->setDefaultAnswer(StandinAnswer::cutOff(body, cutAfter));
        } else {
            QVERIFY(_mirrors[0]->start());
            QVERIFY(_mirrors[1]->start());
            _mirrors[0]->setDefaultAnswer(StandinAnswer::cutOff(body, cutAfter));
            _mirrors[1]->setDefaultAnswer(StandinAnswer::text(200, body));
        }

        ChannelCapture capture;
        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl()));
        const QStringList errors = fetchErrors(capture);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].startsWith(own ? "extractFrom error: https://127.0.0.2:"
                                          : "extractFrom error: https://127.0.0.1:"),
                 qPrintable(errors[0]));
        if (!own) {
            QVERIFY(!key);
            return;
        }
        QVERIFY(key);
        QCOMPARE(key->vlessStatics.size(), 2);
        QCOMPARE(key->vlessStatics[1].title, QString("Sweden 2"));
        QCOMPARE(_mirrors[1]->requests().size(), 1);
    }

    void successOtherThan200EndsWithNoKey_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("204 No Content") << 204;
        QTest::newRow("201 Created") << 201;
    }

    void successOtherThan200EndsWithNoKey() {
        QFETCH(int, status);
        QVERIFY(_mirrors[0]->start());
        QVERIFY(_mirrors[1]->start());
        _mirrors[0]->setDefaultAnswer(StandinAnswer::text(status, status == 204 ? "" : links()));
        _mirrors[1]->setDefaultAnswer(StandinAnswer::text(200, links()));

        ChannelCapture capture;
        QVERIFY(!runTask(VpnKeyNew::extractFrom(subscriptionUrl())));
        QCOMPARE(_mirrors[0]->requests().size(), 1);
        QCOMPARE(_mirrors[1]->requests().size(), 0);
        QCOMPARE(fetchErrors(capture), QStringList());
    }

    void everyMirrorFails() {
        ChannelCapture capture;
        QVERIFY(!runTask(VpnKeyNew::extractFrom(subscriptionUrl())));
        const QStringList errors = fetchErrors(capture);
        QCOMPARE(errors.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QVERIFY2(
                errors[i].startsWith(QString("extractFrom error: https://127.0.0.%1:").arg(i + 2)),
                qPrintable(errors[i]));
        }
        QCOMPARE(_origin->requests().size(), 0);
    }

    void slowMirrorRunsOutOfTime() {
        QVERIFY(_mirrors[0]->start());
        QVERIFY(_mirrors[1]->start());
        _mirrors[0]->setDefaultAnswer(StandinAnswer::text(200, links(), "text/plain", 3s));
        _mirrors[1]->setDefaultAnswer(StandinAnswer::text(200, links()));

        ChannelCapture capture;
        QElapsedTimer elapsed;
        elapsed.start();
        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl(), 300ms));
        QVERIFY(key);
        QVERIFY2(elapsed.elapsed() < 2500, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(fetchErrors(capture),
                 QStringList{QString("extractFrom error: https://127.0.0.2:%1: no answer within "
                                     "300 ms")
                                 .arg(_origin->port())});
    }

    void ownByAllowedDomain() {
        AllowedDomains::domains = {"own-domain"};
        QVERIFY(_mirrors[0]->start());
        _mirrors[0]->setDefaultAnswer(StandinAnswer::text(200, links()));

        const QString url = subscriptionUrl("/own-domain/s1");
        const auto key = runTask(VpnKeyNew::extractFrom(url));
        QVERIFY(key);
        QCOMPARE(key->subscriptionLink, std::optional(url));
        QCOMPARE(_mirrors[0]->requests().size(), 1);
        QCOMPARE(_mirrors[0]->requests()[0].path(), QString("/own-domain/s1"));
        QCOMPARE(_origin->requests().size(), 0);
    }

    void foreignSubscriptionIsFetchedOnce() {
        AllowedDomains::domains = {"korva.example"};
        QVERIFY(_mirrors[0]->start());

        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl()));
        QVERIFY(key);
        QCOMPARE(key->vlessStatics.size(), 2);
        QCOMPARE(_origin->requests().size(), 1);
        QCOMPARE(_origin->requests()[0].target, QByteArray("/sub/abc123?fmt=plain&t=9"));
        QCOMPARE(mirrorRequests(), 0);
    }

    void foreignSubscriptionFailure() {
        AllowedDomains::domains = {"korva.example"};
        _origin->setDefaultAnswer(StandinAnswer::text(500, "oops"));

        ChannelCapture capture;
        QVERIFY(!runTask(VpnKeyNew::extractFrom(subscriptionUrl())));
        QCOMPARE(_origin->requests().size(), 1);
        QCOMPARE(fetchErrors(capture),
                 QStringList{QString("extractFrom error: https://127.0.0.1:%1: HTTP status 500")
                                 .arg(_origin->port())});
    }

    void answerSizeIsLimited_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exactly 16 MiB") << qint64(16 << 20) << true;
        QTest::newRow("one byte more") << qint64((16 << 20) + 1) << false;
    }

    void answerSizeIsLimited() {
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        AllowedDomains::domains = {"korva.example"};
        QByteArray body = links();
        body.append(QByteArray(size - body.size(), '\n'));
        _origin->setDefaultAnswer(StandinAnswer::text(200, body));

        ChannelCapture capture;
        const auto key = runTask(VpnKeyNew::extractFrom(subscriptionUrl(), 10s));
        QCOMPARE(key.has_value(), accepted);
        if (accepted) {
            QCOMPARE(key->vlessStatics.size(), 2);
            QCOMPARE(fetchErrors(capture), QStringList());
        } else {
            QCOMPARE(fetchErrors(capture),
                     QStringList{QString("extractFrom error: https://127.0.0.1:%1: the answer is "
                                         "larger than 16 MiB")
                                     .arg(_origin->port())});
        }
    }

    void plainWebSchemeIsNotFetched() {
        const QString url = subscriptionUrl().replace("https://", "http://");
        QVERIFY(!runTask(VpnKeyNew::extractFrom(url)));
        QCOMPARE(_origin->requests().size(), 0);
        QCOMPARE(mirrorRequests(), 0);
    }

    void cleanupTestCase() { AllowedDomains::resetForTests(); }
};

QTEST_GUILESS_MAIN(TestSubscriptionFetch)
#include "tst_subscription_fetch.moc"
