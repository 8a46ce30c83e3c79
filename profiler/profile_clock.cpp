#include "profiler/profile_clock.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tulo_profiler_internal {

std::atomic<ProfileClockForTest> testClock{nullptr};

namespace {

#if defined(__x86_64__)
// Invariant TSC: constant rate in every power state, synchronised across
// CPUs, as far as the CPU (or the hypervisor) says.
bool invariantTsc() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}

// The kernel's clock in place of the TSC: asked for, or no invariant TSC.
bool detectKernelClock() {
  const char* setting = std::getenv("TULO_PROFILER_CLOCK");
  return (setting != nullptr && std::strcmp(setting, "kernel") == 0) || !invariantTsc();
}
#endif

bool detectTicks() {
#if defined(__x86_64__)
  // The TSC or the kernel's clock: one of them always serves.
  return true;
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

// The steady clock is the kernel's monotonic clock, read as the kernel-clock
// counter reads it, so that with that counter both are one clock.
int64_t steadyNanos() { return kernelClockNanos(); }

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A first rate, measured once per process over a short busy wait, for the
// first moments of a watcher, before its own baseline is long enough. A
// millisecond keeps the rate within about 0.1 % where clock readings jitter by
// a microsecond (an emulator, a loaded machine).
constexpr int64_t kCalibrationNanos = 1000000;
// From this long a baseline on, a watcher uses its own measurement.
constexpr int64_t kOwnBaselineNanos = 10000000;

double calibratedNanosPerTick() {
  if (kTicksFromKernelClock) return 1.0;  // the counter is the steady clock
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

#if defined(__x86_64__)
const bool kTicksFromKernelClock = detectKernelClock();
#else
const bool kTicksFromKernelClock = false;
#endif
const bool kTicksUsable = detectTicks();

namespace {

// The counter and both clocks read as one sample. The clocks are read between
// two counter readings, and the closest pair of a few tries is kept (its
// counter value taken halfway), so that a thread switched out in the middle
// of a sample cannot shift the clocks against the counter.
struct Sample {
  int64_t ticks;
  int64_t steady;
  int64_t wall;
};

Sample takeSample(double nanosPerTick) {
  constexpr double kCloseNanos = 2000;
  constexpr int kTries = 16;
  Sample best{};
  int64_t bestGap = -1;
  for (int i = 0; i < kTries; ++i) {
    const int64_t t0 = readTicks();
    const int64_t steady = steadyNanos();
    const int64_t wall = wallNanos();
    const int64_t t1 = readTicks();
    const int64_t gap = t1 - t0;
    if (bestGap < 0 || gap < bestGap) {
      bestGap = gap;
      best = Sample{t0 + gap / 2, steady, wall};
    }
    if (static_cast<double>(gap) * nanosPerTick <= kCloseNanos) break;
  }
  return best;
}

}  // namespace

TickConverter::TickConverter() {
  nanosPerTick = kTicksUsable ? calibratedNanosPerTick() : 1.0;
  const Sample first = takeSample(nanosPerTick);
  firstTicks = first.ticks;
  firstSteadyNanos = first.steady;
  map.start(first.ticks, first.wall, first.steady, nanosPerTick);
}

void TickConverter::resample() {
  if (!kTicksUsable) return;
  const Sample now = takeSample(nanosPerTick);
  if (!kTicksFromKernelClock && now.steady - firstSteadyNanos >= kOwnBaselineNanos &&
      now.ticks > firstTicks) {
    nanosPerTick = static_cast<double>(now.steady - firstSteadyNanos) /
                   static_cast<double>(now.ticks - firstTicks);
  }
  map.follow(now.ticks, now.wall, now.steady, nanosPerTick);
}

}  // namespace tulo_profiler_internal
