// The timeline a finish writes as a Chrome trace when output bit 3 is set:
// events, nesting and durations, thread names, the stages of requests with
// their flows, counters, the file's name and safety, and its limits.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "profiler/halvec_nn_profiler.h"
#include "tests/profiler/profiler_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/trace/timeline_rows.h"

// A request's stage made by C code (profile_c_api_check.c).
extern "C" void cApiRequestStage(const char* label, unsigned int modelId, uint64_t requestId,
                                 uint64_t start, uint64_t end);

namespace tulo {
namespace test {
namespace {

using nlohmann::json;

// The calling thread's name as the system reports it.
std::string ownThreadName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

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

// Labels are the host's bytes. In the file each one is a valid JSON string:
// well-formed UTF-8 is kept byte for byte (two, three and four bytes, up to
// U+10FFFF), every byte of an ill-formed sequence (stray, truncated, overlong,
// a surrogate, past U+10FFFF) becomes U+FFFD, control characters, quotes and
// backslashes are escaped.
TEST_F(ProfileTrace, LabelsAreValidJsonKeepingValidUtf8ByteForByte) {
  constexpr unsigned int kModel = 58;
  const std::string fffd = "\\ufffd";
  struct Case {
    const char* what;
    std::string label;  // the label's bytes after its case tag
    std::string json;   // how the file writes them, inside the quotes
  };
  const Case cases[] = {
      {"ASCII and DEL", "run \x7f", "run \x7f"},
      {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"smallest two-byte", "\xc2\x80", "\xc2\x80"},
      {"largest two-byte", "\xdf\xbf", "\xdf\xbf"},
      {"euro sign", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"smallest three-byte", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above the surrogates", "\xee\x80\x80", "\xee\x80\x80"},
      {"largest three-byte", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"smallest four-byte", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"byte 0xff", "\xff", fffd},
      {"overlong two-byte", "\xc0\xaf", fffd + fffd},
      {"overlong three-byte", "\xe0\x80\xaf", fffd + fffd + fffd},
      {"overlong three-byte of U+07FF", "\xe0\x9f\xbf", fffd + fffd + fffd},
      {"overlong four-byte", "\xf0\x80\x80\xaf", fffd + fffd + fffd + fffd},
      {"overlong four-byte of U+FFFF", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"three-byte cut by a letter", "\xe2\x82x", fffd + fffd + "x"},
      {"four-byte cut by a letter", "\xf0\x9f\x98x", fffd + fffd + fffd + "x"},
      {"three-byte cut by the end", "\xe2\x82", fffd + fffd},
      {"four-byte cut by the end", "\xf0\x9f\x98", fffd + fffd + fffd},
      {"control characters", "a\x01\n\x1f", "a\\u0001\\u000a\\u001f"},
      {"quote and backslash", "say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
  };
  forTest_setProfileClock(scriptedClock);
  {
    StartProfiler start(kModel);
    int64_t now = 100;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      const std::string label = "c" + std::to_string(i) + ":" + cases[i].label;
      scriptedNow = now;
      profileFrom(label.c_str(), kModel);
      scriptedNow = now + 5;
      profileUntil(label.c_str(), kModel);
      now += 10;
    }
    FinishProfiler finish(kModel);
  }
  const std::string text = readFile(folder + "/" + traceName(kModel));
  // The whole file parses; nlohmann-json refuses ill-formed UTF-8 itself.
  const json trace = parseTrace(traceName(kModel));
  ASSERT_TRUE(trace.is_object());
  std::vector<std::string> names;
  for (const TraceEvent& e : scopes(trace)) names.push_back(e.name);
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string tag = "c" + std::to_string(i) + ":";
    EXPECT_NE(std::string::npos, text.find("{\"name\":\"" + tag + c.json + "\",\"cat\""))
        << "not written as expected";
    // Read back, the name is the label with U+FFFD for each ill-formed byte.
    const json decoded = json::parse("\"" + tag + c.json + "\"", nullptr, false);
    ASSERT_FALSE(decoded.is_discarded());
    EXPECT_EQ(decoded.get<std::string>(), names[i]);
  }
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

TEST_F(ProfileTrace, WithoutRequestsTheFileIsTheScopesAndTheThreadNames) {
  // The whole file of one plain scope: besides the process's name, the only
  // metadata is the name of the thread that had events.
  constexpr unsigned int kModel = 58;
  {
    StartProfiler start(kModel);
    shortSequence(kModel);
    FinishProfiler finish(kModel);
  }
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  const std::string expected =
      "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"modelId\":58,\"pid\":" + pid +
      ",\"eventCap\":500000,\"storedEvents\":1,\"droppedEvents\":0},\n\"traceEvents\":[\n"
      "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + pid +
      ",\"tid\":0,\"args\":{\"name\":\"model 58\"}},\n"
      "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + pid + ",\"tid\":" + tid +
      ",\"args\":{\"name\":\"" + ownThreadName() + "\"}},\n"
      "{\"name\":\"run\",\"cat\":\"scope\",\"ph\":\"X\",\"ts\":100,\"dur\":50,\"pid\":" + pid +
      ",\"tid\":" + tid + "}\n]}\n";
  EXPECT_EQ(expected, readFile(folder + "/" + traceName(kModel)));
}

// Runs `body` on a new thread named `name` and waits for it; its system id.
template <typename Body>
int onThreadNamed(const char* name, Body body) {
  std::atomic<int> tid{0};
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), name);
    tid = static_cast<int>(gettid());
    body();
  });
  thread.join();
  return tid.load();
}

TEST_F(ProfileTrace, EveryThreadWithEventsIsNamedAsTheSystemNamedIt) {
  constexpr unsigned int kModel = 59;
  forTest_setProfileClock(scriptedClock);
  int worker = 0, quoted = 0, idle = 0;
  {
    StartProfiler start(kModel);
    shortSequence(kModel);
    worker = onThreadNamed("tulo_worker", [] {
      scriptedNow = 200;
      profileFrom("work", kModel);
      scriptedNow = 210;
      profileUntil("work", kModel);
    });
    // A name JSON must escape.
    quoted = onThreadNamed("say \"hi\"", [] {
      scriptedNow = 300;
      profileSpan("hello", kModel, 290);
    });
    // A thread without events of the model is not named.
    idle = onThreadNamed("idle", [] { profileFrom("other", kModel + 100); });
    FinishProfiler finish(kModel);
  }
  const json trace = parseTrace(traceName(kModel));
  std::map<int, std::string> names;
  int processNames = 0;
  for (const json& event : trace.at("traceEvents")) {
    if (event.at("ph") != "M") continue;
    EXPECT_EQ(getpid(), event.at("pid").get<int>());
    if (event.at("name") == "process_name") {
      ++processNames;
      EXPECT_EQ("model 59", event.at("args").at("name"));
      continue;
    }
    ASSERT_EQ("thread_name", event.at("name"));
    EXPECT_TRUE(names.emplace(event.at("tid").get<int>(), event.at("args").at("name")).second)
        << "thread " << event.at("tid") << " named twice";
  }
  EXPECT_EQ(1, processNames);
  const std::map<int, std::string> expected = {{static_cast<int>(gettid()), ownThreadName()},
                                               {worker, "tulo_worker"},
                                               {quoted, "say \"hi\""}};
  EXPECT_EQ(expected, names);
  EXPECT_EQ(0u, names.count(idle));
}

// A stage of a request as the file shows it: a complete event of category
// "request" with the ids as its arguments.
struct Stage {
  std::string name;
  double start;
  int tid;
  uint64_t requestId;
  uint32_t subTaskId;
};

// A flow event as the file shows it.
struct FlowPoint {
  std::string phase;
  double start;
  int tid;
};

TEST_F(ProfileTrace, StagesOfARequestCarryItsIdsAndOneFlowTiesThemAcrossThreads) {
  constexpr unsigned int kModel = 60;
  forTest_setProfileClock(scriptedClock);
  const auto request = [](uint64_t id, uint32_t subTask, int32_t flow) {
    return ProfileRequest{id, subTask, flow};
  };
  const int host = static_cast<int>(gettid());
  int executer = 0, completer = 0;
  {
    StartProfiler start(kModel);
    // Requests 7 and 9 handed on by the host, as a queued pipeline sees them.
    for (const auto& [id, from] : {std::pair<uint64_t, int64_t>{7, 100}, {9, 120}}) {
      scriptedNow = from;
      // Request 9's entry hands out its own stamp.
      uint64_t start = static_cast<uint64_t>(from);
      if (id == 7) {
        profileFrom("exec", kModel);
      } else {
        start = profileRequestFrom("exec", kModel);
        EXPECT_EQ(static_cast<uint64_t>(from), start);
      }
      scriptedNow = from + 10;
      const ProfileRequest handOff = request(id, static_cast<uint32_t>(id) - 4, PROFILE_FLOW_BEGIN);
      // Timed from the stamp taken as the scope began; the exit hands out its
      // own.
      EXPECT_EQ(static_cast<uint64_t>(from + 10),
                profileRequestUntil("exec", kModel, start, &handOff));
    }
    executer = onThreadNamed("executer", [&] {
      const ProfileRequest wait7 = request(7, 3, PROFILE_FLOW_STEP);
      profileRequestSpan("wait", kModel, 110, 150, &wait7);
      scriptedNow = 160;
      const ProfileRequest work7 = request(7, 3, PROFILE_FLOW_STEP);
      profileRequestSpan("work", kModel, 150, 0, &work7);
      // Made by C code: a step of request 9.
      cApiRequestStage("wait", kModel, 9, 130, 170);
      // A step of a request whose flow never began: its ids, no flow.
      const ProfileRequest stray = request(11, 1, PROFILE_FLOW_STEP);
      profileRequestSpan("wait", kModel, 171, 172, &stray);
    });
    completer = onThreadNamed("completer", [&] {
      const ProfileRequest done7 = request(7, 3, PROFILE_FLOW_END);
      profileRequestSpan("done", kModel, 165, 180, &done7);
      // Off the flow, with the ids.
      const ProfileRequest post9 = request(9, 5, PROFILE_FLOW_NONE);
      profileRequestSpan("post", kModel, 175, 185, &post9);
      const ProfileRequest done9 = request(9, 5, PROFILE_FLOW_END);
      profileRequestSpan("done", kModel, 185, 190, &done9);
    });
    // Request id 7 again, once its first run has ended: a flow of its own,
    // here all on the host (a blocking run).
    scriptedNow = 200;
    profileFrom("exec", kModel);
    scriptedNow = 210;
    const ProfileRequest again = request(7, 3, PROFILE_FLOW_BEGIN);
    // Without a start stamp: timed from its entry, in whole microseconds.
    profileRequestUntil("exec", kModel, 0, &again);
    const ProfileRequest againDone = request(7, 3, PROFILE_FLOW_END);
    profileRequestSpan("done", kModel, 220, 230, &againDone);
    FinishProfiler finish(kModel);
  }
  const std::string text = readFile(folder + "/" + traceName(kModel));
  // Stages timed from stamps carry three decimals.
  EXPECT_NE(std::string::npos, text.find("\"ts\":110.000,\"dur\":40.000")) << text;
  for (const char* timed : {"\"ts\":100.000,\"dur\":10.000", "\"ts\":120.000,\"dur\":10.000"}) {
    EXPECT_NE(std::string::npos,
              text.find(std::string("\"name\":\"exec\",\"cat\":\"request\",\"ph\":\"X\",") + timed))
        << text;
  }
  EXPECT_NE(std::string::npos, text.find("\"name\":\"exec\",\"cat\":\"request\",\"ph\":\"X\","
                                         "\"ts\":200,\"dur\":10,"))
      << text;

  const json trace = parseTrace(traceName(kModel));
  std::vector<Stage> stages;
  std::map<uint32_t, std::vector<FlowPoint>> flows;
  for (const json& event : trace.at("traceEvents")) {
    const std::string phase = event.at("ph");
    if (phase == "X") {
      EXPECT_EQ("request", event.at("cat"));
      const json& args = event.at("args");
      EXPECT_EQ(kModel, args.at("modelId").get<unsigned int>());
      stages.push_back(Stage{event.at("name"), event.at("ts").get<double>(),
                             event.at("tid").get<int>(), args.at("requestId").get<uint64_t>(),
                             args.at("subTaskId").get<uint32_t>()});
    } else if (phase == "s" || phase == "t" || phase == "f") {
      EXPECT_EQ("request", event.at("cat"));
      EXPECT_EQ("request", event.at("name"));
      EXPECT_EQ("e", event.at("bp"));
      flows[event.at("id").get<uint32_t>()].push_back(
          FlowPoint{phase, event.at("ts").get<double>(), event.at("tid").get<int>()});
    }
  }
  ASSERT_EQ(11u, stages.size());
  // Flow events come in the order they happened, for readers that take a
  // file's events as they come and need a flow's begin before its steps.
  double previous = 0;
  for (const json& event : trace.at("traceEvents")) {
    const std::string phase = event.at("ph");
    if (phase != "s" && phase != "t" && phase != "f") continue;
    EXPECT_LE(previous, event.at("ts").get<double>());
    previous = event.at("ts").get<double>();
  }
  // Every flow event lies on a stage: same thread and start, so that a
  // viewer binds it to that stage.
  const auto stageAt = [&](const FlowPoint& point) -> const Stage* {
    for (const Stage& stage : stages) {
      if (stage.tid == point.tid && stage.start == point.start) return &stage;
    }
    return nullptr;
  };
  struct Expected {
    uint64_t requestId;
    std::vector<std::tuple<std::string, std::string, int>> points;  // phase, stage, thread
  };
  const std::vector<Expected> expected = {
      {7, {{"s", "exec", host}, {"t", "wait", executer}, {"t", "work", executer},
           {"f", "done", completer}}},
      {9, {{"s", "exec", host}, {"t", "wait", executer}, {"f", "done", completer}}},
      {7, {{"s", "exec", host}, {"f", "done", host}}},
  };
  ASSERT_EQ(expected.size(), flows.size());
  size_t k = 0;
  std::vector<uint32_t> ids;
  for (auto& [id, points] : flows) ids.push_back(id);
  // In the order the flows began.
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return flows[a].front().start < flows[b].front().start;
  });
  for (uint32_t id : ids) {
    SCOPED_TRACE("flow " + std::to_string(id));
    std::vector<FlowPoint>& points = flows[id];
    std::sort(points.begin(), points.end(),
              [](const FlowPoint& a, const FlowPoint& b) { return a.start < b.start; });
    const Expected& want = expected[k++];
    ASSERT_EQ(want.points.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      const Stage* stage = stageAt(points[i]);
      ASSERT_NE(nullptr, stage) << "flow point " << i << " is on no stage";
      EXPECT_EQ(std::get<0>(want.points[i]), points[i].phase) << i;
      EXPECT_EQ(std::get<1>(want.points[i]), stage->name) << i;
      EXPECT_EQ(std::get<2>(want.points[i]), stage->tid) << i;
      EXPECT_EQ(want.requestId, stage->requestId) << i;
    }
  }
  // The stages off any flow still name their request.
  const auto named = [&](const char* name, uint64_t requestId, uint32_t subTaskId) {
    return std::count_if(stages.begin(), stages.end(), [&](const Stage& stage) {
      return stage.name == name && stage.requestId == requestId && stage.subTaskId == subTaskId;
    });
  };
  EXPECT_EQ(1, named("post", 9, 5));
  EXPECT_EQ(1, named("wait", 11, 1));
  EXPECT_EQ(1, named("wait", 9, 2));  // from C
}

// The rows of a timeline by the names the file gives them.
std::map<std::string, int> rowsByName(const json& trace) {
  std::map<std::string, int> out;
  for (const json& event : trace.at("traceEvents")) {
    if (event.at("ph") == "M" && event.at("name") == "thread_name") {
      out[event.at("args").at("name")] = event.at("tid").get<int>();
    }
  }
  return out;
}

TEST_F(ProfileTrace, WaitsInAQueueGoToRowsOfTheQueueWhereTheyNestAndTheFlowPassesThem) {
  constexpr unsigned int kModel = 62;
  forTest_setProfileClock(scriptedClock);
  const auto request = [](uint64_t id, int32_t flow) { return ProfileRequest{id, 1, flow}; };
  const int host = static_cast<int>(gettid());
  int executer = 0, completer = 0;
  {
    StartProfiler start(kModel);
    for (uint64_t id = 1; id <= 4; ++id) {
      const ProfileRequest begin = request(id, PROFILE_FLOW_BEGIN);
      profileRequestSpan("exec", kModel, 88 + 2 * id, 89 + 2 * id, &begin);
    }
    executer = onThreadNamed("executer", [&] {
      // Four requests that waited in queue "q" in turn, as the thread that
      // took them off records them: 1 and 2 overlap, 3 joins as 1 leaves, 4
      // after row 1 has been free for a microsecond. Each is then worked on.
      const std::tuple<uint64_t, uint64_t, uint64_t> waits[] = {
          {1, 100, 150}, {2, 120, 170}, {3, 150, 180}, {4, 155, 160}};
      for (const auto& [id, from, to] : waits) {
        const ProfileRequest wait = request(id, PROFILE_FLOW_STEP | PROFILE_STAGE_WAIT);
        profileRequestSpan("q", kModel, from, to, &wait);
        const ProfileRequest work = request(id, PROFILE_FLOW_STEP);
        profileRequestSpan("work", kModel, to + id, to + id + 1, &work);
      }
    });
    completer = onThreadNamed("completer", [&] {
      // Request 1 ends in a wait of a second queue, the others in a stage.
      const ProfileRequest last = request(1, PROFILE_FLOW_END | PROFILE_STAGE_WAIT);
      profileRequestSpan("r", kModel, 152, 153, &last);
      for (uint64_t id = 2; id <= 4; ++id) {
        const ProfileRequest done = request(id, PROFILE_FLOW_END);
        profileRequestSpan("done", kModel, 190 + id, 191 + id, &done);
      }
    });
    FinishProfiler finish(kModel);
  }
  const json trace = parseTrace(traceName(kModel));
  std::map<std::string, int> rowOf = rowsByName(trace);
  ASSERT_EQ(7u, rowOf.size());
  for (const char* row : {"q #1", "q #2", "q #3", "r #1"}) {
    ASSERT_EQ(1u, rowOf.count(row)) << row;
    // Above any system thread id, so never one of a thread.
    EXPECT_GE(rowOf[row], 1 << 30) << row;
  }
  EXPECT_EQ(host, rowOf[ownThreadName()]);
  EXPECT_EQ(executer, rowOf["executer"]);
  EXPECT_EQ(completer, rowOf["completer"]);
  std::map<int, std::string> nameOf;
  for (const auto& [name, tid] : rowOf) nameOf[tid] = name;

  // Each slice on its row: the waits on their queue's, the lowest row that
  // has been free for a microsecond; everything else where it ran.
  std::map<std::pair<int, double>, std::pair<std::string, uint64_t>> stages;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> where;
  for (const json& event : trace.at("traceEvents")) {
    if (event.at("ph") != "X") continue;
    const int tid = event.at("tid").get<int>();
    const uint64_t id = event.at("args").at("requestId").get<uint64_t>();
    stages[{tid, event.at("ts").get<double>()}] = {event.at("name"), id};
    where[event.at("name")].emplace_back(id, nameOf[tid]);
  }
  for (auto& entry : where) std::sort(entry.second.begin(), entry.second.end());
  using Places = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ((Places{{1, "q #1"}, {2, "q #2"}, {3, "q #3"}, {4, "q #1"}}), where["q"]);
  EXPECT_EQ((Places{{1, "r #1"}}), where["r"]);
  EXPECT_EQ((Places{{1, "executer"}, {2, "executer"}, {3, "executer"}, {4, "executer"}}),
            where["work"]);
  EXPECT_EQ("", crossings(rowsOf(trace)));

  // Each request's flow passes through its wait on the wait's row.
  std::map<uint32_t, std::vector<std::tuple<double, std::string, int>>> flows;
  for (const json& event : trace.at("traceEvents")) {
    const std::string phase = event.at("ph");
    if (phase != "s" && phase != "t" && phase != "f") continue;
    flows[event.at("id").get<uint32_t>()].emplace_back(event.at("ts").get<double>(), phase,
                                                       event.at("tid").get<int>());
  }
  ASSERT_EQ(4u, flows.size());
  std::map<uint64_t, std::string> paths;
  for (auto& [id, points] : flows) {
    std::sort(points.begin(), points.end());
    uint64_t requestId = 0;
    std::string path;
    for (const auto& [ts, phase, tid] : points) {
      const auto stage = stages.find({tid, ts});
      ASSERT_NE(stages.end(), stage) << "flow " << id << ": a flow event on no stage";
      requestId = stage->second.second;
      path += phase + ":" + stage->second.first + "@" + nameOf[tid] + " ";
    }
    paths[requestId] = path;
  }
  EXPECT_EQ("s:exec@" + ownThreadName() + " t:q@q #1 t:work@executer f:r@r #1 ", paths[1]);
  EXPECT_EQ("s:exec@" + ownThreadName() + " t:q@q #3 t:work@executer f:done@completer ",
            paths[3]);
  EXPECT_EQ("s:exec@" + ownThreadName() + " t:q@q #1 t:work@executer f:done@completer ",
            paths[4]);
}

TEST_F(ProfileTrace, StagesEndToEndOrEndingTogetherReadSoAsDoubles) {
  // On the profiler's own clock, today's epoch: a time of day in microseconds
  // read as a double holds a quarter of a microsecond, so a stage that starts
  // where another ends, or ends where the one around it ends, would often read
  // as crossing it.
  constexpr unsigned int kModel = 63;
  constexpr int kRounds = 2000;
  // Stamps some hundreds of nanoseconds apart, a seeded random amount, so that
  // the times have every fraction of a microsecond.
  std::mt19937 random(63);
  std::uniform_int_distribution<int> pause(0, 1500);
  const auto stampAfterAWhile = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pause(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    return profileStamp();
  };
  {
    StartProfiler start(kModel);
    uint64_t from = profileStamp();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t inner = stampAfterAWhile();
      const uint64_t to = stampAfterAWhile();
      const ProfileRequest stage{static_cast<uint64_t>(i), 1, PROFILE_FLOW_NONE};
      profileRequestSpan("outer", kModel, from, to, &stage);
      profileRequestSpan("inner", kModel, inner, to, &stage);
      from = to;
    }
    FinishProfiler finish(kModel);
  }
  const json trace = parseTrace(traceName(kModel));
  const std::map<int, std::vector<Slice>> rows = rowsOf(trace);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(2u * kRounds, rows.begin()->second.size());
  EXPECT_EQ("", crossings(rows));
}

TEST_F(ProfileTrace, CounterSamplesAreCounterEventsAndStayOutOfTheReport) {
  constexpr unsigned int kModel = 61;
  forTest_setProfileClock(scriptedClock);
  setOutputFlags(8 | 1);
  LogCapture capture;
  {
    StartProfiler start(kModel);
    shortSequence(kModel);
    profileCounter("queue.depth", kModel, 120, 1);
    onThreadNamed("popper", [] { profileCounter("queue.depth", kModel, 130, 0); });
    scriptedNow = 140;
    profileCounter("queue.depth", kModel, 0, 2);  // 0: now
    // A sample stamped before the others but handed over last.
    profileCounter("queue.depth", kModel, 110, 5);
    FinishProfiler finish(kModel);
  }
  const json trace = parseTrace(traceName(kModel));
  // In the file in the order of their stamps, for readers that take events
  // as they come.
  std::vector<std::pair<double, int64_t>> samples;
  for (const json& event : trace.at("traceEvents")) {
    if (event.at("ph") != "C") continue;
    EXPECT_EQ("queue.depth", event.at("name"));
    EXPECT_EQ(getpid(), event.at("pid").get<int>());
    samples.emplace_back(event.at("ts").get<double>(), event.at("args").at("value").get<int64_t>());
  }
  const std::vector<std::pair<double, int64_t>> want = {{110, 5}, {120, 1}, {130, 0}, {140, 2}};
  EXPECT_EQ(want, samples);
  EXPECT_EQ(5, trace.at("otherData").at("storedEvents").get<int>());
  for (const std::string& line : profLines(capture, ANDROID_LOG_INFO)) {
    EXPECT_EQ(std::string::npos, line.find("queue.depth")) << line;
  }
  EXPECT_TRUE(profLines(capture, ANDROID_LOG_ERROR).empty());
}

}  // namespace
}  // namespace test
}  // namespace tulo
