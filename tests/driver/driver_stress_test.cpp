// Several host threads executing on two models at once, queued and blocking
// mixed: every accepted request completes exactly once with the right output.
#include <atomic>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

TEST_F(DriverTest, FourHostThreadsOnTwoModels) {
  // Two threads per model, each with a buffer set of its own so that its
  // outputs can be checked.
  SampleConfig a;
  a.modelId = 301;
  a.pre = a.post = true;
  SampleConfig b;
  b.modelId = 302;
  SampleModel ma(a), mb(b);
  open(ma);
  open(mb);
  std::vector<SampleModel::BufferSet*> sets;
  for (int t = 0; t < 4; ++t) sets.push_back(&(t % 2 ? mb : ma).newBufferSet());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  std::atomic<int> mismatches{0}, failures{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SampleModel& m = t % 2 ? mb : ma;
      SampleModel::BufferSet& set = *sets[t];
      uint64_t n = 0;
      while (std::chrono::steady_clock::now() < deadline || n < 3) {
        const uint64_t id = (uint64_t(t + 1) << 32) | n;
        const bool blocking = n % 3 == 0;
        m.fillInput(static_cast<uint32_t>(id), &set);
        const size_t before = Completions::get().resultsOf(id).size();
        __TuloRequestOptions options{blocking ? 1 : 0};
        int r = driver()->ExecuteTask(m.subTask(), m.model()->modelId, id, set,
                                      &Completions::onRequest, options, {});
        if (r != 0) {
          ++failures;
        } else {
          ++accepted;
          // Wait for this request before reusing the buffers.
          while (Completions::get().resultsOf(id).size() == before) std::this_thread::yield();
          std::string why;
          if (Completions::get().resultsOf(id).back() != 0 || !m.checkResult(&why, &set))
            ++mismatches;
        }
        ++n;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(Completions::get().requestCount(), static_cast<size_t>(accepted.load()))
      << "a request completed more than once";
}

}  // namespace
}  // namespace test
}  // namespace tulo
