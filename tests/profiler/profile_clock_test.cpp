// The counter events are stamped with: stamps taken on two CPUs keep the
// order in which they were taken, and TULO_PROFILER_CLOCK=kernel (x86) stamps
// with the kernel's monotonic clock.
#include "profiler/profile_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "profiler/profile_c_api.h"

namespace tulo_profiler_internal {
namespace {

// Two threads on two CPUs take turns: each stamps only after it has seen the
// other's latest stamp, so no stamp may be earlier than the one before it (it
// may be equal where the counter is coarser than a turn). A counter that
// differs between CPUs fails this where the two are apart by more than a turn.
TEST(ProfileClock, StampsOnTwoCpusKeepTheOrderTheyWereTakenIn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";

  constexpr int kTurns = 10000;
  std::atomic<int> turn{0};
  std::atomic<bool> stop{false};
  std::vector<uint64_t> stamps(kTurns);
  auto player = [&](int side) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<size_t>(side)], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    for (int t = side; t < kTurns; t += 2) {
      while (turn.load(std::memory_order_acquire) != t) {
        if (stop.load(std::memory_order_relaxed)) return;
      }
      stamps[static_cast<size_t>(t)] = profileStamp();
      turn.store(t + 1, std::memory_order_release);
    }
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  // The watchdog: the players are stopped after 30 s, wherever they are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (turn.load() < kTurns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int reached = turn.load();
  stop = true;
  first.join();
  second.join();
  ASSERT_EQ(kTurns, reached) << "the players stopped at turn " << reached;
  int backwards = 0;
  for (int t = 1; t < kTurns; ++t) {
    if (stamps[static_cast<size_t>(t)] < stamps[static_cast<size_t>(t) - 1]) {
      if (++backwards <= 5) {
        ADD_FAILURE() << "turn " << t << " (CPU " << cpus[static_cast<size_t>(t % 2)]
                      << ") stamped " << stamps[static_cast<size_t>(t)]
                      << ", earlier than turn " << t - 1 << "'s "
                      << stamps[static_cast<size_t>(t) - 1];
      }
    }
  }
  EXPECT_EQ(0, backwards);
}

TEST(ProfileClock, AskedForTheKernelClockStampsWithIt) {
  const char* setting = getenv("TULO_PROFILER_CLOCK");
#if defined(__x86_64__)
  if (setting == nullptr || strcmp(setting, "kernel") != 0) {
    GTEST_SKIP() << "runs with TULO_PROFILER_CLOCK=kernel";
  }
  timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const uint64_t stamp = profileStamp();
  clock_gettime(CLOCK_MONOTONIC, &after);
  auto nanos = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  };
  EXPECT_LE(nanos(before), stamp);
  EXPECT_GE(nanos(after), stamp);
#else
  (void)setting;
  GTEST_SKIP() << "the setting is x86's";
#endif
}

}  // namespace
}  // namespace tulo_profiler_internal
