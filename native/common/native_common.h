#pragma once

#include <string>

namespace korvavpn {

// Files of the helper library, relative to the client's working directory (the program's
// folder, which holds lib_win/ on every platform).
inline constexpr const char* singBoxLogPath = "lib_win/sing-box.log";
inline constexpr const char* libraryLogPath = "lib_win/korvavpn-native.log";

// A copy the caller owns and releases with FreeString.
char* callerOwnedString(const std::string& text);

// Appends one time-stamped line to the library's log; failures are ignored.
void nativeLog(const std::string& message);

// Empties a file that exists; a missing file stays missing.
void truncateIfPresent(const char* path);

}  // namespace korvavpn
