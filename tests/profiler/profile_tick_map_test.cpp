// The counter-to-wall-clock mapping, driven by scripted clock readings.
#include "profiler/profile_tick_map.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/test_seed.h"

namespace tulo_profiler_internal {
namespace {

using tulo::test::freshSeed;

// A machine whose counter runs at 0.37 ns per tick; its steady and wall clocks
// run at the true rate, the wall clock shifted by `step` from `stepAt` on.
struct Machine {
  int64_t stepAt = -1;
  int64_t step = 0;
  static constexpr double kNanosPerTick = 0.37;
  static constexpr int64_t kTicks0 = 1000000000;
  static constexpr int64_t kSteady0 = 5000000000000;
  static constexpr int64_t kWall0 = 1700000000000000000;
  int64_t ticks(int64_t t) const { return kTicks0 + static_cast<int64_t>(t / kNanosPerTick); }
  int64_t steady(int64_t t) const { return kSteady0 + t; }
  int64_t wall(int64_t t) const { return kWall0 + t + (stepAt >= 0 && t >= stepAt ? step : 0); }
};

struct Case {
  const char* name;
  int64_t minPass, maxPass;  // ns between readings
  int64_t jitter;            // how far a reading's counter value may be off, ns
  int64_t stepAt, step;      // a wall-clock step (stepAt < 0: none)
  int64_t tolerance;         // against the true wall clock, ns
  int64_t calibrationPpm;    // how far off the first rate may be
};

// Events stamped on several threads are converted pass by pass; some are
// published late (converted a pass later than others stamped after them) and
// some carry a start from long before (a long scope). Every stamp must convert
// in the order of the ticks, whenever it is converted, and close to the wall
// clock.
TEST(TickMap, StampsConvertInTheirOrderAndFollowTheWallClock) {
  const Case cases[] = {
      {"passes 1 to 10 ms apart", 1000000, 10000000, 1000, -1, 0, 10000, 1000},
      {"passes 50 to 200 ms apart", 50000000, 200000000, 1000, -1, 0, 10000, 1000},
      {"readings off by up to 20 us", 1000000, 10000000, 20000, -1, 0, 60000, 1000},
      {"the first rate 3 % off", 50000000, 200000000, 1000, -1, 0, 10000, 30000},
      {"the wall clock set 1 s ahead", 1000000, 10000000, 1000, 2500000000, 1000000000, 10000,
       1000},
      {"the wall clock set 2 s back", 1000000, 10000000, 1000, 2500000000, -2000000000, 10000,
       1000},
  };
  const uint64_t seed = freshSeed();
  printf("seed %llu (TULO_TEST_SEED replays it)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.stepAt = c.stepAt;
    machine.step = c.step;
    auto uniform = [&random](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(random);
    };

    // A reading at true time `t`: the counter value, and the clocks read a
    // little before or after it, by up to the jitter.
    auto clockError = [&] { return uniform(-c.jitter, c.jitter); };
    TickMap map;
    int64_t t = 0;
    const int64_t firstTicks = machine.ticks(0);
    const int64_t firstSteady = machine.steady(0) + clockError();
    // The first rate comes from a short calibration, a little off.
    const double calibrated =
        Machine::kNanosPerTick * (1 + uniform(-c.calibrationPpm, c.calibrationPpm) * 1e-6);
    map.start(firstTicks, machine.wall(0) + clockError(), firstSteady, calibrated);

    struct Stamp {
      int64_t t;
      int64_t ticks;
      int64_t nanos;
    };
    std::vector<Stamp> converted;
    // Stamps waiting for the pass that converts them: [pass offset][].
    std::vector<std::vector<int64_t>> pending(3);
    const int64_t end = c.maxPass * 300;
    // The counter value of the first reading after the step.
    int64_t stepTicks = -1;
    while (t < end) {
      const int64_t next = t + uniform(c.minPass, c.maxPass);
      // The pass at `next` converts what was published before its reading:
      // stamps from before it, a fifth of them only a pass later (published
      // late), one in ten the start of a long scope; and a burst of events on
      // several threads around the reading itself, those after it in the
      // pass after.
      auto add = [&](int64_t at, bool late) {
        pending[at >= next || late ? 2 : 1].push_back(std::max<int64_t>(0, at));
      };
      for (int i = 0; i < 60; ++i) {
        add(i % 10 == 0 ? next - uniform(1, 100000000) : uniform(t, next - 1), i % 5 == 1);
      }
      for (int i = 0; i < 12; ++i) add(next + uniform(-2000, 2000), i % 3 == 0);
      t = next;
      const int64_t ticks = machine.ticks(t);
      const int64_t steady = machine.steady(t) + clockError();
      const double rate = steady - firstSteady >= 10000000
                              ? static_cast<double>(steady - firstSteady) / (ticks - firstTicks)
                              : calibrated;
      map.follow(ticks, machine.wall(t) + clockError(), steady, rate);
      if (c.stepAt >= 0 && t >= c.stepAt && stepTicks < 0) stepTicks = ticks;
      for (int64_t at : pending[1]) {
        converted.push_back(Stamp{at, machine.ticks(at), map.toNanoseconds(machine.ticks(at))});
      }
      pending[1].swap(pending[2]);
      pending[2].clear();
    }

    // In order: on each side of a step, for a step back.
    std::sort(converted.begin(), converted.end(), [](const Stamp& a, const Stamp& b) {
      return a.ticks != b.ticks ? a.ticks < b.ticks : a.nanos < b.nanos;
    });
    size_t outOfOrder = 0;
    for (size_t i = 1; i < converted.size(); ++i) {
      const bool acrossStep =
          c.step < 0 && converted[i - 1].ticks < stepTicks && converted[i].ticks >= stepTicks;
      if (!acrossStep && converted[i].nanos < converted[i - 1].nanos) {
        if (++outOfOrder <= 3) {
          ADD_FAILURE() << "ticks " << converted[i - 1].ticks << " < " << converted[i].ticks
                        << " convert to " << converted[i - 1].nanos << " > " << converted[i].nanos;
        }
      }
    }
    EXPECT_EQ(0u, outOfOrder) << "seed " << seed;

    // Close to the wall clock from the start, except for what was stamped
    // between a step and the reading that saw it.
    int64_t worst = 0;
    for (const Stamp& s : converted) {
      if (stepTicks >= 0 && s.t >= c.stepAt && s.ticks < stepTicks) continue;
      worst = std::max(worst, std::abs(s.nanos - machine.wall(s.t)));
    }
    EXPECT_LE(worst, c.tolerance) << "seed " << seed;
    printf("%s: %zu stamps, worst %lld ns off the wall clock\n", c.name, converted.size(),
           static_cast<long long>(worst));
  }
}

}  // namespace
}  // namespace tulo_profiler_internal
