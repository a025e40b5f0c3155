#pragma once

// Waiting for an event rather than for a fixed time: a loaded machine may take many times
// longer than a quiet one, so the bounds are generous; they only keep a broken test from
// hanging. Any thread.

#include <chrono>
#include <string>
#include <thread>

namespace TestWait {

// The bound for events that take well under a second on a quiet machine.
constexpr int GenerousMs = 60000;

// Polls ready every pollMs until it holds or timeoutMs have passed; true when it held. A
// ready that costs much (a scan of every process) wants a longer pollMs.
template <class Ready>
bool Until(Ready&& ready, int timeoutMs = GenerousMs, int pollMs = 2)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// Queues a marker task behind everything the task pool holds and waits until the worker has
// run it, so that every task queued before has ended; then pumps the finished tasks. The pool
// runs its tasks in queue order on one worker. False when the marker did not run in time.
// UI thread only.
bool DrainTaskPool(int timeoutMs = GenerousMs);

// True while the process runs (a zombie counts as ended).
bool ProcessRuns(int pid);

// Waits until the process runs the program name (its /proc/<pid>/comm, cut to 15 bytes as
// the kernel keeps it). A child just started may not have reached its exec yet, and the
// kernel names it only after the exec has closed the descriptors marked close-on-exec: from
// then on what /proc shows of its descriptors is the program's own. False when that did not
// happen in time.
bool ForExec(int pid, const std::string& name, int timeoutMs = GenerousMs);

}  // namespace TestWait
