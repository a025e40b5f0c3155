#pragma once
// Ending a process together with its descendants, through /proc and pidfds
// (Platform/ProcessList.h, which also gives executable paths), never a command
// processor. Any thread.
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/ProcessList.h"

namespace Platform {

// The processes below pid (children, their children, ...), from /proc.
std::vector<pid_t> DescendantProcessIds(pid_t pid);

// The programs that pid started as its tools, each with what it started in turn: children of
// pid whose environment carries ToolMarkerVariable (Platform/Process.h) naming pid, or whose
// descriptor 3 is the file lockFile (where it is not empty), the way earlier launchers handed their
// tools the install folder's lock. Only processes this user may look into are recognised; the
// child except (the caller, when pid started it) is left out with its subtree. Any other child
// of pid, and everything below it, is no tool.
std::vector<pid_t> ToolProcessesOf(pid_t pid, const std::string& lockFile, pid_t except);

// Sends SIGKILL to pid and to every descendant, each through its own pidfd,
// and waits up to waitMs for pid to end. False (errno set) when pid itself
// could not be signalled or did not end in time.
bool EndProcessTree(pid_t pid, int waitMs);

}  // namespace Platform
