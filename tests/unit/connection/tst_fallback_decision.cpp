#include <optional>

#include <QTest>

#include "fallback_controller.h"

// One pass of the fallback controller's decision over the endpoints' pings, without a
// connection: what it writes at once, what it asks of Xray, what it logs and what it writes
// once Xray has answered.
namespace {

constexpr int dead = VlessStaticNew::unreachablePing;

// "TAG[:GROUPS]=PING" separated by spaces. GROUPS: w white list, s special group, r a title
// with "Russia". PING: milliseconds, "dead" or "-" (not measured). Titles are "Location TAG"
// (or "Russia TAG").
QList<VlessStaticNew> endpoints(const QString& text)
{
    QList<VlessStaticNew> list;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString name = item.section(QLatin1Char('='), 0, 0);
        const QString ping = item.section(QLatin1Char('='), 1);
        VlessStaticNew endpoint;
        endpoint.tag = name.section(QLatin1Char(':'), 0, 0);
        const QString groups = name.section(QLatin1Char(':'), 1);
        endpoint.title = (groups.contains(QLatin1Char('r')) ? QStringLiteral("Russia ")
                                                            : QStringLiteral("Location ")) +
                         endpoint.tag;
        if (groups.contains(QLatin1Char('w'))) {
            endpoint.tags.append(QStringLiteral("Белые списки"));
        }
        if (groups.contains(QLatin1Char('s'))) {
            endpoint.tags.append(QStringLiteral("Gemini, Roblox"));
        }
        if (ping == QLatin1String("dead")) {
            endpoint.ping = dead;
        } else if (ping != QLatin1String("-")) {
            endpoint.ping = ping.toInt();
        }
        list.append(endpoint);
    }
    return list;
}

// "-" is none, "''" the empty text.
std::optional<QString> optionalText(const QString& text)
{
    if (text == QLatin1String("-")) {
        return std::nullopt;
    }
    return text == QLatin1String("''") ? QString() : text;
}

// "on/TAG/TICKS" or "off/-/TICKS".
FallbackState state(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    return {parts[0] == QLatin1String("on"), optionalText(parts[1]), parts[2].toInt()};
}

QString text(const FallbackState& state)
{
    return (state.active ? QStringLiteral("on/") : QStringLiteral("off/")) +
           state.tag.value_or(QStringLiteral("-")) + QLatin1Char('/') +
           QString::number(state.primaryAliveTicks);
}

// "pin TAG", "release" or "none".
QString actionText(const FallbackDecision& decision)
{
    switch (decision.action) {
        case FallbackDecision::Action::none:
            return QStringLiteral("none");
        case FallbackDecision::Action::pin:
            return QStringLiteral("pin ") + (decision.target ? decision.target->tag : QString());
        case FallbackDecision::Action::release:
            return QStringLiteral("release");
    }
    return QString();
}

// What the pass writes once Xray has answered: "on/TAG/TICKS", with "keep" for a counter it
// leaves alone; "-" for a pass that asks nothing of Xray.
QString afterText(const FallbackDecision& decision)
{
    if (decision.action == FallbackDecision::Action::none) {
        return QStringLiteral("-");
    }
    return (decision.activeAfter ? QStringLiteral("on/") : QStringLiteral("off/")) +
           decision.tagAfter.value_or(QStringLiteral("-")) + QLatin1Char('/') +
           (decision.primaryAliveTicksAfter ? QString::number(*decision.primaryAliveTicksAfter)
                                            : QStringLiteral("keep"));
}

const QString activating = QStringLiteral(
    "FallbackController: all primary dead — activating "
    "fallback \"Location %1\" (ping=%2ms)");
const QString rotating = QStringLiteral(
    "FallbackController: rotating to \"Location %1\" "
    "(previous fallback dead) (ping=%2ms)");
const QString allDead = QStringLiteral(
    "FallbackController: primary AND fallback all dead — "
    "releasing fallback override");
const QString primaryBack = QStringLiteral(
    "FallbackController: primary back (%1/%2 alive for "
    "%3 ticks) — releasing fallback override");

}  // namespace

class TestFallbackDecision : public QObject {
    Q_OBJECT

private slots:
    void decide_data()
    {
        QTest::addColumn<QString>("endpoints");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("userChoice");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("controllerPin");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("after");

        const QString usual = QStringLiteral("p1=dead p2=dead f1:w=80 f2:w=40 r1:r=10 g1:s=5");

        // One row a line: endpoints, state, user's choice, Xray's pin, controller's pin; then
        // the fields at once, the action, the log line and the fields after Xray's answer.
        // clang-format off
        // Every primary dead.
        QTest::newRow("all primaries dead: the fastest live white-list endpoint is pinned")
            << usual << "off/-/3" << "-" << "-" << "-"
            << "off/-/0" << "pin f2" << activating.arg("f2", "40") << "on/f2/keep";
        QTest::newRow("equal pings: the first in the list")
            << "p1=dead f1:w=40 f2:w=40" << "off/-/0" << "-" << "-" << "-"
            << "off/-/0" << "pin f1" << activating.arg("f1", "40") << "on/f1/keep";
        QTest::newRow("the best is pinned already: nothing")
            << usual << "on/f2/0" << "-" << "f2" << "f2"
            << "on/f2/0" << "none" << "" << "-";
        QTest::newRow("the pinned fallback died: rotating to the next")
            << "p1=dead f1:w=dead f2:w=50" << "on/f1/0" << "-" << "f1" << "f1"
            << "on/f1/0" << "pin f2" << rotating.arg("f2", "50") << "on/f2/keep";
        QTest::newRow("a faster fallback appears: rotating to it")
            << "p1=dead f1:w=90 f2:w=20" << "on/f1/0" << "-" << "f1" << "f1"
            << "on/f1/0" << "pin f2" << rotating.arg("f2", "20") << "on/f2/keep";
        QTest::newRow("no live fallback while active: released")
            << "p1=dead f1:w=dead f2:w=-" << "on/f1/0" << "-" << "f1" << "f1"
            << "on/f1/0" << "release" << allDead << "off/-/keep";
        QTest::newRow("no live fallback while idle: nothing")
            << "p1=dead f1:w=dead" << "off/-/2" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";
        QTest::newRow("unmeasured fallbacks are no candidates")
            << "p1=dead p2=dead f1:w=- f2:w=-" << "off/-/0" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";
        QTest::newRow("live left-out endpoints are neither primaries nor candidates")
            << "p1=dead r1:r=10 g1:s=10 f1:w=30" << "off/-/0" << "-" << "-" << "-"
            << "off/-/0" << "pin f1" << activating.arg("f1", "30") << "on/f1/keep";
        QTest::newRow("both group tags: left out, not a fallback")
            << "p1=dead x1:ws=10" << "off/-/0" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";
        QTest::newRow("a white-listed title with Russia: left out")
            << "p1=dead r1:rw=10" << "off/-/0" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";

        // Not every primary dead.
        QTest::newRow("one primary unmeasured, none live: not all dead, counter reset")
            << "p1=dead p2=- f1:w=10" << "off/-/3" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";
        QTest::newRow("no primaries at all: never all dead")
            << "f1:w=dead r1:r=dead g1:s=dead" << "off/-/1" << "-" << "-" << "-"
            << "off/-/0" << "none" << "" << "-";
        QTest::newRow("a live primary counts a tick while idle")
            << "p1=100 p2=dead f1:w=10" << "off/-/0" << "-" << "-" << "-"
            << "off/-/1" << "none" << "" << "-";
        QTest::newRow("the counter reaching 2 while idle does nothing")
            << "p1=100 p2=dead f1:w=10" << "off/-/1" << "-" << "-" << "-"
            << "off/-/2" << "none" << "" << "-";
        QTest::newRow("active, first live tick: not enough")
            << "p1=100 p2=dead f1:w=10" << "on/f1/0" << "-" << "f1" << "f1"
            << "on/f1/1" << "none" << "" << "-";
        QTest::newRow("active, second live tick: released")
            << "p1=100 p2=dead f1:w=10" << "on/f1/1" << "-" << "f1" << "f1"
            << "on/f1/2" << "release" << primaryBack.arg(1).arg(2).arg(2) << "off/-/0";

        // Pins of the user's and of the controller's own.
        QTest::newRow("a location the user chose stands")
            << usual << "off/-/3" << "p1" << "-" << "-"
            << "off/-/3" << "none" << "" << "-";
        QTest::newRow("the user's automatic choice leaves the controller free")
            << usual << "off/-/3" << "''" << "-" << "-"
            << "off/-/0" << "pin f2" << activating.arg("f2", "40") << "on/f2/keep";
        QTest::newRow("a pin Xray reports that the controller did not make stands")
            << usual << "off/-/3" << "-" << "p2" << "f2"
            << "off/-/3" << "none" << "" << "-";
        QTest::newRow("the controller's own pin still reported: adopted and kept")
            << usual << "off/-/0" << "-" << "f2" << "f2"
            << "on/f2/0" << "none" << "" << "-";
        QTest::newRow("the controller's own pin still reported: adopted and released")
            << "p1=100 p2=dead f1:w=10" << "off/-/1" << "-" << "f1" << "f1"
            << "on/f1/2" << "release" << primaryBack.arg(1).arg(2).arg(2) << "off/-/0";
        // clang-format on
    }

    void decide()
    {
        QFETCH(QString, endpoints);
        QFETCH(QString, state);
        QFETCH(QString, userChoice);
        QFETCH(QString, pinned);
        QFETCH(QString, controllerPin);
        QFETCH(QString, now);
        QFETCH(QString, action);
        QFETCH(QString, logLine);
        QFETCH(QString, after);

        const FallbackPins pins{optionalText(userChoice), optionalText(pinned),
                                optionalText(controllerPin)};
        const FallbackDecision decision =
            decideFallback(::endpoints(endpoints), ::state(state), pins);
        QCOMPARE(text(decision.now), now);
        QCOMPARE(actionText(decision), action);
        QCOMPARE(decision.logLine, logLine);
        QCOMPARE(afterText(decision), after);
    }
};

QTEST_GUILESS_MAIN(TestFallbackDecision)
#include "tst_fallback_decision.moc"
