// The latency stopwatch and its output.
#include "profiler/tulo_profiler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Texts = std::pair<std::string, std::string>;

// A clock the test sets by hand.
int64_t gNowUs = 0;
// Splits gNowUs into the seconds and microseconds of a timeval, keeping the microseconds below one
// million: 2999990 becomes 2 s and 999990 us. The stopwatch gets this in place of a real clock, so
// a run's length depends on the values a test sets and not on the machine.
timeval manualClock() {
  timeval t{};
  t.tv_sec = static_cast<time_t>(gNowUs / 1000000);
  t.tv_usec = static_cast<suseconds_t>(gNowUs % 1000000);
  return t;
}

// Each test gets a fresh watch, so runs recorded in one test cannot show up in another. The
// helpers set gNowUs first and call the stopwatch second, because the time has to be in place when
// BEGIN or END reads it.
class Stopwatch : public ::testing::Test {
 protected:
  void beginAt(const std::string& name, int64_t us) {
    gNowUs = us;
    watch.BEGIN(name);
  }
  void endAt(const std::string& name, int64_t us) {
    gNowUs = us;
    watch.END(name);
  }
  // Runs of `name` one after the other, each [begin, end).
  void runs(const std::string& name, const std::vector<std::pair<int64_t, int64_t>>& spans) {
    for (const auto& span : spans) {
      beginAt(name, span.first);
      endAt(name, span.second);
    }
  }
  // PRINT, with what it wrote to standard output.
  Texts print(const std::string& name, const std::string& mode, std::string* out) {
    testing::internal::CaptureStdout();
    Texts texts = watch.PRINT(name, mode);
    *out = testing::internal::GetCapturedStdout();
    return texts;
  }

  TuloProfiler watch{&manualClock};
};

struct TimeCase {
  unsigned long latency;
  const char* text;
};

TEST(PrintTime, GroupsThousandsWithPaddedGroups) {
  // Groups after the first are padded to three digits, so 5007 gives 5,007 and not 5,7. The
  // millions are the top group and are not split again: 1234567890 keeps 1234 in front.
  const TimeCase cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {5007, "5,007"},
      {999999, "999,999"},
      {1000000, "1,000,000"},
      {1002003, "1,002,003"},
      {1234567890, "1234,567,890"},
  };
  for (const TimeCase& c : cases) {
    testing::internal::CaptureStdout();
    const Texts texts = printTime(c.latency, "infer");
    EXPECT_EQ(std::string("infer() latency [ ") + c.text + " ] us\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(Texts(c.text, "0"), texts);
  }
}

struct RateCase {
  unsigned long latency;
  const char* line;
  const char* rate;
};

TEST(PrintTime, ModelExecutionsAlsoShowTheFrameRate) {
  // The rate is 1000000 divided by the latency in microseconds: 16000 gives 62.5. The printed line
  // has two decimals, while the returned text drops trailing zeros and stops at six significant
  // digits, so 3 us prints 333333.33 and returns 333333.
  const RateCase cases[] = {
      {16000, "runExecuteModelAsync() latency [ 16,000 ] us, [ 62.50 ] fps\n", "62.5"},
      {2000000, "runExecuteModelAsync() latency [ 2,000,000 ] us, [ 0.50 ] fps\n", "0.5"},
      {500, "runExecuteModelAsync() latency [ 500 ] us, [ 2000.00 ] fps\n", "2000"},
      {3, "runExecuteModelAsync() latency [ 3 ] us, [ 333333.33 ] fps\n", "333333"},
  };
  for (const RateCase& c : cases) {
    testing::internal::CaptureStdout();
    const Texts texts = printTime(c.latency, "runExecuteModelAsync");
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.rate, texts.second);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(Texts("16,000", "62.5"), printTime(16000, "ExecuteModel"));
  testing::internal::GetCapturedStdout();
}

struct ModeCase {
  const char* mode;
  std::vector<std::pair<int64_t, int64_t>> spans;
  const char* line;  // "" when nothing is printed
  Texts texts;
};

TEST_F(Stopwatch, PrintCombinesRunsAsTheModeSays) {
  // BLOCKING takes the median run: 10, 20, 30 and 1000 give (20 + 30) / 2 = 25, so the outlier
  // does not pull the result up. NON-BLOCKING divides the span from the first begin to the last
  // end by the number of runs: 100000 / 4 = 25000, where the average of the overlapping runs would
  // be 28750. The single run comes out as it is, although its mode is unknown too.
  const ModeCase cases[] = {
      {"BLOCKING",
       {{0, 10}, {100, 120}, {200, 230}, {300, 1300}},
       "f() latency [ 25 ] us\n",
       {"25", "0"}},
      {"BLOCKING", {{0, 10}, {100, 130}}, "f() latency [ 20 ] us\n", {"20", "0"}},
      {"BLOCKING", {{0, 10}, {100, 120}, {200, 1200}}, "f() latency [ 20 ] us\n", {"20", "0"}},
      {"NON-BLOCKING",
       {{0, 30000}, {25000, 55000}, {50000, 80000}, {75000, 100000}},
       "f() latency [ 25,000 ] us\n",
       {"25,000", "0"}},
      {"any", {{10, 1244}}, "f() latency [ 1,234 ] us\n", {"1,234", "0"}},  // one run
      {"blocking", {{0, 10}, {20, 40}}, "", {"0", "0"}},                    // unknown mode
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // The cases share one watch and the name f, so each case relies on the PRINT calls before it
    // having emptied the list.
    runs("f", c.spans);
    std::string out;
    EXPECT_EQ(c.texts, print("f", c.mode, &out));
    EXPECT_EQ(c.line, out);
    // The runs are forgotten either way.
    EXPECT_EQ(Texts("0", "0"), print("f", c.mode, &out));
    EXPECT_EQ("vector size is zero!!\n", out);
  }
}

TEST_F(Stopwatch, UnknownNamesAreReported) {
  std::string out;
  EXPECT_EQ(Texts("0", "0"), print("never", "BLOCKING", &out));
  EXPECT_EQ("Function Name is not found!!\n", out);

  testing::internal::CaptureStdout();
  watch.END("never");
  watch.CLEAR("never");
  EXPECT_EQ("Function Name is not found!!\nFunction Name is not found!!\n",
            testing::internal::GetCapturedStdout());
  // END recorded nothing: a later run of another name is measured right.
  runs("other", {{0, 7}});
  EXPECT_EQ(Texts("7", "0"), print("other", "BLOCKING", &out));
}

TEST_F(Stopwatch, ClearForgetsTheRuns) {
  runs("f", {{0, 10}, {20, 30}});
  testing::internal::CaptureStdout();
  watch.CLEAR("f");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  std::string out;
  print("f", "BLOCKING", &out);
  EXPECT_EQ("vector size is zero!!\n", out);
}

TEST_F(Stopwatch, RunsStillOpenWaitForTheirEnd) {
  runs("f", {{0, 10}});
  beginAt("f", 100);  // no END yet
  std::string out;
  // Just the finished run from 0 to 10 counts. The open one keeps its begin time of 100 through
  // both PRINT calls, so the END at 145 still gives 45.
  EXPECT_EQ(Texts("10", "0"), print("f", "BLOCKING", &out));
  EXPECT_EQ("f() latency [ 10 ] us\n", out);

  // Only the open run is left: nothing to measure yet.
  EXPECT_EQ(Texts("0", "0"), print("f", "BLOCKING", &out));
  EXPECT_EQ("vector size is zero!!\n", out);

  endAt("f", 145);
  EXPECT_EQ(Texts("45", "0"), print("f", "BLOCKING", &out));
}

TEST_F(Stopwatch, ClockSteppingBackGivesZero) {
  beginAt("f", 5000000);
  endAt("f", 4000000);
  std::string out;
  EXPECT_EQ(Texts("0", "0"), print("f", "BLOCKING", &out));
  EXPECT_EQ("f() latency [ 0 ] us\n", out);

  // One run of -10 us, held at 0, and one of 20 us give 10. Without the hold at zero the result
  // would be 5. The first run also crosses a full second, so tv_sec falls from 3 to 2 while
  // tv_usec rises.
  beginAt("g", 3000000);
  endAt("g", 2999990);
  beginAt("g", 3000000);
  endAt("g", 3000020);
  EXPECT_EQ(Texts("10", "0"), print("g", "BLOCKING", &out));
}

TEST(StopwatchInstance, IsSharedAndSafeAcrossThreads) {
  TuloProfiler* watch = TuloProfiler::getInstance();
  ASSERT_EQ(watch, TuloProfiler::getInstance());
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([watch, t] {
      const std::string name = "worker" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        watch->BEGIN(name);
        watch->END(name);
        // Prints at i = 9, 19, 29, 39 and 49, five times in each of the four threads, which makes
        // the 20 lines expected below.
        if (i % 10 == 9) watch->PRINT(name, "BLOCKING");
      }
    });
  }
  // The threads must be joined before the capture is read and closed, or late lines would be
  // missing from it.
  for (std::thread& thread : threads) thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  // Every PRINT wrote one line. Which END closes which BEGIN depends on how
  // the threads interleave, so a PRINT may find its run not ended yet.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(20u, lines.size());
  for (const std::string& line : lines) {
    const bool latency =
        line.rfind("worker", 0) == 0 && line.find("() latency [ ") != std::string::npos;
    EXPECT_TRUE(latency || line == "vector size is zero!!") << line;
  }
}

}  // namespace
