#include <csignal>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include "channel_capture.h"
#include "dll.h"
#include "log.h"
#include "net_adapters.h"
#include "run_task.h"
#include "stale_adapters.h"

using namespace std::chrono_literals;

namespace {

// Stands in for `ip` on PATH: records its arguments, answers the listing with a recorded
// output, optionally with text on standard error or after a long sleep; a removal may hang,
// leaving its process id behind.
const char* const fakeIp =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$KORVA_FAKE_IP_CALLS\"\n"
    "if [ \"$1\" = \"-details\" ]; then\n"
    "  [ -n \"$KORVA_FAKE_IP_SLEEP\" ] && exec sleep \"$KORVA_FAKE_IP_SLEEP\"\n"
    "  [ -n \"$KORVA_FAKE_IP_STDERR\" ] && printf '%s' \"$KORVA_FAKE_IP_STDERR\" >&2\n"
    "  cat \"$KORVA_FAKE_IP_OUTPUT\"\n"
    "elif [ \"$2\" = \"delete\" ] && [ -n \"$KORVA_FAKE_IP_HANG\" ]; then\n"
    "  echo $$ > \"$KORVA_FAKE_IP_HANG\"\n"
    "  exec sleep 600\n"
    "fi\n"
    "exit 0\n";

QString fixture(const QString& name)
{
    return QStringLiteral(KORVA_TEST_DATA "/") + name;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True while process PID exists and is no zombie.
bool processRuns(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

}  // namespace

class TestNetAdapters : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QByteArray _path;
    bool _removalEnded = true;

    QString callsFile() const { return _dir.filePath("calls.txt"); }
    QStringList calls() const
    {
        return QString::fromUtf8(readFile(callsFile())).split('\n', Qt::SkipEmptyParts);
    }
    void answerWith(const QString& output) const
    {
        QFile file(_dir.filePath("output.json"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(output.toUtf8());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _path = qgetenv("PATH");
        QVERIFY(QDir().mkpath(_dir.filePath("bin")));
        QVERIFY(QDir().mkpath(_dir.filePath("empty")));
        // The helper library writes its log under lib_win of the working directory.
        QVERIFY(QDir().mkpath(_dir.filePath("lib_win")));
        QVERIFY(QDir::setCurrent(_dir.path()));
        QFile script(_dir.filePath("bin/ip"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(fakeIp);
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void init()
    {
        Log::resetForTests(_dir.path());
        NetAdapters::resetForTests();
        QFile::remove(callsFile());
        qputenv("PATH", _dir.filePath("bin").toUtf8() + ":" + _path);
        qputenv("KORVA_FAKE_IP_CALLS", callsFile().toUtf8());
        qputenv("KORVA_FAKE_IP_OUTPUT", _dir.filePath("output.json").toUtf8());
        qunsetenv("KORVA_FAKE_IP_SLEEP");
        qunsetenv("KORVA_FAKE_IP_STDERR");
        qunsetenv("KORVA_FAKE_IP_HANG");
        Dll::setLibraryPath(QStringLiteral(KORVA_LIBRARY_FILE));
    }

    // A removal whose command never ends, started the way the client starts it; the
    // command's process id once it runs. _removalEnded turns true when the removal returns.
    qint64 startHangingRemoval()
    {
        answerWith(QString::fromUtf8(readFile(fixture("ip_stale_down.json"))));
        const QString pidFile = _dir.filePath("hanging.pid");
        qputenv("KORVA_FAKE_IP_HANG", pidFile.toUtf8());
        _removalEnded = false;
        QCoro::connect(NetAdapters::deleteUnknowns(), this, [this] { _removalEnded = true; });
        if (!QTest::qWaitFor([&] { return !readFile(pidFile).trimmed().isEmpty(); }, 5000)) {
            return 0;
        }
        return readFile(pidFile).trimmed().toLongLong();
    }

    // A hanging removal that a failed test left running.
    void cleanup()
    {
        const qint64 pid = readFile(_dir.filePath("hanging.pid")).trimmed().toLongLong();
        if (pid > 0 && processRuns(pid)) {
            ::kill(pid_t(pid), SIGKILL);
        }
        QFile::remove(_dir.filePath("hanging.pid"));
        QVERIFY(QTest::qWaitFor([&] { return _removalEnded; }, 5000));
    }

    void cleanupTestCase() { qputenv("PATH", _path); }

    // What PowerShell prints for ".Count", as recorded.
    void powerShellCount_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("count");  // -1: not a number

        QTest::newRow("two adapters") << QByteArray("2\r\n") << 2;
        QTest::newRow("none") << QByteArray("0\r\n") << 0;
        QTest::newRow("padded") << QByteArray("  \t13 \r\n\r\n") << 13;
        QTest::newRow("empty output") << QByteArray("") << -1;
        QTest::newRow("only white space") << QByteArray("\r\n") << -1;
        QTest::newRow("error text") << QByteArray("Get-PnpDevice : Access denied\r\n") << -1;
        QTest::newRow("two numbers") << QByteArray("1\r\n2\r\n") << -1;
        QTest::newRow("fraction") << QByteArray("1.5\r\n") << -1;
    }

    void powerShellCount()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, count);
        const auto parsed = platform::parseCountOutput(output);
        QCOMPARE(parsed.value_or(-1), count);
        QCOMPARE(parsed.has_value(), count >= 0);
    }

    // Recorded `ip -details -json link show` outputs of this kind of machine.
    void staleTunLinks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("stale");

        QTest::newRow("persistent device, down") << "ip_stale_down.json" << "KorvaVPN"
                                                 << QStringList{"KorvaVPN"};
        QTest::newRow("persistent device up, no carrier")
            << "ip_stale_no_carrier.json" << "KorvaVPN" << QStringList{"KorvaVPN"};
        QTest::newRow("device held by a running sing-box")
            << "ip_live.json" << "KorvaVPN" << QStringList();
        QTest::newRow("stale TUN device of someone else")
            << "ip_other_tun.json" << "KorvaVPN" << QStringList();
        QTest::newRow("no TUN device") << "ip_none.json" << "KorvaVPN" << QStringList();
        QTest::newRow("down device that is no TUN device") << "ip_none.json" << "ifb0"
                                                           << QStringList();
        QTest::newRow("name matched exactly") << "ip_stale_down.json" << "korvavpn"
                                              << QStringList();
    }

    void staleTunLinks()
    {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QStringList, stale);
        const auto parsed = platform::parseStaleTunLinks(readFile(fixture(file)), name);
        QVERIFY(parsed.has_value());
        QCOMPARE(*parsed, stale);
    }

    void staleTunLinksUnreadable()
    {
        QVERIFY(!platform::parseStaleTunLinks("", "KorvaVPN"));
        QVERIFY(!platform::parseStaleTunLinks("Object \"link\" is unknown", "KorvaVPN"));
        QVERIFY(!platform::parseStaleTunLinks("{\"ifname\":\"KorvaVPN\"}", "KorvaVPN"));
    }

    void countAndRemove_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("removals");

        QTest::newRow("stale device") << "ip_stale_down.json" << 1
                                      << QStringList{"link delete dev KorvaVPN"};
        QTest::newRow("stale device, up") << "ip_stale_no_carrier.json" << 1
                                          << QStringList{"link delete dev KorvaVPN"};
        QTest::newRow("live device is left alone") << "ip_live.json" << 0 << QStringList();
        QTest::newRow("other TUN devices are left alone") << "ip_other_tun.json" << 0
                                                          << QStringList();
        QTest::newRow("nothing to remove") << "ip_none.json" << 0 << QStringList();
    }

    void countAndRemove()
    {
        QFETCH(QString, file);
        QFETCH(int, count);
        QFETCH(QStringList, removals);
        answerWith(QString::fromUtf8(readFile(fixture(file))));
        ChannelCapture capture;

        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), count);
        QCOMPARE(calls(), QStringList{"-details -json link show"});

        QFile::remove(callsFile());
        runTask(NetAdapters::deleteUnknowns());
        QCOMPARE(calls(), QStringList{"-details -json link show"} + removals);
        QCOMPARE(capture.logMessages(), QStringList());
    }

    void unreadableCountLogsStandardError()
    {
        answerWith("not json");
        qputenv("KORVA_FAKE_IP_STDERR", "ip: netlink socket busy");
        ChannelCapture capture;
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
        QCOMPARE(capture.logMessages(),
                 QStringList{"Received quantity unknown adapters process error: "
                             "ip: netlink socket busy"});
        // The removal has nothing it could name, so it removes nothing.
        QFile::remove(callsFile());
        runTask(NetAdapters::deleteUnknowns());
        QCOMPARE(calls(), QStringList{"-details -json link show"});
    }

    void slowCountGivesZeroAndTheTimeOutLineAlone()
    {
        answerWith(QString::fromUtf8(readFile(fixture("ip_stale_down.json"))));
        qputenv("KORVA_FAKE_IP_SLEEP", "30");
        NetAdapters::setCountLimitForTests(300ms);
        ChannelCapture capture;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
        QVERIFY(timer.elapsed() < 10000);
        QCOMPARE(capture.logMessages(),
                 QStringList{"It takes too long to get the number of unknown adapters!"});
    }

    // The removal is given up at its limit: the command is killed, the log says so, and the
    // caller goes on.
    void hangingRemovalIsStoppedAtItsLimit()
    {
        NetAdapters::setRemovalLimitForTests(400ms);
        ChannelCapture capture;
        const qint64 pid = startHangingRemoval();
        QVERIFY(pid > 0);
        QVERIFY(QTest::qWaitFor([&] { return _removalEnded; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return !processRuns(pid); }, 3000));
        QCOMPARE(
            capture.logMessages(),
            QStringList{"It takes too long to delete unknown adapters! Stopped after 400 ms."});
    }

    // The removal's command is in the helper library's job: ending the job ends it too, as it
    // ends the cores.
    void removalRunsInTheJob()
    {
        ChannelCapture capture;
        const qint64 pid = startHangingRemoval();
        QVERIFY(pid > 0);
        // The helper library notes each process it takes.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return readFile(_dir.filePath("lib_win/korvavpn-native.log"))
                    .contains(QByteArray("AssignToJobObject: process ") +
                              QByteArray::number(pid) + " added");
            },
            5000));
        Dll::stopSingBox();
        QVERIFY(QTest::qWaitFor([&] { return !processRuns(pid); }, 3000));
        QVERIFY(QTest::qWaitFor([&] { return _removalEnded; }, 3000));
        QCOMPARE(capture.logMessages(), QStringList());
    }

    void missingToolIsLogged()
    {
        qputenv("PATH", _dir.filePath("empty").toUtf8());
        ChannelCapture capture;
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
        runTask(NetAdapters::deleteUnknowns());
        const QStringList lines = capture.logMessages();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("Received quantity unknown adapters error: ") &&
                     lines[0].size() > 42,
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith("Delete unknown adapters error: ") && lines[1].size() > 31,
                 qPrintable(lines[1]));
    }
};

QTEST_GUILESS_MAIN(TestNetAdapters)
#include "tst_net_adapters.moc"
