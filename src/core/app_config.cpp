#include "app_config.h"

#include <optional>
#include <stdexcept>

namespace {

std::optional<bool> s_isAndroidTV;
std::optional<DeploymentConfig> s_deployment;

}  // namespace

void AppConfig::init()
{
    if (s_isAndroidTV.has_value()) {
        throw std::logic_error("Field 'isAndroidTV' has already been initialized.");
    }
    s_isAndroidTV = false;
}

bool AppConfig::isAndroidTV()
{
    return s_isAndroidTV.value_or(false);
}

QString AppConfig::adminApiBaseUrl()
{
    return deployment().adminApiBaseUrl;
}

const DeploymentConfig& AppConfig::deployment()
{
    if (!s_deployment) {
        auto result = DeploymentConfig::parse(QByteArrayLiteral("{}"), QString());
        if (!result.config) {
            // A test keeps production.json valid, so this only fires on a broken build.
            throw std::logic_error("compiled-in deployment is invalid: " +
                                   result.error.toStdString());
        }
        s_deployment = std::move(result.config);
    }
    return *s_deployment;
}

void AppConfig::setDeployment(DeploymentConfig config)
{
    s_deployment = std::move(config);
}

void AppConfig::resetForTests()
{
    s_isAndroidTV.reset();
    s_deployment.reset();
}
