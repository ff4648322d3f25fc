#include "service_answers.h"

#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

QString textOf(const ordered_json& value)
{
    // Exactly as sent: a leading U+FEFF stays (QString::fromStdString would drop it).
    return utf8ToQString(value.get_ref<const std::string&>());
}

std::optional<QString> stringMember(const ordered_json& body, const char* name)
{
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return textOf(*it);
}

}  // namespace

bool isJsonContentType(const QByteArray& contentType)
{
    const QByteArray mime = contentType.split(';').first().trimmed().toLower();
    const qsizetype slash = mime.indexOf('/');
    if (slash <= 0) {
        return false;
    }
    const QByteArray type = mime.left(slash);
    const QByteArray subtype = mime.mid(slash + 1);
    return (type == "application" || type == "text") && (subtype == "json" || subtype.endsWith("+json"));
}

std::optional<ordered_json> decodeAnswerBody(const QByteArray& contentType, const QByteArray& bytes)
{
    if (!isJsonContentType(contentType) || bytes.isEmpty()) {
        return ordered_json();
    }
    ordered_json data = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(),
                                            nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) {
        return std::nullopt;
    }
    return data;
}

std::optional<QStringList> allowedSnisOf(const ordered_json& body)
{
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto member = body.find("snis");
    if (member == body.end() || !member->is_array()) {
        return std::nullopt;
    }
    QStringList snis;
    for (const auto& entry : *member) {
        if (entry.is_string()) {
            snis.append(textOf(entry));
        }
    }
    return snis;
}

std::optional<QStringList> allowedDomainsOf(const ordered_json& body)
{
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto member = body.find("domains");
    if (member == body.end() || !member->is_array()) {
        return std::nullopt;
    }
    QStringList domains;
    for (const auto& entry : *member) {
        if (!entry.is_string()) {
            return std::nullopt;
        }
        QString domain = textOf(entry);
        domain.removeIf([](QChar c) { return c.isSpace(); });
        domains.append(domain);
    }
    return domains;
}

QrConnectAnswer qrConnectAnswerOf(const ordered_json& body)
{
    QrConnectAnswer answer{stringMember(body, "key_value"), stringMember(body, "key_name"), {}};
    if (!answer.keyValue) {
        answer.error = QStringLiteral("\"key_value\" is missing or not a string");
    } else if (!answer.keyName) {
        answer.error = QStringLiteral("\"key_name\" is missing or not a string");
    }
    return answer;
}
