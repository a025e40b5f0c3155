#pragma once

// A forked child of the test that runs a set-up step in its own process and then waits to
// be killed; the test goes on once the step has run. Fork only while the test runs no other
// thread. Test thread only.

#include <functional>

#include <sys/types.h>

class PausedChild {
public:
    explicit PausedChild(const std::function<bool()>& setUp);
    // Kills and reaps the child if that has not happened.
    ~PausedChild();
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;

    // Ends the child with SIGKILL and reaps it.
    void Kill();

    pid_t Pid = -1;
    // The set-up step's result; false also when the child could not be started.
    bool SetUpDone = false;
};
