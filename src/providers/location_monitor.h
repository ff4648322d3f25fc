#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringView>
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include "vpn_key.h"

class ConnectionProvider;

/// True for an optimal location's title: it contains "оптимальный" once lower-cased. Such
/// locations are listed first in every order and marked on the key card.
bool isOptimalServerTitle(QStringView title);

/// The location chooser's memory of the last pinned tag.
class VpnService {
public:
    /// Stores TAG ("" for the automatic choice) under "lastTag"; nothing reads it back.
    static QCoro::Task<> saveLastTag(QString tag);
};

/// What a connection provider knows of its locations while connected: the endpoints'
/// latencies and order, the pinned and the preferred endpoint read from Xray, the user's
/// choice of a location sent to Xray in turn, sing-box's open connections, and the internet
/// check. It works on the provider's current key and notifies through the provider; none of
/// its operations raises.
class LocationMonitor {
public:
    explicit LocationMonitor(ConnectionProvider& provider);
    ~LocationMonitor();

    /// A new Xray: no override call of the old one to wait for.
    void newConnection();

    /// Sets every endpoint's ping of the current key from Xray's observatory, then re-sorts
    /// or notifies.
    QCoro::Task<> getPings();
    /// Sets the current key's pinned and preferred endpoint from Xray.
    QCoro::Task<> getCurrentVlessStatic();
    /// Orders the current key's endpoints by the sort type, optimal ones first, and notifies.
    void sortLocationsByType();
    /// Pins LOCATION, or releases the pin for none, as the user's choice.
    QCoro::Task<> changeLocation(std::optional<VlessStaticNew> location);
    /// Asks sing-box's management API on PORT to drop every open connection.
    QCoro::Task<> deleteConnections(std::optional<int> port);
    /// Sets the provider's internet flag from a GET of the connectivity-check URL.
    QCoro::Task<> checkConnection();

    /// Sends one OverrideBalancerTarget once every earlier one has been answered (or has had
    /// the request limit to answer), so that Xray applies them in the order they were made; a
    /// call queued across a new connect is not sent. Throws what the call throws.
    QCoro::Task<> overrideInTurn(QString target);

private:
    struct OverrideTurn;

    /// The user's choice on its way: sends it in turn, then drops sing-box's connections and
    /// reads the current location back.
    QCoro::Task<> _sendUserChoice(QString target);

    ConnectionProvider& _provider;
    /// The latest override call's place in line.
    std::weak_ptr<OverrideTurn> _lastOverride;
};
