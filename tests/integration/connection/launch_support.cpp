#include "launch_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "fake_gsettings.h"

namespace launchtest {

namespace {

VlessStaticNew realityEndpoint()
{
    VlessStaticNew e;
    e.staticLink = QStringLiteral("vless://") + userId +
                   QStringLiteral("@de1.example.net:443?security=reality&type=tcp#Germany 1");
    e.tag = QStringLiteral("a1000000-0000-4000-8000-000000000001");
    e.title = QStringLiteral("Germany 1");
    e.address = QStringLiteral("de1.example.net");
    e.port = 443;
    e.uuid = userId;
    e.sni = QStringLiteral("www.example.com");
    e.security = QStringLiteral("reality");
    e.publicKey = QStringLiteral("Zl8Jb3Jk2mQ0yqXh5r1nVtE6uWcA9sLdPfGiHoKeTxY");
    e.shortId = QStringLiteral("0a1b2c3d");
    e.fingerprint = QStringLiteral("chrome");
    e.flow = QStringLiteral("xtls-rprx-vision");
    e.type = QStringLiteral("tcp");
    return e;
}

VlessStaticNew webSocketEndpoint()
{
    VlessStaticNew e;
    e.staticLink = QStringLiteral("vless://") + userId +
                   QStringLiteral("@nl1.example.net:443?security=tls&type=ws#Netherlands 2");
    e.tag = QStringLiteral("b2000000-0000-4000-8000-000000000002");
    e.title = QStringLiteral("Netherlands 2");
    e.address = QStringLiteral("nl1.example.net");
    e.port = 443;
    e.uuid = userId;
    e.sni = QStringLiteral("nl.example.org");
    e.security = QStringLiteral("tls");
    e.fingerprint = QStringLiteral("chrome");
    e.type = QStringLiteral("ws");
    e.wsParams = WsParams{QStringLiteral("/ws"), QStringLiteral("cdn.example.org")};
    e.alpn = QStringList{QStringLiteral("h2")};
    return e;
}

}  // namespace

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

std::unique_ptr<QProcess> startXrayStandin(const QString& config, const QString& scenario,
                                           QByteArray* output)
{
    auto xray = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KORVA_STANDIN_SCENARIO"));
    if (!scenario.isEmpty()) {
        environment.insert(QStringLiteral("KORVA_STANDIN_SCENARIO"), scenario);
    }
    xray->setProcessEnvironment(environment);
    xray->start(QStringLiteral(KORVA_XRAY_STANDIN), {"run", "-c", config});
    output->clear();
    for (int i = 0; i < 100 && !output->contains("stand-in started"); ++i) {
        if (xray->state() == QProcess::NotRunning) {
            break;
        }
        xray->waitForReadyRead(100);
        *output += xray->readAllStandardOutput();
    }
    return xray;
}

VpnKeyNew testKey(const QString& id)
{
    VpnKeyNew key;
    key.id = id;
    key.title = QStringLiteral("Test key");
    key.vlessStatics = {realityEndpoint(), webSocketEndpoint()};
    return key;
}

bool processRuns(qint64 pid)
{
    if (pid <= 0) {
        return false;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.readAll();
    const qsizetype nameEnd = line.lastIndexOf(')');
    return nameEnd > 0 && line.size() > nameEnd + 2 && line.at(nameEnd + 2) != 'Z';
}

QString commandLine(qint64 pid)
{
    QByteArray text = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (text.endsWith('\0')) {
        text.chop(1);
    }
    text.replace('\0', ' ');
    return QString::fromUtf8(text);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// ---- program folder -----------------------------------------------------------------------

ProgramFolder::ProgramFolder() : _oldPath(qgetenv("PATH")), _oldConfigHome(qgetenv("XDG_CONFIG_HOME"))
{
    if (!_dir.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return;
    }
    const QString gsettings = _dir.filePath(QStringLiteral("bin/gsettings"));
    if (!writeFile(gsettings, fakeGsettings) ||
        !QFile::setPermissions(gsettings,
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        _error = QStringLiteral("cannot write the fake gsettings");
        return;
    }
    // The real gsettings must never be reached from a test.
    qputenv("PATH", _dir.filePath(QStringLiteral("bin")).toUtf8() + ":" + _oldPath);
    qputenv("KORVA_FAKE_GSETTINGS_CALLS", _dir.filePath(QStringLiteral("gsettings-calls.txt")).toUtf8());
    qputenv("KORVA_FAKE_GSETTINGS_STATE", _dir.filePath(QStringLiteral("gsettings")).toUtf8());
    // Where the helper library keeps the user's proxy settings while its own are set.
    qputenv("XDG_CONFIG_HOME", _dir.filePath(QStringLiteral("config")).toUtf8());
    qputenv("KORVA_STANDIN_SCENARIO", _dir.filePath(QStringLiteral("scenario.json")).toUtf8());
    _valid = reset();
}

ProgramFolder::~ProgramFolder()
{
    qputenv("PATH", _oldPath);
    if (_oldConfigHome.isEmpty()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", _oldConfigHome);
    }
    qunsetenv("KORVA_STANDIN_SCENARIO");
}

QString ProgramFolder::work() const
{
    return _dir.filePath(QStringLiteral("work"));
}

QString ProgramFolder::libWin(const QString& name) const
{
    return _dir.filePath(QStringLiteral("work/lib_win/") + name);
}

QString ProgramFolder::singBoxRequestLog() const
{
    return _dir.filePath(QStringLiteral("sing-box-requests.jsonl"));
}

QStringList ProgramFolder::gsettingsCalls() const
{
    return QString::fromUtf8(readFile(_dir.filePath(QStringLiteral("gsettings-calls.txt"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ProgramFolder::setScenario(const QByteArray& xraySection, const QByteArray& singBoxExtra)
{
    nlohmann::ordered_json scenario = nlohmann::ordered_json::object();
    if (!xraySection.isEmpty()) {
        scenario["xray"] = nlohmann::ordered_json::parse(xraySection.toStdString());
    }
    nlohmann::ordered_json singBox = singBoxExtra.isEmpty()
                                         ? nlohmann::ordered_json::object()
                                         : nlohmann::ordered_json::parse(singBoxExtra.toStdString());
    singBox["requestLog"] = singBoxRequestLog().toStdString();
    scenario["sing-box"] = std::move(singBox);
    writeFile(_dir.filePath(QStringLiteral("scenario.json")),
              QByteArray::fromStdString(scenario.dump()));
}

bool ProgramFolder::reset()
{
    QDir(work()).removeRecursively();
    QDir(_dir.filePath(QStringLiteral("gsettings"))).removeRecursively();
    QFile::remove(_dir.filePath(QStringLiteral("gsettings-calls.txt")));
    QFile::remove(singBoxRequestLog());
    qunsetenv("KORVA_FAKE_GSETTINGS_FAIL");
    setScenario({});
    if (!QDir().mkpath(libWin(QString())) ||
        !QDir().mkpath(_dir.filePath(QStringLiteral("gsettings")))) {
        _error = QStringLiteral("cannot make the program folder");
        return false;
    }
    // A desktop with no proxy: the schema's defaults, which the helper library keeps and
    // puts back around its own proxy.
    QDir(_dir.filePath(QStringLiteral("config"))).removeRecursively();
    writeFile(_dir.filePath(QStringLiteral("gsettings/org.gnome.system.proxy.mode")), "'none'\n");
    writeFile(_dir.filePath(QStringLiteral("gsettings/org.gnome.system.proxy.http.port")), "8080\n");
    writeFile(_dir.filePath(QStringLiteral("gsettings/org.gnome.system.proxy.https.port")), "0\n");
    const bool linked =
        QFile::link(QStringLiteral(KORVA_XRAY_STANDIN), libWin(QStringLiteral("xray"))) &&
        QFile::link(QStringLiteral(KORVA_SINGBOX_STANDIN), libWin(QStringLiteral("sing-box"))) &&
        QFile::link(QStringLiteral(KORVA_LIBRARY_FILE), libraryPath());
    if (!linked) {
        _error = QStringLiteral("cannot link the stand-ins and the helper library");
    }
    return linked;
}

// ---- connectivity check server ------------------------------------------------------------

ConnectivityServer::ConnectivityServer()
{
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->peek(64 * 1024).contains("\r\n\r\n")) {
                    return;
                }
                socket->readAll();
                ++_requests;
                const int status = _status;
                QTimer::singleShot(_delay, socket, [socket, status] {
                    socket->write("HTTP/1.1 " + QByteArray::number(status) +
                                  " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            });
        }
    });
}

bool ConnectivityServer::start()
{
    return _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
}

QString ConnectivityServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(_server.serverPort());
}

void ConnectivityServer::answer(int status, std::chrono::milliseconds delay)
{
    _status = status;
    _delay = delay;
}

}  // namespace launchtest
