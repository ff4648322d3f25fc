#include "allowed_domains.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "api.h"
#include "channels.h"
#include "service_answers.h"

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds s_period = 60s;
std::chrono::milliseconds s_attemptLimit = ApiLimits{}.attempt;
// Owned by the application object, so that it ends with the event loop it runs on.
QPointer<QTimer> s_timer;
// Bumped by resetForTests() so that a refresh of an earlier test cannot write the list.
int s_generation = 0;

}  // namespace

void AllowedDomains::start()
{
    if (s_timer) {
        return;
    }
    s_timer = new QTimer(QCoreApplication::instance());
    QObject::connect(s_timer, &QTimer::timeout, [] { _getAllowedDomains(); });
    s_timer->start(s_period);
    _getAllowedDomains();
}

QCoro::Task<> AllowedDomains::_getAllowedDomains()
{
    const int generation = s_generation;
    const std::optional<ApiResponse> response = co_await Api::getAllowedDomains(s_attemptLimit);
    if (generation != s_generation) {
        co_return;
    }
    const auto list = response && response->statusCode == 200 ? allowedDomainsOf(response->data)
                                                               : std::nullopt;
    if (!list) {
        domains.clear();
        co_return;
    }
    domains = *list;
    KORVA_DIAG() << QStringLiteral("domains test: [") + domains.join(QStringLiteral(", ")) +
                        QLatin1Char(']');
}

void AllowedDomains::setTimingForTests(std::chrono::milliseconds period,
                                       std::chrono::milliseconds attemptLimit)
{
    s_period = period;
    s_attemptLimit = attemptLimit;
    if (s_timer) {
        s_timer->start(s_period);
    }
}

void AllowedDomains::resetForTests()
{
    delete s_timer;
    domains.clear();
    s_period = 60s;
    s_attemptLimit = ApiLimits{}.attempt;
    ++s_generation;
}
