/*
 * Runs a program from PATH by its argument vector, with stdin on /dev/null and stdout and stderr
 * sent into two close-on-exec pipes, all under one wall-clock deadline. A poll loop drains both
 * pipes until each reaches end of file or the deadline passes. A waitpid loop then reaps the
 * child, sending SIGKILL once the deadline is reached. The result reports a failed start by its
 * errno, a timeout, or a normal exit with its status.
 */
#include "run_program.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvavpn {

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of the child, which receives its ends only through the
    // dup2 actions; those copies do not carry the flag.
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeWrite()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

bool drain(int fd, std::string& into)
{
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
        return true;
    }
    // False means the stream is finished: 0 is end of file and other errors are hard failures.
    // EINTR and EAGAIN keep the stream open for the next poll.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    ProgramResult result;
    Pipe out;
    Pipe err;
    if (argv.empty() || !out.open() || !err.open()) {
        result.startError = argv.empty() ? EINVAL : errno;
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the read ends would never report end of file, since
    // this process would still hold a writer.
    out.closeWrite();
    err.closeWrite();
    if (spawned != 0) {
        result.startError = spawned;
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // A negative descriptor makes poll skip that entry, so a finished stream is no longer
        // watched.
        pollfd fds[2] = {{outOpen ? out.readEnd() : -1, POLLIN, 0}, {errOpen ? err.readEnd() : -1, POLLIN, 0}};
        // The wait is the time left: with a 5000 ms limit and 1200 ms remaining, poll blocks for
        // at most 1200 ms.
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (outOpen && fds[0].revents) {
            outOpen = drain(out.readEnd(), result.standardOutput);
        }
        if (errOpen && fds[1].revents) {
            errOpen = drain(err.readEnd(), result.standardError);
        }
    }

    if (result.timedOut) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    // A program that closed its outputs but keeps running is killed at the deadline too.
    while (true) {
        // After a kill, waitpid blocks. Otherwise WNOHANG with 10 ms sleeps keeps checking the
        // deadline.
        const pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return result;
        }
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
            } else {
                usleep(10'000);
            }
        }
    }
    // A killed child reports no exit status, so exitedNormally stays false on timeout.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exitedNormally = true;
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace korvavpn
