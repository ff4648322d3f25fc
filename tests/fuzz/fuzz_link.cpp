// The vless:// link parser on arbitrary text: no crash, and an accepted endpoint survives its
// stored form unchanged (parse, store as the key list is stored, load, compare).

#include <nlohmann/json.hpp>

#include "endpoint_compare.h"
#include "fuzz_support.h"
#include "vpn_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const QString link = fuzz::text(data, size);
    const std::optional<VlessStaticNew> parsed = VlessStaticNew::fromStaticLink(link);
    if (!parsed) {
        return 0;
    }
    // The key list is stored as the text of a JSON array inside the settings file.
    VpnKeyNew key;
    key.id = QStringLiteral("key");
    key.vlessStatics.append(*parsed);
    const std::string stored = nlohmann::ordered_json::array({key.toJson()}).dump();
    const nlohmann::ordered_json loadedList = nlohmann::ordered_json::parse(stored);
    const std::optional<VpnKeyNew> loaded = VpnKeyNew::fromJson(loadedList.at(0));
    if (!loaded || loaded->vlessStatics.size() != 1) {
        fuzz::fail("an accepted endpoint does not load from its stored form", link);
    }
    const QString difference = fuzz::endpointDifference(*parsed, loaded->vlessStatics.front());
    if (!difference.isEmpty()) {
        fuzz::fail("an accepted endpoint changes through its stored form", difference);
    }
    return 0;
}
