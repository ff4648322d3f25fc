// Tests of korvavpn.dll on Windows (run under Wine by scripts/windows-check). The library is
// loaded by path from the folder of this program, as the client loads it.
//
//   tst_korvavpn_win            runs every check; the exit code is the number of failures
//   tst_korvavpn_win sleep      a child that sleeps for a minute
//   tst_korvavpn_win holder     loads the library, starts two sleepers, places only the first
//                               in the job, prints both process ids and waits to be killed

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvavpn.h"

namespace {

// ---- the library ----------------------------------------------------------------------------

struct Library {
    HMODULE module = nullptr;
    decltype(&SetSystemProxy) setSystemProxy = nullptr;
    decltype(&StopSingBox) stopSingBox = nullptr;
    decltype(&AssignToJobObject) assignToJobObject = nullptr;
    decltype(&FreeString) freeString = nullptr;
    decltype(&CleanProxy) cleanProxy = nullptr;
    decltype(&DeleteAutorun) deleteAutorun = nullptr;
    decltype(&TruncateSingLog) truncateSingLog = nullptr;
    decltype(&TruncateDllLog) truncateDllLog = nullptr;
    decltype(&CheckFirewallRule) checkFirewallRule = nullptr;
    decltype(&CheckXrayFirewallRule) checkXrayFirewallRule = nullptr;
    decltype(&DeleteFirewallRule) deleteFirewallRule = nullptr;
    decltype(&DeleteXrayFirewallRule) deleteXrayFirewallRule = nullptr;
    decltype(&AddFirewallRule) addFirewallRule = nullptr;
    decltype(&AddXrayFirewallRule) addXrayFirewallRule = nullptr;
};

std::wstring programPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

template <typename F>
bool resolve(HMODULE module, const char* name, F& function)
{
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!function) {
        std::printf("FAIL export %s is missing\n", name);
    }
    return function != nullptr;
}

std::optional<Library> loadLibrary()
{
    const std::filesystem::path path =
        std::filesystem::path(programPath()).parent_path() / L"korvavpn.dll";
    Library lib;
    lib.module = LoadLibraryW(path.c_str());
    if (!lib.module) {
        std::printf("FAIL LoadLibrary(%ls): error %lu\n", path.c_str(), GetLastError());
        return std::nullopt;
    }
    bool all = true;
    all &= resolve(lib.module, "SetSystemProxy", lib.setSystemProxy);
    all &= resolve(lib.module, "StopSingBox", lib.stopSingBox);
    all &= resolve(lib.module, "AssignToJobObject", lib.assignToJobObject);
    all &= resolve(lib.module, "FreeString", lib.freeString);
    all &= resolve(lib.module, "CleanProxy", lib.cleanProxy);
    all &= resolve(lib.module, "DeleteAutorun", lib.deleteAutorun);
    all &= resolve(lib.module, "TruncateSingLog", lib.truncateSingLog);
    all &= resolve(lib.module, "TruncateDllLog", lib.truncateDllLog);
    all &= resolve(lib.module, "CheckFirewallRule", lib.checkFirewallRule);
    all &= resolve(lib.module, "CheckXrayFirewallRule", lib.checkXrayFirewallRule);
    all &= resolve(lib.module, "DeleteFirewallRule", lib.deleteFirewallRule);
    all &= resolve(lib.module, "DeleteXrayFirewallRule", lib.deleteXrayFirewallRule);
    all &= resolve(lib.module, "AddFirewallRule", lib.addFirewallRule);
    all &= resolve(lib.module, "AddXrayFirewallRule", lib.addXrayFirewallRule);
    if (!all) {
        return std::nullopt;
    }
    return lib;
}

// ---- reporting ------------------------------------------------------------------------------

int s_failures = 0;

void check(bool ok, const std::string& name, const std::string& detail = {})
{
    if (ok) {
        std::printf("PASS %s\n", name.c_str());
    } else {
        ++s_failures;
        std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
}

// An owned string from AssignToJobObject, released with FreeString.
std::string assign(const Library& lib, DWORD pid)
{
    char* text = lib.assignToJobObject(static_cast<int32_t>(pid));
    std::string copy = text ? text : "<null>";
    lib.freeString(text);
    return copy;
}

// ---- processes ------------------------------------------------------------------------------

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

Child startSelf(const std::wstring& mode, HANDLE output = nullptr)
{
    std::wstring commandLine = L"\"" + programPath() + L"\" " + mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, output != nullptr, 0,
                        nullptr, nullptr, &startup, &info)) {
        std::printf("cannot start %ls: error %lu\n", commandLine.c_str(), GetLastError());
        return {};
    }
    CloseHandle(info.hThread);
    return {info.hProcess, info.dwProcessId};
}

bool endsWithin(HANDLE process, DWORD millis)
{
    return WaitForSingleObject(process, millis) == WAIT_OBJECT_0;
}

void endAndClose(Child& child)
{
    if (child.process) {
        TerminateProcess(child.process, 9);
        WaitForSingleObject(child.process, 5000);
        CloseHandle(child.process);
        child = {};
    }
}

// The "holder" mode: a stand-in for the client, which dies while its job holds a child.
int runHolder()
{
    std::optional<Library> lib = loadLibrary();
    if (!lib) {
        return 1;
    }
    Child inJob = startSelf(L"sleep");
    Child outside = startSelf(L"sleep");
    const std::string result = assign(*lib, inJob.pid);
    std::printf("%lu %lu %s\n", inJob.pid, outside.pid, result.c_str());
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

// ---- registry -------------------------------------------------------------------------------

const wchar_t* const internetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<DWORD> readDword(const wchar_t* key, const wchar_t* name)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::wstring> readString(const wchar_t* key, const wchar_t* name)
{
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

bool writeDword(const wchar_t* key, const wchar_t* name, DWORD value)
{
    return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof value) ==
           ERROR_SUCCESS;
}

bool writeString(const wchar_t* key, const wchar_t* name, const std::wstring& value)
{
    return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

std::string narrow(const std::optional<std::wstring>& text)
{
    if (!text) {
        return "<absent>";
    }
    std::string out;
    for (wchar_t c : *text) {
        out += c < 128 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string proxyState()
{
    const std::optional<DWORD> enable = readDword(internetSettings, L"ProxyEnable");
    return "ProxyEnable=" + (enable ? std::to_string(*enable) : std::string("<absent>")) +
           " ProxyServer=" + narrow(readString(internetSettings, L"ProxyServer"));
}

// ---- checks ---------------------------------------------------------------------------------

void checkJobEndsWithItsHolder()
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    Child holder = startSelf(L"holder", writeEnd);
    CloseHandle(writeEnd);

    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(readEnd, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        line += c;
    }
    CloseHandle(readEnd);
    unsigned long inJobPid = 0;
    unsigned long outsidePid = 0;
    char result[128] = {};
    const bool parsed =
        std::sscanf(line.c_str(), "%lu %lu %127s", &inJobPid, &outsidePid, result) == 3;
    check(parsed && std::string(result) == "success",
          "AssignToJobObject places a child of the caller in the job", line);
    if (!parsed) {
        endAndClose(holder);
        return;
    }
    Child inJob{OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, inJobPid), inJobPid};
    Child outside{OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, outsidePid), outsidePid};
    check(inJob.process && !endsWithin(inJob.process, 0), "the child in the job runs");

    // Killing the holder closes its last handle to the job, which ends what the job holds.
    TerminateProcess(holder.process, 9);
    endsWithin(holder.process, 5000);
    check(inJob.process && endsWithin(inJob.process, 10000),
          "a child in the job ends when the process holding the job dies");
    check(outside.process && !endsWithin(outside.process, 500),
          "a child outside the job outlives the holder (the job ended the other one)");
    endAndClose(inJob);
    endAndClose(outside);
    endAndClose(holder);
}

void checkStopSingBox(const Library& lib)
{
    Child first = startSelf(L"sleep");
    check(assign(lib, first.pid) == "success", "AssignToJobObject of a running child");
    lib.stopSingBox();
    check(endsWithin(first.process, 10000), "StopSingBox ends the child in the job");

    // After a stop the next assignment makes a fresh job that StopSingBox ends again.
    Child second = startSelf(L"sleep");
    check(assign(lib, second.pid) == "success", "AssignToJobObject after StopSingBox");
    lib.stopSingBox();
    check(endsWithin(second.process, 10000), "StopSingBox ends a child of the fresh job");
    lib.stopSingBox();  // nothing left: must not fail or crash
    check(true, "StopSingBox with no job");

    const std::string self = assign(lib, GetCurrentProcessId());
    check(self.find("Error") != std::string::npos, "AssignToJobObject refuses a non-child",
          self);
    const std::string invalid = assign(lib, 0);
    check(invalid.find("Error") != std::string::npos, "AssignToJobObject refuses process id 0",
          invalid);
    endAndClose(first);
    endAndClose(second);
}

void checkSystemProxy(const Library& lib)
{
    int32_t port = 10809;
    std::string result = lib.setSystemProxy(&port);
    check(result == "success", "SetSystemProxy(10809) answers success", result);
    check(readDword(internetSettings, L"ProxyEnable") == 1u &&
              readString(internetSettings, L"ProxyServer") == L"127.0.0.1:10809",
          "SetSystemProxy writes the proxy to the registry", proxyState());

    result = lib.setSystemProxy(nullptr);
    check(result == "success", "SetSystemProxy(null) answers success", result);
    check(readDword(internetSettings, L"ProxyEnable") == 0u,
          "SetSystemProxy(null) switches our proxy off", proxyState());

    port = 20000;
    lib.setSystemProxy(&port);
    lib.cleanProxy();
    check(readDword(internetSettings, L"ProxyEnable") == 0u,
          "CleanProxy switches a 127.0.0.1 proxy off", proxyState());

    port = 0;
    result = lib.setSystemProxy(&port);
    check(result.find("Error") != std::string::npos && readDword(internetSettings, L"ProxyEnable") == 0u,
          "SetSystemProxy refuses port 0 and changes nothing", result + " " + proxyState());

    // The user's own proxy survives both clean-ups.
    writeDword(internetSettings, L"ProxyEnable", 1);
    writeString(internetSettings, L"ProxyServer", L"proxy.example.net:3128");
    lib.cleanProxy();
    check(readDword(internetSettings, L"ProxyEnable") == 1u &&
              readString(internetSettings, L"ProxyServer") == L"proxy.example.net:3128",
          "CleanProxy leaves the user's own proxy alone", proxyState());
    lib.setSystemProxy(nullptr);
    check(readDword(internetSettings, L"ProxyEnable") == 1u &&
              readString(internetSettings, L"ProxyServer") == L"proxy.example.net:3128",
          "SetSystemProxy(null) leaves the user's own proxy alone", proxyState());

    // Connecting over the user's own proxy and disconnecting gives it back whole: on, its
    // server, its bypass list and its PAC address; so does the start-up clean-up after a
    // client that died connected (a second connect in between keeps the first record).
    writeString(internetSettings, L"ProxyOverride", L"*.corp.example;<local>");
    writeString(internetSettings, L"AutoConfigURL", L"http://wpad.corp.example/proxy.pac");
    const auto userProxyIsBack = [] {
        return readDword(internetSettings, L"ProxyEnable") == 1u &&
               readString(internetSettings, L"ProxyServer") == L"proxy.example.net:3128" &&
               readString(internetSettings, L"ProxyOverride") == L"*.corp.example;<local>" &&
               readString(internetSettings, L"AutoConfigURL") == L"http://wpad.corp.example/proxy.pac";
    };
    port = 10810;
    result = lib.setSystemProxy(&port);
    check(result == "success" && readString(internetSettings, L"ProxyServer") == L"127.0.0.1:10810",
          "SetSystemProxy over the user's proxy sets ours", result + " " + proxyState());
    lib.setSystemProxy(nullptr);
    check(userProxyIsBack(), "SetSystemProxy(null) gives the user's proxy back whole", proxyState());
    port = 10811;
    lib.setSystemProxy(&port);
    port = 10812;
    lib.setSystemProxy(&port);
    lib.cleanProxy();
    check(userProxyIsBack(), "CleanProxy after two connects gives the user's proxy back whole",
          proxyState());

    // A proxy the user sets while connected is theirs: disconnecting leaves it.
    port = 10813;
    lib.setSystemProxy(&port);
    writeString(internetSettings, L"ProxyServer", L"127.0.0.1:8118");
    lib.setSystemProxy(nullptr);
    check(readString(internetSettings, L"ProxyServer") == L"127.0.0.1:8118" &&
              readDword(internetSettings, L"ProxyEnable") == 1u,
          "SetSystemProxy(null) leaves a proxy the user set while connected", proxyState());

    writeDword(internetSettings, L"ProxyEnable", 0);
    writeString(internetSettings, L"ProxyServer", L"");
    writeString(internetSettings, L"ProxyOverride", L"");
    writeString(internetSettings, L"AutoConfigURL", L"");
}

void checkDeleteAutorun(const Library& lib)
{
    writeString(runKey, L"KorvaVPN", L"\"C:\\Program Files\\Korva VPN\\korvavpn.exe\"");
    writeString(runKey, L"SomeoneElse", L"C:\\other.exe");
    lib.deleteAutorun();
    check(!readString(runKey, L"KorvaVPN"), "DeleteAutorun removes our entry");
    check(readString(runKey, L"SomeoneElse") == L"C:\\other.exe",
          "DeleteAutorun leaves another program's entry");
    lib.deleteAutorun();
    check(readString(runKey, L"SomeoneElse") == L"C:\\other.exe",
          "DeleteAutorun without our entry changes nothing");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, runKey, L"SomeoneElse");
}

void checkLogTruncation(const Library& lib)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / L"korvavpn-wine-test";
    fs::remove_all(folder);
    fs::create_directories(folder / L"lib_win");
    const fs::path previous = fs::current_path();
    fs::current_path(folder);

    lib.truncateSingLog();
    lib.truncateDllLog();
    check(!fs::exists(L"lib_win/sing-box.log") && !fs::exists(L"lib_win/korvavpn-native.log"),
          "a missing log stays missing");

    std::ofstream(L"lib_win/sing-box.log") << "sing-box line\nanother\n";
    std::ofstream(L"lib_win/korvavpn-native.log") << "library line\n";
    lib.truncateSingLog();
    check(fs::exists(L"lib_win/sing-box.log") && fs::file_size(L"lib_win/sing-box.log") == 0,
          "TruncateSingLog empties lib_win/sing-box.log");
    check(fs::file_size(L"lib_win/korvavpn-native.log") > 0,
          "TruncateSingLog leaves the library's log");
    lib.truncateDllLog();
    check(fs::exists(L"lib_win/korvavpn-native.log") &&
              fs::file_size(L"lib_win/korvavpn-native.log") == 0,
          "TruncateDllLog empties the library's log");

    fs::current_path(previous);
    fs::remove_all(folder);
}

// Bytes in use on every heap of the process (Wine does not keep the private-bytes counter).
size_t heapBytesInUse()
{
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    size_t total = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                total += entry.cbData;
            }
        }
        HeapUnlock(heap);
    }
    return total;
}

void checkFreeString(const Library& lib)
{
    lib.freeString(nullptr);
    check(true, "FreeString(null) is ignored");

    // The measurement sees strings that are never released...
    constexpr int rounds = 200000;
    const size_t beforeLeak = heapBytesInUse();
    for (int i = 0; i < rounds; ++i) {
        (void)lib.assignToJobObject(-1);
    }
    const size_t leaked = heapBytesInUse() - beforeLeak;
    check(leaked > 4u * 1024 * 1024, "unreleased strings show in the heap",
          std::to_string(leaked) + " bytes");
    // ...and FreeString gives every one back to the heap it came from.
    const size_t before = heapBytesInUse();
    for (int i = 0; i < rounds; ++i) {
        lib.freeString(lib.assignToJobObject(-1));
    }
    const size_t grown = heapBytesInUse() - before;
    check(grown < 512u * 1024, "FreeString releases what AssignToJobObject returned",
          std::to_string(grown) + " bytes grown");
}

// The firewall exports need the Windows Firewall COM service, which Wine does not implement,
// so their answers here say nothing about Windows. Only the argument checks, which run before
// any COM call, are judged.
void checkFirewallArguments(const Library& lib)
{
    std::string result = lib.addFirewallRule(nullptr);
    check(result.find("Error") != std::string::npos, "AddFirewallRule(null) is an error", result);
    result = lib.addXrayFirewallRule("lib_win\\xray.exe");
    check(result.find("Error") != std::string::npos,
          "AddXrayFirewallRule refuses a relative path", result);

    const std::pair<const char*, std::function<const char*()>> unjudged[] = {
        {"CheckFirewallRule", [&] { return lib.checkFirewallRule(); }},
        {"CheckXrayFirewallRule", [&] { return lib.checkXrayFirewallRule(); }},
        {"AddFirewallRule", [&] { return lib.addFirewallRule("C:\\korva\\sing-box.exe"); }},
        {"DeleteFirewallRule", [&] { return lib.deleteFirewallRule(); }},
        {"DeleteXrayFirewallRule", [&] { return lib.deleteXrayFirewallRule(); }},
    };
    for (const auto& [name, call] : unjudged) {
        const char* answer = call();
        std::printf("NOT JUDGED %s: Wine does not implement the firewall service; it answered "
                    "\"%s\"\n",
                    name, answer ? answer : "<null>");
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"sleep") {
        Sleep(60000);
        return 0;
    }
    if (mode == L"holder") {
        return runHolder();
    }

    std::optional<Library> lib = loadLibrary();
    if (!lib) {
        return 1;
    }
    checkJobEndsWithItsHolder();
    checkStopSingBox(*lib);
    checkSystemProxy(*lib);
    checkDeleteAutorun(*lib);
    checkLogTruncation(*lib);
    checkFreeString(*lib);
    checkFirewallArguments(*lib);
    std::printf("%d failure(s)\n", s_failures);
    return s_failures;
}
