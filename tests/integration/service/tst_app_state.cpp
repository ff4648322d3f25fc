#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_config.h"
#include "app_state.h"
#include "channel_capture.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "service_standin.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const QString sniPath = QStringLiteral("/api/get_allowed_sni/");
const ApiLimits fastLimits{200ms, 300ms, 300ms, 500ms};

class FakeTabs : public TabController {
public:
    int index() const override { return _index; }
    void animateTo(int index) override { _index = index; }

private:
    int _index = 0;
};

}  // namespace

Q_DECLARE_METATYPE(StandinAnswer)

class TestAppState : public QObject {
    Q_OBJECT

private:
    std::array<std::unique_ptr<ServiceStandin>, 3> _mirrors;
    QTemporaryDir _documents;
    QStringList _repairCalls;

    LegacyRepair recordingRepair()
    {
        return {[this] { _repairCalls.append("DeleteAutorun"); },
                [this] { _repairCalls.append("CleanProxy"); }};
    }

    std::unique_ptr<AppState> makeState()
    {
        return std::make_unique<AppState>(recordingRepair(), fastLimits);
    }

    static std::optional<QString> storedText(const QString& key)
    {
        return runTask(Preferences::getInstance())->getString(key);
    }

    // Waits until the SNI fetch started by the constructor has ended, answer processed.
    static void waitForSniFetch(QSignalSpy& fetched)
    {
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetched.size(), 1);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        QVERIFY(_documents.isValid());
    }

    void init()
    {
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        Log::resetForTests(_documents.path());
        _repairCalls.clear();
        ordered_json urls = ordered_json::array();
        for (int i = 0; i < 3; ++i) {
            _mirrors[size_t(i)] = std::make_unique<ServiceStandin>(
                QHostAddress(QStringLiteral("127.0.0.%1").arg(6 + i)));
            QVERIFY(_mirrors[size_t(i)]->start());
            urls.push_back(_mirrors[size_t(i)]->url("/api/").toStdString());
        }
        const auto result = installStandinDeployment({{"apiBaseUrls", urls}});
        QVERIFY2(result.config, qPrintable(result.error));
    }

    void cleanup()
    {
        for (auto& mirror : _mirrors) {
            mirror.reset();
        }
    }

    void sniAnswerKeepsStringsAndStoresThem()
    {
        _mirrors[0]->setAnswer("POST", sniPath, StandinAnswer::json(200, {{"snis", {"a.example", 5, "b.example"}}}));
        auto state = makeState();
        QSignalSpy changed(state.get(), &AppState::changed);
        QVERIFY(changed.wait(3000));
        QCOMPARE(state->snis(), QStringList({"a.example", "b.example"}));
        QTRY_COMPARE(storedText("snis"), std::optional<QString>("[\"a.example\",\"b.example\"]"));
    }

    void sniFallsBackToStoredList_data()
    {
        QTest::addColumn<StandinAnswer>("answer");
        QTest::addColumn<bool>("stored");     // a list is stored before
        QTest::addColumn<bool>("notified");
        QTest::addColumn<QString>("logLine");  // expected in the log file; empty: none

        QTest::newRow("empty answer, stored list")
            << StandinAnswer::json(200, {{"snis", ordered_json::array()}}) << true << true << "";
        QTest::newRow("empty answer, first run")
            << StandinAnswer::json(200, {{"snis", ordered_json::array()}}) << false << true << "";
        QTest::newRow("only non-strings") << StandinAnswer::json(200, {{"snis", {1, nullptr}}}) << true
                                          << true << "";
        QTest::newRow("503") << StandinAnswer::json(503, {{"snis", {"x.example"}}}) << true << false << "";
        QTest::newRow("no snis member") << StandinAnswer::json(200, {{"other", 1}}) << true << false
                                        << "Error parse SNIs: ";
        QTest::newRow("snis not a list") << StandinAnswer::json(200, {{"snis", "x.example"}}) << true
                                         << false << "Error parse SNIs: ";
    }

    void sniFallsBackToStoredList()
    {
        QFETCH(StandinAnswer, answer);
        QFETCH(bool, stored);
        QFETCH(bool, notified);
        QFETCH(QString, logLine);
        const QStringList storedList = stored ? QStringList{"s1.example", "s2.example"} : QStringList();
        if (stored) {
            runTask(Preferences::writeSnis(storedList));
        }
        const auto before = storedText("snis");
        _mirrors[0]->setAnswer("POST", sniPath, answer);

        ChannelCapture capture;
        auto state = makeState();
        QSignalSpy changed(state.get(), &AppState::changed);
        QSignalSpy fetched(state.get(), &AppState::snisFetched);
        waitForSniFetch(fetched);
        QCOMPARE(_mirrors[0]->requests(sniPath).size(), 1);
        QCOMPARE(changed.size(), notified ? 1 : 0);
        if (logLine.isEmpty()) {
            QCOMPARE(state->snis(), storedList);
            QCOMPARE(capture.logMessages(), QStringList());
        } else {
            QCOMPARE(state->snis(), QStringList());  // nothing appended before the error
            QCOMPARE(capture.logMessages().size(), 1);
            QVERIFY(capture.logMessages().first().startsWith(logLine));
        }
        QCOMPARE(storedText("snis"), before);  // the stored list is never replaced here
    }

    // The object goes while its SNI fetch waits for a settings file that takes a moment to
    // open: when the fetch resumes, nothing of the object may be written. It lives in memory
    // that the test reads after it is gone, so a late write shows.
    void destroyedWhileTheStoreOpens()
    {
        runTask(Preferences::writeSnis({"x.example"}));
        Preferences::resetForTests();
        int attempts = 0;
        Preferences::setOpenRetryForTests(3, 50ms);
        Preferences::setOpenHookForTests([&] { return ++attempts >= 3; });

        alignas(AppState) std::array<std::byte, sizeof(AppState)> memory{};
        auto* state = new (memory.data()) AppState(recordingRepair(), fastLimits);
        QTest::qWait(20);
        QCOMPARE(attempts, 1);  // the fetch waits for the store now
        state->~AppState();
        std::fill(memory.begin(), memory.end(), std::byte{0});

        QTRY_COMPARE(attempts, 3);
        QTest::qWait(100);
        QVERIFY(std::all_of(memory.begin(), memory.end(), [](std::byte b) { return b == std::byte{0}; }));
    }

    void sniWithoutService()
    {
        runTask(Preferences::writeSnis({"s1.example"}));
        for (auto& mirror : _mirrors) {
            mirror->stop();
        }
        auto state = makeState();
        QSignalSpy fetched(state.get(), &AppState::snisFetched);
        waitForSniFetch(fetched);
        QCOMPARE(state->api().mirrorIndex(), 3);
        QCOMPARE(state->snis(), QStringList({"s1.example"}));
    }

    void storedLanguage_data()
    {
        QTest::addColumn<QString>("stored");  // empty: nothing stored
        QTest::addColumn<QString>("active");
        QTest::addColumn<bool>("notified");
        QTest::newRow("English") << "English" << "English" << true;
        QTest::newRow("Russian") << "Русский" << "Русский" << true;
        QTest::newRow("unknown name") << "Deutsch" << "Русский" << true;
        QTest::newRow("nothing stored") << "" << "Русский" << false;
    }

    void storedLanguage()
    {
        QFETCH(QString, stored);
        QFETCH(QString, active);
        QFETCH(bool, notified);
        if (!stored.isEmpty()) {
            runTask(Preferences::writeLocale(stored));
        }
        for (auto& mirror : _mirrors) {
            mirror->stop();  // the SNI fetch then ends without a notification
        }
        auto state = makeState();
        QSignalSpy changed(state.get(), &AppState::changed);
        QSignalSpy fetched(state.get(), &AppState::snisFetched);
        waitForSniFetch(fetched);  // the language is read before the fetch sends its request
        QCOMPARE(state->api().mirrorIndex(), 3);
        QCOMPARE(state->locale().currentLocale()->displayName(), active);
        QCOMPARE(changed.size(), notified ? 1 : 0);
        // The stored value stays until the user picks a language.
        QCOMPARE(storedText("korva-locale"), stored.isEmpty() ? std::nullopt : std::optional(stored));
    }

    void changeLocaleStoresAndNotifies()
    {
        auto state = makeState();
        QSignalSpy changed(state.get(), &AppState::changed);
        state->changeLocale(state->locale().english());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(state->locale().currentLocale(), state->locale().english());
        QTRY_COMPARE(storedText("korva-locale"), std::optional<QString>("English"));
    }

    void changeTab()
    {
        auto state = makeState();
        QVERIFY_THROWS_EXCEPTION(std::logic_error, state->changeTab(1));
        FakeTabs tabs;
        state->setTabController(&tabs);
        QSignalSpy changed(state.get(), &AppState::changed);
        state->changeTab(2);
        QCOMPARE(tabs.index(), 2);
        QCOMPARE(changed.size(), 1);
    }

    void repairRunsBothCallsInOrder()
    {
        auto state = makeState();
        QCOMPARE(_repairCalls, QStringList());  // started, not run inside the constructor
        QTRY_COMPARE(_repairCalls, QStringList({"DeleteAutorun", "CleanProxy"}));
    }

    void repairFailuresStayInside()
    {
        ChannelCapture capture;
        bool cleaned = false;
        LegacyRepair failing{[] { throw std::runtime_error("library missing"); },
                             [&cleaned] { cleaned = true; }};
        AppState state(failing, fastLimits);
        QTRY_VERIFY(cleaned);
        QVERIFY(!capture.everything().contains("library missing"));
    }

    void secretsStayOutOfMessages()
    {
        _mirrors[0]->setAnswer("POST", sniPath, StandinAnswer::json(200, {{"other", 1}}));
        ChannelCapture capture;
        auto state = makeState();
        QSignalSpy fetched(state.get(), &AppState::snisFetched);
        waitForSniFetch(fetched);
        QVERIFY(capture.logMessages().size() == 1);  // the parse error was written
        QVERIFY(!capture.everything().contains(AppConfig::deployment().serviceSecretCode));
    }
};

QTEST_GUILESS_MAIN(TestAppState)
#include "tst_app_state.moc"
