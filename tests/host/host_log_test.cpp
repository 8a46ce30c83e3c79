// The host stand-ins' log and a program's level on a Linux host: the
// ANDROID_LOG_TAGS form, the level per tag through liblog's one minimum, the
// line logger, and the levels of the stand-ins' own lines.
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/log/include/tulo_host_log.h"
#include "interfaces/tulo_model.h"
#include "tests/support/log_capture.h"

namespace {

using tulo::host::LogTags;

TEST(HostLog, ParsesTheAndroidLogTagsForm) {
  struct Case {
    const char* text;
    bool allTaken;
    int all;
    std::vector<std::pair<std::string, int>> tags;
    size_t errors;
  };
  const Case cases[] = {
      {nullptr, true, -1, {}, 0},
      {"", true, -1, {}, 0},
      {"*:w", true, ANDROID_LOG_WARN, {}, 0},
      {" \t*:E  ", true, ANDROID_LOG_ERROR, {}, 0},
      {"TULO:d *:e", true, ANDROID_LOG_ERROR, {{"TULO", ANDROID_LOG_DEBUG}}, 0},
      {"TULO", true, -1, {{"TULO", ANDROID_LOG_VERBOSE}}, 0},
      {"*:s", true, ANDROID_LOG_SILENT, {}, 0},
      {"a:v b:i c:f",
       true,
       -1,
       {{"a", ANDROID_LOG_VERBOSE}, {"b", ANDROID_LOG_INFO}, {"c", ANDROID_LOG_FATAL}},
       0},
      {"*:x", false, -1, {}, 1},
      {":d TULO: TULO:dd", false, -1, {}, 3},
      {"bad:q *:i", false, ANDROID_LOG_INFO, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    LogTags tags;
    std::vector<std::string> errors;
    EXPECT_EQ(tulo::host::parseLogTags(c.text, &tags, &errors), c.allTaken);
    EXPECT_EQ(tags.all, c.all);
    EXPECT_EQ(tags.tags, c.tags);
    EXPECT_EQ(errors.size(), c.errors);
  }
}

// Puts the process's setting back to nothing set, liblog's logger included.
struct HostLogSetting : ::testing::Test {
  ~HostLogSetting() override {
    tulo::host::setLogPriority(-1);
    tulo::host::setDefaultLogPriority(-1);
    tulo::host::applyLogTags(nullptr);
    __android_log_set_logger(__android_log_stderr_logger);
  }
};

TEST_F(HostLogSetting, LevelsPerTagDefaultAndForcedLevel) {
  tulo::host::applyLogTags("TULO:d *:e");
  // liblog keeps one minimum, the lowest of the setting; the tags' own
  // levels are kept by the logger.
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEBUG);
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_DEBUG);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_ERROR);
  EXPECT_EQ(tulo::host::logPriorityFor(nullptr), ANDROID_LOG_ERROR);

  // A program's default does not override a "*" entry...
  tulo::host::setDefaultLogPriority(ANDROID_LOG_WARN);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_ERROR);
  // ...but stands for it when there is none.
  tulo::host::applyLogTags("TULO:i");
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_INFO);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_WARN);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_INFO);

  // A forced level is every tag's, and gives the setting back when lifted.
  tulo::host::setLogPriority(ANDROID_LOG_VERBOSE);
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_VERBOSE);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_VERBOSE);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_VERBOSE);
  tulo::host::setLogPriority(-1);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_WARN);

  // Nothing set: liblog's own default again.
  tulo::host::setDefaultLogPriority(-1);
  tulo::host::applyLogTags(nullptr);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEFAULT);
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_INFO);
}

TEST_F(HostLogSetting, BadEntriesAndPrioritiesAreReported) {
  tulo::test::LogCapture capture;
  tulo::host::setDefaultLogPriority(42);
  tulo::host::setLogPriority(-7);
  // Reported before the setting takes its logger.
  tulo::host::applyLogTags("*:q TULO:d");
  EXPECT_EQ(capture.messages(TULO_HOST_LOG_TAG),
            (std::vector<std::string>{
                "host log: setDefaultLogPriority(42): not a priority, ignored",
                "host log: setLogPriority(-7): not a priority, ignored",
                "host log: ANDROID_LOG_TAGS: '*:q' is not <tag>:<level> with a level of v d i w "
                "e f s, left out"}));
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_DEBUG) << "the good entry is taken";
}

// What the program writes to stderr while `body` runs.
template <typename Body>
std::string stderrOf(Body body) {
  char path[] = "/tmp/tulo_host_log_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST_F(HostLogSetting, LineLoggerWritesEachLineOnceAndFiltersPerTag) {
  tulo::host::applyLogTags("TULO:d *:w");
  tulo::host::useLineLogger();
  const std::string written = stderrOf([] {
    __android_log_print(ANDROID_LOG_DEBUG, "TULO", "a line that ends in a line feed\n");
    __android_log_print(ANDROID_LOG_INFO, "TULO", "one that does not");
    __android_log_print(ANDROID_LOG_INFO, "other", "below its tag's level");
    __android_log_print(ANDROID_LOG_WARN, "other", "at its tag's level %d", 5);
    __android_log_print(ANDROID_LOG_VERBOSE, "TULO", "below the floor");
  });
  const std::string head = R"(\d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ )";
  const std::regex expected("TULO D " + head + "a line that ends in a line feed\n" + "TULO I " +
                            head + "one that does not\n" +  //
                            "other W " + head + "at its tag's level 5\n");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

// The stand-ins' lines: an expected miss at DEBUG, a refused call at WARN.
TEST(HostLog, StandInLinesCarryTheirTagAndLevel) {
  tulo::test::LogCapture capture;
  tulo::nn::TuloMemoryManager memory(3);
  EXPECT_EQ(memory.AllocateBuffer(0, TULO_MEM_TYPE_HEAP), nullptr);
  char outside[4];
  _tulo_memory found{};
  EXPECT_EQ(memory.GetMatchedTMABuffers(3, outside, 4, &found), 1);
  std::ostringstream miss;
  miss << "model: GetMatchedTMABuffers: no memory holds [" << static_cast<void*>(outside)
       << ", +4)";
  EXPECT_TRUE(capture.contains(ANDROID_LOG_WARN, TULO_HOST_LOG_TAG,
                               "model: AllocateBuffer(size 0, type 1) refused"));
  EXPECT_TRUE(capture.contains(ANDROID_LOG_DEBUG, TULO_HOST_LOG_TAG, miss.str()))
      << capture.messages(TULO_HOST_LOG_TAG).size();
}

// Run by CTest with ANDROID_LOG_TAGS="TULO:d tulo_host:e *:w" (test
// host_log_tags_at_load): the library took it as it was loaded.
TEST(HostLog, TakesAndroidLogTagsAtLoad) {
  const char* tags = getenv("ANDROID_LOG_TAGS");
  if (tags == nullptr || std::string(tags) != "TULO:d tulo_host:e *:w") {
    GTEST_SKIP() << "run by host_log_tags_at_load";
  }
  EXPECT_EQ(tulo::host::logPriorityFor("TULO"), ANDROID_LOG_DEBUG);
  EXPECT_EQ(tulo::host::logPriorityFor(TULO_HOST_LOG_TAG), ANDROID_LOG_ERROR);
  EXPECT_EQ(tulo::host::logPriorityFor("dsp_sim"), ANDROID_LOG_WARN);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEBUG);
}

}  // namespace
