#pragma once
// Where the running program lives, also in a sandbox or chroot without /proc, and whether
// /proc is there to tell about this process and others at all. Any thread.
#include <string>

namespace Platform {

// True when the process file system is mounted at /proc and shows this process. Learnt once,
// at the first call: a sandbox or chroot may have no /proc, an empty folder in its place, or
// one of another process namespace.
bool ProcAvailable();

// What the start of a process tells about the path of its program.
struct ExecutableClues {
    // A link that names the running image (/proc/self/exe), or null.
    const char* ImageLink = nullptr;
    // The path the kernel executed (AT_EXECFN): relative to the working folder at the start
    // when the exec was relative.
    const char* ExecutedPath = nullptr;
    // argv[0], which the starting program chose.
    const char* Argument0 = nullptr;
};

// The absolute path of the running program, symbolic links resolved; empty when no clue names
// it with confidence. The image link is taken as it reads. The executed path and an absolute
// argv[0] count only when they name a regular executable file whose first bytes match the
// program's mapped image; the executed path, which the kernel wrote, counts also when the file
// cannot be read (a program its users may run but not read). Runs before the working folder
// changes, since a relative executed path is resolved against it.
std::string FindExecutablePath(const ExecutableClues& clues);

// The running program's path, found once at the first call from this process's own clues;
// empty when none names it.
const std::string& OwnExecutablePath();

// A path that reads the running image: /proc/self/exe, which names it even after its file was
// replaced, else OwnExecutablePath.
std::string OwnImagePath();

// True when path names the file the program runs from: the file /proc/self/exe names, else the
// file that OwnExecutablePath named when it was found.
bool IsOwnImage(const std::string& path);

}  // namespace Platform
