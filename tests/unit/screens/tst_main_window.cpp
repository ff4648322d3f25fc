#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include "app_state.h"
#include "app_version_provider.h"
#include "connection_provider.h"
#include "controls.h"
#include "dll.h"
#include "error_dialog.h"
#include "firewall_rules.h"
#include "key_card.h"
#include "main_page.h"
#include "my_app.h"
#include "navigator.h"
#include "new_version_dialog.h"
#include "preferences.h"
#include "screens_fixture.h"
#include "state_objects.h"
#include "tab_bar_button.h"
#include "vpn_keys_provider.h"
#include "vpn_tab.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using screenstest::versionRecord;

namespace {

const QString keyA = QStringLiteral("0a5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f4a");
const QString keyB = QStringLiteral("0b5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f4b");

QString text(screenstest::Window& window, const char* key)
{
    return window.state().appState().locale().text(QString::fromLatin1(key));
}

// The message shown by the error dialog on top, or an empty text.
QString topErrorMessage(screenstest::Window& window)
{
    auto* dialog = qobject_cast<ErrorDialog*>(window.topRoute());
    if (!dialog) {
        return {};
    }
    auto* content = dialog->content()->findChild<QLabel*>();
    return content ? content->text() : QStringLiteral("<no text>");
}

} // namespace

namespace {

// Presses KEY as the keyboard does: at the widget that has the focus, or the window.
void pressKey(QWidget& window, Qt::Key key)
{
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : &window, key);
}

// Whether the keyboard focus rests inside PAGE.
bool focusInside(const QWidget& page)
{
    QWidget* focus = QApplication::focusWidget();
    return focus && page.isAncestorOf(focus);
}

// What can be wrong with the settings file when the window opens, or later.
enum class StoreTrouble { unreadable, damagedFile, damagedKeyList, failedSave };

void writeSettings(const QByteArray& bytes)
{
    QFile file(Preferences::filePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

}  // namespace

Q_DECLARE_METATYPE(StoreTrouble)

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<screenstest::Environment> _environment;
    QList<QString> _firewallCalls;

    std::unique_ptr<screenstest::Window> openWindow()
    {
        auto window = std::make_unique<screenstest::Window>(*_environment);
        if (!window->show()) {
            return nullptr;
        }
        return window;
    }

private slots:
    void initTestCase()
    {
        _environment = std::make_unique<screenstest::Environment>();
        QVERIFY2(_environment->isValid(), qPrintable(_environment->error()));
        // The helper library on Linux reports no firewall rule; the housekeeping's own
        // cases below replace the calls.
        MainPage::setFirewallCallsForTests({});
    }

    void init()
    {
        QVERIFY2(_environment->folder().reset(), qPrintable(_environment->folder().error()));
        Dll::setLibraryPath(_environment->folder().libraryPath());
        _environment->answerVersionCheck(nullptr, nullptr);
    }

    void cleanupTestCase() { _environment.reset(); }

    // What the stores report about the settings file reaches the user once, in a warning
    // over the main window that names the kept copy, or the file and the reason.
    void settingsNoticesShowOnce_data()
    {
        QTest::addColumn<StoreTrouble>("trouble");
        QTest::addColumn<QString>("textKey");
        QTest::newRow("file cannot be read") << StoreTrouble::unreadable << "settingsNotOpened";
        QTest::newRow("damaged file") << StoreTrouble::damagedFile << "settingsDamaged";
        QTest::newRow("damaged key list") << StoreTrouble::damagedKeyList << "keyListDamaged";
        QTest::newRow("save fails") << StoreTrouble::failedSave << "settingsNotSaved";
    }

    void settingsNoticesShowOnce()
    {
        QFETCH(StoreTrouble, trouble);
        QFETCH(QString, textKey);
        const QString path = Preferences::filePath();
        const auto cleared = qScopeGuard([path] { QDir().rmdir(path); });
        auto window = std::make_unique<screenstest::Window>(*_environment, [trouble] {
            Preferences::setRetryDelaysForTests({10ms, 10ms, 10ms});
            switch (trouble) {
            case StoreTrouble::unreadable:
                writeSettings("{}");
                Preferences::setOpenRetryForTests(2, 10ms);
                Preferences::setOpenHookForTests([] { return false; });
                break;
            case StoreTrouble::damagedFile:
                writeSettings("{\"vpn-keys-new\"");
                break;
            case StoreTrouble::damagedKeyList:
                writeSettings("{\"vpn-keys-new\":\"[{},\"}");
                break;
            case StoreTrouble::failedSave:
                break;
            }
        });
        QVERIFY(window->show());
        if (trouble == StoreTrouble::failedSave) {
            QVERIFY(window->keys().addKey(screenstest::key("A", keyA)));
            QVERIFY(Preferences::flush());
            // A folder in the file's place: every replace is refused from now on.
            QVERIFY(QFile::remove(path) && QDir().mkdir(path));
            QVERIFY(window->keys().addKey(screenstest::key("B", keyB)));
        }

        QTRY_COMPARE(window->routeCount(), 2);
        auto* notice = qobject_cast<ErrorDialog*>(window->topRoute());
        QVERIFY(notice);
        QCOMPARE(notice->objectName(), QStringLiteral("storageNotice"));
        const QString message = topErrorMessage(*window);
        const QString lead = window->state().appState().locale().text(textKey);
        QVERIFY(!lead.isEmpty());
        QVERIFY2(message.startsWith(lead), qPrintable(message));
        switch (trouble) {
        case StoreTrouble::unreadable:
            QVERIFY(message.contains(QDir::toNativeSeparators(path) + "\n" +
                                     Preferences::openFailure()->reason));
            break;
        case StoreTrouble::damagedFile:
            QVERIFY(message.endsWith(
                "\n" + QDir::toNativeSeparators(Preferences::damagedFilePath())));
            break;
        case StoreTrouble::damagedKeyList:
            QVERIFY(message.endsWith("\n" + QDir::toNativeSeparators(path)));
            break;
        case StoreTrouble::failedSave:
            QVERIFY(Preferences::saveFailure());
            QVERIFY(message.endsWith("\n\n" + *Preferences::saveFailure()));
            break;
        }

        // Its one button closes it alone, and it does not come back.
        auto* close = notice->findChild<MyButton*>();
        QVERIFY(close);
        QCOMPARE(close->label(), text(*window, "close"));
        window->click(close);
        QTRY_COMPARE(window->routeCount(), 1);
        if (trouble == StoreTrouble::failedSave) {
            QVERIFY(window->keys().addKey(screenstest::key("C", keyA)));
        }
        QTest::qWait(200);
        QCOMPARE(window->routeCount(), 1);
    }

    void emptyStateThenFirstCardAtTop()
    {
        auto window = openWindow();
        QVERIFY(window);
        VpnTab* tab = window->mainPage().vpnTab();
        WithoutKeysWidget* empty = tab->emptyState();
        QVERIFY(empty);
        QVERIFY(tab->cards().isEmpty());
        // The empty state sits at the bottom of the tab, 15 above its end.
        QTRY_COMPARE(tab->viewport()->height() - empty->geometry().bottom() - 1, 15);
        QCOMPARE(empty->width(), 393 - 30);
        QVERIFY(window->state().hasLinks());

        QVERIFY(window->keys().addKey(screenstest::key("A", keyA)));
        QCOMPARE(tab->cards().size(), 1);
        QVERIFY(!tab->emptyState());
        KeyCardNew* card = tab->cards().first();
        QTRY_COMPARE(card->geometry().top(), 15);
        QCOMPARE(card->width(), 393 - 30);
    }

    // Cards follow the store by key id: a change or a removal keeps the other cards.
    void cardsKeptByKeyId()
    {
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->keys().addKey(screenstest::key("A", keyA)));
        QVERIFY(window->keys().addKey(screenstest::key("B", keyB)));
        QPointer<KeyCardNew> cardA = window->card(keyA);
        QPointer<KeyCardNew> cardB = window->card(keyB);
        QVERIFY(cardA && cardB);

        VpnKeyNew renamed = screenstest::key("B renamed", keyB);
        window->keys().changeKey(renamed);
        QCOMPARE(window->card(keyA), cardA.data());
        QCOMPARE(window->card(keyB), cardB.data());
        QCOMPARE(cardB->key().title, QStringLiteral("B renamed"));

        window->keys().deleteKey(renamed);
        QCOMPARE(window->cards(), QList<KeyCardNew*>{cardA.data()});
        QTRY_VERIFY(!cardB);
    }

    void bottomBarAndBanner_data()
    {
        QTest::addColumn<ordered_json>("current");
        QTest::addColumn<ordered_json>("offered");
        QTest::addColumn<int>("height");

        QTest::newRow("no new version") << versionRecord() << ordered_json(nullptr) << 85;
        QTest::newRow("stable update") << versionRecord() << versionRecord() << 125;
        QTest::newRow("stable without download URL")
            << versionRecord() << versionRecord({{"download_urls", ordered_json::array()}}) << 85;
        QTest::newRow("beta without beta channel")
            << versionRecord({{"has_beta", true}}) << versionRecord({{"is_stable", false}, {"is_beta", true}}) << 85;
    }

    void bottomBarAndBanner()
    {
        QFETCH(ordered_json, current);
        QFETCH(ordered_json, offered);
        QFETCH(int, height);
        _environment->answerVersionCheck(current, offered);
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->waitForVersionCheck());
        MainPage& page = window->mainPage();
        QTRY_COMPARE(page.bottomBar()->height(), height);
        QCOMPARE(page.updateBanner()->isVisible(), height == 125);
        QCOMPARE(page.versionLabel()->text(), QStringLiteral("v1.4.22"));
        // The version stands 20 from the right and 8 from the bottom of the bar.
        QCOMPARE(page.bottomBar()->width() - page.versionLabel()->geometry().right() - 1, 20);
        QCOMPARE(page.bottomBar()->height() - page.versionLabel()->geometry().bottom() - 1, 8);
    }

    void forbiddenBlock_data()
    {
        QTest::addColumn<ordered_json>("offered");
        QTest::addColumn<bool>("shown");
        QTest::newRow("new version with a download URL") << versionRecord() << true;
        QTest::newRow("new version without a download URL")
            << versionRecord({{"download_urls", ordered_json::array()}}) << false;
    }

    void forbiddenBlock()
    {
        QFETCH(ordered_json, offered);
        QFETCH(bool, shown);
        _environment->answerVersionCheck(versionRecord({{"is_forbidden", true}}), offered);
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->waitForVersionCheck());
        BlockingLayer* block = window->app().forbiddenBlock();
        QTRY_COMPARE(block->isVisible(), shown);
        if (!shown) {
            return;
        }
        // Clicks reach only the block: the header and the tab buttons lie beneath it.
        for (QWidget* beneath : {static_cast<QWidget*>(window->mainPage().settingsButton()),
                                 static_cast<QWidget*>(window->mainPage().aboutTabButton())}) {
            QWidget* hit = window->widgetAtCentre(beneath);
            QVERIFY(hit == block || block->isAncestorOf(hit));
        }
        auto* update = block->findChild<MyButton*>();
        QVERIFY(update);
        QCOMPARE(update->label(), text(*window, "update"));

        // The keyboard stops at the block too: focus put on the page goes back to the block's
        // own button, and Tab never rests on the page.
        window->mainPage().settingsButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(!focusInside(window->mainPage()));
        for (int i = 0; i < 12; ++i) {
            pressKey(window->window(), Qt::Key_Tab);
            QVERIFY2(!focusInside(window->mainPage()), qPrintable(QApplication::focusWidget()->objectName()));
        }
        QCOMPARE(window->routeCount(), 1);

        // "update" opens the update dialog above the block.
        NewVersionDialog::setDefaultOptionsForTests(UpdateDownload::Options{_environment->folder().work(), {}, {}});
        window->click(update);
        QTRY_VERIFY(qobject_cast<NewVersionDialog*>(window->topRoute()));
        auto* dialog = qobject_cast<NewVersionDialog*>(window->topRoute());
        QCOMPARE(dialog->download()->downloadUrl(),
                 QStringLiteral("https://dl.example/WINDOWS_KorvaVPN_1.4.23.exe"));
        window->click(dialog->cancelButton());
        QTRY_COMPARE(window->routeCount(), 1);
        QVERIFY(block->isVisible());
        NewVersionDialog::setDefaultOptionsForTests(std::nullopt);
    }

    // While the connection changes state nothing beneath the overlay can be clicked.
    void overlayWhileConnecting()
    {
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->keys().addKey(screenstest::key("A", keyA)));
        QVERIFY(window->keys().addKey(screenstest::key("B", keyB)));
        ConnectionProvider& connection = window->connection();
        MainPage& page = window->mainPage();
        BlockingLayer* overlay = window->app().connectionOverlay();
        QVERIFY(!overlay->isVisible());

        window->click(window->card(keyA)->connectButton());
        QTRY_COMPARE(connection.state(), ConnectionProviderState::connecting);
        QVERIFY(overlay->isVisible());
        QCOMPARE(window->app().connectionText()->text(), text(*window, "connecting"));
        for (QWidget* beneath : {static_cast<QWidget*>(page.settingsButton()), static_cast<QWidget*>(page.addButton()),
                                 static_cast<QWidget*>(page.aboutTabButton()),
                                 static_cast<QWidget*>(window->card(keyB)->connectButton())}) {
            QCOMPARE(window->widgetAtCentre(beneath)->window(), &window->window());
            QVERIFY2(window->widgetAtCentre(beneath) == overlay || overlay->isAncestorOf(window->widgetAtCentre(beneath)),
                     qPrintable(beneath->accessibleName()));
            window->clickThroughWindow(beneath);
        }
        // Nor the keyboard: Tab and Enter reach nothing beneath the overlay.
        page.settingsButton()->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 8 && overlay->isVisible(); ++i) {
            pressKey(window->window(), Qt::Key_Tab);
            QVERIFY(!focusInside(page));
            pressKey(window->window(), Qt::Key_Return);
            pressKey(window->window(), Qt::Key_Space);
        }
        QCOMPARE(page.tabs()->currentIndex(), 0);
        QCOMPARE(window->routeCount(), 1);
        QCOMPARE(connection.currentKey()->id, keyA);

        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), ConnectionProviderState::connect, 15000);
        QVERIFY(!overlay->isVisible());

        // Another key while A is connected: "reconnecting".
        window->click(window->card(keyB)->connectButton());
        QTRY_COMPARE(connection.state(), ConnectionProviderState::reconnecting);
        QVERIFY(overlay->isVisible());
        QCOMPARE(window->app().connectionText()->text(), text(*window, "reconnecting"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), ConnectionProviderState::connect, 15000);
        QCOMPARE(connection.currentKey()->id, keyB);

        connection.disconnect();
        QTRY_COMPARE(connection.state(), ConnectionProviderState::disconnecting);
        QCOMPARE(window->app().connectionText()->text(), text(*window, "disconnecting"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), ConnectionProviderState::disconnect, 15000);
    }

    void aboutAndBackKeepsScrollPosition()
    {
        auto window = openWindow();
        QVERIFY(window);
        for (int i = 0; i < 12; ++i) {
            QVERIFY(window->keys().addKey(
                screenstest::key(QStringLiteral("key %1").arg(i), QStringLiteral("%1-c0de").arg(i))));
        }
        MainPage& page = window->mainPage();
        const QList<KeyCardNew*> cards = window->cards();
        QScrollBar* scroll = page.vpnTab()->verticalScrollBar();
        QTRY_VERIFY(scroll->maximum() > 400);
        scroll->setValue(400);

        window->click(page.aboutTabButton());
        QCOMPARE(page.tabs()->currentIndex(), 1);
        QVERIFY(page.aboutTabButton()->isSelected());
        QVERIFY(!page.vpnTabButton()->isSelected());
        QCOMPARE(window->state().appState().tabController()->index(), 1);

        window->click(page.vpnTabButton());
        QCOMPARE(page.tabs()->currentIndex(), 0);
        QVERIFY(page.vpnTabButton()->isSelected());
        QCOMPARE(scroll->value(), 400);
        QCOMPARE(window->cards(), cards);
    }

    // The selected tab's button draws no focus rectangle, even with the pointer over it.
    void selectedTabButtonHasNoFocusRectangle()
    {
        auto window = openWindow();
        QVERIFY(window);
        MyTabBarButton* vpn = window->mainPage().vpnTabButton();
        vpn->setFocus();
        QTRY_VERIFY(vpn->hasFocus());
        const QImage focused = vpn->grab().toImage();
        vpn->clearFocus();
        QCOMPARE(vpn->grab().toImage(), focused);

        MyTabBarButton* about = window->mainPage().aboutTabButton();
        about->setFocus();
        QTRY_VERIFY(about->hasFocus());
        const QImage aboutFocused = about->grab().toImage();
        about->clearFocus();
        QVERIFY(about->grab().toImage() != aboutFocused);
    }

    void firewallHousekeepingErrors()
    {
        _firewallCalls.clear();
        int singChecks = 0;
        MainPage::setFirewallCallsForTests([this, &singChecks] {
            FirewallCalls calls;
            calls.checkFirewallRule = [this, &singChecks] {
                _firewallCalls.append("check");
                return ++singChecks <= 2 ? QStringLiteral("true") : QStringLiteral("false");
            };
            calls.deleteFirewallRule = [this] {
                _firewallCalls.append("delete");
                return QStringLiteral("success");
            };
            calls.addFirewallRule = [this](const QString&) {
                _firewallCalls.append("add");
                return QStringLiteral("success");
            };
            calls.checkXrayFirewallRule = [this]() -> QString {
                _firewallCalls.append("xray check");
                throw DllError("export missing");
            };
            calls.deleteXrayFirewallRule = [] { return QStringLiteral("success"); };
            calls.addXrayFirewallRule = [this](const QString&) {
                _firewallCalls.append("xray add");
                return QStringLiteral("Error adding rule");
            };
            calls.currentDirectory = [](QString*) { return QStringLiteral("/opt/korva"); };
            return calls;
        });
        auto window = openWindow();
        MainPage::setFirewallCallsForTests({});
        QVERIFY(window);
        // Once, after the first frame.
        QTRY_COMPARE(_firewallCalls, (QStringList{"check", "delete", "check", "delete", "check", "add",
                                                  "xray check", "xray add"}));
        QCOMPARE(window->routeCount(), 3);
        QCOMPARE(topErrorMessage(*window), QStringLiteral("Error adding rule"));
        QTest::qWait(50);
        QCOMPARE(_firewallCalls.size(), 8);
    }

    // The banner of a stable update opens the update dialog; a failure closes it and shows
    // the error.
    void updateBannerOpensDialog()
    {
        _environment->answerVersionCheck(
            versionRecord(), versionRecord({{"download_urls", {_environment->subscriptions()
                                                                    .url("/no-marker.exe")
                                                                    .toStdString()}}}));
        _environment->subscriptions().setAnswer("GET", "/no-marker.exe", StandinAnswer::text(404, "gone"));
        NewVersionDialog::setDefaultOptionsForTests(UpdateDownload::Options{_environment->folder().work(), {}, {}});
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->waitForVersionCheck());
        MyButton* banner = window->mainPage().updateBanner();
        QTRY_VERIFY(banner->isVisible());
        QTRY_COMPARE(banner->height(), 40);
        QTRY_COMPARE(banner->width(), 393);
        QCOMPARE(banner->label(), text(*window, "updateVPNClient"));
        banner->setFocus();
        QTest::keyClick(banner, Qt::Key_Return);
        QTRY_VERIFY2(window->routeCount() >= 2, qPrintable(QString::number(window->routeCount())));
        // The offered URL has no installer name for the other sources: the dialog closes
        // and the error dialog says why.
        QTRY_VERIFY(topErrorMessage(*window).startsWith(QStringLiteral("Download update file error: ")));
        QCOMPARE(window->routeCount(), 2);
        NewVersionDialog::setDefaultOptionsForTests(std::nullopt);
    }

    // A dismissed dialog's download goes on; the banner clicked again reopens that download
    // instead of starting a second one that would write, check and run its own installer.
    void secondUpdateRequestReopensRunningDownload()
    {
        const QString path = QStringLiteral("/v/WINDOWS_KorvaVPN_1.4.23.exe");
        _environment->answerVersionCheck(
            versionRecord(),
            versionRecord({{"download_urls", {_environment->subscriptions().url(path).toStdString()}}}));
        // A late answer keeps the first download under way for as long as the test runs.
        _environment->subscriptions().setAnswer(
            "GET", path, StandinAnswer::text(200, "MZ", "application/octet-stream", std::chrono::seconds(20)));
        NewVersionDialog::setDefaultOptionsForTests(UpdateDownload::Options{_environment->folder().work(), {}, {}});
        auto window = openWindow();
        QVERIFY(window);
        QVERIFY(window->waitForVersionCheck());
        MyButton* banner = window->mainPage().updateBanner();
        QTRY_VERIFY(banner->isVisible());

        window->click(banner);
        QTRY_VERIFY(qobject_cast<NewVersionDialog*>(window->topRoute()));
        QPointer<UpdateDownload> first = qobject_cast<NewVersionDialog*>(window->topRoute())->download();
        QTRY_COMPARE(_environment->subscriptions().requests(path).size(), 1);
        window->click(qobject_cast<NewVersionDialog*>(window->topRoute())->header()->closeButton());
        QTRY_COMPARE(window->routeCount(), 1);
        QTRY_VERIFY(!first->isOpen());
        QVERIFY(first->isUnderWay());

        window->click(banner);
        QTRY_VERIFY(qobject_cast<NewVersionDialog*>(window->topRoute()));
        auto* second = qobject_cast<NewVersionDialog*>(window->topRoute());
        QCOMPARE(second->download(), first.data());
        QVERIFY(first->isOpen());
        QCOMPARE(_environment->subscriptions().requests(path).size(), 1);

        window->click(second->cancelButton());
        QTRY_COMPARE(window->routeCount(), 1);
        QVERIFY(!first->isUnderWay());
        NewVersionDialog::setDefaultOptionsForTests(std::nullopt);
    }

    // The dialog's text and bar in English: "loading N%..." and one cell per 5 %.
    void updateDialogTexts()
    {
        auto window = openWindow();
        QVERIFY(window);
        window->state().appState().changeLocale(window->state().appState().locale().english());
        auto* download = new UpdateDownload(QStringLiteral("https://dl.example/WINDOWS_KorvaVPN.exe"),
                                            UpdateDownload::Options{_environment->folder().work(), {}, {}});
        NewVersionDialog dialog(window->state().appState().locale(), download);
        download->setParent(&dialog);
        QCOMPARE(dialog.percentLabel()->text(), QStringLiteral("loading 0%..."));
        QCOMPARE(dialog.progressBar()->cells().filled, 0);
        QCOMPARE(dialog.progressBar()->cells().empty, 20);
        QCOMPARE(dialog.cancelButton()->label(), QStringLiteral("Cancel"));
        QCOMPARE(dialog.header()->title(), QStringLiteral("update.exe"));
        dialog.progressBar()->setPercent(42);
        QCOMPARE(dialog.progressBar()->cells().filled, 9);
        QCOMPARE(dialog.progressBar()->cells().empty, 12);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
