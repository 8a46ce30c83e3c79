// The registry, the start/finish/scoped objects and the C functions, as the
// host runtime uses them.
#include "profiler/halvec_nn_profiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

extern "C" {
// From profile_c_api_check.c: the C functions used from C.
void cApiProfileScope(const char* label, unsigned int modelId);
// Redeclared by hand, with no shared header. C linkage carries no parameter types, so a signature
// that differs from the C definition would still link and then misbehave.
void cApiAppendPair(const char* name, unsigned int modelId);
}

namespace tulo {
namespace test {
namespace {

// Compared whole with the captured messages, so the function name, the number and the trailing
// newline must stay in step with the profiler's own log call.
const std::string kNoWatcher = profLine("getProfileWatcher", 76, "There is no modelId matched!\n");
const std::string kNoWatcherToRelease = profLine(
    "releaseInstance", 56, "Try to release the profilerWatcher but there is no modelId matched!\n");

class Profiler : public ProfilerTest {
 protected:
  // The base set-up runs first, then output flags 1 become the default. A test that needs other
  // flags sets them again in its body.
  void SetUp() override {
    ProfilerTest::SetUp();
    setOutputFlags(1);
  }

  static std::vector<std::string> infoLines(const LogCapture& capture) {
    return profLines(capture, ANDROID_LOG_INFO);
  }
  static std::vector<std::string> errorLines(const LogCapture& capture) {
    return profLines(capture, ANDROID_LOG_ERROR);
  }
};

struct InactiveCase {
  const char* property;  // null: absent
  // What *profileLevelIs() must give once a StartProfiler has been built under this property. The
  // type holds 0 to 255.
  uint8_t level;
};

TEST_F(Profiler, InactiveLevelsMakeEveryFrontEndANoOp) {
  // The level is expected modulo 256: "-1" becomes 255 and "256" becomes 0. None of the resulting
  // levels is 1 or 2, the two under which the next test gets a report.
  const InactiveCase cases[] = {{nullptr, 0}, {"0", 0}, {"3", 3}, {"-1", 255}, {"256", 0}};
  for (const InactiveCase& c : cases) {
    SCOPED_TRACE(c.property != nullptr ? c.property : "(absent)");
    if (c.property != nullptr) {
      setProfileProperty(c.property);
    } else {
      forTest_property_unset("vendor.qvr.profile");
    }
    // An inactive profileAppend does not take the node, so the test keeps ownership and releases
    // it below. With an active level, even an append for an unknown model consumes its tree.
    CalculatedProfileNode* node = calculated("P", 1, {calculated("Q", 1)});
    LogCapture capture;
    {
      StartProfiler start(7);
      EXPECT_EQ(c.level, *profileLevelIs());
      profileFrom("run", 7);
      profileFrom2("run", 7, 2);
      EXPECT_EQ(0u, profileRequestFrom("request", 7));  // no stamp either
      EXPECT_EQ(0u, profileRequestUntil("request", 7, 0, nullptr));
      profileExcludeFrom("x", 7);
      profileExcludeUntil("x", 7);
      profileUntil2("run", 7, 2);
      profileUntil("run", 7);
      profileAppend(node, 7);  // stays ours
      { ScopedProfiling scope("scope", 7); }
      StartProfiler defaultStart;
      FinishProfiler finish(7);
    }
    // Silence matters here: under an active level, finishing a model that has no watcher logs an
    // error.
    EXPECT_TRUE(capture.messages(kProfTag).empty());
    releaseCalculatedProfileNode(node);
  }
  // Nothing was registered.
  LogCapture capture;
  EXPECT_EQ(nullptr, HalvecNnProfiler::getProfileWatcher(7));
  EXPECT_EQ(nullptr, HalvecNnProfiler::getProfileWatcher(0));
  // Each failed lookup logs one line, even though the level is still inactive after the last case.
  EXPECT_EQ((std::vector<std::string>{kNoWatcher, kNoWatcher}), errorLines(capture));
}

TEST_F(Profiler, OneScopeOfAModelGivesOneReportRow) {
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    setProfileProperty(level);
    LogCapture capture;
    {
      // The inner block ends the lifetime of both objects, finish before start, so whatever they
      // log is captured before the lines are read.
      StartProfiler start(7);
      profileFrom("run", 7);
      profileUntil("run", 7);
      FinishProfiler finish(7);
    }
    const std::vector<std::string> lines = infoLines(capture);
    // The report has five fixed lines plus one per row: 5 + 1 = 6 here, and 5 + 3 = 8 in the
    // calculated subtree test.
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ(reportTitle(7), lines[1]);
    const std::map<std::string, ReportRow> rows = reportRows(lines);
    // Row names carry one leading underscore per level of nesting: a top-level scope has one, a
    // scope inside it two.
    ASSERT_EQ(1u, rows.count("_run"));
    EXPECT_EQ(1, rows.at("_run").occurrences);
    // An empty scope may measure as zero, so only the lower bound can be checked.
    EXPECT_GE(rows.at("_run").avg, 0);
    EXPECT_TRUE(errorLines(capture).empty());
  }
}

TEST_F(Profiler, EventsForAModelWithoutWatcherAreDropped) {
  setProfileProperty("1");
  StartProfiler start(7);
  LogCapture capture;
  profileFrom("run", 8);
  profileUntil2("run", 8, 1);
  // The node is taken and released: nothing to free here.
  profileAppend(calculated("P", 5, {calculated("Q", 2)}), 8);
  // One line per call: the start, the end and the append. The two-node tree counts once.
  EXPECT_EQ((std::vector<std::string>{kNoWatcher, kNoWatcher, kNoWatcher}), errorLines(capture));
  capture.clear();
  { FinishProfiler finish(7); }
  // The events for model 8 must not turn up in the report of model 7.
  EXPECT_TRUE(reportRows(infoLines(capture)).empty());
}

TEST_F(Profiler, ScopedProfilingAndOperationNumbersNameTheRows) {
  setProfileProperty("1");
  LogCapture capture;
  {
    StartProfiler start(7);
    { ScopedProfiling scope("op", 7, 3); }
    { ScopedProfiling scope("plain", 7); }
    { ScopedProfiling scope("zero", 7, 0); }
    for (int op : {0, 1, 2}) {
      profileFrom2("conv", 7, op);
      profileUntil2("conv", 7, op);
    }
    FinishProfiler finish(7);
  }
  EXPECT_TRUE(errorLines(capture).empty());
  const std::map<std::string, ReportRow> rows = reportRows(infoLines(capture));
  // An operation number is appended to the label unless it is 0, so "op" with 3 gives "_op_3",
  // while "zero" and the first "conv" keep their plain names.
  for (const char* name : {"_op_3", "_plain", "_zero", "_conv", "_conv_1", "_conv_2"}) {
    EXPECT_EQ(1u, rows.count(name)) << name;
  }
  EXPECT_EQ(6u, rows.size());
}

TEST_F(Profiler, UnlabelledScopeEndsUnderTheLabelItStartedWith) {
  setProfileProperty("1");
  LogCapture capture;
  {
    StartProfiler start(7);
    { ScopedProfiling scope("", 7); }
    { ScopedProfiling scope("", 7, 4); }
    FinishProfiler finish(7);
  }
  EXPECT_TRUE(errorLines(capture).empty());
  const std::map<std::string, ReportRow> rows = reportRows(infoLines(capture));
  // Both scopes land in one row: an empty label is replaced as a whole, and the operation number 4
  // leaves no suffix.
  ASSERT_EQ(1u, rows.count("_(:0)"));
  EXPECT_EQ(2, rows.at("_(:0)").occurrences);
}

TEST_F(Profiler, ExcludedScopesAreHiddenUnlessAsked) {
  setProfileProperty("1");
  for (int flags : {1, 5}) {
    setOutputFlags(flags);
    LogCapture capture;
    {
      StartProfiler start(7);
      profileFrom("outer", 7);
      profileExcludeFrom("wait", 7);
      profileExcludeUntil("wait", 7);
      profileUntil("outer", 7);
      FinishProfiler finish(7);
    }
    const std::map<std::string, ReportRow> rows = reportRows(infoLines(capture));
    EXPECT_EQ(1u, rows.count("_outer"));
    // Flags 5 add the bit of value 4 to flags 1, and only then is the excluded row listed. It sits
    // inside "outer", hence two underscores.
    EXPECT_EQ(flags == 5 ? 1u : 0u, rows.count("__wait")) << "flags " << flags;
  }
}

TEST_F(Profiler, CalculatedSubtreesAreReportedWithTheirAverages) {
  setProfileProperty("1");
  LogCapture capture;
  {
    StartProfiler start(7);
    profileAppend(calculated("P", 5, {calculated("Q", 2), calculated("R", 3)}), 7);
    profileAppend(calculated("P", 7, {calculated("Q", 3), calculated("R", 4)}), 7);
    FinishProfiler finish(7);
  }
  const std::vector<std::string> lines = infoLines(capture);
  ASSERT_EQ(8u, lines.size());
  // Averages drop the fraction: P is (5 + 7) / 2 = 6, Q is 5 / 2 = 2 and R is 7 / 2 = 3. The
  // percentage counts time not covered by children, so P keeps 6 - 2 - 3 = 1 of 6, and the three
  // shares add up to 100.
  EXPECT_EQ(reportRow(6, 5, 7, 1, 100.0 / 6, 2, 1, "P"), lines[3]);
  EXPECT_EQ(reportRow(2, 2, 3, 2, 200.0 / 6, 2, 2, "Q"), lines[4]);
  EXPECT_EQ(reportRow(3, 3, 4, 3, 50.00, 2, 2, "R"), lines[5]);
}

TEST_F(Profiler, CFunctionsWorkFromC) {
  setProfileProperty("1");
  LogCapture capture;
  {
    StartProfiler start(7);
    cApiProfileScope("fromC", 7);
    cApiAppendPair("madeInC", 7);
    FinishProfiler finish(7);
  }
  EXPECT_TRUE(errorLines(capture).empty());
  const std::map<std::string, ReportRow> rows = reportRows(infoLines(capture));
  EXPECT_EQ(1u, rows.count("_fromC"));
  ASSERT_EQ(1u, rows.count("_madeInC"));
  // The durations 12 and 4 are set by cApiAppendPair and must come through unchanged, as each node
  // is appended once.
  EXPECT_EQ(12, rows.at("_madeInC").avg);
  ASSERT_EQ(1u, rows.count("__madeInC.child"));
  EXPECT_EQ(4, rows.at("__madeInC.child").avg);
}

TEST_F(Profiler, StartAndFinishPairUpPerModel) {
  setProfileProperty("1");
  LogCapture capture;
  StartProfiler first(7);
  profileFrom("run", 7);
  StartProfiler second(7);  // keeps the watcher and its open scope
  profileUntil("run", 7);
  EXPECT_TRUE(capture.messages(kProfTag).empty());

  { FinishProfiler finish(7); }
  EXPECT_TRUE(errorLines(capture).empty());
  // A count of 1 shows that the second start neither replaced the watcher nor dropped the scope
  // opened before it.
  EXPECT_EQ(1, reportRows(infoLines(capture)).at("_run").occurrences);
  EXPECT_EQ(1u, capture.countContaining("Profile Result (Model ID : 7)"));

  capture.clear();
  { FinishProfiler again(7); }
  // Starts are not counted: one finish ended the model despite two starts. The whole tag is
  // compared, so a second report would fail this too.
  EXPECT_EQ(std::vector<std::string>{kNoWatcherToRelease}, capture.messages(kProfTag));

  capture.clear();
  profileFrom("run", 7);
  EXPECT_EQ(std::vector<std::string>{kNoWatcher}, capture.messages(kProfTag));
}

TEST_F(Profiler, RegistryObjectIsGoneWithTheLastWatcher) {
  setProfileProperty("1");
  StartProfiler a(31);
  StartProfiler b(32);
  { FinishProfiler finish(31); }
  // Releasing model 31 must leave the watcher of model 32 registered.
  EXPECT_NE(nullptr, HalvecNnProfiler::getProfileWatcher(32));
  { FinishProfiler finish(32); }
  // It is not made again in this process; watchers still are.
  EXPECT_EQ(nullptr, HalvecNnProfiler::getInstance(33));
  // The getInstance call above registered a watcher for 33 although it returned null, so a null
  // result does not mean that nothing was started.
  EXPECT_NE(nullptr, HalvecNnProfiler::getProfileWatcher(33));
  // No FinishProfiler covers model 33, so its watcher is released by hand to keep it out of later
  // tests.
  HalvecNnProfiler::releaseInstance(33);
}

TEST_F(Profiler, DefaultStartProfilesModelZero) {
  setProfileProperty("1");
  LogCapture capture;
  {
    StartProfiler start;
    ASSERT_NE(nullptr, HalvecNnProfiler::getProfileWatcher(0));
    { ScopedProfiling scope("zero", 0); }
    FinishProfiler finish(0);
  }
  EXPECT_EQ(1u, capture.countContaining("Profile Result (Model ID : 0)"));
  EXPECT_EQ(1u, reportRows(infoLines(capture)).count("_zero"));
}

// A simple latch: threads wait until all have arrived.
class Latch {
 public:
  explicit Latch(int count) : count(count) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The last thread to arrive brings the count to zero under the mutex, wakes the others and
    // goes on without waiting.
    if (--count == 0) {
      released.notify_all();
      return;
    }
    // The predicate guards against spurious wake-ups. The count is never reset, so a latch serves
    // one round, and an arrival beyond the count would wait forever.
    released.wait(lock, [this] { return count == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable released;
  int count;
};

TEST_F(Profiler, SeveralThreadsProfileOneModel) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 300;
  setProfileProperty("1");
  setOutputFlags(5);

  // "outer" stays open until the lambda returns, so everything else nests below it. A new tree is
  // built on each call because profileAppend takes ownership.
  auto oneIteration = [] {
    ScopedProfiling outer("outer", 9);
    profileFrom2("conv", 9, 1);
    profileUntil2("conv", 9, 1);
    profileExcludeFrom("wait", 9);
    profileExcludeUntil("wait", 9);
    profileAppend(calculated("calc", 5, {calculated("part", 2)}), 9);
  };

  LogCapture capture;
  {
    StartProfiler start(9);
    // The first scope of each label runs alone, so the tree has its shape
    // before the threads overlap their scopes.
    oneIteration();
    Latch startLine(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        startLine.arriveAndWait();
        for (int i = 0; i < kIterations; ++i) oneIteration();
      });
    }
    // Joining has to come before the finish: events still running after it would be dropped,
    // logged as errors and missing from the counts.
    for (std::thread& thread : threads) thread.join();
    FinishProfiler finish(9);
  }
  EXPECT_TRUE(errorLines(capture).empty());
  const std::map<std::string, ReportRow> rows = reportRows(infoLines(capture));
  // One iteration alone plus 4 * 300 in the threads makes 1201 occurrences for each label.
  const int expected = 1 + kThreads * kIterations;
  for (const char* name : {"_outer", "__conv_1", "__wait", "__calc", "___part"}) {
    ASSERT_EQ(1u, rows.count(name)) << name;
    EXPECT_EQ(expected, rows.at(name).occurrences) << name;
  }
  // Exactly five rows: overlapping threads must merge into the existing tree and not add branches
  // of their own.
  EXPECT_EQ(5u, rows.size());
}

TEST_F(Profiler, EventsAfterAConcurrentFinishAreDropped) {
  setProfileProperty("1");
  LogCapture capture;
  StartProfiler start(10);
  profileFrom("tick", 10);
  profileUntil("tick", 10);

  std::atomic<int> ticks{0};
  std::atomic<bool> finished{false};
  std::thread profiled([&] {
    bool last = false;
    while (!last) {
      // The flag is read before the pair of calls, so the round that sees it set runs entirely
      // after the finish. That guarantees at least two dropped calls.
      last = finished.load();
      profileFrom("tick", 10);
      profileUntil("tick", 10);
      ticks.fetch_add(1);
    }
  });
  while (ticks.load() < 50) std::this_thread::yield();
  { FinishProfiler finish(10); }
  finished.store(true);
  profiled.join();

  // The report came out healthy, and the calls made after it were dropped.
  EXPECT_EQ(1u, capture.countContaining("Finish printing the profiled data result..."));
  EXPECT_EQ(0u, capture.countContaining("An error occurred"));
  // A lower bound, because the thread may fit in more calls between the finish and the moment it
  // sees the flag.
  EXPECT_GE(capture.countContaining("There is no modelId matched!"), 2u);
}

}  // namespace
}  // namespace test
}  // namespace tulo
