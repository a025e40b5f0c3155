#pragma once

// The monotonic high-resolution counter (CLOCK_MONOTONIC). Any thread.

#include <chrono>
#include <cstdint>

namespace Platform {

// Ticks per second of MonotonicTicks; false when the system has no monotonic clock.
bool MonotonicFrequency(int64_t& ticksPerSecond);

// The counter now, in nanoseconds since an arbitrary start.
int64_t MonotonicTicks();

// Sleeps the calling thread for ms milliseconds; a signal does not cut it short.
void SleepMilliseconds(uint32_t ms);
inline void SleepMilliseconds(std::chrono::milliseconds time)
{
    SleepMilliseconds(static_cast<uint32_t>(time.count()));
}

}  // namespace Platform
