#pragma once

#include <QString>

#include "deployment.h"

/// Process-wide configuration that does not change during a run.
class AppConfig {
public:
    /// Marks the build as not a television build; a second call throws.
    static void init();
    static bool isAndroidTV();
    /// Base URL of the admin API: HTTPS, path "/api", no trailing slash.
    static QString adminApiBaseUrl();

    /// The deployment in use: the compiled-in production values until setDeployment().
    static const DeploymentConfig& deployment();
    static void setDeployment(DeploymentConfig config);

    /// Tests: forget init() and the deployment.
    static void resetForTests();
};
