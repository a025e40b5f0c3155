#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Base/Timer.h"
#include "Platform/Clock.h"

TEST(TimerTest, RawCounterBeforeInitThenElapsedTime)
{
    // Before InitTimer the factor is 1: the readings are the raw counter.
    EXPECT_EQ(TimerStart, 0);
    int64_t before = Platform::MonotonicTicks();
    int64_t raw = GetSeconds();
    int64_t after = Platform::MonotonicTicks();
    EXPECT_GE(raw, before);
    EXPECT_LE(raw, after);

    InitTimer();
    EXPECT_DOUBLE_EQ(SecondsPerTick, 1e-9);
    EXPECT_DOUBLE_EQ(MillisecondsPerTick, 1e-6);
    EXPECT_NE(TimerStart, 0);
    double start = GetMilliseconds();
    EXPECT_GE(start, 0.0);
    EXPECT_LT(start, 1000.0);
    // A known time passes: the reading must grow by at least that much.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double later = GetMilliseconds();
    EXPECT_GE(later - start, 29.0);
    EXPECT_NE(later - static_cast<int64_t>(later), 0.0);  // fractions are kept
    // Read between two millisecond readings, so that a second that turns in between still agrees.
    double firstMs = GetMilliseconds();
    int64_t seconds = GetSeconds();
    double lastMs = GetMilliseconds();
    EXPECT_GE(seconds, static_cast<int64_t>(firstMs / 1000.0));
    EXPECT_LE(seconds, static_cast<int64_t>(lastMs / 1000.0));
}
