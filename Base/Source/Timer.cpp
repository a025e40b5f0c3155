/*
 * Converts monotonic counter ticks into seconds and milliseconds measured from InitTimer.
 */
#include "Base/Timer.h"

#include "Base/Log.h"
#include "Platform/Clock.h"

int64_t TimerStart = 0;
// These stay 1.0 if InitTimer fails, and times are then raw ticks.
double SecondsPerTick = 1.0;
double MillisecondsPerTick = 1.0;

void InitTimer()
{
    int64_t frequency = 0;
    if (!Platform::MonotonicFrequency(frequency) || frequency <= 0) {
        Log("Failed to init performance counter\n");
        return;
    }
    // Example: a 1,000,000,000 Hz counter gives 1e-9 seconds and 1e-6 milliseconds per tick.
    SecondsPerTick = 1.0 / static_cast<double>(frequency);
    MillisecondsPerTick = 1000.0 / static_cast<double>(frequency);
    TimerStart = Platform::MonotonicTicks();
}

int64_t GetSeconds()
{
    uint64_t ticks = static_cast<uint64_t>(Platform::MonotonicTicks() - TimerStart);
    // The cast truncates, so 1.9 seconds reads as 1.
    return static_cast<int64_t>(static_cast<double>(ticks) * SecondsPerTick);
}

double GetMilliseconds()
{
    uint64_t ticks = static_cast<uint64_t>(Platform::MonotonicTicks() - TimerStart);
    return static_cast<double>(ticks) * MillisecondsPerTick;
}
