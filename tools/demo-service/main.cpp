// korva-demo-service: every peer the client talks to, on loopback, for the demo and the
// end-to-end tests. Prints what it serves; Ctrl-C (SIGINT) or SIGTERM stops it cleanly.

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include "demo_service.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here: the event loop does the rest.
    (void)!::write(signalPipe[1], &byte, 1);
}

void print(const QString& line)
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-demo-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves every endpoint of the Korva VPN client on loopback addresses "
                       "127.0.0.2 to 127.0.0.20, for the demo and the end-to-end tests."));
    parser.addHelpOption();
    const QCommandLineOption folderOption(
        {QStringLiteral("f"), QStringLiteral("folder")},
        QStringLiteral("Folder for the CA, keys, installer and control files (default: "
                       "./demo-service)."),
        QStringLiteral("dir"), QStringLiteral("demo-service"));
    const QCommandLineOption deploymentOption(
        QStringLiteral("deployment"),
        QStringLiteral("Where to write deployment.json (default: in the folder)."),
        QStringLiteral("file"));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("The port of every server (default: a free one)."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption versionOption(
        QStringLiteral("version-mode"),
        QStringLiteral("What the version check reports: none, optional, beta, forbidden or "
                       "return. The file <folder>/version-mode, when present, overrides it "
                       "while running."),
        QStringLiteral("mode"), QStringLiteral("none"));
    const QCommandLineOption qrOption(
        QStringLiteral("qr-polls"),
        QStringLiteral("How many polls of a QR transfer answer \"not yet\" (default 3)."),
        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption installerOption(
        QStringLiteral("installer"),
        QStringLiteral("The unsigned Windows installer the update servers offer; the service "
                       "signs it with its publisher certificate (default: a small stand-in)."),
        QStringLiteral("file"));
    const QCommandLineOption requestsOption(
        QStringLiteral("print-requests"), QStringLiteral("Print a line for every request that arrives."));
    parser.addOptions({folderOption, deploymentOption, portOption, versionOption, qrOption, installerOption,
                       requestsOption});
    parser.process(app);

    demo::DemoOptions options;
    options.folder = QDir(parser.value(folderOption)).absolutePath();
    options.deploymentPath = parser.value(deploymentOption);
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "--port: not a port number\n");
        return 2;
    }
    options.port = static_cast<quint16>(port);
    if (!demo::parseVersionMode(parser.value(versionOption), &options.versionMode)) {
        std::fprintf(stderr, "--version-mode: one of %s\n",
                     qPrintable(demo::versionModeNames().join(", ")));
        return 2;
    }
    if (parser.isSet(installerOption)) {
        options.installerPath = QDir(parser.value(installerOption)).absolutePath();
    }
    options.printRequests = parser.isSet(requestsOption);
    options.qrPolls = parser.value(qrOption).toInt(&ok);
    if (!ok || options.qrPolls < 0) {
        std::fprintf(stderr, "--qr-polls: not a count\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        (void)!::read(signalPipe[0], &byte, 1);
        print(QStringLiteral("stopping"));
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    demo::DemoService service(options);
    if (!service.start()) {
        std::fprintf(stderr, "korva-demo-service: %s\n", qPrintable(service.error()));
        return 1;
    }
    for (const QString& line : service.description()) {
        print(line);
    }
    print(QStringLiteral("ready; Ctrl-C stops"));
    const int status = app.exec();
    service.stop();
    return status;
}
