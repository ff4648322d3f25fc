// Saves a large key list through the settings store over and over, as the client does after
// every change, until it is killed. Used by tst_settings_kill.
//
//   settings_writer GENERATION KEYS
//
// Every save stores KEYS keys whose titles all carry the save's generation number, counting
// up from GENERATION. After each completed save it prints "saved N" on standard output.

#include <cstdio>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include "kill_trial_keys.h"
#include "preferences.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(killTrialApplicationName);
    // A thousand parsed links would fill the test log.
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_writer GENERATION KEYS\n");
        return 2;
    }
    const long first = std::strtol(argv[1], nullptr, 10);
    const int keys = std::atoi(argv[2]);

    auto run = [&]() -> QCoro::Task<> {
        PreferencesStore* store = co_await Preferences::getInstance();
        // The first list is made before "ready", so the first save is as long as the others.
        QString list = killTrialKeyList(first, keys);
        std::printf("ready\n");
        std::fflush(stdout);
        for (long generation = first;; ++generation) {
            co_await store->setString(Preferences::keyVpnKeysNew, std::move(list));
            std::printf("saved %ld\n", generation);
            std::fflush(stdout);
            list = killTrialKeyList(generation + 1, keys);
        }
    };
    QTimer::singleShot(0, &app, [&] { run(); });
    return app.exec();
}
