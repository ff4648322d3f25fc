#pragma once

/// What the program does before its window exists, in this order: the allowed-domain
/// refresh and its 60-second timer, the stale TUN adapter removal (neither awaited), the
/// removal of leftover installer files, the truncation of the helper library's and
/// sing-box's logs (a failure of each is one log line), and the log file.
void runStartupHousekeeping();
