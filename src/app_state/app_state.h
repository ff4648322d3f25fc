#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "locale_custom.h"

class Pauses;

/// The main page's tab controller, as the application state sees it. The tab widget
/// implements it and stores itself in the state once it exists.
class TabController {
public:
    virtual ~TabController() = default;
    /// The tab shown now.
    virtual int index() const = 0;
    /// Moves to tab INDEX, animated.
    virtual void animateTo(int index) = 0;
};

/// Removal of what earlier versions may have left behind: their autostart entry and a
/// system proxy still set. Production goes through the native helper library.
struct LegacyRepair {
    std::function<void()> deleteAutorun;
    std::function<void()> cleanProxy;

    /// Dll::deleteAutorun and Dll::cleanProxy.
    static LegacyRepair native();
};

/// The interface-wide state: the translation object, the main page's tab controller, the
/// SNI names the service allows, and the service API client that fetches them.
class AppState : public QObject {
    Q_OBJECT

public:
    /// Creates the translation object and the API client, then starts the repair work, the
    /// SNI fetch and the language restore without waiting, and notifies.
    explicit AppState(QObject* parent = nullptr) : AppState(LegacyRepair::native(), {}, parent) {}
    AppState(LegacyRepair repair, ApiLimits limits, QObject* parent = nullptr);
    /// Ends its own work still under way at once (the SNI fetch with its request, the steps
    /// waiting for their first turn), before anything of it goes; that ends nothing else.
    ~AppState() override;

    Api& api() { return *_api; }
    LocaleCustom& locale() { return _locale; }
    const LocaleCustom& locale() const { return _locale; }
    const QStringList& snis() const { return _snis; }
    TabController* tabController() const { return _tabController; }
    /// Set once by the main page when it creates its tab widget.
    void setTabController(TabController* controller) { _tabController = controller; }

    /// Moves the main page to tab INDEX and notifies. Throws std::logic_error when no tab
    /// controller has been set.
    void changeTab(int index);
    /// Makes TABLE the active language, starts storing its name and notifies.
    void changeLocale(const LocaleTable* table);

    /// The SNI fetch: the stored list until the service answers with a non-empty one.
    QCoro::Task<> getAllowedSnis();
    /// Activates the stored language, if one is stored.
    QCoro::Task<> initLocale();
    /// The two repairs; failures stay inside.
    QCoro::Task<> fixOldError();

signals:
    void changed();
    /// An SNI fetch ended: with a new list, the stored one, or after an error.
    void snisFetched();

private:
    LocaleCustom _locale;
    QStringList _snis;
    std::unique_ptr<Api> _api;
    TabController* _tabController = nullptr;
    LegacyRepair _repair;
    std::unique_ptr<Pauses> _pauses;
    // Set by the destructor: a coroutine resumed there returns without touching anything.
    bool _closing = false;
};
