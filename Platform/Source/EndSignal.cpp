#include "Platform/EndSignal.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

// Written by the signal handler, read by the watching thread; never closed, as the thread
// waits on it for the whole run.
int WakeWrite = -1;
pid_t Watcher = 0;

void OnEndSignal(int sig)
{
    int saved = errno;
    // A forked child (a script evaluation, say) keeps the handler but not the thread: it ends
    // as the signal's default does.
    if (getpid() != Watcher) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t written = write(WakeWrite, &byte, 1);
    (void)written;  // a full pipe has a wake-up pending already
    errno = saved;
}

}  // namespace

bool WatchEndSignal(EndSignalHandler handler)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    WakeWrite = ends[1];
    Watcher = getpid();
    int wakeRead = ends[0];
    try {
        std::thread([handler, wakeRead] {
            unsigned char byte = 0;
            for (;;) {
                ssize_t n = read(wakeRead, &byte, 1);
                if (n == 1) handler(byte);
                if (n == 0 || (n < 0 && errno != EINTR)) return;
            }
        }).detach();
    } catch (const std::system_error& error) {
        close(wakeRead);
        close(WakeWrite);
        WakeWrite = -1;
        errno = error.code().value();
        return false;
    }
    struct sigaction action { };
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace Platform
