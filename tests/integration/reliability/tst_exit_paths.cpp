// The end of the program while a settings write is under way and another waits: a
// termination signal (Linux) and the end of the session (the process ended right after
// aboutToQuit, as at a Windows logoff) both leave the last change in the file and the last
// support-log line in the log.

#include <csignal>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestExitPaths : public QObject {
    Q_OBJECT

private slots:
    void lastChangeReachesTheFile_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("SIGTERM") << "signal" << int(SIGTERM) << "exit trial: quit";
        QTest::newRow("SIGINT") << "signal" << int(SIGINT) << "exit trial: quit";
        QTest::newRow("end of the session") << "session" << 0 << "exit trial: session ends";
    }

    void lastChangeReachesTheFile()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(QString, logLine);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(KORVA_EXIT_WRITER), {mode, home.path()});
        QVERIFY(child.waitForStarted(5000));

        QString file;
        QStringList lines;
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (child.canReadLine()) {
                    const QString line = QString::fromUtf8(child.readLine()).trimmed();
                    if (line.startsWith("file ")) {
                        file = line.mid(5);
                    }
                    lines.append(line);
                }
                return (lines.contains("writing") && lines.contains("changed")) ||
                       child.state() == QProcess::NotRunning;
            },
            10000));
        QVERIFY(!file.isEmpty());
        if (signal != 0) {
            QCOMPARE(child.state(), QProcess::Running);  // the first write is still under way
            ::kill(pid_t(child.processId()), signal);
        }
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        QFile settings(file);
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QCOMPARE(settings.readAll(), QByteArray("{\"lastTag\":\"second\"}"));
        QFile log(home.filePath("korvavpn.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains(logLine));
    }
};

QTEST_GUILESS_MAIN(TestExitPaths)
#include "tst_exit_paths.moc"
