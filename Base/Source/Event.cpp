/*
 * Implements an auto-reset event: Set wakes one waiter, and Wait blocks until signalled, then
 * clears the flag.
 */
#include "Base/Event.h"

void Event::Set()
{
    {
        std::lock_guard<std::mutex> guard(Lock);
        Signalled = true;
    }
    Signal.notify_one();
}

bool Event::Wait()
{
    std::unique_lock<std::mutex> guard(Lock);
    Signal.wait(guard, [this] { return Signalled; });
    Signalled = false;
    return true;
}
