#pragma once
// The one log of the process. Log may be called from any thread; OpenLog and
// CloseLog only while no other thread logs (start-up, exit, restart).
#include <cstdint>
#include <cstdio>
#include <string>

extern FILE* LogFile;
extern bool LogDebugOutput;
extern bool LogTimestamps;
extern bool LogConsoleOutput;

// Name of the environment variable that sends log lines to standard error,
// our stand-in for the debugger output.
inline constexpr const char* kLogDebugOutputVariable = "PELLANT_DEBUG_OUTPUT";

// Without a file (LogFile stays null) errno says why the file did not open.
void OpenLog(const char* path);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CloseLog();
void LogSystemError(uint32_t code);
// The system's text for an errno value.
std::string SystemErrorText(int error);

#define ASSERT(expr) \
    do { \
        if (!(expr)) Log("Assertion failed: %s, in %s (%d)\n", #expr, __FILE__, __LINE__); \
    } while (0)
