#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "alien_key_dialog.h"
#include "allowed_domains.h"
#include "app_state.h"
#include "connection_provider.h"
#include "controls.h"
#include "dll.h"
#include "error_dialog.h"
#include "key_card.h"
#include "main_page.h"
#include "my_app.h"
#include "navigator.h"
#include "screens_fixture.h"
#include "state_objects.h"
#include "vpn_keys_provider.h"

using namespace std::chrono_literals;

namespace {

const QString keyA = QStringLiteral("0a5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f4a");
const QString keyB = QStringLiteral("0b5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f4b");
const QString emDash = QStringLiteral("\u2014");

QString text(screenstest::Window& window, const char* key)
{
    return window.state().appState().locale().text(QString::fromLatin1(key));
}

int errorDialogs(screenstest::Window& window)
{
    return window.app().navigator()->findChildren<ErrorDialog*>().size();
}

QString errorDialogText(screenstest::Window& window)
{
    auto* dialog = qobject_cast<ErrorDialog*>(window.topRoute());
    if (!dialog) {
        return {};
    }
    auto* label = dialog->content()->findChild<QLabel*>();
    return label ? label->text() : QString();
}

} // namespace

class TestKeyCard : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<screenstest::Environment> _environment;

    std::unique_ptr<screenstest::Window> openWindow()
    {
        auto window = std::make_unique<screenstest::Window>(*_environment);
        if (!window->show()) {
            return nullptr;
        }
        return window;
    }

    static bool connectAndWait(screenstest::Window& window, const VpnKeyNew& key)
    {
        window.connection().connect(key);
        return QTest::qWaitFor([&] { return window.connection().state() == ConnectionProviderState::connect; },
                               15000);
    }

    static bool disconnectAndWait(screenstest::Window& window)
    {
        window.connection().disconnect();
        return QTest::qWaitFor(
            [&] { return window.connection().state() == ConnectionProviderState::disconnect; }, 15000);
    }

    // A subscription key whose link the stand-in serves; foreign to the service unless
    // the allowed domains say otherwise.
    VpnKeyNew subscriptionKey(const QString& title, const QString& id, const QString& path)
    {
        VpnKeyNew key = screenstest::key(title, id);
        key.subscriptionLink = _environment->subscriptions().url(path);
        return key;
    }

private slots:
    void initTestCase()
    {
        _environment = std::make_unique<screenstest::Environment>();
        QVERIFY2(_environment->isValid(), qPrintable(_environment->error()));
        MainPage::setFirewallCallsForTests({});
    }

    void init()
    {
        QVERIFY2(_environment->folder().reset(), qPrintable(_environment->folder().error()));
        Dll::setLibraryPath(_environment->folder().libraryPath());
        AllowedDomains::domains.clear();
        KeyCardNew::setUpdateLimitForTests(45s);
    }

    void cleanupTestCase() { _environment.reset(); }

    // With A connected, B's card shows nothing of A's connection; its button still
    // disconnects nothing but connects B.
    void cardOfAnotherKeyWhileConnected()
    {
        auto window = openWindow();
        QVERIFY(window);
        const VpnKeyNew a = screenstest::key("A", keyA);
        QVERIFY(window->keys().addKey(a));
        QVERIFY(window->keys().addKey(screenstest::key("B", keyB)));
        QVERIFY(connectAndWait(*window, a));

        KeyCardNew* cardB = window->card(keyB);
        QVERIFY(!cardB->isActive());
        QCOMPARE(cardB->statusColor(), QColor::fromRgba(0xFFFF0000));
        QCOMPARE(cardB->statusLabel()->text(), text(*window, "disconnected"));
        QCOMPARE(cardB->locationImage(), QStringLiteral("assets/world_disabled.png"));
        QCOMPARE(cardB->maskText(), emDash);
        QCOMPARE(cardB->maskLabel()->text(), text(*window, "mask") + QStringLiteral(": ") + emDash);
        QCOMPARE(cardB->connectButton()->label(), text(*window, "disconnect"));
        QVERIFY(window->card(keyA)->isActive());

        window->click(cardB->connectButton());
        QTRY_COMPARE(window->connection().state(), ConnectionProviderState::reconnecting);
        QTRY_COMPARE_WITH_TIMEOUT(window->connection().state(), ConnectionProviderState::connect, 15000);
        QCOMPARE(window->connection().currentKey()->id, keyB);
        QVERIFY(cardB->isActive());
        QCOMPARE(window->card(keyA)->statusLabel()->text(), text(*window, "disconnected"));
        QVERIFY(disconnectAndWait(*window));
        QCOMPARE(cardB->connectButton()->label(), text(*window, "connect"));
    }

    void statusOfTheActiveCard()
    {
        auto window = openWindow();
        QVERIFY(window);
        // Several endpoints, none preferred yet by the balancer.
        const VpnKeyNew a = screenstest::key("A", keyA);
        QVERIFY(window->keys().addKey(a));
        QVERIFY(connectAndWait(*window, a));
        KeyCardNew* card = window->card(keyA);
        QVERIFY(card->isActive());
        QVERIFY(!window->connection().currentKey()->autoVlessStatic);
        QCOMPARE(card->statusLabel()->text(), text(*window, "serversNotAvailable"));
        QCOMPARE(card->maskText(), emDash);
        QCOMPARE(card->locationImage(), std::nullopt);
        // Amber until the connectivity check answers through the tunnel, green after.
        QVERIFY(card->statusColor() == QColor::fromRgba(0xFFFFBB00) ||
                card->statusColor() == QColor::fromRgba(0xFF2FFF82));
        QVERIFY(disconnectAndWait(*window));

        // One endpoint: its address and flag, with no mask without a pinned or preferred one.
        const VpnKeyNew single = screenstest::singleEndpointKey("S", keyB);
        QVERIFY(window->keys().addKey(single));
        QVERIFY(connectAndWait(*window, single));
        KeyCardNew* singleCard = window->card(keyB);
        QCOMPARE(singleCard->statusLabel()->text(), single.vlessStatics.first().address);
        QCOMPARE(singleCard->maskText(), emDash);
        const VlessStaticNew& endpoint = single.vlessStatics.first();
        if (isOptimalServerTitle(endpoint.title)) {
            QCOMPARE(singleCard->locationImage(), QStringLiteral("assets/speed.png"));
        } else if (endpoint.location) {
            QCOMPARE(singleCard->locationImage(), VlessLocations::flagCircleAsset(*endpoint.location));
        }
        QVERIFY(disconnectAndWait(*window));
    }

    // A failed connect's message is shown once, by one of the cards, and then cleared.
    void errorShownByOneCard()
    {
        auto window = openWindow();
        QVERIFY(window);
        const VpnKeyNew a = screenstest::key("A", keyA);
        QVERIFY(window->keys().addKey(a));
        QVERIFY(window->keys().addKey(screenstest::key("B", keyB)));
        QVERIFY(QFile::remove(_environment->folder().libWin("xray")));
        window->click(window->card(keyA)->connectButton());
        QTRY_COMPARE_WITH_TIMEOUT(window->connection().state(), ConnectionProviderState::disconnect, 15000);
        QTRY_COMPARE(errorDialogs(*window), 1);
        QVERIFY(!window->connection().errorMessage());
        QVERIFY(!errorDialogText(*window).isEmpty());
        QTest::qWait(100);
        QCOMPARE(errorDialogs(*window), 1);
    }

    // A refresh that finds the key takes its endpoints and reconnects the current key,
    // even after its connect failed.
    void refreshReconnectsCurrentKey()
    {
        // The subscription now lists one endpoint.
        _environment->subscriptions().setAnswer(
            "GET", "/sub/a",
            StandinAnswer::text(200, "vless://7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37@fresh.example:443"
                                     "?security=tls&sni=fresh.example&type=tcp#Germany 1"));
        // A subscription of another provider: fetched from its own address once.
        AllowedDomains::domains = {QStringLiteral("korva-own.example")};
        auto window = openWindow();
        QVERIFY(window);
        const VpnKeyNew a = subscriptionKey("A", keyA, "/sub/a");
        QVERIFY(window->keys().addKey(a));
        // A connect that fails: the key stays current with the state `disconnect`.
        Dll::setLibraryPath(_environment->folder().libWin("missing/libkorvavpn.so"));
        window->connection().connect(a);
        QTRY_COMPARE_WITH_TIMEOUT(window->connection().state(), ConnectionProviderState::disconnect, 15000);
        QCOMPARE(window->connection().currentKey()->id, keyA);
        Dll::setLibraryPath(_environment->folder().libraryPath());
        QTRY_COMPARE(errorDialogs(*window), 1);
        closeRoute(window->topRoute());
        QTRY_COMPARE(window->routeCount(), 1);

        KeyCardNew* card = window->card(keyA);
        QVERIFY(card->refreshButton());
        window->click(card->refreshButton());
        QTRY_COMPARE_WITH_TIMEOUT(window->connection().state(), ConnectionProviderState::connect, 15000);
        QCOMPARE(window->keys().vpnKeys().first().vlessStatics.size(), 1);
        QCOMPARE(window->keys().vpnKeys().first().title, QStringLiteral("A"));
        QCOMPARE(window->keys().vpnKeys().first().subscriptionLink, a.subscriptionLink);
        QCOMPARE(window->connection().currentKey()->vlessStatics.size(), 1);
        QVERIFY(!card->isUpdating());
        QVERIFY(disconnectAndWait(*window));
    }

    // While the refresh runs the connect button does nothing; a refresh that finds nothing
    // shows "notUpdateAccessKey".
    void refreshThatFindsNothing()
    {
        _environment->subscriptions().setAnswer("GET", "/sub/none", StandinAnswer::text(404, "gone", "text/plain", 400ms));
        auto window = openWindow();
        QVERIFY(window);
        AllowedDomains::domains = {QStringLiteral("korva-own.example")};
        QVERIFY(window->keys().addKey(subscriptionKey("A", keyA, "/sub/none")));
        KeyCardNew* card = window->card(keyA);
        window->click(card->refreshButton());
        QVERIFY(card->isUpdating());
        QCOMPARE(card->refreshButton()->shownContent(), MyButtonC::Content::placeholder);
        window->click(card->connectButton());
        QTest::qWait(50);
        QCOMPARE(window->connection().state(), ConnectionProviderState::disconnect);
        QCOMPARE(window->routeCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(errorDialogText(*window), text(*window, "notUpdateAccessKey"), 10000);
        QVERIFY(!card->isUpdating());
        QCOMPARE(window->connection().state(), ConnectionProviderState::disconnect);
    }

    // The update gives up after its limit even when the subscription server never answers.
    void refreshTimeLimit()
    {
        _environment->subscriptions().setAnswer("GET", "/sub/slow", StandinAnswer::text(200, "x", "text/plain", 3s));
        KeyCardNew::setUpdateLimitForTests(300ms);
        auto window = openWindow();
        QVERIFY(window);
        AllowedDomains::domains = {QStringLiteral("korva-own.example")};
        QVERIFY(window->keys().addKey(subscriptionKey("A", keyA, "/sub/slow")));
        KeyCardNew* card = window->card(keyA);
        QElapsedTimer timer;
        timer.start();
        window->click(card->refreshButton());
        QTRY_COMPARE_WITH_TIMEOUT(errorDialogText(*window), text(*window, "notUpdateAccessKey"), 2500);
        QVERIFY(timer.elapsed() < 2500);
    }

    void alienKeyWarning_data()
    {
        QTest::addColumn<QString>("answer");  // "barrier", "buy" or "continue"
        QTest::addColumn<bool>("connects");
        QTest::newRow("dismissed") << "barrier" << false;
        QTest::newRow("buy a key") << "buy" << false;
        QTest::newRow("take the risk") << "continue" << true;
    }

    void alienKeyWarning()
    {
        QFETCH(QString, answer);
        QFETCH(bool, connects);
        AllowedDomains::domains = {QStringLiteral("korva-own.example")};
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->keys().addKey(subscriptionKey("A", keyA, "/sub/foreign")));
        window->click(window->card(keyA)->connectButton());
        QTRY_VERIFY(qobject_cast<AlienKeyDialog*>(window->topRoute()));
        auto* dialog = qobject_cast<AlienKeyDialog*>(window->topRoute());
        const QList<MyButton*> buttons = dialog->findChildren<MyButton*>();
        QCOMPARE(buttons.size(), 2);
        if (answer == "barrier") {
            QTest::mouseClick(window->window().windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
        } else {
            window->click(answer == "buy" ? buttons.first() : buttons.last());
        }
        QTRY_COMPARE(window->routeCount(), 1);
        QTest::qWait(50);
        QCOMPARE(window->connection().state() != ConnectionProviderState::disconnect, connects);
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(window->connection().state(), ConnectionProviderState::connect, 15000);
            QVERIFY(disconnectAndWait(*window));
        }
    }

    void locationWithoutConnection()
    {
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->keys().addKey(screenstest::key("A", keyA)));
        window->click(window->card(keyA)->locationButton());
        QTRY_VERIFY(qobject_cast<InformDialog*>(window->topRoute()));
        auto* label = window->topRoute()->findChild<QLabel*>();
        QVERIFY(label);
        QCOMPARE(label->text(), text(*window, "locationDialogWithoutConnection"));
    }
};

QTEST_MAIN(TestKeyCard)
#include "tst_key_card.moc"
