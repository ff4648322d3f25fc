// A stand-in's parent for the death test: starts PROGRAM run -c CONFIG (prepared with the
// platform function unless "plain" is given), prints the child's process id once it runs,
// then waits to be killed.

#include <cstdio>

#include <QCoreApplication>
#include <QProcess>

#include "child_process.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || (args[3] != "prepared" && args[3] != "plain")) {
        std::fprintf(stderr, "usage: standin_parent PROGRAM CONFIG prepared|plain\n");
        return 2;
    }
    QProcess child;
    if (args[3] == "prepared") {
        platform::prepareChildProcess(child);
    }
    child.start(args[1], {"run", "-c", args[2]});
    if (!child.waitForStarted(10000) || !child.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the stand-in did not start: %s\n",
                     qPrintable(child.errorString()));
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    return app.exec();
}
