#pragma once
// Child processes started from command texts: the text is split into an argument vector
// (never handed to a shell), the child gets no window and inherits only standard input,
// output and error. Any thread.
#include <cstdint>
#include <memory>

#include "Platform/Process.h"

// The caller owns a started process: it waits for it and lets the handle go. A handle
// given up before its process ended leaves the process running.
using ProcessHandle = std::unique_ptr<Platform::Process>;

// RunProcessF's time-out that waits without limit.
constexpr uint32_t InfiniteTimeout = 0xFFFFFFFFu;

// Logs "Failed to create the process: " and the system's text for error.
void LogProcessStartFailure(int error);

// Starts command with stdoutFd (a file descriptor, -1 for none) as its standard output
// and folder (null for ours) as its working folder. Null after logging
// "Failed to create the process: ..." when it cannot start.
ProcessHandle CreateProcessUtf8(const char* command, int stdoutFd, const char* folder);

// Formats the command printf-style (at most 65535 characters) and starts it without
// redirection. Hand a finished command text as the argument of "%s".
ProcessHandle StartProcessF(const char* format, const char* folder, ...) __attribute__((format(printf, 1, 3)));

// Runs the formatted command, its output into outputFile (emptied first) when given,
// and waits up to timeoutMs. Its exit code (128 + signal when a signal ended it), or -1
// when it could not start or the time ran out; a child that runs over is left running.
int RunProcessF(const char* format, const char* outputFile, const char* folder, uint32_t timeoutMs, ...)
    __attribute__((format(printf, 1, 5)));
