#pragma once

#include <optional>
#include <stdexcept>

#include <QString>

/// A missing helper library or export, raised at the call that needed it.
class DllError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The client's binding to its native helper library: "lib_win/korvavpn.dll" on Windows,
/// "lib_win/libkorvavpn.so" elsewhere, relative to the working directory. The library is
/// opened at the first call of any export and each export is looked up at its own first
/// call and kept; a missing library or export raises DllError at that call. Text crosses as
/// UTF-8 and is released as the library's ownership rules require.
class Dll {
public:
    /// Points the system proxy at 127.0.0.1:PORT; the result is exactly "success" or the
    /// error. Without a port the system proxy is cleared (the result is informational).
    static QString setSystemProxy(std::optional<qint32> port);
    /// Ends every child process placed with assignToJobObject().
    static void stopSingBox();
    /// Places a started child process under the library's control; a result that contains
    /// "Error" is a failure.
    static QString assignToJobObject(qint64 processId);
    static void cleanProxy();
    static void deleteAutorun();
    static void truncateSingLog();
    static void truncateDllLog();
    static QString checkFirewallRule();
    static QString checkXrayFirewallRule();
    static QString deleteFirewallRule();
    static QString deleteXrayFirewallRule();
    static QString addFirewallRule(const QString& programPath);
    static QString addXrayFirewallRule(const QString& programPath);

    /// The library file, relative to the working directory unless absolute.
    static QString libraryPath();
    /// Uses another library file from the next call on (tests, development runs) and
    /// forgets the exports looked up so far.
    static void setLibraryPath(const QString& path);
};
