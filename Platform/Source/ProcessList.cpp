#include "Platform/ProcessList.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {
// Room for "/proc/<pid>/..." names, for a line of /proc/<pid>/status and for the whole of
// /proc/<pid>/stat.
constexpr size_t ProcPathSize = 64;
constexpr size_t StatusLineSize = 256;
constexpr size_t StatTextSize = 1024;
// SigCgt is a mask of this many signals.
constexpr int SignalMaskBits = 64;
// How often a process held by its id is looked at while its end is waited for.
constexpr std::chrono::milliseconds EndPoll {2};

int OpenPidFd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The text after key on its line of a status file (/proc/<pid>/status, or a thread's), blanks
// before it skipped.
bool ReadStatusFile(const char* path, const char* key, std::string& value)
{
    FILE* file = fopen(path, "re");
    if (!file) return false;
    char line[StatusLineSize];
    size_t length = strlen(key);
    bool found = false;
    while (!found && fgets(line, sizeof(line), file)) {
        if (strncmp(line, key, length) != 0) continue;
        const char* text = line + length;
        while (*text == ' ' || *text == '\t') ++text;
        value = text;
        found = true;
    }
    fclose(file);
    return found;
}

bool ReadStatusField(pid_t pid, const char* key, std::string& value)
{
    char path[ProcPathSize];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    return ReadStatusFile(path, key, value);
}

// Whether a signal mask of a status file (a line of hexadecimal digits) holds sig.
bool MaskHolds(const std::string& value, int sig)
{
    unsigned long long mask = strtoull(value.c_str(), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

// The state (field 3) and the start in clock ticks after boot (field 22) of /proc/<pid>/stat.
bool ReadStat(pid_t pid, char& state, uint64_t& ticks)
{
    char path[ProcPathSize];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = fopen(path, "re");
    if (!file) return false;
    char line[StatTextSize];
    size_t n = fread(line, 1, sizeof(line) - 1, file);
    fclose(file);
    line[n] = 0;
    // The name in field 2 may hold blanks and parentheses: the fields go on after the last ')'.
    const char* cursor = strrchr(line, ')');
    if (!cursor || cursor[1] != ' ' || !cursor[2]) return false;
    state = cursor[2];
    ++cursor;
    constexpr int fieldsAfterName = 22 - 2;
    for (int field = 1; field < fieldsAfterName; ++field) {
        while (*cursor == ' ') ++cursor;
        while (*cursor && *cursor != ' ') ++cursor;
        if (!*cursor) return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(cursor, &end, 10);
    if (end == cursor || errno != 0) return false;
    ticks = value;
    return true;
}

// A zombie (or a process on its way out) has ended, though its id is still taken.
bool IsEndedState(char state)
{
    return state == 'Z' || state == 'X';
}

// Whether the process that started at start still runs under pid: another start is another
// process that has the id now.
bool RunsSince(pid_t pid, uint64_t start)
{
    char state = 0;
    uint64_t now = 0;
    return ReadStat(pid, state, now) && now == start && !IsEndedState(state);
}

}  // namespace

std::vector<pid_t> ListProcessIds()
{
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc");
    if (!dir) return ids;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long id = strtol(entry->d_name, &end, 10);
        if (end && *end == 0 && id > 0) ids.push_back(static_cast<pid_t>(id));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string ProcessExecutablePath(pid_t pid)
{
    char link[ProcPathSize];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return {};
    std::string path(target, static_cast<size_t>(n));
    // A replaced or removed executable still names its process.
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string ProcessExecutableName(pid_t pid)
{
    std::string path = ProcessExecutablePath(pid);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ProcessRealUserId(pid_t pid, uid_t& uid)
{
    std::string value;
    if (!ReadStatusField(pid, "Uid:", value)) return false;
    char* end = nullptr;
    unsigned long id = strtoul(value.c_str(), &end, 10);
    if (end == value.c_str()) return false;
    uid = static_cast<uid_t>(id);
    return true;
}

bool ProcessTakesSignal(pid_t pid, int sig)
{
    std::string value;
    if (sig < 1 || sig > SignalMaskBits || !ReadStatusField(pid, "SigCgt:", value) || !MaskHolds(value, sig))
        return false;
    // A thread that does not block the signal takes it; with every thread blocking it, the
    // signal would wait unhandled.
    char folder[ProcPathSize];
    snprintf(folder, sizeof(folder), "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(folder);
    if (!dir) return false;
    bool takes = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[sizeof(folder) + NAME_MAX + sizeof("//status")];
        snprintf(path, sizeof(path), "%s/%s/status", folder, entry->d_name);
        if (ReadStatusFile(path, "SigBlk:", value) && !MaskHolds(value, sig)) {
            takes = true;
            break;
        }
    }
    closedir(dir);
    return takes;
}

bool ProcessStartTime(pid_t pid, uint64_t& ticks)
{
    char state = 0;
    return ReadStat(pid, state, ticks);
}

bool StartedBefore(uint64_t startA, pid_t a, uint64_t startB, pid_t b)
{
    return startA != startB ? startA < startB : a < b;
}

ProcessRef::ProcessRef(pid_t pid)
{
    if (pid <= 0) {
        errno = ESRCH;
        return;
    }
    fd_ = OpenPidFd(pid);
    // Kernels before 5.3, and container profiles that do not know the call, give no pidfd:
    // the process is then held by its id and start, which a reused id does not share.
    if (fd_ < 0 && (errno == ENOSYS || errno == EPERM)) {
        char state = 0;
        if (ReadStat(pid, state, start_) && !IsEndedState(state))
            pid_ = pid;
        else
            errno = ESRCH;
    }
}

ProcessRef::~ProcessRef()
{
    if (fd_ >= 0) close(fd_);
}

bool ProcessRef::Signal(int sig)
{
    if (fd_ >= 0) return syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
    if (pid_ <= 0) return false;
    // Checked right before the signal: an id is not reused within that moment unless the
    // system runs through every free id in it.
    if (!RunsSince(pid_, start_)) {
        errno = ESRCH;
        return false;
    }
    return kill(pid_, sig) == 0;
}

bool ProcessRef::WaitForEnd(int timeoutMs)
{
    if (fd_ >= 0) {
        pollfd p {fd_, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    if (pid_ <= 0) return errno == ESRCH;
    // Held by its id: nothing to wait on but /proc.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (RunsSince(pid_, start_)) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(EndPoll);
    }
    return true;
}

bool SignalProcess(pid_t pid, int sig)
{
    ProcessRef process(pid);
    return process.Signal(sig);
}

bool WaitForProcessEnd(pid_t pid, int timeoutMs)
{
    ProcessRef process(pid);
    if (!process.IsOpen()) return errno == ESRCH;
    return process.WaitForEnd(timeoutMs);
}

}  // namespace Platform
