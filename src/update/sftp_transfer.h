#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

/// Where and as whom one SFTP download logs in, which file it reads, and its limits.
struct SftpRequest {
    QString host;  // IPv4 address
    int port = 22;
    QString user;
    QByteArray privateKey;          // unencrypted OpenSSH private key, PEM text
    QString hostKeyFingerprint;     // "SHA256:<base64>" of the only acceptable host key
    QString remotePath;
    /// A transfer during which nothing happens for this long (no step of the login, no piece
    /// of the file) has failed; one that keeps moving is never cut. Zero: no limit.
    std::chrono::milliseconds stallLimit = std::chrono::seconds(60);
    /// A file larger than this, by its announced size or by what arrives, has failed before
    /// more of it is handed on.
    qint64 maxSize = qint64(1) << 30;
};

/// One SFTP download. libssh blocks, so the session runs on a worker thread of its own
/// that lives only for this transfer; everything it learns is posted back to this object,
/// on the thread that owns it, through queued signals. The owner never waits for the
/// worker: destroySocket() ends the TCP connection, which makes the worker stop at once,
/// and so does the stall limit.
class SftpTransfer : public QObject {
    Q_OBJECT

public:
    /// How a transfer ended.
    enum Failure {
        none = 0,
        socketMissing,  // no TCP socket could be made
        sftpMissing,    // the SFTP subsystem could not be opened
        setup,          // connecting, host key, login, opening or reading the remote file's size
        stream,         // reading the file
    };

    explicit SftpTransfer(SftpRequest request, QObject* parent = nullptr);
    /// Destroys the socket so that a running worker ends by itself.
    ~SftpTransfer() override;

    /// Starts the worker; call once.
    void start();
    /// Ends the TCP connection, if any. Safe at any time, also after the end.
    void destroySocket();

signals:
    /// The remote file's attributes gave its size.
    void sizeKnown(qint64 size);
    /// The next piece of the file, in order.
    void chunkReceived(const QByteArray& chunk);
    /// The end: FAILURE is a Failure; ERROR says what went wrong. Comes after every chunk.
    void finished(int failure, const QString& error);

public:
    struct Shared;  // the socket as the owner and the worker share it

private:
    void _stillAlive();

    SftpRequest _request;
    std::shared_ptr<Shared> _shared;
    bool _started = false;
    QTimer* _stall = nullptr;
    QString _stallError;  // set when the stall limit ended the transfer
};
