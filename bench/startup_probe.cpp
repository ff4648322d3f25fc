// Measures start-up of GUI programs on an X display: time from the start of the process to
// its first top-level window being mapped, and resident memory SETTLE seconds later.
// Runs the programs in turns (A, B, A, B, ...) so both see the same machine load, and
// prints each run and the medians.
//
//   startup_probe RUNS SETTLE_SECONDS NAME=PROGRAM NAME=PROGRAM ...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    std::string name;
    std::string path;
    std::vector<double> startMs;
    std::vector<long> rssKb;
};

long windowPid(Display* display, Window window)
{
    static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) {
        XFree(data);
    }
    return pid;
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;  // a window can vanish between its event and our question about it
}

// One run: start PATH, wait for its window, wait SETTLE, read its memory, end it.
bool runOnce(Display* display, Program& program, int settleSeconds)
{
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);  // forget earlier events
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's own messages would interleave with the figures.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execl(program.path.c_str(), program.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool mapped = false;
    while (!mapped && Clock::now() - start < std::chrono::seconds(30)) {
        while (XPending(display) > 0 && !mapped) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && windowPid(display, event.xmap.window) == pid) {
                program.startMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                mapped = true;
            }
        }
        if (!mapped) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (mapped) {
        std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
        program.rssKb.push_back(residentKb(pid));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return mapped;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS SETTLE_SECONDS NAME=PROGRAM...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int settle = std::atoi(argv[2]);
    std::vector<Program> programs;
    for (int i = 3; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (!equals) {
            std::fprintf(stderr, "expected NAME=PROGRAM, got %s\n", argv[i]);
            return 2;
        }
        programs.push_back(
            {std::string(argv[i], static_cast<size_t>(equals - argv[i])), equals + 1, {}, {}});
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    for (int run = 1; run <= runs; ++run) {
        for (Program& program : programs) {
            if (!runOnce(display, program, settle)) {
                std::fprintf(stderr, "%s: no window within 30 s\n", program.name.c_str());
                return 1;
            }
            std::printf("run %d %-12s window after %7.1f ms, resident %7ld KiB\n", run,
                        program.name.c_str(), program.startMs.back(), program.rssKb.back());
            std::fflush(stdout);
        }
    }
    for (const Program& program : programs) {
        std::vector<double> rss(program.rssKb.begin(), program.rssKb.end());
        std::printf("median %-12s window after %7.1f ms, resident %7.0f KiB\n",
                    program.name.c_str(), median(program.startMs), median(rss));
    }
    if (programs.size() >= 2) {
        std::vector<double> rss0(programs[0].rssKb.begin(), programs[0].rssKb.end());
        std::vector<double> rss1(programs[1].rssKb.begin(), programs[1].rssKb.end());
        std::printf("ratio %s / %s: start %.2f x, memory %.2f x\n", programs[0].name.c_str(),
                    programs[1].name.c_str(), median(programs[0].startMs) / median(programs[1].startMs),
                    median(rss0) / median(rss1));
    }
    XCloseDisplay(display);
    return 0;
}
