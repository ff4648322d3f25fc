#include "xray_replies.h"

#include "utf8_text.h"

namespace {

// Tags go back to Xray when a location is pinned, so they must stay exactly as sent.
QString fromStd(const std::string& text)
{
    return utf8ToQString(text);
}

}  // namespace

QList<XrayOutboundStatus> outboundStatusesOf(
    const xray::core::app::observatory::command::GetOutboundStatusResponse& response)
{
    QList<XrayOutboundStatus> statuses;
    for (const auto& entry : response.status().status()) {
        statuses.append({fromStd(entry.outbound_tag()), entry.delay()});
    }
    return statuses;
}

XrayBalancerInfo balancerInfoOf(const xray::app::router::command::GetBalancerInfoResponse& response)
{
    const auto& balancer = response.balancer();
    XrayBalancerInfo info;
    info.overrideTarget = fromStd(balancer.override().target());
    for (const std::string& preferred : balancer.principle_target().tag()) {
        info.principleTargetTags.append(fromStd(preferred));
    }
    info.text = fromStd(response.ShortDebugString());
    return info;
}
