#pragma once
// The timers of the back ends that run their own loop: repeating, kept per
// window and id, and fired in the order they were set. UI thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Ui.h"

namespace Ui {

class TimerList {
public:
    using Clock = std::chrono::steady_clock;

    // A second Set with the same owner and id restarts that timer.
    void Set(Window& owner, WindowEvents& events, int id, unsigned milliseconds);
    void Kill(const Window& owner, int id);
    void KillAll(const Window& owner);
    std::vector<int> Ids(const Window& owner) const;
    // When the first timer is due; nullopt without timers.
    std::optional<Clock::time_point> NextDue() const;

    // Fires each timer that is due now once and sets it due a period from now;
    // false when none was due.
    bool FireDue();
    // Fires every timer once, due or not; returns how many fired.
    int FireAll();

private:
    struct Timer {
        Window* Owner;
        WindowEvents* Events;
        int Id;
        std::chrono::milliseconds Period;
        Clock::time_point Due;
        uint64_t Order;
    };
    int Fire(std::vector<Timer> timers);

    std::vector<Timer> timers_;
    uint64_t order_ = 0;
};

}  // namespace Ui
