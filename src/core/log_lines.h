#pragma once

#include <QStringList>

// Kept apart from log.h, which nearly every file includes.
namespace LogLines {

/// Queues one log-file line per message, all with the same time stamp, formatted into one
/// block: the lines of one piece of work at the cost of one. Each line reads exactly as
/// Log::log() writes it.
void append(const QStringList& messages);

}  // namespace LogLines
