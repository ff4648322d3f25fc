/*
 * Drives QrAddingKeyScreen through its whole QR transfer against the fixture's HTTP servers. The
 * screen registers a fresh code at the new-connect path and then polls the get path, where a 425
 * means "not yet" and a 200 carrying key_value and key_name is the key to add. Each case sets its
 * answers before opening the screen, because the screen starts registering and polling as soon as
 * it is pushed. The cases cover the QR image, poll timing, closing or destroying the screen
 * mid-wait, late answers, foreign keys, duplicate subscriptions and the error dialogs. init resets
 * the fixture, the allowed domains and the default answers between cases.
 */
#include <QDir>
#include <QLabel>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "alien_key_dialog.h"
#include "channel_capture.h"
#include "controls.h"
#include "error_dialog.h"
#include "qr_adding_key_screen.h"
#include "routes.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "ui_test_support.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const QString newPath = QStringLiteral("/api/new_qr_connect/");
const QString getPath = QStringLiteral("/api/get_qr_connect/");
// Subscription path; ownUrl builds the key value most cases expect to be added from it.
const QString subPath = QStringLiteral("/sub/qr");

}  // namespace

// Lets StandinAnswer be a column type in failures_data and be fetched with QFETCH.
Q_DECLARE_METATYPE(StandinAnswer)

// The QR transfer against the service stand-in (the primary API mirror answers, the two
// reserves refuse), with a short poll wait instead of 2 seconds.
class TestQrAddingKey : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;
    QTemporaryDir _images;

    // URL on the origin host with the subscription path, used as the key_value of successful
    // answers.
    QString ownUrl() const { return _f.origin->url(subPath); }

    // A screen pushed over the home route, polling every POLL_MS.
    QrAddingKeyScreen* open(TestWindow& window, std::chrono::milliseconds poll = 20ms)
    {
        // Options{poll} sets the wait between polls. The 20 ms default keeps cases short, while 1h
        // means no second poll happens within a case.
        auto* screen = new QrAddingKeyScreen(*_f.state, QrAddingKeyScreen::Options{poll});
        window.navigator->push(screen);
        return screen;
    }

    // Answers 425 COUNT times, then FINAL.
    void pollAnswers(int count, StandinAnswer final)
    {
        // The counter lives in a shared_ptr so the copied lambda keeps its count across calls.
        // With count 5, calls 0 to 4 get 425 and the sixth and later calls get FINAL.
        auto served = std::make_shared<int>(0);
        _f.api->setResponder("POST", getPath, [served, count, final](const StandinRequest&) {
            return (*served)++ < count ? StandinAnswer::json(425, {{"detail", "not yet"}}) : final;
        });
    }

    static StandinAnswer keyAnswer(const QString& value, const QString& name)
    {
        return StandinAnswer::json(200, {{"key_value", value.toStdString()}, {"key_name", name.toStdString()}});
    }

    // Localized text for a key in the current locale, so expected messages follow the active
    // language.
    QString text(const char* key) const { return _f.state->appState().locale().text(key); }

    static QString errorMessage(TestWindow& window)
    {
        // Empty when the top route is not an ErrorDialog, so a comparison fails with a readable
        // difference.
        auto* dialog = qobject_cast<ErrorDialog*>(window.navigator->topRoute());
        return dialog ? dialog->findChild<DialogContent*>()->messageLabel()->text() : QString();
    }

private slots:
    void initTestCase()
    {
        // The QR image test saves its PNG into this directory.
        QVERIFY(_images.isValid());
        QVERIFY(_f.setUp(false));
    }
    void init()
    {
        QVERIFY(_f.reset());
        // init restores this list every case because foreignKeyAsksFirst replaces it.
        AllowedDomains::domains = {QStringLiteral("127.0.0.6")};
        // Registration succeeds by default, and the mirror serves a one-location subscription for
        // the key being added.
        _f.api->setAnswer("POST", newPath, StandinAnswer::json(200, {{"status", "ok"}}));
        _f.mirror->setAnswer("GET", subPath,
                             StandinAnswer::text(200, ScreenFixture::subscriptionBody({"Sweden 1"})));
    }
    void cleanup() { _f.tearDown(); }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void transferCodeIsFreshHex()
    {
        const QString a = QrAddingKeyScreen::makeTransferCode();
        const QString b = QrAddingKeyScreen::makeTransferCode();
        // 128 lowercase hex characters, and two calls must differ, so no code is reused.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{128}$")).match(a).hasMatch());
        QVERIFY(a != b);
    }

    void qrImageDecodesToTheCode()
    {
        _f.api->setAnswer("POST", getPath, StandinAnswer::json(425, {}));
        TestWindow window;
        QVERIFY(window.showActive());
        // With a 1h wait, only the first poll happens during this case.
        QrAddingKeyScreen* screen = open(window, 1h);
        QCOMPARE(screen->qrCode()->size(), QSize(256, 256));
        const QString file = _images.filePath(QStringLiteral("qr.png"));
        QVERIFY(screen->qrCode()->grab().save(file));
        QProcess zbar;
        // --raw prints only the payload and -q drops the summary, so stdout holds just the decoded
        // code.
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        QVERIFY2(zbar.waitForFinished(20000), "zbarimg did not finish");
        QCOMPARE(zbar.exitCode(), 0);
        const QString decoded = QString::fromLatin1(zbar.readAllStandardOutput()).trimmed();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{128}$")).match(decoded).hasMatch());
        QCOMPARE(decoded, screen->transferCode());
        // The registration's request is not left to arrive during the next case.
        QTRY_COMPARE(_f.api->requests(newPath).size(), 1);
        // With the 1h wait, exactly one poll is expected.
        QTRY_COMPARE(_f.api->requests(getPath).size(), 1);
    }

    void notYetFiveTimesThenTheKey()
    {
        pollAnswers(5, keyAnswer(ownUrl(), QStringLiteral("Phone key")));
        TestWindow window;
        QVERIFY(window.showActive());
        // A 50 ms wait, which the timing check below relies on.
        QrAddingKeyScreen* screen = open(window, 50ms);
        const QString code = screen->transferCode();
        QVERIFY(screen->isWaiting());
        // A route count of 1 means the screen closed itself after adding the key, leaving only
        // home.
        QTRY_COMPARE_WITH_TIMEOUT(window.navigator->routeCount(), 1, 10000);
        QCOMPARE(_f.keys->vpnKeys().size(), 1);
        QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("Phone key"));
        QCOMPARE(_f.keys->vpnKeys()[0].subscriptionLink, std::optional(ownUrl()));

        const auto registered = _f.api->requests(newPath);
        QCOMPARE(registered.size(), 1);
        const auto body = ordered_json::parse(registered[0].body.toStdString());
        QCOMPARE(QString::fromStdString(body["qr_sec"].get<std::string>()), code);
        const auto polls = _f.api->requests(getPath);
        // Five 425 answers plus the final 200 make six polls.
        QCOMPARE(polls.size(), 6);
        // One request at a time, each after the previous answer and the wait.
        for (qsizetype i = 1; i < polls.size(); ++i) {
            QVERIFY(polls[i].receivedAt - polls[i - 1].receivedAt >= 50ms);
        }
    }

    void closingDuringTheWaitSendsNothingMore()
    {
        _f.api->setAnswer("POST", getPath, StandinAnswer::json(425, {}));
        TestWindow window;
        QVERIFY(window.showActive());
        // The first poll arrives, then the close button is pressed 100 ms into the 400 ms wait.
        QrAddingKeyScreen* screen = open(window, 400ms);
        QTRY_COMPARE(_f.api->requests(getPath).size(), 1);
        QTest::qWait(100);
        window.click(screen->findChild<MyButtonB*>("qrClose"));
        QCOMPARE(window.navigator->routeCount(), 1);
        // 800 ms covers two full waits, so a timer that outlived the close would have sent a
        // second poll.
        QTest::qWait(800);
        QCOMPARE(_f.api->requests(getPath).size(), 1);
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
    }

    // When the program ends, the window goes after the event loop has stopped: a screen
    // destroyed during the wait between polls ends its transfer at once, not when a timer
    // that will never fire again runs out.
    void destroyingTheScreenDuringTheWaitEndsTheTransfer()
    {
        _f.api->setAnswer("POST", getPath, StandinAnswer::json(425, {}));
        TestWindow window;
        QVERIFY(window.showActive());
        // transfersRunning is static, so the count is compared relative to its value before the
        // screen opens.
        const int before = QrAddingKeyScreen::transfersRunning();
        QrAddingKeyScreen* screen = open(window, 1h);
        QTRY_COMPARE(QrAddingKeyScreen::transfersRunning(), before + 1);
        // Once the 425 has arrived, the screen sits in its 1h wait.
        QTRY_VERIFY(screen->isBetweenPolls());  // the "not yet" has arrived
        QCOMPARE(_f.api->requests(getPath).size(), 1);
        QCOMPARE(QrAddingKeyScreen::transfersRunning(), before + 1);
        // Deleted directly rather than popped, with no event processing; the count must drop
        // synchronously.
        delete screen;
        QCOMPARE(QrAddingKeyScreen::transfersRunning(), before);
        QCOMPARE(window.navigator->routeCount(), 1);
    }

    void answerAfterClosingIsDropped()
    {
        // The 300ms argument holds the answer back so it arrives after the route is removed below.
        _f.api->setAnswer("POST", getPath, StandinAnswer::json(200, {{"key_value", ownUrl().toStdString()},
                                                                      {"key_name", "Late"}},
                                                               300ms));
        TestWindow window;
        QVERIFY(window.showActive());
        QrAddingKeyScreen* screen = open(window);
        QTRY_COMPARE(_f.api->requests(getPath).size(), 1);
        window.navigator->removeRoute(screen);
        QTest::qWait(600);
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
        // No request for the subscription shows that the late key was not even fetched.
        QCOMPARE(_f.mirror->requests(subPath).size(), 0);
        QCOMPARE(window.navigator->routeCount(), 1);
    }

    void foreignKeyAsksFirst_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted: added") << true;
        // Dismissal is by clicking outside the dialog.
        QTest::newRow("dismissed: open, polling stopped") << false;
    }

    void foreignKeyAsksFirst()
    {
        QFETCH(bool, accept);
        const QString foreign = _f.origin->url(QStringLiteral("/foreign"));
        _f.origin->setAnswer("GET", QStringLiteral("/foreign"),
                             StandinAnswer::text(200, ScreenFixture::subscriptionBody({"Other"})));
        // The origin host is no longer in the allowed list, so its key raises AlienKeyDialog.
        AllowedDomains::domains = {QStringLiteral("korva.example")};
        // A count of 0 makes the very first poll return the foreign key.
        pollAnswers(0, keyAnswer(foreign, QStringLiteral("Foreign")));
        TestWindow window;
        QVERIFY(window.showActive());
        QrAddingKeyScreen* screen = open(window);
        QTRY_VERIFY(qobject_cast<AlienKeyDialog*>(window.navigator->topRoute()));
        if (accept) {
            MyButton* risk = nullptr;
            // The button is found by its localized label; the last match wins.
            for (MyButton* b : window.navigator->topRoute()->findChildren<MyButton*>()) {
                if (b->label() == text("riskDataButton")) {
                    risk = b;
                }
            }
            QVERIFY(risk);
            window.click(risk);
            QTRY_COMPARE(window.navigator->routeCount(), 1);
            QCOMPARE(_f.keys->vpnKeys().size(), 1);
            QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("Foreign"));
        } else {
            // A click at the window corner, outside the dialog, dismisses it.
            window.clickWindowAt(QPoint(3, 3));
            QTRY_COMPARE(window.navigator->topRoute(), screen);
            // After 200 ms, ten 20 ms waits, there is still only one poll: dismissal stops polling
            // but leaves the screen open.
            QTest::qWait(200);
            QCOMPARE(window.navigator->topRoute(), screen);
            QCOMPARE(_f.api->requests(getPath).size(), 1);
            QCOMPARE(_f.keys->vpnKeys().size(), 0);
            QVERIFY(!screen->isWaiting());
        }
    }

    void sameSubscriptionTwiceAddsOnce()
    {
        // The first screen adds "First" and closes itself.
        pollAnswers(0, keyAnswer(ownUrl(), QStringLiteral("First")));
        TestWindow window;
        QVERIFY(window.showActive());
        open(window);
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        pollAnswers(0, keyAnswer(ownUrl(), QStringLiteral("Second")));
        QrAddingKeyScreen* second = open(window);
        // The second screen also closes, yet the existing subscription keeps its first title and
        // is not added again.
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        Q_UNUSED(second);
        QCOMPARE(_f.keys->vpnKeys().size(), 1);
        QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("First"));
        // Each screen made and sent its own code.
        const auto registered = _f.api->requests(newPath);
        QCOMPARE(registered.size(), 2);
        // The bodies differ because each carries its own qr_sec.
        QVERIFY(registered[0].body != registered[1].body);
    }

    void failures_data()
    {
        // Columns: the registration answer, the poll answer, the locale key of the expected
        // message, and whether the "Getting qr-connect error" log line appears.
        QTest::addColumn<StandinAnswer>("registration");
        QTest::addColumn<StandinAnswer>("poll");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("logged");
        const StandinAnswer ok = StandinAnswer::json(200, {{"status", "ok"}});
        QTest::newRow("registration answered 500")
            << StandinAnswer::json(500, {}) << ok << "newQrConnectError" << false;
        // A 201 also fails, so registration must answer exactly 200.
        QTest::newRow("registration answered 201")
            << StandinAnswer::json(201, {}) << ok << "newQrConnectError" << false;
        QTest::newRow("poll answered 404") << ok << StandinAnswer::json(404, {}) << "newQrConnectError" << false;
        // Malformed 200 poll answers are logged, while HTTP errors and an unusable key text are
        // not.
        QTest::newRow("key_name missing")
            << ok << StandinAnswer::json(200, {{"key_value", "vless://x"}}) << "newQrConnectError" << true;
        QTest::newRow("key_value not a string")
            << ok << StandinAnswer::json(200, {{"key_value", 5}, {"key_name", "n"}}) << "newQrConnectError"
            << true;
        // key_value is a string, but no key is found in it, giving invalidKey instead.
        QTest::newRow("text that yields no key")
            << ok << StandinAnswer::json(200, {{"key_value", "127.0.0.6 is no key"}, {"key_name", "n"}})
            << "invalidKey" << false;
    }

    void failures()
    {
        QFETCH(StandinAnswer, registration);
        QFETCH(StandinAnswer, poll);
        QFETCH(QString, message);
        QFETCH(bool, logged);
        _f.api->setAnswer("POST", newPath, registration);
        _f.api->setAnswer("POST", getPath, poll);
        // Capture starts before the screen opens so the log line is caught.
        ChannelCapture capture;
        TestWindow window;
        QVERIFY(window.showActive());
        open(window);
        QTRY_VERIFY(qobject_cast<ErrorDialog*>(window.navigator->topRoute()));
        // The message column holds a locale key, which text() resolves.
        QCOMPARE(errorMessage(window), text(message.toLatin1().constData()));
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
        QCOMPARE(capture.logMessages().filter("Getting qr-connect error: ").size(), logged ? 1 : 0);
        // "OK" leaves the user on the home route with nothing else open.
        for (MyButton* b : window.navigator->topRoute()->findChildren<MyButton*>()) {
            // Clicks every button labelled "OK".
            if (b->label() == "OK") {
                window.click(b);
            }
        }
        QTRY_COMPARE(window.navigator->routeCount(), 1);
    }

    void openedFromTheKeyPage()
    {
        _f.api->setAnswer("POST", getPath, StandinAnswer::json(425, {}));
        TestWindow window;
        QVERIFY(window.showActive());
        // Home, then the key page, then the QR screen gives three routes.
        Routes::pushKeyPage(window.home, *_f.state);
        QWidget* page = window.navigator->topRoute();
        auto* qr = page->findChild<MyButtonB*>("keyPageQr");
        QVERIFY(qr);
        window.click(qr);
        QVERIFY(qobject_cast<QrAddingKeyScreen*>(window.navigator->topRoute()));
        QCOMPARE(window.navigator->routeCount(), 3);
        // maybePop removes the QR screen and returns to the key page.
        window.navigator->maybePop();
        QCOMPARE(window.navigator->topRoute(), page);
    }
};

QTEST_MAIN(TestQrAddingKey)
#include "tst_qr_adding_key.moc"
