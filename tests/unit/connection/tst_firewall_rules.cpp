#include <deque>
#include <stdexcept>

#include <QTemporaryDir>
#include <QTest>

#include "channel_capture.h"
#include "firewall_rules.h"
#include "log.h"

namespace {

// Scripted native calls: each check answers from its queue ("raise:TEXT" raises TEXT; an
// empty queue answers "false"), and every call is recorded in order.
struct Script {
    std::deque<QString> singBoxChecks;
    std::deque<QString> xrayChecks;
    QString singBoxAdd = "success";
    QString xrayAdd = "success";
    QString directory = "/opt/korva";
    QStringList calls;
    QStringList dialogs;

    static QString answer(const QString& text)
    {
        if (text.startsWith("raise:")) {
            throw std::runtime_error(text.mid(6).toStdString());
        }
        return text;
    }
    static QString next(std::deque<QString>& queue)
    {
        if (queue.empty()) {
            return "false";
        }
        const QString text = queue.front();
        queue.pop_front();
        return answer(text);
    }

    FirewallCalls calls_()
    {
        FirewallCalls c;
        c.checkFirewallRule = [this] { calls << "check sing-box"; return next(singBoxChecks); };
        c.checkXrayFirewallRule = [this] { calls << "check xray"; return next(xrayChecks); };
        c.deleteFirewallRule = [this] { calls << "delete sing-box"; return QString("success"); };
        c.deleteXrayFirewallRule = [this] { calls << "delete xray"; return QString("success"); };
        c.addFirewallRule = [this](const QString& path) {
            calls << "add sing-box " + path;
            return answer(singBoxAdd);
        };
        c.addXrayFirewallRule = [this](const QString& path) {
            calls << "add xray " + path;
            return answer(xrayAdd);
        };
        c.currentDirectory = [this](QString* error) {
            if (directory.isEmpty()) {
                *error = "No such file or directory";
            }
            return directory;
        };
        return c;
    }

    void run()
    {
        FirewallRules::handleFirewallRules([this](const QString& text) { dialogs << text; },
                                           calls_());
    }
};

std::deque<QString> queue(const QStringList& texts)
{
    return std::deque<QString>(texts.begin(), texts.end());
}

const QString singBoxPath = "/opt/korva/lib_win/sing-box";
const QString xrayPath = "/opt/korva/lib_win/xray";

}  // namespace

class TestFirewallRules : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;

private slots:
    void init() { Log::resetForTests(_dir.path()); }

    void housekeeping_data()
    {
        QTest::addColumn<QStringList>("singBoxChecks");
        QTest::addColumn<QStringList>("xrayChecks");
        QTest::addColumn<QString>("singBoxAdd");
        QTest::addColumn<QString>("xrayAdd");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("dialogs");

        QTest::newRow("no rules yet")
            << QStringList() << QStringList() << "success" << "success"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList();
        QTest::newRow("sing-box rule reported twice: two deletions")
            << QStringList{"true", "true", "false"} << QStringList() << "success" << "success"
            << QStringList{"check sing-box", "delete sing-box", "check sing-box",
                           "delete sing-box", "check sing-box", "add sing-box " + singBoxPath,
                           "check xray", "add xray " + xrayPath}
            << QStringList();
        QTest::newRow("xray rule reported once")
            << QStringList() << QStringList{"true"} << "success" << "success"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "delete xray", "check xray", "add xray " + xrayPath}
            << QStringList();
        QTest::newRow("check error: one dialog, the addition still runs")
            << QStringList{"Error checking firewall rule: 0x80070005"} << QStringList()
            << "success" << "success"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList{"Error checking firewall rule: 0x80070005"};
        QTest::newRow("check raises")
            << QStringList{"raise:no export"} << QStringList{"raise:no library"} << "success"
            << "success"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList{"Error rule check func: no export",
                           "Error xray rule check func: no library"};
        QTest::newRow("check answer that is neither true nor an error ends the loop")
            << QStringList{"TRUE"} << QStringList() << "success" << "success"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList();
        QTest::newRow("addition fails")
            << QStringList() << QStringList() << "Error adding firewall rule: 0x80070005"
            << "no rule: firewall rules are not managed on this system"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList{"Error adding firewall rule: 0x80070005"};
        QTest::newRow("addition raises, worded like the check")
            << QStringList() << QStringList() << "raise:gone" << "raise:gone too"
            << QStringList{"check sing-box", "add sing-box " + singBoxPath, "check xray",
                           "add xray " + xrayPath}
            << QStringList{"Error rule check func: gone", "Error xray rule check func: gone too"};
    }

    void housekeeping()
    {
        QFETCH(QStringList, singBoxChecks);
        QFETCH(QStringList, xrayChecks);
        QFETCH(QString, singBoxAdd);
        QFETCH(QString, xrayAdd);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, dialogs);

        Script script;
        script.singBoxChecks = queue(singBoxChecks);
        script.xrayChecks = queue(xrayChecks);
        script.singBoxAdd = singBoxAdd;
        script.xrayAdd = xrayAdd;
        ChannelCapture capture;
        script.run();
        QCOMPARE(script.calls, calls);
        QCOMPARE(script.dialogs, dialogs);
        QCOMPARE(capture.logMessages(), (QStringList{"CURRENT DIRECTORY: " + singBoxPath,
                                                     "CURRENT DIRECTORY: " + xrayPath}));
    }

    void ruleThatNeverGoesAwayIsDeletedABoundedNumberOfTimes()
    {
        Script script;
        for (int i = 0; i < 1000; ++i) {
            script.singBoxChecks.push_back("true");
        }
        ChannelCapture capture;
        script.run();
        QCOMPARE(script.calls.count("delete sing-box"), FirewallRules::maxDeletions);
        QCOMPARE(script.calls.count("check sing-box"), FirewallRules::maxDeletions + 1);
        // The fresh rule is still added, and xray gets its turn.
        QVERIFY(script.calls.contains("add sing-box " + singBoxPath));
        QCOMPARE(script.calls.last(), "add xray " + xrayPath);
        QCOMPARE(script.dialogs, QStringList());
        QVERIFY(capture.logMessages().contains(
            QString("Firewall rule for sing-box still reported after %1 deletions")
                .arg(FirewallRules::maxDeletions)));
    }

    void unreadableWorkingDirectorySkipsTheAdditions()
    {
        Script script;
        script.directory.clear();
        ChannelCapture capture;
        script.run();
        QCOMPARE(script.calls, (QStringList{"check sing-box", "check xray"}));
        QCOMPARE(script.dialogs,
                 QStringList(2, "Error get current directory (): No such file or directory"));
        QCOMPARE(capture.logMessages(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestFirewallRules)
#include "tst_firewall_rules.moc"
