#include "Platform/CrashReport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform {

namespace {
constexpr size_t kReportPathSize = 4096;
// The message's arguments, the program first, and the null that ends them.
constexpr size_t kMessageArgvSize = 8;
constexpr size_t kNumberTextSize = 32;
// The most frames the backtrace names.
constexpr int kBacktraceDepth = 64;
// The message program's exit when it cannot be started, as a shell reports it.
constexpr int kExecFailedExit = 127;
// The handler runs on a stack of its own, so that it still runs when the thread's stack
// has overflowed.
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler touches is prepared here: it may not allocate.
char ReportPath[kReportPathSize];
char* MessageArgv[kMessageArgvSize];
std::vector<std::string>* MessageStorage = nullptr;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void WriteText(int fd, const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void WriteNumber(int fd, unsigned long long value, int base)
{
    char digits[kNumberTextSize];
    int i = kNumberTextSize - 1;
    digits[i] = 0;
    do {
        digits[--i] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value && i > 0);
    if (base == 16) WriteText(fd, "0x");
    WriteText(fd, digits + i);
}

void OnCrash(int sig, siginfo_t* info, void*)
{
    bool written = false;
    if (ReportPath[0]) {
        // A link at the report's name is not followed: a run with another user's desktop
        // (a root run that kept HOME) would write wherever that user's link points.
        int fd = open(ReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            WriteText(fd, "Crash report\nSignal: ");
            WriteNumber(fd, static_cast<unsigned>(sig), 10);
            WriteText(fd, " (");
            const char* name = sigabbrev_np(sig);
            WriteText(fd, name ? name : "?");
            WriteText(fd, ")\nCode: ");
            WriteNumber(fd, static_cast<unsigned>(info ? info->si_code : 0), 10);
            WriteText(fd, "\nAddress: ");
            WriteNumber(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
            WriteText(fd, "\nProcess: ");
            WriteNumber(fd, static_cast<unsigned>(getpid()), 10);
            WriteText(fd, "\nThread: ");
            WriteNumber(fd, static_cast<unsigned>(gettid()), 10);
            WriteText(fd, "\nBacktrace:\n");
            void* frames[kBacktraceDepth];
            int count = backtrace(frames, kBacktraceDepth);
            backtrace_symbols_fd(frames, count, fd);
            written = close(fd) == 0;
        }
    }
    if (written && MessageArgv[0]) {
        pid_t child = fork();
        if (child == 0) {
            execve(MessageArgv[0], MessageArgv, environ);
            _exit(kExecFailedExit);
        }
        if (child > 0) {
            int status;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace

void InstallCrashReport(const std::string& reportPath, const std::vector<std::string>& messageArgv)
{
    snprintf(ReportPath, sizeof(ReportPath), "%s", reportPath.size() < sizeof(ReportPath) ? reportPath.c_str() : "");
    delete MessageStorage;
    MessageStorage = new std::vector<std::string>(messageArgv);
    size_t n = 0;
    for (; n < MessageStorage->size() && n < kMessageArgvSize - 1; ++n) MessageArgv[n] = (*MessageStorage)[n].data();
    MessageArgv[n] = nullptr;

    // backtrace loads its unwinder on first use; do that now, not in the handler.
    void* warm[1];
    backtrace(warm, 1);

    static char* altStack = nullptr;
    if (!altStack) {
        size_t size = kAltStackSize;
        altStack = static_cast<char*>(malloc(size));
        stack_t ss {};
        ss.ss_sp = altStack;
        ss.ss_size = size;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction action { };
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

}  // namespace Platform
