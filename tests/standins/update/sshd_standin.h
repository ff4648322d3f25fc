#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// The real OpenSSH server on a loopback port, for SFTP tests. Everything it needs is made
/// in temporary folders at start(): an Ed25519 and an ECDSA host key, an authorised user
/// key, a further host key
/// and user key that it does not know, and its own sshd_config (internal-sftp only,
/// public-key login only, LogLevel DEBUG). Logins are chrooted, so the remote path
/// "/files/NAME" is filesDir()/NAME.
///
/// sshd checks that every folder above a chroot belongs to root and is writable by no one
/// else, and only root can chroot; so the stand-in runs only as root (unavailableReason()).
class SshdStandin {
public:
    SshdStandin();
    ~SshdStandin();
    SshdStandin(const SshdStandin&) = delete;
    SshdStandin& operator=(const SshdStandin&) = delete;

    /// Empty when the stand-in can run here; otherwise why it cannot.
    static QString unavailableReason();

    /// Makes keys and configuration and starts sshd; false with error() on failure.
    bool start();
    void stop();
    const QString& error() const { return _error; }

    quint16 port() const { return _port; }
    /// The login name: the user the tests run as.
    QString user() const;
    /// The folder the client sees as "/files/".
    QString filesDir() const;
    /// Puts CONTENT at "/files/NAME".
    bool putFile(const QString& name, const QByteArray& content) const;

    /// The fingerprint of the server's Ed25519 host key, the one the tests pin.
    QString hostKeyFingerprint() const { return _hostFingerprint; }
    /// The server's second host key, of type ECDSA, as a known-hosts line for HOST
    /// ("127.0.0.1 ecdsa-sha2-nistp256 AAAA…").
    QString ecdsaKnownHostsLine(const QString& host) const;
    /// The fingerprint of a host key this server does not have.
    QString otherHostKeyFingerprint() const { return _otherHostFingerprint; }
    /// The authorised user key (OpenSSH PEM text).
    QByteArray userPrivateKey() const { return _userKey; }
    /// A valid user key that is not authorised.
    QByteArray otherUserPrivateKey() const { return _otherUserKey; }

    /// sshd's log from byte OFFSET on; logSize() gives the offset for "from now on".
    QString log(qint64 offset = 0) const;
    qint64 logSize() const;

private:
    bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);
    bool makeKey(const QString& name, QString* fingerprint, QByteArray* privateKey,
                 const QString& type = QStringLiteral("ed25519"));

    QTemporaryDir _dir;   // keys, configuration, log
    QString _chroot;      // root-owned folder outside /tmp
    QProcess _sshd;
    quint16 _port = 0;
    QString _hostFingerprint;
    QString _otherHostFingerprint;
    QByteArray _userKey;
    QByteArray _otherUserKey;
    QString _error;
};
