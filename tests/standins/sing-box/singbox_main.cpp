// Stand-in for sing-box: `sing-box run -c FILE`. Checks the configuration, writes its log
// file, serves the management API on the controller address and follows the scenario file.
// No TUN device is created.

#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include "singbox_controller.h"
#include "singbox_document.h"
#include "standin_support.h"

namespace {

// sing-box reports a configuration it cannot use as a fatal error and exits with 1.
int fatal(const std::string& message)
{
    std::fprintf(stderr, "FATAL[0000] %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto configPath = standin::configPathFromArguments(app.arguments(), "sing-box");
    if (!configPath) {
        return 2;
    }

    standin::SingBoxPlan plan;
    standin::Scenario scenario;
    try {
        plan = standin::checkSingBoxDocument(standin::readDocument(*configPath));
    } catch (const standin::ConfigError& error) {
        return fatal("decode config at " + configPath->toStdString() + ": " + error.what());
    }
    try {
        scenario = standin::loadScenario("sing-box");
    } catch (const standin::ConfigError& error) {
        std::fprintf(stderr, "bad scenario: %s\n", error.what());
        return 2;
    }

    if (!plan.logOutput.empty()) {
        QFile log(QString::fromStdString(plan.logOutput));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            return fatal("create service: set log output: open " + plan.logOutput + ": " +
                         log.errorString().toStdString());
        }
        const QByteArray stamp =
            plan.logTimestamp
                ? QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss ").toUtf8()
                : QByteArray();
        log.write(stamp + "INFO sing-box stand-in started\n");
    }

    const QString requestLog =
        QString::fromStdString(scenario.section.value("requestLog", std::string()));
    standin::Controller controller(plan.secret, requestLog);
    if (plan.controllerPort != 0 &&
        !controller.listen(plan.controllerAddress, static_cast<quint16>(plan.controllerPort))) {
        return fatal("start service: start clash-server: external controller listen error: " +
                     controller.errorString().toStdString());
    }

    standin::runScenario(scenario, app);
    std::printf("sing-box stand-in started\n");
    std::fflush(stdout);
    return app.exec();
}
