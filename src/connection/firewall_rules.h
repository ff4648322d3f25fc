#pragma once

#include <functional>

#include <QString>

/// The native calls that firewall housekeeping makes; native() goes through Dll. Each may
/// raise (a missing library or export).
struct FirewallCalls {
    std::function<QString()> checkFirewallRule;
    std::function<QString()> checkXrayFirewallRule;
    std::function<QString()> deleteFirewallRule;
    std::function<QString()> deleteXrayFirewallRule;
    std::function<QString(const QString&)> addFirewallRule;
    std::function<QString(const QString&)> addXrayFirewallRule;
    /// The working directory, or an empty text with the reason in ERROR.
    std::function<QString(QString* error)> currentDirectory;

    static FirewallCalls native();
};

/// Renews the firewall rules of the two child programs once per run: deletes every rule the
/// library reports for sing-box and adds a fresh one for its absolute path, then the same
/// for xray. Runs synchronously; texts the user must see go to SHOW_ERROR (an error dialog).
class FirewallRules {
public:
    using ErrorSink = std::function<void(const QString&)>;

    /// Deletions per program at most, for a library that keeps reporting a rule it cannot
    /// delete.
    static constexpr int maxDeletions = 16;

    static void handleFirewallRules(const ErrorSink& showError,
                                    const FirewallCalls& calls = FirewallCalls::native());
};
