#pragma once

namespace platform {

/// True when the process's standard error goes nowhere: closed, the null device (Linux), or
/// no handle at all (a Windows program without a console, unless a debugger is attached:
/// Qt then hands the lines to the debugger). The debug console and the diagnostic log print
/// there, and formatting lines nobody can read costs real time on a large key list.
bool standardErrorDiscarded();

} // namespace platform
