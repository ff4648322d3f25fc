#pragma once

#include <QString>

// Small interfaces through which the shared dialogs reach state objects of other folders,
// so that src/ui does not depend on the providers. The providers implement them.

/// Where the "buy a key" link comes from (the service links).
class BuyLinkSource {
public:
    virtual ~BuyLinkSource() = default;
    /// The current buy link; read at the moment the user asks for it.
    virtual QString buyLink() const = 0;
};

/// Something that can end the running connection.
class Disconnector {
public:
    virtual ~Disconnector() = default;
    /// Starts the disconnect and returns at once; it continues in the background.
    virtual void startDisconnect() = 0;
};
