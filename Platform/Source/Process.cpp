#include "Platform/Process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Platform/Clock.h"
#include "Platform/Descriptor.h"
#include "Platform/Paths.h"

namespace Platform {

namespace {

// The room of the working folder's path.
constexpr size_t CurrentFolderSize = 4096;
// Without a pidfd a wait looks again this often.
constexpr std::chrono::milliseconds EndPoll {1};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The argument rules of the C runtime, for everything after the program name.
void SplitArguments(std::string_view text, size_t pos, std::vector<std::string>& out)
{
    const size_t n = text.size();
    for (;;) {
        while (pos < n && IsBlank(text[pos])) ++pos;
        if (pos >= n) break;
        std::string arg;
        bool inQuotes = false;
        for (;;) {
            size_t backslashes = 0;
            while (pos < n && text[pos] == '\\') {
                ++pos;
                ++backslashes;
            }
            bool copy = true;
            if (pos < n && text[pos] == '"') {
                if (backslashes % 2 == 0) {
                    if (inQuotes && pos + 1 < n && text[pos + 1] == '"')
                        ++pos;  // "" inside quotes: one literal quote, quoting goes on
                    else {
                        copy = false;
                        inQuotes = !inQuotes;
                    }
                }
                backslashes /= 2;
            }
            arg.append(backslashes, '\\');
            if (pos >= n || (!inQuotes && IsBlank(text[pos]))) break;
            if (copy) arg.push_back(text[pos]);
            ++pos;
        }
        out.push_back(std::move(arg));
    }
}

// The program name: quotes toggle, no escapes, ends at a blank outside quotes.
size_t SplitProgramName(std::string_view text, std::string& name)
{
    size_t pos = 0;
    bool inQuotes = false;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && IsBlank(c)) {
            break;
        } else {
            name.push_back(c);
        }
        ++pos;
    }
    return pos;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[CurrentFolderSize];
    if (!getcwd(cwd, sizeof(cwd))) return path;
    std::string full = cwd;
    if (full.back() != '/') full.push_back('/');
    return full + path;
}

bool FindProgramAsGiven(const std::string& name, std::string& found)
{
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        if (!IsExecutableFile(name)) return false;
        found = Absolute(name);
        return true;
    }
    const char* path = getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty or relative entry names the working folder: whoever chose that folder would
        // choose the program too.
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && dir[0] == '/' && IsExecutableFile(candidate)) {
            found = candidate;
            return true;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

// The name as its bytes stand first: a '\' may be part of a Linux name. Only a name that
// names nothing so is read as written the Windows way.
bool FindProgram(const std::string& name, std::string& found)
{
    if (FindProgramAsGiven(name, found)) return true;
    std::string converted = WithForwardSlashes(name);
    return converted != name && FindProgramAsGiven(converted, found);
}

// What other users may not do with what this program makes.
constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;
// The umask this program was started with, and whether TightenUmask changed it.
std::atomic<mode_t> UmaskAtStart {0};
std::atomic<bool> UmaskTightened {false};

// posix_spawn; with userUmask, where this program's umask is not the user's, from a thread with
// a file-system context of its own that takes the user's umask, so that no other thread makes a
// file with it meanwhile (posix_spawn has no umask attribute). Where the kernel gives no such
// context the child gets this program's umask, and umaskError says why.
int SpawnChild(pid_t& pid, const char* path, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const* args, char* const* variables, bool userUmask, int& umaskError)
{
    umaskError = 0;
    if (userUmask && UmaskTightened.load()) {
        const mode_t wanted = UmaskAtStart.load();
        int rc = 0;
        bool spawned = false;
        try {
            std::thread([&] {
                if (unshare(CLONE_FS) != 0) {
                    umaskError = errno;
                    return;
                }
                umask(wanted);
                rc = posix_spawn(&pid, path, actions, attributes, args, variables);
                spawned = true;
            }).join();
        } catch (const std::system_error& failure) {
            umaskError = failure.code().value();
        }
        if (spawned) return rc;
    }
    return posix_spawn(&pid, path, actions, attributes, args, variables);
}

// Children whose Process object went away before they ended; reaped when seen ended, so
// that they do not linger as zombies.
std::mutex OrphanLock;
std::vector<pid_t> Orphans;

void SweepOrphans()
{
    std::lock_guard<std::mutex> lock(OrphanLock);
    Orphans.erase(
        std::remove_if(Orphans.begin(), Orphans.end(), [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
        Orphans.end());
}

void AddOrphan(pid_t pid)
{
    std::lock_guard<std::mutex> lock(OrphanLock);
    Orphans.push_back(pid);
}

// The variables this program set for its own libraries, with what the user had: "NAME=value", or
// the name alone where the user had none.
std::mutex OwnVariableLock;
std::vector<std::string> UserValues;

// The name of a "NAME=value" entry; the whole text where it has no '='.
std::string_view VariableName(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

bool SameName(std::string_view entry, std::string_view other)
{
    return VariableName(entry) == VariableName(other);
}

// The child's environment: the given entries, then the user's values of the own variables where
// asked, then this program's entries that neither replaces. Empty: this program's as it stands.
std::vector<char*> ChildEnvironment(const SpawnOptions& options, std::vector<std::string>& userValues)
{
    std::vector<char*> variables;
    if (options.UserEnvironment) {
        std::lock_guard<std::mutex> lock(OwnVariableLock);
        userValues = UserValues;
    }
    if (options.Variables.empty() && userValues.empty()) return variables;
    auto given = [&](std::string_view entry) {
        for (const std::string& variable : options.Variables)
            if (SameName(variable, entry)) return true;
        return false;
    };
    for (const std::string& entry : options.Variables) variables.push_back(const_cast<char*>(entry.c_str()));
    for (std::string& entry : userValues)
        if (entry.find('=') != std::string::npos && !given(entry)) variables.push_back(entry.data());
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = given(*entry);
        for (const std::string& own : userValues) replaced = replaced || SameName(own, *entry);
        if (!replaced) variables.push_back(*entry);
    }
    variables.push_back(nullptr);
    return variables;
}

using Clock = std::chrono::steady_clock;

// The children that EndChildrenAtExit and EndChildrenBeforeExit end, in a table that a signal
// handler can read without a lock: a slot holds the child's pidfd plus one, or where the kernel
// gives no pidfd the child's id negated; 0 is a free slot. A slot is taken once the child has
// started and freed when its owner has reaped it or lets go of it; a child named by its id is
// let go of before it is reaped, so that the id names no other process while it is in the table.
constexpr size_t ExitChildSlots = 1024;
std::atomic<int> ExitChildren[ExitChildSlots];
// Starts under way: their slot is not taken yet.
std::atomic<int> ExitChildStarts {0};
// No such child starts any more.
std::atomic<bool> EndingChildren {false};
// The program is going: an owner that lets go of its child from now on keeps the descriptor
// open for good, as a signal handler may be using it.
std::atomic<bool> ExitingNow {false};
// Between EndChildrenAtExit and the owners letting go of their children.
std::mutex ExitChildrenLock;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The end signals held back on this thread for the object's life: a start under way must not
// be interrupted by a handler that waits for it (where the program takes them in a handler on
// a thread that starts children).
class EndSignalHeld {
public:
    EndSignalHeld()
    {
        sigset_t ends;
        sigemptyset(&ends);
        sigaddset(&ends, SIGTERM);
        sigaddset(&ends, SIGINT);
        pthread_sigmask(SIG_BLOCK, &ends, &Previous);
    }
    ~EndSignalHeld() { pthread_sigmask(SIG_SETMASK, &Previous, nullptr); }
    EndSignalHeld(const EndSignalHeld&) = delete;
    EndSignalHeld& operator=(const EndSignalHeld&) = delete;

private:
    sigset_t Previous;
};

// Straight system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdKill(int pidFd)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0));
}

// Milliseconds left until deadline for poll: -1 without a limit, never below 0.
int Remaining(bool limited, Clock::time_point deadline)
{
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view command)
{
    std::vector<std::string> out;
    while (!command.empty() && IsBlank(command.front())) command.remove_prefix(1);
    if (command.empty()) return out;
    std::string name;
    size_t pos = SplitProgramName(command, name);
    out.push_back(std::move(name));
    SplitArguments(command, pos, out);
    return out;
}

bool FindProgramPath(const std::string& name, std::string& found)
{
    return FindProgramAsGiven(name, found);
}

bool ResolveCommand(std::string_view command, std::vector<std::string>& argv)
{
    argv.clear();
    while (!command.empty() && IsBlank(command.front())) command.remove_prefix(1);
    if (command.empty()) {
        errno = EINVAL;
        return false;
    }

    // An unquoted head may be a path with blanks: try it up to each blank in turn.
    std::string found;
    if (command.front() != '"') {
        for (size_t end = 0; end <= command.size(); ++end) {
            if (end < command.size() && command[end] == '"') break;
            if (end < command.size() && !IsBlank(command[end])) continue;
            if (end > 0 && !IsBlank(command[end - 1]) && FindProgram(std::string(command.substr(0, end)), found)) {
                argv.push_back(found);
                SplitArguments(command, end, argv);
                return true;
            }
        }
    }

    argv = SplitCommandLine(command);
    if (FindProgram(argv[0], found)) {
        argv[0] = found;
        return true;
    }
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) program = WithForwardSlashes(program);
    if (program.find('/') == std::string::npos) {
        argv.clear();
        errno = ENOENT;
        return false;
    }
    // A path that exists but cannot run: let the start report why.
    argv[0] = Absolute(program);
    return true;
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    SweepOrphans();
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // A start counts as under way until its slot is taken, so that an ending program misses
    // none; the end signal waits meanwhile, as its handler waits for the start.
    std::optional<EndSignalHeld> held;
    struct StartUnderWay {
        bool Counted = false;
        ~StartUnderWay()
        {
            if (Counted) --ExitChildStarts;
        }
    } underWay;
    if (options.EndedAtExit) {
        held.emplace();
        ++ExitChildStarts;
        underWay.Counted = true;
        if (EndingChildren) {
            errno = ECANCELED;
            return nullptr;
        }
    }
    // A program that ends on a signal starts nothing more while it ends its tools.
    if (ExitingNow) {
        errno = ECANCELED;
        return nullptr;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return nullptr;
    }
    if (options.StdoutFd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, options.StdoutFd, STDOUT_FILENO);
    if (rc == 0 && options.StdinFd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, options.StdinFd, STDIN_FILENO);
    if (rc == 0 && options.StderrFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, options.StderrFd, STDERR_FILENO);
    if (rc == 0 && options.Folder && *options.Folder)
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.Folder);
    // The second one would be overwritten by the first one's copy before it is copied itself.
    Platform::Descriptor second;
    int secondFd = options.SecondInheritedFd;
    if (rc == 0 && secondFd == SpawnOptions::InheritedChildFd && options.InheritedFd != secondFd) {
        second.Reset(fcntl(secondFd, F_DUPFD_CLOEXEC, SpawnOptions::SecondInheritedChildFd + 1));
        if (!second.Valid()) rc = errno;
        secondFd = second.Get();
    }
    // A descriptor that is its own target only loses close-on-exec.
    if (rc == 0 && options.InheritedFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, options.InheritedFd, SpawnOptions::InheritedChildFd);
    if (rc == 0 && secondFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, secondFd, SpawnOptions::SecondInheritedChildFd);
    // Below the second one nothing of ours reaches the child either.
    if (rc == 0 && secondFd >= 0 && options.InheritedFd < 0)
        rc = posix_spawn_file_actions_addclose(&actions, SpawnOptions::InheritedChildFd);
    // Only these descriptors reach the child, whatever other threads opened.
    int firstClosed = secondFd >= 0 ? SpawnOptions::SecondInheritedChildFd + 1
        : options.InheritedFd >= 0  ? SpawnOptions::InheritedChildFd + 1
                                    : STDERR_FILENO + 1;
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (rc == 0 && options.NewProcessGroup) {
        rc = posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);

    // The tools carry a marker naming this process, by which a newer launcher tells them from the
    // rest of what this one started.
    SpawnOptions given = options;
    if (options.MarkedAsTool || options.EndedAtExit)
        given.Variables.push_back(std::string(ToolMarkerVariable) + "=" + std::to_string(getpid()));
    std::vector<std::string> userValues;
    std::vector<char*> variables = ChildEnvironment(given, userValues);
    pid_t pid = -1;
    int umaskError = 0;
    if (rc == 0)
        rc = SpawnChild(pid, argv[0].c_str(), &actions, &attributes, args.data(),
            variables.empty() ? environ : variables.data(), options.UserUmask, umaskError);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    // The pidfd comes with close-on-exec set.
    std::unique_ptr<Process> process(new Process(pid, PidfdOpen(pid)));
    process->UmaskError = umaskError;
    if (options.EndedAtExit) {
        int entry = process->PidFd >= 0 ? process->PidFd + 1 : -pid;
        for (size_t slot = 0; slot < ExitChildSlots && process->ExitSlot < 0; ++slot) {
            int free = 0;
            if (ExitChildren[slot].compare_exchange_strong(free, entry)) process->ExitSlot = static_cast<int>(slot);
        }
        // More tools at once than the table holds: this one does not run.
        if (process->ExitSlot < 0) process->Kill();
    }
    return process;
}

std::unique_ptr<Process> Process::StartCommand(std::string_view command, const SpawnOptions& options)
{
    std::vector<std::string> argv;
    if (!ResolveCommand(command, argv)) return nullptr;
    return Start(argv, options);
}

Process::~Process()
{
    if (!Ended && !Reap(false)) AddOrphan(Pid);
    ForgetExitSlot();
    if (PidFd >= 0) close(PidFd);
    SweepOrphans();
}

bool Process::Reap(bool block)
{
    // A child that the exit table names by its id leaves the table before its id is freed.
    if (ExitSlot >= 0 && PidFd < 0) {
        siginfo_t info {};
        int r;
        do {
            r = waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) return false;
        ForgetExitSlot();
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(Pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    Ended = true;
    ForgetExitSlot();
    if (r == Pid) {
        CodeKnown = true;
        if (WIFEXITED(status))
            Code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            Code = SignalExitBase + WTERMSIG(status);
        else
            Code = 1;
    }
    return true;
}

bool Process::Wait(int timeoutMs)
{
    if (Ended) return true;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    if (PidFd >= 0) {
        for (;;) {
            pollfd p {PidFd, POLLIN, 0};
            int rc = poll(&p, 1, Remaining(limited, deadline));
            if (rc > 0) return Reap(true);
            if (rc == 0) return Reap(false);
            if (errno != EINTR) return Reap(false);
        }
    }
    // Without a pidfd the kernel gives nothing to wait on: look every millisecond.
    for (;;) {
        if (Reap(false)) return true;
        if (limited && Clock::now() >= deadline) return false;
        SleepMilliseconds(EndPoll);
    }
}

bool Process::GetExitCode(int& code)
{
    if (!Ended) Reap(false);
    if (!Ended) {
        code = StillActive;
        return true;
    }
    if (!CodeKnown) return false;
    code = Code;
    return true;
}

bool Process::Kill()
{
    if (Ended) {
        errno = ESRCH;
        return false;
    }
    if (PidFd >= 0) return PidfdKill(PidFd) == 0;
    return kill(Pid, SIGKILL) == 0;
}

void Process::ForgetExitSlot()
{
    if (ExitSlot < 0) return;
    std::lock_guard<std::mutex> lock(ExitChildrenLock);
    ExitChildren[ExitSlot].store(0);
    ExitSlot = -1;
    // A handler that read the slot before may still use the descriptor: it stays open, and the
    // program ends meanwhile.
    while (ExitingNow.load()) pause();
}

namespace {

// Waits until the child has ended, reaped or not, or deadline has passed; leaves it unreaped.
// Safe in a signal handler.
bool ChildEnded(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0) {
            if (info.si_pid != 0) return true;
        } else if (errno != EINTR) {
            // Reaped meanwhile by its owner.
            return true;
        }
        if (Remaining(true, deadline) == 0) return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Ends the children of the table and waits for them; safe in a signal handler.
bool EndExitChildren(std::chrono::milliseconds wait)
{
    EndingChildren.store(true);
    const Clock::time_point deadline = Clock::now() + wait;
    // A start under way takes its slot in a moment.
    while (ExitChildStarts.load() > 0 && Clock::now() < deadline) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (const std::atomic<int>& slot : ExitChildren) {
        int entry = slot.load();
        if (entry > 0) PidfdKill(entry - 1);
        if (entry < 0) kill(-entry, SIGKILL);
    }
    bool allGone = true;
    for (const std::atomic<int>& slot : ExitChildren) {
        int entry = slot.load();
        if (entry > 0) {
            int rc;
            do {
                pollfd p {entry - 1, POLLIN, 0};
                rc = poll(&p, 1, Remaining(true, deadline));
            } while (rc < 0 && errno == EINTR);
            allGone = allGone && rc != 0;
        } else if (entry < 0) {
            allGone = ChildEnded(-entry, deadline) && allGone;
        }
    }
    return allGone;
}

}  // namespace

void SetOwnVariable(const char* name, const char* value)
{
    {
        std::lock_guard<std::mutex> lock(OwnVariableLock);
        bool known = false;
        for (const std::string& entry : UserValues) known = known || SameName(entry, name);
        if (!known) {
            const char* user = getenv(name);
            UserValues.push_back(user ? std::string(name) + "=" + user : std::string(name));
        }
    }
    setenv(name, value, 1);
}

void TightenUmask()
{
    mode_t start = umask(0);
    UmaskAtStart.store(start);
    umask(start | OthersWrite);
    UmaskTightened.store((start & OthersWrite) != OthersWrite);
}

bool EndChildrenAtExit(std::chrono::milliseconds wait)
{
    // Owners that reaped an ended child wait here until the rest are gone too.
    std::lock_guard<std::mutex> lock(ExitChildrenLock);
    return EndExitChildren(wait);
}

bool EndChildrenBeforeExit(std::chrono::milliseconds wait)
{
    ExitingNow.store(true);
    int saved = errno;
    bool allGone = EndExitChildren(wait);
    errno = saved;
    return allGone;
}

int WaitForAnyProcess(Process* const* processes, size_t count, int timeoutMs)
{
    if (count == 0) return -1;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    std::vector<pollfd> fds(count);
    for (;;) {
        bool allHaveFds = true;
        for (size_t i = 0; i < count; ++i) {
            if (processes[i]->HasEnded()) return static_cast<int>(i);
            fds[i] = pollfd {processes[i]->Descriptor(), POLLIN, 0};
            allHaveFds = allHaveFds && fds[i].fd >= 0;
        }
        int left = Remaining(limited, deadline);
        if (left == 0) return -1;
        if (allHaveFds) {
            int rc = poll(fds.data(), fds.size(), left);
            if (rc == 0) return -1;
            if (rc < 0 && errno != EINTR) SleepMilliseconds(EndPoll);
        } else {
            SleepMilliseconds(EndPoll);
        }
    }
}

}  // namespace Platform
