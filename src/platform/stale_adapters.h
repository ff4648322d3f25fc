#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace platform {

/// One child-process run: a program and its argument vector (never a shell string).
struct Command {
    QString program;
    QStringList arguments;
};

/// The name the sing-box configuration gives its TUN device.
QString tunInterfaceName();

/// The query whose standard output tells the stale TUN adapters, those that earlier runs of
/// sing-box left behind. Windows: PowerShell prints their number. Linux: `ip` lists the links.
Command staleAdaptersQuery();

/// The number of stale adapters in the query's standard output; none when the output cannot
/// be read. TUN_NAME is the device name to match where the query does not match it itself.
std::optional<int> countStaleAdapters(const QByteArray& queryOutput, const QString& tunName);

/// Whether the removal needs the query's output first (Linux names each device to delete).
bool staleAdapterRemovalNeedsQuery();

/// The commands that remove the stale adapters, run one after another.
QList<Command> staleAdapterRemoval(const QByteArray& queryOutput, const QString& tunName);

// The readers of both systems' outputs; built everywhere so both can be tested anywhere.

/// A decimal integer, surrounding white space ignored (PowerShell's ".Count").
std::optional<int> parseCountOutput(const QByteArray& output);

/// The TUN links named TUN_NAME that no process carries (no LOWER_UP flag) in the JSON of
/// `ip -details -json link show`; none when the text is not such a list.
std::optional<QStringList> parseStaleTunLinks(const QByteArray& ipJson, const QString& tunName);

}  // namespace platform
