// The request path in steady state allocates nothing beyond what the DSP
// adaptor's own execution of the same request allocates: the driver keeps its
// requests, their records and kernel requests in a pool per model, and its
// request and completion lookups allocate nothing. Counted over every thread of
// the program (tests/support/alloc_counter.h), so only in builds without a
// sanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/dal/include/dsp_sim.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/direct_request.h"
#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace tulo {
namespace test {
namespace {

// Completions, waited for without allocating.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  int lastResult = 0;
  static Reports& get() {
    static Reports r;
    return r;
  }
  static unsigned onOpen(void*, int result, int) { return get().note(result); }
  static unsigned onRequest(void*, int, int result) { return get().note(result); }
  unsigned note(int result) {
    std::lock_guard<std::mutex> lock(m);
    ++count;
    lastResult = result;
    cv.notify_all();
    return 0;
  }
  // Waits (up to 20 s) for the count to reach `n`: success when the last
  // completion reported 0, otherwise what came instead.
  ::testing::AssertionResult completedWithZero(uint64_t n) {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; })) {
      return ::testing::AssertionFailure() << "no completion within 20 s";
    }
    if (lastResult != 0) {
      return ::testing::AssertionFailure() << "completed with " << lastResult << " (expected 0)";
    }
    return ::testing::AssertionSuccess();
  }
  uint64_t now() {
    std::lock_guard<std::mutex> lock(m);
    return count;
  }
};

struct Case {
  const char* name;
  bool pre, post;
};

class RequestAllocations : public ::testing::TestWithParam<Case> {
 protected:
  ud::UserDriver* driver() { return ud::DspUserDriver::getInstanceDSP(); }

  // Allocations per request of `n` requests sent by `send(id)`, each waited
  // for; -1 when one failed (`send` says which).
  template <typename Send>
  double perRequest(int n, Send send) {
    const uint64_t start = allocationCount();
    for (int i = 0; i < n; ++i) {
      if (!send(mNextId++)) return -1;
    }
    return static_cast<double>(allocationCount() - start) / n;
  }
  bool execute(SampleModel& m, uint64_t id, bool blocking) {
    const uint64_t before = Reports::get().now();
    __TuloRequestOptions options{blocking ? 1 : 0};
    if (driver()->ExecuteTask(m.subTask(), m.model()->modelId, id, m.buffers(), &Reports::onRequest,
                              options, {}) != 0) {
      ADD_FAILURE() << "request " << id << " refused";
      return false;
    }
    const ::testing::AssertionResult done = Reports::get().completedWithZero(before + 1);
    EXPECT_TRUE(done) << "request " << id;
    return static_cast<bool>(done);
  }

  uint64_t mNextId = 1;
};

TEST_P(RequestAllocations, SteadyStateRequestsAllocateNoMoreThanTheAdaptorCall) {
  if (!allocationCounting()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
  dsp_sim::reset();
  SampleConfig config;
  config.modelId = 41;
  config.pre = GetParam().pre;
  config.post = GetParam().post;
  SampleModel m(config);
  m.fillInput(7);
  ASSERT_EQ(driver()->Init(), 0);
  const uint64_t opened = Reports::get().now() + 1;
  ASSERT_EQ(driver()->OpenModel(m.model(), &Reports::onOpen, TuloModelOptions{}, m.subTask()), 0);
  ASSERT_TRUE(Reports::get().completedWithZero(opened)) << "open";

  // Warm-up: the pool, the queues and the lookups reach their working size.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(execute(m, mNextId++, i % 2 == 0));

  // The adaptor's own execution of the request the driver builds.
  DirectRequest direct(m);
  ASSERT_TRUE(direct.ok()) << "the buffers' device memory";

  constexpr int kRequests = 300;
  const double adaptorCall = perRequest(kRequests, [&](uint64_t id) {
    const int r = direct.run(id);
    if (r != 0) ADD_FAILURE() << "the adaptor's execution of request " << id << " returned " << r;
    return r == 0;
  });
  const double blocking = perRequest(kRequests, [&](uint64_t id) { return execute(m, id, true); });
  const double queued = perRequest(kRequests, [&](uint64_t id) { return execute(m, id, false); });
  ASSERT_GE(adaptorCall, 0);
  // A request that allocated anything of its own would add at least 1; the
  // pipeline's queues take a block now and then (one per 64 entries each).
  EXPECT_LE(blocking - adaptorCall, 0.25) << "blocking " << blocking << ", adaptor " << adaptorCall;
  EXPECT_LE(queued - adaptorCall, 0.25) << "queued " << queued << ", adaptor " << adaptorCall;

  EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
  EXPECT_EQ(driver()->Shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, RequestAllocations,
                         ::testing::Values(Case{"DspOnly", false, false},
                                           Case{"WithCustomOperations", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace test
}  // namespace tulo
