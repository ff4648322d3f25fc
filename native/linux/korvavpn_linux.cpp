// Linux side of the helper library: child processes ended by StopSingBox, the GNOME system
// proxy through gsettings (the user's own settings kept and put back), the XDG autostart entry. There is no firewall rule to manage.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <poll.h>
#include <vector>

#include "korvavpn.h"
#include "native_common.h"
#include "run_program.h"

using namespace std::chrono_literals;

namespace korvavpn {

namespace {

// ---- children under the library's control ----------------------------------------------

struct ProcessStat {
    char state = '?';
    long long parent = 0;
    unsigned long long startTime = 0;
};

std::optional<ProcessStat> readProcessStat(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may itself hold spaces or ')'.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 > line.size()) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(nameEnd + 2));
    ProcessStat stat;
    fields >> stat.state >> stat.parent;
    std::string skipped;
    for (int field = 5; field <= 21; ++field) {
        fields >> skipped;
    }
    fields >> stat.startTime;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}

// A pidfd names one process for good, so a recycled process id is never signalled; where
// the kernel has none, the start time recorded at assignment guards against recycling.
struct Child {
    pid_t pid = 0;
    int pidfd = -1;
    unsigned long long startTime = 0;
};

std::mutex s_childrenMutex;
std::vector<Child> s_children;

constexpr auto stopGrace = 1500ms;

bool hasEnded(const Child& child)
{
    if (child.pidfd >= 0) {
        pollfd fd{child.pidfd, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }
    const auto stat = readProcessStat(child.pid);
    return !stat || stat->startTime != child.startTime || stat->state == 'Z';
}

void sendSignal(const Child& child, int signal)
{
    if (child.pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, child.pidfd, signal, nullptr, 0);
    } else if (!hasEnded(child)) {
        kill(child.pid, signal);
    }
}

std::string assignChild(int32_t processId)
{
    if (processId <= 0) {
        return "Error: invalid process id " + std::to_string(processId);
    }
    const auto stat = readProcessStat(processId);
    if (!stat || stat->state == 'Z') {
        return "Error: process " + std::to_string(processId) + " is not running";
    }
    if (stat->parent != getpid()) {
        return "Error: process " + std::to_string(processId) + " is not a child of this process";
    }

    const std::lock_guard lock(s_childrenMutex);
    for (const Child& child : s_children) {
        if (child.pid == processId && child.startTime == stat->startTime) {
            return "success";
        }
    }
    Child child;
    child.pid = processId;
    child.startTime = stat->startTime;
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, processId, 0));
    s_children.push_back(child);
    nativeLog("AssignToJobObject: process " + std::to_string(processId) + " added");
    return "success";
}

void stopChildren()
{
    std::vector<Child> children;
    {
        const std::lock_guard lock(s_childrenMutex);
        children.swap(s_children);
    }
    if (children.empty()) {
        return;
    }
    // Ask politely first so that sing-box can take down its routes, then kill what is left.
    for (const Child& child : children) {
        sendSignal(child, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + stopGrace;
    bool allEnded = false;
    while (!allEnded && std::chrono::steady_clock::now() < deadline) {
        allEnded = true;
        for (const Child& child : children) {
            allEnded = allEnded && hasEnded(child);
        }
        if (!allEnded) {
            usleep(20'000);
        }
    }
    for (const Child& child : children) {
        if (!hasEnded(child)) {
            sendSignal(child, SIGKILL);
            nativeLog("StopSingBox: process " + std::to_string(child.pid) + " killed");
        }
        if (child.pidfd >= 0) {
            close(child.pidfd);
        }
    }
    nativeLog("StopSingBox: " + std::to_string(children.size()) + " process(es) stopped");
}

// ---- system proxy through gsettings ------------------------------------------------------

std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// Runs "gsettings ARGS..."; returns an error text, or empty on success with the trimmed
// standard output in OUTPUT.
std::string gsettings(const std::vector<std::string>& args, std::string* output = nullptr)
{
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramResult result = runProgram(argv, 5s);
    if (!result.started) {
        if (result.startError == ENOENT) {
            return "Error: the system proxy cannot be changed on this system: gsettings (GNOME "
                   "settings) was not found";
        }
        return std::string("Error: gsettings could not be started: ") +
               std::strerror(result.startError);
    }
    const std::string what = "gsettings " + args.at(0) + " " + args.at(1) + " " + args.at(2);
    if (result.timedOut) {
        return "Error: " + what + " did not finish within 5 seconds";
    }
    if (!result.exitedNormally || result.exitStatus != 0) {
        const std::string reason = firstLine(result.standardError);
        return "Error: " + what + " failed" +
               (reason.empty() ? " (exit status " + std::to_string(result.exitStatus) + ")"
                               : ": " + reason);
    }
    if (output) {
        *output = firstLine(result.standardOutput);
    }
    return {};
}

// The folder of the user's configuration ($XDG_CONFIG_HOME, else ~/.config); empty when
// neither names an absolute folder.
std::string configHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') {
        return xdg;
    }
    if (home && home[0] == '/') {
        return std::string(home) + "/.config";
    }
    return {};
}

// The settings the client's proxy overwrites, in the order they are put back (the mode last,
// so the user's proxy is switched on only once its host and port are in place).
const std::vector<std::pair<std::string, std::string>> proxySettings = {
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "mode"},
};

// The user's proxy settings as they were before the client set its own, kept in a file so
// that the clean-up after a crash can put them back: one "schema key value" line each, the
// value as gsettings prints it (and takes it back).
std::string savedProxyPath()
{
    const std::string home = configHome();
    return home.empty() ? std::string() : home + "/korvavpn/saved-proxy";
}

std::optional<std::vector<std::string>> loadSavedProxy()
{
    const std::string path = savedProxyPath();
    std::ifstream file(path);
    if (path.empty() || !file) {
        return std::nullopt;
    }
    std::vector<std::string> values;
    std::string line;
    for (const auto& [schema, key] : proxySettings) {
        const std::string prefix = schema + " " + key + " ";
        if (!std::getline(file, line) || line.compare(0, prefix.size(), prefix) != 0) {
            nativeLog("SetSystemProxy: the saved proxy settings in " + path + " are damaged; not used");
            return std::nullopt;
        }
        values.push_back(line.substr(prefix.size()));
    }
    return values;
}

std::string storeSavedProxy(const std::vector<std::string>& values)
{
    const std::string path = savedProxyPath();
    if (path.empty()) {
        return "Error: the user's proxy settings cannot be kept: neither XDG_CONFIG_HOME nor HOME is set";
    }
    // The folder and any missing parent, for this user only.
    const std::string folder = path.substr(0, path.rfind('/'));
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return "Error: cannot create " + part + ": " + std::strerror(errno);
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    std::string text;
    for (size_t i = 0; i < proxySettings.size(); ++i) {
        text += proxySettings[i].first + " " + proxySettings[i].second + " " + values[i] + "\n";
    }
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "Error: cannot write " + temporary + ": " + std::strerror(errno);
    }
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    const int savedErrno = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(written ? errno : savedErrno);
        unlink(temporary.c_str());
        return "Error: cannot write " + path + ": " + reason;
    }
    return {};
}

void forgetSavedProxy()
{
    const std::string path = savedProxyPath();
    if (!path.empty()) {
        unlink(path.c_str());
    }
}

// Whether the system proxy is the one this client sets (manual, pointing at 127.0.0.1);
// an error text in ERROR when it cannot be read.
bool proxyIsOurs(std::string& error)
{
    std::string mode;
    std::string host;
    if (error = gsettings({"get", "org.gnome.system.proxy", "mode"}, &mode); !error.empty()) {
        return false;
    }
    if (mode != "'manual'") {
        return false;
    }
    if (error = gsettings({"get", "org.gnome.system.proxy.http", "host"}, &host); !error.empty()) {
        return false;
    }
    return host == "'127.0.0.1'";
}

std::string setProxy(int32_t port)
{
    if (port < 1 || port > 65535) {
        return "Error: invalid proxy port " + std::to_string(port);
    }
    // The user's own settings are kept before they are overwritten. When the proxy is
    // already ours (a run that ended without clearing it), what was kept then stays.
    std::string error;
    if (!proxyIsOurs(error)) {
        if (!error.empty()) {
            nativeLog("SetSystemProxy: " + error);
            return error;
        }
        std::vector<std::string> values;
        for (const auto& [schema, key] : proxySettings) {
            std::string value;
            if (error = gsettings({"get", schema, key}, &value); !error.empty()) {
                nativeLog("SetSystemProxy: " + error);
                return error;
            }
            values.push_back(value);
        }
        if (error = storeSavedProxy(values); !error.empty()) {
            nativeLog("SetSystemProxy: " + error);
            return error;
        }
    }
    const std::string portText = std::to_string(port);
    // The mode goes last, so the proxy is switched on only once host and port are in place.
    const std::vector<std::vector<std::string>> steps = {
        {"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
        {"set", "org.gnome.system.proxy.http", "port", portText},
        {"set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
        {"set", "org.gnome.system.proxy.https", "port", portText},
        {"set", "org.gnome.system.proxy", "mode", "'manual'"},
    };
    for (const auto& step : steps) {
        if (error = gsettings(step); !error.empty()) {
            nativeLog("SetSystemProxy: " + error);
            return error;
        }
    }
    nativeLog("SetSystemProxy: system proxy set to 127.0.0.1:" + portText);
    return "success";
}

// Puts back the user's own proxy settings when the system proxy is still the one this
// client set (none when nothing was kept); a proxy the user has set since is left alone.
std::string clearProxy()
{
    std::string error;
    if (!proxyIsOurs(error)) {
        if (error.empty()) {
            forgetSavedProxy();  // the user's settings have changed since: nothing to put back
            return "success";
        }
        return error;
    }
    const std::optional<std::vector<std::string>> saved = loadSavedProxy();
    std::vector<std::vector<std::string>> steps;
    if (saved) {
        for (size_t i = 0; i < proxySettings.size(); ++i) {
            steps.push_back({"set", proxySettings[i].first, proxySettings[i].second, (*saved)[i]});
        }
    } else {
        steps.push_back({"set", "org.gnome.system.proxy", "mode", "'none'"});
    }
    for (const auto& step : steps) {
        if (error = gsettings(step); !error.empty()) {
            nativeLog("CleanProxy: " + error);
            return error;
        }
    }
    forgetSavedProxy();
    nativeLog(saved ? "System proxy restored" : "System proxy cleared");
    return "success";
}

// ---- autostart entry ---------------------------------------------------------------------

void deleteAutostartEntry()
{
    const std::string home = configHome();
    if (home.empty()) {
        return;
    }
    const std::string entry = home + "/autostart/korvavpn.desktop";
    if (unlink(entry.c_str()) == 0) {
        nativeLog("DeleteAutorun: removed " + entry);
    } else if (errno != ENOENT) {
        nativeLog("DeleteAutorun: " + entry + ": " + std::strerror(errno));
    }
}

constexpr const char* noFirewallRule = "no rule: firewall rules are not managed on this system";

}  // namespace

}  // namespace korvavpn

extern "C" {

KORVAVPN_API const char* KORVAVPN_CALL SetSystemProxy(int32_t* port)
{
    thread_local std::string result;
    result = port ? korvavpn::setProxy(*port) : korvavpn::clearProxy();
    return result.c_str();
}

KORVAVPN_API void KORVAVPN_CALL StopSingBox(void)
{
    korvavpn::stopChildren();
}

KORVAVPN_API char* KORVAVPN_CALL AssignToJobObject(int32_t processId)
{
    return korvavpn::callerOwnedString(korvavpn::assignChild(processId));
}

KORVAVPN_API void KORVAVPN_CALL CleanProxy(void)
{
    korvavpn::clearProxy();
}

KORVAVPN_API void KORVAVPN_CALL DeleteAutorun(void)
{
    korvavpn::deleteAutostartEntry();
}

KORVAVPN_API const char* KORVAVPN_CALL CheckFirewallRule(void)
{
    return "false";
}

KORVAVPN_API const char* KORVAVPN_CALL CheckXrayFirewallRule(void)
{
    return "false";
}

KORVAVPN_API const char* KORVAVPN_CALL DeleteFirewallRule(void)
{
    return korvavpn::noFirewallRule;
}

KORVAVPN_API const char* KORVAVPN_CALL DeleteXrayFirewallRule(void)
{
    return korvavpn::noFirewallRule;
}

KORVAVPN_API const char* KORVAVPN_CALL AddFirewallRule(const char*)
{
    return korvavpn::noFirewallRule;
}

KORVAVPN_API const char* KORVAVPN_CALL AddXrayFirewallRule(const char*)
{
    return korvavpn::noFirewallRule;
}

}  // extern "C"
