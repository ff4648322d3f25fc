// The service links' answer on arbitrary bytes, through the body decoding and the links'
// decoder: no crash, a failure is only ever the decoder's own error, and every link is
// either exactly what the answer sent or its default.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "links_provider.h"
#include "service_answers.h"

using nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The body is always decoded as JSON, and a body that decoding refuses ends the run without
    // further checks.
    const std::optional<ordered_json> body = decodeAnswerBody("application/json", bytes);
    if (!body) {
        return 0;
    }
    // Every default is a distinct text, so a field that received another field's default, or no
    // default, fails the comparison below.
    const LinkDefaults defaults{"default bot", "default email", "default support", "default site",
                                "default cabinet", "default channel", "default privacy",
                                "default terms", "default faq", "default buy"};
    std::optional<LinkDefaults> links;
    // Only std::runtime_error counts as the decoder's own refusal. Any other std::exception fails
    // the run, and an exception not derived from std::exception leaves the fuzz target.
    try {
        links = LinksProvider::linksFrom(*body, bytes, defaults);
    } catch (const std::runtime_error&) {
        return 0;  // the fetch fails and the defaults return
    } catch (const std::exception& error) {
        fuzz::fail("the links' decoder threw something unexpected", QString::fromUtf8(error.what()));
    }
    // An empty result is accepted only when the decoded body is JSON null.
    if (!links) {
        if (!body->is_null()) {
            fuzz::fail("an answer with a body was taken for an empty one");
        }
        return 0;
    }
    // Pairs each answer key with the LinkDefaults member it fills, through pointers to members, so
    // one loop checks all ten links.
    const std::pair<const char*, QString LinkDefaults::*> fields[] = {
        {"bot_link", &LinkDefaults::botLink},         {"email", &LinkDefaults::email},
        {"support_link", &LinkDefaults::supportLink}, {"site_link", &LinkDefaults::siteLink},
        {"login_lk", &LinkDefaults::loginLk},         {"tgk_link", &LinkDefaults::tgkLink},
        {"privacy_policy", &LinkDefaults::privacyPolicy}, {"conditions", &LinkDefaults::conditions},
        {"faq_link", &LinkDefaults::faqLink},         {"buy_link", &LinkDefaults::buyLink},
    };
    for (const auto& [key, field] : fields) {
        const auto member = body->find(key);
        const QString& value = (*links).*field;
        // A missing or null key must leave the default in place: with no "faq_link",
        // links->faqLink must still be "default faq".
        if (member == body->end() || member->is_null()) {
            if (value != defaults.*field) {
                fuzz::fail("a link the answer left out is not its default", QString::fromUtf8(key));
            }
            continue;
        }
        // get_ref throws on a non-string value, so this line expects every present, non-null link
        // to be a string.
        const std::string& sent = member->get_ref<const std::string&>();
        // The comparison is on raw UTF-8 bytes, so any re-encoding or trimming of a link counts as
        // a change.
        if (value.toUtf8() != QByteArray(sent.data(), qsizetype(sent.size()))) {
            fuzz::fail("a link changed on the way", QString::fromUtf8(key));
        }
    }
    return 0;
}
