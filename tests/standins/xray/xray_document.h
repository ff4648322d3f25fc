#pragma once

#include <string>
#include <vector>

#include <QHostAddress>

#include "standin_support.h"

namespace standin {

/// One inbound the stand-in listens on.
struct XrayListener {
    std::string tag;
    std::string protocol;  // "http", "socks" or "dokodemo-door"
    QHostAddress address;
    int port = 0;
    bool api = false;  // routed to the "api" tag: serves the gRPC control API
};

/// One VLESS outbound: its tag and the server it would reach.
struct XrayServer {
    std::string tag;
    std::string address;
};

/// What the stand-in needs of an accepted document.
struct XrayDocument {
    std::vector<XrayListener> listeners;
    /// The control API services the document enables ("RoutingService", ...).
    std::vector<std::string> apiServices;
    std::vector<std::string> balancerTags;
    /// Each balancer's selector (outbound tag prefixes), in the order of balancerTags.
    std::vector<std::vector<std::string>> balancerSelectors;
    std::vector<XrayServer> servers;
};

/// Checks an Xray configuration the way the core reads the parts the client sets, and
/// returns where to listen and what to serve. Throws ConfigError at the first problem.
XrayDocument checkXrayDocument(const Json& document);

}  // namespace standin
