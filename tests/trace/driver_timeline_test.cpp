// The driver's timeline with several host threads at once: each request is one
// flow through the threads of its mode and the rows of the queues it waited
// in, every stage carries its request's ids, the threads are named, no row has
// two slices that overlap without nesting, and the queues' counters step by
// one at each change whichever thread made it.
#include <cutils/properties.h>
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/capabilities.h"
#include "profiler/halvec_nn_profiler.h"
#include "tests/driver/driver_fixture.h"
#include "tests/trace/timeline_rows.h"

namespace tulo {
namespace test {
namespace {

using nlohmann::json;

constexpr const char* kTraceDir = "vendor.qvr.profile.trace.dir";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the samples (time, queue length), in time order, step by one from
// an empty queue to an empty queue: "" when they do, else where they do not.
// Times are read as doubles, which hold a time of day in microseconds to a
// quarter of a microsecond only: samples taken closer together than that on
// two threads read as simultaneous, and such a group may be in any order. So
// the check follows every order of each group, keeping the lengths the walk
// can have reached after it.
std::string stepsByOne(std::vector<std::pair<double, int64_t>> samples) {
  std::sort(samples.begin(), samples.end());
  std::set<int64_t> reached{0};
  for (size_t begin = 0; begin < samples.size();) {
    size_t end = begin + 1;
    while (end < samples.size() && samples[end].first == samples[begin].first) ++end;
    std::vector<int64_t> group;
    for (size_t i = begin; i < end; ++i) group.push_back(samples[i].second);
    std::set<int64_t> next;
    do {
      for (int64_t from : reached) {
        int64_t at = from;
        bool steps = true;
        for (int64_t length : group) {
          steps = steps && std::abs(length - at) == 1;
          at = length;
        }
        if (steps) next.insert(at);
      }
    } while (std::next_permutation(group.begin(), group.end()));
    if (next.empty()) {
      std::ostringstream where;
      where << "samples " << begin << " to " << end - 1 << " (lengths";
      for (size_t i = begin; i < end; ++i) where << " " << samples[i].second;
      where << ") do not follow from the lengths before them (";
      for (int64_t from : reached) where << " " << from;
      where << " )";
      return where.str();
    }
    reached.swap(next);
    begin = end;
  }
  return reached.count(0) != 0 ? "" : "the queue does not end empty";
}

TEST(TimelineCrossings, FindsOnlySlicesThatOverlapWithoutNesting) {
  struct Case {
    const char* what;
    std::vector<Slice> slices;
    bool crossing;
  };
  const Case cases[] = {
      {"nested", {{0, 10, "a"}, {2, 5, "b"}, {5, 10, "c"}}, false},
      {"end to end", {{0, 10, "a"}, {10, 20, "b"}}, false},
      {"same start, the longer first", {{0, 10, "a"}, {0, 4, "b"}}, false},
      {"two waits in one queue", {{0, 10, "a"}, {3, 15, "b"}}, true},
      {"inside a closed one's child", {{0, 100, "a"}, {10, 20, "b"}, {15, 30, "c"}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.crossing, !crossings({{1, c.slices}}).empty()) << c.what;
    // On two rows the same slices never cross.
    std::map<int, std::vector<Slice>> apart;
    for (size_t i = 0; i < c.slices.size(); ++i) apart[static_cast<int>(i)].push_back(c.slices[i]);
    EXPECT_EQ("", crossings(apart)) << c.what;
  }
}

// The queue a row of the file draws the waits of ("ud.queue.execute" for
// "ud.queue.execute #2"), or "" for a row that is a thread.
std::string queueOfRow(const std::string& name) {
  const size_t mark = name.rfind(" #");
  if (name.rfind("ud.queue.", 0) != 0 || mark == std::string::npos) return "";
  return name.substr(0, mark);
}

class DriverTimeline : public DriverTest {
 protected:
  static void SetUpTestSuite() {
    forTest_property_set("ro.hardware", "vt2080");
    ASSERT_EQ(0, platform::Capabilities::GetInstance()->InitDevicesTraits());
  }
  void SetUp() override {
    DriverTest::SetUp();
    char pattern[] = "/tmp/tulo_timeline_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    mFolder = pattern;
    forTest_property_set(kTraceDir, mFolder.c_str());
    forTest_property_set("vendor.qvr.profile", "1");
    forTest_property_set("vendor.qvr.profile.out", "24");  // timeline and the driver's stages
  }
  void TearDown() override {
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
  json trace(uint32_t modelId) const {
    const std::string text = readFile(mFolder + "/tulo_trace_model" + std::to_string(modelId) +
                                      "_pid" + std::to_string(getpid()) + ".json");
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << text.substr(0, 2000);
    return parsed;
  }

  std::string mFolder;
};

// A stage of a request as the timeline shows it.
struct Stage {
  std::string name;
  int tid;
  uint64_t requestId;
};

TEST_F(DriverTimeline, ConcurrentHostsEveryRequestOneFlowAndQueueLengthsStepByOne) {
  SampleConfig config;
  config.modelId = 801;
  config.subTaskId = 5;
  config.pre = config.post = true;
  SampleModel m(config);
  { StartProfiler start(config.modelId); }
  open(m);

  // Two hosts queue their requests all at once, a third runs blocking ones.
  constexpr int kQueuedEach = 24;
  constexpr int kBlocking = 12;
  std::vector<SampleModel::BufferSet*> sets;
  for (int i = 0; i < 2 * kQueuedEach + 1; ++i) sets.push_back(&m.newBufferSet());
  struct Host {
    const char* name;
    uint64_t firstId;
    int count;
    bool blocking;
    std::atomic<int> tid{0};
    std::atomic<int> refused{0};
  };
  Host hosts[] = {{"tl_host_a", 1000, kQueuedEach, false},
                  {"tl_host_b", 2000, kQueuedEach, false},
                  {"tl_blocking", 3000, kBlocking, true}};
  std::vector<std::thread> threads;
  for (size_t h = 0; h < 3; ++h) {
    threads.emplace_back([&, h] {
      Host& host = hosts[h];
      pthread_setname_np(pthread_self(), host.name);
      host.tid = static_cast<int>(gettid());
      for (int i = 0; i < host.count; ++i) {
        SampleModel::BufferSet* set =
            host.blocking ? sets.back() : sets[h * kQueuedEach + static_cast<size_t>(i)];
        __TuloRequestOptions options{host.blocking ? 1 : 0};
        if (driver()->ExecuteTask(m.subTask(), config.modelId, host.firstId + i, *set,
                                  &Completions::onRequest, options, {}) != 0) {
          ++host.refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t total = 2 * kQueuedEach + kBlocking;
  for (const Host& host : hosts) ASSERT_EQ(0, host.refused.load()) << host.name;
  ASSERT_TRUE(Completions::get().waitRequests(total))
      << "completions stuck: " << Completions::get().requestCount() << " of " << total;
  ASSERT_EQ(driver()->CloseModel(config.modelId), 0);
  { FinishProfiler finish(config.modelId); }

  const json t = trace(config.modelId);
  std::map<int, std::string> names;
  std::map<std::pair<int, double>, Stage> stages;  // by thread and start
  std::map<uint32_t, std::vector<std::tuple<double, std::string, int>>> flows;
  std::map<std::string, std::vector<std::pair<double, int64_t>>> counters;
  const std::map<int, std::vector<Slice>> rows = rowsOf(t);
  for (const json& e : t.at("traceEvents")) {
    const std::string ph = e.at("ph");
    if (ph == "M" && e.at("name") == "thread_name") {
      names[e.at("tid").get<int>()] = e.at("args").at("name");
    } else if (ph == "X" && e.at("cat") == "request") {
      const json& args = e.at("args");
      EXPECT_EQ(config.subTaskId, args.at("subTaskId").get<uint32_t>()) << e;
      EXPECT_EQ(config.modelId, args.at("modelId").get<uint32_t>()) << e;
      const Stage stage{e.at("name"), e.at("tid").get<int>(), args.at("requestId")};
      EXPECT_TRUE(stages.emplace(std::make_pair(stage.tid, e.at("ts").get<double>()), stage).second)
          << "two stages start at once on one thread: " << e;
    } else if (ph == "X") {
      // The driver's stages of a request are all of category "request".
      const std::string name = e.at("name");
      EXPECT_TRUE(name == "ud.open" || name == "ud.dsp.open" || name == "ud.close") << e;
    } else if (ph == "s" || ph == "t" || ph == "f") {
      flows[e.at("id").get<uint32_t>()].emplace_back(e.at("ts").get<double>(), ph,
                                                     e.at("tid").get<int>());
    } else if (ph == "C") {
      counters[e.at("name")].emplace_back(e.at("ts").get<double>(),
                                          e.at("args").at("value").get<int64_t>());
    }
  }

  std::map<std::string, int> tidOf;
  for (const auto& [tid, name] : names) tidOf[name] = tid;
  for (const Host& host : hosts) EXPECT_EQ(host.tid.load(), tidOf[host.name]) << host.name;
  ASSERT_GT(tidOf["tulo_DETR"], 0);
  ASSERT_GT(tidOf["tulo_DDTR"], 0);
  EXPECT_GT(tidOf["tulo_DOTR"], 0);

  // A viewer draws every row as nested blocks: the waits of the requests in
  // one queue, which overlap without nesting, are on rows of the queue's own,
  // and each row of a queue holds that queue's waits only. A queue whose
  // waits overlapped needs more than one row. Whether the done queue's waits
  // overlap depends on how the done thread keeps up; the execute queue's do,
  // with two hosts queueing 48 requests at once, and at least one queue must
  // have, or the rows were not put to the test.
  EXPECT_EQ("", crossings(rows));
  std::map<std::string, int> queueRows;
  std::map<std::string, std::vector<Slice>> waits;
  for (const auto& [tid, slices] : rows) {
    const std::string queue = queueOfRow(names[tid]);
    if (!queue.empty()) ++queueRows[queue];
    for (const Slice& slice : slices) {
      const bool wait = slice.name == "ud.queue.execute" || slice.name == "ud.queue.done";
      EXPECT_EQ(wait ? slice.name : "", queue) << slice.name << " on row " << names[tid];
      if (wait) waits[slice.name].push_back(slice);
    }
  }
  int overlappingQueues = 0;
  for (const char* queue : {"ud.queue.execute", "ud.queue.done"}) {
    std::vector<Slice>& w = waits[queue];
    std::sort(w.begin(), w.end(), [](const Slice& a, const Slice& b) { return a.start < b.start; });
    bool overlapped = false;
    double end = -1;
    for (const Slice& slice : w) {
      overlapped = overlapped || slice.start < end;
      end = std::max(end, slice.end);
    }
    if (!overlapped) continue;
    ++overlappingQueues;
    EXPECT_GT(queueRows[queue], 1) << queue << "'s waits overlap on " << queueRows[queue]
                                   << " row";
  }
  EXPECT_GT(overlappingQueues, 0) << "no queue's waits overlapped";

  // Each request: one flow, through the stages and threads of its mode.
  std::set<uint64_t> flowed;
  EXPECT_EQ(total, flows.size());
  for (auto& [id, points] : flows) {
    std::sort(points.begin(), points.end());
    std::vector<std::pair<std::string, std::string>> path;  // stage, thread or queue
    uint64_t requestId = 0;
    std::string phases;
    for (const auto& [ts, phase, tid] : points) {
      auto stage = stages.find({tid, ts});
      ASSERT_NE(stages.end(), stage) << "flow " << id << ": a flow event on no stage";
      if (requestId == 0) requestId = stage->second.requestId;
      EXPECT_EQ(requestId, stage->second.requestId) << "flow " << id;
      const std::string queue = queueOfRow(names[tid]);
      path.emplace_back(stage->second.name, queue.empty() ? names[tid] : queue);
      phases += phase;
    }
    SCOPED_TRACE("request " + std::to_string(requestId));
    EXPECT_TRUE(flowed.insert(requestId).second) << "a second flow";
    const Host& host = hosts[requestId / 1000 - 1];
    using Path = std::vector<std::pair<std::string, std::string>>;
    const std::string me = host.name;
    const Path want = host.blocking ? Path{{"ud.execute", me},
                                           {"ud.dsp", me},
                                           {"ud.host_callback", me}}
                                    : Path{{"ud.execute", me},
                                           {"ud.queue.execute", "ud.queue.execute"},
                                           {"ud.dsp", "tulo_DETR"},
                                           {"ud.queue.done", "ud.queue.done"},
                                           {"ud.host_callback", "tulo_DDTR"}};
    EXPECT_EQ(want, path);
    EXPECT_EQ(host.blocking ? "stf" : "stttf", phases);
  }

  // The queues' lengths: one sample per change, from whichever thread, so
  // that in time order each sample differs by one from the one before, from
  // an empty queue to an empty queue.
  for (const char* name : {"ud.queue.execute.depth", "ud.queue.done.depth"}) {
    SCOPED_TRACE(name);
    std::vector<std::pair<double, int64_t>>& samples = counters[name];
    ASSERT_EQ(4u * kQueuedEach, samples.size());
    EXPECT_EQ("", stepsByOne(samples));
  }
}

}  // namespace
}  // namespace test
}  // namespace tulo
