#include "sftp_transfer.h"

#include <fcntl.h>

#include <mutex>

#include <QThread>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "sftp_socket.h"

// The socket as both threads see it. The worker closes it only after marking it gone, so
// the owner never shuts down a descriptor that has been reused.
struct SftpTransfer::Shared {
    std::mutex mutex;
    socket_t socket = SSH_INVALID_SOCKET;
    bool destroyed = false;

    // Worker: publishes a new socket; false when the owner has already destroyed it.
    bool adopt(socket_t s)
    {
        std::lock_guard lock(mutex);
        if (destroyed) {
            return false;
        }
        socket = s;
        return true;
    }
    // Worker: the socket is about to be closed.
    void release()
    {
        std::lock_guard lock(mutex);
        socket = SSH_INVALID_SOCKET;
    }
    // Owner: ends the connection; blocking calls of the worker return with an error.
    void destroy()
    {
        std::lock_guard lock(mutex);
        destroyed = true;
        if (socket != SSH_INVALID_SOCKET) {
            sftp_socket::shutdown(socket);
        }
    }
    bool isDestroyed()
    {
        std::lock_guard lock(mutex);
        return destroyed;
    }
};

namespace {

constexpr int chunkSize = 32 * 1024;

QString sftpErrorText(int code)
{
    switch (code) {
    case SSH_FX_EOF: return QStringLiteral("end of file");
    case SSH_FX_NO_SUCH_FILE: return QStringLiteral("No such file");
    case SSH_FX_PERMISSION_DENIED: return QStringLiteral("Permission denied");
    case SSH_FX_FAILURE: return QStringLiteral("Failure");
    case SSH_FX_BAD_MESSAGE: return QStringLiteral("Bad message");
    case SSH_FX_NO_CONNECTION: return QStringLiteral("No connection");
    case SSH_FX_CONNECTION_LOST: return QStringLiteral("Connection lost");
    case SSH_FX_OP_UNSUPPORTED: return QStringLiteral("Operation unsupported");
    case SSH_FX_INVALID_HANDLE: return QStringLiteral("Invalid handle");
    case SSH_FX_NO_SUCH_PATH: return QStringLiteral("No such path");
    default: return QStringLiteral("SFTP error %1").arg(code);
    }
}

// Runs one transfer on the worker thread. Owns every libssh object.
class SftpWorker : public QObject {
    Q_OBJECT

public:
    SftpWorker(SftpRequest request, std::shared_ptr<SftpTransfer::Shared> shared)
        : _request(std::move(request)), _shared(std::move(shared))
    {
    }

    void run()
    {
        const auto [failure, error] = transfer();
        cleanUp();
        emit finished(failure, error);
    }

signals:
    /// A step of the connection and login is done.
    void stepDone();
    void sizeKnown(qint64 size);
    void chunkReceived(const QByteArray& chunk);
    void finished(int failure, const QString& error);

private:
    std::pair<int, QString> fail(SftpTransfer::Failure failure, const QString& error)
    {
        return {failure, error};
    }

    QString sessionError() const
    {
        return QString::fromUtf8(ssh_get_error(_session));
    }

    QString sftpError() const
    {
        const int code = sftp_get_error(_sftp);
        return code == SSH_FX_OK ? sessionError() : sftpErrorText(code);
    }

    std::pair<int, QString> transfer()
    {
        static std::once_flag initOnce;
        std::call_once(initOnce, [] { ssh_init(); });

        // 1. The TCP connection.
        const socket_t socket = sftp_socket::create();
        if (socket == SSH_INVALID_SOCKET) {
            return fail(SftpTransfer::socketMissing, sftp_socket::lastError());
        }
        if (!_shared->adopt(socket)) {
            sftp_socket::close(socket);
            return fail(SftpTransfer::setup, QStringLiteral("Operation canceled"));
        }
        _socket = socket;
        if (const QString error = sftp_socket::connectTo(socket, _request.host, _request.port);
            !error.isEmpty()) {
            return fail(SftpTransfer::setup, error);
        }
        emit stepDone();

        // 3. The private key, from memory.
        if (ssh_pki_import_privkey_base64(_request.privateKey.constData(), nullptr, nullptr, nullptr,
                                          &_key) != SSH_OK) {
            return fail(SftpTransfer::setup, QStringLiteral("the SFTP private key cannot be read"));
        }

        // 4. The SSH session over our socket. No user or system ssh_config is read: nothing
        // outside the deployment may change how this connection is made.
        _session = ssh_new();
        if (!_session) {
            return fail(SftpTransfer::setup, QStringLiteral("cannot create an SSH session"));
        }
        int verbosity = SSH_LOG_NOLOG;
        bool processConfig = false;
        const QByteArray user = _request.user.toUtf8();
        const QByteArray host = _request.host.toUtf8();
        ssh_options_set(_session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        ssh_options_set(_session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
        ssh_options_set(_session, SSH_OPTIONS_HOST, host.constData());
        ssh_options_set(_session, SSH_OPTIONS_USER, user.constData());
        ssh_options_set(_session, SSH_OPTIONS_FD, &_socket);
        // libssh asks first for the host-key types that known-hosts files list for this host;
        // the pinned fingerprint alone decides here, so neither the user's nor the system's
        // file is read (an entry of another type would make the server present a key that
        // cannot match the pin).
        ssh_options_set(_session, SSH_OPTIONS_KNOWNHOSTS, sftp_socket::nullDevice());
        ssh_options_set(_session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, sftp_socket::nullDevice());
        if (ssh_connect(_session) != SSH_OK) {
            return fail(SftpTransfer::setup, sessionError());
        }
        emit stepDone();

        // The host key is checked before any authentication is attempted.
        if (const QString error = checkHostKey(); !error.isEmpty()) {
            return fail(SftpTransfer::setup, error);
        }
        const int auth = ssh_userauth_publickey(_session, nullptr, _key);
        if (auth != SSH_AUTH_SUCCESS) {
            return fail(SftpTransfer::setup,
                        auth == SSH_AUTH_DENIED
                            ? QStringLiteral("public key authentication was denied")
                            : sessionError());
        }
        emit stepDone();

        // 5. The SFTP subsystem.
        _sftp = sftp_new(_session);
        if (!_sftp) {
            return fail(SftpTransfer::sftpMissing, sessionError());
        }
        if (sftp_init(_sftp) != SSH_OK) {
            return fail(SftpTransfer::sftpMissing, sftpError());
        }
        emit stepDone();

        // 6. The remote file and its size.
        _file = sftp_open(_sftp, _request.remotePath.toUtf8().constData(), O_RDONLY, 0);
        if (!_file) {
            return fail(SftpTransfer::setup, sftpError());
        }
        if (sftp_attributes attributes = sftp_fstat(_file)) {
            const bool sized = attributes->flags & SSH_FILEXFER_ATTR_SIZE;
            const quint64 size = attributes->size;
            sftp_attributes_free(attributes);
            if (sized && size > quint64(_request.maxSize)) {
                return fail(SftpTransfer::setup, tooLarge());
            }
            if (sized) {
                emit sizeKnown(qint64(size));
            }
        } else {
            return fail(SftpTransfer::setup, sftpError());
        }

        // 7. The stream of chunks; the first error ends it. What arrives counts against the
        // cap too: the announced size may be wrong, or the file may grow while it is read.
        QByteArray buffer(chunkSize, Qt::Uninitialized);
        qint64 received = 0;
        for (;;) {
            if (_shared->isDestroyed()) {
                return fail(SftpTransfer::stream, QStringLiteral("Operation canceled"));
            }
            const ssize_t read = sftp_read(_file, buffer.data(), size_t(buffer.size()));
            if (read < 0) {
                return fail(SftpTransfer::stream, sftpError());
            }
            if (read == 0) {
                return {SftpTransfer::none, QString()};
            }
            if (received + read > _request.maxSize) {
                return fail(SftpTransfer::stream, tooLarge());
            }
            received += read;
            emit chunkReceived(QByteArray(buffer.constData(), qsizetype(read)));
        }
    }

    QString tooLarge() const
    {
        return QStringLiteral("the file is larger than %1 bytes").arg(_request.maxSize);
    }

    QString checkHostKey()
    {
        ssh_key serverKey = nullptr;
        if (ssh_get_server_publickey(_session, &serverKey) != SSH_OK) {
            return QStringLiteral("the server presented no host key");
        }
        unsigned char* hash = nullptr;
        size_t length = 0;
        const int hashed =
            ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
        ssh_key_free(serverKey);
        if (hashed != SSH_OK) {
            return QStringLiteral("the server's host key cannot be hashed");
        }
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        ssh_clean_pubkey_hash(&hash);
        const QString fingerprint = text ? QString::fromLatin1(text) : QString();
        ssh_string_free_char(text);
        if (fingerprint.isEmpty() || fingerprint != _request.hostKeyFingerprint) {
            return QStringLiteral("host key mismatch: the server presented %1").arg(fingerprint);
        }
        return QString();
    }

    void cleanUp()
    {
        if (_file) {
            sftp_close(_file);
        }
        if (_sftp) {
            sftp_free(_sftp);
        }
        // libssh (0.10) leaves a socket given with SSH_OPTIONS_FD open: it is ours to close,
        // after the session is gone and the owner can no longer shut it down.
        _shared->release();
        if (_session) {
            ssh_disconnect(_session);
            ssh_free(_session);
        }
        if (_socket != SSH_INVALID_SOCKET) {
            sftp_socket::close(_socket);
        }
        if (_key) {
            ssh_key_free(_key);
        }
        _file = nullptr;
        _sftp = nullptr;
        _session = nullptr;
        _key = nullptr;
        _socket = SSH_INVALID_SOCKET;
    }

    SftpRequest _request;
    std::shared_ptr<SftpTransfer::Shared> _shared;
    socket_t _socket = SSH_INVALID_SOCKET;
    ssh_key _key = nullptr;
    ssh_session _session = nullptr;
    sftp_session _sftp = nullptr;
    sftp_file _file = nullptr;
};

}  // namespace

SftpTransfer::SftpTransfer(SftpRequest request, QObject* parent)
    : QObject(parent), _request(std::move(request)), _shared(std::make_shared<Shared>())
{
}

SftpTransfer::~SftpTransfer()
{
    destroySocket();
}

void SftpTransfer::start()
{
    if (_started) {
        return;
    }
    _started = true;
    auto* thread = new QThread();
    auto* worker = new SftpWorker(_request, _shared);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &SftpWorker::run);
    // Queued: the worker's signals arrive on this object's thread, in order.
    connect(worker, &SftpWorker::stepDone, this, &SftpTransfer::_stillAlive);
    connect(worker, &SftpWorker::sizeKnown, this, &SftpTransfer::_stillAlive);
    connect(worker, &SftpWorker::chunkReceived, this, &SftpTransfer::_stillAlive);
    connect(worker, &SftpWorker::sizeKnown, this, &SftpTransfer::sizeKnown);
    connect(worker, &SftpWorker::chunkReceived, this, &SftpTransfer::chunkReceived);
    connect(worker, &SftpWorker::finished, this, [this](int failure, const QString& error) {
        _stall->stop();
        // A worker that failed because the stall limit ended its connection says so.
        emit finished(
            failure, failure != SftpTransfer::none && !_stallError.isEmpty() ? _stallError : error);
    });
    connect(worker, &SftpWorker::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);

    // A server that accepts the connection and then sends nothing would hold the transfer,
    // and the dialog at its progress, until Cancel: silence for the stall limit ends it.
    _stall = new QTimer(this);
    _stall->setSingleShot(true);
    connect(_stall, &QTimer::timeout, this, [this] {
        _stallError = QStringLiteral("nothing arrived for %1 ms").arg(_request.stallLimit.count());
        destroySocket();
    });
    _stillAlive();
    thread->start();
}

void SftpTransfer::_stillAlive()
{
    if (_request.stallLimit.count() > 0 && _stallError.isEmpty()) {
        _stall->start(_request.stallLimit);
    }
}

void SftpTransfer::destroySocket()
{
    _shared->destroy();
}

#include "sftp_transfer.moc"
