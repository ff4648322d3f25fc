#include "state_objects.h"

#include "app_config.h"
#include "app_state.h"
#include "app_version_provider.h"
#include "connected_key.h"
#include "connection_provider.h"
#include "links_provider.h"
#include "vpn_keys_provider.h"

namespace {

template <typename T>
T& lookUp(std::unique_ptr<T>& slot, const StateObjects::Factory<T>& factory, StateObjects* owner)
{
    if (!slot) {
        slot = factory ? factory() : std::make_unique<T>();
        emit owner->created();
    }
    return *slot;
}

ConnectionProvider::Options connectionOptions()
{
    ConnectionProvider::Options options;
    options.tickPeriod = std::chrono::seconds(AppConfig::deployment().connectionTickSeconds);
    return options;
}

} // namespace

StateObjects::StateObjects(VpnKeysProvider& keys, Factories factories, QObject* parent)
    : QObject(parent), _keys(keys), _factories(std::move(factories))
{
}

// Views may still hold references while the objects go: the connection first, so that its
// teardown never reads a key store or application state that is already gone.
StateObjects::~StateObjects()
{
    _connection.reset();
    _links.reset();
    _appVersion.reset();
    _appState.reset();
}

AppState& StateObjects::appState()
{
    return lookUp(_appState, _factories.appState, this);
}

ConnectionProvider& StateObjects::connection()
{
    if (!_connection) {
        // Created without notifying first, so that the key store follows the connection
        // before any view can see it.
        _connection = _factories.connection ? _factories.connection()
                                            : std::make_unique<ConnectionProvider>(connectionOptions());
        shareConnectedKey(*_connection, _keys);
        emit created();
    }
    return *_connection;
}

AppVersionProvider& StateObjects::appVersion()
{
    return lookUp(_appVersion, _factories.appVersion, this);
}

LinksProvider& StateObjects::links()
{
    return lookUp(_links, _factories.links, this);
}
