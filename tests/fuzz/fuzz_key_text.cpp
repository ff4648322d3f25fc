// Pasted text and Base64 subscription bodies (fromText): no crash, and what is imported can
// be shared: the key's Base64 text imports again to the same endpoints, and each endpoint's
// stored link parses back to the same endpoint.

#include "endpoint_compare.h"
#include "fuzz_support.h"
#include "vpn_key.h"

namespace {

// Equal but for the outbound tag, which every parse makes afresh.
QString differenceIgnoringTag(const VlessStaticNew& a, VlessStaticNew b)
{
    b.tag = a.tag;
    return fuzz::endpointDifference(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const QString text = fuzz::text(data, size);
    const std::optional<VpnKeyNew> key = VpnKeyNew::fromText(text, std::nullopt);
    if (!key) {
        return 0;
    }
    if (key->vlessStatics.isEmpty()) {
        fuzz::fail("an imported key has no endpoint", text);
    }
    for (const VlessStaticNew& endpoint : key->vlessStatics) {
        const std::optional<VlessStaticNew> again = VlessStaticNew::fromStaticLink(endpoint.staticLink);
        if (!again) {
            fuzz::fail("an imported endpoint's link no longer parses", endpoint.staticLink);
        }
        if (const QString difference = differenceIgnoringTag(endpoint, *again); !difference.isEmpty()) {
            fuzz::fail("an imported endpoint's link parses to another endpoint", difference);
        }
    }
    const QString shared = key->collectVlessStaticsToBase64();
    const std::optional<VpnKeyNew> imported = VpnKeyNew::fromText(shared, std::nullopt);
    if (!imported || imported->vlessStatics.size() != key->vlessStatics.size()) {
        fuzz::fail("a shared key does not import again", shared);
    }
    for (qsizetype i = 0; i < key->vlessStatics.size(); ++i) {
        const QString difference =
            differenceIgnoringTag(key->vlessStatics[i], imported->vlessStatics[i]);
        if (!difference.isEmpty()) {
            fuzz::fail("a shared key imports to other endpoints", difference);
        }
    }
    return 0;
}
