#include "Platform/EndSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

// The end-signal thread does little and needs little stack.
constexpr size_t EndSignalStackSize = 64 * 1024;

// The handler's way to the end-signal thread: the signal's number as one byte.
int SignalWrite = -1;
int SignalRead = -1;
std::atomic<EndSignalAction> Action {nullptr};
// Without the thread the handler runs the action itself.
std::atomic<bool> ActionInHandler {false};
static_assert(std::atomic<EndSignalAction>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

sigset_t EndSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void SetAction(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (handler != SIG_DFL && handler != SIG_IGN) {
        action.sa_mask = EndSignalSet();
        action.sa_flags = SA_RESTART;
    }
    sigaction(sig, &action, nullptr);
}

void OnEndSignal(int sig)
{
    int saved = errno;
    if (ActionInHandler.load()) {
        if (EndSignalAction action = Action.load()) action(sig);
    } else {
        char byte = static_cast<char>(sig);
        // A full pipe holds an end signal already.
        ssize_t written = write(SignalWrite, &byte, 1);
        (void)written;
    }
    errno = saved;
}

void* EndSignalThread(void*)
{
    // The signals stay blocked on this thread too, but for the wait itself: one that comes
    // meanwhile waits in the kernel and interrupts the next wait. A handler therefore only
    // ever interrupts the wait, which returns for it at once, also under a runtime that holds
    // a handler back until the call it interrupted returns (ThreadSanitizer's).
    sigset_t waiting;
    pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    for (;;) {
        pollfd ready {SignalRead, POLLIN, 0};
        int rc = ppoll(&ready, 1, nullptr, &waiting);
        if (rc < 0 && errno == EINTR) continue;
        // The pipe cannot fail while the program runs; a thread without it has nothing to take.
        if (rc < 0) return nullptr;
        char byte = 0;
        ssize_t n = read(SignalRead, &byte, 1);
        if (n == 0) return nullptr;
        if (n < 0) continue;
        if (EndSignalAction action = Action.load()) action(static_cast<unsigned char>(byte));
    }
}

// A forked child starts with no signal blocked, whichever thread forked it, and takes the end
// signals the default way: their handler would write to this program's pipe.
void ClearForkedChild()
{
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == OnEndSignal) SetAction(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

using SpawnCall = int (*)(
    pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const*, char* const*);
using ExecCall = int (*)(const char*, char* const*, char* const*);
using ExecNoEnvironmentCall = int (*)(const char*, char* const*);

// The C library's calls behind ours, looked up before main: a child between fork and exec must
// not take the loader's lock, which another thread of the parent may have held.
template <class Call>
struct RealCall {
    const char* Name;
    std::atomic<Call> Address {nullptr};
    Call Get()
    {
        Call address = Address.load(std::memory_order_relaxed);
        if (!address) {
            address = reinterpret_cast<Call>(dlsym(RTLD_NEXT, Name));
            Address.store(address, std::memory_order_relaxed);
        }
        return address;
    }
};
RealCall<SpawnCall> RealSpawn {"posix_spawn"};
RealCall<SpawnCall> RealSpawnSearching {"posix_spawnp"};
RealCall<ExecCall> RealExecve {"execve"};
RealCall<ExecCall> RealExecvpe {"execvpe"};
RealCall<ExecNoEnvironmentCall> RealExecv {"execv"};
RealCall<ExecNoEnvironmentCall> RealExecvp {"execvp"};
[[maybe_unused]] const bool RealCallsKnown = RealSpawn.Get() && RealSpawnSearching.Get() && RealExecve.Get() &&
    RealExecvpe.Get() && RealExecv.Get() && RealExecvp.Get();

// posix_spawn keeps the calling thread's mask unless the attributes set one: the child gets none.
int SpawnWithoutMask(SpawnCall real, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const* argv, char* const* envp)
{
    if (!real) return ENOSYS;
    short flags = 0;
    if (attributes && posix_spawnattr_getflags(attributes, &flags) == 0 && (flags & POSIX_SPAWN_SETSIGMASK))
        return real(pid, path, actions, attributes, argv, envp);
    posix_spawnattr_t own;
    if (attributes)
        own = *attributes;
    else if (int rc = posix_spawnattr_init(&own); rc != 0)
        return rc;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&own, &none);
    posix_spawnattr_setflags(&own, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
    return real(pid, path, actions, &own, argv, envp);
}

// A library that forks may set the child's mask again before exec (libdbus gives it the mask of
// the thread that forked): the program starts with none all the same.
template <class Call, class... Arguments>
int ExecWithoutMask(RealCall<Call>& call, Arguments... arguments)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    Call real = call.Get();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(arguments...);
}

}  // namespace

void SetStartSignalState()
{
    SetAction(SIGCHLD, SIG_DFL);
    SetAction(SIGPIPE, SIG_IGN);
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    static std::atomic<bool> registered {false};
    if (!registered.exchange(true)) pthread_atfork(nullptr, nullptr, ClearForkedChild);
}

void ResetEndSignals()
{
    SetAction(SIGTERM, SIG_DFL);
    SetAction(SIGINT, SIG_DFL);
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool EndWithParent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // The program may have gone before the request: the child then belongs to another parent.
    return getppid() == parent;
}

bool StartEndSignalThread(EndSignalAction action)
{
    Action = action;
    // A shell runs a job in the background with SIGINT ignored, so that an interrupt at the
    // terminal does not reach it: that stays so.
    struct sigaction interrupt = {};
    bool interruptIgnored = sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN;

    int error = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        SignalRead = fds[0];
        SignalWrite = fds[1];
        fcntl(SignalRead, F_SETFL, O_NONBLOCK);
        fcntl(SignalWrite, F_SETFL, O_NONBLOCK);
    } else {
        error = errno;
    }
    pthread_attr_t attributes;
    pthread_t thread;
    if (error == 0) error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, EndSignalStackSize);
        if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // The handlers are in place before the thread unblocks the signals: one that came
        // meanwhile waits for it.
        if (error == 0) {
            SetAction(SIGTERM, OnEndSignal);
            if (!interruptIgnored) SetAction(SIGINT, OnEndSignal);
            error = pthread_create(&thread, &attributes, EndSignalThread, nullptr);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error == 0) return true;

    // No thread: this one takes the signals.
    ActionInHandler = true;
    if (SignalRead >= 0) {
        close(SignalRead);
        close(SignalWrite);
        SignalRead = SignalWrite = -1;
    }
    SetAction(SIGTERM, OnEndSignal);
    if (!interruptIgnored) SetAction(SIGINT, OnEndSignal);
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = error;
    return false;
}

void EndBySignal(int sig)
{
    SetAction(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Still here: the kernel does not let the first process of a PID namespace be ended by a
    // signal it takes the default way.
    ExitAtOnce(128 + sig);
}

void ExitAtOnce(int status)
{
    syscall(SYS_exit_group, status);
    _exit(status);
}

}  // namespace Platform

// These stand in for the C library's calls, for the libraries' calls too (the executable exports
// them), and pass on to them: every program this process starts starts with no signal blocked.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    return Platform::SpawnWithoutMask(Platform::RealSpawn.Get(), pid, path, actions, attributes, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    return Platform::SpawnWithoutMask(Platform::RealSpawnSearching.Get(), pid, file, actions, attributes, argv, envp);
}

extern "C" int execve(const char* path, char* const argv[], char* const envp[])
{
    return Platform::ExecWithoutMask(Platform::RealExecve, path, argv, envp);
}

extern "C" int execvpe(const char* file, char* const argv[], char* const envp[])
{
    return Platform::ExecWithoutMask(Platform::RealExecvpe, file, argv, envp);
}

extern "C" int execv(const char* path, char* const argv[])
{
    return Platform::ExecWithoutMask(Platform::RealExecv, path, argv);
}

extern "C" int execvp(const char* file, char* const argv[])
{
    return Platform::ExecWithoutMask(Platform::RealExecvp, file, argv);
}
