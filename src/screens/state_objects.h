#pragma once

#include <functional>
#include <memory>

#include <QObject>

class AppState;
class VpnKeysProvider;
class ConnectionProvider;
class AppVersionProvider;
class LinksProvider;

/// The five long-lived state objects, handed to every view that needs them.
///
/// The key store is given at construction (it starts loading before the interface
/// exists); the other four are created at their first lookup, each by its factory, and
/// live as long as this object. Views look them up when they are built, so the order of
/// first lookups decides the order of creation.
class StateObjects : public QObject {
    Q_OBJECT

public:
    template <typename T>
    using Factory = std::function<std::unique_ptr<T>()>;

    struct Factories {
        Factory<AppState> appState;
        Factory<ConnectionProvider> connection;
        Factory<AppVersionProvider> appVersion;
        Factory<LinksProvider> links;
    };

    /// KEYS must outlive this object. Empty factories build the production objects.
    StateObjects(VpnKeysProvider& keys, Factories factories = {}, QObject* parent = nullptr);
    ~StateObjects() override;

    AppState& appState();
    VpnKeysProvider& keys() { return _keys; }
    ConnectionProvider& connection();
    AppVersionProvider& appVersion();
    LinksProvider& links();

    /// Whether the object has been created yet (for tests of the creation order).
    bool hasAppState() const { return bool(_appState); }
    bool hasConnection() const { return bool(_connection); }
    bool hasAppVersion() const { return bool(_appVersion); }
    bool hasLinks() const { return bool(_links); }

signals:
    /// An object was created: views that wait for one can connect to it now.
    void created();

private:
    VpnKeysProvider& _keys;
    Factories _factories;
    std::unique_ptr<AppState> _appState;
    std::unique_ptr<ConnectionProvider> _connection;
    std::unique_ptr<AppVersionProvider> _appVersion;
    std::unique_ptr<LinksProvider> _links;
};
