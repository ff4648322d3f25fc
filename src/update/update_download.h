#pragma once

#include <chrono>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "installer_lock.h"
#include "installer_runner.h"
#include "installer_signature.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class SftpTransfer;

/// Seams for tests; the defaults are the production values.
struct UpdateDownloadOptions {
    QString workingDirectory;  // where the installer file goes; empty: the current directory
    InstallerRunner runner;    // empty: platformInstallerRunner()
    QString trustedCaFile;     // for the signature check; empty: the system bundle
    /// A source (HTTPS or SFTP) that sends nothing for this long has failed and the next
    /// source is tried; a slow transfer that keeps delivering is never cut. Zero: no limit.
    std::chrono::milliseconds stallLimit = std::chrono::seconds(60);
    /// A file larger than this is no installer: the source has failed.
    qint64 maxInstallerSize = qint64(1) << 30;
    /// The running program's version: an installer whose version resource is older, or
    /// that has none, is not run. Empty: no version check.
    QString runningVersion = QString();
};

/// The state of one open update dialog: it downloads the offered installer from three
/// sources in turn (the offered HTTPS URL, the reserve HTTPS server, the SFTP server),
/// checks its signature, runs it silently, and holds what the dialog shows: the progress,
/// whether the dialog is open, and the error text to show once it has closed.
///
/// The view calls start() after its first frame, cancel() for its Cancel button and
/// dismiss() when the user closes it otherwise; it rebuilds on changed(). When isOpen()
/// turns false it closes, and shows errorText() with showErrorDialog when that is not empty.
class UpdateDownload : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        running,           // transferring, or the dialog stays open after a run
        installerStarted,  // the installer has been started
        closed,            // closed by the clean-up; errorText() says why when it failed
        cancelled,         // closed by the Cancel button
    };

    struct BarCells {
        int filled = 0;
        int empty = 0;
    };

    using Options = UpdateDownloadOptions;

    static constexpr qint64 unknownSize = -1;
    static inline const QString installerFileName = QStringLiteral("update.exe");
    static inline const QString fileNameMarker = QStringLiteral("WINDOWS_KorvaVPN");
    static inline const QString silentSwitch = QStringLiteral("/s");
    static inline const QString remoteDirectory = QStringLiteral("/files/");

    /// DOWNLOAD_URL is the offered installer's URL, the main source. Server addresses and
    /// keys come from AppConfig::deployment().
    explicit UpdateDownload(QString downloadUrl, Options options = {}, QObject* parent = nullptr);
    ~UpdateDownload() override;

    const QString& downloadUrl() const { return _downloadUrl; }
    /// Absolute path of this download's own installer file in the working directory,
    /// "update-<process id>-<n>.exe", so that no other download writes into it.
    QString installerPath() const;
    /// Whether NAME is an installer file that a download of some run left behind:
    /// "update.exe" or "update-<process id>-<n>.exe".
    static bool isLeftoverInstallerName(const QString& name);

    /// Expected size of the file being transferred, unknownSize when the source does not say.
    qint64 totalSize() const { return _totalSize; }
    /// Bytes received so far from the current source.
    qint64 progress() const { return _progress; }
    /// Whole percent of the transfer: 0 while the size is unknown, at most 100.
    int downloadPercent() const { return percentOf(_progress, _totalSize); }
    /// PROGRESS * 100 / TOTAL_SIZE, truncated and at most 100; 0 unless TOTAL_SIZE > 0.
    static int percentOf(qint64 progress, qint64 totalSize);
    /// The progress bar: a filled cell for each of 0, 5, 10, … below PERCENT, then an empty
    /// cell for each of PERCENT, PERCENT+5, … below 100.
    static BarCells barCells(int percent);

    Outcome outcome() const { return _outcome; }
    bool isOpen() const { return _open; }
    bool isCancelled() const { return _cancelled; }
    /// Started, neither cleaned up nor finished: a transfer or check is still to come, and a
    /// second request for an update should reopen this one instead of downloading again.
    bool isUnderWay() const { return _started && !_cleanedUp && !_finished; }
    /// Whether the checked installer file is held open (from its check until it has run).
    bool holdsInstaller() const { return _lock.isHeld(); }
    /// The text for the error dialog; set only when a failure closed the open dialog.
    const QString& errorText() const { return _errorText; }

    /// Starts the source sequence without waiting; it ends with this object at the latest.
    void start();
    /// The Cancel button: stops every transfer and closes the dialog without an error.
    void cancel();
    /// The dialog was closed by its header button or a click outside it. Transfers go on,
    /// but the installer is not started afterwards.
    void dismiss();
    /// Undoes dismiss() while the download is under way: the dialog is open again and the
    /// installer is started when the download ends.
    void reopen();

    /// The marker tail of URL: from the first "WINDOWS_KorvaVPN" to the end; empty without it.
    static QString markerTail(const QString& url);
    /// The size a response announces: its Content-Length, or unknownSize when that is
    /// missing or the body is compressed.
    static qint64 announcedSize(const QByteArray& contentLength, const QByteArray& contentEncoding);

    /// The source sequence: main HTTPS, reserve HTTPS, then SFTP.
    QCoro::Task<> downloadUpdate();
    /// One HTTPS download into "update.exe"; true when it is complete and correctly signed.
    QCoro::Task<bool> downloadUpdateHTTPS(QString url);
    /// The SFTP download of "/files/" + TAIL; ends with runUpdate() or candel().
    QCoro::Task<> downloadUpdateSFTP(QString tail);
    /// Runs the installer file with "/s" unless the dialog was cancelled or dismissed, and
    /// unless its version resource is missing or older than the running version.
    QCoro::Task<> runUpdate();
    /// Clean-up and close: stops the transfers, closes the local file, closes the dialog and
    /// leaves ERROR_TEXT for the error dialog when it was still open.
    void candel(const QString& errorText = QString());

signals:
    void changed();

private:
    void _setProgress(qint64 progress, qint64 totalSize);
    void _logHttpsFailure(bool isMain, const QString& error) const;
    /// Holds the complete installer file open; an error text when that fails.
    QString _holdInstaller();
    /// Releases the held file and deletes it.
    void _discardInstaller();
    /// Why the held installer must not run for its version; empty when it may.
    QString _versionRefusal() const;

    QString _downloadUrl;
    QString _workingDirectory;
    InstallerRunner _runner;
    InstallerSignature _signature;
    std::chrono::milliseconds _stallLimit;
    qint64 _maxInstallerSize;
    QString _reserveHost;
    QString _runningVersion;
    QString _installerPath;
    InstallerLock _lock;

    QNetworkAccessManager* _http = nullptr;
    QPointer<QNetworkReply> _reply;
    QPointer<SftpTransfer> _sftp;
    std::unique_ptr<QFile> _sink;

    qint64 _totalSize = 0;
    qint64 _progress = 0;
    Outcome _outcome = Outcome::running;
    QString _errorText;
    bool _open = true;
    bool _cancelled = false;
    bool _dismissed = false;
    bool _cleanedUp = false;  // candel() has run: no further source is started
    bool _started = false;
    bool _finished = false;  // the source sequence has ended
};
