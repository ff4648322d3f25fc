#include <csignal>

#include <QFileInfo>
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

    // Starts the client in MODE with EXTRA arguments, from the program folder.
    void startClient(QProcess& client, const QString& mode, const QStringList& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Settings of the client's own, away from every other suite's.
        environment.insert(QStringLiteral("HOME"), _folder->path(QStringLiteral("home")));
        client.setProcessEnvironment(environment);
        client.setWorkingDirectory(_folder->work());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(KORVA_LAUNCH_CLIENT),
                     QStringList{_folder->path(QStringLiteral("logs")), mode} + extra);
    }

    // The client's next line of output, without the line break; empty when none came.
    static QByteArray nextLine(QProcess& client, int limitMs = 15000)
    {
        // The caller judges the line, an empty one included.
        static_cast<void>(QTest::qWaitFor(
            [&] { return client.canReadLine() || client.state() == QProcess::NotRunning; }, limitMs));
        return client.readLine().trimmed();
    }

    // The "pids SINGBOX XRAY" line; remembers both to end them should a check fail.
    bool readChildren(QProcess& client, qint64* singBox, qint64* xray)
    {
        const QByteArray line = nextLine(client);
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || fields[0] != "pids") {
            qWarning("client said: %s", line.constData());
            return false;
        }
        *singBox = fields[1].toLongLong();
        *xray = fields[2].toLongLong();
        _children = {*singBox, *xray};
        return true;
    }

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
        startClient(client, mode);
        QVERIFY(client.waitForStarted(5000));
        qint64 singBox = 0;
        qint64 xray = 0;
        QVERIFY(readChildren(client, &singBox, &xray));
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

    // When the program ends, the provider and then the application object go after the
    // event loop has stopped: by the time the application object has gone, the cores the
    // provider killed have been reaped, not left as zombies of a client still running.
    void killedCoresAreReapedWhenTheProgramEnds()
    {
        QProcess client;
        startClient(client, QStringLiteral("vpn"), {QStringLiteral("quit")});
        QVERIFY(client.waitForStarted(5000));
        qint64 singBox = 0;
        qint64 xray = 0;
        QVERIFY(readChildren(client, &singBox, &xray));
        QCOMPARE(nextLine(client), QByteArray("ended"));
        QVERIFY(client.state() == QProcess::Running);
        for (qint64 pid : {singBox, xray}) {
            QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)),
                     qPrintable(QStringLiteral("child %1 is not reaped").arg(pid)));
        }
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(5000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLaunchDeath)
#include "tst_launch_death.moc"
