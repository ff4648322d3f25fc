/*
 * Connects the fixture to a five-location key with scripted latencies, then opens each screen and
 * dialog in turn on one window. Each view is saved as two images and checked for accessible names.
 * The render case runs once per language row and switches to English first for the en row. Each
 * view is pushed, saved and then removed with maybePop, so the next one starts from home. The QR
 * screen gets a 1h poll wait so it does not poll again while it is on screen.
 */
#include <grpcpp/grpcpp.h>
#include <QAbstractScrollArea>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "about_tab.h"
#include "change_location_dialog.h"
#include "key_page.h"
#include "qr_adding_key_screen.h"
#include "routes.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "settings_screen.h"
#include "sni_settings.h"
#include "ui_test_support.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Renders every screen and dialog of this folder in both languages, at 100 % and 150 %, into
// PNG files under the build folder (gallery/screens), for people to look at, and checks on each that every
// control a user can reach by keyboard has a name for screen readers.
class TestScreenGallery : public QObject {
    Q_OBJECT

private:
    ScreenFixture _f;
    QDir _out;

    // Lists className:objectName for each descendant that is visible within root, takes Tab focus
    // and has an empty accessible name.
    static QStringList unnamedControls(QWidget* root)
    {
        QStringList unnamed;
        for (QWidget* w : root->findChildren<QWidget*>()) {
            // Scroll areas are containers: a screen reader announces what is inside them.
            if (qobject_cast<QAbstractScrollArea*>(w)) {
                continue;
            }
            // isVisibleTo(root) skips controls hidden inside the route, so they do not fail the
            // check.
            if (w->isVisibleTo(root) && (w->focusPolicy() & Qt::TabFocus) && w->accessibleName().isEmpty()) {
                unnamed.append(QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(':') + w->objectName());
            }
        }
        return unnamed;
    }

    void save(TestWindow& window, const QString& name)
    {
        // The short wait lets pending layout and painting finish before the grab.
        QTest::qWait(50);
        const QImage image = window.window.grab().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(_out.filePath(name + QStringLiteral(".png"))));
        // The same window as a 150 % display draws it: text and vector icons at 1.5 x, the
        // pixel art scaled by the assets' own nearest-neighbour rule.
        constexpr qreal ratio = 1.5;
        // For a 393x640 window the image is 590x960 pixels. The device pixel ratio of 1.5 lets
        // render paint at the logical size.
        QImage scaled(window.window.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        scaled.setDevicePixelRatio(ratio);
        scaled.fill(Qt::transparent);
        window.window.render(&scaled);
        QVERIFY(scaled.save(_out.filePath(name + QStringLiteral("_150.png"))));
        // Only the top route is checked for names, not the whole window.
        const QStringList unnamed = unnamedControls(window.navigator->topRoute());
        QVERIFY2(unnamed.isEmpty(), qPrintable(name + QStringLiteral(": ") + unnamed.join(QStringLiteral(", "))));
    }

    VpnKeyNew chooserKey() const
    {
        // Uses the test key's first static as the template for every row, changing its tag, title,
        // location and tags.
        VpnKeyNew key = launchtest::testKey();
        const VlessStaticNew base = key.vlessStatics.first();
        // The tags match those in render's latency scenario; rows with nullopt have no location.
        const QList<std::tuple<QString, QString, std::optional<VlessLocationNew>, QStringList>> rows = {
            {"o", "Оптимальный", std::nullopt, {}},
            {"de", "Germany 1", VlessLocationNew::germany, {"YouTube", "Instagram"}},
            {"fi", "Finland", VlessLocationNew::finland,
             {"Gemini", "Roblox", "YouTube", "Instagram", "ChatGPT", "Discord"}},
            {"se", "Sweden", VlessLocationNew::sweden, {}},
            {"x", "Nowhere special", std::nullopt, {}},
        };
        key.vlessStatics.clear();
        for (const auto& [tag, title, location, groups] : rows) {
            VlessStaticNew e = base;
            e.tag = tag;
            e.title = title;
            e.location = location;
            e.tags = groups;
            key.vlessStatics.append(e);
        }
        return key;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_f.setUp(true));
        // The path is relative to the current working directory.
        const QString dir = QDir::current().filePath(QStringLiteral("gallery/screens"));
        QVERIFY(QDir().mkpath(dir));
        _out = QDir(dir);
    }
    void init() { QVERIFY(_f.reset()); }
    void cleanup() { _f.tearDown(); }
    void cleanupTestCase() { _f.tearDownSuite(); }

    void render_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("ru") << QStringLiteral("ru");
        QTest::newRow("en") << QStringLiteral("en");
    }

    void render()
    {
        QFETCH(QString, language);
        AppState& appState = _f.state->appState();
        if (language == QLatin1String("en")) {
            appState.changeLocale(appState.locale().english());
        }
        const QString suffix = QLatin1Char('_') + language;

        // The chooser needs a connection with latencies and a preferred location.
        const ordered_json control = {
            {"steps", {{{"status", {{{"tag", "de"}, {"delay", 84}}, {{"tag", "fi"}, {"delay", 99999999}},
                                    {{"tag", "o"}, {"delay", 40}}}},
                        {"principle", {"o"}}}}}};
        _f.folder->setScenario(QByteArray::fromStdString(ordered_json{{"control", control}}.dump()));
        QVERIFY(_f.connectKey(chooserKey()));
        ConnectionProvider& connection = _f.state->connection();
        // Waits up to 5 s for the gRPC channel before the ping and current-static tasks run to
        // completion through runTask.
        QVERIFY(connection.channel()->WaitForConnected(std::chrono::system_clock::now() + 5s));
        runTask(connection._getPings());
        runTask(connection._getCurrentVlessStatic());

        // Registration succeeds and polls answer 425, so the QR screen stays waiting.
        _f.api->setAnswer("POST", QStringLiteral("/api/new_qr_connect/"), StandinAnswer::json(200, {}));
        _f.api->setAnswer("POST", QStringLiteral("/api/get_qr_connect/"), StandinAnswer::json(425, {}));

        TestWindow window;
        QVERIFY(window.showActive());
        Routes::pushSettings(window.home, *_f.state);
        save(window, QStringLiteral("settings") + suffix);
        window.navigator->maybePop();

        Routes::showSniInfo(window.home, *_f.state);
        save(window, QStringLiteral("sni_info") + suffix);
        window.navigator->maybePop();

        Routes::pushKeyPage(window.home, *_f.state);
        save(window, QStringLiteral("key_page_new") + suffix);
        auto* page = qobject_cast<KeyPageNew*>(window.navigator->topRoute());
        // Invalid text starts validation, and QTRY waits for it to finish before the invalid view
        // is saved.
        page->keyField()->edit()->setText(QStringLiteral("not a key"));
        QTRY_VERIFY(!page->isValidating());
        save(window, QStringLiteral("key_page_invalid") + suffix);
        window.navigator->maybePop();

        // Passing a key opens the page for that key, saved as the edit view.
        Routes::pushKeyPage(window.home, *_f.state, chooserKey());
        save(window, QStringLiteral("key_page_edit") + suffix);
        window.navigator->maybePop();

        Routes::openLocationChooser(window.home, *_f.state);
        QVERIFY(qobject_cast<ChangeLocationDialog*>(window.navigator->topRoute()));
        save(window, QStringLiteral("location_chooser") + suffix);
        auto* chooser = qobject_cast<ChangeLocationDialog*>(window.navigator->topRoute());
        // Sorts, then filters by "fin" to render the searched list.
        window.click(chooser->sortButton());
        chooser->searchBox()->edit()->setText(QStringLiteral("fin"));
        save(window, QStringLiteral("location_chooser_search") + suffix);
        window.navigator->maybePop();

        window.navigator->push(new QrAddingKeyScreen(*_f.state, QrAddingKeyScreen::Options{1h}));
        save(window, QStringLiteral("qr_adding_key") + suffix);
        window.navigator->maybePop();

        // The About tab is rendered at two widths, each in its own window.
        for (const QSize size : {QSize(393, 640), QSize(600, 640)}) {
            TestWindow about(size.width(), size.height());
            about.navigator->push(new AboutTab(*_f.state));
            QVERIFY(about.showActive());
            save(about, QStringLiteral("about_%1").arg(size.width()) + suffix);
        }
        // The QR screen registered exactly once, and this waits for that request so it does not
        // land in the next row.
        QTRY_COMPARE(_f.api->requests(QStringLiteral("/api/new_qr_connect/")).size(), 1);
    }
};

QTEST_MAIN(TestScreenGallery)
#include "tst_screen_gallery.moc"
