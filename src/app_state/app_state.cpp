#include "app_state.h"

#include <stdexcept>

#include <QPointer>
#include <QScopeGuard>
#include <qcoro/qcorotimer.h>

#include "channels.h"
#include "dll.h"
#include "log.h"
#include "preferences.h"
#include "service_answers.h"

namespace {

// The stored list; a damaged stored value counts as none.
QCoro::Task<QStringList> storedSnis()
{
    try {
        co_return co_await Preferences::readSnis();
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("Stored SNI list unreadable: ") + QString::fromUtf8(error.what());
    }
    co_return QStringList();
}

// Lets the caller (a constructor) finish before the task goes on, so that its listeners,
// connected after construction, see the notification at the end.
QCoro::Task<> nextTurn()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QCoro::Task<> startWriting(QCoro::Task<> write)
{
    try {
        co_await std::move(write);
    } catch (const std::exception& error) {
        KORVA_DIAG() << QStringLiteral("Settings write failed: ") + QString::fromUtf8(error.what());
    }
}

}  // namespace

LegacyRepair LegacyRepair::native()
{
    return {&Dll::deleteAutorun, &Dll::cleanProxy};
}

AppState::AppState(LegacyRepair repair, ApiLimits limits, QObject* parent)
    : QObject(parent), _api(limits), _repair(std::move(repair))
{
    fixOldError();
    getAllowedSnis();
    initLocale();
    emit changed();
}

void AppState::changeTab(int index)
{
    if (!_tabController) {
        throw std::logic_error("AppState.changeTab: tabController is not set");
    }
    _tabController->animateTo(index);
    emit changed();
}

void AppState::changeLocale(const LocaleTable* table)
{
    _locale.changeLocale(table);
    const QString name = _locale.localeName(table);
    if (!name.isEmpty()) {
        startWriting(Preferences::writeLocale(name));
    }
    emit changed();
}

QCoro::Task<> AppState::getAllowedSnis()
{
    QPointer<AppState> self(this);
    // Tells listeners that this fetch is over, whichever way it ended.
    const auto ended = qScopeGuard([self] {
        if (self) {
            emit self->snisFetched();
        }
    });
    co_await nextTurn();
    if (!self) {
        co_return;
    }
    _snis = co_await storedSnis();
    if (!self) {
        co_return;
    }
    const std::optional<ApiResponse> response = co_await _api.getAllowedSni();
    if (!self) {
        co_return;
    }
    _snis.clear();
    if (!response || response->statusCode != 200) {
        const QStringList stored = co_await storedSnis();
        if (self) {
            _snis = stored;
        }
        co_return;
    }

    const std::optional<QStringList> snis = allowedSnisOf(response->data);
    if (!snis) {
        Log::log(QStringLiteral("Error parse SNIs: the answer has no \"snis\" list"));
        co_return;
    }
    _snis = *snis;

    if (!_snis.isEmpty()) {
        startWriting(Preferences::writeSnis(_snis));
    } else {
        // An empty answer never replaces the stored list.
        const QStringList stored = co_await storedSnis();
        if (!self) {
            co_return;
        }
        _snis = stored;
    }
    emit changed();
}

QCoro::Task<> AppState::initLocale()
{
    QPointer<AppState> self(this);
    co_await nextTurn();
    if (!self) {
        co_return;
    }
    std::optional<QString> stored;
    try {
        stored = co_await Preferences::readLocale();
    } catch (const std::exception&) {
        // An unreadable settings store leaves Russian.
    }
    if (!self || !stored) {
        co_return;
    }
    for (const LocaleTable* table : _locale.locales()) {
        if (_locale.localeName(table) == *stored) {
            _locale.changeLocale(table);
        }
    }
    emit changed();
}

QCoro::Task<> AppState::fixOldError()
{
    // Leaves the constructor first: the native calls may take a moment.
    QPointer<AppState> self(this);
    co_await nextTurn();
    if (!self) {
        co_return;
    }
    // Each repair is tried on its own: a failed autostart removal must not keep the proxy set.
    for (const auto& step : {_repair.deleteAutorun, _repair.cleanProxy}) {
        try {
            if (step) {
                step();
            }
        } catch (const std::exception&) {
            // A missing helper library: nothing is reported.
        }
    }
}
