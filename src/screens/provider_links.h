#pragma once

#include "ui_interfaces.h"

class ConnectionProvider;
class LinksProvider;

/// The service links as the shared dialogs ask for the buy link.
class LinksBuyLink : public BuyLinkSource {
public:
    explicit LinksBuyLink(const LinksProvider& links) : _links(links) {}
    QString buyLink() const override;

private:
    const LinksProvider& _links;
};

/// The connection as the shared dialogs ask for a disconnect.
class ConnectionDisconnector : public Disconnector {
public:
    explicit ConnectionDisconnector(ConnectionProvider& connection) : _connection(connection) {}
    void startDisconnect() override;

private:
    ConnectionProvider& _connection;
};
