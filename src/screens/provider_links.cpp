#include "provider_links.h"

#include "connection_provider.h"
#include "links_provider.h"

QString LinksBuyLink::buyLink() const
{
    return _links.buyLink();
}

void ConnectionDisconnector::startDisconnect()
{
    _connection.disconnect();
}
