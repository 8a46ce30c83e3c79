// The driver under host orders that busy apps produce: a close or a shutdown
// while requests are still in flight, two threads opening or closing one id,
// calls back into the driver from a completion function. Each race is run
// many rounds, so that the sanitizer builds see it happen.
#include <android/log.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

// Starts several threads at the same moment.
class StartLine {
 public:
  explicit StartLine(int n) : mWaiting(n) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (--mWaiting == 0) mCv.notify_all();
    mCv.wait(lock, [&] { return mWaiting == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  int mWaiting;
};

class DriverLifetimeTest : public DriverTest {
 protected:
  using UdCallbackForTest = unsigned (*)(void*, int, int);

  void TearDown() override {
    HeldCompletions::get().release();
    DriverTest::TearDown();
  }

  int executeWith(SampleModel& m, uint64_t id, bool blocking, UdCallbackForTest callback,
                  SampleModel::BufferSet* set = nullptr) {
    __TuloRequestOptions options{blocking ? 1 : 0};
    return driver()->ExecuteTask(m.subTask(), m.model()->modelId, id,
                                 set != nullptr ? *set : m.buffers(), callback, options, {});
  }
  // Sends probe requests until the model refuses them with 14, which it does
  // from the moment a close has taken it. The probes accepted before that are
  // added to `accepted`.
  bool waitUntilClosing(SampleModel& m, uint64_t firstProbeId, std::vector<uint64_t>* accepted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint64_t id = firstProbeId; std::chrono::steady_clock::now() < deadline; ++id) {
      int r = executeWith(m, id, false, &HeldCompletions::onRequest);
      if (r == 14) return true;
      if (r != 0) ADD_FAILURE() << "probe " << id << " refused with " << r;
      accepted->push_back(id);
      std::this_thread::yield();
    }
    return false;
  }
  // Every id in `accepted` reported exactly once with `result`.
  void expectReportedOnce(const std::vector<uint64_t>& accepted, int result = 0) {
    for (uint64_t id : accepted) {
      std::vector<int> results = Completions::get().resultsOf(id);
      ASSERT_EQ(results.size(), 1u) << "request " << id;
      EXPECT_EQ(results[0], result) << "request " << id;
    }
  }
  // Waits (at most 20 s) until request `id` has been reported.
  static bool waitReported(uint64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Completions::get().resultsOf(id).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(DriverLifetimeTest, CloseWaitsForEveryQueuedRequestOfTheModel) {
  SampleConfig config;
  config.modelId = 601;
  SampleModel m(config);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    open(m);
    std::atomic<bool> closeReturned{false};
    HeldCompletions::get().hold(&closeReturned);

    // The first completion holds the done thread; the other 31 wait behind it.
    std::vector<uint64_t> accepted;
    const uint64_t base = uint64_t(round) << 16;
    for (uint64_t i = 0; i < 32; ++i) {
      ASSERT_EQ(executeWith(m, base + i, false, &HeldCompletions::onRequest), 0);
      accepted.push_back(base + i);
    }
    ASSERT_TRUE(HeldCompletions::get().waitEntered(1));

    int closeResult = -1;
    std::thread closer([&] {
      closeResult = driver()->CloseModel(config.modelId);
      closeReturned = true;
    });
    ASSERT_TRUE(waitUntilClosing(m, base + 1000, &accepted));
    // A request refused because the model is closing leaves no trace.
    const uint64_t refused = base + 5000;
    EXPECT_EQ(executeWith(m, refused, true, &HeldCompletions::onRequest), 14);
    EXPECT_FALSE(closeReturned.load()) << "the close returned with requests still queued";

    HeldCompletions::get().release();
    closer.join();
    EXPECT_EQ(closeResult, 0);
    ASSERT_TRUE(Completions::get().waitRequests(accepted.size()));
    expectReportedOnce(accepted);
    EXPECT_TRUE(Completions::get().resultsOf(refused).empty());
    EXPECT_EQ(HeldCompletions::get().late(), 0u) << "a request was reported after its close";
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

TEST_F(DriverLifetimeTest, CloseWaitsForABlockingExecutionOnAnotherThread) {
  SampleConfig config;
  config.modelId = 602;
  config.pre = config.post = true;
  SampleModel m(config);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    open(m);
    std::atomic<bool> closeReturned{false};
    HeldCompletions::get().hold(&closeReturned);
    m.fillInput(static_cast<uint32_t>(round));

    const uint64_t id = 7000 + round;
    int executeResult = -1;
    std::thread host([&] { executeResult = executeWith(m, id, true, &HeldCompletions::onRequest); });
    ASSERT_TRUE(HeldCompletions::get().waitEntered(1));  // inside the blocking completion

    int closeResult = -1;
    std::thread closer([&] {
      closeResult = driver()->CloseModel(config.modelId);
      closeReturned = true;
    });
    // Probes go to a second buffer set: the blocked request's output is
    // still to be checked.
    SampleModel::BufferSet& probeSet = m.newBufferSet();
    int probe = 0;
    for (uint64_t p = id + 100000; (probe = executeWith(m, p, false, &Completions::onRequest,
                                                        &probeSet)) == 0;
         ++p) {
      // Accepted before the close began: its buffers are reused once it is reported.
      ASSERT_TRUE(waitReported(p));
    }
    EXPECT_EQ(probe, 14);
    EXPECT_FALSE(closeReturned.load());

    HeldCompletions::get().release();
    host.join();
    closer.join();
    EXPECT_EQ(executeResult, 0);
    EXPECT_EQ(closeResult, 0);
    ASSERT_EQ(Completions::get().resultsOf(id).size(), 1u);
    std::string why;
    EXPECT_TRUE(m.checkResult(&why)) << why;
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

TEST_F(DriverLifetimeTest, ExecuteRacingCloseIsReportedOnceOrRefused) {
  SampleConfig config;
  config.modelId = 603;
  config.post = true;
  SampleModel m(config);
  std::vector<SampleModel::BufferSet*> sets{&m.newBufferSet(), &m.newBufferSet()};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    open(m);
    StartLine start(3);
    std::vector<std::vector<uint64_t>> accepted(2);
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&, t] {
        start.arriveAndWait();
        for (uint64_t n = 0;; ++n) {
          const uint64_t id = (uint64_t(round) << 32) | (uint64_t(t) << 24) | n;
          int r = executeWith(m, id, n % 2 == 1, &Completions::onRequest, sets[t]);
          if (r == 14) return;  // the close has taken the model
          EXPECT_EQ(r, 0);
          accepted[t].push_back(id);
          // The buffer set is reused only after its request was reported.
          if (!waitReported(id)) return;
        }
      });
    }
    start.arriveAndWait();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
    for (auto& s : senders) s.join();
    for (const auto& ids : accepted) expectReportedOnce(ids);
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

TEST_F(DriverLifetimeTest, ShutdownWhileHostThreadsKeepSending) {
  SampleConfig a;
  a.modelId = 611;
  a.pre = a.post = true;
  SampleConfig b;
  b.modelId = 612;
  SampleModel ma(a), mb(b);
  std::vector<SampleModel::BufferSet*> sets;
  for (int t = 0; t < 4; ++t) sets.push_back(&(t % 2 ? mb : ma).newBufferSet());

  // A call caught between filing its request and handing it to the pipeline
  // when Shutdown takes the maps is rare: many rounds make it happen.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    if (round > 0) {
      ASSERT_EQ(driver()->Init(), 0);
    }
    open(ma);
    open(mb);
    std::atomic<bool> shutdownReturned{false};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    HeldCompletions::get().hold(&shutdownReturned);
    HeldCompletions::get().release();  // passes through, but counts late reports
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        SampleModel& m = t % 2 ? mb : ma;
        for (uint64_t n = 0; !stop.load(); ++n) {
          const uint64_t id = (uint64_t(round) << 40) | (uint64_t(t) << 32) | n;
          int r = executeWith(m, id, n % 3 == 0, &HeldCompletions::onRequest, sets[t]);
          // Accepted, refused at the door (6), or no model any more (14).
          if (r != 0 && r != 6 && r != 14) ++unexpected;
          // A queued request may still be running on these buffers.
          if (r == 0 && n % 3 != 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (Completions::get().resultsOf(id).empty() && !shutdownReturned.load() &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::yield();
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * (round % 5)));
    EXPECT_EQ(driver()->Shutdown(), 0);
    shutdownReturned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto& s : senders) s.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(HeldCompletions::get().late(), 0u) << "a report arrived after Shutdown returned";
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
    EXPECT_EQ(dsp_sim::deviceRefs(), 0);
  }
  // The driver starts afresh.
  ASSERT_EQ(driver()->Init(), 0);
  open(ma);
  ma.fillInput(5);
  EXPECT_TRUE(runOnce(ma, 1, false));
  std::string why;
  EXPECT_TRUE(ma.checkResult(&why)) << why;
}

// Two host threads working on one model id at once.
TEST_F(DriverLifetimeTest, TwoOpensOfOneIdLeaveOneModelThatCloses) {
  SampleConfig config;
  config.modelId = 621;
  SampleModel m(config);
  TuloModelOptions options{static_cast<ModePreference>(0)};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    StartLine start(2);
    int results[2] = {-1, -1};
    std::vector<std::thread> openers;
    for (int t = 0; t < 2; ++t) {
      openers.emplace_back([&, t] {
        start.arriveAndWait();
        results[t] = driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask());
      });
    }
    for (auto& th : openers) th.join();
    ASSERT_EQ(results[0], 0);
    ASSERT_EQ(results[1], 0);
    ASSERT_TRUE(Completions::get().waitOpens(2));
    // The model that loaded runs requests.
    m.fillInput(static_cast<uint32_t>(round));
    EXPECT_TRUE(runOnce(m, 100 + round, true));
    EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
    EXPECT_EQ(dsp_sim::loadedCount(), 0u) << "a graph stayed loaded";
  }
}

// A model that leaves the table while a request of it is still in flight:
// its open failed, and a second open of the id loaded and took the id over.
// The model lives on until its request has been reported (the sanitizer
// build sees a request that outlives its model).
TEST_F(DriverLifetimeTest, ModelDisplacedWithARequestInFlightLivesUntilTheReport) {
  SampleConfig config;
  config.modelId = 622;
  SampleModel m(config);
  TuloModelOptions options{static_cast<ModePreference>(0)};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    dsp_sim::failCall(dsp_sim::Call::LoadGraph, -5);
    ASSERT_EQ(driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask()), 0);
    HeldCompletions::get().hold();
    // Queued: a blocking request on a model whose open failed is refused
    // without a report.
    int accepted = -1;
    std::thread host([&] { accepted = executeWith(m, 1, false, &HeldCompletions::onRequest); });
    // The request is held in its report while the id changes hands.
    if (HeldCompletions::get().waitEntered(1)) {
      std::pair<uint32_t, int> first{0, 0}, second{0, -1};
      EXPECT_TRUE(Completions::get().waitOpens(1, &first));
      EXPECT_NE(first.second, 0) << "the first open should have failed";
      EXPECT_EQ(driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask()), 0);
      EXPECT_TRUE(Completions::get().waitOpens(2, &second));
      EXPECT_EQ(second.second, 0);
    } else {
      ADD_FAILURE() << "request 1 never reached its report";
    }
    HeldCompletions::get().release();
    host.join();
    ASSERT_EQ(accepted, 0);
    ASSERT_TRUE(waitReported(1));
    EXPECT_EQ(Completions::get().resultsOf(1).size(), 1u);
    // The id runs on the model that loaded, and closes.
    m.fillInput(7);
    EXPECT_TRUE(runOnce(m, 2, true));
    EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

TEST_F(DriverLifetimeTest, TwoClosesOfOneIdCloseItOnce) {
  SampleConfig config;
  config.modelId = 622;
  config.post = true;
  SampleModel m(config);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    open(m);
    StartLine start(2);
    int results[2] = {-1, -1};
    std::vector<std::thread> closers;
    for (int t = 0; t < 2; ++t) {
      closers.emplace_back([&, t] {
        start.arriveAndWait();
        results[t] = driver()->CloseModel(config.modelId);
      });
    }
    for (auto& th : closers) th.join();
    std::multiset<int> got{results[0], results[1]};
    // One close does it; the other finds it being closed (14) or gone (1).
    EXPECT_EQ(got.count(0), 1u);
    EXPECT_TRUE(got.count(14) == 1 || got.count(1) == 1) << results[0] << " " << results[1];
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

TEST_F(DriverLifetimeTest, OpenRacingCloseOfOneIdLeavesNothingLoadedOnceClosed) {
  SampleConfig config;
  config.modelId = 623;
  SampleModel m(config);
  TuloModelOptions options{static_cast<ModePreference>(0)};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Completions::get().reset();
    open(m);
    StartLine start(2);
    int openResult = -1, closeResult = -1;
    std::thread opener([&] {
      start.arriveAndWait();
      openResult = driver()->OpenModel(m.model(), &Completions::onOpen, options, m.subTask());
    });
    std::thread closer([&] {
      start.arriveAndWait();
      closeResult = driver()->CloseModel(config.modelId);
    });
    opener.join();
    closer.join();
    ASSERT_EQ(openResult, 0);
    EXPECT_EQ(closeResult, 0);
    std::pair<uint32_t, int> second{};
    ASSERT_TRUE(Completions::get().waitOpens(2, &second));
    // Either the open came after the close and loaded the id again, or it
    // came first and was refused because the id was open.
    if (second.second == 0) {
      EXPECT_EQ(dsp_sim::loadedCount(), 1u);
      EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
    } else {
      EXPECT_NE(driver()->CloseModel(config.modelId), 0) << "closed an id that was not open";
    }
    EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  }
}

// Host functions that call back into the driver.
struct Reentry {
  static std::atomic<int> closeResult;
  static std::atomic<int> shutdownResult;
  static std::atomic<uint32_t> modelId;
  static unsigned closeFromCompletion(void* requestId, int subTaskId, int result) {
    closeResult = driver()->CloseModel(modelId.load());
    return Completions::onRequest(requestId, subTaskId, result);
  }
  static unsigned shutdownFromCompletion(void* requestId, int subTaskId, int result) {
    shutdownResult = driver()->Shutdown();
    return Completions::onRequest(requestId, subTaskId, result);
  }
  static unsigned closeFromOpenCompletion(void* idAddress, int result, int x) {
    closeResult = driver()->CloseModel(*static_cast<uint32_t*>(idAddress));
    return Completions::onOpen(idAddress, result, x);
  }
};
std::atomic<int> Reentry::closeResult{-1};
std::atomic<int> Reentry::shutdownResult{-1};
std::atomic<uint32_t> Reentry::modelId{0};

TEST_F(DriverLifetimeTest, CloseFromACompletionClosesOnceTheModelsRequestsAreDone) {
  SampleConfig config;
  config.modelId = 631;
  config.post = true;
  SampleModel m(config);
  Reentry::modelId = config.modelId;
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking);
    Completions::get().reset();
    open(m);
    // Three requests queued behind a held completion, the last of which
    // closes the model from inside its own completion.
    HeldCompletions::get().hold();
    int base = blocking ? 10 : 0;
    if (!blocking) {
      ASSERT_EQ(executeWith(m, base + 1, false, &HeldCompletions::onRequest), 0);
      ASSERT_EQ(executeWith(m, base + 2, false, &HeldCompletions::onRequest), 0);
      ASSERT_TRUE(HeldCompletions::get().waitEntered(1));
    }
    Reentry::closeResult = -1;
    ASSERT_EQ(executeWith(m, base + 3, blocking, &Reentry::closeFromCompletion), 0);
    HeldCompletions::get().release();
    ASSERT_TRUE(Completions::get().waitRequests(blocking ? 1 : 3));
    EXPECT_EQ(Reentry::closeResult.load(), 0);
    EXPECT_EQ(executeWith(m, base + 4, true, &Completions::onRequest), 14);
    // The close runs once the last report has returned; an open of the id
    // waits for it.
    open(m);
    EXPECT_EQ(dsp_sim::loadedCount(), 1u);
    EXPECT_EQ(driver()->CloseModel(config.modelId), 0);
  }
  EXPECT_EQ(dsp_sim::loadedCount(), 0u);
}

TEST_F(DriverLifetimeTest, CloseFromTheOpenCompletionClosesTheModel) {
  SampleConfig config;
  config.modelId = 632;
  SampleModel m(config);
  TuloModelOptions options{static_cast<ModePreference>(0)};
  Reentry::closeResult = -1;
  ASSERT_EQ(driver()->OpenModel(m.model(), &Reentry::closeFromOpenCompletion, options,
                                m.subTask()),
            0);
  ASSERT_TRUE(Completions::get().waitOpens(1));
  EXPECT_EQ(Reentry::closeResult.load(), 0);
  EXPECT_EQ(dsp_sim::loadedCount(), 0u);
  open(m);  // nothing of the first opening is left in the way
}

TEST_F(DriverLifetimeTest, ShutdownFromACompletionIsRefused) {
  SampleConfig config;
  config.modelId = 633;
  SampleModel m(config);
  open(m);
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking);
    LogCapture log;
    Reentry::shutdownResult = -1;
    const size_t before = Completions::get().requestCount();
    ASSERT_EQ(executeWith(m, blocking ? 2 : 1, blocking, &Reentry::shutdownFromCompletion), 0);
    ASSERT_TRUE(Completions::get().waitRequests(before + 1));
    EXPECT_EQ(Reentry::shutdownResult.load(), 1);
    EXPECT_TRUE(loggedIgnoringLineNumber(log, ANDROID_LOG_ERROR, "UD::DspUserDriver", "Shutdown",
                                         "(-) Shutdown is refused inside a completion function\n"));
  }
  // The driver still works.
  EXPECT_TRUE(runOnce(m, 3, true));
}

}  // namespace
}  // namespace test
}  // namespace tulo
