/*
 * Tests the stored form of keys and endpoints and the location table they use. VlessLocations is
 * checked for names and asset paths, for a fixed enumeration order, and for a fragment search that
 * is compared against a plain reference. VpnKeyNew and VlessStaticNew are checked for their toJson
 * output, for the compact text written by listText, and for the direct reader listFromText
 * compared against the document reader built on parseStoredJson and fromStored. They are also
 * checked for the repairs, drops and console lines of fromJson. Most cases start from richKey() or
 * from the fixture's storedEndpoint(), changed through changedEndpoint() with a JSON patch and a
 * list of members to erase; the legacy VpnKey parser comes last.
 */
#include <QLoggingCategory>
#include <QSet>
#include <QTest>

#include "channel_capture.h"
#include "key_fixtures.h"
#include "stored_json.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

namespace {

// The stored endpoint with PATCH's members set (null included) and REMOVED's members erased.
ordered_json changedEndpoint(const QString& patch, const QStringList& removed) {
    // Starts from the fixture's stored endpoint. A patched member that already exists keeps its
    // position in the ordered object, and a new one is appended at the end.
    ordered_json json = storedEndpoint();
    // An empty patch means no changes; parsing an empty text would throw.
    if (!patch.isEmpty()) {
        const ordered_json changes = ordered_json::parse(patch.toStdString());
        for (const auto& [name, value] : changes.items()) {
            json[name] = value;
        }
    }
    for (const QString& name : removed) {
        // Erasing a member that is not present leaves the object unchanged.
        json.erase(name.toStdString());
    }
    return json;
}

// Builds a key with two endpoints. The first is a TLS websocket endpoint with every optional
// member set, an IPv6 address and a non-ASCII title. The second is a REALITY xhttp endpoint with a
// location, an empty ALPN list, and no groups, mux or fragment settings.
VpnKeyNew richKey() {
    VlessStaticNew ws;
    ws.staticLink = QStringLiteral("vless://u1@[2001:db8::1]:8443?type=ws#Ünïcode [A]");
    ws.tag = QStringLiteral("tag-1");
    ws.title = QString::fromUtf8("Ünïcode [A]");
    ws.address = QStringLiteral("2001:db8::1");
    ws.port = 8443;
    ws.uuid = QStringLiteral("u1");
    ws.sni = QStringLiteral("s1.example");
    ws.security = QStringLiteral("tls");
    ws.fingerprint = QStringLiteral("chrome");
    ws.type = QStringLiteral("ws");
    ws.wsParams = WsParams{"/ws", "h.example"};
    ws.alpn = QStringList{"h2", "http/1.1"};
    ws.fragmentParams = FragmentParams{"tlshello", "10-20", "5"};
    ws.muxConcurrency = 8;
    ws.tags = QStringList{"A", "B"};
    // ping is set here but is absent from the stored text checked below, and it comes back unset
    // after a round trip.
    ws.ping = 120;

    VlessStaticNew xhttp;
    xhttp.staticLink = realityLink(QStringLiteral("Netherlands 3"));
    xhttp.tag = QStringLiteral("tag-2");
    xhttp.title = QStringLiteral("Netherlands 3");
    xhttp.location = VlessLocationNew::netherlands;
    xhttp.address = QStringLiteral("nl.example");
    xhttp.port = 443;
    xhttp.uuid = testUserId;
    xhttp.sni = QStringLiteral("www.example.com");
    xhttp.security = QStringLiteral("reality");
    xhttp.publicKey = QStringLiteral("PK");
    xhttp.shortId = QStringLiteral("01");
    xhttp.fingerprint = QStringLiteral("firefox");
    xhttp.flow = QStringLiteral("xtls-rprx-vision");
    xhttp.type = QStringLiteral("xhttp");
    xhttp.xhttpParams = XhttpParams{"auto", "/x"};
    // An empty list rather than none, so the stored form holds [] for this endpoint.
    xhttp.alpn = QStringList{};

    VpnKeyNew key;
    key.id = QStringLiteral("6a0d7f0e-3c55-4b4b-8f43-3f5e1e8f7a11");
    key.title = QStringLiteral("Home");
    key.subscriptionLink = QStringLiteral("https://sub.example/s/abc?x=1");
    key.vlessStatics = {ws, xhttp};
    // The current and auto endpoints are set so that roundTrip can show they are not stored.
    key.currentVlessStatic = xhttp;
    key.autoVlessStatic = ws;
    return key;
}

// The stored list read as a document, every key through fromStored(); none when it is not
// an array of keys that all load.
std::optional<QList<VpnKeyNew>> keysFromDocument(const std::string& text) {
    // A parse failure, or a top level that is not an array, gives no result.
    const auto parsed = parseStoredJson(text);
    if (!parsed || !parsed->is_array()) {
        return std::nullopt;
    }
    QList<VpnKeyNew> keys;
    for (const boost::json::value& element : parsed->get_array()) {
        auto key = VpnKeyNew::fromStored(element);
        // A single key that fails to load rejects the whole list.
        if (!key) {
            return std::nullopt;
        }
        keys.append(std::move(*key));
    }
    return keys;
}

// TEXT with its first FROM replaced by TO.
std::string changed(std::string text, const std::string& from, const std::string& to) {
    // Returns an empty text when FROM is absent. The row helper in
    // listFromTextReadsWhatTheDocumentReads_data rejects empty texts, so a stale search string
    // fails the data function instead of silently testing the unchanged text.
    const std::size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

}  // namespace

class TestKeyRecords : public QObject {
    Q_OBJECT

private slots:
    void locationNames_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("circle");

        // Each row is named after the enum value, and both asset paths are built from one file
        // stem that need not match the display name, as the czechRepublic and malta rows show.
        const auto row = [](VlessLocationNew v, const char* name, const char* display,
                            const char* stem) {
            QTest::newRow(name) << int(v) << name << display
                                << QString("assets/flags/%1.webp").arg(stem)
                                << QString("assets/flags_circle/%1.webp").arg(stem);
        };
        row(VlessLocationNew::russia, "russia", "Russia", "Russia");
        row(VlessLocationNew::usa, "usa", "USA", "USA");
        row(VlessLocationNew::unitedKingdom, "unitedKingdom", "United Kingdom", "UnitedKingdom");
        row(VlessLocationNew::hongKong, "hongKong", "Hong Kong", "HongKong");
        row(VlessLocationNew::southKorea, "southKorea", "South Korea", "SouthKorea");
        row(VlessLocationNew::uae, "uae", "UAE", "UAE");
        row(VlessLocationNew::czechRepublic, "czechRepublic", "Czech", "Czech");
        row(VlessLocationNew::malta, "malta", "Malta", "MaltaFix");
        row(VlessLocationNew::philippines, "philippines", "Philippines", "Philippines");
        row(VlessLocationNew::bosniaAndHerzegovina, "bosniaAndHerzegovina",
            "Bosnia and Herzegovina", "BosniaandHerzegovina");
        row(VlessLocationNew::sanMarino, "sanMarino", "San Marino", "SanMarino");
        row(VlessLocationNew::vietnam, "vietnam", "Vietnam", "Vietnam");
    }

    void locationNames() {
        QFETCH(int, value);
        QFETCH(QString, name);
        QFETCH(QString, display);
        QFETCH(QString, flag);
        QFETCH(QString, circle);

        // The table holds the enum values as ints, so they are cast back here.
        const auto location = VlessLocationNew(value);
        QCOMPARE(VlessLocations::name(location), name);
        QCOMPARE(VlessLocations::location(location), display);
        QCOMPARE(VlessLocations::flagAsset(location), flag);
        QCOMPARE(VlessLocations::flagCircleAsset(location), circle);
        // fromLocation must exactly invert location() for every listed value.
        QCOMPARE(VlessLocations::fromLocation(display), std::optional(location));
    }

    void locationEnumeration() {
        const auto& values = VlessLocations::values();
        // Pins the count and a few positions of the enumeration order, which decides the result of
        // the fragment search when several names occur.
        QCOMPARE(int(values.size()), 86);
        QCOMPARE(values[0], VlessLocationNew::russia);
        QCOMPARE(values[25], VlessLocationNew::unitedKingdom);
        QCOMPARE(values[77], VlessLocationNew::philippines);
        QCOMPARE(values[85], VlessLocationNew::vietnam);

        QSet<QString> seen;
        // Display names must be unique, and none may occur inside another, ignoring case;
        // otherwise a fragment naming one country could also match another.
        for (const auto a : values) {
            const QString name = VlessLocations::location(a);
            QVERIFY2(!seen.contains(name), qPrintable(name));
            seen.insert(name);
            for (const auto b : values) {
                if (a != b) {
                    QVERIFY2(!VlessLocations::location(b).contains(name, Qt::CaseInsensitive),
                             qPrintable(name + " in " + VlessLocations::location(b)));
                }
            }
        }
        // fromLocation matches exactly: lower case or a trailing blank gives no location.
        QCOMPARE(VlessLocations::fromLocation(u"germany"), std::nullopt);
        QCOMPARE(VlessLocations::fromLocation(u"Germany "), std::nullopt);
    }

    void fragmentSearchMatchesTheDefinition() {
        // The definition: lower-case the fragment, take the last value in enumeration order
        // whose lower-cased display name occurs in it.
        const auto reference = [](const QString& fragment) -> std::optional<VlessLocationNew> {
            const QString lower = fragment.toLower();
            std::optional<VlessLocationNew> found;
            for (const auto value : VlessLocations::values()) {
                if (lower.contains(VlessLocations::location(value).toLower())) {
                    found = value;
                }
            }
            return found;
        };
        // The hand-picked fragments cover mixed case, non-ASCII characters whose lower case
        // differs, doubled blanks, names run together, the empty text and text without any
        // country.
        QStringList fragments = {
            QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA gErMaNy 2"),
            QString::fromUtf8("\xE2\x84\xAA"
                              "azakhstan"),     // Kelvin sign lower-cases to k
            QString::fromUtf8("\xC4\xB0NDIA"),  // dotted capital I
            QString::fromUtf8("\xD0\x93\xD0\xB5\xD1\x80\xD0\xBC\xD0\xB0\xD0\xBD\xD0"
                              "\xB8\xD1\x8F Germany"),
            "UnitedKingdom",
            "united  kingdom",
            "",
            "no country",
            "SAN MARINO-1"};
        const auto& values = VlessLocations::values();
        // Every display name is paired with each of four fixed names, in both orders and with one
        // side upper-cased, so the search must pick the later value in enumeration order wherever
        // each name stands in the text.
        for (const auto a : values) {
            for (const auto b : {VlessLocationNew::russia, VlessLocationNew::philippines,
                                 VlessLocationNew::vietnam, VlessLocationNew::hongKong}) {
                fragments.append(VlessLocations::location(a).toUpper() + " / " +
                                 VlessLocations::location(b));
                fragments.append(VlessLocations::location(b) + "-" + VlessLocations::location(a));
            }
        }
        for (const QString& fragment : fragments) {
            QVERIFY2(VlessLocations::findInFragment(fragment) == reference(fragment),
                     qPrintable(fragment));
        }
        // A fixed expectation for the Kelvin-sign fragment, because equality with the reference
        // alone would also pass if both found nothing.
        QCOMPARE(VlessLocations::findInFragment(QString::fromUtf8("\xE2\x84\xAA"
                                                                  "azakhstan")),
                 std::optional(VlessLocationNew::kazakhstan));
    }

    void storedFormOfAnEndpoint() {
        const VpnKeyNew key = richKey();
        // The exact compact text pins the member order, null for every unset optional, non-ASCII
        // written as raw UTF-8 rather than as escapes, and the member spelled "lenght"; ping is
        // not written.
        QCOMPARE(QString::fromStdString(key.vlessStatics[0].toJson().dump()),
                 QString::fromUtf8(
                     "{\"staticLink\":\"vless://u1@[2001:db8::1]:8443?type=ws#Ünïcode [A]\","
                     "\"tag\":\"tag-1\",\"title\":\"Ünïcode [A]\",\"location\":null,"
                     "\"address\":\"2001:db8::1\",\"port\":8443,\"uuid\":\"u1\","
                     "\"sni\":\"s1.example\",\"security\":\"tls\",\"publicKey\":null,"
                     "\"shortId\":null,\"fingerprint\":\"chrome\",\"flow\":null,\"type\":\"ws\","
                     "\"xhttpParams\":null,\"wsParams\":{\"path\":\"/ws\",\"host\":\"h.example\"},"
                     "\"alpn\":[\"h2\",\"http/1.1\"],"
                     "\"fragmentParams\":{\"packets\":\"tlshello\",\"lenght\":\"10-20\","
                     "\"interval\":\"5\"},\"muxConcurrency\":8,\"tags\":[\"A\",\"B\"]}"));

        const ordered_json second = key.vlessStatics[1].toJson();
        // A location is stored as its display name.
        QVERIFY(second["location"] == ordered_json("Netherlands"));
        QCOMPARE(QString::fromStdString(second["xhttpParams"].dump()),
                 QString("{\"mode\":\"auto\",\"path\":\"/x\"}"));
        QVERIFY(second["alpn"] == ordered_json::array());
        QVERIFY(second["tags"] == ordered_json::array());
        // An unset mux value is stored as null, while an empty group list is stored as an empty
        // array.
        QVERIFY(second["muxConcurrency"].is_null());

        const ordered_json json = key.toJson();
        std::vector<std::string> members;
        for (const auto& [name, value] : json.items()) {
            members.push_back(name);
        }
        // The key's members come in this fixed order; the current and auto endpoints are not
        // written.
        QCOMPARE(members,
                 (std::vector<std::string>{"id", "title", "subscriptionLink", "vlessStatics"}));
        QCOMPARE(int(json["vlessStatics"].size()), 2);
        // A default key stores subscriptionLink as null, not as an empty text.
        QVERIFY(VpnKeyNew{}.toJson()["subscriptionLink"].is_null());
    }

    // The key list's text is written straight from the records; it must be the bytes of the
    // document's compact form, whatever the texts hold.
    void listTextIsTheDocumentsText_data() {
        QTest::addColumn<VpnKeyNew>("key");
        QTest::newRow("rich key") << richKey();
        QTest::newRow("no endpoints, no subscription") << VpnKeyNew{};

        VpnKeyNew escapes = richKey();
        escapes.title = QStringLiteral("quote \" backslash \\ slash / tab \t nl \n cr \r");
        // Control characters below 0x20 must be escaped, including 0x08 and 0x0C, which have short
        // JSON escapes; DEL (0x7F) is left as it is.
        escapes.vlessStatics[0].title = QString(QChar(0x01)) + QChar(0x1F) + QChar(0x7F) +
                                        QChar(0x08) + QChar(0x0C);
        escapes.vlessStatics[1].tags = {QStringLiteral("\"A\""), QStringLiteral("\\")};
        // Long texts are checked eight characters at a time: a character to escape in the
        // second block, and DEL (never escaped) next to U+0080 (UTF-8, two bytes).
        escapes.vlessStatics[0].address = QStringLiteral("0123456789\\bcdefghi");
        escapes.vlessStatics[1].address = QStringLiteral("0123456789a") + QChar(0x7F) +
                                          QChar(0x80) + QStringLiteral("zzzzzzzzz");
        escapes.vlessStatics[1].uuid = QStringLiteral("0123456789abcd\n");
        QTest::newRow("characters JSON escapes") << escapes;

        VpnKeyNew unicode = richKey();
        unicode.title = QString::fromUtf8("Ключ 🔑 ☃");
        // A leading byte-order mark inside a value must be written out, not dropped.
        unicode.vlessStatics[0].address = QString(QChar(0xFEFF)) + "host";
        unicode.vlessStatics[1].sni = QString::fromUtf8("é") + QChar(0x0A);
        QTest::newRow("non-ASCII, byte-order mark") << unicode;

        VpnKeyNew surrogate = richKey();
        // An unpaired surrogate: whatever the string conversion makes of it, listText must match
        // dump() byte for byte.
        surrogate.title = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
        QTest::newRow("lone surrogate") << surrogate;

        VpnKeyNew numbers = richKey();
        numbers.vlessStatics[0].port = 0;
        // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
        // in int before negation.
        numbers.vlessStatics[0].muxConcurrency = -2147483647 - 1;
        numbers.vlessStatics[1].port = 65535;
        numbers.vlessStatics[1].muxConcurrency = 2147483647;
        // An unset ALPN and an empty title, so both null and "" appear in the output.
        numbers.vlessStatics[1].alpn = std::nullopt;
        numbers.vlessStatics[1].title.clear();
        QTest::newRow("number limits, nulls, empty text") << numbers;
    }

    void listTextIsTheDocumentsText() {
        QFETCH(VpnKeyNew, key);
        // Compares against nlohmann's compact dump of the same records, for two keys, for one key
        // and for the empty list.
        const ordered_json document = ordered_json::array({key.toJson()});
        QCOMPARE(QString::fromStdString(VpnKeyNew::listText({key, key})),
                 QString::fromStdString(ordered_json::array({key.toJson(), key.toJson()}).dump()));
        QCOMPARE(VpnKeyNew::listText({key}), document.dump());
        QCOMPARE(VpnKeyNew::listText({}), std::string("[]"));
    }

    // The key list is read straight from its text when it is exactly as listText() writes it;
    // anything else is left to the document reader, which repairs, drops and reports.
    void listFromTextReadsWhatTheDocumentReads_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("direct");  // read straight from the text

        VpnKeyNew escapes = richKey();
        escapes.title = QString::fromUtf8("\"Ключ\"\n\\ 🔑");
        escapes.vlessStatics[1].tags = {QStringLiteral("A"), QStringLiteral("\t")};
        VpnKeyNew repeated = richKey();
        // Appends copies of the second endpoint whose group lists shrink to one entry and then
        // grow to three, so each entry must be read with its own groups after a neighbour that has
        // different ones.
        repeated.vlessStatics[1].tags = {QStringLiteral("A"), QStringLiteral("B")};
        repeated.vlessStatics.append(repeated.vlessStatics[1]);
        repeated.vlessStatics.last().tags = {QStringLiteral("A")};
        repeated.vlessStatics.append(repeated.vlessStatics[1]);
        repeated.vlessStatics.last().tags = {QStringLiteral("A"), QStringLiteral("B"),
                                             QStringLiteral("C")};
        const std::string rich = VpnKeyNew::listText({richKey()});
        const auto row = [](const char* name, const std::string& text, bool direct) {
            // Catches changed() returning empty because its search text was not found in the rich
            // key.
            QVERIFY2(!text.empty(), name);
            QTest::newRow(name) << QByteArray::fromStdString(text) << direct;
        };

        row("rich key", rich, true);
        row("empty list", "[]", true);
        row("keys without endpoints, texts to escape, repeated groups",
            VpnKeyNew::listText({VpnKeyNew{}, escapes, repeated}), true);
        // Indented output with blanks between values is still expected to be read directly.
        row("blanks between values", ordered_json::parse(rich).dump(2), true);
        // A leading UTF-8 byte-order mark, and trailing NUL bytes with anything after them, are
        // still expected to be read directly.
        row("byte-order mark before, NUL bytes after",
            "\xEF\xBB\xBF" + rich + std::string(3, '\0') + "junk", true);

        // From here on, each row alters the text so it no longer matches what listText writes; the
        // direct reader must decline and leave the text to the document reader.
        row("extra member", changed(rich, "\"port\":8443", "\"port\":8443,\"extra\":1"), false);
        row("member missing", changed(rich, ",\"tags\":[\"A\",\"B\"]", ""), false);
        row("members in another order",
            changed(rich, "\"id\":\"6a0d7f0e-3c55-4b4b-8f43-3f5e1e8f7a11\",\"title\":\"Home\"",
                    "\"title\":\"Home\",\"id\":\"6a0d7f0e-3c55-4b4b-8f43-3f5e1e8f7a11\""),
            false);
        row("port as a fraction", changed(rich, "\"port\":8443", "\"port\":8443.0"), false);
        row("port as text", changed(rich, "\"port\":8443", "\"port\":\"8443\""), false);
        row("port beyond int", changed(rich, "\"port\":8443", "\"port\":4294967296"), false);
        // Rows marked repaired or dropped are texts that the document reader changes on loading.
        row("empty server name (repaired)", changed(rich, "\"sni\":\"s1.example\"", "\"sni\":\"\""),
            false);
        row("blank REALITY key (dropped)",
            changed(rich, "\"publicKey\":\"PK\"", "\"publicKey\":\"none\""), false);
        row("groups null", changed(rich, "\"tags\":[\"A\",\"B\"]", "\"tags\":null"), false);
        row("ALPN name not text", changed(rich, "[\"h2\",\"http/1.1\"]", "[2,\"http/1.1\"]"),
            false);
        row("location not text", changed(rich, "\"location\":null", "\"location\":5"), false);
        row("parameters short of a member",
            changed(rich, "{\"mode\":\"auto\",\"path\":\"/x\"}", "{\"mode\":\"auto\"}"), false);
        // Keeps the key but adds a number after it in the array.
        row("a key that is not an object", "[" + rich.substr(1, rich.size() - 2) + ",3]", false);
        // The key object without the surrounding array brackets.
        row("not a list", rich.substr(1, rich.size() - 2), false);
        // The text with its closing bracket cut off.
        row("damaged text", rich.substr(0, rich.size() - 1), false);
    }

    void listFromTextReadsWhatTheDocumentReads() {
        QFETCH(QByteArray, text);
        QFETCH(bool, direct);
        // The direct reader stands aside while the debug console prints every entry.
        QLoggingCategory::setFilterRules(QStringLiteral("korva.console=true"));
        // With the console category enabled, listFromText must return nothing for every row,
        // whether or not the text is in direct form.
        QVERIFY(!VpnKeyNew::listFromText(text.toStdString()));
        // With the category disabled, the direct reader answers only for texts in listText's own
        // form.
        QLoggingCategory::setFilterRules(QStringLiteral("korva.console=false"));
        const auto keys = VpnKeyNew::listFromText(text.toStdString());
        // Clears the rules set above, so later slots see the default logging setup.
        QLoggingCategory::setFilterRules(QString());

        QCOMPARE(keys.has_value(), direct);
        if (keys) {
            const auto fromDocument = keysFromDocument(text.toStdString());
            QVERIFY(fromDocument);
            // A direct read must give the same keys as the document reader, compared through their
            // list texts.
            QCOMPARE(QString::fromStdString(VpnKeyNew::listText(*keys)),
                     QString::fromStdString(VpnKeyNew::listText(*fromDocument)));
        }
    }

    void roundTrip() {
        const VpnKeyNew key = richKey();
        // Goes through text and back, so the load sees exactly what a save would write.
        const std::string text = ordered_json::array({key.toJson()}).dump();

        const auto loaded = VpnKeyNew::fromJson(ordered_json::parse(text)[0]);
        QVERIFY(loaded);
        QCOMPARE(loaded->id, key.id);
        QCOMPARE(loaded->title, key.title);
        QCOMPARE(loaded->subscriptionLink, key.subscriptionLink);
        QCOMPARE(loaded->vlessStatics.size(), 2);
        QCOMPARE(loaded->vlessStatics[0].tag, QString("tag-1"));
        // An empty group list comes back as empty, not as missing.
        QCOMPARE(loaded->vlessStatics[1].tags, QStringList());
        QCOMPARE(loaded->vlessStatics[0].tags, QStringList({"A", "B"}));
        QCOMPARE(loaded->vlessStatics[1].location, std::optional(VlessLocationNew::netherlands));
        QCOMPARE(QString::fromStdString(loaded->toJson().dump()),
                 QString::fromStdString(key.toJson().dump()));
        // ping and the current and auto endpoints are not stored, so they come back unset.
        QCOMPARE(loaded->vlessStatics[0].ping, std::nullopt);
        QVERIFY(!loaded->currentVlessStatic && !loaded->autoVlessStatic);
    }

    // A text that starts with U+FEFF must not lose it between save and load.
    void byteOrderMarkSurvivesTheStoredForm() {
        VpnKeyNew key = richKey();
        const QString bom(QChar(0xFEFF));
        key.title = bom + key.title;
        key.vlessStatics[0].title = bom + "Germany 1";
        key.vlessStatics[0].address = bom + key.vlessStatics[0].address;
        key.vlessStatics[0].tags = {bom + "A"};
        // Four members of different kinds carry the mark at their start.
        const std::string text = ordered_json::array({key.toJson()}).dump();

        const auto loaded = VpnKeyNew::fromJson(ordered_json::parse(text)[0]);
        QVERIFY(loaded);
        QCOMPARE(loaded->title, key.title);
        QCOMPARE(loaded->vlessStatics[0].title, key.vlessStatics[0].title);
        QCOMPARE(loaded->vlessStatics[0].address, key.vlessStatics[0].address);
        QCOMPARE(loaded->vlessStatics[0].tags, key.vlessStatics[0].tags);
    }

    void loadingRepairsOrDrops_data() {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("sni");
        QTest::addColumn<QString>("message");  // the last console line starts with it

        // A quoted TLS link with the fixture user id for splicing into patches; it has no sni
        // parameter.
        const QString tlsLink =
            "\"vless://" + testUserId + "@h.example:443?security=tls&type=tcp\"";
        // The intact endpoint keeps its stored sni, and the last console line is still the dump
        // line that starts every load.
        QTest::newRow("intact") << "" << QStringList() << true << "www.example.com"
                                << "test json: ";
        // The sni is taken from the link's query and percent-decoded: a%2Eexample becomes
        // a.example.
        QTest::newRow("sni missing: from the link")
            << "{\"staticLink\":\"vless://" + testUserId +
                   "@h.example:443?sni=a%2Eexample&type=tcp\"}"
            << QStringList{"sni"} << true << "a.example"
            << "test json: ";
        // When the link does not parse as a URI, sni= is found by a plain search that ends at "&"
        // and does no percent-decoding, so raw%41v stays as written.
        QTest::newRow("sni empty, link not a URI: plain search")
            << "{\"sni\":\"\",\"staticLink\":\"junk sni=raw%41v&x#y\"}" << QStringList() << true
            << "raw%41v"
            << "test json: ";
        // With no sni anywhere, the stored address is used. The expected message shows the link's
        // user id cut out of the logged JSON.
        QTest::newRow("sni missing, link without one: the address")
            << "{\"staticLink\":" + tlsLink + "}" << QStringList{"sni"} << true << "de1.example.net"
            << "VlessStaticNew.fromJson: sni not found in saved key, using address "
               "(de1.example.net) as fallback. json={\"staticLink\":\"vless://@h.example";
        // Without sni or address there is nothing to connect to, so the endpoint is dropped.
        QTest::newRow("sni and address missing")
            << "{\"staticLink\":" + tlsLink + "}" << QStringList{"sni", "address"} << false << ""
            << "VlessStaticNew.fromJson: sni and address both missing, skipping. json=";
        // A missing security is read as reality, and REALITY with a null publicKey is dropped; the
        // message names the endpoint's tag and title.
        QTest::newRow("security missing, publicKey null")
            << "{\"publicKey\":null}" << QStringList{"security"} << false << ""
            << QString::fromUtf8(
                   "VlessStaticNew.fromJson: reality key dropped — blank publicKey "
                   "(value=\"null\"). tag=2b1f0c4e-8a1d-4c55-b0e2-6d7f9a3c1e20 "
                   "title=Germany 1");
        // With tls, null REALITY members do not matter and the endpoint is kept.
        QTest::newRow("tls with publicKey null")
            << "{\"security\":\"tls\",\"publicKey\":null,\"shortId\":null}" << QStringList() << true
            << "www.example.com"
            << "test json: ";
        // The blank check ignores case and surrounding blanks, so "  NONE " counts as blank.
        QTest::newRow("publicKey none in capitals with blanks")
            << "{\"publicKey\":\"  NONE \"}" << QStringList() << false << ""
            << QString::fromUtf8(
                   "VlessStaticNew.fromJson: reality key dropped — blank publicKey "
                   "(value=\"  NONE \"). tag=");
        QTest::newRow("shortId empty")
            << "{\"shortId\":\"\"}" << QStringList() << false << ""
            << QString::fromUtf8(
                   "VlessStaticNew.fromJson: reality key dropped — blank shortId "
                   "(value=\"\"). tag=");
        // The title is logged, but the user id inside a link quoted in that title is removed as
        // well.
        QTest::newRow("title quoting another link")
            << "{\"shortId\":null,\"title\":\"Fin vless://" + testUserId + "@x.example\"}"
            << QStringList() << false << ""
            << QString::fromUtf8(
                   "VlessStaticNew.fromJson: reality key dropped — blank shortId "
                   "(value=\"null\"). tag=2b1f0c4e-8a1d-4c55-b0e2-6d7f9a3c1e20 "
                   "title=Fin vless://@x.example");
        // A wrong type or a missing required member ends the load with an error line instead of a
        // repair.
        QTest::newRow("port as text") << "{\"port\":\"443\"}" << QStringList() << false << ""
                                      << "VlessStaticNew.fromJson: error=";
        QTest::newRow("uuid missing") << "" << QStringList{"uuid"} << false << ""
                                      << "VlessStaticNew.fromJson: error=";
        QTest::newRow("tag missing") << "" << QStringList{"tag"} << false << ""
                                     << "VlessStaticNew.fromJson: error=";
        QTest::newRow("tags with a number")
            << "{\"tags\":[\"a\",1]}" << QStringList() << false << ""
            << "VlessStaticNew.fromJson: error=";
        QTest::newRow("xhttpParams as text")
            << "{\"xhttpParams\":\"x\"}" << QStringList() << false << ""
            << "VlessStaticNew.fromJson: error=";
        QTest::newRow("sni as a number") << "{\"sni\":5}" << QStringList() << false << ""
                                         << "VlessStaticNew.fromJson: error=";
        QTest::newRow("muxConcurrency as text")
            << "{\"muxConcurrency\":\"8\"}" << QStringList() << false << ""
            << "VlessStaticNew.fromJson: error=";
    }

    void loadingRepairsOrDrops() {
        QFETCH(QString, patch);
        QFETCH(QStringList, removed);
        QFETCH(bool, kept);
        QFETCH(QString, sni);
        QFETCH(QString, message);

        ChannelCapture capture;
        const auto endpoint = VlessStaticNew::fromJson(changedEndpoint(patch, removed));
        QCOMPARE(bool(endpoint), kept);
        if (kept) {
            QCOMPARE(endpoint->sni, sni);
        }
        // Every load writes to the console: the first line is the dump of the input, and the last
        // line tells the outcome.
        QVERIFY(!capture.console().isEmpty());
        QVERIFY2(capture.console().last().startsWith(message),
                 qPrintable(capture.console().last()));
        QVERIFY(capture.console().first().startsWith("test json: {\"staticLink\":"));
        // Neither the console nor any other captured channel may contain the user id.
        QVERIFY2(!capture.everything().contains(testUserId), qPrintable(capture.everything()));
    }

    // Texts equal to the previous endpoint's are shared with it; an entry must load the same
    // whatever was stored before it.
    void anEndpointLoadsTheSameAfterAnyNeighbour_data() {
        QTest::addColumn<QString>("previous");  // members changed in the stored endpoint
        QTest::addColumn<QString>("current");

        QTest::newRow("the same entry") << "" << "";
        // Differs from the previous value only in its last character, to catch a comparison that
        // stops early.
        QTest::newRow("server name differs in its last letter")
            << "" << R"({"sni": "www.example.con"})";
        // Equal lengths with different content, so whether a text is shared cannot be decided by
        // length.
        QTest::newRow("same length, other text")
            << R"({"title": "Germany 12", "uuid": "aaaa"})"
            << R"({"title": "Germany 21", "uuid": "aaab"})";
        QTest::newRow("non-ASCII text equal to the previous one")
            << R"({"title": "Köln 1", "sni": "é.example"})"
            << R"({"title": "Köln 1", "sni": "é.example"})";
        // An empty text following a non-empty one.
        QTest::newRow("empty after text") << R"({"title": "Germany 1"})" << R"({"title": ""})";
        QTest::newRow("fewer groups") << R"({"tags": ["A", "B"]})" << R"({"tags": ["A"]})";
        QTest::newRow("other group") << R"({"tags": ["A", "B"]})" << R"({"tags": ["A", "C"]})";
        QTest::newRow("no groups after groups") << R"({"tags": ["A"]})" << R"({"tags": []})";
        QTest::newRow("same groups") << R"({"tags": ["A", "Ü"]})" << R"({"tags": ["A", "Ü"]})";
        // The previous endpoint keeps the fixture's flow; the current one has none and must not
        // inherit it.
        QTest::newRow("null flow after a flow") << "" << R"({"flow": null})";
    }

    void anEndpointLoadsTheSameAfterAnyNeighbour() {
        QFETCH(QString, previous);
        QFETCH(QString, current);
        // The previous endpoint is loaded first so that it can be passed in as the neighbour.
        const auto before = VlessStaticNew::fromStored(fromNlohmann(changedEndpoint(previous, {})));
        QVERIFY(before);
        const boost::json::value stored = fromNlohmann(changedEndpoint(current, {}));
        const auto alone = VlessStaticNew::fromStored(stored);
        // Passing the neighbour must not change the result compared with loading alone.
        const auto afterIt = VlessStaticNew::fromStored(stored, &*before);
        QVERIFY(alone && afterIt);
        QCOMPARE(QString::fromStdString(afterIt->toJson().dump()),
                 QString::fromStdString(alone->toJson().dump()));
        // Both results must also write back exactly the stored input.
        QCOMPARE(afterIt->toJson().dump(), changedEndpoint(current, {}).dump());
    }

    void loadingOptionalMembers() {
        // Loads a patched endpoint and aborts the whole run through qFatal if it is dropped, since
        // every case here expects a kept endpoint.
        const auto load = [](const QString& patch, const QStringList& removed = {}) {
            auto endpoint = VlessStaticNew::fromJson(changedEndpoint(patch, removed));
            if (!endpoint) {
                qFatal("endpoint dropped: %s", qPrintable(patch));
            }
            return *endpoint;
        };
        QCOMPARE(load("{\"location\":\"Germany\"}").location,
                 std::optional(VlessLocationNew::germany));
        // location matches the display name exactly; a different case or a non-text value leaves
        // it unset without dropping the endpoint.
        QCOMPARE(load("{\"location\":\"germany\"}").location, std::nullopt);
        QCOMPARE(load("{\"location\":7}").location, std::nullopt);
        // A missing security is read as reality.
        QCOMPARE(load("", {"security"}).security, QString("reality"));
        // Only the stored spelling "lenght" is read; the spelling "length" leaves fragmentParams
        // unset.
        QCOMPARE(
            load("{\"fragmentParams\":{\"packets\":\"1-3\",\"length\":\"5\",\"interval\":\"2\"}}")
                .fragmentParams,
            std::nullopt);
        QCOMPARE(
            load("{\"fragmentParams\":{\"packets\":\"1-3\",\"lenght\":\"5\",\"interval\":\"2\"}}")
                .fragmentParams,
            std::optional(FragmentParams{"1-3", "5", "2"}));
        // A missing or null ws member becomes empty text, but a member of the wrong type unsets
        // the whole parameter object.
        QCOMPARE(load("{\"wsParams\":{\"path\":\"/p\"}}").wsParams,
                 std::optional(WsParams{"/p", ""}));
        QCOMPARE(load("{\"wsParams\":{\"path\":null,\"host\":\"h\"}}").wsParams,
                 std::optional(WsParams{"", "h"}));
        QCOMPARE(load("{\"wsParams\":{\"host\":3}}").wsParams, std::nullopt);
        // xhttpParams needs both of its members, or it is unset.
        QCOMPARE(load("{\"xhttpParams\":{\"path\":\"/p\"}}").xhttpParams, std::nullopt);
        // An alpn that is not an array is unset, and numbers inside the array are turned into
        // text.
        QCOMPARE(load("{\"alpn\":\"h2\"}").alpn, std::nullopt);
        QCOMPARE(load("{\"alpn\":[]}").alpn, std::optional(QStringList()));
        QCOMPARE(load("{\"alpn\":[\"h2\",3]}").alpn, std::optional(QStringList({"h2", "3"})));
        // Missing or null groups both load as an empty list.
        QCOMPARE(load("", {"tags"}).tags, QStringList());
        QCOMPARE(load("{\"tags\":null}").tags, QStringList());
        QCOMPARE(load("{\"flow\":null}").flow, std::nullopt);
        QCOMPARE(load("{\"muxConcurrency\":4}").muxConcurrency, std::optional(4));
    }

    void loadingAKey() {
        ChannelCapture capture;
        ordered_json json = VpnKeyNew{}.toJson();
        json["id"] = "k1";
        json["title"] = "Work";
        // Both endpoints are patched so they get dropped: one has a null port, the other a null
        // shortId.
        json["vlessStatics"] = ordered_json::array(
            {changedEndpoint("{\"port\":null}", {}), changedEndpoint("{\"shortId\":null}", {})});

        const auto key = VpnKeyNew::fromJson(json);
        QVERIFY(key);  // a key whose endpoints are all dropped is kept, empty
        QCOMPARE(key->id, QString("k1"));
        QCOMPARE(key->vlessStatics.size(), 0);
        // The console frames the load with the key's title and its stored endpoint count, and
        // closes with the count that was kept.
        QCOMPARE(capture.console().first(), QString("=== VpnKey \"Work\" loading (2 statics) ==="));
        QCOMPARE(capture.console().last(),
                 QString("=== VpnKey \"Work\" loaded: 0 statics kept ==="));
        QVERIFY(!capture.everything().contains(testUserId));
    }

    void unusableKeys_data() {
        QTest::addColumn<QString>("patch");
        // Each row breaks one key-level member, and any of these rejects the whole key, whereas
        // endpoint problems only drop the endpoint.
        QTest::newRow("id as a number") << "{\"id\":1}";
        QTest::newRow("id missing") << "{\"id\":null}";
        QTest::newRow("title null") << "{\"title\":null}";
        QTest::newRow("subscriptionLink as a number") << "{\"subscriptionLink\":2}";
        QTest::newRow("vlessStatics as an object") << "{\"vlessStatics\":{}}";
        QTest::newRow("endpoint that is not an object") << "{\"vlessStatics\":[\"x\"]}";
    }

    void unusableKeys() {
        QFETCH(QString, patch);
        ordered_json json = {{"id", "k"},
                             {"title", "t"},
                             {"subscriptionLink", nullptr},
                             {"vlessStatics", ordered_json::array()}};
        const ordered_json changes = ordered_json::parse(patch.toStdString());
        for (const auto& [name, value] : changes.items()) {
            json[name] = value;
        }
        QVERIFY(!VpnKeyNew::fromJson(json));
        // A top-level array is not a key either.
        QVERIFY(!VpnKeyNew::fromJson(ordered_json::array()));
    }

    void keyWithoutEndpointList() {
        // Only id and title are given; the missing subscription link and endpoint list load as
        // none and empty.
        const auto key = VpnKeyNew::fromJson({{"id", "k"}, {"title", "t"}});
        QVERIFY(key);
        QCOMPARE(key->subscriptionLink, std::nullopt);
        QVERIFY(key->vlessStatics.isEmpty());
    }

    void keysAreEqualByIdOnly() {
        // Equality compares ids only: a key with the same id and nothing else equals the rich key.
        VpnKeyNew a = richKey();
        VpnKeyNew b;
        b.id = a.id;
        QVERIFY(a == b);
        b.id += "x";
        QVERIFY(!(a == b));
    }

    void collectVlessStaticsToBase64() {
        VpnKeyNew key;
        // A key without endpoints gives an empty text.
        QCOMPARE(key.collectVlessStaticsToBase64(), QString());
        key.vlessStatics.resize(2);
        key.vlessStatics[0].staticLink = "vless://a@h#Ü";
        key.vlessStatics[1].staticLink = "vless://b@h";
        // The links are joined with single newlines and no trailing one, then encoded as UTF-8 and
        // standard padded Base64.
        const QString encoded = key.collectVlessStaticsToBase64();
        QCOMPARE(QByteArray::fromBase64(encoded.toLatin1()),
                 QString("vless://a@h#Ü\nvless://b@h").toUtf8());
        QCOMPARE(encoded, QString("dmxlc3M6Ly9hQGgjw5wKdmxlc3M6Ly9iQGg="));
    }

    void legacyKey() {
        // The legacy parser reads a numeric id as no id and keeps access, base64 and sni as text.
        const auto legacy = VpnKey::fromJson(ordered_json::parse(
            "{\"id\":5,\"title\":\"Old\",\"access\":\"https://x/sub\",\"initIsAuto\":null,"
            "\"initCurrentVlessStaticTitle\":\"x\",\"sni\":\"s\",\"base64\":\"YQ==\","
            "\"lastLocationWin\":null}"));
        QCOMPARE(legacy.title, QString("Old"));
        QCOMPARE(legacy.access, QString("https://x/sub"));
        QCOMPARE(legacy.base64, std::optional<QString>("YQ=="));
        QCOMPARE(legacy.sni, std::optional<QString>("s"));
        QCOMPARE(legacy.id, std::nullopt);

        // Unlike VpnKeyNew::fromJson, the legacy parser throws std::runtime_error when the title
        // is missing, when access is not text, or when the input is not an object.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 VpnKey::fromJson(ordered_json{{"access", "a"}}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 VpnKey::fromJson(ordered_json{{"title", "t"}, {"access", 1}}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, VpnKey::fromJson(ordered_json::array()));
    }
};

QTEST_GUILESS_MAIN(TestKeyRecords)
#include "tst_key_records.moc"
