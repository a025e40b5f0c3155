/*
 * Keeps repeating timers for several windows in one vector and calls each owner's OnTimer from a
 * loop that polls it: NextDue tells how long to wait, and FireDue fires what is due and
 * reschedules it. Every Set stamps a new, ever-increasing Order. That Order both sorts the firing
 * and tells a restarted timer apart from a copy taken before the restart.
 */
#include "UiTimers.h"

#include <algorithm>

namespace Ui {

void TimerList::Set(Window& owner, WindowEvents& events, int id, unsigned milliseconds)
{
    Kill(owner, id);
    auto period = std::chrono::milliseconds(milliseconds);
    // Killing first keeps each owner and id listed once and moves a restarted timer to the end of
    // the firing order.
    timers_.push_back({&owner, &events, id, period, Clock::now() + period, order_++});
}

void TimerList::Kill(const Window& owner, int id)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == &owner && t.Id == id; });
}

void TimerList::KillAll(const Window& owner)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.Owner == &owner; });
}

std::vector<int> TimerList::Ids(const Window& owner) const
{
    std::vector<int> ids;
    for (const Timer& t : timers_)
        if (t.Owner == &owner) ids.push_back(t.Id);
    return ids;
}

std::optional<TimerList::Clock::time_point> TimerList::NextDue() const
{
    std::optional<Clock::time_point> next;
    for (const Timer& t : timers_)
        if (!next || t.Due < *next) next = t.Due;
    return next;
}

bool TimerList::FireDue()
{
    auto now = Clock::now();
    std::vector<Timer> due;
    for (Timer& t : timers_) {
        if (t.Due <= now) {
            due.push_back(t);
            // Rescheduled from now, not from the old due time, so a timer that is several periods
            // late fires once.
            t.Due = now + t.Period;
        }
    }
    Fire(due);
    return !due.empty();
}

int TimerList::FireAll()
{
    return Fire(timers_);
}

// Works on a copy, because handlers may Set or Kill timers and change timers_ while this loops.
int TimerList::Fire(std::vector<Timer> timers)
{
    std::sort(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) { return a.Order < b.Order; });
    int fired = 0;
    for (const Timer& t : timers) {
        // After a quit request the remaining timers are neither called nor counted.
        if (QuitRequested()) break;
        // A handler may have killed a later timer or ended its window.
        auto it = std::find_if(timers_.begin(), timers_.end(),
            [&](const Timer& x) { return x.Owner == t.Owner && x.Id == t.Id && x.Order == t.Order; });
        if (it == timers_.end()) continue;
        t.Events->OnTimer(*t.Owner, t.Id);
        ++fired;
    }
    return fired;
}

}  // namespace Ui
