#pragma once

#include <string>
#include <vector>

#include <QHostAddress>

#include "standin_support.h"

namespace standin {

/// One inbound the stand-in listens on.
struct XrayListener {
    std::string tag;
    QHostAddress address;
    int port = 0;
    bool api = false;  // routed to the "api" tag: serves the gRPC control API
};

/// What the stand-in needs of an accepted document.
struct XrayDocument {
    std::vector<XrayListener> listeners;
    /// The control API services the document enables ("RoutingService", ...).
    std::vector<std::string> apiServices;
    std::vector<std::string> balancerTags;
};

/// Checks an Xray configuration the way the core reads the parts the client sets, and
/// returns where to listen and what to serve. Throws ConfigError at the first problem.
XrayDocument checkXrayDocument(const Json& document);

}  // namespace standin
