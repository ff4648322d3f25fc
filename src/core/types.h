#pragma once

#include <QString>

// How a connection reaches the system: a TUN device through sing-box, or the system proxy.
enum class ConnectMode { vpn, proxy };

// Order of a key's locations in the chooser.
enum class VlessSortType { byAlphabet, byPing };

inline QString connectModeName(ConnectMode mode)
{
    return mode == ConnectMode::proxy ? QStringLiteral("proxy") : QStringLiteral("vpn");
}

inline QString vlessSortTypeName(VlessSortType sort)
{
    return sort == VlessSortType::byAlphabet ? QStringLiteral("byAlphabet")
                                             : QStringLiteral("byPing");
}
