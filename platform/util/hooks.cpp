/*
 * Keeps one replaceable function each for sleeping, wall time, monotonic time and randomness, and
 * falls back to the real source while a slot is empty. Callers go through current(), setters
 * through replace(), and both take the same mutex. The mutex guards only the slots, not the
 * running of a hook.
 */
#include "platform/util/hooks.hpp"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace platform::hooks {
namespace {

struct Hooks {
  std::mutex mu;
  SleepFn sleep;
  ClockFn time;
  ClockFn monotonic;
  RandomFn random;
};

Hooks& hooks() {
  static Hooks* h = new Hooks;  // never destroyed: threads may still sleep during exit
  return *h;
}

// Returns a copy, so the hook runs after the lock is released: it may block or call a setter
// without a deadlock. A thread that already holds a copy can still call the old hook after
// replace() has returned.
template <typename Fn>
Fn current(Fn Hooks::*member) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.*member;
}

template <typename Fn>
Fn replace(Fn Hooks::*member, Fn fn) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  Fn old = std::move(h.*member);
  h.*member = std::move(fn);
  return old;
}

double real_random() {
  // One engine per thread needs no lock, since an engine must not be used by two threads at once.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void sleep(double seconds) {
  if (auto fn = current(&Hooks::sleep)) {
    fn(seconds);
  } else {
    real_sleep(seconds);
  }
}

double time() {
  if (auto fn = current(&Hooks::time)) return fn();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  if (auto fn = current(&Hooks::monotonic)) return fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double random_uniform() {
  if (auto fn = current(&Hooks::random)) return fn();
  return real_random();
}

SleepFn set_sleep(SleepFn fn) { return replace(&Hooks::sleep, std::move(fn)); }
ClockFn set_time(ClockFn fn) { return replace(&Hooks::time, std::move(fn)); }
ClockFn set_monotonic(ClockFn fn) { return replace(&Hooks::monotonic, std::move(fn)); }
RandomFn set_random(RandomFn fn) { return replace(&Hooks::random, std::move(fn)); }

}  // namespace platform::hooks
