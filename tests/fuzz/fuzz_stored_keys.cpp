// The stored key list and single stored keys (fromJson) on arbitrary JSON: no crash, and what
// loads is stable: storing a loaded key and loading it again gives the same key.

#include <nlohmann/json.hpp>

#include "endpoint_compare.h"
#include "fuzz_support.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

namespace {

void checkKey(const ordered_json& element)
{
    const std::optional<VpnKeyNew> key = VpnKeyNew::fromJson(element);
    if (!key) {
        return;
    }
    const std::string stored = key->toJson().dump();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const ordered_json document =
        ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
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
