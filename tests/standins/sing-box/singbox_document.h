#pragma once

#include <string>

#include <QHostAddress>

#include "standin_support.h"

namespace standin {

/// What the sing-box stand-in needs from a checked configuration.
struct SingBoxPlan {
    QHostAddress controllerAddress;
    int controllerPort = 0;  // 0: no management API
    std::string secret;      // empty: the API asks for no authorization
    std::string logOutput;   // empty: no log file
    bool logTimestamp = false;
};

/// Checks a sing-box configuration the way sing-box reads the parts the client sets
/// (unknown fields refused, strict types, references resolved) and returns the plan.
/// Throws ConfigError at the first problem.
SingBoxPlan checkSingBoxDocument(const Json& document);

}  // namespace standin
