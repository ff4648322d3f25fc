/*
 * korvavpn: the client's native helper library (korvavpn.dll on Windows, libkorvavpn.so
 * elsewhere). The client opens it by path at run time and looks every export up by name.
 *
 * Strings passed or returned are UTF-8, NUL-terminated. Only AssignToJobObject hands its
 * result to the caller, who releases it with FreeString right after reading it. Every other
 * returned string belongs to the library and stays valid only until the next call of the
 * same export on the same thread; callers copy it and never free it.
 */
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#if defined(KORVAVPN_BUILDING)
#define KORVAVPN_API __declspec(dllexport)
#else
#define KORVAVPN_API __declspec(dllimport)
#endif
#define KORVAVPN_CALL __cdecl
#else
#define KORVAVPN_API __attribute__((visibility("default")))
#define KORVAVPN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Points the system proxy at 127.0.0.1:*port and returns exactly "success", or an error
 * text. A null pointer clears a system proxy that points at 127.0.0.1. */
KORVAVPN_API const char* KORVAVPN_CALL SetSystemProxy(int32_t* port);

/* Ends every process placed with AssignToJobObject. */
KORVAVPN_API void KORVAVPN_CALL StopSingBox(void);

/* Places a child process of the caller under the library's control: it is ended by
 * StopSingBox. Returns a string the caller releases with FreeString; a text containing
 * "Error" is a failure. */
KORVAVPN_API char* KORVAVPN_CALL AssignToJobObject(int32_t processId);

/* Releases a string returned by AssignToJobObject; null is ignored. */
KORVAVPN_API void KORVAVPN_CALL FreeString(char* text);

/* Clears a system proxy that points at 127.0.0.1 (left by an earlier run). */
KORVAVPN_API void KORVAVPN_CALL CleanProxy(void);

/* Removes the client's autostart entry if one exists. */
KORVAVPN_API void KORVAVPN_CALL DeleteAutorun(void);

/* Empty "lib_win/sing-box.log" and the library's own log, relative to the working
 * directory; a missing file stays missing. */
KORVAVPN_API void KORVAVPN_CALL TruncateSingLog(void);
KORVAVPN_API void KORVAVPN_CALL TruncateDllLog(void);

/* "true" while a firewall rule for sing-box (CheckFirewallRule) or xray
 * (CheckXrayFirewallRule) exists, "false" when none does, a text containing "Error" on
 * failure. */
KORVAVPN_API const char* KORVAVPN_CALL CheckFirewallRule(void);
KORVAVPN_API const char* KORVAVPN_CALL CheckXrayFirewallRule(void);

/* Remove one such rule; the result is informational. */
KORVAVPN_API const char* KORVAVPN_CALL DeleteFirewallRule(void);
KORVAVPN_API const char* KORVAVPN_CALL DeleteXrayFirewallRule(void);

/* Add an inbound allow rule for the program at the given absolute path: "success", or a
 * text containing "Error". */
KORVAVPN_API const char* KORVAVPN_CALL AddFirewallRule(const char* programPath);
KORVAVPN_API const char* KORVAVPN_CALL AddXrayFirewallRule(const char* programPath);

#ifdef __cplusplus
}
#endif
