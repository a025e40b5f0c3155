/*
 * Reads the monotonic clock as nanosecond ticks and sleeps for a number of milliseconds, resuming
 * after interrupts.
 */
#include "Platform/Clock.h"

#include <cerrno>
#include <ctime>

namespace Platform {

bool MonotonicFrequency(int64_t& ticksPerSecond)
{
    timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
    // Ticks are nanoseconds, so the frequency is fixed; clock_getres only confirms the clock
    // exists.
    ticksPerSecond = 1000000000;
    return true;
}

int64_t MonotonicTicks()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepMilliseconds(uint32_t ms)
{
    timespec remaining = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the unslept time in remaining, so a signal shortens nothing.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

}  // namespace Platform
