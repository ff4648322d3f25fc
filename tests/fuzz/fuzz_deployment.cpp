// deployment.json on arbitrary bytes: no crash, and the answer is either a configuration or
// an error that names a setting, never both and never neither.

#include "deployment.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const QByteArray document(reinterpret_cast<const char*>(data), qsizetype(size));
    const DeploymentConfig::Result result =
        DeploymentConfig::parse(document, QStringLiteral("/nonexistent-korva-fuzz"));
    if (result.config.has_value() == !result.error.isEmpty()) {
        fuzz::fail("a deployment answer must be a configuration or an error", result.error);
    }
    if (result.config && result.config->apiBaseUrls.size() != 3) {
        fuzz::fail("an accepted deployment does not have three API mirrors");
    }
    return 0;
}
