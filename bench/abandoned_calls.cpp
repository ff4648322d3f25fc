// Abandoned calls: rounds of gRPC control calls and HTTP requests whose owner goes away
// before the answer (the control API's server never answers; the HTTP server reads and
// never answers). Every waiting coroutine has to end, so resident memory stays flat however
// many calls are abandoned. Prints the resident size after a warm-up and at the end.
//
//   bench_abandoned_calls [ROUNDS]     default 200 rounds of 50 gRPC calls and 50 requests
#include <atomic>
#include <cstdio>
#include <memory>

#include <grpcpp/grpcpp.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/observatory/command/command.grpc.pb.h"
#include "http_request.h"
#include "resident_memory.h"
#include "xray_channel.h"
#include "xray_control.h"

namespace {

namespace observatory = xray::core::app::observatory::command;

constexpr int callsPerRound = 50;

// The observatory of a core that never answers: each call stays open until the caller
// cancels it.
class SilentObservatory final : public observatory::ObservatoryService::CallbackService {
public:
    std::atomic<int> received{0};

    grpc::ServerUnaryReactor* GetOutboundStatus(grpc::CallbackServerContext*,
                                                const observatory::GetOutboundStatusRequest*,
                                                observatory::GetOutboundStatusResponse*) override
    {
        ++received;
        return new Open;
    }

private:
    class Open final : public grpc::ServerUnaryReactor {
        void OnCancel() override { Finish(grpc::Status::CANCELLED); }
        void OnDone() override { delete this; }
    };
};

// An HTTP server that reads requests and never answers.
class SilentHttp final : public QTcpServer {
public:
    int requests = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (socket->readAll().contains("\r\n\r\n")) {
                ++requests;
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

QCoro::Task<> controlCall(XrayControl control, int* ended)
{
    try {
        co_await control.getOutboundStatus();
    } catch (const std::exception&) {
    }
    ++*ended;
}

QCoro::Task<> httpCall(QNetworkAccessManager& client, QUrl url, int* ended)
{
    co_await sendHttpRequest(client, "GET", url, {}, {}, {});
    ++*ended;
}

// Runs the event loop until DONE holds or LIMIT_MS have passed; whether DONE held.
template <typename Done>
bool runUntil(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    SilentObservatory observatory;
    int grpcPort = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpcPort);
    builder.RegisterService(&observatory);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    SilentHttp http;
    if (!server || grpcPort == 0 || !http.listen(QHostAddress::AnyIPv4)) {
        std::fprintf(stderr, "cannot start the local servers\n");
        return 1;
    }
    const auto channel = createXrayChannel(QStringLiteral("127.0.0.1"), grpcPort);

    int started = 0;
    int ended = 0;
    const int warmUp = std::min(10, rounds);
    qint64 atStart = 0;
    bool hanging = false;
    for (int round = 0; round < rounds; ++round) {
        if (round == warmUp) {
            atStart = bench::residentKiB();
            std::printf("after %d warm-up rounds (%d calls): resident %lld KiB\n", warmUp, started,
                        static_cast<long long>(atStart));
        }
        auto owner = std::make_unique<QObject>();
        auto client = std::make_unique<QNetworkAccessManager>();
        const int grpcBefore = observatory.received;
        const int httpBefore = http.requests;
        for (int i = 0; i < callsPerRound; ++i) {
            controlCall(XrayControl(channel, owner.get()), &ended);
            // One loopback address per request: each is in flight on its own connection.
            httpCall(*client,
                     QUrl(QStringLiteral("http://127.0.0.%1:%2/").arg(2 + i).arg(http.serverPort())),
                     &ended);
            started += 2;
        }
        if (!runUntil([&] { return observatory.received - grpcBefore == callsPerRound &&
                                   http.requests - httpBefore == callsPerRound; },
                      10000)) {
            std::fprintf(stderr, "round %d: the calls did not reach the servers\n", round);
            return 1;
        }
        owner.reset();
        client.reset();
        // Once calls are known to stay suspended, later rounds do not wait the whole time.
        const bool allEnded = runUntil([&] { return ended == started; }, hanging ? 50 : 5000);
        hanging = hanging || !allEnded;
    }
    const qint64 atEnd = bench::residentKiB();
    std::printf("after %d rounds (%d abandoned calls, %d ended): resident %lld KiB, %+lld KiB\n",
                rounds, started, ended, static_cast<long long>(atEnd),
                static_cast<long long>(atEnd - atStart));
    return ended == started ? 0 : 1;
}
