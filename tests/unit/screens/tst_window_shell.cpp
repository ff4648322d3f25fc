#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include "connection_provider.h"
#include "main_page.h"
#include "my_app.h"
#include "screens_fixture.h"
#include "single_instance.h"
#include "state_objects.h"
#include "vpn_keys_provider.h"
#include "window_shell.h"

using namespace std::chrono_literals;

class TestWindowShell : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<screenstest::Environment> _environment;

    struct Shell {
        std::unique_ptr<VpnKeysProvider> keys;
        std::unique_ptr<StateObjects> state;
        std::unique_ptr<WindowShell> window;
        QList<bool> skipCalls;
        int exits = 0;
        bool trayAvailable = true;
    };

    std::unique_ptr<Shell> makeShell()
    {
        auto shell = std::make_unique<Shell>();
        shell->keys = screenstest::makeKeys();
        shell->state = screenstest::makeState(*_environment, *shell->keys);
        WindowShell::Options options;
        options.quitDelay = 200ms;
        Shell* raw = shell.get();
        options.exit = [raw] { ++raw->exits; };
        options.trayAvailable = [raw] { return raw->trayAvailable; };
        options.skipTaskbar = [raw](QWindow*, bool skip) { raw->skipCalls.append(skip); };
        shell->window = std::make_unique<WindowShell>(*shell->state, options);
        return shell;
    }

private slots:
    void initTestCase()
    {
        _environment = std::make_unique<screenstest::Environment>();
        QVERIFY2(_environment->isValid(), qPrintable(_environment->error()));
        MainPage::setFirewallCallsForTests({});
    }

    void cleanupTestCase() { _environment.reset(); }

    void windowAndTray()
    {
        auto shell = makeShell();
        WindowShell& window = *shell->window;
        window.showAndFocus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(393, 752));
        QCOMPARE(window.minimumSize(), QSize(393, 600));
        QCOMPARE(window.windowTitle(), QStringLiteral("Korva VPN"));
        QCOMPARE(window.tray()->toolTip(), QStringLiteral("Korva VPN"));
        QVERIFY(!window.tray()->icon().isNull());
        const QList<QAction*> actions = window.trayMenu()->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.first()->text(), QStringLiteral("Quit"));
        QVERIFY(actions.first()->isEnabled());
        // The first lookups create the state objects in this order.
        QVERIFY(shell->state->hasAppState() && shell->state->hasConnection() && shell->state->hasAppVersion());
    }

    void closeHidesToTray_data()
    {
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<QList<bool>>("skipCalls");
        QTest::addColumn<bool>("maximized");
        QTest::newRow("with a tray") << true << QList<bool>{true} << false;
        QTest::newRow("without a tray") << false << QList<bool>{} << false;
        QTest::newRow("maximised, comes back maximised") << true << QList<bool>{true} << true;
    }

    void closeHidesToTray()
    {
        QFETCH(bool, trayAvailable);
        QFETCH(QList<bool>, skipCalls);
        QFETCH(bool, maximized);
        auto shell = makeShell();
        shell->trayAvailable = trayAvailable;
        WindowShell& window = *shell->window;
        window.showAndFocus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (maximized) {
            window.showMaximized();
            QTRY_VERIFY(window.isMaximized());
        }

        QVERIFY(!window.close());
        QTRY_VERIFY(window.isMinimized());
        QCOMPARE(shell->skipCalls, skipCalls);
        QCOMPARE(window.isSkippingTaskbar(), trayAvailable);
        QCOMPARE(shell->exits, 0);

        // The tray's left click (and a second start) bring it back, into the taskbar.
        emit window.tray()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
        QCOMPARE(window.isMaximized(), maximized);
        QVERIFY(!window.isSkippingTaskbar());
        if (trayAvailable) {
            QCOMPARE(shell->skipCalls.last(), false);
        }
    }

    void quitDisconnectsAndExits()
    {
        auto shell = makeShell();
        WindowShell& window = *shell->window;
        window.showAndFocus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ConnectionProvider& connection = shell->state->connection();
        QVERIFY(shell->keys->addKey(screenstest::key("A", "0a5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f4a")));
        connection.connect(shell->keys->vpnKeys().first());
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), ConnectionProviderState::connect, 15000);

        QPointer<QSystemTrayIcon> tray = window.tray();
        window.trayMenu()->actions().first()->trigger();
        QCOMPARE(connection.state(), ConnectionProviderState::disconnecting);
        QTRY_VERIFY(!tray);
        QTRY_VERIFY(window.isMinimized());
        QCOMPARE(shell->exits, 0);
        QTRY_COMPARE(shell->exits, 1);
        // Only one exit, whatever else is clicked meanwhile.
        window.trayMenu()->actions().first()->trigger();
        QTest::qWait(300);
        QCOMPARE(shell->exits, 1);
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), ConnectionProviderState::disconnect, 15000);
    }

    void singleInstance()
    {
        const QString name = QStringLiteral("korva-vpn-test-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(name);
        QVERIFY(first.start());
        QSignalSpy raised(&first, &SingleInstance::activationRequested);
        SingleInstance second(name);
        QVERIFY(!second.start());
        QVERIFY(raised.wait(2000));
    }

    // A socket file that a crashed copy left behind answers nobody and is taken over.
    void staleSocketIsReplaced()
    {
        const QString name = QStringLiteral("korva-vpn-stale-%1").arg(QCoreApplication::applicationPid());
        QFile stale(QDir::tempPath() + QLatin1Char('/') + name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance copy(name);
        QVERIFY(copy.start());
        SingleInstance later(name);
        QVERIFY(!later.start());
    }

    void serverNameFollowsProfile()
    {
        const QString name = SingleInstance::defaultServerName();
        QVERIFY(name.startsWith(QStringLiteral("korva-vpn-")));
        QVERIFY(!name.contains(QLatin1Char('/')));
    }
};

QTEST_MAIN(TestWindowShell)
#include "tst_window_shell.moc"
