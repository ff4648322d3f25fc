#include "sshd_standin.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QThread>

namespace {

const char* sshdPath = "/usr/sbin/sshd";

// sshd accepts a chroot only when every folder on its path is root's and writable by no
// one else.
bool isChrootSafe(const QString& path)
{
    QString current = QDir::cleanPath(path);
    for (;;) {
        struct stat info {};
        if (::stat(current.toLocal8Bit().constData(), &info) != 0 || info.st_uid != 0 ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (current == QLatin1String("/")) {
            return true;
        }
        current = QFileInfo(current).absolutePath();
    }
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

}  // namespace

SshdStandin::SshdStandin() = default;

SshdStandin::~SshdStandin()
{
    stop();
    if (!_chroot.isEmpty()) {
        QDir(_chroot).removeRecursively();
    }
}

QString SshdStandin::unavailableReason()
{
    if (!QFileInfo(QString::fromLatin1(sshdPath)).isExecutable()) {
        return QStringLiteral("OpenSSH server (/usr/sbin/sshd) is not installed");
    }
    if (::geteuid() != 0) {
        return QStringLiteral("sshd's ChrootDirectory needs the tests to run as root");
    }
    return QString();
}

QString SshdStandin::user() const
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString SshdStandin::filesDir() const
{
    return _chroot + QStringLiteral("/files");
}

bool SshdStandin::putFile(const QString& name, const QByteArray& content) const
{
    QFile file(filesDir() + '/' + name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

bool SshdStandin::run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        _error = program + ": " + QString::fromUtf8(process.readAllStandardError()) +
                 process.errorString();
        return false;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return true;
}

bool SshdStandin::makeKey(const QString& name, QString* fingerprint, QByteArray* privateKey,
                          const QString& type)
{
    const QString path = _dir.filePath(name);
    QByteArray listing;
    if (!run("ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "", "-f", path}) ||
        !run("ssh-keygen", {"-l", "-E", "sha256", "-f", path + ".pub"}, &listing)) {
        return false;
    }
    // "256 SHA256:<base64> no comment (ED25519)"
    const QList<QByteArray> fields = listing.split(' ');
    if (fields.size() < 2 || !fields[1].startsWith("SHA256:")) {
        _error = QStringLiteral("unexpected ssh-keygen listing");
        return false;
    }
    *fingerprint = QString::fromLatin1(fields[1]);
    if (privateKey) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            _error = QStringLiteral("cannot read ") + path;
            return false;
        }
        *privateKey = file.readAll();
    }
    return true;
}

bool SshdStandin::start()
{
    if (const QString reason = unavailableReason(); !reason.isEmpty()) {
        _error = reason;
        return false;
    }
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return false;
    }

    // The chroot: a fresh folder under the first root-only parent found.
    for (const QString& base : {QStringLiteral("/run"), QStringLiteral("/var/lib"),
                                QCoreApplication::applicationDirPath()}) {
        if (!isChrootSafe(base)) {
            continue;
        }
        QByteArray name = QDir(base).filePath("korva-sftp-test-XXXXXX").toLocal8Bit();
        if (::mkdtemp(name.data())) {
            _chroot = QString::fromLocal8Bit(name);
            ::chmod(name.constData(), 0755);
            break;
        }
    }
    if (_chroot.isEmpty() || !QDir().mkpath(filesDir())) {
        _error = QStringLiteral("no folder is fit for sshd's ChrootDirectory");
        return false;
    }
    // The privilege separation folder that sshd running as root requires.
    if (!QFileInfo::exists("/run/sshd") && ::mkdir("/run/sshd", 0755) != 0) {
        _error = QStringLiteral("cannot create /run/sshd");
        return false;
    }

    QString unused;
    QString otherUserFingerprint;
    if (!makeKey("host_key", &_hostFingerprint, nullptr) ||
        !makeKey("other_host_key", &_otherHostFingerprint, nullptr) ||
        !makeKey("ecdsa_host_key", &unused, nullptr, QStringLiteral("ecdsa")) ||
        !makeKey("user_key", &unused, &_userKey) ||
        !makeKey("other_user_key", &otherUserFingerprint, &_otherUserKey)) {
        return false;
    }
    if (!QFile::copy(_dir.filePath("user_key.pub"), _dir.filePath("authorized_keys"))) {
        _error = QStringLiteral("cannot write authorized_keys");
        return false;
    }

    _port = freeLoopbackPort();
    const QString config =
        QStringLiteral("ListenAddress 127.0.0.1:%1\n").arg(_port) +
        "HostKey " + _dir.filePath("host_key") + "\n" +
        "HostKey " + _dir.filePath("ecdsa_host_key") + "\n" +
        "PidFile " + _dir.filePath("sshd.pid") + "\n" +
        "AuthorizedKeysFile " + _dir.filePath("authorized_keys") + "\n" +
        "AllowUsers " + user() + "\n" +
        "ChrootDirectory " + _chroot + "\n"
        "StrictModes no\n"
        "UsePAM no\n"
        "PermitRootLogin prohibit-password\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "HostbasedAuthentication no\n"
        "GSSAPIAuthentication no\n"
        "AllowTcpForwarding no\n"
        "X11Forwarding no\n"
        "PermitTTY no\n"
        "Subsystem sftp internal-sftp\n"
        "ForceCommand internal-sftp\n"
        "LogLevel DEBUG\n";
    QFile file(_dir.filePath("sshd_config"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write sshd_config");
        return false;
    }
    file.close();

    _sshd.setProgram(QString::fromLatin1(sshdPath));  // sshd must be started by its full path
    _sshd.setArguments({"-D", "-f", _dir.filePath("sshd_config"), "-E", _dir.filePath("sshd.log")});
    _sshd.setProcessChannelMode(QProcess::MergedChannels);
    // A test may run under a preloaded library that changes the user database (nss_wrapper);
    // sshd sees the real one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : {QStringLiteral("LD_PRELOAD"), QStringLiteral("NSS_WRAPPER_PASSWD"),
                                QStringLiteral("NSS_WRAPPER_GROUP")}) {
        environment.remove(name);
    }
    _sshd.setProcessEnvironment(environment);
    _sshd.start();
    if (!_sshd.waitForStarted(10000)) {
        _error = _sshd.errorString();
        return false;
    }
    const QDeadlineTimer deadline(10000);
    while (!log().contains("Server listening on")) {
        if (_sshd.state() == QProcess::NotRunning || deadline.hasExpired()) {
            _sshd.waitForFinished(1000);
            _error = QStringLiteral("sshd did not start: ") + log() +
                     QString::fromUtf8(_sshd.readAll());
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void SshdStandin::stop()
{
    if (_sshd.state() != QProcess::NotRunning) {
        _sshd.terminate();
        if (!_sshd.waitForFinished(5000)) {
            _sshd.kill();
            _sshd.waitForFinished(5000);
        }
    }
}

QString SshdStandin::ecdsaKnownHostsLine(const QString& host) const
{
    QFile file(_dir.filePath("ecdsa_host_key.pub"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    // "ecdsa-sha2-nistp256 AAAA… " with an empty comment.
    return host + QLatin1Char(' ') + QString::fromLatin1(file.readAll()).trimmed();
}

QString SshdStandin::log(qint64 offset) const
{
    QFile file(_dir.filePath("sshd.log"));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

qint64 SshdStandin::logSize() const
{
    return QFileInfo(_dir.filePath("sshd.log")).size();
}
