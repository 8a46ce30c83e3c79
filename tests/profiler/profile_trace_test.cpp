// The timeline a finish writes as a Chrome trace when output bit 3 is set:
// events, nesting and durations, the file's name and safety, and its limits.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "profiler/halvec_nn_profiler.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"

namespace tulo {
namespace test {
namespace {

using nlohmann::json;

constexpr const char* kTraceDirProperty = "vendor.qvr.profile.trace.dir";

// The scripted clock: every reading gives the time the test set last.
std::atomic<int64_t> scriptedNow{0};
ProfileTimePoint scriptedClock() { return at(scriptedNow.load()); }

struct TraceEvent {
  std::string name;
  std::string category;
  int64_t start;
  int64_t duration;

  bool operator==(const TraceEvent& o) const {
    return std::tie(name, category, start, duration) ==
           std::tie(o.name, o.category, o.start, o.duration);
  }
};

std::ostream& operator<<(std::ostream& out, const TraceEvent& e) {
  return out << e.name << "/" << e.category << "@" << e.start << "+" << e.duration;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProfileTrace : public ProfilerTest {
 protected:
  void SetUp() override {
    ProfilerTest::SetUp();
    char pattern[] = "/tmp/tulo_trace_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder = pattern;
    forTest_property_set(kTraceDirProperty, folder.c_str());
    setOutputFlags(8);
    setProfileProperty("1");
  }

  void TearDown() override {
    forTest_setProfileClock(nullptr);
    forTest_setProfileTraceEventCap(0);
    forTest_property_unset(kTraceDirProperty);
    for (const std::string& name : filesInFolder()) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
    ProfilerTest::TearDown();
  }

  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string traceName(unsigned int modelId, const char* suffix = "") {
    return "tulo_trace_model" + std::to_string(modelId) + "_pid" + std::to_string(getpid()) +
           suffix + ".json";
  }

  json parseTrace(const std::string& name) const {
    const std::string text = readFile(folder + "/" + name);
    json trace = json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(trace.is_discarded()) << text;
    return trace;
  }

  // The complete events of a trace, ordered by start, longer first.
  static std::vector<TraceEvent> scopes(const json& trace) {
    std::vector<TraceEvent> out;
    for (const json& event : trace.at("traceEvents")) {
      if (event.at("ph") != "X") continue;
      EXPECT_EQ(getpid(), event.at("pid").get<int>());
      EXPECT_EQ(static_cast<int>(gettid()), event.at("tid").get<int>());
      out.push_back(TraceEvent{event.at("name").get<std::string>(),
                               event.at("cat").get<std::string>(), event.at("ts").get<int64_t>(),
                               event.at("dur").get<int64_t>()});
    }
    std::sort(out.begin(), out.end(), [](const TraceEvent& a, const TraceEvent& b) {
      return a.start != b.start ? a.start < b.start : a.duration > b.duration;
    });
    return out;
  }

  // A short sequence of model `modelId` at times 100 to 150.
  static void shortSequence(unsigned int modelId) {
    forTest_setProfileClock(scriptedClock);
    scriptedNow = 100;
    profileFrom("run", modelId);
    scriptedNow = 150;
    profileUntil("run", modelId);
  }

  std::string folder;
};

TEST_F(ProfileTrace, EveryScopeIsOneCompleteEventNestedAsItRan) {
  constexpr unsigned int kModel = 51;
  forTest_setProfileClock(scriptedClock);
  LogCapture capture;
  {
    StartProfiler start(kModel);
    const auto step = [](int64_t now) { scriptedNow = now; };
    step(1000), profileFrom("frame", kModel);
    step(1010), profileFrom2("conv", kModel, 2);
    step(1050), profileUntil2("conv", kModel, 2);
    step(1060), profileExcludeFrom("wait", kModel);
    step(1080), profileExcludeUntil("wait", kModel);
    step(1085), profileAppend(
                    calculated("dsp", 30, {calculated("load", 10), calculated("run", 20)}), kModel);
    step(1200), profileUntil("frame", kModel);
    {
      step(1300);
      ScopedProfiling again("frame", kModel);
      step(1350);
    }
    // Bytes a label may carry that JSON must escape or cannot hold.
    step(1400), profileFrom("odd \"label\"\t\xff", kModel);
    step(1410), profileUntil("odd \"label\"\t\xff", kModel);
    FinishProfiler finish(kModel);
  }
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_WARN).empty());
  ASSERT_EQ(std::vector<std::string>{traceName(kModel)}, filesInFolder());

  const json trace = parseTrace(traceName(kModel));
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(kModel, trace.at("otherData").at("modelId").get<unsigned int>());
  EXPECT_EQ(0, trace.at("otherData").at("droppedEvents").get<int>());
  EXPECT_EQ(8, trace.at("otherData").at("storedEvents").get<int>());

  const std::vector<TraceEvent> expected = {
      {"frame", "scope", 1000, 200},
      {"conv_2", "scope", 1010, 40},
      {"wait", "excluded", 1060, 20},
      // Laid end to end from the moment the subtree was appended.
      {"dsp", "calculated", 1085, 30},
      {"load", "calculated", 1085, 10},
      {"run", "calculated", 1095, 20},
      {"frame", "scope", 1300, 50},
      {"odd \"label\"\t\xef\xbf\xbd", "scope", 1400, 10},
  };
  const std::vector<TraceEvent> actual = scopes(trace);
  EXPECT_EQ(expected, actual);

  // Nesting as a viewer sees it: the first frame holds everything up to the
  // second one, dsp holds load and run.
  ASSERT_EQ(expected.size(), actual.size());
  const auto inside = [](const TraceEvent& inner, const TraceEvent& outer) {
    return inner.start >= outer.start &&
           inner.start + inner.duration <= outer.start + outer.duration;
  };
  for (size_t i = 1; i <= 5; ++i) EXPECT_TRUE(inside(actual[i], actual[0])) << actual[i];
  EXPECT_TRUE(inside(actual[4], actual[3]));
  EXPECT_TRUE(inside(actual[5], actual[3]));
  EXPECT_FALSE(inside(actual[5], actual[4]));
}

TEST_F(ProfileTrace, TimesFromTheCpuCounterAgreeWithTheWallClock) {
  constexpr unsigned int kModel = 52;
  int64_t before = 0;
  int64_t after = 0;
  {
    StartProfiler start(kModel);
    before = profileNow().time_since_epoch().count();
    profileFrom("sleep", kModel);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    profileUntil("sleep", kModel);
    after = profileNow().time_since_epoch().count();
    FinishProfiler finish(kModel);
  }
  const std::vector<TraceEvent> events = scopes(parseTrace(traceName(kModel)));
  ASSERT_EQ(1u, events.size());
  // The counter is mapped to the wall clock through a measured rate: on a
  // loaded machine or an emulator the two agree to some microseconds.
  constexpr int64_t kSlack = 50;
  EXPECT_GE(events[0].start, before - kSlack);
  EXPECT_GE(events[0].duration, 3000 - kSlack);
  EXPECT_LE(events[0].start + events[0].duration, after + kSlack);
}

TEST_F(ProfileTrace, EventsPastTheCapAreCountedNotKept) {
  constexpr unsigned int kModel = 53;
  forTest_setProfileTraceEventCap(3);
  forTest_setProfileClock(scriptedClock);
  {
    StartProfiler start(kModel);
    for (int i = 0; i < 5; ++i) {
      scriptedNow = 100 * i;
      profileFrom("tick", kModel);
      scriptedNow = 100 * i + 10;
      profileUntil("tick", kModel);
    }
    FinishProfiler finish(kModel);
  }
  const json trace = parseTrace(traceName(kModel));
  EXPECT_EQ(3, trace.at("otherData").at("eventCap").get<int>());
  EXPECT_EQ(3, trace.at("otherData").at("storedEvents").get<int>());
  EXPECT_EQ(2, trace.at("otherData").at("droppedEvents").get<int>());
  const std::vector<TraceEvent> expected = {
      {"tick", "scope", 0, 10}, {"tick", "scope", 100, 10}, {"tick", "scope", 200, 10}};
  EXPECT_EQ(expected, scopes(trace));
}

TEST_F(ProfileTrace, NoBitNoFile) {
  setOutputFlags(1 | 4);
  {
    StartProfiler start(54);
    shortSequence(54);
    FinishProfiler finish(54);
  }
  EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(ProfileTrace, AnExistingNameIsNeverOpenedNorFollowed) {
  constexpr unsigned int kModel = 55;
  // A planted link at the plain name, pointing at a file that must survive,
  // and a plain file at the second name.
  const std::string victim = folder + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(0, symlink(victim.c_str(), (folder + "/" + traceName(kModel)).c_str()));
  { std::ofstream(folder + "/" + traceName(kModel, "_2")) << "mine"; }

  LogCapture capture;
  {
    StartProfiler start(kModel);
    shortSequence(kModel);
    FinishProfiler finish(kModel);
  }
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
  EXPECT_EQ("keep", readFile(victim));
  EXPECT_EQ("mine", readFile(folder + "/" + traceName(kModel, "_2")));
  const std::vector<TraceEvent> expected = {{"run", "scope", 100, 50}};
  EXPECT_EQ(expected, scopes(parseTrace(traceName(kModel, "_3"))));
}

struct NoTraceCase {
  const char* name;
  const char* folder;  // null: property absent
  int priority;        // of the one line logged
  const char* text;    // part of that line
};

TEST_F(ProfileTrace, WithoutAUsableFolderOneLineSaysSo) {
  const NoTraceCase cases[] = {
      {"property absent", nullptr, ANDROID_LOG_WARN, "vendor.qvr.profile.trace.dir is not set"},
      {"missing folder", "/nonexistent/tulo/trace", ANDROID_LOG_ERROR, "No such file or directory"},
      {"not a folder", "/dev/null", ANDROID_LOG_ERROR, "Not a directory"},
  };
  for (const NoTraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder != nullptr) {
      forTest_property_set(kTraceDirProperty, c.folder);
    } else {
      forTest_property_unset(kTraceDirProperty);
    }
    LogCapture capture;
    {
      StartProfiler start(56);
      shortSequence(56);
      FinishProfiler finish(56);
    }
    const std::vector<std::string> warnings = profLines(capture, ANDROID_LOG_WARN);
    const std::vector<std::string> errors = profLines(capture, ANDROID_LOG_ERROR);
    const std::vector<std::string>& logged = c.priority == ANDROID_LOG_WARN ? warnings : errors;
    EXPECT_EQ(1u, warnings.size() + errors.size());
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find(c.text)) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("model 56")) << logged[0];
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
