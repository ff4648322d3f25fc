#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

/// The support log "korvavpn.log" in the user's documents folder. Lines are queued and
/// appended in call order on the next turn of the event loop, so callers never wait for
/// the disk and lines never interleave.
class Log {
public:
    static constexpr qint64 sizeLimit = 10 * 1024 * 1024;

    /// Forms the path, deletes a file larger than the limit, creates a missing one.
    /// Never fails: problems go to the debug console.
    static void initFile();
    /// Queues one line; prepares the file first when that has not happened yet.
    static void log(const QString& message);

    /// The file reference: empty until initFile() has formed the path.
    static QString filePath();
    /// Writes every queued line now (also done at process exit).
    static void flush();

    /// "Date: <local time> Message: <message>.\r\n" in UTF-8.
    static QByteArray formatLine(qint64 epochMicroseconds, const QString& message);

    /// Tests: forget the file reference and use DIR instead of the documents folder
    /// (an empty DIR stands for an unavailable documents folder).
    static void resetForTests(const QString& documentsDir);
    /// Tests: the clock, in microseconds since the epoch.
    static void setClockForTests(std::function<qint64()> clock);
    /// Tests: sees every line as it is queued.
    static void setObserverForTests(std::function<void(const QByteArray&)> observer);
};
