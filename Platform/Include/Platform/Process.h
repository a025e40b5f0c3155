#pragma once

// Child processes: started with posix_spawn from an argument vector (never through a
// shell), watched through a pidfd, reaped with waitpid. Any thread may start, wait for
// and end processes; one Process object is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace Platform {

// Splits a command text the way the Windows C runtime builds argv: the program name
// (first element) ends at a blank outside double quotes and knows no escapes; the
// arguments after it follow the backslash and double-quote rules (2n backslashes and a
// quote give n backslashes and toggle quoting, 2n+1 give n backslashes and a literal
// quote, "" inside quotes is a literal quote). Nothing else is interpreted.
std::vector<std::string> SplitCommandLine(std::string_view command);

// Turns a command text into the argument vector to start. An unquoted program path that
// contains blanks is found the way the Windows process start finds it: the text is tried
// up to each blank in turn, and the first prefix that names an executable file wins.
// A name without '/' is searched in PATH. The program path is taken as its bytes stand;
// only when that names no program is a '\' in it read as a '/', as Windows writes paths.
// argv[0] is the resolved program path. False (errno set) for an empty command. PATH entries
// that are empty or relative (the working folder) are passed over.
bool ResolveCommand(std::string_view command, std::vector<std::string>& argv);

// The path of the program name names, searched in PATH as ResolveCommand searches it, or
// taken as it stands when it holds a '/'. False when no executable file is found.
bool FindProgramPath(const std::string& name, std::string& found);

struct SpawnOptions {
    int StdoutFd = -1;             // becomes the child's standard output; -1 keeps ours
    int StdinFd = -1;              // becomes the child's standard input; -1 keeps ours
    int StderrFd = -1;             // becomes the child's standard error; -1 keeps ours
    const char* Folder = nullptr;  // the child's working folder; null keeps ours
    bool NewProcessGroup = false;  // the child leads a process group of its own
    int InheritedFd = -1;          // passed on as the child's descriptor 3; -1: none
    int SecondInheritedFd = -1;    // passed on as the child's descriptor 4; -1: none
    bool EndedAtExit = false;      // ended by EndChildrenAtExit: a tool that must not outlive us
    // The child carries ToolMarkerVariable naming this process in its environment, and hands it
    // on to what it starts, so that whoever ends this process can tell its tools from the other
    // programs it started (ToolProcessesOf). Children started with EndedAtExit always carry it.
    bool MarkedAsTool = false;
    // The child gets the umask this program was started with (see TightenUmask): a program of
    // the user's own, not a tool that writes into this program's folders.
    bool UserUmask = false;
    // The child gets the environment this program was started with, not the variables it set for
    // its own libraries alone (SetOwnVariable): a program of the user's own.
    bool UserEnvironment = false;
    // "NAME=value" entries that the child gets over this program's environment.
    std::vector<std::string> Variables;

    // The child's descriptors that InheritedFd and SecondInheritedFd become.
    static constexpr int InheritedChildFd = 3;
    static constexpr int SecondInheritedChildFd = 4;
};

// The variable that marks a tool in its environment: its value is the process id of the program
// that started it.
inline constexpr const char* ToolMarkerVariable = "PELLANT_TOOL_OF";

class Process {
public:
    // What ExitCode reports while the process still runs (Windows' STILL_ACTIVE).
    static constexpr int StillActive = 259;
    // A process that a signal ended reports this plus the signal's number, as a shell does.
    static constexpr int SignalExitBase = 128;

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] (a path; no PATH search here) with argv as its arguments. Inherits
    // only standard input, output and error, and the inherited descriptors that are given; signal
    // mask and dispositions are reset.
    // Null with errno set when the process cannot be started.
    static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    // ResolveCommand, then Start.
    static std::unique_ptr<Process> StartCommand(std::string_view command, const SpawnOptions& options = {});

    pid_t Id() const { return Pid; }

    // Waits until the process has ended or timeoutMs have passed (negative: no limit).
    // True when it has ended (and has been reaped).
    bool Wait(int timeoutMs);

    bool HasEnded() { return Wait(0); }

    // The exit code once ended (a child killed by a signal reads as 128 + signal),
    // StillActive while running. False when the code cannot be read (the child was
    // reaped elsewhere).
    bool GetExitCode(int& code);

    // Ends the process with SIGKILL. False (errno set) when it had already ended.
    bool Kill();

    // The pidfd, readable once the process has ended; -1 where the kernel has none.
    int Descriptor() const { return PidFd; }

    // 0, or why a child started with UserUmask got this program's umask instead (the kernel
    // would not give the starting thread a umask of its own).
    int UserUmaskError() const { return UmaskError; }

private:
    Process(pid_t pid, int pidFd) : Pid(pid), PidFd(pidFd) { }
    bool Reap(bool block);

    // Frees the slot of EndChildrenAtExit's table once the child is reaped or let go of.
    void ForgetExitSlot();

    pid_t Pid = -1;
    int PidFd = -1;
    // The child's slot in the table of EndChildrenAtExit, -1 for none.
    int ExitSlot = -1;
    int UmaskError = 0;
    bool Ended = false;
    bool CodeKnown = false;
    int Code = 0;
};

// Adds group and world write to the process umask, so that no folder or file that this program
// makes for itself (or that its tools make for it) can be changed by other users, whatever umask
// it was started with. Below a folder with a default access list the umask does not count: there
// the modes given when making, and the correction of what the tools made, do the same. Children
// started with UserUmask get the umask it was started with. Call once at the start, before any
// thread exists.
void TightenUmask();

// Sets a variable of this program's environment for its own libraries alone (a toolkit setting):
// children started with UserEnvironment get the value it had before, or none. Main thread, before
// the libraries that read the environment start threads of their own.
void SetOwnVariable(const char* name, const char* value);

// Ends every running child started with EndedAtExit (SIGKILL) and waits up to wait for them to
// be gone, so that what they held (a lock handed on to them, files they write) is free. From
// then on Start refuses such children with ECANCELED. True when none is left running. Any
// thread.
bool EndChildrenAtExit(std::chrono::milliseconds wait);

// The same from a signal handler (async-signal-safe) of a program that ends right after: the
// owners of the ended children never learn of their end, so no thread takes it for a failure
// of its work and reports it on the way out. From then on Start refuses every child.
bool EndChildrenBeforeExit(std::chrono::milliseconds wait);

// Waits until any of the processes has ended; returns its index, or -1 on time-out
// (timeoutMs negative: no limit) or when the list is empty.
int WaitForAnyProcess(Process* const* processes, size_t count, int timeoutMs);

}  // namespace Platform
