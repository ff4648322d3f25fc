#include <cerrno>
#include <csignal>

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "channel_capture.h"
#include "log.h"
#include "preferences.h"
#include "run_task.h"

using namespace std::chrono_literals;

namespace {

QString settingsFolder()
{
    return QFileInfo(Preferences::filePath()).absolutePath();
}

// Ways in which the settings file stops taking writes, each as it really happens on disk. The
// tests run as root, for whom a read-only folder is no obstacle.
enum class WriteFailure {
    sizeLimit,       // the file-size limit of a full disk: the write itself fails
    folderInPlace,   // a folder where the file goes: the replace is refused
    fileAsTheFolder, // a file where the folder goes: no temporary file can be made
};

void setFileSizeLimit(rlim_t limit)
{
    rlimit value{};
    getrlimit(RLIMIT_FSIZE, &value);
    value.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &value);
}

bool startFailure(WriteFailure failure)
{
    const QString path = Preferences::filePath();
    switch (failure) {
    case WriteFailure::sizeLimit:
        setFileSizeLimit(64);
        return true;
    case WriteFailure::folderInPlace:
        return QFile::remove(path) && QDir().mkdir(path);
    case WriteFailure::fileAsTheFolder: {
        if (!QDir().rename(settingsFolder(), settingsFolder() + ".moved")) {
            return false;
        }
        QFile file(settingsFolder());
        return file.open(QIODevice::WriteOnly);
    }
    }
    return false;
}

bool endFailure(WriteFailure failure)
{
    switch (failure) {
    case WriteFailure::sizeLimit:
        setFileSizeLimit(RLIM_INFINITY);
        return true;
    case WriteFailure::folderInPlace:
        return QDir().rmdir(Preferences::filePath());
    case WriteFailure::fileAsTheFolder:
        return QFile::remove(settingsFolder()) &&
               QDir().rename(settingsFolder() + ".moved", settingsFolder());
    }
    return false;
}

// Undoes whatever a failed case left in the way.
void clearFailures()
{
    setFileSizeLimit(RLIM_INFINITY);
    const QString folder = settingsFolder();
    if (QFileInfo(Preferences::filePath()).isDir()) {
        QDir().rmdir(Preferences::filePath());
    }
    for (const QString& aside : {folder + ".moved", folder + ".real"}) {
        if (QFileInfo(aside).isDir()) {
            QFile::remove(folder);
            QDir().rename(aside, folder);
        }
    }
}

// How many writes of the settings file have failed.
int failedWrites(const ChannelCapture& capture)
{
    return int(capture.diag().filter("Settings write error").size());
}

// A settings file that another copy of the profile brings, and what the first write of a run
// that found no file writes.
const QByteArray appearedFile =
    QByteArrayLiteral("{\"korva-locale\":\"English\",\"vpn-keys-new\":\"[]\"}");
const QByteArray proxyOnlyFile = QByteArrayLiteral("{\"Connecting-mode\":\"proxy\"}");

using Kinds = QList<Preferences::Notice::Kind>;

Kinds kindsOf(const std::vector<Preferences::Notice>& notices)
{
    Kinds kinds;
    for (const auto& notice : notices) {
        kinds.append(notice.kind);
    }
    return kinds;
}

}  // namespace

Q_DECLARE_METATYPE(WriteFailure)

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

    QTemporaryDir _documents;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        QVERIFY(_documents.isValid());
        Log::resetForTests(_documents.path());
        // Past the file-size limit a write fails instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
    }

    void cleanup() { clearFailures(); }

    void init()
    {
        clearFailures();
        restart();
        QFile::remove(Preferences::filePath());
        QFile::remove(Preferences::damagedFilePath());
        QFile::remove(Preferences::earlierFilePath());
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

        // The damaged content is kept beside, so the keys in it can be recovered, and the
        // user is told where, once.
        QFile kept(Preferences::damagedFilePath());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        const auto notices = Preferences::takeNotices();
        QCOMPARE(kindsOf(notices), Kinds{Preferences::Notice::Kind::damagedKept});
        QCOMPARE(notices[0].path, Preferences::damagedFilePath());
        QVERIFY(Preferences::takeNotices().empty());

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

        // The user is told once; the exit says that the changes are not in the file.
        const auto failure = Preferences::openFailure();
        QVERIFY(failure);
        QCOMPARE(failure->path, Preferences::filePath());
        QVERIFY(!failure->reason.isEmpty());
        const auto notices = Preferences::takeNotices();
        QCOMPARE(kindsOf(notices), Kinds{Preferences::Notice::Kind::openFailed});
        QCOMPARE(notices[0].reason, failure->reason);
        QVERIFY(Preferences::takeNotices().empty());
        QVERIFY(Preferences::openFailure());
        QVERIFY(!Preferences::flush());

        restart();
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    // Each keeps the file out of reach in its own way; the store knows the file is behind and
    // why, tries again after the retry delays and then at every change, says so once in the
    // support log and once to the user, and writes everything once the file can be written.
    void failedSaveIsRetried_data()
    {
        QTest::addColumn<WriteFailure>("failure");
        QTest::addColumn<QString>("reasonStart");  // what the user and the log are told
        QTest::newRow("file-size limit (full disk)")
            << WriteFailure::sizeLimit << qt_error_string(EFBIG);
        QTest::newRow("folder in the file's place (replace refused)")
            << WriteFailure::folderInPlace << "Filename refers to a directory";
        QTest::newRow("file in the folder's place")
            << WriteFailure::fileAsTheFolder << "cannot create the folder";
    }

    void failedSaveIsRetried()
    {
        QFETCH(WriteFailure, failure);
        QFETCH(QString, reasonStart);
        Preferences::setRetryDelaysForTests({20ms, 40ms, 80ms});
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        QVERIFY(Preferences::flush());
        ChannelCapture capture;

        QVERIFY(startFailure(failure));
        const QString tag(200, QLatin1Char('t'));
        runTask(Preferences::writeLastTag(tag));
        QCOMPARE(failedWrites(capture), 1);
        QTRY_VERIFY(Preferences::saveFailure());
        const QString reason = *Preferences::saveFailure();
        QVERIFY2(reason.startsWith(reasonStart), qPrintable(reason));
        QCOMPARE(runTask(Preferences::getInstance())->getString("lastTag"), std::optional(tag));

        // Three timed retries, then none until the next change.
        QTRY_COMPARE(failedWrites(capture), 4);
        QTest::qWait(300);
        QCOMPARE(failedWrites(capture), 4);
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(failedWrites(capture), 5);

        // Once in the support log with the error text, once to the user.
        QTRY_COMPARE(capture.logMessages().filter("could not be saved").size(), 1);
        QVERIFY(capture.logMessages().filter("could not be saved").first().contains(reason));
        const auto notices = Preferences::takeNotices();
        QCOMPARE(kindsOf(notices), Kinds{Preferences::Notice::Kind::saveFailed});
        QVERIFY(!notices[0].reason.isEmpty());
        QVERIFY(Preferences::takeNotices().empty());
        QVERIFY(!Preferences::flush(50ms));

        // Once the file can be written, the flush of the exit tries again and writes it all.
        QVERIFY(endFailure(failure));
        QVERIFY(Preferences::flush(2s));
        QTRY_VERIFY(!Preferences::saveFailure());
        QTRY_COMPARE(capture.logMessages().filter("saved again").size(), 1);
        QVERIFY(Preferences::takeNotices().empty());
        restart();
        QCOMPARE(runTask(Preferences::getInstance())->getString("lastTag"), std::optional(tag));
        QCOMPARE(runTask(Preferences::readConnectMode()), ConnectMode::proxy);
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    // A timed retry writes the file by itself once it can; a failure that the first retry
    // clears is no news for the user.
    void briefFailureIsNotToldToTheUser()
    {
        Preferences::setRetryDelaysForTests({100ms, 10s});
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        QVERIFY(startFailure(WriteFailure::folderInPlace));
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QTRY_VERIFY(Preferences::saveFailure());
        QVERIFY(endFailure(WriteFailure::folderInPlace));
        QTRY_VERIFY(!Preferences::saveFailure());
        QVERIFY(readRaw().contains("proxy"));
        QVERIFY(Preferences::takeNotices().empty());
    }

    // A parent folder that cannot be examined (a symbolic-link loop here; elsewhere a folder
    // without access or a profile not reachable yet) hides the file: it is not a first start.
    void folderThatCannotBeExamined_data()
    {
        QTest::addColumn<bool>("comesBack");
        QTest::newRow("back before the retries end") << true;
        QTest::newRow("still out of reach") << false;
    }

    void folderThatCannotBeExamined()
    {
        QFETCH(bool, comesBack);
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        const QByteArray before = readRaw();
        restart();

        const QString folder = settingsFolder();
        QVERIFY(QDir().rename(folder, folder + ".real"));
        QVERIFY(QFile::link(folder, folder));
        const auto restore = [folder] {
            return QFile::remove(folder) && QDir().rename(folder + ".real", folder);
        };
        int attempts = 0;
        Preferences::setOpenRetryForTests(3, 10ms);
        Preferences::setOpenHookForTests([&] {
            if (++attempts == 2 && comesBack) {
                restore();
            }
            return true;
        });

        auto* store = runTask(Preferences::getInstance());
        if (comesBack) {
            QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
            QVERIFY(!Preferences::openFailure());
            QVERIFY(Preferences::takeNotices().empty());
            return;
        }
        QCOMPARE(attempts, 3);
        QVERIFY(!store->isWritable());
        QVERIFY(Preferences::openFailure());
        QVERIFY(Preferences::openFailure()->reason.startsWith("cannot examine"));
        QCOMPARE(kindsOf(Preferences::takeNotices()), Kinds{Preferences::Notice::Kind::openFailed});

        // The folder comes back; nothing of this run replaces the file.
        QVERIFY(restore());
        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(readRaw(), before);
        restart();
        QCOMPARE(runTask(Preferences::readLocale()), std::optional<QString>("English"));
    }

    // A run that found no file never replaces one that has appeared since: it is kept aside.
    void fileThatAppearsLaterIsKeptAside()
    {
        ChannelCapture capture;
        QCOMPARE(runTask(Preferences::readLocale()), std::nullopt);
        writeRaw(appearedFile);

        runTask(Preferences::writeConnectMode(ConnectMode::proxy));
        QCOMPARE(readRaw(), proxyOnlyFile);
        QFile kept(Preferences::earlierFilePath());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), appearedFile);
        std::vector<Preferences::Notice> notices;
        QVERIFY(QTest::qWaitFor([&] { return !(notices = Preferences::takeNotices()).empty(); }));
        QCOMPARE(kindsOf(notices), Kinds{Preferences::Notice::Kind::earlierKept});
        QCOMPARE(notices[0].path, Preferences::earlierFilePath());
        QCOMPARE(capture.logMessages().filter(Preferences::earlierFilePath()).size(), 1);

        // Only the first write looks: later ones replace the file as usual.
        kept.remove();
        runTask(Preferences::writeLocale(QStringLiteral("English")));
        QVERIFY(!QFile::exists(Preferences::earlierFilePath()));
    }

    // The older damaged copy goes only once the new one is beside it: a move that is refused
    // (a file another program holds, on Windows) leaves both.
    void damagedCopyWhenAMoveIsRefused_data()
    {
        QTest::addColumn<bool>("firstMove");
        QTest::newRow("the damaged file cannot move") << true;
        QTest::newRow("the new copy cannot take the old one's name") << false;
    }

    void damagedCopyWhenAMoveIsRefused()
    {
        QFETCH(bool, firstMove);
        writeRaw("first damage");
        runTask(Preferences::getInstance());
        restart();
        writeRaw("second damage");
        const QString damaged = Preferences::damagedFilePath();
        Preferences::setRenameHookForTests([&](const QString& from, const QString& to) {
            return firstMove ? from != Preferences::filePath() : to != damaged;
        });
        runTask(Preferences::getInstance());

        const auto notices = Preferences::takeNotices();
        QCOMPARE(notices.size(), std::size_t(1));
        if (firstMove) {
            // Left as it is, like a file that cannot be read.
            QCOMPARE(notices[0].kind, Preferences::Notice::Kind::openFailed);
            QCOMPARE(readRaw(), QByteArray("second damage"));
            QFile kept(damaged);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("first damage"));
        } else {
            QCOMPARE(notices[0].kind, Preferences::Notice::Kind::damagedKept);
            QCOMPARE(notices[0].path, damaged + ".new");
            QFile kept(notices[0].path);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("second damage"));
            QFile::remove(notices[0].path);
        }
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
