// The mutex and condition variable of the request path: mutual exclusion
// under contention (spinning and sleeping holders alike), no lost wake-up
// between a waiter and a notifier, timed waits that end, and every waiter
// woken by notifyAll. The orders are random, from a seed printed on failure.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/tulo_mutex.h"
#include "tests/support/test_seed.h"
#include "tests/support/watchdog.h"

namespace tulo {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using tulo::test::freshSeed;

using tulo::test::Watchdog;

TEST(MutexTest, HoldersExcludeEachOtherWhetherTheySpinOrSleep) {
  const uint64_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kThreads = 4, kRounds = 3000;
  Mutex mutex;
  int64_t counter = 0;  // read and written only under `mutex`
  int inside = 0;       // holders at once, seen from inside
  int overlaps = 0;
  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t) names.push_back("thread " + std::to_string(t));
  Watchdog watchdog(names, std::chrono::seconds(120), "seed " + std::to_string(seed));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
      for (int i = 0; i < kRounds; ++i) {
        const unsigned choice = static_cast<unsigned>(rng() % 100);
        watchdog.at(static_cast<size_t>(t), "locking");
        if (choice < 20) {
          while (!mutex.try_lock()) std::this_thread::yield();
        } else {
          mutex.lock();
        }
        watchdog.at(static_cast<size_t>(t), "holding");
        if (++inside != 1) ++overlaps;
        const int64_t seen = counter;
        // Some holders keep the mutex long enough for the others to stop
        // spinning and sleep on it; some give up the CPU while holding it.
        if (choice >= 97) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else if (choice >= 90) {
          std::this_thread::yield();
        }
        counter = seen + 1;
        --inside;
        mutex.unlock();
      }
      watchdog.at(static_cast<size_t>(t), "done");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(MutexTest, TryLockFailsWhileHeldAndSucceedsAfter) {
  Mutex mutex;
  mutex.lock();
  bool taken = true;
  std::thread other([&] { taken = mutex.try_lock(); });
  other.join();
  EXPECT_FALSE(taken);
  mutex.unlock();
  std::thread again([&] {
    taken = false;
    if (mutex.try_lock()) {
      taken = true;
      mutex.unlock();
    }
  });
  again.join();
  EXPECT_TRUE(taken);
}

// A producer hands items one at a time to a consumer through a one-place
// box; each side waits for the other, so a lost wake-up leaves both
// waiting (the watchdog names them).
TEST(CondVarTest, HandoffLosesNoWakeUp) {
  const uint64_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kItems = 20000;
  Mutex mutex;
  CondVar changed;
  int box = 0;  // 0: empty
  std::vector<int> received;
  received.reserve(kItems);
  Watchdog watchdog({"producer", "consumer"}, std::chrono::seconds(120),
                    "seed " + std::to_string(seed));
  std::thread consumer([&] {
    std::mt19937_64 rng(seed + 1);
    for (int i = 0; i < kItems; ++i) {
      watchdog.at(1, "waiting for an item");
      int item;
      {
        MutexLock lock(mutex);
        while (box == 0) changed.wait(mutex);
        item = box;
        box = 0;
      }
      if (rng() % 2 == 0)
        changed.notifyOne();
      else
        changed.notifyAll();
      received.push_back(item);
      if (rng() % 64 == 0) std::this_thread::yield();
    }
    watchdog.at(1, "done");
  });
  std::mt19937_64 rng(seed);
  for (int i = 1; i <= kItems; ++i) {
    watchdog.at(0, "waiting for the box to empty");
    {
      MutexLock lock(mutex);
      while (box != 0) changed.wait(mutex);
      box = i;
    }
    changed.notifyOne();
    if (rng() % 64 == 0) std::this_thread::yield();
  }
  watchdog.at(0, "done");
  consumer.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[static_cast<size_t>(i)], i + 1);
}

TEST(CondVarTest, NotifyAllWakesEveryWaiter) {
  constexpr int kWaiters = 6;
  Mutex mutex;
  CondVar changed;
  bool go = false;
  int waiting = 0, woken = 0;
  std::vector<std::string> names;
  for (int t = 0; t < kWaiters; ++t) names.push_back("waiter " + std::to_string(t));
  Watchdog watchdog(names, std::chrono::seconds(60));
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&, t] {
      watchdog.at(static_cast<size_t>(t), "waiting for go");
      MutexLock lock(mutex);
      ++waiting;
      while (!go) changed.wait(mutex);
      ++woken;
      watchdog.at(static_cast<size_t>(t), "woken");
    });
  }
  // Every waiter is inside its wait (or about to be) before the notification.
  for (;;) {
    {
      MutexLock lock(mutex);
      if (waiting == kWaiters) {
        go = true;
        break;
      }
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  changed.notifyAll();
  for (auto& th : threads) th.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(CondVarTest, TimedWaitEndsAtItsDeadlineWithTheMutexHeld) {
  Mutex mutex;
  CondVar never;
  MutexLock lock(mutex);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(never.waitUntil(mutex, start + milliseconds(30)));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  EXPECT_FALSE(never.waitFor(mutex, milliseconds(5)));
  // A deadline already past returns at once, still holding the mutex.
  EXPECT_FALSE(never.waitUntil(mutex, start));
  bool taken = true;
  std::thread other([&] { taken = mutex.try_lock(); });
  other.join();
  EXPECT_FALSE(taken);
}

TEST(CondVarTest, TimedWaitReportsAWakeUpBeforeItsDeadline) {
  Mutex mutex;
  CondVar changed;
  bool set = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    {
      MutexLock lock(mutex);
      set = true;
    }
    changed.notifyOne();
  });
  bool woken = false;
  {
    MutexLock lock(mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (!set) woken = changed.waitUntil(mutex, deadline);
  }
  setter.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace tulo
