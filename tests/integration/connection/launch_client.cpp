// A client process for the death test: connects the test key with the launch code, from
// the program folder given as its working directory, in the mode given (vpn or proxy);
// prints "pids SINGBOX XRAY" once connected (0 for a child it has not), then runs until it
// is killed. Prints "error TEXT" and exits with 1 when the launch fails.
//
// With "quit" as a third argument it ends its event loop once connected, lets the provider
// and then the application object go as the program does, prints "ended" and waits, still
// alive, until its standard input closes: a child it has not reaped would show as a zombie.

#include <cstdio>

#include <QCoreApplication>
#include <QStandardPaths>

#include "app_config.h"
#include "connection_provider.h"
#include "launch_support.h"
#include "log.h"

namespace {

int run(QCoreApplication& app, const QString& logFolder, const QString& mode, bool quit)
{
    QStandardPaths::setTestModeEnabled(true);
    Log::resetForTests(logFolder);
    DeploymentConfig deployment = AppConfig::deployment();
    deployment.connectivityCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
    AppConfig::setDeployment(deployment);

    // Defaults as in the product: lib_win and the helper library under the working folder.
    ConnectionProvider::Options options;
    options.settleDelay = std::chrono::milliseconds(300);
    ConnectionProvider provider(options);
    provider.changeConnectMode(mode == "proxy" ? ConnectMode::proxy : ConnectMode::vpn);
    bool reported = false;
    QObject::connect(&provider, &ConnectionProvider::changed, &app, [&] {
        if (provider.state() == ConnectionProviderState::connect && !reported) {
            reported = true;
            const auto children = provider.launchProcesses();
            std::printf("pids %lld %lld\n", static_cast<long long>(children.singBox.value_or(0)),
                        static_cast<long long>(children.xray.value_or(0)));
            std::fflush(stdout);
            if (quit) {
                app.exit(0);
            }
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

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    bool quit = false;
    {
        QCoreApplication app(argc, argv);
        const QStringList args = app.arguments();
        if (args.size() < 3 || args.size() > 4 || (args[2] != "vpn" && args[2] != "proxy") ||
            (args.size() == 4 && args[3] != "quit")) {
            std::fprintf(stderr, "usage: launch_client LOG_FOLDER vpn|proxy [quit]\n");
            return 2;
        }
        quit = args.size() == 4;
        status = run(app, args[1], args[2], quit);
    }
    if (quit) {
        std::printf("ended\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    return status;
}
