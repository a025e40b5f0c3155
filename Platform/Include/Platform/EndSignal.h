#pragma once

// The end signal (SIGTERM) handled out of signal context: the handler only wakes a thread of
// its own, which then calls the program's function, free to lock, end children and wait for
// them before the program goes. Main thread, once, early.

namespace Platform {

// Called on the watching thread with the signal's number; it is expected to end the process.
using EndSignalHandler = void (*)(int signal);

// Starts the watching thread, then installs the signal handler. False (errno set) when either
// could not be set up; the signal then keeps its former action.
bool WatchEndSignal(EndSignalHandler handler);

}  // namespace Platform
