#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvavpn {

struct ProgramResult {
    bool started = false;
    int startError = 0;  // errno of a failed start; ENOENT: not on PATH
    bool timedOut = false;
    bool exitedNormally = false;
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs a program found on PATH with the given argument vector (never through a shell),
// collects both output streams and waits at most LIMIT; a program still running then is
// killed. Reaps only its own child.
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace korvavpn
