// Changes a setting twice while the first write of it is slow, so that the end of the program
// finds one write under way and one waiting, then waits to be ended. Used by tst_exit_paths.
//
//   exit_writer MODE DOCUMENTS
//
// MODE "signal": waits for SIGTERM or SIGINT; "session": ends its event loop by itself, as
// the end of the session does. Either way the process is ended right after aboutToQuit, as
// Windows ends it at logoff, so only what the exit paths write reaches the files. The
// support log goes to DOCUMENTS. Prints "file PATH" (the settings file), then "writing" once
// the first write is under way and "changed" once both changes are made.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include "exit_paths.h"
#include "log.h"
#include "preferences.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-exit-trials"));
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    if (argc != 3) {
        std::fprintf(stderr, "usage: exit_writer signal|session DOCUMENTS\n");
        return 2;
    }
    const bool bySession = qstrcmp(argv[1], "session") == 0;
    Log::resetForTests(QString::fromLocal8Bit(argv[2]));

    installExitPaths(&app, [] {
        Log::log(QStringLiteral("exit trial: quit"));
        QCoreApplication::exit(0);
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        std::fflush(stdout);
        std::_Exit(0);
    });

    bool first = true;
    Preferences::setBeforeReplaceHookForTests([&first] {
        if (std::exchange(first, false)) {
            std::printf("writing\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return true;
    });

    auto run = [&]() -> QCoro::Task<> {
        PreferencesStore* store = co_await Preferences::getInstance();
        std::printf("file %s\n", qPrintable(Preferences::filePath()));
        std::fflush(stdout);
        // Started, not awaited: the first is written while the second waits for it.
        store->setString(Preferences::keyLastTag, QStringLiteral("first"));
        store->setString(Preferences::keyLastTag, QStringLiteral("second"));
        std::printf("changed\n");
        std::fflush(stdout);
        if (bySession) {
            Log::log(QStringLiteral("exit trial: session ends"));
            QCoreApplication::exit(0);
        }
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    return app.exec();
}
