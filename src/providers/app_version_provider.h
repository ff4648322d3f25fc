#pragma once

#include <chrono>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

/// One version record of the admin API. Accepted only when every member has its type.
struct AppVersion {
    QStringList downloadUrls;
    bool isStable = false;
    bool hasBeta = false;
    bool isBeta = false;
    bool isForbidden = false;

    /// Throws std::invalid_argument naming the first member that breaks the rules.
    static AppVersion fromJson(const nlohmann::ordered_json& json);
    bool hasUrls() const { return !downloadUrls.isEmpty(); }
};

/// The three records of a version check's answer; none where the member is null, missing
/// or a malformed record.
struct AppVersionRecords {
    std::optional<AppVersion> currentVersion;
    std::optional<AppVersion> newVersion;
    std::optional<AppVersion> oldVersion;

    /// Decodes the answer of status 200. A malformed record writes "ERROR: AppVersion.fromJson: "
    /// to the diagnostic log and gives none; throws std::runtime_error when BODY is not an
    /// object or a member is neither an object nor null.
    static AppVersionRecords fromAnswer(const nlohmann::ordered_json& body);
};

/// Asks the admin API ("/app_version/check") about the running version at creation and
/// every 15 minutes and derives the three offers the interface shows: an optional update,
/// the forbidden-version block and the return from beta to stable.
class AppVersionProvider : public QObject {
    Q_OBJECT

public:
    struct Settings {
        /// The running version; empty means the version the program was built as.
        QString clientVersion;
        std::chrono::milliseconds period{std::chrono::seconds(900)};
        std::chrono::milliseconds requestLimit{std::chrono::seconds(10)};
    };

    /// Starts reading the beta choice and the first check without waiting, and the timer.
    explicit AppVersionProvider(QObject* parent = nullptr) : AppVersionProvider(Settings{}, parent) {}
    explicit AppVersionProvider(Settings settings, QObject* parent = nullptr);

    /// The version the program was built as ("1.4.22" form).
    static QString builtInVersion();

    const std::optional<AppVersion>& currentVersion() const { return _currentVersion; }
    const std::optional<AppVersion>& newVersion() const { return _newVersion; }
    const std::optional<AppVersion>& oldVersion() const { return _oldVersion; }
    bool isReceiveBetaVersion() const { return _isReceiveBetaVersion; }
    const QString& clientVersion() const { return _settings.clientVersion; }

    /// One check; always ends by notifying (unless disposed).
    QCoro::Task<> checkAppVersion();

    /// The update banner is shown.
    bool hasOptionalUpdate() const;
    /// The forbidden-version overlay is shown.
    bool isForbiddenVersion() const;
    /// The settings screen offers the return to stable.
    bool hasReverseToStable() const;

    /// What the update dialog downloads for each offer; empty when the offer is not made.
    QString optionalUpdateUrl() const;
    /// The optional update is a beta: the beta notice comes before the update dialog.
    bool optionalUpdateNeedsBetaNotice() const;
    QString forbiddenVersionUpdateUrl() const;
    QString reverseToStableUrl() const;

    /// Reads the stored beta choice ("true" means on).
    QCoro::Task<> initIsReseiveBetaVersion();
    /// Stores a changed beta choice and notifies; an equal value changes nothing.
    void changeIsReseiveBetaVersion(bool value);
    /// Stops the checks; no listener is notified afterwards.
    void dispose();

signals:
    void changed();

private:
    void _notify();

    Settings _settings;
    std::optional<AppVersion> _currentVersion;
    std::optional<AppVersion> _newVersion;
    std::optional<AppVersion> _oldVersion;
    bool _isReceiveBetaVersion = false;
    bool _disposed = false;
    QTimer _timer;
};
