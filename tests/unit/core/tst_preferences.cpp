#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include "preferences.h"
#include "run_task.h"

class TestPreferences : public QObject {
    Q_OBJECT

private:
    static void writeRaw(const QByteArray& bytes)
    {
        QFile file(Preferences::filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static QByteArray readRaw()
    {
        QFile file(Preferences::filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A fresh process: the next read opens the file again.
    static void restart() { Preferences::resetForTests(); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
    }

    void init()
    {
        restart();
        QFile::remove(Preferences::filePath());
        QFile::remove(Preferences::damagedFilePath());
    }

    void emptyStoreGivesDefaults()
    {
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::vpn);
        QCOMPARE(runTask(Preferences::readVlessSortType()), VlessSortType::byPing);
        QCOMPARE(runTask(Preferences::readIsReceiveBetaVersion()), false);
        QCOMPARE(runTask(Preferences::readSnis()), QStringList());
        QCOMPARE(runTask(Preferences::readLocale()), std::nullopt);
        auto* store = runTask(Preferences::getInstance());
        QCOMPARE(store->getString(Preferences::keyVpnKeysNew), std::nullopt);
        QCOMPARE(store->getString(Preferences::keyLegacyVpnKeys), std::nullopt);
        QVERIFY(!QFile::exists(Preferences::filePath()));  // reading writes nothing
    }

    void storedTextReads_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("reads");

        QTest::newRow("proxy mode") << "Connecting-mode" << "proxy" << "proxy";
        QTest::newRow("vpn mode") << "Connecting-mode" << "vpn" << "vpn";
        QTest::newRow("mode in other letter case") << "Connecting-mode" << "PROXY" << "vpn";
        QTest::newRow("unknown mode") << "Connecting-mode" << "tun" << "vpn";
        QTest::newRow("alphabetical order") << "Vless-sorting-type" << "byAlphabet" << "byAlphabet";
        QTest::newRow("sort in other letter case") << "Vless-sorting-type" << "byalphabet" << "byPing";
        QTest::newRow("beta on") << "isReceiveBetaVersion" << "true" << "true";
        QTest::newRow("beta in other letter case") << "isReceiveBetaVersion" << "True" << "false";
        QTest::newRow("beta as a number") << "isReceiveBetaVersion" << "1" << "false";
    }

    void storedTextReads()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, reads);

        auto* store = runTask(Preferences::getInstance());
        runTask(store->setString(key, stored));
        restart();

        QString got;
        if (key == Preferences::keyConnectMode) {
            got = connectModeName(runTask(Preferences::readConnectMode()));
        } else if (key == Preferences::keyVlessSortType) {
            got = vlessSortTypeName(runTask(Preferences::readVlessSortType()));
        } else {
            got = runTask(Preferences::readIsReceiveBetaVersion()) ? "true" : "false";
        }
        QCOMPARE(got, reads);
    }

    void writesSurviveRestart()
    {
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        runTask(Preferences::writeVlessSortType(VlessSortType::byAlphabet));
        runTask(Preferences::writeIsReceiveBetaVersion(true));
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        runTask(Preferences::writeSnis({"a.example", "b.example"}));
        runTask(Preferences::writeLastTag(QStringLiteral("de-1")));
        restart();

        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);
        QCOMPARE(runTask(Preferences::readVlessSortType()), VlessSortType::byAlphabet);
        QCOMPARE(runTask(Preferences::readIsReceiveBetaVersion()), true);
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
        QCOMPARE(runTask(Preferences::readSnis()), QStringList({"a.example", "b.example"}));
        auto* store = runTask(Preferences::getInstance());
        QCOMPARE(store->getString("lastTag"), std::optional<QString>("de-1"));
        // Every value is stored as text.
        QCOMPARE(store->getString("snis"), std::optional<QString>(R"(["a.example","b.example"])"));
        QCOMPARE(store->getString("isReceiveBetaVersion"), std::optional<QString>("true"));
    }

    void storedTextLoadsExactly_data()
    {
        QTest::addColumn<QString>("value");
        const QChar bom(0xFEFF);
        QTest::newRow("byte-order mark first") << QString(bom) + "de1.example.net";
        QTest::newRow("two byte-order marks first") << QString(bom) + bom + "x";
        QTest::newRow("only a byte-order mark") << QString(bom);
        QTest::newRow("byte-order mark inside") << "a" + QString(bom) + "b";
        QTest::newRow("outside the basic plane") << QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
        QTest::newRow("NUL inside") << QString("a") + QChar(0) + "b";
    }

    void storedTextLoadsExactly()
    {
        QFETCH(QString, value);
        runTask(runTask(Preferences::getInstance())->setString("lastTag", value));
        restart();
        QCOMPARE(runTask(Preferences::getInstance())->getString("lastTag"), std::optional(value));
        runTask(Preferences::writeSnis({value}));
        restart();
        QCOMPARE(runTask(Preferences::readSnis()), QStringList({value}));
    }

    void readAfterWriteSeesValueBeforeDisk()
    {
        Preferences::setBeforeReplaceHookForTests([] { return false; });
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);
    }

    void snisReading_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("raises");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("empty array") << "[]" << false << QStringList();
        QTest::newRow("two names") << R"(["x.example","y.example"])" << false
                                   << QStringList({"x.example", "y.example"});
        QTest::newRow("not JSON") << "x.example" << true << QStringList();
        QTest::newRow("an object") << R"({"a":"b"})" << true << QStringList();
        QTest::newRow("a number inside") << R"(["x.example",3])" << true << QStringList();
    }

    void snisReading()
    {
        QFETCH(QString, stored);
        QFETCH(bool, raises);
        QFETCH(QStringList, expected);

        auto* store = runTask(Preferences::getInstance());
        runTask(store->setString(Preferences::keySnis, stored));
        if (raises) {
            QVERIFY_THROWS_EXCEPTION(std::exception, runTask(Preferences::readSnis()));
        } else {
            QCOMPARE(runTask(Preferences::readSnis()), expected);
        }
    }

    void damagedFileIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"Connecting-mode\": \"proxy\"");
        QTest::newRow("JSON but not an object") << QByteArray("[1,2]");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
        QTest::newRow("number beyond double")
            << QByteArray(R"({"korva-locale":"English","n":1e400})");
        QTest::newRow("negative number beyond double inside")
            << QByteArray(R"({"korva-locale":"English","n":[{"m":-2e308}]})");
        QTest::newRow("NUL byte inside the document")
            << QByteArray("{\"korva-locale\":\"Eng\0lish\"}", 27);
        QTest::newRow("lone surrogate escape") << QByteArray(R"({"lastTag":"\ud800"})");
        QTest::newRow("invalid UTF-8 in a string") << QByteArray("{\"lastTag\":\"\xC3\x28\"}");
        QTest::newRow("byte-order mark twice")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{\"korva-locale\":\"English\"}");
        // Deeper than any file of ours: refused rather than read at any cost.
        QTest::newRow("nested deeper than 512 levels")
            << QByteArray(R"({"n":)") + QByteArray(512, '[') + QByteArray(512, ']') + "}";
    }

    void damagedFileIsReplaced()
    {
        QFETCH(QByteArray, content);
        writeRaw(content);

        auto* store = runTask(Preferences::getInstance());
        QVERIFY(store);
        QVERIFY(!QFile::exists(Preferences::filePath()));
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::vpn);
        QCOMPARE(Preferences::openFailure().has_value(), false);

        // The damaged content is kept beside, so the keys in it can be recovered.
        QFile kept(Preferences::damagedFilePath());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);

        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        restart();
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);
    }

    // Values this program never writes (numbers, nesting) stay and are written back as they
    // were always printed.
    void otherValuesAreWrittenBack_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("written");

        QTest::newRow("trailing zero") << QByteArray("1.50") << QByteArray("1.5");
        QTest::newRow("whole double") << QByteArray("1e2") << QByteArray("100.0");
        QTest::newRow("largest double, rounded down")
            << QByteArray("1.7976931348623158e308") << QByteArray("1.7976931348623157e+308");
        QTest::newRow("hard to round") << QByteArray("2.2250738585072011e-308")
                                       << QByteArray("2.225073858507201e-308");
        QTest::newRow("underflow") << QByteArray("1e-400") << QByteArray("0.0");
        QTest::newRow("negative underflow") << QByteArray("-1e-400") << QByteArray("-0.0");
        QTest::newRow("beyond 64 bits") << QByteArray("18446744073709551616")
                                        << QByteArray("1.8446744073709552e+19");
        QTest::newRow("largest unsigned") << QByteArray("18446744073709551615")
                                          << QByteArray("18446744073709551615");
        QTest::newRow("nested 512 levels with the file's object")
            << QByteArray(511, '[') + QByteArray(511, ']')
            << QByteArray(511, '[') + QByteArray(511, ']');
        QTest::newRow("nested") << QByteArray(R"([ 1, {"a" : null, "b":"\u00e9"}, true ])")
                                << QByteArray("[1,{\"a\":null,\"b\":\"\xC3\xA9\"},true]");
    }

    void otherValuesAreWrittenBack()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, written);
        writeRaw(R"({"n":)" + stored + R"(,"korva-locale":"English"})");
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(readRaw(), R"({"n":)" + written +
                                R"(,"korva-locale":"English","Connecting-mode":"proxy"})");
        QCOMPARE(runTask(Preferences::getInstance())->getString("n"), std::nullopt);
    }

    // nlohmann skipped a byte-order mark at the start; the file is still read and is written
    // back without it.
    void byteOrderMarkAtTheStart()
    {
        writeRaw("\xEF\xBB\xBF{\"korva-locale\":\"English\"}");
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(readRaw(), QByteArray(R"({"korva-locale":"English","Connecting-mode":"proxy"})"));
    }

    // A NUL byte ended the input for nlohmann: what follows it is not read.
    void zeroBytesAfterTheDocument()
    {
        writeRaw(QByteArray("{\"korva-locale\":\"English\"}\0\0garbage", 35));
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
        QVERIFY(!QFile::exists(Preferences::damagedFilePath()));
    }

    void duplicateNamesKeepTheFirstPlaceAndTheLastValue()
    {
        writeRaw(R"({"lastTag":"a","korva-locale":"English","lastTag":"b"})");
        QCOMPARE(runTask(Preferences::getInstance())->getString("lastTag"),
                 std::optional<QString>("b"));
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(readRaw(),
                 QByteArray(R"({"lastTag":"b","korva-locale":"English","Connecting-mode":"proxy"})"));
    }

    void onlyTheLatestDamagedFileIsKept()
    {
        writeRaw("first damage");
        runTask(Preferences::getInstance());
        restart();
        writeRaw("second damage");
        runTask(Preferences::getInstance());

        QFile kept(Preferences::damagedFilePath());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("second damage"));
        const QStringList beside = QFileInfo(Preferences::filePath())
                                       .dir()
                                       .entryList({"korva_preferences.json*"}, QDir::Files);
        QCOMPARE(beside, QStringList{"korva_preferences.json.damaged"});
    }

    void briefOpenErrorIsRetried()
    {
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        restart();
        int attempts = 0;
        Preferences::setOpenRetryForTests(4, std::chrono::milliseconds(20));
        Preferences::setOpenHookForTests([&] { return ++attempts > 2; });

        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
        QCOMPARE(attempts, 3);
        QVERIFY(!Preferences::openFailure());
        QVERIFY(!QFile::exists(Preferences::damagedFilePath()));
    }

    void persistentOpenErrorLeavesTheFileAlone()
    {
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        const QByteArray before = readRaw();
        restart();
        int attempts = 0;
        Preferences::setOpenRetryForTests(3, std::chrono::milliseconds(20));
        Preferences::setOpenHookForTests([&] {
            ++attempts;
            return false;
        });

        // Readers wait for the same opening; it is tried again before giving up.
        auto* store = runTask(Preferences::getInstance());
        QCOMPARE(attempts, 3);
        QCOMPARE(runTask(Preferences::readLocale()), std::nullopt);
        QVERIFY(!store->isWritable());

        // Nothing of this run replaces what the file holds.
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        runTask(store->setString(Preferences::keyVpnKeysNew, QStringLiteral("[]")));
        QCOMPARE(readRaw(), before);
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);  // in memory
        QVERIFY(!QFile::exists(Preferences::damagedFilePath()));

        // The user is told once.
        const auto failure = Preferences::openFailure();
        QVERIFY(failure);
        QCOMPARE(failure->path, Preferences::filePath());
        QVERIFY(!failure->reason.isEmpty());
        QVERIFY(Preferences::takeOpenFailureNotice());
        QVERIFY(!Preferences::takeOpenFailureNotice());
        QVERIFY(Preferences::openFailure());

        restart();
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    void interruptedSaveKeepsPreviousFile()
    {
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        const QByteArray before = readRaw();
        QVERIFY(before.contains("English"));

        // The process "dies" after the temporary file is written, before it replaces the file.
        Preferences::setBeforeReplaceHookForTests([] { return false; });
        runTask(Preferences::writeLocale(QStringLiteral("Русский")));
        QCOMPARE(readRaw(), before);

        restart();
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    void fileIsOwnerOnly()
    {
        runTask(Preferences::writeLastTag(QStringLiteral("x")));
        const auto permissions = QFileInfo(Preferences::filePath()).permissions();
        QVERIFY(permissions & QFileDevice::ReadOwner);
        QVERIFY(!(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                 QFileDevice::WriteGroup | QFileDevice::WriteOther)));
    }

    void deleteFileLosesEverything()
    {
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        runTask(Preferences::deleteFile());
        runTask(Preferences::deleteFile());  // a missing file is not an error
        restart();
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::vpn);
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
