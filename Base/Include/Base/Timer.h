#pragma once
// Elapsed time on the monotonic high-resolution counter. InitTimer runs once at start-up
// on the UI thread; the readings may be taken from any thread afterwards.
#include <cstdint>

extern int64_t TimerStart;          // counter at InitTimer; 0 before
extern double SecondsPerTick;       // 1 / frequency; 1.0 before InitTimer
extern double MillisecondsPerTick;  // 1000 / frequency; 1.0 before InitTimer

void InitTimer();
// Whole seconds since InitTimer, cut toward zero.
int64_t GetSeconds();
// Milliseconds since InitTimer, with fractions.
double GetMilliseconds();
