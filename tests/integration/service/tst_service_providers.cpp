#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "app_config.h"
#include "app_version_provider.h"
#include "channel_capture.h"
#include "links_provider.h"
#include "preferences.h"
#include "run_task.h"
#include "service_standin.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const QString linksPath = QStringLiteral("/api/app_links");
const QString checkPath = QStringLiteral("/api/app_version/check");

// A version record that passes every type rule; CHANGES replace or (with null) add members.
ordered_json record(const ordered_json& changes = ordered_json::object())
{
    ordered_json value = {{"version", "1.4.22"},      {"os", "windows"},
                          {"download_urls", {"https://dl.example/korva.exe"}},
                          {"is_stable", true},        {"has_beta", false},
                          {"is_beta", false},         {"is_forbidden", false},
                          {"is_undesired", false},    {"is_deprecated", false},
                          {"user_message", nullptr}};
    for (const auto& [key, change] : changes.items()) {
        value[key] = change;
    }
    return value;
}

ordered_json withoutMember(ordered_json value, const char* member)
{
    value.erase(member);
    return value;
}

ordered_json check(const ordered_json& current, const ordered_json& offered,
                   const ordered_json& old = nullptr)
{
    return {{"current_version", current}, {"new_version", offered}, {"old_version", old}};
}

QStringList linkValues(const LinksProvider& provider)
{
    const LinkDefaults& l = provider.links();
    return {l.botLink,   l.email,         l.supportLink, l.siteLink, l.loginLk,
            l.tgkLink,   l.privacyPolicy, l.conditions,  l.faqLink,  l.buyLink};
}

QStringList defaultLinkValues()
{
    const LinkDefaults& l = AppConfig::deployment().linkDefaults;
    return {l.botLink,   l.email,         l.supportLink, l.siteLink, l.loginLk,
            l.tgkLink,   l.privacyPolicy, l.conditions,  l.faqLink,  l.buyLink};
}

const char* const linkKeys[] = {"bot_link", "email", "support_link", "site_link", "login_lk",
                                "tgk_link", "privacy_policy", "conditions", "faq_link", "buy_link"};

ordered_json allLinks(const QString& prefix)
{
    ordered_json body = ordered_json::object();
    for (const char* key : linkKeys) {
        body[key] = (prefix + key).toStdString();
    }
    return body;
}

bool anyStartsWith(const QStringList& lines, const QString& prefix)
{
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

// Long periods: the tests run every fetch and check themselves.
const LinksProvider::Timing linksTiming{1h, 2s};

AppVersionProvider::Settings versionSettings()
{
    return {QStringLiteral("1.4.22"), 1h, 2s};
}

}  // namespace

Q_DECLARE_METATYPE(StandinAnswer)

class TestServiceProviders : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServiceStandin> _admin;

    // A provider whose first fetch or check (started at creation) has ended.
    template <typename Provider, typename Config>
    std::unique_ptr<Provider> created(Config config)
    {
        auto provider = std::make_unique<Provider>(config);
        QSignalSpy spy(provider.get(), &Provider::changed);
        if (!spy.wait(5000)) {
            return nullptr;
        }
        QTest::qWait(20);  // a notification from reading the beta choice may follow
        return provider;
    }

    static void storeSetting(const QString& key, const QString& value)
    {
        auto* store = runTask(Preferences::getInstance());
        runTask(store->setString(key, value));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
    }

    void init()
    {
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
        _admin = std::make_unique<ServiceStandin>(QHostAddress(QStringLiteral("127.0.0.5")));
        QVERIFY(_admin->start());
        const auto result =
            installStandinDeployment({{"adminApiBaseUrl", _admin->url("/api").toStdString()}});
        QVERIFY2(result.config, qPrintable(result.error));
    }

    void cleanup() { _admin.reset(); }

    // Service links

    void linksRequestForm()
    {
        _admin->setAnswer("GET", linksPath, StandinAnswer::json(200, allLinks("x-")));
        auto provider = created<LinksProvider>(linksTiming);
        QVERIFY(provider);
        const auto requests = _admin->requests(linksPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("GET"));
        QCOMPARE(requests.first().header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests.first().header("X-App-Secret"), AppConfig::deployment().adminApiSecret.toUtf8());
    }

    void linksFetch_data()
    {
        QTest::addColumn<StandinAnswer>("answer");
        QTest::addColumn<QStringList>("expected");  // empty: the defaults
        QTest::addColumn<QString>("diag");          // a line that must be there

        QStringList fetched;
        for (const char* key : linkKeys) {
            fetched.append(QStringLiteral("x-") + key);
        }
        QStringList onlyFaq = defaultLinkValues();
        onlyFaq[8] = "https://faq.example/new";

        QTest::newRow("all ten") << StandinAnswer::json(200, allLinks("x-")) << fetched
                                 << "Links updated successfully from API";
        QTest::newRow("only faq_link") << StandinAnswer::json(200, {{"faq_link", "https://faq.example/new"}})
                                       << onlyFaq << "Links updated successfully from API";
        QTest::newRow("null members take their default")
            << StandinAnswer::json(200, {{"faq_link", "https://faq.example/new"}, {"bot_link", nullptr}})
            << onlyFaq << "Links updated successfully from API";
        QTest::newRow("tgk_link is a number") << StandinAnswer::json(200, {{"bot_link", "b"}, {"tgk_link", 5}})
                                              << QStringList() << "ERROR: Links._getLinks: ";
        QTest::newRow("401") << StandinAnswer::json(401, allLinks("y-")) << QStringList()
                             << "ERROR: Links._getLinks: ";
        QTest::newRow("500") << StandinAnswer::text(500, "down") << QStringList()
                             << "ERROR: Links._getLinks: ";
        QTest::newRow("204 without body") << StandinAnswer::text(204, {}, {}) << QStringList()
                                          << "Failed to fetch links: status 204";
        QTest::newRow("202 with links") << StandinAnswer::json(202, allLinks("y-")) << QStringList()
                                        << "Failed to fetch links: status 202";
        QTest::newRow("200 without body") << StandinAnswer::text(200, {}, {}) << QStringList()
                                          << "Failed to fetch links: status 200";
        QTest::newRow("200 with JSON null") << StandinAnswer::json(200, nullptr) << QStringList()
                                            << "Failed to fetch links: status 200";
        QTest::newRow("200 with an array") << StandinAnswer::json(200, {1, 2}) << QStringList()
                                           << "ERROR: Links._getLinks: ";
        QTest::newRow("200 with plain text") << StandinAnswer::text(200, "hello") << QStringList()
                                             << "ERROR: Links._getLinks: ";
    }

    void linksFetch()
    {
        QFETCH(StandinAnswer, answer);
        QFETCH(QStringList, expected);
        QFETCH(QString, diag);
        // An earlier fetch succeeded: a failure must not keep its links.
        _admin->setAnswer("GET", linksPath, StandinAnswer::json(200, allLinks("earlier-")));
        auto provider = created<LinksProvider>(linksTiming);
        QVERIFY(provider);
        QCOMPARE(provider->faqLink(), QStringLiteral("earlier-faq_link"));

        _admin->setAnswer("GET", linksPath, answer);
        QSignalSpy changed(provider.get(), &LinksProvider::changed);
        ChannelCapture capture;
        runTask(provider->_getLinks());

        QCOMPARE(changed.size(), 1);  // one notification per fetch
        QCOMPARE(linkValues(*provider), expected.isEmpty() ? defaultLinkValues() : expected);
        QVERIFY2(anyStartsWith(capture.diag(), diag), qPrintable(capture.diag().join('\n')));
        QCOMPARE(capture.diag().first(), QStringLiteral("Fetching links from API..."));
        const bool reset = expected.isEmpty();
        QCOMPARE(capture.diag().contains("Links reset to default values"), reset);
        QVERIFY(!capture.everything().contains(AppConfig::deployment().adminApiSecret));
    }

    void linksWithoutAdminApi()
    {
        _admin->stop();
        ChannelCapture capture;
        auto provider = created<LinksProvider>(linksTiming);
        QVERIFY(provider);
        QCOMPARE(linkValues(*provider), defaultLinkValues());
        QVERIFY(anyStartsWith(capture.diag(), "ERROR: Links._getLinks: "));
    }

    void linksDefaultsUntilFirstFetchThenPeriodic()
    {
        _admin->setAnswer("GET", linksPath, StandinAnswer::json(200, allLinks("x-"), 200ms));
        LinksProvider provider(LinksProvider::Timing{300ms, 2s});
        QCOMPARE(linkValues(provider), defaultLinkValues());
        QTRY_COMPARE(provider.faqLink(), QStringLiteral("x-faq_link"));
        QTRY_VERIFY_WITH_TIMEOUT(_admin->requests(linksPath).size() >= 3, 3000);
    }

    // Version check

    void checkRequestForm_data()
    {
        QTest::addColumn<QString>("storedLocale");  // empty: nothing stored
        QTest::addColumn<QString>("lang");
        QTest::newRow("English") << "English" << "en";
        QTest::newRow("Russian") << "Русский" << "ru";
        QTest::newRow("nothing stored") << "" << "ru";
        QTest::newRow("unknown name") << "english" << "ru";
    }

    void checkRequestForm()
    {
        QFETCH(QString, storedLocale);
        QFETCH(QString, lang);
        if (!storedLocale.isEmpty()) {
            storeSetting(Preferences::keyLocale, storedLocale);
        }
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(nullptr, nullptr)));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);

        const auto requests = _admin->requests(checkPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("POST"));
        QCOMPARE(requests.first().header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests.first().header("X-App-Secret"), AppConfig::deployment().adminApiSecret.toUtf8());
        QCOMPARE(QString::fromUtf8(requests.first().body),
                 QStringLiteral("{\"os\":\"windows\",\"version\":\"1.4.22\",\"lang\":\"%1\"}").arg(lang));
    }

    void builtInVersionIsSent()
    {
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(nullptr, nullptr)));
        auto provider = created<AppVersionProvider>(AppVersionProvider::Settings{{}, 1h, 2s});
        QVERIFY(provider);
        QVERIFY(!AppVersionProvider::builtInVersion().isEmpty());
        QCOMPARE(provider->clientVersion(), AppVersionProvider::builtInVersion());
        const auto body = ordered_json::parse(_admin->requests(checkPath).first().body.toStdString());
        QCOMPARE(QString::fromStdString(body["version"].get<std::string>()),
                 AppVersionProvider::builtInVersion());
    }

    void decisions_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("beta");
        QTest::addColumn<bool>("banner");
        QTest::addColumn<bool>("betaNotice");
        QTest::addColumn<bool>("forbidden");
        QTest::addColumn<bool>("reverse");

        const auto row = [](const char* name, const ordered_json& answer, bool beta, bool banner,
                            bool notice, bool forbidden, bool reverse) {
            QTest::newRow(name) << QByteArray::fromStdString(answer.dump()) << beta << banner
                                << notice << forbidden << reverse;
        };
        const ordered_json betaOffer = record({{"is_stable", false}, {"is_beta", true}});
        const ordered_json hasBeta = record({{"has_beta", true}});

        row("stable offer", check(record(), record()), false, true, false, false, false);
        row("no offered version", check(record(), nullptr), true, false, false, false, false);
        row("no current version", check(nullptr, record()), true, false, false, false, false);
        row("stable offer without URLs",
            check(record({{"is_forbidden", true}}), record({{"download_urls", ordered_json::array()}})),
            false, false, false, false, false);
        row("beta offer, channel off", check(hasBeta, betaOffer), false, false, false, false, false);
        row("beta offer, channel on", check(hasBeta, betaOffer), true, true, true, false, false);
        row("beta offer, channel on, no beta for this version", check(record(), betaOffer), true,
            false, false, false, false);
        row("offer both stable and beta", check(record(), record({{"is_beta", true}})), false, true,
            true, false, false);
        row("forbidden with an offer", check(record({{"is_forbidden", true}}), record()), false,
            true, false, true, false);
        row("forbidden with a beta offer only, channel off",
            check(record({{"is_forbidden", true}}), betaOffer), false, false, false, true, false);
        row("forbidden without an offer", check(record({{"is_forbidden", true}}), nullptr), false,
            false, false, false, false);
        row("running a beta with a stable to return to",
            check(record({{"is_beta", true}}), nullptr, record()), false, false, false, false, true);
        row("running a beta, stable without URLs",
            check(record({{"is_beta", true}}), nullptr, record({{"download_urls", ordered_json::array()}})),
            false, false, false, false, false);
        row("not running a beta", check(record(), nullptr, record()), true, false, false, false, false);
        row("current lacks user_message",
            check(withoutMember(record({{"is_beta", true}}), "user_message"), record(), record()),
            false, true, false, false, true);
        row("current lacks is_deprecated",
            check(withoutMember(record({{"is_forbidden", true}}), "is_deprecated"), record(), record()),
            false, false, false, false, false);
    }

    void decisions()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, beta);
        QFETCH(bool, banner);
        QFETCH(bool, betaNotice);
        QFETCH(bool, forbidden);
        QFETCH(bool, reverse);
        if (beta) {
            storeSetting(Preferences::keyIsReceiveBetaVersion, "true");
        }
        _admin->setAnswer("POST", checkPath, StandinAnswer::text(200, answer, "application/json"));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        QCOMPARE(provider->isReceiveBetaVersion(), beta);

        QCOMPARE(provider->hasOptionalUpdate(), banner);
        QCOMPARE(provider->optionalUpdateNeedsBetaNotice(), betaNotice);
        QCOMPARE(provider->isForbiddenVersion(), forbidden);
        QCOMPARE(provider->hasReverseToStable(), reverse);
        QCOMPARE(provider->optionalUpdateUrl(),
                 banner ? QStringLiteral("https://dl.example/korva.exe") : QString());
        QCOMPARE(provider->forbiddenVersionUpdateUrl(),
                 forbidden ? QStringLiteral("https://dl.example/korva.exe") : QString());
        QCOMPARE(provider->reverseToStableUrl(),
                 reverse ? QStringLiteral("https://dl.example/korva.exe") : QString());
    }

    void malformedRecordIsLoggedAndDropped()
    {
        ChannelCapture capture;
        _admin->setAnswer("POST", checkPath,
                          StandinAnswer::json(200, check(withoutMember(record(), "is_deprecated"),
                                                         record(), record())));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        QVERIFY(!provider->currentVersion());
        QVERIFY(provider->newVersion());
        QVERIFY(provider->oldVersion());
        QVERIFY(anyStartsWith(capture.diag(), "ERROR: AppVersion.fromJson: "));
        QVERIFY(capture.diag().join('\n').contains("is_deprecated"));
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<StandinAnswer>("answer");
        QTest::addColumn<bool>("recordsKept");  // else all three none
        QTest::addColumn<QString>("console");   // a line that must be there

        QTest::newRow("403 withdraws every offer") << StandinAnswer::json(403, {{"detail", "no"}})
                                                   << false << "ERROR: checkAppVersion: ";
        QTest::newRow("500") << StandinAnswer::text(500, "down") << false << "ERROR: checkAppVersion: ";
        QTest::newRow("member neither object nor null")
            << StandinAnswer::json(200, {{"current_version", record()}, {"new_version", 5}})
            << false << "ERROR: checkAppVersion: ";
        QTest::newRow("body not an object") << StandinAnswer::json(200, {1}) << false
                                            << "ERROR: checkAppVersion: ";
        QTest::newRow("201 keeps the records") << StandinAnswer::json(201, check(nullptr, nullptr))
                                               << true << "Response.statusCode checkAppVersion: 201";
        QTest::newRow("204 keeps the records") << StandinAnswer::text(204, {}, {}) << true
                                               << "Response.statusCode checkAppVersion: 204";
    }

    void checkOutcomes()
    {
        QFETCH(StandinAnswer, answer);
        QFETCH(bool, recordsKept);
        QFETCH(QString, console);
        _admin->setAnswer("POST", checkPath,
                          StandinAnswer::json(200, check(record({{"is_forbidden", true}}), record(),
                                                         record())));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        QVERIFY(provider->hasOptionalUpdate());
        QVERIFY(provider->isForbiddenVersion());

        _admin->setAnswer("POST", checkPath, answer);
        QSignalSpy changed(provider.get(), &AppVersionProvider::changed);
        ChannelCapture capture;
        runTask(provider->checkAppVersion());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(provider->currentVersion().has_value(), recordsKept);
        QCOMPARE(provider->newVersion().has_value(), recordsKept);
        QCOMPARE(provider->oldVersion().has_value(), recordsKept);
        QCOMPARE(provider->hasOptionalUpdate(), recordsKept);
        QCOMPARE(provider->isForbiddenVersion(), recordsKept);
        QVERIFY2(anyStartsWith(capture.console(), console), qPrintable(capture.console().join('\n')));
        QVERIFY(!capture.everything().contains(AppConfig::deployment().adminApiSecret));
    }

    void answerIsPrinted()
    {
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(nullptr, nullptr)));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        ChannelCapture capture;
        runTask(provider->checkAppVersion());
        QCOMPARE(capture.console(),
                 QStringList({"Response.statusCode checkAppVersion: 200",
                              "Response checkAppVersion: "
                              "{\"current_version\":null,\"new_version\":null,\"old_version\":null}"}));
    }

    void unreachableAdminApi()
    {
        _admin->stop();
        ChannelCapture capture;
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        QVERIFY(!provider->currentVersion());
        QVERIFY(anyStartsWith(capture.console(), "ERROR: checkAppVersion: "));
    }

    void betaChannelChangesBannerWithoutNewCheck()
    {
        _admin->setAnswer("POST", checkPath,
                          StandinAnswer::json(200, check(record({{"has_beta", true}}),
                                                         record({{"is_stable", false}, {"is_beta", true}}))));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        QVERIFY(!provider->hasOptionalUpdate());
        const auto checks = _admin->requests(checkPath).size();

        QSignalSpy changed(provider.get(), &AppVersionProvider::changed);
        provider->changeIsReseiveBetaVersion(true);
        QCOMPARE(changed.size(), 1);
        QVERIFY(provider->hasOptionalUpdate());
        QVERIFY(provider->optionalUpdateNeedsBetaNotice());

        // The same choice again changes nothing and writes nothing.
        Preferences::flush();  // the first choice's write is done
        QFile::remove(Preferences::filePath());
        provider->changeIsReseiveBetaVersion(true);
        QCOMPARE(changed.size(), 1);
        QTest::qWait(50);
        QVERIFY(!QFile::exists(Preferences::filePath()));

        provider->changeIsReseiveBetaVersion(false);
        QCOMPARE(changed.size(), 2);
        QVERIFY(!provider->hasOptionalUpdate());
        QTRY_VERIFY(QFile::exists(Preferences::filePath()));
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::readIsReceiveBetaVersion()), false);
        QCOMPARE(_admin->requests(checkPath).size(), checks);
    }

    void betaChoiceIsStored()
    {
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(nullptr, nullptr)));
        auto provider = created<AppVersionProvider>(versionSettings());
        QVERIFY(provider);
        provider->changeIsReseiveBetaVersion(true);
        QTRY_VERIFY(QFile::exists(Preferences::filePath()));
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::readIsReceiveBetaVersion()), true);
    }

    void disposedProviderIsSilent()
    {
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(record(), record())));
        AppVersionProvider provider(AppVersionProvider::Settings{QStringLiteral("1.4.22"), 200ms, 2s});
        QSignalSpy changed(&provider, &AppVersionProvider::changed);
        QVERIFY(changed.wait(3000));
        provider.dispose();
        const auto checks = _admin->requests(checkPath).size();
        changed.clear();
        runTask(provider.checkAppVersion());
        provider.changeIsReseiveBetaVersion(true);
        QTest::qWait(500);  // more than two periods
        QCOMPARE(changed.size(), 0);
        QCOMPARE(_admin->requests(checkPath).size(), checks + 1);  // only the direct call
    }

    void periodicChecks()
    {
        _admin->setAnswer("POST", checkPath, StandinAnswer::json(200, check(nullptr, nullptr)));
        AppVersionProvider provider(AppVersionProvider::Settings{QStringLiteral("1.4.22"), 200ms, 2s});
        QTRY_VERIFY_WITH_TIMEOUT(_admin->requests(checkPath).size() >= 3, 3000);
    }
};

QTEST_GUILESS_MAIN(TestServiceProviders)
#include "tst_service_providers.moc"
