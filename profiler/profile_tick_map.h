// The mapping of the CPU counter's ticks to wall-clock nanoseconds.
//
// Threads stamp their events with counter ticks; the watcher's worker turns
// them into wall-clock time, pass after pass, with a reading of both clocks
// taken at each pass after the events of the pass were published, so that
// every event it converts was stamped before the latest reading. The mapping
// runs through the readings, straight from one to the next: it is a function
// of the ticks alone, the same whichever pass converts a stamp (an event
// published late, the start of a long scope), and it rises with the ticks, so
// that events stamped on two threads come out in the order they were stamped.
// Beyond the latest reading (which no event should need) and before the
// oldest one kept, it runs at the counter's measured rate. A step of the wall
// clock (someone set it: the wall clock moved more than kStepNanos against the
// steady clock since the last reading, or is not later than then) starts the
// mapping afresh there.
//
// One thread at a time, conversions included (they move a lookup hint): the
// watcher's converter is used under the watcher's lock.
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
  // A wall clock that moved this far against the steady clock between two
  // readings was set.
  static constexpr int64_t kStepNanos = 1000000;

  // The mapping starts at a reading: `ticks` is `wallNanos` (and
  // `steadyNanos` on the steady clock), at the counter's rate `nanosPerTick`.
  void start(int64_t ticks, int64_t wallNanos, int64_t steadyNanos, double nanosPerTick) {
    rateQ32 = toQ32(nanosPerTick);
    wallOverSteady = wallNanos - steadyNanos;
    newest = 0;
    hint = 0;
    count = 1;
    segments[0] = Segment{ticks, wallNanos, rateQ32};
  }

  // A fresh reading of the clocks, with the counter's rate as measured now.
  void follow(int64_t ticks, int64_t wallNanos, int64_t steadyNanos, double nanosPerTick) {
    rateQ32 = toQ32(nanosPerTick);
    Segment& last = segments[newest];
    if (ticks <= last.startTicks) return;  // the counter has not moved on
    const int64_t moved = wallNanos - steadyNanos - wallOverSteady;
    wallOverSteady = wallNanos - steadyNanos;
    const bool step = moved > kStepNanos || moved < -kStepNanos || wallNanos <= last.startNanos;
    if (!step) {
      // From the last reading straight to this one, rounded down so that it
      // ends no later than this reading starts.
      last.nanosPerTickQ32 = static_cast<int64_t>(
          (static_cast<__int128>(wallNanos - last.startNanos) << 32) / (ticks - last.startTicks));
    }
    newest = (newest + 1) % kSegments;
    if (count < kSegments) ++count;
    segments[newest] = Segment{ticks, wallNanos, rateQ32};
  }

  int64_t toNanoseconds(int64_t ticks) const {
    // The segments start at rising ticks, oldest to newest: a stamp belongs
    // to the newest that starts no later. A channel's events come in the
    // order they were stamped, so the segment of the stamp before is tried
    // first: a worker that has fallen behind converts stamps many readings
    // old without walking back from the newest each time.
    if (ticks >= segments[hint].startTicks &&
        (hint == newest || ticks < segments[(hint + 1) % kSegments].startTicks)) {
      return segments[hint].at(ticks);
    }
    int index = newest;
    for (int i = 0; i < count; ++i) {
      const Segment& segment = segments[index];
      if (ticks >= segment.startTicks) {
        hint = index;
        return segment.at(ticks);
      }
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
  mutable int hint = 0;  // the segment of the last stamp converted
  int newest = 0;
  int count = 1;
  int64_t rateQ32 = int64_t{1} << 32;
  int64_t wallOverSteady = 0;  // at the last reading
};

}  // namespace tulo_profiler_internal
