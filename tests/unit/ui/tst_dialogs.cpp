#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "alien_key_dialog.h"
#include "change_connected_key_dialog.h"
#include "controls.h"
#include "delete_key_dialog.h"
#include "error_dialog.h"
#include "locale_custom.h"
#include "ui_interfaces.h"
#include "ui_test_support.h"
#include "url_launcher.h"

namespace {

struct FakeLinks : BuyLinkSource {
    QString link = "https://shop.korva.example/buy";
    QString buyLink() const override { return link; }
};

struct FakeConnection : Disconnector {
    int disconnects = 0;
    void startDisconnect() override { ++disconnects; }
};

// Records what the URL launcher would open while it lives.
struct LaunchRecorder {
    QList<QUrl> opened;
    UrlLauncher::Handler previous;
    LaunchRecorder()
    {
        previous = UrlLauncher::setHandler([this](const QUrl& url) {
            opened.append(url);
            return true;
        });
    }
    ~LaunchRecorder() { UrlLauncher::setHandler(previous); }
};

QList<MyButton*> dialogButtons(QWidget* dialog)
{
    QList<MyButton*> buttons = dialog->findChildren<MyButton*>();
    std::sort(buttons.begin(), buttons.end(),
              [](MyButton* a, MyButton* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return buttons;
}

QStringList labels(const QList<MyButton*>& buttons)
{
    QStringList result;
    for (MyButton* b : buttons) {
        result << b->label();
    }
    return result;
}

QString message(QWidget* dialog)
{
    auto* label = dialog->findChild<QLabel*>("dialogMessage");
    return label ? label->text() : QString("<none>");
}

int greyAt(QWidget& window, QPoint p)
{
    return qRed(window.grab().toImage().pixel(p));
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private:
    LocaleCustom _locale;

private slots:
    void informDialogWithoutButtonsShowsOneOk()
    {
        InformDialog dialog("Nothing to show", {});
        QCOMPARE(labels(dialog.findChildren<MyButton*>()), QStringList{"OK"});
        QCOMPARE(dialog.header()->title(), QString("Info"));
        QCOMPARE(message(&dialog), QString("Nothing to show"));

        InformDialog two("m", {DialogButton{"first", {}}, DialogButton{"second", {}}});
        QCOMPARE(two.findChildren<MyButton*>().size(), 2);
    }

    void standardDialogTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("buttons");

        const LocaleCustom l;
        QTest::newRow("error") << "error" << l.text("error") << "boom" << QStringList{"retry"};
        QTest::newRow("warning") << "warning" << l.text("warning") << "careful" << QStringList{"retry"};
        QTest::newRow("delete key") << "delete" << l.text("deleteKey?") << l.text("notBeUndone")
                                    << QStringList{l.text("yesDelete"), l.text("noDelete")};
        QTest::newRow("alien key") << "alien" << l.text("warning") << l.text("alienKeyDescr")
                                   << QStringList{l.text("buyKey"), l.text("riskDataButton")};
        QTest::newRow("alien Base64 key") << "alien64" << l.text("warning") << l.text("base64KeyDescr")
                                          << QStringList{l.text("buyKey"), l.text("continue")};
        QTest::newRow("connected key") << "connected" << l.text("warning") << l.text("changeConnectedKeyDescr")
                                       << QStringList{l.text("disconnect"), l.text("notDisconnect")};
    }

    void standardDialogTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QStringList, buttons);
        FakeLinks links;
        FakeConnection connection;
        std::unique_ptr<FormDialog> dialog;
        if (kind == "error" || kind == "warning") {
            dialog = std::make_unique<ErrorDialog>(_locale, text, kind == "warning", true,
                                                   QList<DialogButton>{{"retry", {}}});
        } else if (kind == "delete") {
            dialog = std::make_unique<DeleteKeyDialog>(_locale, [] {});
        } else if (kind.startsWith("alien")) {
            dialog = std::make_unique<AlienKeyDialog>(_locale, &links, kind == "alien64");
        } else {
            dialog = std::make_unique<ChangeConnectedKeyDialog>(_locale, &connection);
        }
        dialog->resize(393, 752);
        dialog->show();
        QCOMPARE(dialog->header()->title(), title);
        QVERIFY(!dialog->header()->closeButton());
        QCOMPARE(message(dialog.get()), text);
        QCOMPARE(labels(dialogButtons(dialog.get())), buttons);
    }

    void frameLayout()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        auto* dialog = new ErrorDialog(_locale, "message", false, true, {{"OK", {}}});
        awaitLater(FormDialog::show(w.navigator, dialog));
        // 393 wide: 20 left and right, so the face is 353 wide; 40 kept above and below.
        QTRY_COMPARE(dialog->face()->width(), 353);
        QCOMPARE(dialog->face()->x(), 20);
        QVERIFY(dialog->face()->y() >= 40);
        QCOMPARE(dialog->header()->height(), 36);
        QCOMPARE(dialog->header()->mapTo(dialog->face(), QPoint(0, 0)), QPoint(3, 3));
        w.window.resize(900, 752);
        QTRY_COMPARE(dialog->face()->width(), 400);
    }

    void bodyScrollsOnlyWhenTooTall_data()
    {
        QTest::addColumn<int>("windowHeight");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("room enough") << 752 << false;
        QTest::newRow("too low") << 250 << true;
    }

    void bodyScrollsOnlyWhenTooTall()
    {
        QFETCH(int, windowHeight);
        QFETCH(bool, scrolls);
        TestWindow w(393, windowHeight);
        QVERIFY(w.showActive());
        const QString longText = QString("A long warning about keys that come from elsewhere. ").repeated(8);
        auto* dialog = new AlienKeyDialog(_locale, nullptr, false);
        auto* label = dialog->findChild<QLabel*>("dialogMessage");
        label->setText(longText);
        awaitLater(FormDialog::show(w.navigator, dialog));
        auto* scroll = dialog->findChild<QScrollArea*>();
        QVERIFY(scroll);
        QTRY_COMPARE(scroll->verticalScrollBar()->isVisible(), scrolls);
        QVERIFY(dialog->face()->geometry().bottom() < windowHeight);
        if (!scrolls) {
            // All of the body shows: its last button lies inside the face.
            MyButton* last = dialogButtons(dialog).last();
            QVERIFY(dialog->face()->rect().contains(last->mapTo(dialog->face(), last->rect().bottomRight())));
        }
    }

    void barrierOpacity_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("grey"); // the white home route seen through the barrier
        QTest::newRow("FormDialog.show: 75 %") << "form" << 64;
        QTest::newRow("showErrorDialog: 80 %") << "error" << 51;
    }

    void barrierOpacity()
    {
        QFETCH(QString, which);
        QFETCH(int, grey);
        TestWindow w;
        QVERIFY(w.showActive());
        QCOMPARE(greyAt(w.window, QPoint(2, 2)), 255);
        if (which == "form") {
            InformDialog::show(w.navigator, "hello");
        } else {
            awaitLater(showErrorDialog(w.navigator, _locale, "bad"));
        }
        QCOMPARE(w.navigator->routeCount(), 2);
        QVERIFY(qAbs(greyAt(w.window, QPoint(2, 2)) - grey) <= 2);
    }

    void barrierClick_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("closes");
        QTest::newRow("showErrorDialog stays") << "error" << false;
        QTest::newRow("AlienKeyDialog yields none") << "alien" << true;
        QTest::newRow("ChangeConnectedKeyDialog yields none") << "connected" << true;
        QTest::newRow("InformDialog closes") << "inform" << true;
    }

    void barrierClick()
    {
        QFETCH(QString, which);
        QFETCH(bool, closes);
        TestWindow w;
        QVERIFY(w.showActive());
        FakeLinks links;
        FakeConnection connection;
        std::shared_ptr<std::optional<std::optional<bool>>> answer;
        std::shared_ptr<bool> errorClosed;
        if (which == "error") {
            errorClosed = awaitLater(showErrorDialog(w.navigator, _locale, "bad"));
        } else if (which == "alien") {
            answer = awaitLater(AlienKeyDialog::show(w.navigator, _locale, &links));
        } else if (which == "connected") {
            answer = awaitLater(ChangeConnectedKeyDialog::show(w.navigator, _locale, &connection));
        } else {
            InformDialog::show(w.navigator, "info");
        }
        QCOMPARE(w.navigator->routeCount(), 2);
        w.clickWindowAt(QPoint(5, 5)); // the dimmed area above the dialog
        if (!closes) {
            QTest::qWait(30);
            QCOMPARE(w.navigator->routeCount(), 2);
            QVERIFY(!*errorClosed);
            return;
        }
        QCOMPARE(w.navigator->routeCount(), 1);
        if (answer) {
            QTRY_VERIFY(answer->has_value());
            QVERIFY(!(*answer)->has_value());
        }
        QCOMPARE(connection.disconnects, 0);
    }

    void clickOnTheFaceDoesNotClose()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        FakeLinks links;
        auto answer = awaitLater(AlienKeyDialog::show(w.navigator, _locale, &links));
        auto* dialog = qobject_cast<FormDialog*>(w.navigator->topRoute());
        QVERIFY(dialog);
        w.click(dialog->face(), QPoint(10, dialog->face()->height() - 4));
        QTest::qWait(30);
        QCOMPARE(w.navigator->routeCount(), 2);
        QVERIFY(!answer->has_value());
    }

    void okClosesTheRouteBeneathUnlessItIsHome_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("routesLeft");
        QTest::newRow("error over a pushed page") << "error" << 1 << 1;
        QTest::newRow("error over two pages") << "error" << 2 << 2;
        QTest::newRow("error over the main window") << "error" << 0 << 1;
        QTest::newRow("inform over a pushed page") << "inform" << 1 << 1;
        QTest::newRow("inform over the main window") << "inform" << 0 << 1;
    }

    void okClosesTheRouteBeneathUnlessItIsHome()
    {
        QFETCH(QString, which);
        QFETCH(int, pages);
        QFETCH(int, routesLeft);
        TestWindow w;
        QVERIFY(w.showActive());
        for (int i = 0; i < pages; ++i) {
            w.navigator->push(new QWidget);
        }
        std::shared_ptr<bool> closed;
        if (which == "error") {
            closed = awaitLater(showErrorDialog(w.navigator, _locale, "invalid"));
        } else {
            InformDialog::show(w.navigator, "info");
        }
        const QList<MyButton*> buttons = dialogButtons(w.navigator->topRoute());
        QCOMPARE(labels(buttons), QStringList{"OK"});
        w.click(buttons.first());
        QCOMPARE(w.navigator->routeCount(), routesLeft);
        QVERIFY(w.navigator->isOpen(w.home));
        if (closed) {
            QTRY_VERIFY(*closed);
        }
    }

    void errorDialogWithoutCloseFirstStays()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        int updates = 0;
        auto* block = new ErrorDialog(_locale, "forbidden", true, false, {{"update", [&] { ++updates; }}});
        awaitLater(w.navigator->showDialog(block, {0.7, false, true}));
        w.click(dialogButtons(block).first());
        QCOMPARE(updates, 1);
        QCOMPARE(w.navigator->routeCount(), 2); // nothing closed
    }

    void informButtonsCloseFirstThenRun()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        w.navigator->push(new QWidget);
        int routesWhenRun = -1;
        InformDialog::show(w.navigator, "beta?",
                           {DialogButton{"update", [&] { routesWhenRun = w.navigator->routeCount(); }},
                            DialogButton{"close", {}}});
        w.click(dialogButtons(w.navigator->topRoute()).first());
        QCOMPARE(routesWhenRun, 2); // the dialog was closed before the action ran
        QCOMPARE(w.navigator->routeCount(), 2);

        InformDialog::show(w.navigator, "beta?", {DialogButton{"update", {}}, DialogButton{"close", {}}});
        w.click(dialogButtons(w.navigator->topRoute()).last());
        QCOMPARE(w.navigator->routeCount(), 2); // "close" only closes the notice
    }

    void alienKeyButtons_data()
    {
        QTest::addColumn<bool>("isBase64");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("opensShop");
        QTest::newRow("buy") << false << 0 << false << true;
        QTest::newRow("risk it") << false << 1 << true << false;
        QTest::newRow("Base64, buy") << true << 0 << false << true;
        QTest::newRow("Base64, continue") << true << 1 << true << false;
    }

    void alienKeyButtons()
    {
        QFETCH(bool, isBase64);
        QFETCH(int, button);
        QFETCH(bool, answer);
        QFETCH(bool, opensShop);
        LaunchRecorder launcher;
        TestWindow w;
        QVERIFY(w.showActive());
        FakeLinks links;
        auto result = awaitLater(AlienKeyDialog::show(w.navigator, _locale, &links, isBase64));
        w.click(dialogButtons(w.navigator->topRoute()).at(button));
        QCOMPARE(w.navigator->routeCount(), 1);
        QTRY_VERIFY(result->has_value());
        QVERIFY((*result)->has_value());
        QCOMPARE(***result, answer);
        QCOMPARE(launcher.opened, opensShop ? QList<QUrl>{QUrl(links.link)} : QList<QUrl>{});
    }

    void buyClosesWithFalseEvenWhenTheLinkCannotOpen()
    {
        LaunchRecorder launcher;
        TestWindow w;
        QVERIFY(w.showActive());
        FakeLinks links;
        links.link = "file:///etc/passwd";
        auto result = awaitLater(AlienKeyDialog::show(w.navigator, _locale, &links));
        w.click(dialogButtons(w.navigator->topRoute()).first());
        QTRY_VERIFY(result->has_value());
        QCOMPARE(***result, false);
        QVERIFY(launcher.opened.isEmpty());
    }

    void changeConnectedKeyButtons_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("disconnects");
        QTest::newRow("disconnect") << 0 << true << 1;
        QTest::newRow("keep the connection") << 1 << false << 0;
    }

    void changeConnectedKeyButtons()
    {
        QFETCH(int, button);
        QFETCH(bool, answer);
        QFETCH(int, disconnects);
        TestWindow w;
        QVERIFY(w.showActive());
        FakeConnection connection;
        auto result = awaitLater(ChangeConnectedKeyDialog::show(w.navigator, _locale, &connection));
        w.click(dialogButtons(w.navigator->topRoute()).at(button));
        QCOMPARE(connection.disconnects, disconnects);
        QTRY_VERIFY(result->has_value());
        QCOMPARE(***result, answer);
    }

    void deleteKeyDialog_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("confirmed");
        QTest::newRow("yes, delete") << 0 << 1;
        QTest::newRow("no") << 1 << 0;
    }

    void deleteKeyDialog()
    {
        QFETCH(int, button);
        QFETCH(int, confirmed);
        TestWindow w;
        QVERIFY(w.showActive());
        w.navigator->push(new QWidget); // the key editor
        int confirms = 0;
        int routesAtConfirm = -1;
        auto* dialog = new DeleteKeyDialog(_locale, [&] {
            ++confirms;
            routesAtConfirm = w.navigator->routeCount();
        });
        awaitLater(w.navigator->showDialog(dialog, {0.75, true, true}));
        w.click(dialogButtons(dialog).at(button));
        QCOMPARE(confirms, confirmed);
        QCOMPARE(w.navigator->routeCount(), 2); // the dialog closed, the editor is left to its owner
        if (confirmed) {
            QCOMPARE(routesAtConfirm, 2); // closed before the confirmation ran
        }
    }

    void headerCloseButtonCloses()
    {
        TestWindow w;
        QVERIFY(w.showActive());
        auto* dialog = new FormDialog("masking(sni)", std::nullopt, new DialogContent(QString("text"), nullptr, {}), true, true);
        auto result = awaitLater(FormDialog::show(w.navigator, dialog));
        QVERIFY(dialog->header()->closeButton());
        QTRY_VERIFY(dialog->header()->closeButton()->isVisible());
        w.click(dialog->header()->closeButton());
        QTRY_VERIFY(result->has_value());
        QVERIFY(!(*result)->has_value());
        QCOMPARE(w.navigator->routeCount(), 1);
    }

    void urlLauncher_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://t.me/korva_bot" << true;
        QTest::newRow("http") << "http://korva.example/" << true;
        QTest::newRow("telegram") << "tg://resolve?domain=korva" << true;
        QTest::newRow("mail") << "mailto:support@korva.example" << true;
        QTest::newRow("blank around") << "  https://korva.example/faq  " << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no scheme") << "korva.example/faq" << false;
        QTest::newRow("not a URI") << "https://exa mple.com/%zz" << false;
        QTest::newRow("local file") << "file:///C:/Windows/System32/calc.exe" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
    }

    void urlLauncher()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        LaunchRecorder launcher;
        QCOMPARE(UrlLauncher::open(link), opened);
        QCOMPARE(launcher.opened.size(), opened ? 1 : 0);
        if (opened) {
            QCOMPARE(launcher.opened.first(), QUrl(link.trimmed()));
        }
    }

    void withoutANavigatorNothingOpens()
    {
        QWidget lonely;
        FakeLinks links;
        auto result = awaitLater(AlienKeyDialog::show(&lonely, _locale, &links));
        QTRY_VERIFY(result->has_value());
        QVERIFY(!(*result)->has_value());
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
