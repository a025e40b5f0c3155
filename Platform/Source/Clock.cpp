#include "Platform/Clock.h"

#include <ctime>

namespace Platform {

bool MonotonicFrequency(int64_t& ticksPerSecond)
{
    timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0)
        return false;
    ticksPerSecond = 1000000000;
    return true;
}

int64_t MonotonicTicks()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace Platform
