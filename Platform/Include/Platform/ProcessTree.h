#pragma once
// Full executable paths of other processes and ending a process together with
// its descendants, through /proc and pidfds (Platform/ProcessList.h), never a
// command processor. Any thread.
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

// The full path of the process's executable as the kernel resolved it (a
// replaced or removed file keeps its old path), empty when it cannot be read.
std::string ProcessExecutablePath(pid_t pid);

// The processes below pid (children, their children, ...), from /proc.
std::vector<pid_t> DescendantProcessIds(pid_t pid);

// Sends SIGKILL to pid and to every descendant, each through its own pidfd,
// and waits up to waitMs for pid to end. False (errno set) when pid itself
// could not be signalled or did not end in time.
bool EndProcessTree(pid_t pid, int waitMs);

}  // namespace Platform
