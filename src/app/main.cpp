#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>

#include "app_config.h"
#include "assets.h"
#include "deployment.h"
#include "exit_paths.h"
#include "single_instance.h"
#include "standard_error.h"
#include "startup.h"
#include "state_objects.h"
#include "tls.h"
#include "vpn_keys_provider.h"
#include "window_shell.h"

int main(int argc, char* argv[])
{
    AppConfig::init();
    // The debug console and the diagnostic log print to standard error. When it goes nowhere
    // (a Windows program started from Explorer), their lines are not even formatted: on a
    // large key list that is most of the load time. QT_LOGGING_RULES still turns them on.
    if (platform::standardErrorDiscarded()) {
        QLoggingCategory::setFilterRules(QStringLiteral("korva.console=false\nkorva.diag=false"));
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KorvaVPN"));
    QApplication::setApplicationDisplayName(QStringLiteral("Korva VPN"));
    // The window only hides when closed; the tray menu's "Quit" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The program's folder is the working directory: lib_win/ and update.exe live there.
    const QString programDir = QCoreApplication::applicationDirPath();
    QDir::setCurrent(programDir);

    const DeploymentConfig::Result deployment = DeploymentConfig::load(programDir);
    if (!deployment.config) {
        std::fprintf(stderr, "Korva VPN: deployment configuration error: %s\n", qPrintable(deployment.error));
        return 1;
    }
    AppConfig::setDeployment(*deployment.config);
    if (const QString error = installDeploymentCertificates(); !error.isEmpty()) {
        std::fprintf(stderr, "Korva VPN: deployment configuration error: %s\n", qPrintable(error));
        return 1;
    }

    SingleInstance instance;
    if (!instance.start()) {
        return 0;
    }

    runStartupHousekeeping();
    Assets::registerFonts();

    VpnKeysProvider keys;
    StateObjects state(keys);
    WindowShell window(state);
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &WindowShell::restore);
    // A termination request of the system ends the program as "Quit" does; every end writes
    // the settings and the support log first.
    installExitPaths(&window, [&window] { window.quit(); });
    window.showAndFocus();
    return application.exec();
}
