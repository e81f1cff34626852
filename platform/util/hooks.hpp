#pragma once
// Sleeps, clocks and random jitter go through these process-wide hooks, so tests can record a
// pause instead of waiting for it. The defaults are real time and a real random source.
#include <functional>

namespace platform::hooks {

using SleepFn = std::function<void(double seconds)>;
using ClockFn = std::function<double()>;   // seconds
using RandomFn = std::function<double()>;  // uniform in [0, 1)

// Pauses the calling thread through the current sleep hook.
void sleep(double seconds);
// Wall-clock time in seconds since the epoch, through the current clock hook.
double time();
// Seconds on a monotonic clock, through the current monotonic hook.
double monotonic();
// A uniform random number in [0, 1), through the current random hook.
double random_uniform();

// Each setter installs a hook (an empty function restores the default) and returns the old one.
SleepFn set_sleep(SleepFn fn);
ClockFn set_time(ClockFn fn);
ClockFn set_monotonic(ClockFn fn);
RandomFn set_random(RandomFn fn);

// The real sleep, for code that must wait for real time whatever hook is installed.
void real_sleep(double seconds);

}  // namespace platform::hooks
