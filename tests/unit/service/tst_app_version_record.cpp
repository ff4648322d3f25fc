#include <QTest>

#include "app_version_provider.h"

using nlohmann::ordered_json;

namespace {

ordered_json validRecord()
{
    return {{"version", "1.4.22"},   {"os", "windows"},       {"download_urls", {"a", "b"}},
            {"is_stable", true},     {"has_beta", true},      {"is_beta", false},
            {"is_forbidden", true},  {"is_undesired", false}, {"is_deprecated", false},
            {"user_message", "hi"}};
}

}  // namespace

class TestAppVersionRecord : public QObject {
    Q_OBJECT

private slots:
    void validRecordIsKept()
    {
        const AppVersion version = AppVersion::fromJson(validRecord());
        QCOMPARE(version.downloadUrls, QStringList({"a", "b"}));
        QCOMPARE(version.isStable, true);
        QCOMPARE(version.hasBeta, true);
        QCOMPARE(version.isBeta, false);
        QCOMPARE(version.isForbidden, true);
        QVERIFY(version.hasUrls());
    }

    void memberRules_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QByteArray>("value");  // JSON text; empty: the member is removed
        QTest::addColumn<bool>("accepted");

        const char* required[] = {"version", "os", "download_urls", "is_stable", "has_beta",
                                  "is_beta", "is_forbidden", "is_undesired", "is_deprecated"};
        for (const char* member : required) {
            QTest::addRow("%s missing", member) << member << QByteArray() << false;
            QTest::addRow("%s null", member) << member << QByteArray("null") << false;
        }
        QTest::newRow("version as a number") << "version" << QByteArray("1") << false;
        QTest::newRow("os as a list") << "os" << QByteArray("[\"windows\"]") << false;
        QTest::newRow("download_urls as a string") << "download_urls" << QByteArray("\"a\"") << false;
        QTest::newRow("download_urls holding a number") << "download_urls" << QByteArray("[\"a\",1]") << false;
        QTest::newRow("download_urls empty") << "download_urls" << QByteArray("[]") << true;
        QTest::newRow("is_stable as a string") << "is_stable" << QByteArray("\"true\"") << false;
        QTest::newRow("is_beta as a number") << "is_beta" << QByteArray("1") << false;
        QTest::newRow("is_deprecated as a string") << "is_deprecated" << QByteArray("\"no\"") << false;
        QTest::newRow("user_message missing") << "user_message" << QByteArray() << true;
        QTest::newRow("user_message null") << "user_message" << QByteArray("null") << true;
        QTest::newRow("user_message as a number") << "user_message" << QByteArray("3") << false;
        QTest::newRow("unknown member") << "extra" << QByteArray("{\"a\":1}") << true;
    }

    void memberRules()
    {
        QFETCH(QString, member);
        QFETCH(QByteArray, value);
        QFETCH(bool, accepted);

        ordered_json json = validRecord();
        if (value.isEmpty()) {
            json.erase(member.toStdString());
        } else {
            json[member.toStdString()] = ordered_json::parse(value.toStdString());
        }
        try {
            AppVersion::fromJson(json);
            QVERIFY2(accepted, "the record was accepted");
        } catch (const std::invalid_argument& error) {
            QVERIFY2(!accepted, error.what());
            // The message names the member at fault.
            QVERIFY2(QString::fromUtf8(error.what()).contains(member), error.what());
        }
    }

    void notAnObject()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, AppVersion::fromJson(ordered_json::array()));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, AppVersion::fromJson(nullptr));
    }
};

QTEST_GUILESS_MAIN(TestAppVersionRecord)
#include "tst_app_version_record.moc"
