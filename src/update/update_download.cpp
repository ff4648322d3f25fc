#include "update_download.h"

#include <algorithm>
#include <tuple>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include "app_config.h"
#include "channels.h"
#include "installer_version.h"
#include "log.h"
#include "sftp_transfer.h"

namespace {

struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object) {
            object->deleteLater();
        }
    }
};

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// Numbers the downloads of this run, so that each writes a file of its own.
int nextDownloadNumber()
{
    static int number = 0;
    return ++number;
}

}  // namespace

UpdateDownload::UpdateDownload(QString downloadUrl, Options options, QObject* parent)
    : QObject(parent),
      _downloadUrl(std::move(downloadUrl)),
      _workingDirectory(options.workingDirectory.isEmpty() ? QDir::currentPath()
                                                           : options.workingDirectory),
      _runner(options.runner ? std::move(options.runner) : platformInstallerRunner()),
      _signature(AppConfig::deployment().updatePublisher,
                 !options.trustedCaFile.isEmpty() ? options.trustedCaFile
                                                  : AppConfig::deployment().extraCaCertificates),
      _stallLimit(options.stallLimit),
      _maxInstallerSize(options.maxInstallerSize),
      _reserveHost(QUrl(AppConfig::deployment().updateReserveBaseUrl).host()),
      _runningVersion(options.runningVersion),
      _installerPath(QDir(_workingDirectory)
                         .absoluteFilePath(QStringLiteral("update-%1-%2.exe")
                                               .arg(QCoreApplication::applicationPid())
                                               .arg(nextDownloadNumber()))),
      _http(new QNetworkAccessManager(this))
{
    // Redirects are followed, but never from HTTPS down to plain HTTP. No limit on the
    // whole transfer; only a source that falls silent is given up (downloadUpdateHTTPS).
    _http->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    _http->setTransferTimeout(0);
}

UpdateDownload::~UpdateDownload()
{
    // A running SFTP worker ends by itself once its socket is gone; replies die with _http.
    if (_sftp) {
        _sftp->destroySocket();
    }
}

QString UpdateDownload::installerPath() const
{
    return _installerPath;
}

bool UpdateDownload::isLeftoverInstallerName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^update(-[0-9]+-[0-9]+)?\\.exe$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

int UpdateDownload::percentOf(qint64 progress, qint64 totalSize)
{
    if (totalSize <= 0 || progress <= 0) {
        return 0;
    }
    // A source that sends more than it announced must not draw more than a full bar.
    return int(std::min<qint64>(100, progress * 100 / totalSize));
}

UpdateDownload::BarCells UpdateDownload::barCells(int percent)
{
    const int p = std::clamp(percent, 0, 100);
    // Cells for 0, 5, 10, … below p, then for p, p+5, … below 100.
    return {(p + 4) / 5, (100 - p + 4) / 5};
}

QString UpdateDownload::markerTail(const QString& url)
{
    const qsizetype at = url.indexOf(fileNameMarker);
    return at < 0 ? QString() : url.mid(at);
}

qint64 UpdateDownload::announcedSize(const QByteArray& contentLength,
                                     const QByteArray& contentEncoding)
{
    // A compressed body's length is not the length of the file it unpacks to.
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        return unknownSize;
    }
    bool ok = false;
    const qint64 length = contentLength.trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : unknownSize;
}

void UpdateDownload::start()
{
    if (_started) {
        return;
    }
    _started = true;
    QCoro::connect(downloadUpdate(), this, [this] {
        _finished = true;
        _lock.release();  // whatever ended the sequence, the file is no longer to be run
    });
}

void UpdateDownload::cancel()
{
    // The flag comes first: aborting the transfer resumes the sequence at once, and it must
    // already see that nothing more is to be started.
    _cancelled = true;
    candel();
}

void UpdateDownload::dismiss()
{
    if (!_open) {
        return;
    }
    _dismissed = true;
    _open = false;
    _outcome = Outcome::closed;
    emit changed();
}

void UpdateDownload::reopen()
{
    if (_open || !isUnderWay()) {
        return;
    }
    _dismissed = false;
    _open = true;
    _outcome = Outcome::running;
    emit changed();
}

QCoro::Task<> UpdateDownload::downloadUpdate()
{
    QPointer<UpdateDownload> self(this);
    const auto stopped = [&] { return !self || _cancelled || _cleanedUp; };

    if (co_await downloadUpdateHTTPS(_downloadUrl)) {
        if (self) {
            co_await runUpdate();
        }
        co_return;
    }
    if (stopped()) {
        co_return;
    }

    const QString tail = markerTail(_downloadUrl);
    if (tail.isEmpty()) {
        // Without the marker there is no name to ask the other servers for.
        candel(QStringLiteral("Download update file error: the update address names no installer"));
        co_return;
    }

    if (co_await downloadUpdateHTTPS(AppConfig::deployment().updateReserveBaseUrl + tail)) {
        if (self) {
            co_await runUpdate();
        }
        co_return;
    }
    if (stopped()) {
        co_return;
    }

    co_await downloadUpdateSFTP(tail);
}

QCoro::Task<bool> UpdateDownload::downloadUpdateHTTPS(QString url)
{
    QPointer<UpdateDownload> self(this);
    const bool isMain = url == _downloadUrl;
    _setProgress(0, _totalSize);

    QNetworkRequest request{QUrl(url)};
    std::unique_ptr<QNetworkReply, DeleteLater> reply(_http->get(request));
    _reply = reply.get();

    QFile file(installerPath());
    QString writeError;
    qint64 received = 0;
    const auto status = [&] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    // Writes whatever has arrived; the file is created and emptied once the headers of a
    // 2xx answer are in, and only such a body is written.
    const auto consume = [&] {
        if (!writeError.isEmpty() || !isSuccessStatus(status())) {
            return;
        }
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            writeError = file.errorString();
            reply->abort();
            return;
        }
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) {
            return;
        }
        if (received + chunk.size() > _maxInstallerSize) {
            writeError = QStringLiteral("the file is larger than %1 bytes").arg(_maxInstallerSize);
            reply->abort();
            return;
        }
        if (file.write(chunk) != chunk.size()) {
            writeError = file.errorString();
            reply->abort();
            return;
        }
        received += chunk.size();
        _setProgress(received, announcedSize(reply->rawHeader("Content-Length"),
                                             reply->rawHeader("Content-Encoding")));
    };
    connect(reply.get(), &QNetworkReply::metaDataChanged, this, consume);
    connect(reply.get(), &QNetworkReply::readyRead, this, consume);

    // A server that accepts the connection and then sends nothing would hold the dialog at
    // its progress until Cancel, and Cancel starts no other source. Silence for the stall
    // limit counts as a failed source instead.
    // Owned by the reply: an abort resumes this coroutine inside the timer's signal, and the
    // frame may end before that signal returns.
    auto* stall = new QTimer(reply.get());
    stall->setSingleShot(true);
    stall->setInterval(_stallLimit);
    const auto stillAlive = [stall, limited = _stallLimit.count() > 0] {
        if (limited) {
            stall->start();
        }
    };
    connect(reply.get(), &QNetworkReply::metaDataChanged, stall, stillAlive);
    connect(reply.get(), &QNetworkReply::downloadProgress, stall, stillAlive);
    connect(reply.get(), &QNetworkReply::uploadProgress, stall, stillAlive);
    connect(reply.get(), &QNetworkReply::encrypted, stall, stillAlive);
    connect(stall, &QTimer::timeout, reply.get(), [&writeError, raw = reply.get(), limit = _stallLimit] {
        if (writeError.isEmpty()) {
            writeError = QStringLiteral("nothing arrived for %1 ms").arg(limit.count());
        }
        raw->abort();
    });
    if (_stallLimit.count() > 0) {
        stall->start();
    }

    if (!reply->isFinished()) {
        co_await qCoro(reply.get()).waitForFinished();
    }
    if (!self) {
        co_return false;
    }
    // Not deleted here: this may run inside its own timeout signal. It goes with the reply.
    stall->stop();
    stall->disconnect();
    consume();
    reply->disconnect(this);
    _reply = nullptr;

    QString error = writeError;
    if (error.isEmpty() && reply->error() != QNetworkReply::NoError) {
        error = reply->errorString();
    } else if (error.isEmpty() && !isSuccessStatus(status())) {
        error = QStringLiteral("unexpected HTTP status %1").arg(status());
    }
    if (error.isEmpty()) {
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error = file.errorString();  // an empty body still makes an (empty) file
        } else if (!file.flush()) {
            error = file.errorString();
        }
    }
    file.close();
    if (error.isEmpty()) {
        error = _holdInstaller();
    }
    if (!error.isEmpty()) {
        _logHttpsFailure(isMain, error);
        co_return false;
    }

    // From here until the installer has run, the checked bytes are held open.
    const SignatureVerdict verdict = co_await _signature.check(installerPath(), _lock.nativeHandle());
    if (!self) {
        co_return false;
    }
    if (!verdict.valid) {
        _discardInstaller();
        _logHttpsFailure(isMain, verdict.description);
        co_return false;
    }
    co_return true;
}

QCoro::Task<> UpdateDownload::downloadUpdateSFTP(QString tail)
{
    QPointer<UpdateDownload> self(this);
    const DeploymentConfig& deployment = AppConfig::deployment();

    _sink = std::make_unique<QFile>(installerPath());
    if (!_sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString error = _sink->errorString();
        _sink.reset();
        KORVA_DIAG() << QStringLiteral("SFTP ERROR: ") + error;
        candel(QStringLiteral("Download update file error: ") + error);
        co_return;
    }
    _setProgress(0, _totalSize);

    auto* transfer = new SftpTransfer(
        SftpRequest{deployment.updateSftpHost, deployment.updateSftpPort,
                    deployment.updateSftpUser, deployment.updateSftpPrivateKey.toUtf8(),
                    deployment.updateSftpHostKeyFingerprint, remoteDirectory + tail,
                    _stallLimit, _maxInstallerSize},
        this);
    _sftp = transfer;
    qint64 received = 0;
    QString sinkError;
    connect(transfer, &SftpTransfer::sizeKnown, this,
            [this](qint64 size) { _setProgress(_progress, size); });
    connect(transfer, &SftpTransfer::chunkReceived, this, [&, this](const QByteArray& chunk) {
        if (!_sink || !sinkError.isEmpty()) {
            return;  // closed by the clean-up, or already failed
        }
        if (_sink->write(chunk) != chunk.size()) {
            sinkError = _sink->errorString();
            transfer->destroySocket();
            return;
        }
        received += chunk.size();
        _setProgress(received, _totalSize);
    });
    transfer->start();

    const auto ended = co_await qCoro(transfer, &SftpTransfer::finished);
    const int failure = std::get<0>(ended);
    const QString transferError = std::get<1>(ended);
    if (!self) {
        co_return;
    }
    transfer->disconnect(this);
    transfer->deleteLater();

    QString error = transferError;
    int ending = failure;
    if (ending == SftpTransfer::none && !sinkError.isEmpty()) {
        ending = SftpTransfer::stream;
        error = sinkError;
    } else if (!sinkError.isEmpty()) {
        error = sinkError;
    }
    switch (ending) {
    case SftpTransfer::socketMissing:
        KORVA_DIAG() << QStringLiteral("SFTP ERROR: ") + error;
        candel(QStringLiteral("Error: ssh socket was not created"));
        co_return;
    case SftpTransfer::sftpMissing:
        KORVA_DIAG() << QStringLiteral("SFTP ERROR: ") + error;
        candel(QStringLiteral("Error: sftp client was not created"));
        co_return;
    case SftpTransfer::setup:
        KORVA_DIAG() << QStringLiteral("SFTP ERROR: ") + error;
        candel(QStringLiteral("Download update file error: ") + error);
        co_return;
    case SftpTransfer::stream:
        KORVA_DIAG() << QStringLiteral("onError: ") + error;
        candel(QStringLiteral("Download update file error: ") + error);
        co_return;
    default:
        break;
    }

    if (!_sink) {
        co_return;  // the clean-up ran meanwhile (Cancel): nothing more happens
    }
    // The installer is started only after the local file has been closed completely.
    const bool flushed = _sink->flush();
    _sink->close();
    const bool closed = flushed && _sink->error() == QFileDevice::NoError;
    _sink.reset();
    if (!closed) {
        candel(QStringLiteral("Close local file error"));
        co_return;
    }

    if (const QString holdError = _holdInstaller(); !holdError.isEmpty()) {
        candel(QStringLiteral("Download update file error: ") + holdError);
        co_return;
    }
    const SignatureVerdict verdict = co_await _signature.check(installerPath(), _lock.nativeHandle());
    if (!self) {
        co_return;
    }
    if (!verdict.valid) {
        _discardInstaller();
        candel(QStringLiteral("Download update file error: ") + verdict.description);
        co_return;
    }
    // The dialog closes before the installer runs: a refusal must be shown before that.
    if (const QString refusal = _versionRefusal(); !refusal.isEmpty()) {
        _discardInstaller();
        Log::log(refusal);
        candel(refusal);
        co_return;
    }
    candel();
    co_await runUpdate();
}

QCoro::Task<> UpdateDownload::runUpdate()
{
    QPointer<UpdateDownload> self(this);
    if (_cancelled || _dismissed) {
        _lock.release();
        co_return;
    }
    const QString path = installerPath();
    if (!_lock.isHeld()) {
        if (!QFileInfo(path).isFile()) {
            candel(QStringLiteral("Update file not found"));
            co_return;
        }
        if (const QString holdError = _holdInstaller(); !holdError.isEmpty()) {
            candel(QStringLiteral("Update file error: ") + holdError);
            co_return;
        }
    }
    if (const QString refusal = _versionRefusal(); !refusal.isEmpty()) {
        _discardInstaller();
        Log::log(refusal);
        candel(refusal);
        co_return;
    }
    _outcome = Outcome::installerStarted;
    emit changed();

    // The installer opens the file while this process still holds it, sharing reading only.
    const QStringList arguments{silentSwitch};
    const InstallerRun run = co_await _runner(path, arguments);
    if (!self) {
        co_return;
    }
    _lock.release();
    if (!run.started || run.crashed) {
        candel(QStringLiteral("Run update unknown error: ") + run.error);
    } else if (run.exitCode != 0) {
        candel(QStringLiteral("Error: run update failed. Exit code: ") +
               QString::number(run.exitCode));
    } else if (!run.standardError.isEmpty()) {
        candel(QStringLiteral("Error: run update failed"));
    }
}

void UpdateDownload::candel(const QString& errorText)
{
    QString text = errorText;
    _cleanedUp = true;

    // 1. Abort a running HTTPS transfer (its sequence resumes here and stops).
    if (QNetworkReply* reply = _reply) {
        _reply = nullptr;
        reply->abort();
    }
    // 2. End the SSH connection; the worker notices and finishes.
    if (_sftp) {
        _sftp->destroySocket();
    }
    // 3. Close the local file.
    if (_sink) {
        const bool flushed = _sink->flush();
        _sink->close();
        if (!flushed || _sink->error() != QFileDevice::NoError) {
            text = QStringLiteral("Close local file error");
        }
        _sink.reset();
    }
    // 4. Close the dialog; the view shows TEXT once it has closed.
    if (_open) {
        _open = false;
        _outcome = _cancelled ? Outcome::cancelled : Outcome::closed;
        _errorText = text;
        emit changed();
    }
}

void UpdateDownload::_setProgress(qint64 progress, qint64 totalSize)
{
    if (progress == _progress && totalSize == _totalSize) {
        return;
    }
    _progress = progress;
    _totalSize = totalSize;
    emit changed();
}

QString UpdateDownload::_holdInstaller()
{
    QString error;
    if (!_lock.acquire(installerPath(), &error)) {
        return error.isEmpty() ? QStringLiteral("the installer file cannot be opened") : error;
    }
    return QString();
}

void UpdateDownload::_discardInstaller()
{
    _lock.release();
    QFile::remove(installerPath());
}

QString UpdateDownload::_versionRefusal() const
{
    if (_runningVersion.isEmpty()) {
        return QString();
    }
    const std::optional<FourPartVersion> running = parseVersion(_runningVersion);
    if (!running) {
        return QString();  // a build without a numbered version has nothing to compare
    }
    QString why;
    const std::optional<FourPartVersion> offered = peProductVersion(
        [this](qint64 offset, qint64 size) { return _lock.read(offset, size); }, &why);
    if (!offered) {
        return QStringLiteral("Update file error: the installer has no readable version (%1)")
            .arg(why);
    }
    if (*offered < *running) {
        return QStringLiteral("Update file error: the installer's version %1 is older than the "
                              "running version %2")
            .arg(versionText(*offered), _runningVersion);
    }
    return QString();
}

void UpdateDownload::_logHttpsFailure(bool isMain, const QString& error) const
{
    QString message = QStringLiteral("Download update from ") +
                      (isMain ? QStringLiteral("main") : QStringLiteral("reserve")) +
                      QStringLiteral(" domain error: ") + error;
    if (!_reserveHost.isEmpty()) {
        message.replace(_reserveHost, QStringLiteral("reserve"), Qt::CaseInsensitive);
    }
    Log::log(message);
}
