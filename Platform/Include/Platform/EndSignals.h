#pragma once
// The signal state the program relies on, whatever its parent left behind (ignored signals
// and the signal mask survive exec), and the one thread that takes the end signals.
//
// SIGTERM and SIGINT are taken on one thread only. SetStartSignalState blocks them on the
// main thread before any other thread exists, so every thread started later, ours and the
// libraries' alike, inherits the block; StartEndSignalThread starts the one thread that takes
// them, in a wait (ppoll) that unblocks them for its own length only. Their handler only passes
// the signal on to that thread, which runs the program's action outside of signal context.
// While that thread waits, /proc shows a thread that does not block them.
//
// The block is this program's alone: every process it starts, by its own code or inside a library
// (a bus that the desktop libraries start, say), starts with no signal blocked. A fork clears the
// mask in the child and gives it the end signals' default action where this program handles them;
// posix_spawn and posix_spawnp give the child an empty mask unless the caller set one.

#include <sys/types.h>

namespace Platform {

// Main thread, first thing, before any thread is started: SIGCHLD back to its default (an
// ignored SIGCHLD makes every child reap itself, and waitpid then fails with ECHILD), SIGPIPE
// ignored (a write to a pipe whose reader is gone fails with EPIPE instead of ending the
// program), a signal mask of SIGTERM and SIGINT alone, and the clean start of forked children.
void SetStartSignalState();

// SIGTERM and SIGINT with their default action and unblocked on the calling thread: for a
// program that takes them the default way, and for a child forked from this program before it
// runs code of its own. Async-signal-safe.
void ResetEndSignals();

// In a child forked from this program that runs code of its own and starts no program: the child
// is killed once the thread that forked it ends, which the program's end does however it comes.
// parent is the program's process id, read before the fork. False when the program has gone
// already; the child should end at once. Async-signal-safe.
bool EndWithParent(pid_t parent);

// What the program does with an end signal. Runs on the end-signal thread, or in the signal
// handler when that thread could not be started, so it must be async-signal-safe; it normally
// ends the program.
using EndSignalAction = void (*)(int sig);

// Main thread, after SetStartSignalState: installs the handler of SIGTERM and of SIGINT (unless
// the parent had SIGINT ignored, as a shell does for a job in the background) and starts the
// thread that takes them and runs action. False with errno set when the thread cannot be
// started: the calling thread then takes the signals itself and action runs in the handler.
bool StartEndSignalThread(EndSignalAction action);

// Ends the process with status at once: every thread stops where it is. No at-exit work runs,
// also none that a runtime (ThreadSanitizer's wait before exit) adds while the other threads
// would go on with their work. Async-signal-safe.
[[noreturn]] void ExitAtOnce(int status);

// Ends the program by sig as an interrupted program ends: by the signal's default action, and
// where the kernel ignores that (for the first process of a PID namespace) with the status a
// shell shows for it, 128 + sig. Async-signal-safe.
[[noreturn]] void EndBySignal(int sig);

}  // namespace Platform
