// kill -9 trials of the settings store: a child saves a large key list over and over and is
// killed at random moments; every fresh load afterwards must read one whole list, the one
// last saved or the one being saved, and the files must stay readable by the owner only.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "kill_trial_keys.h"
#include "preferences.h"
#include "run_task.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

namespace {

constexpr int keyCount = 150;
constexpr int wantedTrials = 300;
constexpr qint64 trialBudgetMs = 60'000;

unsigned permissionsOf(const QString& path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

}  // namespace

class TestSettingsKill : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _home;

    // Loads the store as a fresh process would and returns the generation of the stored
    // list; fails the test when the list is not whole.
    long loadGeneration(const QString& context)
    {
        long generation = -1;
        [&] {
            QFile raw(Preferences::filePath());
            QVERIFY2(raw.open(QIODevice::ReadOnly), qPrintable(context + ": file missing"));
            const QByteArray bytes = raw.readAll();
            const ordered_json file = ordered_json::parse(bytes.constData(),
                                                          bytes.constData() + bytes.size(),
                                                          nullptr, false);
            QVERIFY2(file.is_object(), qPrintable(context + ": settings file damaged"));

            Preferences::resetForTests();
            PreferencesStore* store = runTask(Preferences::getInstance());
            const std::optional<QString> stored = store->getString(Preferences::keyVpnKeysNew);
            QVERIFY2(stored, qPrintable(context + ": key list missing"));
            const ordered_json list = ordered_json::parse(stored->toStdString(), nullptr, false);
            QVERIFY2(list.is_array(), qPrintable(context + ": key list damaged"));
            QCOMPARE(int(list.size()), keyCount);

            static const QRegularExpression titlePattern(
                QStringLiteral("^generation (\\d+) key (\\d+)$"));
            for (int i = 0; i < keyCount; ++i) {
                const std::optional<VpnKeyNew> key = VpnKeyNew::fromJson(list[size_t(i)]);
                QVERIFY2(key, qPrintable(context + QStringLiteral(": key %1 unreadable").arg(i)));
                QCOMPARE(key->vlessStatics.size(), 3);
                const QRegularExpressionMatch match = titlePattern.match(key->title);
                QVERIFY2(match.hasMatch(), qPrintable(context + ": title " + key->title));
                QCOMPARE(match.captured(2).toInt(), i);
                const long keyGeneration = match.captured(1).toLong();
                if (i == 0) {
                    generation = keyGeneration;
                }
                QVERIFY2(keyGeneration == generation,
                         qPrintable(context + QStringLiteral(": keys of generations %1 and %2 "
                                                             "mixed")
                                                  .arg(generation)
                                                  .arg(keyGeneration)));
            }
        }();
        return QTest::currentTestFailed() ? -1 : generation;
    }

    void verifyOwnerOnly(const QString& context)
    {
        const QString folder = QFileInfo(Preferences::filePath()).absolutePath();
        QCOMPARE(permissionsOf(folder), 0700u);
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
        for (const QFileInfo& file : files) {
            QVERIFY2(permissionsOf(file.absoluteFilePath()) == 0600u,
                     qPrintable(context + ": " + file.fileName() + " is " +
                                QString::number(permissionsOf(file.absoluteFilePath()), 8)));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home.path()));
        QCoreApplication::setApplicationName(killTrialApplicationName);
        QVERIFY(Preferences::filePath().startsWith(_home.path()));
        QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    }

    void killedWriterLeavesOneWholeList()
    {
        // Generation 0, saved here twice: the first warms the store up, the second is timed.
        // The time of one save as the child makes it (the list's text, then the store's
        // write) sets the range of the kill moments.
        Preferences::resetForTests();
        PreferencesStore* store = runTask(Preferences::getInstance());
        runTask(store->setString(Preferences::keyVpnKeysNew, killTrialKeyList(0, keyCount)));
        QElapsedTimer saveTime;
        saveTime.start();
        runTask(store->setString(Preferences::keyVpnKeysNew, killTrialKeyList(0, keyCount)));
        const qint64 saveMicros = std::max<qint64>(saveTime.nsecsElapsed() / 1000, 1000);
        const qint64 fileSize = QFileInfo(Preferences::filePath()).size();
        QCOMPARE(loadGeneration(QStringLiteral("initial save")), 0);

        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        qInfo("settings file %lld bytes, one save %lld us, seed %u", fileSize, saveMicros, seed);

        long current = 0;
        int trials = 0;
        int caughtInFlight = 0;     // the load read the save that was running at the kill
        int killedBeforeSaving = 0;  // no save completed in the trial
        QElapsedTimer budget;
        budget.start();
        while (trials < wantedTrials && budget.elapsed() < trialBudgetMs) {
            QProcess writer;
            writer.setProgram(QStringLiteral(KORVA_SETTINGS_WRITER));
            writer.setArguments({QString::number(current + 1), QString::number(keyCount)});
            writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            writer.start();
            QVERIFY(writer.waitForStarted(10000));
            while (!writer.canReadLine() && writer.waitForReadyRead(10000)) {
            }
            QCOMPARE(writer.readLine().trimmed(), QByteArray("ready"));

            // Somewhere within the first few saves.
            const qint64 delay = qint64(random.bounded(quint32(saveMicros * 4)));
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(10000));
            QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

            long lastSaved = current;
            const QList<QByteArray> lines = writer.readAllStandardOutput().split('\n');
            for (const QByteArray& line : lines) {
                if (line.startsWith("saved ")) {
                    lastSaved = line.mid(6).toLong();
                }
            }
            const QString context = QStringLiteral("trial %1 (kill after %2 us, last saved %3)")
                                        .arg(trials + 1)
                                        .arg(delay)
                                        .arg(lastSaved);
            const long loaded = loadGeneration(context);
            if (QTest::currentTestFailed()) {
                return;
            }
            QVERIFY2(loaded == lastSaved || loaded == lastSaved + 1,
                     qPrintable(context + QStringLiteral(": loaded generation %1").arg(loaded)));
            verifyOwnerOnly(context);
            if (QTest::currentTestFailed()) {
                return;
            }
            caughtInFlight += loaded == lastSaved + 1;
            killedBeforeSaving += lastSaved == current;
            current = loaded;
            ++trials;
        }
        const QStringList leftovers =
            QDir(QFileInfo(Preferences::filePath()).absolutePath()).entryList(QDir::Files);
        qInfo("%d trials in %lld ms: %d killed before a save completed, %d loaded the save in "
              "flight, last generation %ld, %lld files in the folder",
              trials, budget.elapsed(), killedBeforeSaving, caughtInFlight, current,
              qint64(leftovers.size()));
        QVERIFY2(trials >= 30, "too few trials in the time budget");
        // The kills must have landed both before and after completed saves.
        QVERIFY(killedBeforeSaving > 0);
        QVERIFY(killedBeforeSaving < trials);
    }
};

QTEST_GUILESS_MAIN(TestSettingsKill)
#include "tst_settings_kill.moc"
