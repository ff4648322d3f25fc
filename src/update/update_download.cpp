#include "update_download.h"

#include <algorithm>
#include <tuple>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include "app_config.h"
#include "channels.h"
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
    return QDir(_workingDirectory).absoluteFilePath(installerFileName);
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
    QCoro::connect(downloadUpdate(), this, [] {});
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
    if (!error.isEmpty()) {
        _logHttpsFailure(isMain, error);
        co_return false;
    }

    const SignatureVerdict verdict = co_await _signature.check(installerPath());
    if (!self) {
        co_return false;
    }
    if (!verdict.valid) {
        QFile::remove(installerPath());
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

    const SignatureVerdict verdict = co_await _signature.check(installerPath());
    if (!self) {
        co_return;
    }
    if (!verdict.valid) {
        QFile::remove(installerPath());
        candel(QStringLiteral("Download update file error: ") + verdict.description);
        co_return;
    }
    candel();
    co_await runUpdate();
}

QCoro::Task<> UpdateDownload::runUpdate()
{
    QPointer<UpdateDownload> self(this);
    if (_cancelled || _dismissed) {
        co_return;
    }
    const QString path = installerPath();
    if (!QFileInfo(path).isFile()) {
        candel(QStringLiteral("Update file not found"));
        co_return;
    }
    _outcome = Outcome::installerStarted;
    emit changed();

    const QStringList arguments{silentSwitch};
    const InstallerRun run = co_await _runner(path, arguments);
    if (!self) {
        co_return;
    }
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
