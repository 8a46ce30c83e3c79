// Models profiled side by side: each watcher finishes and fails on its own,
// and threads' events reach their watcher in order and in full.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profiler/halvec_nn_profiler.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

// Every thread keeps its own scripted time: each reading advances it by 10
// µs, so a thread's sequence of calls always gets the same times, whatever
// runs beside it.
thread_local int64_t scriptedNow = 0;
ProfileTimePoint scriptedClock() {
  scriptedNow += 10;
  return at(scriptedNow);
}

// The occurrence count of the report row named `name` (indented), or -1.
int occurrencesOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    long long avg, min, max, self;
    double share;
    int occurrences;
    char label[128] = {0};
    if (std::sscanf(line.c_str(), "%lld us %lld us %lld us %lld us %lf %% %d %127s", &avg, &min,
                    &max, &self, &share, &occurrences, label) == 7 &&
        name == label) {
      return occurrences;
    }
  }
  return -1;
}

class ModelsSideBySide : public ProfilerTest {
 protected:
  static constexpr unsigned int kModelA = 41;
  static constexpr unsigned int kModelB = 42;

  void SetUp() override {
    ProfilerTest::SetUp();
    setOutputFlags(5);  // log, excluded scopes shown
    setProfileProperty("1");
    forTest_setProfileClock(scriptedClock);
  }
  void TearDown() override {
    forTest_setProfileClock(nullptr);
    ProfilerTest::TearDown();
  }

  // Half of model B's work: every kind of event, with operation numbers,
  // exclusion and calculated subtrees.
  static void modelBHalf(int firstRound) {
    for (int round = firstRound; round < firstRound + 20; ++round) {
      ScopedProfiling frame("frame", kModelB);
      profileFrom2("conv", kModelB, round % 3);
      profileUntil2("conv", kModelB, round % 3);
      profileExcludeFrom("wait", kModelB);
      profileExcludeUntil("wait", kModelB);
      profileAppend(calculated("dsp", 30 + round, {calculated("load", 10), calculated("run", 20)}),
                    kModelB);
    }
  }

  // Model B's report, profiled on its own thread; `middle` runs between the
  // two halves. `capture` is cleared before the finish.
  template <typename Middle>
  static std::vector<std::string> reportOfModelB(LogCapture& capture, Middle middle) {
    Gate halfDone;
    Gate goOn;
    std::thread worker([&] {
      scriptedNow = 0;
      modelBHalf(0);
      halfDone.open();
      goOn.wait();
      modelBHalf(20);
    });
    halfDone.wait();
    middle();
    goOn.open();
    worker.join();
    capture.clear();
    { FinishProfiler finish(kModelB); }
    return capture.messages(kProfTag);
  }
};

TEST_F(ModelsSideBySide, FinishingAndFailingOneModelLeavesTheOtherComplete) {
  LogCapture capture;
  StartProfiler startB(kModelB);
  const std::vector<std::string> alone = reportOfModelB(capture, [] {});
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(reportTitle(kModelB), alone[1]);
  // Every scope of both halves is in it (conv_1 and conv_2 first show up
  // after the first frame has closed, so they sit beside it).
  const std::vector<std::pair<std::string, int>> expected = {
      {"_frame", 40}, {"__conv", 14}, {"_conv_1", 13}, {"_conv_2", 13},
      {"__wait", 40}, {"__dsp", 40},  {"___load", 40}, {"___run", 40},
  };
  for (const auto& row : expected) {
    EXPECT_EQ(row.second, occurrencesOf(alone, row.first)) << row.first;
  }

  StartProfiler startA(kModelA);
  StartProfiler startBAgain(kModelB);
  std::vector<std::string> modelAErrors;
  const std::vector<std::string> sideBySide = reportOfModelB(capture, [&] {
    // Model A runs and fails (its first scope ends out of order) on a thread
    // of its own, then is finished while model B is half done.
    capture.clear();
    std::thread modelA([] {
      for (int i = 0; i < 20; ++i) {
        profileFrom("a.outer", kModelA);
        profileFrom("a.inner", kModelA);
        profileUntil("a.inner", kModelA);
        profileUntil("a.outer", kModelA);
      }
      profileFrom("a.open", kModelA);
      profileFrom("a.nested", kModelA);
      profileUntil("a.open", kModelA);  // fails: a.nested is still open
    });
    modelA.join();
    { FinishProfiler finishA(kModelA); }
    modelAErrors = profLines(capture, ANDROID_LOG_ERROR);
  });

  EXPECT_EQ(alone, sideBySide);
  EXPECT_EQ((std::vector<std::string>{
                profLine("processExitProfileData", 272,
                         "The end point of the scope to profile(a.open) is not matched.\n"),
                profLine("processExitProfileData", 273,
                         "Please check if these scope is in the synchronous flow.\n"),
                profLine("printProfileDataError", 124,
                         "An error occurred while processing the profile data.\n"),
                profLine("printProfileDataError", 125,
                         "Look into the log above, and you can uncover the cause.\n"),
            }),
            modelAErrors);
}

TEST_F(ModelsSideBySide, EventsStillBufferedInLiveThreadsAreInTheReport) {
  // Each thread's events wait in its own buffer; the finish comes while the
  // threads are still alive, right after their last events, with the worker
  // held so that nothing has been drained before.
  constexpr int kThreads = 3;
  constexpr int kRounds = 200;
  LogCapture capture;
  StartProfiler start(kModelA);
  profileFrom("round", kModelA);  // the label's first scope, alone
  profileUntil("round", kModelA);
  Gate release;
  std::vector<Gate> done(kThreads);
  std::vector<std::thread> threads;
  {
    tulo::MutexLock hold(HalvecNnProfiler::getProfileWatcher(kModelA)->getMutex());
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          profileFrom("round", kModelA);
          profileUntil("round", kModelA);
        }
        done[t].open();
        release.wait();
      });
    }
    for (Gate& gate : done) gate.wait();
  }
  { FinishProfiler finish(kModelA); }
  release.open();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  EXPECT_EQ(1 + kThreads * kRounds, occurrencesOf(capture.messages(kProfTag), "_round"));
}

TEST_F(ModelsSideBySide, ManyLabelsAndOperationNumbersKeepTheirOwnRows) {
  // More labels than the worker keeps at hand, each with and without an
  // operation number, over three rounds.
  constexpr int kLabels = 40;
  LogCapture capture;
  {
    StartProfiler start(kModelA);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kLabels; ++i) {
        const std::string label = "L" + std::to_string(i);
        profileFrom(label.c_str(), kModelA);
        profileUntil(label.c_str(), kModelA);
        profileFrom2(label.c_str(), kModelA, i % 4);
        profileUntil2(label.c_str(), kModelA, i % 4);
      }
    }
    FinishProfiler finish(kModelA);
  }
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  const std::vector<std::string> lines = capture.messages(kProfTag);
  for (int i = 0; i < kLabels; ++i) {
    const std::string label = "_L" + std::to_string(i);
    // Operation numbers 0 (and -1) name the plain label.
    EXPECT_EQ(i % 4 == 0 ? 6 : 3, occurrencesOf(lines, label)) << label;
    if (i % 4 != 0) {
      EXPECT_EQ(3, occurrencesOf(lines, label + "_" + std::to_string(i % 4))) << label;
    }
  }
}

TEST_F(ModelsSideBySide, AThreadThatDroppedAModelsChannelFindsItsWatcherAgain) {
  // A thread keeps channels for eight models at hand. It writes to models
  // A0..A7, then to A0 again (the channel it looks at first), then starts a
  // scope of A8, which takes A0's place; the watcher of A0 meanwhile retires
  // the channel the thread let go of. A0's next scopes must reach its watcher
  // through a channel of their own, not the retired one; after A0 is
  // finished and started again, its scopes reach the new watcher.
  constexpr unsigned int kFirst = 200;
  constexpr unsigned int kModels = 9;
  const auto labelOf = [](unsigned int model) { return "m" + std::to_string(model); };
  const auto scope = [&](unsigned int model) {
    const std::string label = labelOf(model);
    profileFrom(label.c_str(), model);
    profileUntil(label.c_str(), model);
  };
  LogCapture capture;
  for (unsigned int m = kFirst; m < kFirst + kModels; ++m) StartProfiler start(m);
  // Finishes `model`; its report must hold `count` scopes of its own and none
  // of another model.
  const auto finishAndCheck = [&](unsigned int model, int count) {
    capture.clear();
    { FinishProfiler finish(model); }
    const std::vector<std::string> lines = capture.messages(kProfTag);
    EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty()) << model;
    for (unsigned int other = kFirst; other < kFirst + kModels; ++other) {
      EXPECT_EQ(other == model ? count : -1, occurrencesOf(lines, "_" + labelOf(other)))
          << "report of model " << model << ", row of model " << other;
    }
  };
  std::thread thread([&] {
    scriptedNow = 0;
    for (unsigned int m = kFirst; m < kFirst + 8; ++m) scope(m);
    scope(kFirst);
    const std::string outer = labelOf(kFirst + 8);
    profileFrom(outer.c_str(), kFirst + 8);
    // Longer than the worker's longest period between passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < 3; ++i) scope(kFirst);
    profileUntil(outer.c_str(), kFirst + 8);
  });
  thread.join();
  finishAndCheck(kFirst, 5);
  for (unsigned int m = kFirst + 1; m < kFirst + kModels; ++m) finishAndCheck(m, 1);

  // Closed under a thread that writes on: the next watcher of the model gets
  // what comes after.
  StartProfiler start(kFirst);
  scope(kFirst);
  finishAndCheck(kFirst, 1);
  StartProfiler again(kFirst);
  scope(kFirst);
  scope(kFirst);
  finishAndCheck(kFirst, 2);
}

TEST_F(ModelsSideBySide, ALongLabelTravelsWhole) {
  // Labels beyond what an event carries inline go as whole records, in the
  // thread's order with the others.
  const std::string longLabel(3000, 'L');
  setOutputFlags(2);  // standard output: a log line would be cut at 1,024 bytes
  LogCapture capture;
  testing::internal::CaptureStdout();
  {
    StartProfiler start(kModelA);
    scriptedNow = 0;
    profileFrom("short", kModelA);
    profileFrom(longLabel.c_str(), kModelA);
    profileUntil(longLabel.c_str(), kModelA);
    profileUntil("short", kModelA);
    FinishProfiler finish(kModelA);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  std::vector<std::string> lines;
  std::istringstream rows(out);
  for (std::string line; std::getline(rows, line);) lines.push_back(line);
  EXPECT_EQ(1, occurrencesOf(lines, "_short"));
  // Nested in short, and whole.
  EXPECT_EQ(1, occurrencesOf(lines, "__" + longLabel.substr(0, 125)));
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
              return line.size() >= longLabel.size() + 9 &&
                     line.compare(line.size() - longLabel.size() - 9, std::string::npos,
                                  "       __" + longLabel) == 0;
            }));
}

}  // namespace
}  // namespace test
}  // namespace tulo
