#include "Support/PeakMemory.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/Waiting.h"

namespace TestMemory {

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
uint64_t StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    size_t length = strlen(field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return strtoull(line.c_str() + length + 1, nullptr, 10);
    return 0;
}

bool WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool Sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

ChildRun RunInChild(const std::function<std::string()>& work)
{
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        // The child starts with the pages it shares with the parent; its high-water mark is set
        // to them again (5 resets it), so that the rise above them is the work's alone.
        if (FILE* refs = fopen("/proc/self/clear_refs", "w")) {
            fputs("5", refs);
            fclose(refs);
        }
        uint64_t start = StatusKiB("VmRSS");
        std::string output = work();
        uint64_t peak = StatusKiB("VmHWM");
        bool sent = WriteAll(fds[1], std::to_string(peak > start ? peak - start : 0) + "\n" + output);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    // A child that hangs is ended, so that a broken test fails rather than waits for ever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TestWait::GenerousMs);
    std::string text;
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready {fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else
            ended = true;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t newline = text.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || newline == std::string::npos) return run;
    run.Finished = true;
    run.PeakKiB = strtoull(text.c_str(), nullptr, 10);
    run.Output = text.substr(newline + 1);
    return run;
}

}  // namespace TestMemory
