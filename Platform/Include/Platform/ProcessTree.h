#pragma once
// Ending a process together with its descendants, through /proc and pidfds
// (Platform/ProcessList.h, which also gives executable paths), never a command
// processor. Any thread.
#include <sys/types.h>
#include <vector>

#include "Platform/ProcessList.h"

namespace Platform {

// The processes below pid (children, their children, ...), from /proc.
std::vector<pid_t> DescendantProcessIds(pid_t pid);

// Sends SIGKILL to pid and to every descendant, each through its own pidfd,
// and waits up to waitMs for pid to end. False (errno set) when pid itself
// could not be signalled or did not end in time.
bool EndProcessTree(pid_t pid, int waitMs);

}  // namespace Platform
