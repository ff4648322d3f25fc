#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "channel_capture.h"
#include "controls.h"
#include "form_dialog.h"
#include "routes.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "settings_screen.h"
#include "sni_settings.h"
#include "ui_test_support.h"

using nlohmann::ordered_json;

namespace {

ordered_json record(bool isBeta, const ordered_json& urls)
{
    return {{"version", "1.4.22"},     {"os", "windows"},          {"download_urls", urls},
            {"is_stable", !isBeta},    {"has_beta", false},        {"is_beta", isBeta},
            {"is_forbidden", false},   {"is_undesired", false},    {"is_deprecated", false},
            {"user_message", nullptr}};
}

QStringList labels(const QList<MySetting*>& rows)
{
    QStringList list;
    for (const MySetting* row : rows) {
        list.append(row->label());
    }
    return list;
}

}  // namespace

// The settings page and the masking information against the real state objects: language
// through AppState, mode through a ConnectionProvider connected to the core stand-ins, the
// beta choice and the return to stable through AppVersionProvider and the admin API stand-in.
class TestSettingsScreen : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;

    SettingsScreen* open(TestWindow& window)
    {
        Routes::pushSettings(window.home, *_f.state);
        return qobject_cast<SettingsScreen*>(window.navigator->topRoute());
    }

    static MySetting* row(QWidget* screen, const QString& name)
    {
        return screen->findChild<MySetting*>(name);
    }

    // The version provider after a check answered with CURRENT and OLD.
    void answerCheck(const ordered_json& current, const ordered_json& old)
    {
        _f.admin->setAnswer("POST", QStringLiteral("/api/app_version/check"),
                            StandinAnswer::json(200, {{"current_version", current},
                                                      {"new_version", nullptr},
                                                      {"old_version", old}}));
        runTask(_f.state->appVersion().checkAppVersion());
    }

private slots:
    void initTestCase() { QVERIFY(_f.setUp(true)); }
    void init() { QVERIFY(_f.reset()); }
    void cleanup() { _f.tearDown(); }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void englishRedrawsAtOnce()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        SettingsScreen* screen = open(window);
        QVERIFY(screen);
        QCOMPARE(screen->languageSection()->title(), QStringLiteral("Язык"));
        QCOMPARE(row(screen, "mode:proxy")->label(), QStringLiteral("Системный прокси"));
        QVERIFY(row(screen, "language:Русский")->isSelected());

        window.click(row(screen, "language:English"));
        QCOMPARE(screen->languageSection()->title(), QStringLiteral("Language"));
        QCOMPARE(screen->modeSection()->title(), QStringLiteral("Connect mode"));
        QCOMPARE(screen->betaSection()->title(), QStringLiteral("Beta-testing"));
        QCOMPARE(row(screen, "mode:proxy")->label(), QStringLiteral("System proxy"));
        QCOMPARE(row(screen, "beta:receive")->label(), QStringLiteral("Receive"));
        QCOMPARE(row(screen, "beta:notReceive")->label(), QStringLiteral("Not receive"));
        QCOMPARE(row(screen, "beta:notReceive")->accessibleName(), QStringLiteral("Not receive"));
        // The languages keep their own names.
        QCOMPARE(labels(screen->languageSection()->findChildren<MySetting*>()),
                 (QStringList{"Русский", "English"}));
        QVERIFY(row(screen, "language:English")->isSelected());
        QVERIFY(!row(screen, "language:Русский")->isSelected());
        // The same page, not a new one.
        QCOMPARE(window.navigator->topRoute(), screen);
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    void proxyWhileConnectedKeepsTheConnection()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        QVERIFY(_f.connectKey(launchtest::testKey()));
        ConnectionProvider& connection = _f.state->connection();
        const auto before = connection.launchProcesses();
        QVERIFY(before.xray);
        QCOMPARE(connection.connectMode(), ConnectMode::vpn);

        SettingsScreen* screen = open(window);
        QVERIFY(row(screen, "mode:vpn")->isSelected());
        window.click(row(screen, "mode:proxy"));
        QCOMPARE(connection.connectMode(), ConnectMode::proxy);
        QVERIFY(row(screen, "mode:proxy")->isSelected());
        QVERIFY(!row(screen, "mode:vpn")->isSelected());

        QTest::qWait(300);
        QCOMPARE(connection.state(), ConnectionProviderState::connect);
        const auto after = connection.launchProcesses();
        QCOMPARE(after.xray, before.xray);
        QCOMPARE(after.singBox, before.singBox);
        QVERIFY(launchtest::processRuns(*after.xray));
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);
    }

    void receiveBetaTwiceWritesOnce()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        SettingsScreen* screen = open(window);
        // Writes started by the state objects' own start-up end first.
        QTest::qWait(500);
        int writes = 0;
        Preferences::setBeforeReplaceHookForTests([&writes] {
            ++writes;
            return true;
        });
        MySetting* receive = row(screen, "beta:receive");
        window.click(receive);
        QTRY_VERIFY(writes >= 1);
        QVERIFY(receive->isSelected());
        QVERIFY(!row(screen, "beta:notReceive")->isSelected());
        QTest::qWait(300);
        const int afterFirst = writes;
        // The second choice of the same option stores nothing.
        window.click(receive);
        QTest::qWait(300);
        QCOMPARE(writes, afterFirst);
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::readIsReceiveBetaVersion()), true);
        Preferences::setBeforeReplaceHookForTests({});
    }

    void keyboardChoosesTheFocusedRow()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        SettingsScreen* screen = open(window);
        MySetting* proxy = row(screen, "mode:proxy");
        proxy->setFocus();
        QTest::keyClick(proxy, Qt::Key_Return);
        QCOMPARE(_f.state->connection().connectMode(), ConnectMode::proxy);
        QVERIFY(proxy->hasFocus());
    }

    void returnOnlyOnABetaWithAnOldVersion_data()
    {
        QTest::addColumn<bool>("isBeta");
        QTest::addColumn<bool>("receiveBeta");
        QTest::addColumn<bool>("oldHasUrls");
        QTest::addColumn<bool>("offered");
        QTest::newRow("stable version") << false << true << true << false;
        QTest::newRow("beta, old version with URLs, beta on") << true << true << true << true;
        QTest::newRow("beta, old version with URLs, beta off") << true << false << true << true;
        QTest::newRow("beta, old version without URLs") << true << true << false << false;
    }

    void returnOnlyOnABetaWithAnOldVersion()
    {
        QFETCH(bool, isBeta);
        QFETCH(bool, receiveBeta);
        QFETCH(bool, oldHasUrls);
        QFETCH(bool, offered);
        TestWindow window;
        QVERIFY(window.showActive());
        _f.state->appVersion().changeIsReseiveBetaVersion(receiveBeta);
        SettingsScreen* screen = open(window);
        QVERIFY(!screen->returnButton());
        const ordered_json urls = oldHasUrls ? ordered_json{"https://dl.example/stable.exe"}
                                             : ordered_json::array();
        answerCheck(record(isBeta, {"https://dl.example/beta.exe"}), record(false, urls));
        QCOMPARE(bool(screen->returnButton()), offered);
        QCOMPARE(bool(screen->returnText()), offered);
        if (offered) {
            QCOMPARE(screen->returnText()->text(),
                     _f.state->appState().locale().text("betaVersionReturn"));
            QCOMPARE(screen->returnButton()->label(), QStringLiteral("Вернуться"));
            QTRY_VERIFY(screen->returnButton()->isVisible());
            // Back on a stable version the offer goes away.
            answerCheck(record(false, {"https://dl.example/x.exe"}), nullptr);
            QVERIFY(!screen->returnButton());
            QVERIFY(!screen->returnText());
        }
    }

    void closeButtonPops()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        SettingsScreen* screen = open(window);
        auto* close = screen->findChild<MyButtonB*>("settingsClose");
        QVERIFY(close);
        QVERIFY(!close->accessibleName().isEmpty());
        window.click(close);
        QCOMPARE(window.navigator->routeCount(), 1);
    }

    void maskingInformationDialog()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        _f.state->appState().changeLocale(_f.state->appState().locale().english());
        Routes::showSniInfo(window.home, *_f.state);
        auto* dialog = qobject_cast<SniSettingsInfoDialog*>(window.navigator->topRoute());
        QVERIFY(dialog);
        QCOMPARE(dialog->header()->title(), QStringLiteral("Traffic masking"));
        auto* content = dialog->findChild<DialogContent*>();
        QVERIFY(content);
        QVERIFY(content->buttons().isEmpty());
        QVERIFY(content->messageLabel()->text().startsWith("The feature hides VPN traffic"));
        QVERIFY(dialog->header()->closeButton());
        // A click outside closes it.
        window.clickWindowAt(QPoint(3, 3));
        QTRY_COMPARE(window.navigator->routeCount(), 1);

        Routes::showSniInfo(window.home, *_f.state);
        dialog = qobject_cast<SniSettingsInfoDialog*>(window.navigator->topRoute());
        QVERIFY(dialog);
        window.click(dialog->header()->closeButton());
        QTRY_COMPARE(window.navigator->routeCount(), 1);
    }
};

QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
