// The mapping of the CPU counter's ticks to wall-clock nanoseconds.
//
// Threads stamp their events with counter ticks; the watcher's worker turns
// them into wall-clock time, pass after pass, following the wall clock with a
// fresh reading of both clocks at each pass. An event stamped before a reading
// may be converted after it (its thread published it after the worker took
// that thread's channel for the pass, or it is the start of a long scope),
// while an event stamped a little later on another thread was converted
// before. So that the two still come out in the order they were stamped, the
// mapping is a function of the ticks alone: a chain of line segments, each
// starting at a reading, where the one before it ends. A reading that finds the
// mapping off the wall clock does not move the mapping there at once: the new
// segment's slope takes the difference in over the next few passes. Only a
// step of the wall clock itself (someone set it) is followed at once.
//
// Private to the profiler library; header only, so that its tests can drive
// it with scripted readings.
#pragma once

#include <stdint.h>

namespace tulo_profiler_internal {

class TickMap {
 public:
  // Readings kept: a stamp older than the oldest of them converts on the
  // measured rate from there.
  static constexpr int kSegments = 64;
  // A difference from the wall clock larger than this is a step of the wall
  // clock, followed at once; anything less is taken in gradually.
  static constexpr int64_t kStepNanos = 1000000;
  // The shortest time over which a difference is taken in.
  static constexpr int64_t kSlewNanos = 10000000;

  // The mapping starts at a reading: `ticks` is `wallNanos`, at the counter's
  // rate `nanosPerTick`.
  void start(int64_t ticks, int64_t wallNanos, double nanosPerTick) {
    rateQ32 = toQ32(nanosPerTick);
    newest = 0;
    count = 1;
    segments[0] = Segment{ticks, wallNanos, rateQ32};
  }

  // A fresh reading of both clocks, with the counter's rate as measured now.
  void follow(int64_t ticks, int64_t wallNanos, double nanosPerTick) {
    rateQ32 = toQ32(nanosPerTick);
    const Segment& last = segments[newest];
    if (ticks <= last.startTicks) return;  // the counter has not moved on
    const int64_t mapped = last.at(ticks);
    const int64_t off = wallNanos - mapped;
    Segment next{ticks, mapped, rateQ32};
    if (off > kStepNanos || off < -kStepNanos) {
      next.startNanos = wallNanos;
    } else {
      // Take `off` in over `horizon`: at least kSlewNanos, and twice the
      // time since the last reading, so that a correction does not overshoot
      // when the next reading comes as late as this one did.
      const int64_t since = static_cast<int64_t>(static_cast<__int128>(ticks - last.startTicks) *
                                                 rateQ32 / (int64_t{1} << 32));
      const int64_t horizon = since * 2 > kSlewNanos ? since * 2 : kSlewNanos;
      next.nanosPerTickQ32 =
          static_cast<int64_t>(static_cast<__int128>(rateQ32) * (horizon + off) / horizon);
    }
    newest = (newest + 1) % kSegments;
    if (count < kSegments) ++count;
    segments[newest] = next;
  }

  int64_t toNanoseconds(int64_t ticks) const {
    int index = newest;
    for (int i = 0; i < count; ++i) {
      const Segment& segment = segments[index];
      if (ticks >= segment.startTicks) return segment.at(ticks);
      index = index == 0 ? kSegments - 1 : index - 1;
    }
    // Before the oldest reading kept: back from it at the measured rate.
    const Segment& oldest = segments[(newest + kSegments - (count - 1)) % kSegments];
    return Segment{oldest.startTicks, oldest.startNanos, rateQ32}.at(ticks);
  }

 private:
  struct Segment {
    int64_t startTicks;
    int64_t startNanos;
    int64_t nanosPerTickQ32;  // 32.32 fixed point
    int64_t at(int64_t ticks) const {
      const __int128 scaled = static_cast<__int128>(ticks - startTicks) * nanosPerTickQ32;
      return startNanos + static_cast<int64_t>(scaled / (static_cast<int64_t>(1) << 32));
    }
  };

  static int64_t toQ32(double nanosPerTick) {
    return static_cast<int64_t>(nanosPerTick * 4294967296.0 + 0.5);
  }

  Segment segments[kSegments] = {};
  int newest = 0;
  int count = 1;
  int64_t rateQ32 = int64_t{1} << 32;
};

}  // namespace tulo_profiler_internal
