#include "profiler/profile_clock.h"

#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tulo_profiler_internal {

std::atomic<ProfileClockForTest> testClock{nullptr};

namespace {

bool detectTicks() {
#if defined(__x86_64__)
  // Invariant TSC: constant rate in every power state, synchronised across
  // CPUs.
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
#elif defined(__aarch64__)
  // The generic timer's virtual counter runs at the fixed rate cntfrq_el0
  // says.
  uint64_t frequency;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
  return frequency != 0;
#else
  return false;
#endif
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A first rate, measured once per process over a short busy wait, for the
// first moments of a watcher, before its own baseline is long enough.
constexpr int64_t kCalibrationNanos = 200000;
// From this long a baseline on, a watcher uses its own measurement.
constexpr int64_t kOwnBaselineNanos = 10000000;

double calibratedNanosPerTick() {
  static double rate = 1.0;
  static std::once_flag once;
  std::call_once(once, [] {
    const int64_t t0 = readTicks();
    const int64_t n0 = steadyNanos();
    int64_t n1;
    do {
      n1 = steadyNanos();
    } while (n1 - n0 < kCalibrationNanos);
    const int64_t t1 = readTicks();
    if (t1 > t0) rate = static_cast<double>(n1 - n0) / static_cast<double>(t1 - t0);
  });
  return rate;
}

}  // namespace

const bool kTicksUsable = detectTicks();

TickConverter::TickConverter()
    : firstTicks(readTicks()),
      firstSteadyNanos(steadyNanos()),
      baseTicks(firstTicks),
      baseWallNanos(wallNanos()),
      nanosPerTick(kTicksUsable ? calibratedNanosPerTick() : 1.0) {}

void TickConverter::resample() {
  if (!kTicksUsable) return;
  const int64_t ticks = readTicks();
  const int64_t steady = steadyNanos();
  const int64_t wall = wallNanos();
  if (steady - firstSteadyNanos >= kOwnBaselineNanos && ticks > firstTicks) {
    nanosPerTick =
        static_cast<double>(steady - firstSteadyNanos) / static_cast<double>(ticks - firstTicks);
  }
  baseTicks = ticks;
  baseWallNanos = wall;
}

int64_t TickConverter::toMicroseconds(int64_t ticks) const {
  const int64_t wall =
      baseWallNanos + static_cast<int64_t>(static_cast<double>(ticks - baseTicks) * nanosPerTick);
  return wall / 1000;  // truncated, like profileNow
}

}  // namespace tulo_profiler_internal
