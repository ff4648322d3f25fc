#include <memory>
#include <set>

#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <nlohmann/json.hpp>

#include "get_config.h"
#include "launch_support.h"
#include "run_task.h"
#include "xray_channel.h"
#include "xray_control.h"

using nlohmann::ordered_json;

namespace {

using launchtest::freePort;

// A loopback server that answers each connection with "hello " and then echoes what it
// reads, and keeps what it received.
class EchoServer : public QTcpServer {
public:
    EchoServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->write("hello ");
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray data = socket->readAll();
                    received += data;
                    socket->write(data);
                });
            }
        });
    }
    QByteArray received;
};

QByteArray socksGreeting(const QByteArray& methods)
{
    return QByteArray(1, 0x05) + char(methods.size()) + methods;
}

QByteArray socksConnect(char command, char type, const QByteArray& address, quint16 port)
{
    QByteArray request("\x05", 1);
    request += command;
    request += '\0';
    request += type;
    if (type == 0x03) {
        request += char(address.size());
    }
    request += address;
    char bytes[2];
    qToBigEndian(port, bytes);
    request += QByteArray(bytes, 2);
    return request;
}

QByteArray ipv4(const char* text)
{
    char bytes[4];
    qToBigEndian(QHostAddress(QString::fromLatin1(text)).toIPv4Address(), bytes);
    return QByteArray(bytes, 4);
}

// Reads from SOCKET until it holds at least COUNT bytes, it closes, or 5 s pass. The event
// loop runs meanwhile, so servers of this process answer.
QByteArray readAtLeast(QTcpSocket& socket, qsizetype count)
{
    QByteArray data;
    // The caller judges what arrived.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            data += socket.readAll();
            return data.size() >= count || socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    return data + socket.readAll();
}

}  // namespace

// The xray stand-in's demo mode: its local inbound forwards HTTP CONNECT, plain HTTP proxy
// requests and SOCKS5 straight to the destination, refuses what the core refuses, and its
// control API reports latencies that drift, with servers named in the dead-server file dead.
class TestStandinDemo : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _xray;
    int _inboundPort = 0;
    int _apiPort = 0;

    QString deadFile() const { return _dir.filePath("dead-servers"); }

    bool start(bool proxyMode, const ordered_json& demo)
    {
        stop();
        _inboundPort = freePort();
        _apiPort = freePort();
        launchtest::writeFile(
            _dir.filePath("config.json"),
            GetConfig::xrayVless(launchtest::testKey(), _inboundPort, _apiPort, proxyMode).toUtf8());
        const ordered_json scenario = {{"xray", {{"demo", demo}}}};
        launchtest::writeFile(_dir.filePath("scenario.json"),
                              QByteArray::fromStdString(scenario.dump()));
        QByteArray output;
        _xray = launchtest::startXrayStandin(_dir.filePath("config.json"),
                                             _dir.filePath("scenario.json"), &output);
        return output.contains("demo: inbounds forward directly");
    }

    void stop()
    {
        if (_xray) {
            _xray->kill();
            _xray->waitForFinished(5000);
            _xray.reset();
        }
    }

    std::unique_ptr<QTcpSocket> connectInbound()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(_inboundPort));
        if (!socket->waitForConnected(5000)) {
            return nullptr;
        }
        return socket;
    }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }
    void cleanup()
    {
        stop();
        QFile::remove(deadFile());
    }

    void httpInboundForwards_data()
    {
        QTest::addColumn<bool>("connectMethod");
        QTest::newRow("CONNECT tunnel") << true;
        QTest::newRow("absolute-form GET") << false;
    }

    void httpInboundForwards()
    {
        QFETCH(bool, connectMethod);
        EchoServer destination;
        QVERIFY(start(true, {{"loopbackOnly", true}}));
        auto socket = connectInbound();
        QVERIFY(socket);
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(destination.serverPort());
        if (connectMethod) {
            socket->write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
            const QByteArray answer = readAtLeast(*socket, 45);
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
            QVERIFY(answer.endsWith("hello "));
            socket->write("ping");
            QCOMPARE(readAtLeast(*socket, 4), QByteArray("ping"));
            QCOMPARE(destination.received, QByteArray("ping"));
        } else {
            socket->write("GET http://" + authority + "/page?x=1 HTTP/1.1\r\nHost: " + authority +
                          "\r\nProxy-Connection: keep-alive\r\n\r\n");
            QVERIFY(readAtLeast(*socket, 6).startsWith("hello "));
            QTRY_VERIFY(destination.received.endsWith("\r\n\r\n"));
            // Sent on in origin form, without the proxy's own headers.
            QVERIFY2(destination.received.startsWith("GET /page?x=1 HTTP/1.1\r\nHost: " + authority +
                                                     "\r\n\r\n"),
                     destination.received.constData());
        }
    }

    void socksInboundForwards_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<QByteArray>("address");
        QTest::newRow("IPv4 address") << char(0x01) << ipv4("127.0.0.1");
        QTest::newRow("domain name") << char(0x03) << QByteArray("localhost");
    }

    void socksInboundForwards()
    {
        QFETCH(char, type);
        QFETCH(QByteArray, address);
        EchoServer destination;
        QVERIFY(start(false, {{"loopbackOnly", true}}));
        auto socket = connectInbound();
        QVERIFY(socket);
        socket->write(socksGreeting(QByteArray("\x02\x00", 2)));  // password, no auth
        QCOMPARE(readAtLeast(*socket, 2), QByteArray("\x05\x00", 2));
        socket->write(socksConnect(0x01, type, address, destination.serverPort()));
        const QByteArray reply = readAtLeast(*socket, 16);
        QCOMPARE(reply.left(2), QByteArray("\x05\x00", 2));
        QVERIFY(reply.endsWith("hello "));
        socket->write("over socks");
        QCOMPARE(readAtLeast(*socket, 10), QByteArray("over socks"));
        QCOMPARE(destination.received, QByteArray("over socks"));
    }

    void socksRefusals_data()
    {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");  // the reply's first two bytes after the greeting
        const quint16 closed = static_cast<quint16>(freePort());
        QTest::newRow("only password authentication offered")
            << socksGreeting(QByteArray("\x02", 1)) << QByteArray() << QByteArray("\x05\xff", 2);
        QTest::newRow("UDP associate") << socksGreeting(QByteArray(1, 0))
                                       << socksConnect(0x03, 0x01, ipv4("127.0.0.1"), 53)
                                       << QByteArray("\x05\x07", 2);
        QTest::newRow("destination beyond loopback")
            << socksGreeting(QByteArray(1, 0)) << socksConnect(0x01, 0x01, ipv4("192.0.2.1"), 80)
            << QByteArray("\x05\x02", 2);
        QTest::newRow("nothing listens at the destination")
            << socksGreeting(QByteArray(1, 0))
            << socksConnect(0x01, 0x01, ipv4("127.0.0.1"), closed) << QByteArray("\x05\x05", 2);
        QTest::newRow("SOCKS4 is not spoken")
            << QByteArray("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9) << QByteArray() << QByteArray();
    }

    void socksRefusals()
    {
        QFETCH(QByteArray, greeting);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QVERIFY(start(false, {{"loopbackOnly", true}}));
        auto socket = connectInbound();
        QVERIFY(socket);
        socket->write(greeting);
        QByteArray answer;
        if (!request.isEmpty()) {
            QCOMPARE(readAtLeast(*socket, 2), QByteArray("\x05\x00", 2));
            socket->write(request);
        }
        answer = readAtLeast(*socket, 2);
        QCOMPARE(answer.left(2), reply);
        // Refused means closed: nothing is forwarded afterwards.
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    }

    void httpRefusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("not a proxy request") << QByteArray("GET /index.html HTTP/1.1\r\n\r\n")
                                             << QByteArray("HTTP/1.1 400");
        QTest::newRow("destination beyond loopback")
            << QByteArray("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 403");
        QTest::newRow("nothing listens at the destination")
            << ("CONNECT 127.0.0.1:" + QByteArray::number(freePort()) + " HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 502");
        QTest::newRow("garbage") << QByteArray("\x05\x01\x00\r\n\r\n", 7)
                                 << QByteArray("HTTP/1.1 400");
    }

    void httpRefusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QVERIFY(start(true, {{"loopbackOnly", true}}));
        auto socket = connectInbound();
        QVERIFY(socket);
        socket->write(request);
        const QByteArray answer = readAtLeast(*socket, 12);
        QVERIFY2(answer.startsWith(status), answer.constData());
    }

    void outsideDemoModeTheInboundForwardsNothing()
    {
        EchoServer destination;
        stop();
        _inboundPort = freePort();
        launchtest::writeFile(
            _dir.filePath("config.json"),
            GetConfig::xrayVless(launchtest::testKey(), _inboundPort, freePort(), true).toUtf8());
        QByteArray output;
        _xray = launchtest::startXrayStandin(_dir.filePath("config.json"), QString(), &output);
        QVERIFY(output.contains("stand-in started"));
        QVERIFY(!output.contains("demo"));
        auto socket = connectInbound();
        QVERIFY(socket);
        socket->write("CONNECT 127.0.0.1:" + QByteArray::number(destination.serverPort()) +
                      " HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(socket->readAll(), QByteArray());
        QCOMPARE(destination.received, QByteArray());
    }

    void latenciesDriftAndFollowTheDeadFile()
    {
        const VpnKeyNew key = launchtest::testKey();
        QVERIFY(start(true, {{"deadFile", deadFile().toStdString()}, {"periodMs", 2000}}));
        QObject owner;
        const XrayControl api(createXrayChannel(QStringLiteral("127.0.0.1"), _apiPort), &owner);

        // Every server of the document is reported, alive, and the figures move.
        QMap<QString, QList<qint64>> seen;
        for (int sample = 0; sample < 4; ++sample) {
            for (const auto& status : runTask(api.getOutboundStatus())) {
                seen[status.outboundTag].append(status.delay);
            }
            QTest::qWait(300);
        }
        QCOMPARE(seen.size(), key.vlessStatics.size());
        for (const auto& endpoint : key.vlessStatics) {
            const auto delays = seen.value(endpoint.tag);
            QCOMPARE(delays.size(), 4);
            for (qint64 delay : delays) {
                QVERIFY(delay > 0 && delay < 1000);
            }
            QVERIFY2(std::set<qint64>(delays.begin(), delays.end()).size() > 1,
                     qPrintable(endpoint.tag));
        }

        // A server named in the dead file fails its probes; the balancer prefers the other.
        const VlessStaticNew& dead = key.vlessStatics[0];
        const VlessStaticNew& alive = key.vlessStatics[1];
        QVERIFY(launchtest::writeFile(deadFile(), dead.address.toUtf8() + "\n"));
        for (const auto& status : runTask(api.getOutboundStatus())) {
            QCOMPARE(status.delay == 99999999, status.outboundTag == dead.tag);
        }
        const auto info = runTask(api.getBalancerInfo(GetConfig::balancerTag));
        QCOMPARE(info.principleTargetTags, QStringList{alive.tag});

        // Back again when the file no longer names it.
        QVERIFY(launchtest::writeFile(deadFile(), "\n"));
        for (const auto& status : runTask(api.getOutboundStatus())) {
            QVERIFY(status.delay != 99999999);
        }
    }
};

QTEST_GUILESS_MAIN(TestStandinDemo)
#include "tst_standin_demo.moc"
