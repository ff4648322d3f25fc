#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

/// Captures the three message channels while it lives: the diagnostic log ("korva.diag"),
/// the debug console ("korva.console") and the lines queued for the log file. Messages of
/// other categories still reach the previous handler. One capture at a time.
class ChannelCapture {
public:
    ChannelCapture();
    ~ChannelCapture();
    ChannelCapture(const ChannelCapture&) = delete;
    ChannelCapture& operator=(const ChannelCapture&) = delete;

    QStringList diag() const { return _diag; }
    QStringList console() const { return _console; }
    /// Whole log-file lines, "Date: … Message: ….\r\n" included.
    QStringList logLines() const { return _log; }
    /// The message parts of the log-file lines.
    QStringList logMessages() const;
    /// Every captured message of every channel, for "never says X" checks.
    QString everything() const;
    void clear();

private:
    friend struct ChannelCaptureAccess;
    QStringList _diag;
    QStringList _console;
    QStringList _log;
};
