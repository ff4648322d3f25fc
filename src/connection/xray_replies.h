#pragma once

#include "xray_control.h"

#include "app/observatory/command/command.pb.h"
#include "app/router/command/command.pb.h"

// What the control calls hand the client from Xray's replies. Plain functions on the
// decoded messages, apart from the calls, so that they can be checked on any reply.

/// Every observed outbound of a GetOutboundStatus reply, in the reply's order.
QList<XrayOutboundStatus> outboundStatusesOf(
    const xray::core::app::observatory::command::GetOutboundStatusResponse& response);

/// The balancer state of a GetBalancerInfo reply.
XrayBalancerInfo balancerInfoOf(const xray::app::router::command::GetBalancerInfoResponse& response);
