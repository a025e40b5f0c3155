#include "Platform/EndSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

}  // namespace

void SetStartSignalState()
{
    SetAction(SIGCHLD, SIG_DFL);
    SetAction(SIGPIPE, SIG_IGN);
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void ResetEndSignals()
{
    SetAction(SIGTERM, SIG_DFL);
    SetAction(SIGINT, SIG_DFL);
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
