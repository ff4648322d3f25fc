#pragma once

namespace platform {

/// True when the process's standard error goes nowhere: closed, the null device, or (a
/// Windows program without a console) no handle at all. The debug console and the
/// diagnostic log print there, and formatting lines nobody can read costs real time on a
/// large key list.
bool standardErrorDiscarded();

} // namespace platform
