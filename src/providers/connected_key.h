#pragma once

class ConnectionProvider;
class VpnKeysProvider;

/// Keeps the key store's record of the connected key up to date with the connection's
/// runtime state (latencies, pinned and preferred endpoint, endpoint order): after every
/// notification of CONNECTION, KEYS applies its current key. The link ends when either
/// object is destroyed.
void shareConnectedKey(ConnectionProvider& connection, VpnKeysProvider& keys);
