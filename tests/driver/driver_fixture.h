// The driver as the host sees it: getInstanceDSP(), completions recorded from
// the pipeline's threads, and sample models.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/dal/include/dsp_sim.h"
#include "host/osal/include/tulo_osal_test.h"
#include "tests/support/log_capture.h"
#include "tests/support/sample_model.h"
#include "ud/dsp/dsp_pipeline.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace test {

// Everything the driver reported to the host, by whichever thread.
class Completions {
 public:
  // The driver's callbacks are plain static functions with no slot for a recorder, so they find
  // the one process-wide instance here. Its records outlive a test until reset() clears them.
  static Completions& get() {
    static Completions c;
    return c;
  }
  static unsigned onOpen(void* idAddress, int result, int) {
    Completions& c = get();
    std::lock_guard<std::mutex> lock(c.mMutex);
    // The model id is read through the pointer during the callback and stored by value, so the
    // pointer need not outlive the call.
    c.mOpens.push_back({*static_cast<uint32_t*>(idAddress), result});
    c.mCv.notify_all();
    return 0;
  }
  static unsigned onRequest(void* requestId, int subTaskId, int result) {
    Completions& c = get();
    std::lock_guard<std::mutex> lock(c.mMutex);
    // Unlike the open callback's argument, this pointer is itself the request id and must not be
    // dereferenced.
    const uint64_t id = reinterpret_cast<uintptr_t>(requestId);
    // Results are appended, so a request reported twice shows two entries. The sub-task map keeps
    // just the latest.
    c.mRequests[id].push_back(result);
    c.mSubTasks[id] = subTaskId;
    ++c.mRequestCount;
    c.mCv.notify_all();
    return 0;
  }
  // Call this with no request or open outstanding: a completion arriving later would count towards
  // the next test's waits.
  void reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpens.clear();
    mRequests.clear();
    mSubTasks.clear();
    mRequestCount = 0;
  }
  // Waits until `n` open completions arrived; the n-th one's (id, result).
  bool waitOpens(size_t n, std::pair<uint32_t, int>* last = nullptr) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested before sleeping, so completions that arrived before this call count
    // too. False means 20 seconds passed without enough of them.
    bool ok = mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mOpens.size() >= n; });
    // `n` counts from one, so it must be at least 1 when `last` is given.
    if (ok && last != nullptr) *last = mOpens[n - 1];
    return ok;
  }
  bool waitRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mRequestCount >= n; });
  }
  std::vector<int> resultsOf(uint64_t requestId) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRequests.find(requestId);
    return it == mRequests.end() ? std::vector<int>() : it->second;
  }
  int subTaskOf(uint64_t requestId) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The count() check keeps operator[] from inserting an entry for an unknown id.
    return mSubTasks.count(requestId) ? mSubTasks[requestId] : -1;
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequestCount;
  }
  size_t openCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpens.size();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<std::pair<uint32_t, int>> mOpens;
  std::map<uint64_t, std::vector<int>> mRequests;
  std::map<uint64_t, int> mSubTasks;
  size_t mRequestCount = 0;
};

inline ud::UserDriver* driver() { return ud::DspUserDriver::getInstanceDSP(); }

// True when a "UD::..." line of `func` with exactly `text` after its line
// number was logged at `priority`.
inline bool logged(const LogCapture& log, int priority, const std::string& module,
                   const std::string& func, const std::string& text) {
  const std::string head = tuloPrefix(module) + func + ":";
  for (const LogLine& l : log.lines()) {
    if (l.priority != priority || l.tag != "TULO") continue;
    const std::string& m = l.message;
    if (m.compare(0, head.size(), head) != 0) continue;
    size_t p = head.size();
    while (p < m.size() && isdigit(static_cast<unsigned char>(m[p]))) ++p;
    // At least one digit is required, and the rest must match to the end of the message, trailing
    // newline included. After the prefix, "open_model:57: UD Status : 0\n" matches the text "UD
    // Status : 0\n".
    if (p > head.size() && m.compare(p, std::string::npos, ": " + text) == 0) return true;
  }
  return false;
}

// Starts each test with a fresh simulator and an initialised driver, and
// checks at its end that the driver gave everything back.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsp_sim::reset();
    Completions::get().reset();
    // Taken before Init, so device memory that Init itself allocates must also be back after
    // Shutdown. Sample models local to a test body are destroyed before TearDown compares.
    mMemBaseline = forTest_tulo_mem_live_count();
    ASSERT_EQ(driver()->Init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(driver()->Shutdown(), 0);
    EXPECT_EQ(dsp_sim::loadedCount(), 0u) << "a graph is still loaded";
    EXPECT_EQ(dsp_sim::deviceRefs(), 0) << "a device reference is still held";
    EXPECT_EQ(forTest_tulo_mem_live_count(), mMemBaseline) << "device memory leaked";
    forTest_tulo_mem_fail_nth(0);
  }

  // Opens a sample model and waits for its open completion; its result.
  int openAndWait(SampleModel& m, int* openResult) {
    // Read before OpenModel, because the completion may arrive before that call returns. With 2
    // opens recorded, this waits for the third and reads it. Opens must therefore not overlap.
    const size_t before = Completions::get().openCount();
    TuloModelOptions options{static_cast<ModePreference>(m.config().mode)};
    int r = driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask());
    // On a refusal the driver's code is returned and `openResult` stays untouched; -100 means
    // accepted but never reported.
    if (r != 0) return r;
    std::pair<uint32_t, int> done{};
    if (!Completions::get().waitOpens(before + 1, &done)) return -100;
    EXPECT_EQ(done.first, m.model()->modelId) << "open completion names another id";
    *openResult = done.second;
    return 0;
  }
  void open(SampleModel& m) {
    int openResult = -1;
    // A failed ASSERT leaves only this helper, so the calling test continues unless it checks for
    // a fatal failure itself.
    ASSERT_EQ(openAndWait(m, &openResult), 0);
    ASSERT_EQ(openResult, 0);
  }

  int execute(SampleModel& m, uint64_t requestId, bool blocking) {
    __TuloRequestOptions options{blocking ? 1 : 0};
    return driver()->ExecuteTask(m.subTask(), m.model()->modelId, requestId, m.buffers(),
                                 &Completions::onRequest, options, {});
  }
  // Runs one request and waits for its completion; its result.
  int runOnce(SampleModel& m, uint64_t requestId, bool blocking) {
    const size_t before = Completions::get().requestCount();
    int r = execute(m, requestId, blocking);
    // The offset separates a refusal from a reported result: a refusal with 6 gives 1006. Negative
    // values are left for missing completions, provided reported results are not negative.
    if (r != 0) return 1000 + r;
    if (!Completions::get().waitRequests(before + 1)) return -100;
    std::vector<int> results = Completions::get().resultsOf(requestId);
    // -200 means some request completed, but not this id. For a reused id, the latest result
    // counts.
    return results.empty() ? -200 : results.back();
  }

  size_t mMemBaseline = 0;
};

}  // namespace test
}  // namespace tulo
