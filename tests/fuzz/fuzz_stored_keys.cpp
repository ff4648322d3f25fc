// The stored key list and single stored keys (fromJson) on arbitrary JSON: no crash, and what
// loads is stable: storing a loaded key and loading it again gives the same key. The key
// store parses the list with Boost.JSON; it must read what nlohmann read, as the same
// document, except nesting deeper than maxStoredJsonDepth and exponents of ten or more
// digits, which it refuses.

#include <nlohmann/json.hpp>

#include "endpoint_compare.h"
#include "fuzz_support.h"
#include "stored_json.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

namespace {

std::size_t depthOf(const ordered_json& value)
{
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            deepest = std::max(deepest, depthOf(item));
        }
        return deepest + 1;
    }
    return 0;
}

void checkParsers(const uint8_t* data, size_t size, const ordered_json& document)
{
    const auto parsed =
        parseStoredJson(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool expected = !document.is_discarded() && depthOf(document) <= maxStoredJsonDepth;
    if (parsed.has_value() != expected && !fuzz::hasOverlongExponent(data, size)) {
        fuzz::fail(expected ? "Boost.JSON refuses a document nlohmann reads"
                            : "Boost.JSON reads a document nlohmann refuses");
    }
    if (parsed && toNlohmann(*parsed).dump() != document.dump()) {
        fuzz::fail("Boost.JSON reads a document differently from nlohmann",
                   QString::fromStdString(document.dump()));
    }
}

void checkKey(const ordered_json& element)
{
    const std::optional<VpnKeyNew> key = VpnKeyNew::fromJson(element);
    if (!key) {
        return;
    }
    const std::string stored = key->toJson().dump();
    if (VpnKeyNew::listText({*key}) != "[" + stored + "]") {
        fuzz::fail("the key list's text differs from its document's text",
                   QString::fromStdString(stored));
    }
    const std::optional<VpnKeyNew> again = VpnKeyNew::fromJson(ordered_json::parse(stored));
    if (!again) {
        fuzz::fail("a loaded key does not load again from its stored form",
                   QString::fromStdString(stored));
    }
    if (again->id != key->id || again->title != key->title ||
        again->subscriptionLink != key->subscriptionLink ||
        again->vlessStatics.size() != key->vlessStatics.size()) {
        fuzz::fail("a loaded key changes through its stored form", QString::fromStdString(stored));
    }
    for (qsizetype i = 0; i < key->vlessStatics.size(); ++i) {
        const QString difference =
            fuzz::endpointDifference(key->vlessStatics[i], again->vlessStatics[i]);
        if (!difference.isEmpty()) {
            fuzz::fail("a loaded endpoint changes through its stored form", difference);
        }
    }
}

// The key list read straight from its text: whatever it reads, the document reader reads as
// the same keys, none of them dropped.
void checkDirectReader(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<QList<VpnKeyNew>> keys = VpnKeyNew::listFromText(text);
    if (!keys) {
        return;
    }
    const auto parsed = parseStoredJson(text);
    if (!parsed || !parsed->is_array()) {
        fuzz::fail("the direct reader reads a text that is not a stored list");
    }
    QList<VpnKeyNew> fromDocument;
    for (const boost::json::value& element : parsed->get_array()) {
        auto key = VpnKeyNew::fromStored(element);
        if (!key) {
            fuzz::fail("the direct reader keeps a key the document reader drops");
        }
        fromDocument.append(std::move(*key));
    }
    const std::string direct = VpnKeyNew::listText(*keys);
    if (direct != VpnKeyNew::listText(fromDocument)) {
        fuzz::fail("the direct reader reads other keys than the document reader",
                   QString::fromStdString(direct));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const ordered_json document =
        ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    checkParsers(data, size, document);
    checkDirectReader(data, size);
    if (document.is_discarded()) {
        return 0;
    }
    if (document.is_array()) {
        for (const ordered_json& element : document) {
            checkKey(element);
        }
    } else {
        checkKey(document);
        if (document.is_object()) {
            if (auto endpoint = VlessStaticNew::fromJson(document)) {
                (void)endpoint->toJson().dump();
            }
        }
    }
    return 0;
}
