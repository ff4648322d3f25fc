// The service API's answers (allowed SNI names, allowed domains, the QR transfer's answer) on
// arbitrary bytes, through the body decoding every request uses and each answer's decoder:
// no crash, a text arrives exactly as the service sent it, and the decoders keep their
// promises (no whitespace in a domain, a QR answer is usable exactly when it has no error).
//
// First byte: bit 0 set marks the body as JSON; the rest is the body.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service_answers.h"

using nlohmann::ordered_json;

namespace {

void sameText(const QString& decoded, const ordered_json& sent, const char* what)
{
    const std::string& bytes = sent.get_ref<const std::string&>();
    if (decoded.toUtf8() != QByteArray(bytes.data(), qsizetype(bytes.size()))) {
        fuzz::fail(what, decoded);
    }
}

void checkSnis(const ordered_json& body)
{
    const std::optional<QStringList> snis = allowedSnisOf(body);
    const bool hasList = body.is_object() && body.contains("snis") && body["snis"].is_array();
    if (snis.has_value() != hasList) {
        fuzz::fail("an SNI answer is decoded exactly when it has a \"snis\" list");
    }
    if (!snis) {
        return;
    }
    qsizetype next = 0;
    for (const auto& entry : body["snis"]) {
        if (!entry.is_string()) {
            continue;
        }
        if (next >= snis->size()) {
            fuzz::fail("an SNI name of the answer is missing");
        }
        sameText((*snis)[next++], entry, "an SNI name changed on the way");
    }
    if (next != snis->size()) {
        fuzz::fail("the decoded SNI list has names the answer does not");
    }
}

void checkDomains(const ordered_json& body)
{
    const std::optional<QStringList> domains = allowedDomainsOf(body);
    if (!domains) {
        return;
    }
    if (!body.is_object() || !body.contains("domains") || domains->size() != qsizetype(body["domains"].size())) {
        fuzz::fail("the decoded domain list differs in length from the answer's");
    }
    for (const QString& domain : *domains) {
        for (QChar c : domain) {
            if (c.isSpace()) {
                fuzz::fail("an allowed domain keeps a whitespace character", domain);
            }
        }
    }
}

void checkQr(const ordered_json& body)
{
    const QrConnectAnswer answer = qrConnectAnswerOf(body);
    if (answer.error.isEmpty() != (answer.keyValue && answer.keyName)) {
        fuzz::fail("a QR answer is usable exactly when it has no error", answer.error);
    }
    if (answer.keyValue) {
        sameText(*answer.keyValue, body["key_value"], "the transferred key changed on the way");
    }
    if (answer.keyName) {
        sameText(*answer.keyName, body["key_name"], "the transferred key's name changed on the way");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    if (size == 0) {
        return 0;
    }
    const bool markedJson = (data[0] & 1) != 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const std::optional<ordered_json> body =
        decodeAnswerBody(markedJson ? "application/json; charset=utf-8" : "text/html", bytes);
    if (!body) {
        if (!markedJson) {
            fuzz::fail("a body not marked as JSON was refused as bad JSON");
        }
        return 0;
    }
    if (!markedJson && !body->is_null()) {
        fuzz::fail("a body not marked as JSON was decoded");
    }
    checkSnis(*body);
    checkDomains(*body);
    checkQr(*body);
    return 0;
}
