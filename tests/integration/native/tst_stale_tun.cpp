#include <sched.h>

#include <QProcess>
#include <QTest>

#include "dll.h"
#include "net_adapters.h"
#include "run_task.h"

// NetAdapters against real TUN devices, inside a network namespace of this test's own so
// that nothing outside it is touched.
class TestStaleTun : public QObject {
    Q_OBJECT

private:
    const QString _name = QStringLiteral("KorvaVPN");
    QProcess _holder;

    static int ip(const QStringList& arguments)
    {
        QProcess process;
        process.start("ip", arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }
    bool deviceExists() const { return ip({"link", "show", "dev", _name}) == 0; }

private slots:
    void initTestCase()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            QSKIP("no network namespace of our own (needs CAP_SYS_ADMIN)");
        }
        if (ip({"tuntap", "add", "dev", "probe0", "mode", "tun"}) != 0) {
            QSKIP("TUN devices cannot be created here");
        }
        ip({"tuntap", "del", "dev", "probe0", "mode", "tun"});
        NetAdapters::setTunNameForTests(_name);
        // The commands run in the helper library's job.
        Dll::setLibraryPath(QStringLiteral(KORVA_LIBRARY_FILE));
    }

    void cleanup()
    {
        _holder.kill();
        _holder.waitForFinished(5000);
        if (deviceExists()) {
            ip({"link", "delete", "dev", _name});
        }
    }

    void cleanupTestCase() { NetAdapters::resetForTests(); }

    void leftoverDeviceIsCountedAndRemoved()
    {
        QCOMPARE(ip({"tuntap", "add", "dev", _name, "mode", "tun"}), 0);
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 1);
        runTask(NetAdapters::deleteUnknowns());
        QVERIFY(!deviceExists());
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
    }

    void deviceOfARunningTunnelIsLeftAlone()
    {
        _holder.start(QStringLiteral(KORVA_TUN_HOLDER), {_name});
        QVERIFY(_holder.waitForReadyRead(10000));
        QCOMPARE(_holder.readAllStandardOutput().trimmed(), QByteArray("ready"));
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
        runTask(NetAdapters::deleteUnknowns());
        QVERIFY(deviceExists());
    }

    void otherTunDevicesAreLeftAlone()
    {
        QCOMPARE(ip({"tuntap", "add", "dev", "someone0", "mode", "tun"}), 0);
        QCOMPARE(runTask(NetAdapters::getQuantityUnknowns()), 0);
        runTask(NetAdapters::deleteUnknowns());
        QCOMPARE(ip({"link", "show", "dev", "someone0"}), 0);
    }
};

QTEST_GUILESS_MAIN(TestStaleTun)
#include "tst_stale_tun.moc"
