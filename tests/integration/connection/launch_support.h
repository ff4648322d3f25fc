#pragma once

// What the launch suites share: a program folder whose lib_win holds the stand-ins and the
// built helper library, a fake gsettings on PATH, a plain-HTTP connectivity check server on
// loopback, and keys the xray stand-in accepts.

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include "vpn_key.h"

namespace launchtest {

inline const QString userId = QStringLiteral("7f3c2a10-5b9e-4d2c-9a61-0e8b4f2d9c37");

/// A key of two endpoints (REALITY over TCP, TLS over WebSocket) that the xray stand-in
/// accepts. ID tells keys apart.
VpnKeyNew testKey(const QString& id = QStringLiteral("3d5e7a90-1c2b-4f60-8e3a-5b7c9d1e2f40"));

/// A TCP port on 127.0.0.1 that was free when asked.
int freePort();

/// Starts the xray stand-in with `run -c CONFIG` and, unless SCENARIO is empty, that
/// scenario file, and waits up to 10 s for its start line. Its standard output so far goes
/// to OUTPUT; the process is returned also when it did not start (then it has ended or
/// still runs without having said so).
std::unique_ptr<QProcess> startXrayStandin(const QString& config, const QString& scenario,
                                           QByteArray* output);

/// True while the process runs (it exists and is not a zombie).
bool processRuns(qint64 pid);

/// The command line of a running process, arguments joined by blanks.
QString commandLine(qint64 pid);

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& content);

/// The program folder of a test: DIR/work with lib_win holding links to the stand-ins and
/// the helper library, a fake gsettings in DIR/bin put first on PATH, and the environment
/// the fake and the stand-ins read. Undoes its PATH change when destroyed.
class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();

    bool isValid() const { return _valid; }
    QString error() const { return _error; }

    /// DIR/work: the working directory the client uses.
    QString work() const;
    /// NAME inside the lib_win folder of work().
    QString libWin(const QString& name) const;
    QString libraryPath() const { return libWin(QStringLiteral("libkorvavpn.so")); }
    /// Where the sing-box stand-in records the management API requests (one JSON a line).
    QString singBoxRequestLog() const;
    /// The fake gsettings' argument vectors so far, "arg|arg|…|" per call.
    QStringList gsettingsCalls() const;
    /// Writes the stand-ins' scenario file; the sing-box section always records requests.
    void setScenario(const QByteArray& xraySection, const QByteArray& singBoxExtra = {});
    /// Back to the state right after construction: links in place, no configuration files,
    /// no records, gsettings succeeding.
    bool reset();
    QString path(const QString& relative) const { return _dir.filePath(relative); }

private:
    QTemporaryDir _dir;
    QByteArray _oldPath;
    QByteArray _oldConfigHome;
    bool _valid = false;
    QString _error;
};

/// A plain-HTTP server on 127.0.0.1 answering every request with one status, optionally
/// after a delay; counts the requests.
class ConnectivityServer : public QObject {
public:
    ConnectivityServer();
    bool start();
    QString url() const;
    void answer(int status, std::chrono::milliseconds delay = {});
    int requests() const { return _requests; }

private:
    QTcpServer _server;
    int _status = 204;
    std::chrono::milliseconds _delay{0};
    int _requests = 0;
};

}  // namespace launchtest
