#include "native_common.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "korvavpn.h"

namespace korvavpn {

namespace {

std::mutex s_logMutex;

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[40];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03d", text, static_cast<int>(millis));
    return withMillis;
}

}  // namespace

char* callerOwnedString(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

void nativeLog(const std::string& message)
{
    const std::lock_guard lock(s_logMutex);
    std::ofstream file(libraryLogPath, std::ios::app | std::ios::binary);
    if (file) {
        file << timestamp() << ' ' << message << '\n';
    }
}

void truncateIfPresent(const char* path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return;
    }
    std::filesystem::resize_file(path, 0, error);
}

}  // namespace korvavpn

extern "C" {

KORVAVPN_API void KORVAVPN_CALL FreeString(char* text)
{
    std::free(text);
}

KORVAVPN_API void KORVAVPN_CALL TruncateSingLog(void)
{
    korvavpn::truncateIfPresent(korvavpn::singBoxLogPath);
}

KORVAVPN_API void KORVAVPN_CALL TruncateDllLog(void)
{
    const std::lock_guard lock(korvavpn::s_logMutex);
    korvavpn::truncateIfPresent(korvavpn::libraryLogPath);
}

}  // extern "C"
