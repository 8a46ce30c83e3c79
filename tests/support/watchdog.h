// Ends the process, naming the step each party of a test was at, when the
// test has not finished within its limit: a test that waits says who is
// stuck instead of hanging until ctest's timeout.
//
//   Watchdog watch({"producer", "consumer"}, std::chrono::seconds(60), "seed 42");
//   watch.at(0, "pushing");  // from the producer
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulo {
namespace test {

class Watchdog {
 public:
  // `context` (a seed to replay, for instance) goes into the report.
  Watchdog(std::vector<std::string> parties, std::chrono::seconds limit, std::string context = "")
      : mParties(std::move(parties)), mSteps(mParties.size()), mContext(std::move(context)) {
    for (auto& s : mSteps) s.store("not started");
    mThread = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mMutex);
      if (mCond.wait_for(lock, limit, [this] { return mDone; })) return;
      fprintf(stderr, "stuck after %llds%s%s%s:\n", static_cast<long long>(limit.count()),
              mContext.empty() ? "" : " (", mContext.c_str(), mContext.empty() ? "" : ")");
      for (size_t i = 0; i < mParties.size(); ++i) {
        fprintf(stderr, "  %s: %s\n", mParties[i].c_str(), mSteps[i].load());
      }
      abort();
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
    }
    mCond.notify_one();
    mThread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Party `party` is now at `step` (a string that outlives the watchdog).
  void at(size_t party, const char* step) { mSteps[party].store(step); }

 private:
  const std::vector<std::string> mParties;
  std::vector<std::atomic<const char*>> mSteps;
  const std::string mContext;
  std::mutex mMutex;
  std::condition_variable mCond;
  bool mDone = false;  // guarded by mMutex
  std::thread mThread;
};

}  // namespace test
}  // namespace tulo
