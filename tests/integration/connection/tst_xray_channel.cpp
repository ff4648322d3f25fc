#include <stdexcept>

#include <QTest>
#include <grpcpp/grpcpp.h>

#include "xray_channel.h"

// The control channel's options, and a channel that connects only when first used.
class TestXrayChannel : public QObject {
    Q_OBJECT

private slots:
    void channelOptions()
    {
        // The C view points into the arguments object, which must outlive it.
        const grpc::ChannelArguments arguments = xrayChannelArguments();
        grpc_channel_args args{};
        arguments.SetChannelArgs(&args);
        QMap<QString, int> integers;
        QStringList names;
        for (size_t i = 0; i < args.num_args; ++i) {
            const grpc_arg& arg = args.args[i];
            names.append(QString::fromLatin1(arg.key));
            if (arg.type == GRPC_ARG_INTEGER) {
                integers.insert(QString::fromLatin1(arg.key), arg.value.integer);
            }
        }
        QCOMPARE(integers.value(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS), 300000);
        QCOMPARE(integers.value(GRPC_ARG_MAX_CONNECTION_AGE_MS), 3000000);
        // No keep-alive pings.
        for (const char* keepalive : {GRPC_ARG_KEEPALIVE_TIME_MS, GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                                      GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                                      GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA}) {
            QVERIFY2(!names.contains(QString::fromLatin1(keepalive)), keepalive);
        }
    }

    void channelConnectsLazily()
    {
        // Nothing listens here: creating the channel still succeeds, it has not tried yet.
        const auto channel = createXrayChannel(QStringLiteral("127.0.0.1"), 9);
        QVERIFY(channel);
        QCOMPARE(channel->GetState(false), GRPC_CHANNEL_IDLE);
    }

    void invalidPortIsRefused_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("zero") << 0;
        QTest::newRow("beyond 65535") << 65536;
    }

    void invalidPortIsRefused()
    {
        QFETCH(int, port);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 createXrayChannel(QStringLiteral("127.0.0.1"), port));
    }
};

QTEST_GUILESS_MAIN(TestXrayChannel)
#include "tst_xray_channel.moc"
