#include "Base/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Base/FileSystem.h"

FILE* LogFile = nullptr;
bool LogDebugOutput = false;
bool LogTimestamps = false;
bool LogConsoleOutput = false;

namespace {
constexpr size_t kLineSize = 4096;
constexpr size_t kErrorTextSize = 2048;

void DebugOutput(const char* line)
{
    static const bool enabled = [] {
        const char* value = getenv(kLogDebugOutputVariable);
        return value && *value && strcmp(value, "0") != 0;
    }();
    if (enabled) fputs(line, stderr);
}
}  // namespace

void CloseLog()
{
    LogDebugOutput = false;
    LogTimestamps = false;
    LogConsoleOutput = false;
    if (LogFile) {
        fclose(LogFile);
        LogFile = nullptr;
    }
}

void OpenLog(const char* path)
{
    CloseLog();
    LogConsoleOutput = false;
    LogDebugOutput = true;
    LogTimestamps = true;
    if (!path || !*path) return;
    LogFile = OpenFileUtf8(path, "a");
    // Why the file did not open, for the caller.
    int error = errno;
    // Room for a whole line, which the flush after it writes at once: two launchers append to
    // one log while one hands over to the other.
    if (LogFile) setvbuf(LogFile, nullptr, _IOFBF, kLineSize);
    LogTimestamps = false;
    Log("\n\n");
    LogTimestamps = true;
    Log("######### NEW LOG #########\n");
    errno = error;
}

void Log(const char* format, ...)
{
    char line[kLineSize];
    size_t used = 0;
    line[0] = 0;
    if (LogTimestamps) {
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) used = strftime(line, sizeof(line), "%F %H:%M:%S - ", &local);
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, sizeof(line) - used, format ? format : "", args);
    va_end(args);
    if (n < 0) line[used] = 0;
    if (LogDebugOutput) DebugOutput(line);
    if (LogConsoleOutput) fputs(line, stdout);
    if (LogFile) {
        fprintf(LogFile, "%s", line);
        fflush(LogFile);
    }
}

void LogSystemError(uint32_t code)
{
    Log("%08X (%u): %s\n", code, code, SystemErrorText(static_cast<int>(code)).c_str());
}

std::string SystemErrorText(int error)
{
    char text[kErrorTextSize];
    text[0] = 0;
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* message = strerror_r(error, text, sizeof(text));
    return message ? message : "";
}
