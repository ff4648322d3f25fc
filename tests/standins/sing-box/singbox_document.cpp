#include "singbox_document.h"

#include <set>

#include <QString>
#include <QStringList>

namespace standin {

namespace {

const std::vector<std::string> topMembers = {"log",       "dns",      "ntp",        "certificate",
                                             "endpoints", "inbounds", "outbounds",  "route",
                                             "services",  "experimental"};
const std::vector<std::string> logMembers = {"disabled", "level", "output", "timestamp"};
// The TUN fields of sing-box 1.11, the version the client's document is written for. The
// legacy inbound fields at the end (sniff ... detour) are deprecated there and only warned
// about; 1.12 stops on them and 1.13 has removed them.
const std::vector<std::string> tunMembers = {
    "type",          "tag",          "interface_name",        "address",
    "mtu",           "auto_route",   "strict_route",          "route_address",
    "route_exclude_address", "stack", "endpoint_independent_nat", "udp_timeout",
    "platform",      "include_interface", "exclude_interface", "include_uid",
    "exclude_uid",   "auto_redirect", "sniff",                "sniff_override_destination",
    "sniff_timeout", "domain_strategy", "udp_disable_domain_unmapping", "detour"};
// Fields that 1.11 still reads but refuses to start with: their removal is due in the next
// release, so the deprecation is fatal unless an ENABLE_DEPRECATED_* variable allows it.
struct ImpendingRemoval {
    std::vector<std::string> fields;
    const char* description;
    const char* deprecatedIn;
    const char* envName;
};
const std::vector<ImpendingRemoval> tunRemovals = {
    {{"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
      "inet4_route_exclude_address", "inet6_route_exclude_address"},
     "legacy tun address fields", "1.10.0", "TUN_ADDRESS_X"},
    {{"gso"}, "GSO option in tun", "1.11.0", "TUN_GSO"},
};
const std::vector<std::string> dialMembers = {
    "detour",         "bind_interface", "inet4_bind_address", "inet6_bind_address",
    "routing_mark",   "reuse_addr",     "connect_timeout",    "tcp_fast_open",
    "tcp_multi_path", "udp_fragment",   "domain_strategy",    "fallback_delay"};
const std::vector<std::string> ruleMembers = {
    "type",           "inbound",        "ip_version",     "network",       "auth_user",
    "protocol",       "client",         "domain",         "domain_suffix", "domain_keyword",
    "domain_regex",   "source_ip_cidr", "ip_cidr",        "ip_is_private", "source_port",
    "source_port_range", "port",        "port_range",     "process_name",  "process_path",
    "process_path_regex", "package_name", "user",         "user_id",       "clash_mode",
    "rule_set",       "invert",         "outbound",       "action"};
const std::vector<std::string> routeMembers = {"rules", "rule_set", "final",
                                               "auto_detect_interface", "default_interface",
                                               "default_mark", "find_process"};
const std::vector<std::string> clashMembers = {
    "external_controller", "external_ui", "external_ui_download_url",
    "external_ui_download_detour", "secret", "default_mode", "access_control_allow_origin",
    "access_control_allow_private_network"};
const std::vector<std::string> outboundTypes = {
    "direct", "block", "socks", "http", "shadowsocks", "vmess", "trojan", "wireguard",
    "hysteria", "vless", "shadowtls", "tuic", "hysteria2", "tor", "ssh", "selector",
    "urltest", "dns"};

std::vector<std::string> withDial(std::vector<std::string> members)
{
    members.insert(members.end(), dialMembers.begin(), dialMembers.end());
    return members;
}

void checkPrefix(const std::string& text, const std::string& where)
{
    const QString prefix = QString::fromStdString(text);
    const int slash = prefix.indexOf('/');
    QHostAddress address;
    bool ok = slash > 0 && address.setAddress(prefix.left(slash));
    const int length = ok ? prefix.mid(slash + 1).toInt(&ok) : 0;
    const int maximum = address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
    if (!ok || length < 0 || length > maximum) {
        throw ConfigError(where + ": invalid prefix: " + text);
    }
}

void checkTun(const Json& inbound, const std::string& where)
{
    for (const ImpendingRemoval& removal : tunRemovals) {
        for (const std::string& field : removal.fields) {
            if (inbound.contains(field)) {
                throw ConfigError(at(where, field) + ": " + removal.description +
                                  " is deprecated in sing-box " + removal.deprecatedIn +
                                  " and will be removed in sing-box 1.12.0; to continuing "
                                  "using this feature, set environment variable "
                                  "ENABLE_DEPRECATED_" + removal.envName + "=true");
            }
        }
    }
    onlyMembers(inbound, tunMembers, where);
    optionalString(inbound, "interface_name", where);
    const Json& addresses = requireArray(inbound, "address", where);
    if (addresses.empty()) {
        throw ConfigError(at(where, "address") + ": missing interface address");
    }
    const auto prefixes = stringOrList(addresses, at(where, "address"));
    for (size_t i = 0; i < prefixes.size(); ++i) {
        checkPrefix(prefixes[i], at(at(where, "address"), i));
    }
    if (const Json* mtu = optionalMember(inbound, "mtu", where)) {
        if (!mtu->is_number_unsigned() || mtu->get<long long>() > 65535) {
            throw ConfigError(at(where, "mtu") + ": expected a whole number up to 65535");
        }
    }
    optionalChoice(inbound, "stack", {"system", "gvisor", "mixed"}, where);
    for (const char* flag : {"auto_route", "strict_route", "sniff", "sniff_override_destination",
                             "endpoint_independent_nat", "auto_redirect"}) {
        optionalBool(inbound, flag, where);
    }
    optionalChoice(inbound, "domain_strategy",
                   {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}, where);
}

void checkOutbound(const Json& outbound, const std::string& where)
{
    const std::string type = requireString(outbound, "type", where);
    bool known = false;
    for (const auto& name : outboundTypes) {
        known = known || name == type;
    }
    if (!known) {
        throw ConfigError(at(where, "type") + ": unknown outbound type: " + type);
    }
    if (type == "socks") {
        onlyMembers(outbound,
                    withDial({"type", "tag", "server", "server_port", "version", "username",
                              "password", "network", "udp_over_tcp"}),
                    where);
        if (requireString(outbound, "server", where).empty()) {
            throw ConfigError(at(where, "server") + ": missing server address");
        }
        requirePort(outbound, "server_port", where);
        optionalChoice(outbound, "version", {"4", "4a", "5"}, where);
    } else if (type == "direct") {
        onlyMembers(outbound, withDial({"type", "tag", "override_address", "override_port"}),
                    where);
    }
}

}  // namespace

SingBoxPlan checkSingBoxDocument(const Json& document)
{
    if (!document.is_object()) {
        throw ConfigError("the configuration is not a JSON object");
    }
    onlyMembers(document, topMembers, "");
    SingBoxPlan plan;

    if (const Json* log = optionalMember(document, "log", "")) {
        onlyMembers(*log, logMembers, "log");
        const bool disabled = optionalBool(*log, "disabled", "log").value_or(false);
        optionalChoice(*log, "level",
                       {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"},
                       "log");
        const auto output = optionalString(*log, "output", "log");
        plan.logTimestamp = optionalBool(*log, "timestamp", "log").value_or(false);
        if (!disabled && output) {
            plan.logOutput = *output;
        }
    }

    std::set<std::string> inboundTags;
    if (const Json* inbounds = optionalMember(document, "inbounds", "")) {
        if (!inbounds->is_array()) {
            throw ConfigError("inbounds: expected an array");
        }
        for (size_t i = 0; i < inbounds->size(); ++i) {
            const std::string where = at("inbounds", i);
            const std::string type = requireString((*inbounds)[i], "type", where);
            if (type != "tun") {
                throw ConfigError(at(where, "type") + ": the stand-in supports tun inbounds only, "
                                                       "not " + type);
            }
            checkTun((*inbounds)[i], where);
            const std::string tag = optionalString((*inbounds)[i], "tag", where).value_or("");
            if (!tag.empty() && !inboundTags.insert(tag).second) {
                throw ConfigError(at(where, "tag") + ": duplicate inbound tag: " + tag);
            }
        }
    }

    std::set<std::string> outboundTags;
    if (const Json* outbounds = optionalMember(document, "outbounds", "")) {
        if (!outbounds->is_array()) {
            throw ConfigError("outbounds: expected an array");
        }
        for (size_t i = 0; i < outbounds->size(); ++i) {
            const std::string where = at("outbounds", i);
            checkOutbound((*outbounds)[i], where);
            const std::string tag = optionalString((*outbounds)[i], "tag", where).value_or("");
            if (!tag.empty() && !outboundTags.insert(tag).second) {
                throw ConfigError(at(where, "tag") + ": duplicate outbound tag: " + tag);
            }
        }
    }

    if (const Json* route = optionalMember(document, "route", "")) {
        onlyMembers(*route, routeMembers, "route");
        optionalBool(*route, "auto_detect_interface", "route");
        if (const Json* rules = optionalMember(*route, "rules", "route")) {
            if (!rules->is_array()) {
                throw ConfigError("route.rules: expected an array");
            }
            for (size_t i = 0; i < rules->size(); ++i) {
                const Json& rule = (*rules)[i];
                const std::string where = at("route.rules", i);
                onlyMembers(rule, ruleMembers, where);
                for (const char* listable : {"process_name", "network", "inbound", "protocol"}) {
                    if (const Json* value = optionalMember(rule, listable, where)) {
                        stringOrList(*value, at(where, listable));
                    }
                }
                const std::string outbound = requireString(rule, "outbound", where);
                if (!outboundTags.count(outbound)) {
                    throw ConfigError(at(where, "outbound") + ": outbound not found for rule: " +
                                      outbound);
                }
            }
        }
        if (const auto final = optionalString(*route, "final", "route");
            final && !outboundTags.count(*final)) {
            throw ConfigError("route.final: default outbound not found: " + *final);
        }
    }

    if (const Json* experimental = optionalMember(document, "experimental", "")) {
        onlyMembers(*experimental, {"cache_file", "clash_api", "v2ray_api"}, "experimental");
        if (const Json* clash = optionalMember(*experimental, "clash_api", "experimental")) {
            const std::string where = "experimental.clash_api";
            onlyMembers(*clash, clashMembers, where);
            plan.secret = optionalString(*clash, "secret", where).value_or("");
            const auto controller = optionalString(*clash, "external_controller", where);
            if (controller && !controller->empty()) {
                const QString text = QString::fromStdString(*controller);
                const int colon = text.lastIndexOf(':');
                bool ok = colon > 0;
                const int port = ok ? text.mid(colon + 1).toInt(&ok) : 0;
                if (!ok || port < 1 || port > 65535 ||
                    text.mid(colon + 1) != QString::number(port)) {
                    throw ConfigError(at(where, "external_controller") +
                                      ": expected HOST:PORT, found " + *controller);
                }
                QString host = text.left(colon);
                if (host.startsWith('[') && host.endsWith(']')) {
                    host = host.mid(1, host.size() - 2);
                }
                plan.controllerAddress =
                    loopbackAddress(host.toStdString(), at(where, "external_controller"));
                plan.controllerPort = port;
            }
        }
    }
    return plan;
}

}  // namespace standin
