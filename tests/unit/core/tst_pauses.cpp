#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QTest>
#include <qcoro/qcorotask.h>

#include "pauses.h"

using namespace std::chrono_literals;

namespace {

using Outcome = std::shared_ptr<std::optional<bool>>;

// Waits DELAY on PAUSES without being awaited itself; OUT receives what the wait gave.
QCoro::Task<> sleepInto(Pauses& pauses, std::chrono::milliseconds delay, Outcome out)
{
    *out = co_await pauses.sleep(delay);
}

// As sleepInto(), and then destroys OWNER, as a screen whose wait ended may close itself.
QCoro::Task<> sleepThenDestroy(std::unique_ptr<Pauses>& owner, std::chrono::milliseconds delay,
                               Outcome out)
{
    *out = co_await owner->sleep(delay);
    owner.reset();
}

Outcome started(Pauses& pauses, std::chrono::milliseconds delay)
{
    auto out = std::make_shared<std::optional<bool>>();
    sleepInto(pauses, delay, out);
    return out;
}

}  // namespace

class TestPauses : public QObject {
    Q_OBJECT

private slots:
    void fullDelayGivesTrue_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("next turn of the event loop") << 0;
        QTest::newRow("30 ms") << 30;
    }

    void fullDelayGivesTrue()
    {
        QFETCH(int, delayMs);
        Pauses pauses;
        QElapsedTimer clock;
        clock.start();
        const Outcome out = started(pauses, std::chrono::milliseconds(delayMs));
        QVERIFY(!out->has_value());  // never at once: from the event loop
        QCOMPARE(pauses.waiting(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(out->has_value(), 2000);
        QCOMPARE(**out, true);
        QVERIFY(clock.elapsed() >= delayMs);
        QCOMPARE(pauses.waiting(), 0);
    }

    void endingResumesEveryWaitAtOnce_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("endAll") << false;
        QTest::newRow("owner destroyed") << true;
    }

    // No event loop runs between the end and the checks: the waits end inside the call.
    void endingResumesEveryWaitAtOnce()
    {
        QFETCH(bool, destroy);
        auto pauses = std::make_unique<Pauses>();
        const Outcome longWait = started(*pauses, 1h);
        const Outcome nextTurn = started(*pauses, 0ms);
        QCOMPARE(pauses->waiting(), 2);
        if (destroy) {
            pauses.reset();
        } else {
            pauses->endAll();
        }
        QCOMPARE(*longWait, std::optional(false));
        QCOMPARE(*nextTurn, std::optional(false));
        if (pauses) {
            QCOMPARE(pauses->waiting(), 0);
            const Outcome later = started(*pauses, 1h);  // ended for good
            QCOMPARE(*later, std::optional(false));
        }
    }

    void resumedCoroutineMayDestroyTheOwner_data()
    {
        QTest::addColumn<bool>("byTimer");
        QTest::newRow("after the delay") << true;
        QTest::newRow("while ending") << false;
    }

    void resumedCoroutineMayDestroyTheOwner()
    {
        QFETCH(bool, byTimer);
        auto owner = std::make_unique<Pauses>();
        auto first = std::make_shared<std::optional<bool>>();
        sleepThenDestroy(owner, byTimer ? 0ms : 1h, first);
        const Outcome second = started(*owner, 1h);
        if (byTimer) {
            QTRY_VERIFY_WITH_TIMEOUT(!owner, 2000);
            QCOMPARE(*first, std::optional(true));
        } else {
            owner->endAll();
            QVERIFY(!owner);
            QCOMPARE(*first, std::optional(false));
        }
        // The other wait ended with the owner, in both cases.
        QCOMPARE(*second, std::optional(false));
    }
};

QTEST_GUILESS_MAIN(TestPauses)
#include "tst_pauses.moc"
