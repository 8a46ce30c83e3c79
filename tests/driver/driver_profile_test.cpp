// The driver's own stages of a request in the model's profile: the report
// table and the timeline, with output bit 4 set; nothing of them with it clear.
#include <android/log.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/capabilities.h"
#include "profiler/halvec_nn_profiler.h"
#include "profiler/profile_data.h"
#include "tests/driver/driver_fixture.h"

namespace tulo {
namespace test {
namespace {

using nlohmann::json;

constexpr const char* kTraceDir = "vendor.qvr.profile.trace.dir";
constexpr const char* kPre = "ud.pre:DSP_PRE_BGR_TO_BGRX";
constexpr const char* kPost = "ud.post:DSP_POST_DEQUANT_SOFTMAX";

// Wall-clock microseconds, the time base of the timeline.
int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wall clock less the steady clock, µs: it moves when someone sets the
// wall clock.
int64_t wallOverSteadyMicros() {
  return wallMicros() - std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
}

// A host completion function that notes when the driver reported each
// request, on the profiler's clock.
std::mutex gReportedMutex;
std::map<uint64_t, uint64_t> gReportedAt;
unsigned onRequestStamped(void* requestId, int subTaskId, int result) {
  {
    std::lock_guard<std::mutex> lock(gReportedMutex);
    gReportedAt[reinterpret_cast<uintptr_t>(requestId)] = profileStamp();
  }
  return Completions::onRequest(requestId, subTaskId, result);
}

// The scripted clock of the bit-clear test.
std::atomic<int64_t> scriptedNow{0};
ProfileTimePoint scriptedClock() { return ProfileTimePoint(std::chrono::microseconds(scriptedNow.load())); }

struct Span {
  int64_t start;
  int64_t duration;
  int tid;
  int64_t end() const { return start + duration; }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system thread id of the driver's worker named `name` (a worker names
// itself once it runs, so this waits up to 5 s for it).
int workerTid(const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    if (DIR* dir = opendir("/proc/self/task")) {
      int found = -1;
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) found = atoi(e->d_name);
      }
      closedir(dir);
      if (found > 0) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

class DriverProfileTest : public DriverTest {
 protected:
  static void SetUpTestSuite() {
    forTest_property_set("ro.hardware", "vt2080");
    ASSERT_EQ(0, platform::Capabilities::GetInstance()->InitDevicesTraits());
  }
  void SetUp() override {
    DriverTest::SetUp();
    char pattern[] = "/tmp/tulo_driver_trace_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    mFolder = pattern;
    forTest_property_set(kTraceDir, mFolder.c_str());
    forTest_property_set("vendor.qvr.profile", "1");
  }
  void TearDown() override {
    forTest_setProfileClock(nullptr);
    forTest_property_unset("vendor.qvr.profile");
    forTest_property_unset("vendor.qvr.profile.out");
    forTest_property_unset(kTraceDir);
    { StartProfiler off(0); }  // the level goes back to 0
    if (DIR* dir = opendir(mFolder.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') unlink((mFolder + "/" + e->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(mFolder.c_str());
    DriverTest::TearDown();
  }
  static void setOutputFlags(int flags) {
    forTest_property_set("vendor.qvr.profile.out", std::to_string(flags).c_str());
  }
  // The trace file of `modelId` with the suffix the finish picked ("", "_2").
  json trace(uint32_t modelId, const char* suffix = "") const {
    const std::string text = traceText(modelId, suffix);
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }
  std::string traceText(uint32_t modelId, const char* suffix = "") const {
    return readFile(mFolder + "/tulo_trace_model" + std::to_string(modelId) + "_pid" +
                    std::to_string(getpid()) + suffix + ".json");
  }
  // The complete events of `trace` by label, each label's in order of start.
  static std::map<std::string, std::vector<Span>> spans(const json& trace) {
    std::map<std::string, std::vector<Span>> out;
    for (const json& e : trace.at("traceEvents")) {
      if (e.at("ph") != "X") continue;
      out[e.at("name").get<std::string>()].push_back(
          Span{e.at("ts").get<int64_t>(), e.at("dur").get<int64_t>(), e.at("tid").get<int>()});
    }
    for (auto& entry : out) {
      std::sort(entry.second.begin(), entry.second.end(),
                [](const Span& a, const Span& b) { return a.start < b.start; });
    }
    return out;
  }
  // The samples of each counter of `trace` by name: value → time.
  static std::map<std::string, std::map<int64_t, int64_t>> counters(const json& trace) {
    std::map<std::string, std::map<int64_t, int64_t>> out;
    for (const json& e : trace.at("traceEvents")) {
      if (e.at("ph") != "C") continue;
      out[e.at("name").get<std::string>()][e.at("args").at("value").get<int64_t>()] =
          e.at("ts").get<int64_t>();
    }
    return out;
  }
  // Report rows of the log: label (with its depth marks) → occurrences.
  static std::map<std::string, int> reportRows(const LogCapture& log) {
    std::map<std::string, int> rows;
    for (const LogLine& l : log.lines()) {
      if (l.tag != "HALVEC_NN_PROFILER" || l.message.find(" us ") == std::string::npos) continue;
      std::istringstream row(l.message);
      std::string word, label;
      std::vector<std::string> words;
      while (row >> word) words.push_back(word);
      // avg us min us max us self us share % occurrences label
      if (words.size() != 12) continue;
      rows[words[11]] = std::stoi(words[10]);
    }
    return rows;
  }

  std::string mFolder;
};

TEST_F(DriverProfileTest, EveryStageOfEveryRequestOnItsThreadInOrder) {
  SampleConfig config;
  config.modelId = 701;
  config.pre = config.post = true;
  SampleModel m(config);
  setOutputFlags(1 | 8 | 16);  // report to the log, timeline, the driver's stages
  LogCapture log;
  { StartProfiler start(config.modelId); }
  open(m);

  constexpr int kEach = 5;
  const int host = static_cast<int>(gettid());
  const int detr = workerTid("tulo_DETR");
  const int ddtr = workerTid("tulo_DDTR");
  const int dotr = workerTid("tulo_DOTR");
  ASSERT_GT(detr, 0);
  ASSERT_GT(ddtr, 0);
  // When each request was handed to the driver and when the driver reported
  // it, stamped by the host on the profiler's clock and put on the timeline as
  // two counters, so that the host's times and the driver's stages go through
  // the same mapping to the wall clock.
  const int64_t wallBefore = wallMicros();
  const int64_t setBefore = wallOverSteadyMicros();
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool blocking = i >= kEach;
    const uint64_t id = 100 + i;
    m.fillInput(static_cast<uint32_t>(i));
    const size_t before = Completions::get().requestCount();
    __TuloRequestOptions options{blocking ? 1 : 0};
    const uint64_t sentStamp = profileStamp();
    ASSERT_EQ(driver()->ExecuteTask(m.subTask(), config.modelId, id, m.buffers(),
                                    &onRequestStamped, options, {}),
              0);
    ASSERT_TRUE(Completions::get().waitRequests(before + 1));
    uint64_t reportedStamp = 0;
    {
      std::lock_guard<std::mutex> lock(gReportedMutex);
      reportedStamp = gReportedAt[id];
    }
    ASSERT_NE(reportedStamp, 0u) << "the host's function was not called for " << id;
    profileCounter("host.sent", config.modelId, sentStamp, i);
    profileCounter("host.reported", config.modelId, reportedStamp, i);
    std::string why;
    EXPECT_TRUE(m.checkResult(&why)) << why;
  }
  ASSERT_EQ(driver()->CloseModel(config.modelId), 0);
  const int64_t wallAfter = wallMicros();
  const bool wallClockSet = std::abs(wallOverSteadyMicros() - setBefore) > 1000;
  { FinishProfiler finish(config.modelId); }

  const json timeline = trace(config.modelId);
  auto s = spans(timeline);
  auto marks = counters(timeline);
  std::vector<int64_t> sent, reported;
  for (int i = 0; i < 2 * kEach; ++i) {
    ASSERT_EQ(marks["host.sent"].count(i), 1u) << i;
    ASSERT_EQ(marks["host.reported"].count(i), 1u) << i;
    sent.push_back(marks["host.sent"][i]);
    reported.push_back(marks["host.reported"][i]);
  }
  // The timeline is on the wall clock the host reads. The mapping follows the
  // clocks at each of the watcher's passes, so a clock that jumps by less than
  // a step between two passes is spread over them: the test asks for
  // milliseconds here (the profiler's own tests hold the mapping to some µs),
  // unless someone set the wall clock meanwhile.
  if (!wallClockSet) {
    constexpr int64_t kCoarse = 5000;
    EXPECT_GE(sent.front(), wallBefore - kCoarse);
    EXPECT_LE(reported.back(), wallAfter + kCoarse);
  }
  // Each stage once per request, on the thread it ran on.
  auto expectOn = [&](const char* label, size_t count, std::vector<int> tids) {
    SCOPED_TRACE(label);
    ASSERT_EQ(s[label].size(), count);
    for (size_t i = 0; i < count; ++i) {
      const int want = tids.size() == 1 ? tids[0] : (i < kEach ? tids[0] : tids[1]);
      EXPECT_EQ(s[label][i].tid, want) << "instance " << i;
    }
  };
  expectOn("ud.execute", 2 * kEach, {host});
  expectOn(kPre, 2 * kEach, {host});
  // A queue's waits are drawn on rows of the queue's own; one request at a
  // time, each wait takes the queue's first row.
  const auto rowNamed = [&](const std::string& name) {
    for (const json& e : timeline.at("traceEvents")) {
      if (e.at("ph") == "M" && e.at("name") == "thread_name" && e.at("args").at("name") == name) {
        return e.at("tid").get<int>();
      }
    }
    return -1;
  };
  expectOn("ud.queue.execute", kEach, {rowNamed("ud.queue.execute #1")});
  expectOn("ud.dsp", 2 * kEach, {detr, host});
  expectOn("ud.queue.done", kEach, {rowNamed("ud.queue.done #1")});
  expectOn(kPost, 2 * kEach, {ddtr, host});
  expectOn("ud.host_callback", 2 * kEach, {ddtr, host});
  expectOn("ud.open", 1, {host});
  expectOn("ud.dsp.open", 1, {dotr});
  expectOn("ud.close", 1, {host});
  if (HasFatalFailure()) return;

  for (int i = 0; i < 2 * kEach; ++i) {
    SCOPED_TRACE(i);
    const bool blocking = i >= kEach;
    const Span& execute = s["ud.execute"][i];
    const Span& pre = s[kPre][i];
    // The operation before the graph nests inside ExecuteTask's own work.
    EXPECT_GE(pre.start + 3, execute.start);
    EXPECT_LE(pre.end(), execute.end() + 3);
    std::vector<Span> sequence{execute};
    if (!blocking) sequence.push_back(s["ud.queue.execute"][i]);
    sequence.push_back(s["ud.dsp"][i]);
    if (!blocking) sequence.push_back(s["ud.queue.done"][i]);
    sequence.push_back(s[kPost][i]);
    sequence.push_back(s["ud.host_callback"][i]);
    // The stages follow one another, and up to the host's function they lie
    // within the request's round trip as the host measured it: from the call
    // to the moment its function was called. The mapping rises with the
    // stamps, so only the rounding to whole µs and the conversion at different
    // passes (see below) can put a later stamp before an earlier one.
    constexpr int64_t kSlack = 3;
    int64_t sum = 0;
    for (size_t k = 0; k < sequence.size(); ++k) {
      const Span& stage = sequence[k];
      EXPECT_GE(stage.start + kSlack, sent[i]) << "stage " << k;
      if (k + 1 < sequence.size()) {
        sum += stage.duration;
        EXPECT_LE(stage.end(), reported[i] + kSlack) << "stage " << k;
      } else {
        EXPECT_LE(stage.start, reported[i] + kSlack) << "the host's function";
        EXPECT_GE(stage.end() + kSlack, reported[i]) << "the host's function";
      }
      // Timestamps are whole µs, and stamps that the watcher converted at
      // different moments may differ by another µs or two.
      if (k > 0) {
        EXPECT_GE(stage.start + 3, sequence[k - 1].end()) << "stage " << k;
      }
    }
    EXPECT_LE(sum, reported[i] - sent[i] + kSlack) << "the stages take longer than the request";
  }

  // The report table: one row per stage, the operation before the graph one
  // level below ExecuteTask's work.
  auto rows = reportRows(log);
  EXPECT_EQ(rows["_ud.execute"], 2 * kEach);
  EXPECT_EQ(rows[std::string("__") + kPre], 2 * kEach);
  EXPECT_EQ(rows["_ud.queue.execute"], kEach);
  EXPECT_EQ(rows["_ud.dsp"], 2 * kEach);
  EXPECT_EQ(rows["_ud.queue.done"], kEach);
  EXPECT_EQ(rows[std::string("_") + kPost], 2 * kEach);
  EXPECT_EQ(rows["_ud.host_callback"], 2 * kEach);
  EXPECT_EQ(rows["_ud.close"], 1);
}

TEST_F(DriverProfileTest, StagesStayOutWithTheBitClear) {
  // The same scripted host scopes twice, the second time with requests of
  // the model running in between: with bit 4 clear the report and the
  // timeline are the same to the byte.
  SampleConfig config;
  config.modelId = 702;
  config.pre = config.post = true;
  SampleModel m(config);
  open(m);
  setOutputFlags(1 | 8);
  auto script = [&](bool withRequests) {
    forTest_setProfileClock(scriptedClock);
    LogCapture log;
    { StartProfiler start(config.modelId); }
    for (int i = 0; i < 3; ++i) {
      scriptedNow.store(1000 * i + 10);
      profileFrom("frame", config.modelId);
      scriptedNow.store(1000 * i + 20);
      profileFrom("infer", config.modelId);
      if (withRequests) {
        EXPECT_TRUE(runOnce(m, 200 + 2 * i, false));
        EXPECT_TRUE(runOnce(m, 201 + 2 * i, true));
      }
      scriptedNow.store(1000 * i + 400);
      profileUntil("infer", config.modelId);
      scriptedNow.store(1000 * i + 500);
      profileUntil("frame", config.modelId);
    }
    { FinishProfiler finish(config.modelId); }
    forTest_setProfileClock(nullptr);
    std::vector<std::string> report;
    for (const LogLine& l : log.lines()) {
      if (l.tag == "HALVEC_NN_PROFILER") report.push_back(l.message);
    }
    return report;
  };
  const std::vector<std::string> plain = script(false);
  const std::vector<std::string> withRequests = script(true);
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(plain, withRequests);
  const std::string first = traceText(config.modelId);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, traceText(config.modelId, "_2"));
}

}  // namespace
}  // namespace test
}  // namespace tulo
