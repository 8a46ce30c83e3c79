// The profiler's clocks, as the library's own hot paths read them.
//
// A profiled thread stamps its events with a counter; the watcher's worker
// turns the ticks into wall-clock microseconds with a pair of readings of both
// clocks taken at each of its passes. On arm64 the counter is the generic
// timer's virtual count. On x86 it is the TSC when the CPU reports it
// invariant, and the kernel's monotonic clock in nanoseconds when it does not
// or when TULO_PROFILER_CLOCK is "kernel" (for a machine whose TSC is not to
// be trusted: one that jumps against the kernel's clocks or differs between
// CPUs would put two threads' events out of order). A CPU counter takes a few
// nanoseconds to read, the kernel's clock a few tens. With the test clock set,
// or without a usable counter, events carry wall-clock microseconds directly.
//
// Private to the profiler library.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "profiler/profile_data.h"
#include "profiler/profile_tick_map.h"

namespace tulo_profiler_internal {

// Set by forTest_setProfileClock; null in normal use.
extern std::atomic<ProfileClockForTest> testClock;
// True when the counter below runs at a constant rate, the same on every CPU.
extern const bool kTicksUsable;
// True when the counter is the kernel's monotonic clock (x86 only).
extern const bool kTicksFromKernelClock;

inline int64_t kernelClockNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// profileNow() in microseconds since the epoch, without the exported call.
inline int64_t nowMicroseconds() {
  if (ProfileClockForTest clock = testClock.load(std::memory_order_relaxed)) {
    return clock().time_since_epoch().count();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t readTicks() {
#if defined(__x86_64__)
  if (kTicksFromKernelClock) return kernelClockNanos();
  return static_cast<int64_t>(__builtin_ia32_rdtsc());
#elif defined(__aarch64__)
  uint64_t ticks;
  asm volatile("mrs %0, cntvct_el0" : "=r"(ticks));
  return static_cast<int64_t>(ticks);
#else
  return 0;
#endif
}

// The time of an event: counter ticks, or microseconds.
struct EventStamp {
  int64_t value;
  bool ticks;
};

// Whether the process's stamps are counter ticks (else microseconds): the
// unit of every stamp taken now, a profileStamp included.
inline bool stampsAreTicks() {
  return kTicksUsable && testClock.load(std::memory_order_relaxed) == nullptr;
}

inline EventStamp eventStamp() {
  if (stampsAreTicks()) return EventStamp{readTicks(), true};
  return EventStamp{nowMicroseconds(), false};
}

// Turns counter ticks into wall-clock microseconds. Each watcher keeps one,
// on its worker, which converts every event it processes, and takes a fresh
// reading of both clocks at each of its passes.
class TickConverter {
 public:
  TickConverter();
  // Takes a fresh reading of both clocks (see TickMap for how the mapping
  // follows it).
  void resample();
  int64_t toMicroseconds(int64_t ticks) const {
    return toNanoseconds(ticks) / 1000;  // truncated, like profileNow
  }
  // The same instant to the nanosecond (toMicroseconds is this, truncated).
  int64_t toNanoseconds(int64_t ticks) const { return map.toNanoseconds(ticks); }

 private:
  TickMap map;
  // The counter's rate, from the first reading on, once long enough.
  double nanosPerTick;
  int64_t firstTicks;
  int64_t firstSteadyNanos;
};

}  // namespace tulo_profiler_internal
