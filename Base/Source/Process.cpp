#include "Base/Process.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Base/FileSystem.h"
#include "Base/Log.h"
#include "Platform/Utf.h"

namespace {

// 65535 characters and the terminator. On the heap: workers have small stacks.
constexpr size_t CommandBufferSize = 65536;

struct FdOwner {
    int Fd = -1;
    ~FdOwner()
    {
        if (Fd >= 0) close(Fd);
    }
};

// False, after logging the start failure, when the command does not fit the buffer: a
// cut command could run something other than what the caller built.
bool FormatCommand(std::vector<char>& buffer, const char* format, va_list args)
{
    buffer.resize(CommandBufferSize);
    int n = vsnprintf(buffer.data(), buffer.size(), format, args);
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
        LogProcessStartFailure(E2BIG);
        return false;
    }
    return true;
}

}  // namespace

void LogProcessStartFailure(int error)
{
    Log("Failed to create the process: %s\n", SystemErrorText(error).c_str());
}

ProcessHandle CreateProcessUtf8(const char* command, int stdoutFd, const char* folder)
{
    Platform::SpawnOptions options;
    options.StdoutFd = stdoutFd;
    if (folder) {
        options.Folder = folder;
    }
    ProcessHandle process = Platform::Process::StartCommand(command ? command : "", options);
    if (!process) LogProcessStartFailure(errno);
    return process;
}

ProcessHandle StartProcessF(const char* format, const char* folder, ...)
{
    std::vector<char> command;
    va_list args;
    va_start(args, folder);
    bool ok = FormatCommand(command, format, args);
    va_end(args);
    if (!ok) return nullptr;
    return CreateProcessUtf8(command.data(), -1, folder);
}

int RunProcessF(const char* format, const char* outputFile, const char* folder, uint32_t timeoutMs, ...)
{
    FdOwner output;
    if (outputFile) {
        if (Platform::Utf8ToUtf16(outputFile, strlen(outputFile), nullptr, 0) > MaxPathUnits) {
            LogSystemError(ENAMETOOLONG);
            return -1;
        }
        // A file that cannot be created leaves the child's output where ours goes.
        output.Fd = open(outputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }

    std::vector<char> command;
    va_list args;
    va_start(args, timeoutMs);
    bool ok = FormatCommand(command, format, args);
    va_end(args);
    if (!ok) return -1;

    ProcessHandle process = CreateProcessUtf8(command.data(), output.Fd, folder);
    if (!process) return -1;
    int wait = timeoutMs == InfiniteTimeout ? -1 : (timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
    int code = -1;
    if (!process->Wait(wait) || !process->GetExitCode(code)) return -1;
    return code;
}
