// The driver as the host sees it: getInstanceDSP(), completions recorded from
// the pipeline's threads, and sample models.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

// What a host call with a completion came to: what the call returned, and
// whether and with what result its completion arrived.
struct CallOutcome {
  std::string call;        // the call in words, e.g. "OpenModel(model 3)"
  int returned = -1;       // the call's own result
  bool completed = false;  // its completion arrived (looked for only when it returned 0)
  bool other = false;      // a completion arrived, but for another request
  int result = -1;         // the completion's result

  // The host learned the outcome: from the call's result, or from its completion.
  bool told() const { return returned != 0 || completed; }
  bool succeeded() const { return returned == 0 && completed && result == 0; }
  std::string describe() const {
    if (returned != 0) return call + " returned " + std::to_string(returned);
    if (other) return call + " was accepted, but the completion that came was another request's";
    if (!completed) return call + " was accepted, but no completion came within 20 s";
    return call + " completed with " + std::to_string(result);
  }
};

// Success when the call returned 0 and its completion reported `expected`.
inline ::testing::AssertionResult completedWith(const CallOutcome& o, int expected) {
  if (o.returned == 0 && o.completed && o.result == expected) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure() << o.describe();
  if (o.returned != 0) return failure << " (expected 0)";
  if (o.completed) return failure << " (expected " << expected << ")";
  return failure;
}
// Success when the call returned 0 and its completion arrived, whatever its
// result.
inline ::testing::AssertionResult completed(const CallOutcome& o) {
  if (o.returned == 0 && o.completed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << o.describe();
}

// Starts each test with a fresh simulator and an initialised driver, and
// checks at its end that the driver gave everything back.
// A host completion function that can be held shut: while held, every call
// waits inside it (on the pipeline's done thread, or on the caller's thread
// in blocking mode), so the requests behind it stay queued.
class HeldCompletions {
 public:
  static HeldCompletions& get() {
    static HeldCompletions h;
    return h;
  }
  static unsigned onRequest(void* requestId, int subTaskId, int result) {
    HeldCompletions& h = get();
    {
      std::unique_lock<std::mutex> lock(h.mMutex);
      ++h.mEntered;
      if (h.mAfterClose != nullptr && h.mAfterClose->load()) ++h.mLate;
      h.mCv.notify_all();
      h.mCv.wait(lock, [&] { return !h.mHeld; });
    }
    return Completions::onRequest(requestId, subTaskId, result);
  }
  void hold(const std::atomic<bool>* afterClose = nullptr) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = true;
    mEntered = 0;
    mLate = 0;
    mAfterClose = afterClose;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = false;
    mCv.notify_all();
  }
  bool waitEntered(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mEntered >= n; });
  }
  // Completions that started after the flag given to hold() was set.
  size_t late() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLate;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mHeld = false;
  size_t mEntered = 0;
  size_t mLate = 0;
  const std::atomic<bool>* mAfterClose = nullptr;
};

// A model whose DSP operation is followed by an operation the executer does
// not know (RESIZE) and then a known one (DSP_POST_DEQUANT_SOFTMAX): the
// unknown one stops the open's walk, so the known one gets no kernel.
inline std::unique_ptr<host::BuiltModel> buildUnknownThenKnownOperation(
    const SampleConfig& config) {
  host::ModelBuilder b(config.modelId);
  const int in = b.addDeviceOperand("IFM_0", 4 * config.pixels);
  const int out = b.addDeviceOperand("Tensor_out", 4 * config.pixels);
  const int probs = b.addDeviceOperand("PROBS", 16 * config.pixels);
  const int pkg = b.addHostOperand("DSP_BINARY", samplePackage(config, in, out));
  const int name = b.addTextOperand("DSP_NAME", "x");
  b.addOperation("DSP", {pkg, name, in}, {out});
  b.addOperation("RESIZE", {out}, {out}, flexMap({{"buf_size", 4 * config.pixels}}));
  b.addOperation("DSP_POST_DEQUANT_SOFTMAX", {out}, {probs},
                 flexMap({{"n_iter", 4}, {"buf_size", 4 * config.pixels}, {"frac_len", 4}}));
  return b.build();
}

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

  // Opens a sample model and waits for its open completion.
  CallOutcome openModel(SampleModel& m) {
    CallOutcome o;
    o.call = "OpenModel(model " + std::to_string(m.model()->modelId) + ")";
    const size_t before = Completions::get().openCount();
    TuloModelOptions options{static_cast<ModePreference>(m.config().mode)};
    o.returned = driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask());
    if (o.returned != 0) return o;
    std::pair<uint32_t, int> done{};
    if (!Completions::get().waitOpens(before + 1, &done)) return o;
    EXPECT_EQ(done.first, m.model()->modelId) << "open completion names another id";
    o.completed = true;
    o.result = done.second;
    return o;
  }
  void open(SampleModel& m) { ASSERT_TRUE(completedWith(openModel(m), 0)); }

  int execute(SampleModel& m, uint64_t requestId, bool blocking) {
    __TuloRequestOptions options{blocking ? 1 : 0};
    return driver()->ExecuteTask(m.subTask(), m.model()->modelId, requestId, m.buffers(),
                                 &Completions::onRequest, options, {});
  }
  // Runs one request and waits for its completion.
  CallOutcome request(SampleModel& m, uint64_t requestId, bool blocking) {
    CallOutcome o;
    o.call = "ExecuteTask(request " + std::to_string(requestId) +
             (blocking ? ", blocking)" : ", queued)");
    const size_t before = Completions::get().requestCount();
    o.returned = execute(m, requestId, blocking);
    if (o.returned != 0) return o;
    if (!Completions::get().waitRequests(before + 1)) return o;
    const std::vector<int> results = Completions::get().resultsOf(requestId);
    if (results.empty()) {
      o.other = true;
      return o;
    }
    o.completed = true;
    o.result = results.back();
    return o;
  }
  // Success when the request is accepted and completes with `expected`;
  // otherwise which step went wrong, in words.
  ::testing::AssertionResult runOnce(SampleModel& m, uint64_t requestId, bool blocking,
                                     int expected = 0) {
    return completedWith(request(m, requestId, blocking), expected);
  }

  size_t mMemBaseline = 0;
};

}  // namespace test
}  // namespace tulo
