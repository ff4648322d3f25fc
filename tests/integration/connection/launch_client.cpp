// A client process for the death test: connects the test key with the launch code, from
// the program folder given as its working directory, in the mode given (vpn or proxy);
// prints "pids SINGBOX XRAY" once connected (0 for a child it has not), then runs until it
// is killed. Prints "error TEXT" and exits with 1 when the launch fails.

#include <cstdio>

#include <QCoreApplication>
#include <QStandardPaths>

#include "app_config.h"
#include "connection_provider.h"
#include "launch_support.h"
#include "log.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || (args[2] != "vpn" && args[2] != "proxy")) {
        std::fprintf(stderr, "usage: launch_client LOG_FOLDER vpn|proxy\n");
        return 2;
    }
    QStandardPaths::setTestModeEnabled(true);
    Log::resetForTests(args[1]);
    DeploymentConfig deployment = AppConfig::deployment();
    deployment.connectivityCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
    AppConfig::setDeployment(deployment);

    // Defaults as in the product: lib_win and the helper library under the working folder.
    ConnectionProvider::Options options;
    options.settleDelay = std::chrono::milliseconds(300);
    ConnectionProvider provider(options);
    provider.changeConnectMode(args[2] == "proxy" ? ConnectMode::proxy : ConnectMode::vpn);
    bool reported = false;
    QObject::connect(&provider, &ConnectionProvider::changed, &app, [&] {
        if (provider.state() == ConnectionProviderState::connect && !reported) {
            reported = true;
            const auto children = provider.launchProcesses();
            std::printf("pids %lld %lld\n", static_cast<long long>(children.singBox.value_or(0)),
                        static_cast<long long>(children.xray.value_or(0)));
            std::fflush(stdout);
        } else if (provider.state() == ConnectionProviderState::disconnect &&
                   provider.errorMessage()) {
            std::printf("error %s\n", qPrintable(*provider.errorMessage()));
            std::fflush(stdout);
            app.exit(1);
        }
    });
    provider.connect(launchtest::testKey());
    return app.exec();
}
