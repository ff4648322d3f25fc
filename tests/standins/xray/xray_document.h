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

/// Checks an Xray configuration the way the core reads the parts the client sets, and
/// returns where to listen. Throws ConfigError at the first problem.
std::vector<XrayListener> checkXrayDocument(const Json& document);

}  // namespace standin
