#include "connected_key.h"

#include "connection_provider.h"
#include "vpn_keys_provider.h"

void shareConnectedKey(ConnectionProvider& connection, VpnKeysProvider& keys)
{
    // The context object is KEYS, so the link ends with either object.
    QObject::connect(&connection, &ConnectionProvider::changed, &keys,
                     [&connection, &keys] { keys.applyConnectedKey(connection.currentKey()); });
    keys.applyConnectedKey(connection.currentKey());
}
