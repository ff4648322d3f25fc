// The version check's answer on arbitrary bytes, through the body decoding and the records'
// decoder: no crash, a failure is only ever the decoder's own error (never an exception from
// deeper down that a caller would not expect), and an accepted record holds exactly what
// the answer said.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app_version_provider.h"
#include "fuzz_support.h"
#include "service_answers.h"

using nlohmann::ordered_json;

namespace {

void checkRecord(const std::optional<AppVersion>& record, const ordered_json& body, const char* member)
{
    if (!record) {
        return;
    }
    const ordered_json& json = body[member];
    const ordered_json& urls = json["download_urls"];
    if (record->downloadUrls.size() != qsizetype(urls.size())) {
        fuzz::fail("an accepted record lost or gained download URLs", QString::fromUtf8(member));
    }
    if (record->isStable != json["is_stable"].get<bool>() || record->hasBeta != json["has_beta"].get<bool>() ||
        record->isBeta != json["is_beta"].get<bool>() ||
        record->isForbidden != json["is_forbidden"].get<bool>()) {
        fuzz::fail("an accepted record says something else than the answer", QString::fromUtf8(member));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<ordered_json> body = decodeAnswerBody("application/json", bytes);
    if (!body) {
        return 0;
    }
    AppVersionRecords records;
    try {
        records = AppVersionRecords::fromAnswer(*body);
    } catch (const std::runtime_error&) {
        return 0;  // the check fails and every record becomes none
    } catch (const std::exception& error) {
        fuzz::fail("the version answer's decoder threw something unexpected", QString::fromUtf8(error.what()));
    }
    checkRecord(records.currentVersion, *body, "current_version");
    checkRecord(records.newVersion, *body, "new_version");
    checkRecord(records.oldVersion, *body, "old_version");
    return 0;
}
