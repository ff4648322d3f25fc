/*
 * Checks how text pasted by a user becomes a key. VpnKeyNew::extractFrom, run through runTask,
 * must find vless links in plain text, in line-separated blocks or in Base64 of either alphabet;
 * otherwise it must return nothing, with at most one "extractFrom error" diagnostic. Each case
 * runs under a ChannelCapture, so the test can also require that the fixture's user id never
 * reaches any captured output. The remaining slots check that fromText keeps a subscription link
 * and draws fresh ids, and that isKorvaKey follows the global AllowedDomains list, which init()
 * resets before every slot.
 */
#include <QTest>
#include <QUuid>

#include "allowed_domains.h"
#include "channel_capture.h"
#include "key_fixtures.h"
#include "run_task.h"
#include "vpn_key.h"

namespace {

// Builds one TLS link to HOST with the fixture user id. EXTRA is appended to the query, so passing
// an empty string leaves "type" out altogether. Every link ends in the same fragment.
QString tlsLink(const QString& host, const QString& extra = QStringLiteral("&type=tcp")) {
    return QStringLiteral("vless://") + testUserId + QLatin1Char('@') + host +
           QStringLiteral(":443?security=tls") + extra + QStringLiteral("#Finland 1");
}

// Three links, the second without "type", so two endpoints result.
QString threeLinks(const QString& separator) {
    return tlsLink("a.example") + separator + tlsLink("b.example", "") + separator +
           tlsLink("c.example");
}

// Lists the endpoint addresses in the key's order, so the comparisons also check that dropping the
// middle link keeps the other two in sequence.
QStringList addresses(const VpnKeyNew& key) {
    QStringList list;
    for (const auto& endpoint : key.vlessStatics) {
        list.append(endpoint.address);
    }
    return list;
}

}  // namespace

class TestKeyImport : public QObject {
    Q_OBJECT

private slots:
    // AllowedDomains is global state that isKorvaKey rows overwrite, so it is reset before each
    // slot to keep rows independent.
    void init() { AllowedDomains::resetForTests(); }

    void textGivesAKey_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("addresses");

        const QStringList two{"a.example", "c.example"};
        // The UTF-8 bytes of the newline-separated block feed every Base64 row, so those rows
        // expect the same two addresses as the plain rows.
        const QByteArray links = threeLinks("\n").toUtf8();
        QTest::newRow("block of links, one without type") << threeLinks("\n") << two;
        QTest::newRow("Windows line ends") << threeLinks("\r\n") << two;
        QTest::newRow("links inside other text")
            << "Your keys:\n" + threeLinks("\n\nnext: ") + "\nbye" << two;
        QTest::newRow("standard Base64") << QString::fromLatin1(links.toBase64()) << two;
        QTest::newRow("URL-safe Base64")
            << QString::fromLatin1(links.toBase64(QByteArray::Base64UrlEncoding)) << two;
        // Dropping the last byte removes only the digit of the third link's "#Finland 1" fragment,
        // so the expected addresses stay the same.
        QTest::newRow("Base64 without padding")
            << QString::fromLatin1(
                   links.left(links.size() - 1).toBase64(QByteArray::OmitTrailingEquals))
            << two;
        // A CRLF after the fortieth Base64 character and a trailing newline: the decoder must skip
        // line breaks both inside and after the text.
        QTest::newRow("Base64 with line breaks and a final newline")
            << QString::fromLatin1(links.toBase64()).insert(40, "\r\n") + "\n"
            << two;
        // A bare scheme with nothing after it must neither count as a link nor stop the next line
        // from being read.
        QTest::newRow("empty vless:// line is no link")
            << "vless://\n" + tlsLink("a.example") << QStringList{"a.example"};
        // The second link on the same line is taken as part of the first one, so only the first
        // host is expected.
        QTest::newRow("a link runs to the end of its line")
            << tlsLink("a.example") + " " + tlsLink("b.example") << QStringList{"a.example"};
    }

    void textGivesAKey() {
        QFETCH(QString, text);
        QFETCH(QStringList, addresses);

        ChannelCapture capture;
        const auto key = runTask(VpnKeyNew::extractFrom(text));
        QVERIFY(key);
        // The leading :: picks the helper function rather than the fetched local of the same name.
        QCOMPARE(::addresses(*key), addresses);
        QCOMPARE(key->title, QString());
        QCOMPARE(key->subscriptionLink, std::nullopt);
        // Every extracted key gets a new id, and that id must parse as a random (version 4) UUID.
        QCOMPARE(QUuid::fromString(key->id).version(), QUuid::Random);
        // The user id taken from the links must not appear in any captured channel.
        QVERIFY(!capture.everything().contains(testUserId));
        // Other diagnostics may appear on success, but none of them may be an extraction error.
        for (const QString& line : capture.diag()) {
            QVERIFY2(!line.startsWith("extractFrom error"), qPrintable(line));
        }
    }

    void urlSafeAlphabetIsExercised() {
        // Guards the row above: the sample must hold the characters that differ.
        const QByteArray encoded =
            threeLinks("\n").toUtf8().toBase64(QByteArray::Base64UrlEncoding);
        QVERIFY(encoded.contains('-') || encoded.contains('_'));
    }

    void textGivesNothing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");  // expected "extractFrom error: " line, or empty

        // Both the seven-character text and the empty text fail the length check before any
        // decoding is tried.
        QTest::newRow("shorter than eight characters")
            << "vless:/"
            << "extractFrom error: the text is shorter than 8 characters";
        QTest::newRow("empty") << ""
                               << "extractFrom error: the text is shorter than 8 characters";
        QTest::newRow("plain words") << "hello world, no key here"
                                     << "extractFrom error: the text is neither links nor Base64";
        // Neither decoded link carries "type", so both are dropped. That empty result, like Base64
        // of text that holds no links, is expected without any extractFrom error line.
        QTest::newRow("Base64 of links that are all dropped")
            << QString::fromLatin1(
                   ("vless://x@h:1?security=tls\n" + tlsLink("b.example", "")).toUtf8().toBase64())
            << "";
        QTest::newRow("Base64 of text without links")
            << QString::fromLatin1(QByteArray("just some text").toBase64()) << "";
        QTest::newRow("Base64 that is not UTF-8")
            << QString::fromLatin1(QByteArray("\xff\xfe\xfd\xfc").toBase64())
            << "extractFrom error: the decoded Base64 text is not UTF-8";
        // Twelve valid Base64 characters plus one more give a length of 13, which cannot be
        // decoded, and this has its own error message.
        QTest::newRow("Base64 with a wrong length")
            << "dmxlc3M6Ly9h" + QString("Q")
            << "extractFrom error: the Base64 text has a wrong length or padding";
        // Per the row name, an http address is not fetched. It gets the same error as plain words.
        QTest::newRow("plain web scheme is not fetched")
            << "http://127.0.0.1:9/sub"
            << "extractFrom error: the text is neither links nor Base64";
    }

    void textGivesNothing() {
        QFETCH(QString, text);
        QFETCH(QString, error);

        ChannelCapture capture;
        QVERIFY(!runTask(VpnKeyNew::extractFrom(text)));
        QStringList errors;
        for (const QString& line : capture.diag()) {
            if (line.startsWith("extractFrom error")) {
                errors.append(line);
            }
        }
        // Exactly one matching error line is required when a message is given, and none otherwise,
        // so a repeated report also fails.
        QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList{error});
        QVERIFY(!capture.everything().contains(testUserId));
    }

    void fromTextKeepsTheSubscriptionLink() {
        // fromText returns its result directly, without runTask, and takes the subscription link
        // as its second argument.
        const auto key = VpnKeyNew::fromText(tlsLink("a.example"), QString("https://s.example/x"));
        QVERIFY(key);
        QCOMPARE(key->subscriptionLink, std::optional<QString>("https://s.example/x"));
        const auto again = VpnKeyNew::fromText(tlsLink("a.example"), std::nullopt);
        // Two imports of the same link must still differ in key id and in endpoint tag, so neither
        // value can come from the link text alone.
        QVERIFY(again && again->id != key->id);
        QVERIFY(again->vlessStatics[0].tag != key->vlessStatics[0].tag);
    }

    void isKorvaKey_data() {
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("own");

        // With no domains configured, every text counts as own.
        QTest::newRow("empty list: everything is own") << QStringList() << "anything" << true;
        QTest::newRow("domain in a link") << QStringList{"x.example", "korva.example"}
                                          << "vless://u@de.korva.example:443" << true;
        QTest::newRow("other domain")
            << QStringList{"korva.example"} << "https://sub.other.example/s" << false;
        // Matching is case-sensitive: an upper-case copy of an allowed domain does not match.
        QTest::newRow("letter case counts")
            << QStringList{"korva.example"} << "https://sub.KORVA.example/s" << false;
    }

    void isKorvaKey() {
        QFETCH(QStringList, domains);
        QFETCH(QString, text);
        QFETCH(bool, own);

        // Writes the global list directly; init() restores it before the next slot.
        AllowedDomains::domains = domains;
        QCOMPARE(VpnKeyNew::isKorvaKey(text), own);
    }
};

QTEST_GUILESS_MAIN(TestKeyImport)
#include "tst_key_import.moc"
