#include <csignal>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include "launch_support.h"

using launchtest::processRuns;

// A client that dies without a word (SIGKILL) leaves no xray or sing-box behind.
class TestLaunchDeath : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<launchtest::ProgramFolder> _folder;
    QList<qint64> _children;

private slots:
    void initTestCase()
    {
        _folder = std::make_unique<launchtest::ProgramFolder>();
        QVERIFY2(_folder->isValid(), qPrintable(_folder->error()));
    }

    void init() { QVERIFY2(_folder->reset(), qPrintable(_folder->error())); }

    // A child that survived a failed check is not left running.
    void cleanup()
    {
        for (qint64 pid : _children) {
            if (processRuns(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        _children.clear();
    }

    void cleanupTestCase() { _folder.reset(); }

    void childrenDieWithTheClient_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("VPN mode") << "vpn";
        QTest::newRow("proxy mode") << "proxy";
    }

    void childrenDieWithTheClient()
    {
        QFETCH(QString, mode);
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Settings of the client's own, away from every other suite's.
        environment.insert(QStringLiteral("HOME"), _folder->path(QStringLiteral("home")));
        client.setProcessEnvironment(environment);
        client.setWorkingDirectory(_folder->work());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(KORVA_LAUNCH_CLIENT), {_folder->path(QStringLiteral("logs")), mode});
        QVERIFY(client.waitForStarted(5000));

        QByteArray line;
        QVERIFY(QTest::qWaitFor(
            [&] {
                line += client.readAllStandardOutput();
                return line.contains('\n') || client.state() == QProcess::NotRunning;
            },
            15000));
        QVERIFY2(line.startsWith("pids "), line.constData());
        const QList<QByteArray> fields = line.left(line.indexOf('\n')).split(' ');
        QCOMPARE(fields.size(), 3);
        const qint64 singBox = fields[1].toLongLong();
        const qint64 xray = fields[2].toLongLong();
        _children = {singBox, xray};
        QVERIFY(processRuns(xray));
        if (mode == QLatin1String("vpn")) {
            QVERIFY(processRuns(singBox));
        } else {
            QCOMPARE(singBox, 0);
        }

        QCOMPARE(::kill(static_cast<pid_t>(client.processId()), SIGKILL), 0);
        QVERIFY(client.waitForFinished(5000));
        QCOMPARE(client.exitStatus(), QProcess::CrashExit);

        QVERIFY2(QTest::qWaitFor([&] { return !processRuns(xray) && !processRuns(singBox); },
                                 5000),
                 "a child outlived the client");
    }
};

QTEST_GUILESS_MAIN(TestLaunchDeath)
#include "tst_launch_death.moc"
