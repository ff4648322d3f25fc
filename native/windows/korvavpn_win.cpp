// Windows side of the helper library: a job object that ends the client's children (and
// does so by itself when the client dies), the WinINet system proxy, Windows Firewall rules
// through INetFwPolicy2, and the HKCU Run autostart entry.

#include <windows.h>
#include <netfw.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

#include "korvavpn.h"
#include "native_common.h"

namespace korvavpn {

namespace {

// ---- text helpers ------------------------------------------------------------------------

std::wstring widen(const std::string& utf8)
{
    // Returns empty both for empty input and for invalid UTF-8, since MB_ERR_INVALID_CHARS makes
    // the sizing call fail; addRule then rejects such a path as not absolute.
    if (utf8.empty()) {
        return {};
    }
    // The first call only sizes the buffer. The explicit input length means no terminator is
    // counted, and std::wstring adds its own.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* wide)
{
    if (!wide || !*wide) {
        return {};
    }
    // With -1 the count includes the terminating null, so 1 or less means there is nothing to
    // convert; the resize below drops that null.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(length - 1));
    return utf8;
}

// "0x80070005 Access is denied."
std::string describe(DWORD code)
{
    // Sixteen bytes hold the ten characters of a value such as 0x80070005 plus the terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    wchar_t* message = nullptr;
    // The system allocates the message buffer, which LocalFree releases. When no text exists,
    // message stays null and only the hex code is returned.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = hex;
    if (message) {
        std::string readable = narrow(message);
        LocalFree(message);
        // Trailing CR and LF are stripped so the text fits on one log line.
        while (!readable.empty() && (readable.back() == '\n' || readable.back() == '\r')) {
            readable.pop_back();
        }
        if (!readable.empty()) {
            text += " " + readable;
        }
    }
    return text;
}

// ---- job object ----------------------------------------------------------------------------

std::mutex s_jobMutex;
// The single job handle, read and changed only under s_jobMutex; it is null before the first
// assignment and after stopJob.
HANDLE s_job = nullptr;

// The job ends its processes when its last handle closes, which is also what happens when
// the client itself dies: children never outlive it.
std::string ensureJob()
{
    // Callers hold s_jobMutex. An existing job is reused, so every assigned process shares one
    // job.
    if (s_job) {
        return {};
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        return "Error: CreateJobObject failed: " + describe(GetLastError());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        const DWORD error = GetLastError();
        // On failure the new handle is closed and s_job stays null, so the next assignment tries
        // again.
        CloseHandle(job);
        return "Error: SetInformationJobObject failed: " + describe(error);
    }
    s_job = job;
    return {};
}

// Walks a process snapshot for the given id and compares its recorded parent id with this process;
// a missing id or a failed snapshot gives false.
bool isChildOfThisProcess(DWORD processId)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool child = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == processId) {
            child = entry.th32ParentProcessID == GetCurrentProcessId();
            break;
        }
    }
    CloseHandle(snapshot);
    return child;
}

std::string assignToJob(int32_t processId)
{
    // The checks run in order: positive id, child of this process, job ready, then process handle.
    // The child check runs before the lock is taken.
    if (processId <= 0) {
        return "Error: invalid process id " + std::to_string(processId);
    }
    const DWORD pid = static_cast<DWORD>(processId);
    if (!isChildOfThisProcess(pid)) {
        return "Error: process " + std::to_string(processId) +
               " is not a running child of this process";
    }
    const std::lock_guard lock(s_jobMutex);
    if (std::string error = ensureJob(); !error.empty()) {
        return error;
    }
    // AssignProcessToJobObject needs these two access rights on the process handle.
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
    if (!process) {
        return "Error: OpenProcess failed: " + describe(GetLastError());
    }
    const BOOL assigned = AssignProcessToJobObject(s_job, process);
    // The error code is read before CloseHandle, which could replace it.
    const DWORD error = GetLastError();
    CloseHandle(process);
    if (!assigned) {
        return "Error: AssignProcessToJobObject failed: " + describe(error);
    }
    nativeLog("AssignToJobObject: process " + std::to_string(processId) + " added");
    // Returns the literal success or a text starting with Error, which the export passes on.
    return "success";
}

void stopJob()
{
    const std::lock_guard lock(s_jobMutex);
    if (!s_job) {
        return;
    }
    // Every process still in the job ends with exit code 1.
    if (!TerminateJobObject(s_job, 1)) {
        nativeLog("StopSingBox: TerminateJobObject failed: " + describe(GetLastError()));
    }
    // Closing the last handle also ends anything TerminateJobObject missed; the next
    // assignment creates a fresh job.
    CloseHandle(s_job);
    s_job = nullptr;
    nativeLog("StopSingBox: job ended");
}

// ---- system proxy (WinINet, the LAN connection) --------------------------------------------
//
// Setting the proxy first keeps the user's own per-connection options (flags, server, bypass
// list, PAC address) in the registry; clearing puts them back when the proxy is still the one
// this client set. Kept in the registry, they survive a killed client, whose next start-up
// clean-up gives them back.

const wchar_t* const savedProxyKey = L"Software\\KorvaVPN\\SavedProxy";

// The defaults mean a direct connection with no server, bypass list or PAC address; clearProxy
// applies them when nothing was kept.
struct ProxyOptions {
    DWORD flags = PROXY_TYPE_DIRECT;
    std::wstring server;
    std::wstring bypass;
    std::wstring autoConfigUrl;
};

// WinINet hands back strings the caller must free with GlobalFree. This copies the text, frees it,
// and turns null into an empty string.
std::wstring takeString(LPWSTR value)
{
    std::wstring text = value ? value : L"";
    if (value) {
        GlobalFree(value);
    }
    return text;
}

bool queryProxy(ProxyOptions& current, std::string& error)
{
    // The four options are read for the LAN connection, which the null connection name selects.
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        error = "Error: InternetQueryOption failed: " + describe(GetLastError());
        return false;
    }
    // Each option comes back in the slot it was requested in, so the index decides which field it
    // fills.
    current.flags = options[0].Value.dwValue;
    current.server = takeString(options[1].Value.pszValue);
    current.bypass = takeString(options[2].Value.pszValue);
    current.autoConfigUrl = takeString(options[3].Value.pszValue);
    return true;
}

std::string applyProxy(const ProxyOptions& wanted)
{
    // The local copies give the writable pointers that the option structure wants, and they live
    // until InternetSetOptionW returns. An empty field is passed as an empty text, not null.
    std::wstring server = wanted.server;
    std::wstring bypass = wanted.bypass;
    std::wstring autoConfigUrl = wanted.autoConfigUrl;
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = wanted.flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = autoConfigUrl.data();

    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
        return "Error: InternetSetOption failed: " + describe(GetLastError());
    }
    // Running programs pick the change up only after these two notifications.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return {};
}

bool readSavedString(HKEY key, const wchar_t* name, std::wstring& value)
{
    DWORD type = 0;
    DWORD bytes = 0;
    // The first query only learns the type and byte size; anything other than REG_SZ counts as
    // missing.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) {
        return false;
    }
    // One extra character keeps the text terminated even when the stored value lacks a null, and
    // wcsnlen then cuts at the first null. Example: abc stored as 8 bytes gives a 5-character
    // buffer trimmed to 3.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) !=
        ERROR_SUCCESS) {
        return false;
    }
    text.resize(wcsnlen(text.c_str(), text.size()));
    value = text;
    return true;
}

void writeSavedString(HKEY key, const wchar_t* name, const std::wstring& value)
{
    // The byte count includes the terminator, so abc is written as 8 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The user's options kept by setProxy and the server this client applied; false when none.
bool loadSavedProxy(ProxyOptions& saved, std::wstring& applied)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, savedProxyKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD flags = 0;
    DWORD bytes = sizeof flags;
    DWORD type = 0;
    const bool ok = RegQueryValueExW(key, L"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &bytes) ==
                        ERROR_SUCCESS &&
                    type == REG_DWORD && readSavedString(key, L"Server", saved.server) &&
                    readSavedString(key, L"Bypass", saved.bypass) &&
                    readSavedString(key, L"AutoConfigUrl", saved.autoConfigUrl) &&
                    readSavedString(key, L"Applied", applied);
    RegCloseKey(key);
    // saved.flags is written even when ok is false; callers use saved only when ok is true.
    saved.flags = flags;
    return ok;
}

bool storeSavedProxy(const ProxyOptions& saved, const std::wstring& applied)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, savedProxyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The results of the individual writes are not checked; true means only that the key was
    // opened or created.
    RegSetValueExW(key, L"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&saved.flags), sizeof saved.flags);
    writeSavedString(key, L"Server", saved.server);
    writeSavedString(key, L"Bypass", saved.bypass);
    writeSavedString(key, L"AutoConfigUrl", saved.autoConfigUrl);
    writeSavedString(key, L"Applied", applied);
    RegCloseKey(key);
    return true;
}

void forgetSavedProxy()
{
    // Removes the whole record, so the next setProxy saves whatever proxy it finds as the user's.
    RegDeleteKeyW(HKEY_CURRENT_USER, savedProxyKey);
}

bool isOurs(const ProxyOptions& current, const std::wstring& applied)
{
    // A proxy server that is set but not enabled in the flags is never this client's.
    if ((current.flags & PROXY_TYPE_PROXY) == 0) {
        return false;
    }
    // Without a record of what was applied (a client before this one), any proxy on
    // 127.0.0.1 counts as this client's, as it always did.
    return applied.empty() ? current.server.rfind(L"127.0.0.1:", 0) == 0 : current.server == applied;
}

std::string setProxy(int32_t port)
{
    // Only ports 1 to 65535 are accepted, and the check runs before any settings are read.
    if (port < 1 || port > 65535) {
        return "Error: invalid proxy port " + std::to_string(port);
    }
    const std::wstring server = L"127.0.0.1:" + std::to_wstring(port);
    ProxyOptions current;
    std::string error;
    if (!queryProxy(current, error)) {
        nativeLog("SetSystemProxy: " + error);
        return error;
    }
    ProxyOptions saved;
    std::wstring applied;
    const bool haveSaved = loadSavedProxy(saved, applied);
    // A reconnect finds its own proxy still set: the user's options were kept the first time.
    if (!haveSaved || !isOurs(current, applied)) {
        saved = current;
    }
    // A failed store is only logged and the proxy is still applied. Without a record, clearProxy
    // later falls back to the prefix test and a direct connection.
    if (!storeSavedProxy(saved, server)) {
        nativeLog("SetSystemProxy: the user's proxy options could not be kept");
    }
    ProxyOptions ours;
    // Both flag bits are set, the bypass list holds <local>, and the PAC address is left empty,
    // replacing the user's.
    ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    ours.server = server;
    ours.bypass = L"<local>";
    if (error = applyProxy(ours); !error.empty()) {
        nativeLog("SetSystemProxy: " + error);
        return error;
    }
    nativeLog("SetSystemProxy: system proxy set to 127.0.0.1:" + std::to_string(port));
    return "success";
}

// Gives back the options the user had when the proxy is still the one this client set; a
// proxy the user chose in the meantime stays.
std::string clearProxy()
{
    ProxyOptions current;
    std::string error;
    if (!queryProxy(current, error)) {
        nativeLog("CleanProxy: " + error);
        return error;
    }
    ProxyOptions saved;
    std::wstring applied;
    const bool haveSaved = loadSavedProxy(saved, applied);
    // A proxy the user changed in the meantime is left alone; only the stale record is removed.
    if (!isOurs(current, applied)) {
        forgetSavedProxy();
        return "success";
    }
    ProxyOptions restored;  // direct, when nothing was kept
    if (haveSaved) {
        restored = saved;
    }
    // The record is deleted only after the restore succeeds, so a failed restore can be retried
    // from it.
    if (error = applyProxy(restored); !error.empty()) {
        nativeLog("CleanProxy: " + error);
        return error;
    }
    forgetSavedProxy();
    nativeLog(haveSaved ? "System proxy restored" : "System proxy cleared");
    return "success";
}

// ---- Windows Firewall ----------------------------------------------------------------------

const wchar_t* const singBoxRuleName = L"Korva VPN sing-box";
// The names are the rules' identity: check, delete and add all look up or create rules by these
// names.
const wchar_t* const xrayRuleName = L"Korva VPN xray";

// Holds one COM reference and releases it on destruction; out() lets a creating call fill the
// empty pointer.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef()
    {
        if (_p) {
            _p->Release();
        }
    }
    T* operator->() const { return _p; }
    T* get() const { return _p; }
    T** out() { return &_p; }

private:
    T* _p = nullptr;
};

class Bstr {
public:
    // SysAllocString makes a BSTR copy that is freed on destruction. A temporary Bstr lives until
    // the end of the full expression, which covers the call it is passed to.
    explicit Bstr(const std::wstring& text) : _b(SysAllocString(text.c_str())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(_b); }
    operator BSTR() const { return _b; }

private:
    BSTR _b;
};

// COM for the duration of one export; the interface thread may already be initialised as a
// single-threaded apartment, which is fine to reuse.
class ComScope {
public:
    // S_OK and S_FALSE both need a matching CoUninitialize. RPC_E_CHANGED_MODE means the thread
    // already uses another model, so COM is usable but is not uninitialised here.
    ComScope() : _hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope()
    {
        if (SUCCEEDED(_hr)) {
            CoUninitialize();
        }
    }
    bool usable() const { return SUCCEEDED(_hr) || _hr == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return _hr; }

private:
    HRESULT _hr;
};

// The policy object is released on return; the rules collection keeps its own reference.
HRESULT openRules(ComRef<INetFwRules>& rules)
{
    ComRef<INetFwPolicy2> policy;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.out()));
    if (FAILED(hr)) {
        return hr;
    }
    return policy->get_Rules(rules.out());
}

std::string checkRule(const wchar_t* name)
{
    ComScope com;
    if (!com.usable()) {
        return "Error firewall COM: " + describe(static_cast<DWORD>(com.result()));
    }
    ComRef<INetFwRules> rules;
    HRESULT hr = openRules(rules);
    if (FAILED(hr)) {
        return "Error opening firewall rules: " + describe(static_cast<DWORD>(hr));
    }
    ComRef<INetFwRule> rule;
    // Item succeeds only when a rule with this name exists.
    hr = rules->Item(Bstr(name), rule.out());
    if (SUCCEEDED(hr)) {
        return "true";
    }
    // ERROR_FILE_NOT_FOUND is treated as a missing rule and answered with false. Any other failure
    // becomes an error text, so callers see true, false or Error.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return "false";
    }
    return "Error checking firewall rule: " + describe(static_cast<DWORD>(hr));
}

std::string deleteRule(const wchar_t* name)
{
    ComScope com;
    if (!com.usable()) {
        return "Error firewall COM: " + describe(static_cast<DWORD>(com.result()));
    }
    ComRef<INetFwRules> rules;
    HRESULT hr = openRules(rules);
    if (FAILED(hr)) {
        return "Error opening firewall rules: " + describe(static_cast<DWORD>(hr));
    }
    // A failing Remove is reported as an error, and the log line is written only on success.
    hr = rules->Remove(Bstr(name));
    if (FAILED(hr)) {
        return "Error deleting firewall rule: " + describe(static_cast<DWORD>(hr));
    }
    nativeLog("Firewall rule deleted: " + narrow(name));
    return "success";
}

std::string addRule(const wchar_t* name, const char* programPath)
{
    if (!programPath || !*programPath) {
        return "Error adding firewall rule: no program path";
    }
    const std::wstring path = widen(programPath);
    // "C:\..." or "\\server\..."; a relative path would match nothing useful.
    const bool absolute = path.size() > 2 && ((path[1] == L':' && path[2] == L'\\') ||
                                              (path[0] == L'\\' && path[1] == L'\\'));
    if (!absolute) {
        return "Error adding firewall rule: the program path is not absolute UTF-8";
    }
    ComScope com;
    if (!com.usable()) {
        return "Error firewall COM: " + describe(static_cast<DWORD>(com.result()));
    }
    ComRef<INetFwRules> rules;
    HRESULT hr = openRules(rules);
    if (FAILED(hr)) {
        return "Error opening firewall rules: " + describe(static_cast<DWORD>(hr));
    }
    ComRef<INetFwRule> rule;
    hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER,
                          __uuidof(INetFwRule), reinterpret_cast<void**>(rule.out()));
    if (FAILED(hr)) {
        return "Error creating firewall rule: " + describe(static_cast<DWORD>(hr));
    }
    // A new rule covers every protocol already.
    const HRESULT steps[] = {
        rule->put_Name(Bstr(name)),
        rule->put_ApplicationName(Bstr(path)),
        rule->put_Direction(NET_FW_RULE_DIR_IN),
        rule->put_Action(NET_FW_ACTION_ALLOW),
        rule->put_Profiles(NET_FW_PROFILE2_ALL),
        rule->put_Enabled(VARIANT_TRUE),
    };
    for (HRESULT step : steps) {
        if (FAILED(step)) {
            return "Error setting up firewall rule: " + describe(static_cast<DWORD>(step));
        }
    }
    hr = rules->Add(rule.get());
    if (FAILED(hr)) {
        return "Error adding firewall rule: " + describe(static_cast<DWORD>(hr));
    }
    nativeLog("Firewall rule added: " + narrow(name) + " for " + programPath);
    return "success";
}

// ---- autostart entry -----------------------------------------------------------------------

void deleteAutorunValue()
{
    HKEY key = nullptr;
    // Only the current user's Run key is touched; if the key is missing, the function ends
    // quietly.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER,
                                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                   KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        return;
    }
    status = RegDeleteValueW(key, L"KorvaVPN");
    RegCloseKey(key);
    // A value that is already gone is not logged; other failures are.
    if (status == ERROR_SUCCESS) {
        nativeLog("DeleteAutorun: autostart entry removed");
    } else if (status != ERROR_FILE_NOT_FOUND) {
        nativeLog("DeleteAutorun: " + describe(static_cast<DWORD>(status)));
    }
}

}  // namespace

}  // namespace korvavpn

extern "C" {

KORVAVPN_API const char* KORVAVPN_CALL SetSystemProxy(int32_t* port)
{
    // The text lives in a per-thread buffer and stays valid until this export is called again on
    // the same thread. A null port clears the proxy instead of setting one.
    thread_local std::string result;
    result = port ? korvavpn::setProxy(*port) : korvavpn::clearProxy();
    return result.c_str();
}

KORVAVPN_API void KORVAVPN_CALL StopSingBox(void)
{
    // Ends every process in the job and drops the job.
    korvavpn::stopJob();
}

KORVAVPN_API char* KORVAVPN_CALL AssignToJobObject(int32_t processId)
{
    // Unlike the other exports, this one returns its text through callerOwnedString rather than a
    // thread-local buffer.
    return korvavpn::callerOwnedString(korvavpn::assignToJob(processId));
}

KORVAVPN_API void KORVAVPN_CALL CleanProxy(void)
{
    // The result is dropped, so failures show only in the log.
    korvavpn::clearProxy();
}

KORVAVPN_API void KORVAVPN_CALL DeleteAutorun(void)
{
    korvavpn::deleteAutorunValue();
}

KORVAVPN_API const char* KORVAVPN_CALL CheckFirewallRule(void)
{
    // Each export keeps its own per-thread buffer, so its result is not overwritten by calls to
    // the other exports.
    thread_local std::string result;
    result = korvavpn::checkRule(korvavpn::singBoxRuleName);
    return result.c_str();
}

KORVAVPN_API const char* KORVAVPN_CALL CheckXrayFirewallRule(void)
{
    thread_local std::string result;
    result = korvavpn::checkRule(korvavpn::xrayRuleName);
    return result.c_str();
}

KORVAVPN_API const char* KORVAVPN_CALL DeleteFirewallRule(void)
{
    thread_local std::string result;
    result = korvavpn::deleteRule(korvavpn::singBoxRuleName);
    return result.c_str();
}

KORVAVPN_API const char* KORVAVPN_CALL DeleteXrayFirewallRule(void)
{
    thread_local std::string result;
    result = korvavpn::deleteRule(korvavpn::xrayRuleName);
    return result.c_str();
}

KORVAVPN_API const char* KORVAVPN_CALL AddFirewallRule(const char* programPath)
{
    thread_local std::string result;
    // programPath is UTF-8 and must be absolute; otherwise the error text is returned without
    // touching COM.
    result = korvavpn::addRule(korvavpn::singBoxRuleName, programPath);
    return result.c_str();
}

KORVAVPN_API const char* KORVAVPN_CALL AddXrayFirewallRule(const char* programPath)
{
    thread_local std::string result;
    result = korvavpn::addRule(korvavpn::xrayRuleName, programPath);
    return result.c_str();
}

}  // extern "C"
