/*
 * Tests VlessStaticNew::fromStaticLink, which turns a vless link into an endpoint, along with
 * isBlankParam, hasTag and redactedLink. link() builds the inputs from a query, a fragment and an
 * authority around testUserId. ChannelCapture collects the console and diag messages, so tests
 * check both what was parsed and what was logged, including that no message holds the user id.
 * Each _data slot fills the table for the test slot of the same name.
 */
#include <QTest>
#include <QUuid>

#include "channel_capture.h"
#include "key_fixtures.h"
#include "vpn_key.h"

// Lets std::optional<QString> be used as a QTest column type with QFETCH.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

QString link(const QString& query, const QString& fragment = QString(),
             const QString& authority = QStringLiteral("host.example:443"))
{
    return QStringLiteral("vless://") + testUserId + QLatin1Char('@') + authority +
           QLatin1Char('?') + query + (fragment.isNull() ? QString() : QLatin1Char('#') + fragment);
}

// A query that passes every reality check, used as the base that many rows extend.
const QString realityQuery =
    QStringLiteral("security=reality&sni=sni.example&pbk=PK&sid=ab&fp=firefox&type=tcp");

}  // namespace

class TestStaticLink : public QObject {
    Q_OBJECT

private slots:
    // Texts equal to the previous endpoint's are shared with it; a link must read the same
    // whatever came before it.
    void aLinkReadsTheSameAfterAnyNeighbour_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("current");

        // A link with flow, a country, a number and two groups. Most rows below change one of
        // these against it.
        const QString same = link(realityQuery + "&flow=xtls-rprx-vision", "Germany 12 [A] [B]");
        QTest::newRow("the same link") << same << same;
        QTest::newRow("server name differs in its last letter")
            << same
            << link(QStringLiteral("security=reality&sni=sni.exampla&pbk=PK&sid=ab&fp=firefox"
                                   "&type=tcp"),
                    QStringLiteral("Germany 12 [A] [B]"));
        // The previous sni decodes to "a+b", which is exactly the current link's raw text, while
        // the current value itself decodes to "a b". Sharing must go by the decoded values, not by
        // how the text is written.
        QTest::newRow("escaped value equal to the previous one as written")
            << link("security=reality&sni=a%2Bb&pbk=PK&sid=ab&fp=firefox&type=tcp")
            << link("security=reality&sni=a+b&pbk=PK&sid=ab&fp=firefox&type=tcp");
        QTest::newRow("number of the same length")
            << same << link(realityQuery, "Germany 21 [A] [B]");
        QTest::newRow("shorter number") << same << link(realityQuery, "Germany 1 [A] [B]");
        QTest::newRow("other country, same number") << same << link(realityQuery, "Finland 12");
        QTest::newRow("fewer groups") << same << link(realityQuery, "Germany 12 [A]");
        QTest::newRow("other group") << same << link(realityQuery, "Germany 12 [A] [C]");
        QTest::newRow("no location, fragment differs")
            << link(realityQuery, "Fast one") << link(realityQuery, "Fast two");
        QTest::newRow("other user and host")
            << same
            << link(realityQuery, "Germany 12 [A] [B]", QStringLiteral("other.example:443"))
                   .replace(testUserId, QStringLiteral("a-different-user"));
        // The current link drops flow and switches to xhttp, so nothing from the previous tcp
        // endpoint may carry over.
        QTest::newRow("flow dropped, xhttp after tcp")
            << same
            << link("security=reality&sni=sni.example&pbk=PK&sid=ab&fp=firefox&type=xhttp"
                    "&mode=auto&path=%2Fx");
    }

    void aLinkReadsTheSameAfterAnyNeighbour()
    {
        QFETCH(QString, previous);
        QFETCH(QString, current);
        const auto before = VlessStaticNew::fromStaticLink(previous);
        QVERIFY(before);
        auto alone = VlessStaticNew::fromStaticLink(current);
        // The second argument is the previous endpoint, whose texts may be shared. The result must
        // equal the endpoint parsed alone.
        auto afterIt = VlessStaticNew::fromStaticLink(current, &*before);
        QVERIFY(alone && afterIt);
        // Tags are cleared because every parse makes a new random tag.
        alone->tag.clear();
        afterIt->tag.clear();
        // Compared through the JSON dump, so every field takes part.
        QCOMPARE(QString::fromStdString(afterIt->toJson().dump()),
                 QString::fromStdString(alone->toJson().dump()));
    }

    void fragmentGivesLocationTitleAndTags_data()
    {
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QString>("location");  // display name, empty for none
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("tags");

        // Bracketed groups become tags, and the blank group "[ ]" is dropped. The title is the
        // country and number, without the flag or the groups.
        QTest::newRow("flag, country, number, groups")
            << QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Germany 2 [YouTube] [ ]")
            << "Germany"
            << "Germany 2" << QStringList{"YouTube"};
        // When two countries appear, the later one is chosen, whichever order they come in.
        QTest::newRow("two countries: the later value wins") << "Russia via Germany"
                                                             << "Germany"
                                                             << "Germany" << QStringList();
        QTest::newRow("two countries in the other order") << "Germany via Russia"
                                                          << "Germany"
                                                          << "Germany" << QStringList();
        // "hong kong" is matched as two words, in any case, and beats the earlier Japan. The title
        // uses the display name and the number 7.
        QTest::newRow("two-word country beats an earlier value") << "Japan - hong kong 7"
                                                                 << "Hong Kong"
                                                                 << "Hong Kong 7" << QStringList();
        QTest::newRow("country in other letter case") << "usa-3"
                                                      << "USA"
                                                      << "USA 3" << QStringList();
        // The fragment is not percent-decoded, so "Hong%20Kong" matches no country, and the title
        // is the fragment unchanged.
        QTest::newRow("percent-encoded blank is not recognised") << "Hong%20Kong"
                                                                 << ""
                                                                 << "Hong%20Kong" << QStringList();
        // With no country the title keeps even its surrounding blanks. A group holding a comma
        // stays a single tag.
        QTest::newRow("no country: fragment as it stands")
            << " Fast server [Gemini, Roblox] "
            << ""
            << " Fast server [Gemini, Roblox] " << QStringList{"Gemini, Roblox"};
        // The number is the first run of digits anywhere, here inside the group, so the title
        // becomes Finland 9 and not Finland 4.
        QTest::newRow("first digits anywhere in the fragment") << "[x9] Finland 4"
                                                               << "Finland"
                                                               << "Finland 9" << QStringList{"x9"};
        QTest::newRow("empty fragment") << ""
                                        << ""
                                        << "" << QStringList();
        // An unclosed bracket does not make a group.
        QTest::newRow("unclosed bracket") << "Poland [a] [b"
                                          << "Poland"
                                          << "Poland" << QStringList{"a"};
    }

    void fragmentGivesLocationTitleAndTags()
    {
        QFETCH(QString, fragment);
        QFETCH(QString, location);
        QFETCH(QString, title);
        QFETCH(QStringList, tags);

        const auto endpoint = VlessStaticNew::fromStaticLink(link(realityQuery, fragment));
        QVERIFY(endpoint);
        // Locations are compared by display name, with an empty string when unset.
        QCOMPARE(endpoint->location ? VlessLocations::location(*endpoint->location) : QString(),
                 location);
        QCOMPARE(endpoint->title, title);
        QCOMPARE(endpoint->tags, tags);
    }

    void linkWithoutFragment()
    {
        // A null fragment means no "#" at all: the title is empty and the location unset.
        const auto endpoint = VlessStaticNew::fromStaticLink(link(realityQuery));
        QVERIFY(endpoint);
        QCOMPARE(endpoint->title, QString());
        QVERIFY(!endpoint->location);
    }

    void realityEndpoint()
    {
        const QString text =
            link(realityQuery + "&flow=xtls-rprx-vision&alpn=h2,%20,http/1.1&muxConcurrency= 8 ");
        const auto endpoint = VlessStaticNew::fromStaticLink(text);
        QVERIFY(endpoint);
        // The link text is kept exactly as given.
        QCOMPARE(endpoint->staticLink, text);
        QCOMPARE(endpoint->uuid, testUserId);
        QCOMPARE(endpoint->address, QString("host.example"));
        QCOMPARE(endpoint->port, 443);
        QCOMPARE(endpoint->security, QString("reality"));
        QCOMPARE(endpoint->sni, QString("sni.example"));
        QCOMPARE(endpoint->publicKey, std::optional<QString>("PK"));
        QCOMPARE(endpoint->shortId, std::optional<QString>("ab"));
        QCOMPARE(endpoint->fingerprint, QString("firefox"));
        QCOMPARE(endpoint->flow, std::optional<QString>("xtls-rprx-vision"));
        QCOMPARE(endpoint->type, QString("tcp"));
        QCOMPARE(endpoint->alpn, std::optional<QStringList>({"h2", "http/1.1"}));
        QCOMPARE(endpoint->muxConcurrency, std::optional<int>(8));
        // Neither transport has params for tcp, and no fragment parameter was given.
        QVERIFY(!endpoint->xhttpParams && !endpoint->wsParams && !endpoint->fragmentParams);
        // The tag is a fresh random (version 4) UUID.
        QVERIFY(!QUuid::fromString(endpoint->tag).isNull());
        QCOMPARE(QUuid::fromString(endpoint->tag).version(), QUuid::Random);
    }

    void tlsDefaults_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sni");
        QTest::addColumn<QString>("fingerprint");

        // security is matched in any case and stored in lower case. With no sni the link's host is
        // used, and a missing fp defaults to chrome.
        QTest::newRow("TLS in capitals, no sni, host or fp") << "security=TLS&type=tcp"
                                                             << "host.example"
                                                             << "chrome";
        // " null " counts as blank, so sni comes from the host parameter. fp=none is blank too, so
        // fp falls back to chrome.
        QTest::newRow("blank sni falls back to the host parameter")
            << "security=tls&sni=%20null%20&host=cdn.example&type=tcp&fp=none"
            << "cdn.example"
            << "chrome";
        QTest::newRow("sni and fp given") << "security=tls&sni=s.example&fp=safari&type=tcp"
                                          << "s.example"
                                          << "safari";
    }

    void tlsDefaults()
    {
        QFETCH(QString, query);
        QFETCH(QString, sni);
        QFETCH(QString, fingerprint);

        ChannelCapture capture;
        const auto endpoint = VlessStaticNew::fromStaticLink(link(query));
        QVERIFY(endpoint);
        QCOMPARE(endpoint->security, QString("tls"));
        QCOMPARE(endpoint->sni, sni);
        QCOMPARE(endpoint->fingerprint, fingerprint);
        QCOMPARE(endpoint->publicKey, std::nullopt);
        QCOMPARE(endpoint->shortId, std::nullopt);
        // A successful parse leaves just this one diag line.
        QCOMPARE(capture.diag(), QStringList{"test params: null"});
    }

    void realityDrops_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("message");  // without the "link=" part

        // A missing security is treated as reality. The checks go sni, pbk, sid, fp, and only the
        // first failure is reported, as the next rows show.
        QTest::newRow("security missing, no sni")
            << "pbk=PK&sid=ab&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank sni.";
        QTest::newRow("security none means reality")
            << "security=none&sni=%20&pbk=PK&sid=ab&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank sni.";
        QTest::newRow("blank sni and blank pbk report only the sni")
            << "security=reality&pbk=&sid=ab&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank sni.";
        QTest::newRow("pbk None in mixed case")
            << "security=reality&sni=s&pbk=NoNe&sid=ab&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank pbk (value=\"NoNe\").";
        // A missing pbk is reported with the value "null".
        QTest::newRow("pbk missing")
            << "security=reality&sni=s&sid=ab&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank pbk (value=\"null\").";
        QTest::newRow("sid the word null")
            << "security=reality&sni=s&pbk=PK&sid=null&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank sid (value=\"null\").";
        // "+%20" decodes to two blanks, which the message quotes as they are.
        QTest::newRow("sid blanks only")
            << "security=reality&sni=s&pbk=PK&sid=+%20&fp=chrome&type=tcp"
            << "fromStaticLink: reality key dropped — blank sid (value=\"  \").";
        QTest::newRow("fp missing") << "security=reality&sni=s&pbk=PK&sid=ab&type=tcp"
                                    << "fromStaticLink: reality key dropped — blank fp.";
    }

    void realityDrops()
    {
        QFETCH(QString, query);
        QFETCH(QString, message);

        ChannelCapture capture;
        const QString text = link(query, "Germany");
        QVERIFY(!VlessStaticNew::fromStaticLink(text));
        // The message is followed by the redacted link, and no output holds the user id.
        QCOMPARE(capture.diag(),
                 QStringList{message + " link=" + VlessStaticNew::redactedLink(text)});
        QVERIFY(!capture.everything().contains(testUserId));
    }

    void linkDroppedSilently_data()
    {
        QTest::addColumn<QString>("query");
        // Each of these drops the link with no diag message. The console gets only the redacted
        // link.
        QTest::newRow("no type") << "security=tls";
        QTest::newRow("xhttp without mode") << "security=tls&type=xhttp&path=/x";
        QTest::newRow("xhttp without path") << "security=tls&type=xhttp&mode=auto";
    }

    void linkDroppedSilently()
    {
        QFETCH(QString, query);
        ChannelCapture capture;
        const QString text = link(query);
        QVERIFY(!VlessStaticNew::fromStaticLink(text));
        QCOMPARE(capture.console(),
                 QStringList{"staticLink: " + VlessStaticNew::redactedLink(text)});
        QCOMPARE(capture.diag(), QStringList());
    }

    void transports()
    {
        auto xhttp =
            VlessStaticNew::fromStaticLink(link("security=tls&type=xhttp&mode=auto&path=%2Fup"));
        QVERIFY(xhttp);
        QCOMPARE(xhttp->xhttpParams, std::optional<XhttpParams>(XhttpParams{"auto", "/up"}));
        QVERIFY(!xhttp->wsParams);

        auto wsDefaults =
            VlessStaticNew::fromStaticLink(link("security=tls&sni=s.example&type=ws"));
        QVERIFY(wsDefaults);
        QCOMPARE(wsDefaults->wsParams, std::optional<WsParams>(WsParams{"/", "s.example"}));

        auto ws = VlessStaticNew::fromStaticLink(
            link("security=tls&sni=s.example&type=ws&path=%2Fws%3Fed%3D2048&host=h.example"));
        QVERIFY(ws);
        QCOMPARE(ws->wsParams, std::optional<WsParams>(WsParams{"/ws?ed=2048", "h.example"}));
        QVERIFY(!ws->xhttpParams);
    }

    void optionalParameters_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<std::optional<QStringList>>("alpn");
        QTest::addColumn<std::optional<FragmentParams>>("fragment");
        QTest::addColumn<std::optional<int>>("mux");

        using Alpn = std::optional<QStringList>;
        using Fragment = std::optional<FragmentParams>;
        // An empty or all-blank alpn gives no alpn. fragment needs exactly three comma-separated
        // parts, kept untrimmed after decoding. mux must be an integer, with blanks ("+" decodes
        // to a blank) allowed around it.
        QTest::newRow("nothing") << "" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("empty alpn") << "&alpn=" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("alpn of blank parts")
            << "&alpn=%20,%20" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("two fragment parts")
            << "&fragment=1-3,10" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("three fragment parts, untrimmed")
            << "&fragment=tlshello,%2010-20%20,5" << Alpn()
            << Fragment(FragmentParams{"tlshello", " 10-20 ", "5"}) << std::optional<int>();
        QTest::newRow("four fragment parts")
            << "&fragment=1,2,3,4" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("mux not a number")
            << "&muxConcurrency=eight" << Alpn() << Fragment() << std::optional<int>();
        QTest::newRow("mux with blanks")
            << "&muxConcurrency=+-4+" << Alpn() << Fragment() << std::optional<int>(-4);
    }

    void optionalParameters()
    {
        QFETCH(QString, extra);
        QFETCH(std::optional<QStringList>, alpn);
        QFETCH(std::optional<FragmentParams>, fragment);
        QFETCH(std::optional<int>, mux);

        const auto endpoint = VlessStaticNew::fromStaticLink(link("security=tls&type=tcp" + extra));
        QVERIFY(endpoint);
        QCOMPARE(endpoint->alpn, alpn);
        QCOMPARE(endpoint->fragmentParams, fragment);
        QCOMPARE(endpoint->muxConcurrency, mux);
        // With no flow parameter, flow stays unset.
        QCOMPARE(endpoint->flow, std::nullopt);
    }

    // How the query splits: pairs at "&", a pair's name at its first "=", names compared
    // after decoding.
    void queryPairs_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<std::optional<QString>>("flow");
        using Flow = std::optional<QString>;
        // Empty pairs between "&"s are skipped.
        QTest::newRow("empty pairs") << "&&security=tls&&type=tcp&&flow=f&" << Flow("f");
        // A name without "=" gives an empty value, not an unset one.
        QTest::newRow("name without value") << "security=tls&type=tcp&flow" << Flow("");
        QTest::newRow("value holding '='") << "security=tls&type=tcp&flow=a=b" << Flow("a=b");
        // Names are decoded before matching, so "%73ecurity" is security.
        QTest::newRow("encoded name") << "%73ecurity=tls&type=tcp&fl%6Fw=x" << Flow("x");
        // "fl+ow" decodes to "fl ow", which matches no name, so flow stays unset.
        QTest::newRow("'+' in a name is a blank") << "security=tls&type=tcp&fl+ow=x" << Flow();
        QTest::newRow("'%' after the '=' leaves the name plain")
            << "security=tls&type=tcp&flow=%25" << Flow("%");
        QTest::newRow("last pair without value") << "security=tls&type=tcp&flow=" << Flow("");
    }

    void queryPairs()
    {
        QFETCH(QString, query);
        QFETCH(std::optional<QString>, flow);
        const auto endpoint = VlessStaticNew::fromStaticLink(link(query));
        QVERIFY(endpoint);
        QCOMPARE(endpoint->security, QString("tls"));
        QCOMPARE(endpoint->type, QString("tcp"));
        QCOMPARE(endpoint->flow, flow);
    }

    void queryIsDecodedFragmentAndUserPartAreNot()
    {
        // Query values are decoded, but the user part and the fragment keep their percent escapes.
        const QString text = QStringLiteral(
            "vless://user%20one@h.example:8443?security=reality&sni=ex%61mple.com"
            "&pbk=a%2Bb+c&sid=%30%31&fp=chrome&type=tcp&sni=last.example#Norway%201 [a+b]");
        const auto endpoint = VlessStaticNew::fromStaticLink(text);
        QVERIFY(endpoint);
        QCOMPARE(endpoint->uuid, QString("user%20one"));
        QCOMPARE(endpoint->publicKey, std::optional<QString>("a+b c"));
        QCOMPARE(endpoint->shortId, std::optional<QString>("01"));
        QCOMPARE(endpoint->sni, QString("last.example"));  // a repeated name: the last counts
        // "Norway%201" is not decoded: its first digits are "201", which gives the title Norway
        // 201.
        QCOMPARE(endpoint->title, QString("Norway 201"));
        // "+" in the fragment stays a plus sign.
        QCOMPARE(endpoint->tags, QStringList{"a+b"});
        QCOMPARE(endpoint->port, 8443);
    }

    void hostAndPort_data()
    {
        QTest::addColumn<QString>("authority");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");

        // The brackets around an IPv6 address are removed, and a missing port gives 0.
        QTest::newRow("IPv6 host without brackets") << "[2001:db8::1]:2053"
                                                    << "2001:db8::1" << 2053;
        QTest::newRow("IPv6 host without port") << "[::1]"
                                                << "::1" << 0;
        QTest::newRow("no port") << "host.example"
                                 << "host.example" << 0;
        QTest::newRow("IPv4") << "192.0.2.7:80"
                              << "192.0.2.7" << 80;
    }

    void hostAndPort()
    {
        QFETCH(QString, authority);
        QFETCH(QString, address);
        QFETCH(int, port);

        const auto endpoint =
            VlessStaticNew::fromStaticLink(link("security=tls&type=tcp", "x", authority));
        QVERIFY(endpoint);
        QCOMPARE(endpoint->address, address);
        QCOMPARE(endpoint->port, port);
    }

    void notAUri_data()
    {
        QTest::addColumn<QString>("text");
        // A non-numeric port or one above 65535, an empty or blank host, an unclosed bracket, and
        // a single ":" after the scheme each fail as a malformed link.
        QTest::newRow("port not a number") << link("security=tls&type=tcp", "x", "h.example:44x");
        QTest::newRow("port out of range") << link("security=tls&type=tcp", "x", "h.example:65536");
        QTest::newRow("no host") << link("security=tls&type=tcp", "x", ":443");
        QTest::newRow("blank in host") << link("security=tls&type=tcp", "x", "h example:443");
        QTest::newRow("unclosed IPv6") << link("security=tls&type=tcp", "x", "[::1:443");
        QTest::newRow("no scheme separator") << QString("vless:" + testUserId + "@h?type=tcp");
        // Stored or shared as UTF-8, a lone surrogate would turn into "?".
        QTest::newRow("lone high surrogate in the fragment")
            << link("security=tls&type=tcp", QString("Germany ") + QChar(0xD83C), "h.example:443");
        QTest::newRow("lone low surrogate in the host")
            << link("security=tls&type=tcp", "x", QString("h") + QChar(0xDDE9) + ".example:443");
    }

    void notAUri()
    {
        QFETCH(QString, text);
        ChannelCapture capture;
        QVERIFY(!VlessStaticNew::fromStaticLink(text));
        // Each such failure gives exactly one diag line, starting "staticLink error: ".
        QCOMPARE(capture.diag().size(), 1);
        QVERIFY(capture.diag().first().startsWith("staticLink error: "));
        QVERIFY(!capture.everything().contains(testUserId));
    }

    void consoleShowsTheLinkWithoutUserId()
    {
        ChannelCapture capture;
        QVERIFY(VlessStaticNew::fromStaticLink(link(realityQuery, "Germany")));
        // The console line is the whole link with the user part removed.
        QCOMPARE(capture.console(),
                 QStringList{"staticLink: vless://@host.example:443?" + realityQuery + "#Germany"});
        QCOMPARE(capture.diag(), QStringList{"test params: null"});
    }

    void noMessageCarriesTheUserId()
    {
        // Every outcome of the parser, each with its own messages.
        const QStringList links = {
            link(realityQuery, "Germany 1"),
            link(realityQuery + "&type=ws&muxConcurrency=4", "ws " + link("x")),
            link("security=reality&pbk=PK&sid=ab&fp=chrome&type=tcp"),
            link("security=reality&sni=s&pbk=none&sid=ab&fp=chrome&type=tcp"),
            link("security=reality&sni=s&pbk=PK&sid=&fp=chrome&type=tcp"),
            link("security=reality&sni=s&pbk=PK&sid=ab&type=tcp"),
            link("security=tls"),
            link("security=tls&type=tcp", "x", "h.example:port"),
            "vless://" + testUserId + "@[::1?type=tcp",
            "vless:" + testUserId + "@h?type=tcp",
        };
        ChannelCapture capture;
        for (const QString& text : links) {
            VlessStaticNew::fromStaticLink(text);
        }
        // Each parse logs exactly one console line, whether it succeeds or fails.
        QVERIFY(capture.console().size() == links.size());
        // These outcomes give at least six diag messages between them.
        QVERIFY(capture.diag().size() >= 6);
        QVERIFY2(!capture.everything().contains(testUserId), qPrintable(capture.everything()));
    }

    void everyParseMakesANewTag()
    {
        const QString text = link(realityQuery);
        const auto first = VlessStaticNew::fromStaticLink(text);
        const auto second = VlessStaticNew::fromStaticLink(text);
        QVERIFY(first && second);
        // Parsing the same text twice still gives different tags.
        QVERIFY(first->tag != second->tag);
    }

    void isBlankParam_data()
    {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<bool>("blank");

        // Unset, empty, blank-only, and "none" or "null" in any case after trimming are all blank.
        // "nonel" and a padded value are not.
        QTest::newRow("none") << std::optional<QString>() << true;
        QTest::newRow("empty") << std::optional<QString>("") << true;
        QTest::newRow("blanks") << std::optional<QString>(" \t ") << true;
        QTest::newRow("NONE padded") << std::optional<QString>("  NONE ") << true;
        QTest::newRow("Null") << std::optional<QString>("Null") << true;
        QTest::newRow("nonel") << std::optional<QString>("nonel") << false;
        QTest::newRow("value") << std::optional<QString>(" x ") << false;
    }

    void isBlankParam()
    {
        QFETCH(std::optional<QString>, value);
        QFETCH(bool, blank);
        QCOMPARE(VlessStaticNew::isBlankParam(value), blank);
    }

    void hasTag_data()
    {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("result");

        // The name is trimmed and matched in any case as a substring of any tag. An empty or blank
        // name never matches.
        QTest::newRow("padded capitals in a list tag")
            << QStringList{"Gemini, Roblox"} << "  GEMINI " << true;
        QTest::newRow("empty name") << QStringList{"Gemini"} << "" << false;
        QTest::newRow("blank name") << QStringList{"Gemini"} << "   " << false;
        QTest::newRow("substring") << QStringList{"a", " YouTube "} << "tube" << true;
        QTest::newRow("no match") << QStringList{"YouTube"} << "yt" << false;
        QTest::newRow("no tags") << QStringList() << "yt" << false;
    }

    void hasTag()
    {
        QFETCH(QStringList, tags);
        QFETCH(QString, name);
        QFETCH(bool, result);

        VlessStaticNew endpoint;
        endpoint.tags = tags;
        QCOMPARE(endpoint.hasTag(name), result);
    }

    void redactedLink_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("redacted");

        // The user part of each vless link is cut up to the last "@" before any "?" or "#", even
        // for a link inside a fragment. "@" in a query or fragment is left alone, as is text with
        // no "@" in that place.
        QTest::newRow("ordinary") << "vless://id@h:1?a=b#c"
                                  << "vless://@h:1?a=b#c";
        QTest::newRow("at sign in the fragment") << "vless://id@h#x@y"
                                                 << "vless://@h#x@y";
        QTest::newRow("at sign in the query") << "vless://id@h?p=a@b"
                                              << "vless://@h?p=a@b";
        QTest::newRow("no user part") << "vless://h:1#x"
                                      << "vless://h:1#x";
        QTest::newRow("at sign in the path") << "vless://id@h/p@q?x"
                                             << "vless://@q?x";
        QTest::newRow("no slashes") << "vless:id@h?x"
                                    << "vless:@h?x";
        QTest::newRow("another link in the fragment") << "vless://id@h?x#a vless://id2@b:1?y"
                                                      << "vless://@h?x#a vless://@b:1?y";
        QTest::newRow("blank in the user part") << "vless://i d@h?x"
                                                << "vless://@h?x";
        QTest::newRow("not a link") << "plain text"
                                    << "plain text";
    }

    void redactedLink()
    {
        QFETCH(QString, text);
        QFETCH(QString, redacted);
        QCOMPARE(VlessStaticNew::redactedLink(text), redacted);
    }
};

// Runs every private slot under a QCoreApplication. The .moc include is needed for the Q_OBJECT
// class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestStaticLink)
#include "tst_static_link.moc"
