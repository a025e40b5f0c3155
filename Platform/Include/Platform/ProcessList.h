#pragma once
// Other processes of this machine, found through /proc and ended through a
// pidfd so that a recycled process id is never hit. Any thread.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

// Ids of every running process, in ascending order.
std::vector<pid_t> ListProcessIds();

// The full path of the process's executable as the kernel resolved it (a
// replaced or removed file keeps its old path), empty when it cannot be read
// (no rights, a kernel thread, gone).
std::string ProcessExecutablePath(pid_t pid);

// The file name of the process's executable (base name of /proc/<pid>/exe),
// or empty when it cannot be read.
std::string ProcessExecutableName(pid_t pid);

// The real user id of the process (first field of "Uid:" in /proc/<pid>/status).
// False when it cannot be read (gone, or a kernel without /proc).
bool ProcessRealUserId(pid_t pid, uid_t& uid);

// True when the process takes sig now: it has a handler of its own for it (SigCgt of
// /proc/<pid>/status) and at least one of its threads does not block it (SigBlk of
// /proc/<pid>/task/<tid>/status). False when /proc cannot tell.
bool ProcessTakesSignal(pid_t pid, int sig);

// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat).
// False when it cannot be read (gone, or a kernel without /proc).
bool ProcessStartTime(pid_t pid, uint64_t& ticks);

// True when process a started before process b: the earlier start, and within one clock
// tick the lower id, so that two processes that compare each other always agree which
// of them is the older.
bool StartedBefore(uint64_t startA, pid_t a, uint64_t startB, pid_t b);

// Another process held by a pidfd, so that every signal reaches the process
// that was opened even after its id has been reused. Where the kernel gives no
// pidfd, the process is held by its id and start time, checked before each signal.
class ProcessRef {
public:
    explicit ProcessRef(pid_t pid);
    ~ProcessRef();
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;
    // False with errno set when the process could not be opened.
    bool IsOpen() const { return fd_ >= 0 || pid_ > 0; }
    bool Signal(int sig);
    // True when the process has ended within timeoutMs.
    bool WaitForEnd(int timeoutMs);

private:
    int fd_ = -1;
    // Without a pidfd: the process's id and start (clock ticks after boot).
    pid_t pid_ = -1;
    uint64_t start_ = 0;
};

// Sends sig to pid through a pidfd. False with errno set when the process
// cannot be reached (ESRCH when it is gone, EPERM without rights).
bool SignalProcess(pid_t pid, int sig);

// Waits up to timeoutMs for pid to end (it need not be our child). True when
// it has ended.
bool WaitForProcessEnd(pid_t pid, int timeoutMs);

}  // namespace Platform
