#pragma once

#include <condition_variable>
#include <mutex>

// An automatically resetting event, initially not signalled: one Set releases one waiter, or the
// next thread that starts to wait. Any thread.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    // Waits without limit; true once the event was signalled (and reset again for the others).
    bool Wait();

private:
    std::mutex Lock;
    std::condition_variable Signal;
    bool Signalled = false;
};
