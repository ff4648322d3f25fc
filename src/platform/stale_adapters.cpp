#include "stale_adapters.h"

#include <nlohmann/json.hpp>

namespace platform {

std::optional<int> parseCountOutput(const QByteArray& output)
{
    bool ok = false;
    const int count = QString::fromUtf8(output).trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(count) : std::nullopt;
}

std::optional<QStringList> parseStaleTunLinks(const QByteArray& ipJson, const QString& tunName)
{
    const auto links = nlohmann::ordered_json::parse(ipJson.toStdString(), nullptr, false);
    if (!links.is_array()) {
        return std::nullopt;
    }
    const std::string wanted = tunName.toStdString();
    QStringList stale;
    for (const auto& link : links) {
        if (!link.is_object() || link.value("ifname", nlohmann::ordered_json()) != wanted) {
            continue;
        }
        const auto kind = link.value("/linkinfo/info_kind"_json_pointer, nlohmann::ordered_json());
        if (kind != "tun") {
            continue;
        }
        // A TUN device that a live process holds and has brought up reports LOWER_UP; one
        // whose owner is gone is down or without carrier.
        bool carried = false;
        for (const auto& flag : link.value("flags", nlohmann::ordered_json::array())) {
            carried = carried || flag == "LOWER_UP";
        }
        if (!carried) {
            stale << tunName;
        }
    }
    return stale;
}

}  // namespace platform
