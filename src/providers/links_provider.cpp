/*
 * Keeps the service's links current. The constructor starts from the deployment's defaults,
 * fetches at once and then on every timer tick. Each fetch asks the admin API for "/app_links",
 * accepts only status 200 and hands the body to linksFrom(). It then stores the parsed set or
 * returns everything to the defaults, and notifies in either case. linksFrom() fills the ten
 * fields through a table of JSON keys and member pointers.
 */
#include "links_provider.h"

#include <stdexcept>

#include <QPointer>

#include "admin_api.h"
#include "app_config.h"
#include "channels.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

// The JSON keys of the answer in the order they are taken, with the field each one sets.
struct LinkField {
    const char* key;
    // A pointer to member, so a single loop can set any of the ten fields.
    QString LinkDefaults::*field;
};

constexpr LinkField linkFields[] = {
    {"bot_link", &LinkDefaults::botLink},
    {"email", &LinkDefaults::email},
    {"support_link", &LinkDefaults::supportLink},
    {"site_link", &LinkDefaults::siteLink},
    {"login_lk", &LinkDefaults::loginLk},
    {"tgk_link", &LinkDefaults::tgkLink},
    {"privacy_policy", &LinkDefaults::privacyPolicy},
    {"conditions", &LinkDefaults::conditions},
    {"faq_link", &LinkDefaults::faqLink},
    {"buy_link", &LinkDefaults::buyLink},
};

}  // namespace

std::optional<LinkDefaults> LinksProvider::linksFrom(const ordered_json& data, const QByteArray& bytes,
                                                    const LinkDefaults& defaults)
{
    // No body, or JSON null. A body that was not marked as JSON is text: not an object.
    const QByteArray text = bytes.trimmed();
    // A body of "  null\n" trims to "null" and reads as no answer; a body not decoded as JSON
    // leaves DATA null with other text, and so fails the object check below.
    if (data.is_null() && (text.isEmpty() || text == "null")) {
        return std::nullopt;
    }
    if (!data.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }
    // Starts from the defaults, so any field the table does not name keeps its default.
    LinkDefaults links = defaults;
    for (const LinkField& link : linkFields) {
        const auto member = data.find(link.key);
        if (member == data.end() || member->is_null()) {
            links.*link.field = defaults.*link.field;
        } else if (member->is_string()) {
            // The value is converted from UTF-8.
            links.*link.field = utf8ToQString(member->get_ref<const std::string&>());
        } else {
            // For example "email": 5 gives "\"email\" is number, not a string"; one bad member
            // discards the whole answer.
            throw std::runtime_error(std::string("\"") + link.key + "\" is " +
                                     member->type_name() + ", not a string");
        }
    }
    return links;
}

LinksProvider::LinksProvider(Timing timing, QObject* parent)
    : QObject(parent), _timing(timing), _links(AppConfig::deployment().linkDefaults)
{
    // The fetch is not awaited: the constructor goes on once the request is under way.
    _getLinks();
    connect(&_timer, &QTimer::timeout, this, [this] { _getLinks(); });
    // The first periodic fetch comes one full period after construction.
    _timer.start(_timing.period);
}

QCoro::Task<> LinksProvider::_getLinks()
{
    // The provider may be deleted while the request is out; nothing is touched then.
    QPointer<LinksProvider> self(this);
    KORVA_DIAG() << "Fetching links from API...";
    const RequestOutcome outcome =
        co_await adminApiRequest("GET", QStringLiteral("/app_links"), {}, _timing.requestLimit);
    if (!self) {
        co_return;
    }

    try {
        if (!outcome.response) {
            throw std::runtime_error(outcome.error.toStdString());
        }
        const ApiResponse& response = *outcome.response;
        // Anything outside 2xx is thrown and handled by the catch below, which restores the
        // defaults.
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw std::runtime_error("the admin API answered with status " +
                                     std::to_string(response.statusCode));
        }
        // A 2xx other than 200, such as 204, is treated like an empty body: defaults, logged with
        // its status.
        const std::optional<LinkDefaults> links =
            response.statusCode == 200
                ? linksFrom(response.data, response.bytes, AppConfig::deployment().linkDefaults)
                : std::nullopt;
        if (!links) {
            KORVA_DIAG() << QStringLiteral("Failed to fetch links: status %1").arg(response.statusCode);
            _resetToDefaults();
            co_return;
        }
        // The whole set is replaced at once.
        _links = *links;
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("ERROR: Links._getLinks: ") + QString::fromUtf8(error.what());
        _resetToDefaults();
        co_return;
    }
    KORVA_DIAG() << "Links updated successfully from API";
    emit changed();
}

void LinksProvider::_resetToDefaults()
{
    _links = AppConfig::deployment().linkDefaults;
    KORVA_DIAG() << "Links reset to default values";
    emit changed();
}
