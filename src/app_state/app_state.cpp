#include "app_state.h"

#include <stdexcept>

#include <QPointer>
#include <QScopeGuard>

#include "channels.h"
#include "dll.h"
#include "log.h"
#include "pauses.h"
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
    : QObject(parent),
      _api(std::make_unique<Api>(limits)),
      _repair(std::move(repair)),
      _pauses(std::make_unique<Pauses>())
{
    fixOldError();
    getAllowedSnis();
    initLocale();
    emit changed();
}

AppState::~AppState()
{
    // While the object is still whole: the steps waiting for their first turn end, and the
    // SNI fetch ends with its request when the Api goes. Left to the event loop, they would
    // never end once it has stopped (this object goes when the program ends).
    _closing = true;
    _pauses->endAll();
    _api.reset();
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
    // Tells listeners that this fetch is over, whichever way it ended (but not while this
    // object is being destroyed).
    const auto ended = qScopeGuard([self] {
        if (self && !self->_closing) {
            emit self->snisFetched();
        }
    });
    // Lets the constructor finish first, so that listeners connected after construction
    // see the notification at the end.
    const bool turned = co_await _pauses->sleep(std::chrono::milliseconds(0));
    if (!turned) {
        co_return;
    }
    QStringList stored = co_await storedSnis();
    if (!self) {
        co_return;  // gone while the store opened: nothing of it may be touched
    }
    _snis = std::move(stored);
    const std::optional<ApiResponse> response = co_await _api->getAllowedSni();
    if (!self || _closing) {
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
    const bool turned = co_await _pauses->sleep(std::chrono::milliseconds(0));
    if (!turned) {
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
    const bool turned = co_await _pauses->sleep(std::chrono::milliseconds(0));
    if (!turned) {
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
