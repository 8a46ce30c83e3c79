// The counter events are stamped with: two CPUs' stamps agree, and
// TULO_PROFILER_CLOCK=kernel (x86) stamps with the kernel's monotonic clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "profiler/profile_c_api.h"

namespace {

// Two threads on two CPUs take turns: each stamps only after it has seen the
// other's latest stamp. A counter read may run ahead of the load that saw the
// turn (the TSC's read is not ordered with the loads before it: tens of ns on
// the VMs this ran on), so a stamp may lead the one before it by that much; a
// counter that differs between CPUs by more than a microsecond fails.
TEST(ProfileClock, StampsOnTwoCpusAgreeToWithinAMicrosecond) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";

  // The counter's rate, over 20 ms of the steady clock.
  const uint64_t ticks0 = profileStamp();
  const auto steady0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t ticks1 = profileStamp();
  const auto steady1 = std::chrono::steady_clock::now();
  ASSERT_GT(ticks1, ticks0);
  const double ticksPerMicro =
      static_cast<double>(ticks1 - ticks0) /
      std::chrono::duration<double, std::micro>(steady1 - steady0).count();
  const auto allowedLead = static_cast<uint64_t>(ticksPerMicro);

  constexpr int kTurns = 4000;
  std::atomic<int> turn{0};
  std::atomic<bool> stop{false};
  std::vector<uint64_t> stamps(kTurns);
  auto player = [&](int side) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<size_t>(side)], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    for (int t = side; t < kTurns; t += 2) {
      for (int spins = 0; turn.load(std::memory_order_acquire) != t; ++spins) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (spins % 64 == 63) std::this_thread::yield();  // a loaded machine
      }
      stamps[static_cast<size_t>(t)] = profileStamp();
      turn.store(t + 1, std::memory_order_release);
    }
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  // The watchdog: the players are stopped after 60 s, wherever they are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (turn.load() < kTurns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int reached = turn.load();
  stop = true;
  first.join();
  second.join();
  ASSERT_EQ(kTurns, reached) << "the players stopped at turn " << reached;
  int apart = 0;
  uint64_t largestLead = 0;
  for (int t = 1; t < kTurns; ++t) {
    const uint64_t stamp = stamps[static_cast<size_t>(t)];
    const uint64_t before = stamps[static_cast<size_t>(t) - 1];
    if (stamp >= before) continue;
    largestLead = std::max(largestLead, before - stamp);
    if (before - stamp > allowedLead && ++apart <= 5) {
      ADD_FAILURE() << "turn " << t << " (CPU " << cpus[static_cast<size_t>(t % 2)]
                    << ") stamped " << stamp << ", " << before - stamp
                    << " ticks before turn " << t - 1 << "'s " << before << " ("
                    << ticksPerMicro << " ticks a microsecond)";
    }
  }
  EXPECT_EQ(0, apart);
  RecordProperty("largest_lead_ticks", std::to_string(largestLead));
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
