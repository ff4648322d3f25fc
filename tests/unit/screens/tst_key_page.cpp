#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "alien_key_dialog.h"
#include "change_connected_key_dialog.h"
#include "controls.h"
#include "delete_key_dialog.h"
#include "error_dialog.h"
#include "key_page.h"
#include "routes.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "ui_test_support.h"
#include "url_launcher.h"

using namespace std::chrono_literals;

namespace {

const QColor green = QColor::fromRgba(0xFF00BC4B);
const QColor red = QColor::fromRgba(0xFFFF0000);

const QString ownPath = QStringLiteral("/sub/own");
const QString pastedLinks = QStringLiteral(
    "vless://5d1e9b0a-77c3-4e2f-8a90-1b2c3d4e5f60@a.example:443?security=tls&sni=a.example"
    "&fp=chrome&type=tcp#Finland 1\n"
    "vless://5d1e9b0a-77c3-4e2f-8a90-1b2c3d4e5f60@b.example:443?security=tls&sni=b.example"
    "&fp=chrome&type=tcp#Sweden 2");

}  // namespace

// The key editor over the real key store, connection and import: subscription URLs are
// fetched from the service stand-in's mirror, the connected key through the core stand-ins.
class TestKeyPage : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;

    // The service's own subscription URL (its host is an allowed domain); the mirror serves it.
    QString ownUrl(const QString& path = ownPath) const { return _f.origin->url(path); }

    void serveOwn(const QString& path, const QStringList& titles, std::chrono::milliseconds delay = {})
    {
        _f.mirror->setAnswer("GET", path,
                             StandinAnswer::text(200, ScreenFixture::subscriptionBody(titles),
                                                 "text/plain", delay));
    }

    KeyPageNew* open(TestWindow& window, std::optional<VpnKeyNew> key = std::nullopt)
    {
        Routes::pushKeyPage(window.home, *_f.state, std::move(key));
        return qobject_cast<KeyPageNew*>(window.navigator->topRoute());
    }

    static void type(KeyPageNew* page, const QString& text) { page->keyField()->edit()->setText(text); }

    static bool settled(KeyPageNew* page)
    {
        return QTest::qWaitFor([page] { return !page->isValidating(); }, 10000);
    }

    // The button labelled LABEL of the dialog on top.
    static MyButton* dialogButton(TestWindow& window, const QString& label)
    {
        QWidget* top = window.navigator->topRoute();
        if (!top) {
            return nullptr;
        }
        for (MyButton* button : top->findChildren<MyButton*>()) {
            if (button->label() == label) {
                return button;
            }
        }
        return nullptr;
    }

    QString text(const char* key) const { return _f.state->appState().locale().text(key); }

private slots:
    void initTestCase() { QVERIFY(_f.setUp(true)); }
    void init()
    {
        QVERIFY(_f.reset());
        AllowedDomains::domains = {QStringLiteral("127.0.0.6")};
    }
    void cleanup() { _f.tearDown(); }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void newAndEditedPagesOfferTheirButtons()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        QVERIFY(page->qrButton());
        QVERIFY(!page->deleteButton());
        QCOMPARE(page->titleField()->edit()->text(), QStringLiteral("Мой VPN ключ"));
        QVERIFY(page->keyField()->edit()->text().isEmpty());
        QVERIFY(page->pasteButton()->isVisible());
        QCOMPARE(page->keyField()->iconColor().alpha(), 0);
        QVERIFY(!page->saveButton()->accessibleName().isEmpty());
        QVERIFY(!page->qrButton()->accessibleName().isEmpty());
        window.navigator->maybePop();

        serveOwn(ownPath, {"Sweden 1"});
        VpnKeyNew key = *runTask(VpnKeyNew::extractFrom(ownUrl()));
        key.title = QStringLiteral("Work");
        page = open(window, key);
        QVERIFY(!page->qrButton());
        QVERIFY(page->deleteButton());
        QCOMPARE(page->titleField()->edit()->text(), QStringLiteral("Work"));
        QCOMPARE(page->keyField()->edit()->text(), ownUrl());
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        QCOMPARE(page->validatedKey()->id, key.id);
        QVERIFY(!page->pasteButton()->isVisible());
    }

    void sentenceWithASubscriptionUrlIsCutAndChecked()
    {
        serveOwn(ownPath, {"Sweden 1", "Sweden 2"});
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, QStringLiteral("my key is ") + ownUrl() + QStringLiteral(" please use it"));
        QCOMPARE(page->keyField()->edit()->text(), ownUrl());
        QVERIFY(page->isValidating());
        QVERIFY(page->saveButton()->isLoading());
        QCOMPARE(page->keyField()->iconColor().alpha(), 0);
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        QCOMPARE(page->keyField()->iconColor(), green);
        QCOMPARE(page->validatedKey()->subscriptionLink, std::optional(ownUrl()));
        QVERIFY(!page->saveButton()->isLoading());
        QCOMPARE(_f.mirror->requests(ownPath).size(), 1);
    }

    void invalidTextTurnsTheIconRed()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, QStringLiteral("certainly not a key"));
        QVERIFY(settled(page));
        QVERIFY(!page->isValid());
        QCOMPARE(page->keyField()->iconColor(), red);
        // Saving says why nothing happens, in a dialog that closes only itself.
        window.click(page->saveButton());
        QTRY_VERIFY(qobject_cast<InformDialog*>(window.navigator->topRoute()));
        QVERIFY(window.navigator->topRoute()->findChild<DialogContent*>()->messageLabel()->text() ==
                text("invalidKey"));
        window.click(dialogButton(window, "OK"));
        QTRY_COMPARE(window.navigator->topRoute(), page);
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
    }

    void typingDuringACheckDiscardsTheOlderResult_data()
    {
        QTest::addColumn<bool>("slowIsValid");
        QTest::newRow("slow valid URL, then invalid text") << true;
        QTest::newRow("slow failing URL, then valid links") << false;
    }

    void typingDuringACheckDiscardsTheOlderResult()
    {
        QFETCH(bool, slowIsValid);
        const QString slowPath = QStringLiteral("/sub/slow");
        if (slowIsValid) {
            serveOwn(slowPath, {"Slow 1"}, 800ms);
        } else {
            _f.mirror->setAnswer("GET", slowPath, StandinAnswer::text(500, "down", "text/plain", 800ms));
        }
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, ownUrl(slowPath));
        QVERIFY(page->isValidating());
        QTest::qWait(100);
        type(page, slowIsValid ? QStringLiteral("no key at all") : pastedLinks);
        QVERIFY(settled(page));
        QCOMPARE(page->isValid(), !slowIsValid);
        QCOMPARE(page->keyField()->iconColor(), slowIsValid ? red : green);
        // The older answer arrives later and changes nothing.
        QTRY_COMPARE(_f.mirror->requests(slowPath).size(), 1);
        QTest::qWait(1000);
        QCOMPARE(page->isValid(), !slowIsValid);
        QCOMPARE(page->keyField()->iconColor(), slowIsValid ? red : green);
        QCOMPARE(page->validatedKey().has_value(), !slowIsValid);
        QVERIFY(!page->isValidating());
    }

    void pastedLinksAskTheBase64Warning_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("continue adds the key") << true;
        QTest::newRow("buy closes with false and adds nothing") << false;
    }

    void pastedLinksAskTheBase64Warning()
    {
        QFETCH(bool, accept);
        QStringList opened;
        UrlLauncher::setHandler([&opened](const QUrl& url) {
            opened.append(url.toString());
            return true;
        });
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        QGuiApplication::clipboard()->setText(pastedLinks);
        window.click(page->pasteButton());
        QCOMPARE(page->keyField()->edit()->text(), pastedLinks);
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        QVERIFY(!page->pasteButton()->isVisible());
        page->titleField()->edit()->setText(QStringLiteral("Pasted"));

        window.click(page->saveButton());
        QTRY_VERIFY(qobject_cast<AlienKeyDialog*>(window.navigator->topRoute()));
        QVERIFY(dialogButton(window, text("continue")));
        QVERIFY(!dialogButton(window, text("riskDataButton")));
        window.click(dialogButton(window, accept ? text("continue") : text("buyKey")));
        if (accept) {
            QTRY_COMPARE(window.navigator->routeCount(), 1);
            QCOMPARE(_f.keys->vpnKeys().size(), 1);
            QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("Pasted"));
            QCOMPARE(_f.keys->vpnKeys()[0].vlessStatics.size(), 2);
            QVERIFY(!_f.keys->vpnKeys()[0].subscriptionLink);
        } else {
            QTRY_COMPARE(window.navigator->topRoute(), page);
            QCOMPARE(_f.keys->vpnKeys().size(), 0);
            QCOMPARE(opened.size(), 1);
        }
        UrlLauncher::setHandler({});
    }

    void foreignSubscriptionAsksTheAlienWarning()
    {
        // A subscription of another service: its own host answers.
        _f.origin->setAnswer("GET", QStringLiteral("/foreign"),
                             StandinAnswer::text(200, ScreenFixture::subscriptionBody({"Other"})));
        AllowedDomains::domains = {QStringLiteral("korva.example")};
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, _f.origin->url("/foreign"));
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        window.click(page->saveButton());
        QTRY_VERIFY(qobject_cast<AlienKeyDialog*>(window.navigator->topRoute()));
        QVERIFY(dialogButton(window, text("riskDataButton")));
        // A click on the barrier: none, so nothing is stored and the page stays.
        window.clickWindowAt(QPoint(2, 2));
        QTRY_COMPARE(window.navigator->topRoute(), page);
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
    }

    void ownSubscriptionSavesWithoutAsking()
    {
        serveOwn(ownPath, {"Sweden 1"});
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, ownUrl());
        QVERIFY(settled(page));
        window.click(page->saveButton());
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        QCOMPARE(_f.keys->vpnKeys().size(), 1);
        QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("Мой VPN ключ"));
        QCOMPARE(_f.keys->vpnKeys()[0].subscriptionLink, std::optional(ownUrl()));
    }

    void duplicateSubscriptionClosesWithoutAdding()
    {
        serveOwn(ownPath, {"Sweden 1"});
        VpnKeyNew existing = *runTask(VpnKeyNew::extractFrom(ownUrl()));
        existing.title = QStringLiteral("First");
        QVERIFY(_f.keys->addKey(existing));
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, ownUrl());
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        window.click(page->saveButton());
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        QCOMPARE(_f.keys->vpnKeys().size(), 1);
        QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("First"));
    }

    void emptyFieldsAreRequired_data()
    {
        QTest::addColumn<bool>("clearTitle");
        QTest::addColumn<bool>("clearKey");
        QTest::newRow("empty title") << true << false;
        QTest::newRow("empty key") << false << true;
        QTest::newRow("both empty") << true << true;
    }

    void emptyFieldsAreRequired()
    {
        QFETCH(bool, clearTitle);
        QFETCH(bool, clearKey);
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        type(page, clearKey ? QString() : pastedLinks);
        QVERIFY(settled(page));
        if (clearTitle) {
            page->titleField()->edit()->clear();
        }
        window.click(page->saveButton());
        QTest::qWait(50);
        QCOMPARE(window.navigator->topRoute(), page);
        QCOMPARE(page->titleField()->hint(), clearTitle ? QStringLiteral("*required") : text("keyTitle"));
        QCOMPARE(page->titleField()->hintColor(), clearTitle ? red : QColor::fromRgba(0xFF7E7E7E));
        QCOMPARE(page->keyField()->hint(), clearKey ? QStringLiteral("*required") : text("key"));
        QCOMPARE(page->keyField()->hintColor(), clearKey ? red : QColor::fromRgba(0xFF7E7E7E));
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
        // Focus on the field brings the grey hint back.
        if (clearTitle) {
            page->titleField()->edit()->setFocus();
            QCOMPARE(page->titleField()->hint(), text("keyTitle"));
            QCOMPARE(page->titleField()->hintColor(), QColor::fromRgba(0xFF7E7E7E));
        }
    }

    void editingTheConnectedKeyAsksFirst_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("disconnect continues the save") << true;
        QTest::newRow("not disconnect keeps everything") << false;
    }

    void editingTheConnectedKeyAsksFirst()
    {
        QFETCH(bool, disconnect);
        serveOwn(ownPath, {"Sweden 1"});
        VpnKeyNew key = launchtest::testKey();
        key.subscriptionLink = ownUrl();
        QVERIFY(_f.keys->addKey(key));
        QVERIFY(_f.connectKey(key));

        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window, key);
        QVERIFY(settled(page));
        QVERIFY(page->isValid());
        page->titleField()->edit()->setText(QStringLiteral("Renamed"));
        window.click(page->saveButton());
        QTRY_VERIFY(qobject_cast<ChangeConnectedKeyDialog*>(window.navigator->topRoute()));
        window.click(dialogButton(window, text(disconnect ? "disconnect" : "notDisconnect")));
        ConnectionProvider& connection = _f.state->connection();
        if (disconnect) {
            // The own subscription needs no warning: the save goes on to the end.
            QTRY_COMPARE(window.navigator->routeCount(), 1);
            QCOMPARE(_f.keys->vpnKeys().size(), 1);
            QCOMPARE(_f.keys->vpnKeys()[0].id, key.id);
            QCOMPARE(_f.keys->vpnKeys()[0].title, QStringLiteral("Renamed"));
            QVERIFY(connection.state() == ConnectionProviderState::disconnecting ||
                    connection.state() == ConnectionProviderState::disconnect);
            QTRY_COMPARE(connection.state(), ConnectionProviderState::disconnect);
        } else {
            QTRY_COMPARE(window.navigator->topRoute(), page);
            QCOMPARE(_f.keys->vpnKeys()[0].title, key.title);
            QCOMPARE(connection.state(), ConnectionProviderState::connect);
        }
    }

    void deleteAsksAndRemoves()
    {
        serveOwn(ownPath, {"Sweden 1"});
        VpnKeyNew key = *runTask(VpnKeyNew::extractFrom(ownUrl()));
        QVERIFY(_f.keys->addKey(key));
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window, key);
        window.click(page->deleteButton());
        QTRY_VERIFY(qobject_cast<DeleteKeyDialog*>(window.navigator->topRoute()));
        window.click(dialogButton(window, text("noDelete")));
        QTRY_COMPARE(window.navigator->topRoute(), page);
        QCOMPARE(_f.keys->vpnKeys().size(), 1);

        window.click(page->deleteButton());
        QTRY_VERIFY(qobject_cast<DeleteKeyDialog*>(window.navigator->topRoute()));
        window.click(dialogButton(window, text("yesDelete")));
        QTRY_COMPARE(window.navigator->routeCount(), 1);
        QCOMPARE(_f.keys->vpnKeys().size(), 0);
    }

    void keyboardMovesBetweenFrameAndField()
    {
        TestWindow window;
        QVERIFY(window.showActive());
        KeyPageNew* page = open(window);
        FramedField* field = page->titleField();
        field->setFocus();
        QVERIFY(field->isFocused());
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!field->edit()->hasFocus());
        QTRY_VERIFY(field->edit()->hasFocus());
        QVERIFY(field->isFocused());
        QTest::keyClick(field->edit(), Qt::Key_Return);
        QVERIFY(field->hasFocus());
    }

    void pictureHeightFollowsTheWindow_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("height");
        QTest::newRow("portrait, 752 high") << QSize(393, 752) << 210;
        QTest::newRow("portrait, 700 high") << QSize(393, 700) << 210;
        QTest::newRow("portrait, 699 high") << QSize(393, 699) << 140;
        QTest::newRow("landscape, 500 high") << QSize(800, 500) << 260;
        QTest::newRow("landscape, 499 high") << QSize(800, 499) << 140;
    }

    void pictureHeightFollowsTheWindow()
    {
        QFETCH(QSize, window);
        QFETCH(int, height);
        TestWindow w(window.width(), window.height());
        QVERIFY(w.showActive());
        KeyPageNew* page = open(w);
        QTRY_COMPARE(page->size(), window);
        QCOMPARE(page->pictureHeight(), height);
        auto* picture = page->findChild<QWidget*>("cyberKorva");
        QCOMPARE(picture->height(), height);
        QCOMPARE(picture->geometry().bottomRight(), page->rect().bottomRight());
    }
};

QTEST_MAIN(TestKeyPage)
#include "tst_key_page.moc"
