/*
 * Runs the logging macros while a LogCapture is in scope and compares the collected text, tag and
 * priority with what each macro should produce. A capture has to exist before the lines it is
 * meant to hold. The snapshot test also counts how often a line's arguments are evaluated, because
 * a dropped debug line must cost nothing beyond the check. MinimumPriority changes liblog state
 * shared by the whole process, so it puts the old value back on leaving scope.
 */
#include <gtest/gtest.h>

// Ends up as the last bracketed field of the prefix, which the expected strings below spell out.
#define TULO_LOG_MODULE "UD::DSP"
#include <thread>

#include "common/tulo_log.h"
#include "tests/support/log_capture.h"

namespace {

using tulo::test::LogCapture;

int logWithGivenLine() {
  TULO_LOGI_AT(315, "DSP fw parser: %d\n", 1);
  return 0;
}

int logWithSourceLine() {
  TULO_LOG(ANDROID_LOG_DEBUG, "(+)\n");
  // The subtraction yields the line of the macro call, so this return must stay directly beneath
  // it.
  return __LINE__ - 1;
}

TEST(Logging, TuloLinesCarryTheFullPrefix) {
  LogCapture capture;
  logWithGivenLine();
  const int line = logWithSourceLine();
  TULO_LOG_FN(ANDROID_LOG_ERROR, "~dsp_model_info_t", 12, "gone %s\n", "now");

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
  EXPECT_EQ(lines[0].tag, "TULO");
  EXPECT_EQ(lines[0].message,
            "[Halvec][TULO][v1.6.23][UD::DSP] logWithGivenLine:315: DSP fw parser: 1\n");
  EXPECT_EQ(lines[1].priority, ANDROID_LOG_DEBUG) << "DEBUG lines are kept";
  EXPECT_EQ(lines[1].message, "[Halvec][TULO][v1.6.23][UD::DSP] logWithSourceLine:" +
                                  std::to_string(line) + ": (+)\n");
  EXPECT_EQ(lines[2].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(lines[2].message,
            tulo::test::tuloLine("UD::DSP", "~dsp_model_info_t", 12, "gone now\n"));
}

// Restores liblog's minimum priority when it goes.
class MinimumPriority {
 public:
  // liblog's setter returns the previous minimum, so one call both installs the new value and
  // saves the old one.
  explicit MinimumPriority(int priority) : saved(__android_log_set_minimum_priority(priority)) {}
  ~MinimumPriority() { __android_log_set_minimum_priority(saved); }

 private:
  const int saved;
};

// Inside a snapshot a thread's DEBUG lines follow what liblog said as it was
// taken: dropped without their arguments being looked at, or written; INFO
// lines and lines outside any snapshot still ask liblog.
TEST(Logging, DebugSnapshotDecidesDebugLinesOnce) {
  int evaluated = 0;
  // Numbers the evaluations, so the value printed in a line shows how many lines before it were
  // really formatted.
  auto count = [&evaluated] { return ++evaluated; };
  const MinimumPriority warn(ANDROID_LOG_WARN);
  {
    tulo::log::DebugSnapshot off;
    TULO_LOGD_AT(1, "off %d\n", count());
    EXPECT_EQ(evaluated, 0) << "a dropped line is not formatted";
    LogCapture capture;  // DEBUG lines are kept by liblog from here on
    TULO_LOGD_AT(2, "still off %d\n", count());
    TULO_LOGI_AT(3, "info %d\n", count());
    {
      const tulo::log::DebugSnapshot on;
      TULO_LOGD_AT(4, "on %d\n", count());
    }
    TULO_LOGD_AT(5, "off again %d\n", count());
    off.refresh();
    TULO_LOGD_AT(6, "refreshed %d\n", count());
    EXPECT_EQ(capture.messages("TULO"),
              (std::vector<std::string>{
                  tulo::test::tuloLine("UD::DSP", "TestBody", 3, "info 1\n"),
                  tulo::test::tuloLine("UD::DSP", "TestBody", 4, "on 2\n"),
                  tulo::test::tuloLine("UD::DSP", "TestBody", 6, "refreshed 3\n")}));
  }
  LogCapture capture;
  TULO_LOGD_AT(7, "asked %d\n", count());
  std::thread([&] { TULO_LOGD_AT(8, "other thread %d\n", count()); }).join();
  // Three evaluations inside the snapshot scope plus these two make five.
  EXPECT_EQ(evaluated, 5);
  EXPECT_EQ(capture.messages("TULO").size(), 2u);
}

TEST(Logging, ProfilerLinesCarryTheirOwnTagAndForm) {
  LogCapture capture;
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "getProfileWatcher", 76, "There is no modelId matched!\n");
  TULO_PROF_LOG_PLAIN(ANDROID_LOG_INFO, "Finish printing the profiled data result...\n");
  EXPECT_TRUE(capture.contains(ANDROID_LOG_ERROR, "HALVEC_NN_PROFILER",
                               "getProfileWatcher:76: There is no modelId matched!\n"));
  EXPECT_TRUE(capture.contains(ANDROID_LOG_INFO, "HALVEC_NN_PROFILER",
                               "Finish printing the profiled data result...\n"));
  EXPECT_EQ(capture.messages("TULO").size(), 0u);
}

TEST(Logging, LinesFromOtherThreadsAreCapturedInOrder) {
  LogCapture capture;
  // Joining before the next call fixes the order, so the index checks below cannot race.
  std::thread([] { TULO_LOGW_AT(1, "from a worker\n"); }).join();
  TULO_LOGW_AT(2, "from the test\n");
  const auto messages = capture.messages("TULO");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("from a worker"), std::string::npos);
  EXPECT_NE(messages[1].find("from the test"), std::string::npos);
}

}  // namespace
