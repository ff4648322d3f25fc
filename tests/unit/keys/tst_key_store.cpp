/*
 * Tests how the key provider and the preference store put the key list and the settings around it
 * into the settings file. Fixture keys and settings go in through the provider or straight into
 * the file. The file is then compared byte for byte with stored fixture files, or its contents are
 * checked. HeldWriter hooks the writer just before it replaces the settings file, so a test can
 * hold the writer thread mid-write and record the file at each write. Every test starts from a
 * reset store with no settings file, and calls Preferences::flush or resetForTests before reading
 * the file so pending writes are done.
 */
#include <condition_variable>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "log.h"
#include "preferences.h"
#include "run_task.h"
#include "vpn_keys_provider.h"

// The key list and the settings around it in the settings file: byte-identical files, saves
// on the writer thread (coalesced, in order, flushed at the end), reads right after a save.

namespace {

// Builds a reality/tcp endpoint whose link, tag, title, address, uuid, publicKey and shortId all
// carry n. A single-digit n keeps the last group of tag and uuid at twelve characters.
VlessStaticNew endpoint(int n) {
    VlessStaticNew e;
    e.staticLink = QStringLiteral("vless://6f1c2d3e-4b5a-4c7d-8e9f-00000000000%1@srv%1.example.net:443"
                                  "?security=reality&pbk=PK%1&sid=0a%1&type=tcp#Germany %1")
                       .arg(n);
    e.tag = QStringLiteral("2b1f0c4e-8a1d-4c55-b0e2-6d7f9a3c1e2%1").arg(n);
    e.title = QStringLiteral("Germany %1").arg(n);
    e.location = VlessLocationNew::germany;
    e.address = QStringLiteral("srv%1.example.net").arg(n);
    e.port = 443;
    e.uuid = QStringLiteral("6f1c2d3e-4b5a-4c7d-8e9f-00000000000%1").arg(n);
    e.sni = QStringLiteral("www.example.com");
    e.security = QStringLiteral("reality");
    e.publicKey = QStringLiteral("PK%1").arg(n);
    e.shortId = QStringLiteral("0a%1").arg(n);
    e.fingerprint = QStringLiteral("chrome");
    e.type = QStringLiteral("tcp");
    return e;
}

// Three keys that cover the writer's harder cases. Key a has a title full of quotes, backslashes,
// tab, newline, control characters and "</script>", a link with quotes and slashes, and three
// endpoints: one with every optional field set, one with optional fields reset, port 0 and an
// empty alpn, and one with port 65535 and a negative mux. Key b has a single plain endpoint and no
// title. Key c has a title and a link but no endpoints.
QList<VpnKeyNew> fixtureKeys() {
    VpnKeyNew a;
    a.id = QStringLiteral("0b7c1d2e-3f40-4152-8364-75869708a9b0");
    a.title = QString(QChar(0xFEFF)) +
              QString::fromUtf8("Ключ \"A\" \\ tab\t nl\n ctl\x01\x1f del\x7f "
                                "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA </script> \xE2\x80\xA8");
    a.subscriptionLink = QStringLiteral("https://sub.example/s/1?x=\"y\"&z=/");

    VlessStaticNew full = endpoint(1);
    full.type = QStringLiteral("xhttp");
    full.flow = QStringLiteral("xtls-rprx-vision");
    full.xhttpParams = XhttpParams{QStringLiteral("auto"), QStringLiteral("/xh")};
    full.alpn = QStringList{QStringLiteral("h2"), QStringLiteral("http/1.1")};
    full.fragmentParams = FragmentParams{QStringLiteral("tlshello"), QStringLiteral("100-200"),
                                         QStringLiteral("10-20")};
    full.muxConcurrency = 8;
    full.tags = QStringList{QStringLiteral("YouTube"), QStringLiteral("Gemini, Roblox")};
    a.vlessStatics.append(full);

    VlessStaticNew tls = endpoint(2);
    tls.security = QStringLiteral("tls");
    // Leaves publicKey, shortId and location unset, so the fixture holds an endpoint without them.
    tls.publicKey.reset();
    tls.shortId.reset();
    tls.location.reset();
    tls.port = 0;
    tls.type = QStringLiteral("ws");
    tls.wsParams = WsParams{QStringLiteral("/ws?ed=2048"), QStringLiteral("cdn.example")};
    // A present but empty list, as opposed to leaving alpn unset.
    tls.alpn = QStringList{};
    tls.muxConcurrency = 0;
    tls.title = QString::fromUtf8("Tab\there \xE2\x80\xA8 \"q\" \\b\\");
    a.vlessStatics.append(tls);

    VlessStaticNew other = endpoint(3);
    other.location = VlessLocationNew::unitedKingdom;
    other.title = QString::fromUtf8("\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7 London");
    other.sni = QString::fromUtf8("пример.рф");
    other.port = 65535;
    other.muxConcurrency = -1;
    a.vlessStatics.append(other);

    VpnKeyNew b;
    b.id = QStringLiteral("1c8d2e3f-4051-4263-9475-8697a8b9c0d1");
    b.vlessStatics.append(endpoint(4));

    VpnKeyNew c;
    c.id = QStringLiteral("2d9e3f40-5162-4374-a586-97a8b9c0d1e2");
    c.title = QStringLiteral("Empty");
    c.subscriptionLink = QStringLiteral("https://sub.example/s/3");
    return {a, b, c};
}

// The settings written before the keys, in this order.
void writeSettings() {
    // runTask waits for each write, so the settings reach the file in exactly this order, which
    // the byte comparison with the fixture depends on.
    runTask(Preferences::writeConnectMode(ConnectMode::proxy));
    runTask(Preferences::writeVlessSortType(VlessSortType::byAlphabet));
    runTask(Preferences::writeLocale(QString::fromUtf8("Русский")));
    runTask(Preferences::writeSnis(
        {QStringLiteral("a.example"), QString::fromUtf8("б.example"), QStringLiteral("q\"uote")}));
    runTask(Preferences::writeIsReceiveBetaVersion(true));
    // Mixes a leading non-ASCII character, a backslash, a slash and control character 1, so string
    // escaping in the file is exercised.
    runTask(Preferences::writeLastTag(QString(QChar(0xFEFF)) + QStringLiteral("tag\\/") + QChar(1)));
}

// Both durations are hours, far longer than any test runs, so nothing the provider schedules by
// time happens during a test.
const VpnKeysProvider::Timing quiet{std::chrono::hours(1), std::chrono::hours(2)};

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file gives an empty array, which the tests take to mean there was no
    // file yet.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QByteArray& bytes) {
    // Writes around the store, so the next load reads exactly these bytes. qFatal stops the whole
    // run, because no later check would mean anything.
    QFile file(Preferences::filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qFatal("cannot write the settings file");
    }
    file.write(bytes);
}

QByteArray fixture(const char* name) {
    // KORVA_TEST_DATA is a string literal, joined with "/" at compile time.
    return readFile(QStringLiteral(KORVA_TEST_DATA "/") + QLatin1String(name));
}

QString storedText(const VpnKeyNew& key) {
    // Keys are compared by their stored text, so every field that reaches the file takes part.
    return QString::fromStdString(VpnKeyNew::listText({key}));
}

// Holds the writer thread inside its first write (after the temporary file is written, before
// it replaces the settings file) until released, and records the settings file as it is at
// every write.
class HeldWriter {
public:
    // The hook runs on the writer thread. It records the file as it stands, wakes waiters, then
    // blocks until release. Returning true lets the replace go ahead; returning false, as in
    // abandonedSaveKeepsThePreviousFile, keeps the old file.
    HeldWriter() {
        Preferences::setBeforeReplaceHookForTests([this] {
            std::unique_lock lock(_mutex);
            _seen.append(readFile(Preferences::filePath()));
            _changed.notify_all();
            // The predicate guards against spurious wakeups. Once released it passes at once, so
            // later writes are still recorded but no longer held.
            _changed.wait(lock, [this] { return _released; });
            return true;
        });
    }
    ~HeldWriter() {
        // Releases first, so a writer blocked in the hook can finish before the hook is removed.
        release();
        Preferences::setBeforeReplaceHookForTests(nullptr);
    }
    // Waits until the writer is inside write number COUNT.
    bool waitForWrite(int count) {
        std::unique_lock lock(_mutex);
        // Gives up after ten seconds, so a writer that never arrives fails the test instead of
        // hanging it.
        return _changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return _seen.size() >= count; });
    }
    void release() {
        {
            // The flag is set under the mutex before notifying, so the waiting hook cannot miss it
            // between its check and its wait.
            const std::lock_guard lock(_mutex);
            _released = true;
        }
        _changed.notify_all();
    }
    QList<QByteArray> seen() {
        // Returns a copy taken under the lock while the writer may still be appending.
        const std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _released = false;
    QList<QByteArray> _seen;
};

}  // namespace

class TestKeyStore : public QObject {
    Q_OBJECT

private:
    // Holds the log directory for the whole run; it is removed with the test object.
    QTemporaryDir _documents;

private slots:
    void initTestCase() {
        // Test mode points QStandardPaths at test locations, so the settings file used here is not
        // the user's real one.
        QStandardPaths::setTestModeEnabled(true);
        // The writer replaces the file inside this directory, so the directory must exist first.
        QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
        Log::resetForTests(_documents.path());
        // Stops early if the test data is missing, rather than failing every comparison later.
        QVERIFY(!fixture("key_store_fixture.json").isEmpty());
    }

    void init() {
        // Each test starts with a fresh in-memory store and no file, so nothing carries over from
        // the previous test.
        Preferences::resetForTests();
        QFile::remove(Preferences::filePath());
    }

    // The fixture was written by the store before it moved to Boost.JSON and a writer thread:
    // the same keys and settings must still give the same bytes.
    void fileStaysByteIdentical_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("console");  // on: the list is read as a document
        const QByteArray written = fixture("key_store_fixture.json");
        QTest::newRow("written from the records") << QByteArray() << true;
        QTest::newRow("loaded and saved again") << written << true;
        QTest::newRow("loaded straight from the text and saved again") << written << false;
        // The bytes prepended here are the UTF-8 byte-order mark. The expected file is the fixture
        // without it, so the save must drop the mark.
        QTest::newRow("loaded with a byte-order mark and saved again")
            << QByteArray("\xEF\xBB\xBF") + written << true;
    }

    void fileStaysByteIdentical() {
        QFETCH(QByteArray, before);
        QFETCH(bool, console);
        // Rows differ only in whether the korva.console category is on. The scope guard restores
        // the default rules even when a check fails and returns early.
        QLoggingCategory::setFilterRules(console ? QString()
                                                 : QStringLiteral("korva.console=false"));
        const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        if (!console) {
            // Parses the fixture's settings object and takes the key list, which is stored as one
            // string value.
            const auto settings = nlohmann::ordered_json::parse(before.toStdString());
            const auto list = settings[Preferences::keyVpnKeysNew.toStdString()].get<std::string>();
            QVERIFY(VpnKeyNew::listFromText(list));  // the row reads it straight
        }
        const QList<VpnKeyNew> records = fixtureKeys();
        // An empty row builds the file from scratch: settings through Preferences, then keys added
        // one by one. Other rows load the given bytes.
        if (before.isEmpty()) {
            writeSettings();
        } else {
            writeFile(before);
        }
        VpnKeysProvider provider(quiet);
        // QTRY_VERIFY runs the event loop until the provider finishes its load, or until the
        // default timeout.
        QTRY_VERIFY(provider.isLoaded());
        if (before.isEmpty()) {
            for (const VpnKeyNew& key : records) {
                QVERIFY(provider.addKey(key));
            }
        } else {
            // The loaded keys must match the records in order. Titles are compared once more on
            // their own, since key a's title has the hardest characters.
            QCOMPARE(provider.vpnKeys().size(), records.size());
            for (qsizetype i = 0; i < records.size(); ++i) {
                QCOMPARE(storedText(provider.vpnKeys()[i]), storedText(records[i]));
            }
            QCOMPARE(provider.vpnKeys()[0].title, records[0].title);
            provider.changeKey(provider.vpnKeys()[0]);  // a save of the unchanged list
        }
        // Waits for the writer thread, so the file on disk is final before it is read.
        Preferences::flush();
        QCOMPARE(readFile(Preferences::filePath()), fixture("key_store_fixture.json"));
    }

    void handEditedValuesAreWrittenBackAsBefore() {
        // A hand-edited file with a leading byte-order mark, odd spacing, repeated names, numbers
        // beyond 64-bit range and in unusual notations, escapes, and empty containers. Changing
        // one other setting must write all of it back exactly as the expected fixture holds it.
        writeFile("\xEF\xBB\xBF { \"a\" : 1.50, \"b\":[1,2.0,{\"c\":null, \"c\": -0.0}], \"d\":true,"
                  "\"e\":1e2,\"f\":18446744073709551616, \"g\": 0.1, \"h\": 1.7976931348623157e308, "
                  "\"i\": -9223372036854775808,\"j\":\"\\u00e9\\ud83d\\ude00\\/\", \"a\": \"again\", "
                  "\"k\": 5e-324, \"l\": 123456789012345678901234567890, \"m\": "
                  "0.30000000000000004, \"n\": 1E+2, \"o\": 100000000000000000000.0, \"p\": {}, "
                  "\"q\": []}\n");
        // The inner runTask gets the store; the outer one waits for setString to finish its save.
        runTask(runTask(Preferences::getInstance())->setString("lastTag", "x"));
        QCOMPARE(readFile(Preferences::filePath()), fixture("other_values_written.json"));
    }

    // Saves that come while a write is under way are written together after it: the file
    // goes from the first version straight to the last, and every save's task ends.
    void savesDuringAWriteAreCoalesced_data() {
        QTest::addColumn<int>("changes");
        QTest::newRow("one change while writing") << 1;
        QTest::newRow("fifty changes while writing") << 50;
    }

    void savesDuringAWriteAreCoalesced() {
        QFETCH(int, changes);
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        QList<VpnKeyNew> records = fixtureKeys();
        // Made before the first save, so its hook catches that write.
        HeldWriter writer;
        QVERIFY(provider.addKey(records[0]));
        // The writer is now held inside the first write, with the file not yet replaced.
        QVERIFY(writer.waitForWrite(1));
        VpnKeyNew renamed = records[0];
        // Each change saves while the writer is held. Whatever their number, they must all merge
        // into the single write after it.
        for (int i = 1; i <= changes; ++i) {
            renamed.title = QStringLiteral("Title %1").arg(i);
            provider.changeKey(renamed);
        }
        auto* store = runTask(Preferences::getInstance());
        // The store already returns the last title in memory, before any of these saves has
        // reached the file.
        QVERIFY(store->getString(Preferences::keyVpnKeysNew)->contains(renamed.title));
        writer.release();
        Preferences::flush();

        const QList<QByteArray> seen = writer.seen();
        // Exactly two writes: the held one, and one for all the changes together.
        QCOMPARE(seen.size(), 2);
        QVERIFY(seen[0].isEmpty());  // no file before the first write
        QVERIFY(seen[1].contains(records[0].id.toUtf8()));  // the first version
        // The first write predates every rename.
        QVERIFY(!seen[1].contains("Title "));
        // Dropping the in-memory store makes the next read load from disk, which proves that the
        // last title was written.
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::getInstance())->getString(Preferences::keyVpnKeysNew),
                 std::optional(QString::fromStdString(VpnKeyNew::listText({renamed}))));
    }

    // A read right after a save sees the new list, also while the writer has not made its
    // text yet.
    void readAfterSaveSeesTheNewList() {
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        const QList<VpnKeyNew> records = fixtureKeys();
        HeldWriter writer;
        QVERIFY(provider.addKey(records[1]));
        QVERIFY(writer.waitForWrite(1));
        // This second save comes while the writer is still held inside the first one.
        QVERIFY(provider.addKey(records[2]));
        auto* store = runTask(Preferences::getInstance());
        // The store returns both keys in order, even though the writer has not yet made the text
        // for the second save.
        QCOMPARE(store->getString(Preferences::keyVpnKeysNew),
                 std::optional(QString::fromStdString(VpnKeyNew::listText({records[1], records[2]}))));
        // Lets the held write finish; the HeldWriter destructor would release it too.
        writer.release();
    }

    // Nothing saved is lost when the program ends right after a change: flush() waits for
    // the writer, and so does dropping the store.
    void flushWritesEverything_data() {
        QTest::addColumn<bool>("flush");
        QTest::newRow("flush") << true;
        QTest::newRow("store dropped") << false;
    }

    void flushWritesEverything() {
        QFETCH(bool, flush);
        auto* store = runTask(Preferences::getInstance());
        const QList<VpnKeyNew> records = fixtureKeys();
        // Twenty saves whose text is made later by the writer. i % 3 + 1 cycles through lists of
        // one, two and three keys.
        for (int i = 0; i < 20; ++i) {
            // Not awaited: the program quits without going back to its event loop.
            store->setText(Preferences::keyVpnKeysNew,
                           [records, i] { return VpnKeyNew::listText(records.mid(0, i % 3 + 1)); });
        }
        if (flush) {
            Preferences::flush();
        } else {
            Preferences::resetForTests();
        }
        // The last save has i = 19, and 19 % 3 + 1 = 2, so the file must hold the first two keys.
        const std::string last = VpnKeyNew::listText(records.mid(0, 19 % 3 + 1));
        // init removed the file and reset the store, so this single setting is all the file holds,
        // dumped compactly with no indentation.
        QCOMPARE(readFile(Preferences::filePath()),
                 QByteArray::fromStdString(nlohmann::ordered_json{{"vpn-keys-new", last}}.dump()));
    }

    // A save abandoned midway (a crash before the replace) leaves the previous file; the next
    // save writes the list as it is then.
    void abandonedSaveKeepsThePreviousFile() {
        VpnKeysProvider provider(quiet);
        QTRY_VERIFY(provider.isLoaded());
        const QList<VpnKeyNew> records = fixtureKeys();
        QVERIFY(provider.addKey(records[1]));
        Preferences::flush();
        const QByteArray before = readFile(Preferences::filePath());
        QVERIFY(before.contains(records[1].id.toUtf8()));

        // A hook that returns false makes the writer skip the replace, as a crash just before it
        // would.
        Preferences::setBeforeReplaceHookForTests([] { return false; });
        QVERIFY(provider.addKey(records[2]));
        Preferences::flush();
        // The file is unchanged, even though the store already holds records[2].
        QCOMPARE(readFile(Preferences::filePath()), before);

        Preferences::setBeforeReplaceHookForTests(nullptr);
        // With the hook gone, this save writes the list as it now stands. records[1] is deleted,
        // so only records[2] is left.
        provider.deleteKey(records[1]);
        Preferences::flush();
        // Reloads from disk, so the check below reads what was actually written.
        Preferences::resetForTests();
        QCOMPARE(runTask(Preferences::getInstance())->getString(Preferences::keyVpnKeysNew),
                 std::optional(QString::fromStdString(VpnKeyNew::listText({records[2]}))));
    }
};

QTEST_GUILESS_MAIN(TestKeyStore)
#include "tst_key_store.moc"
