// How busy the driver's pipeline keeps a DSP whose executions take time. The
// simulator's executions are set to take kExecuteUs each; on one open sample
// model the benchmark runs, in alternating batches of kBatch executions:
// - the driver: queued requests from argument 0 host threads, each keeping
//   argument 1 requests in flight on buffers of its own, timed from the first
//   ExecuteTask to the last completion;
// - the baseline: one dal::ExecuteMsg after another on one thread, with the
//   execute record the driver's last request passed (same graph, same
//   buffers), timed from the first call to the last return.
// `busy_ratio` is the driver's request rate over the baseline's execution
// rate: 1 when the pipeline keeps the DSP as busy as back-to-back calls do.
// `driver_us` and `baseline_us` are the time per request and per execution.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver_main.h"
#include "bench/open_driver.h"
#include "host/dal/include/dsp_sim.h"
#include "interfaces/dsp_dal.h"
#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using tulo::test::SampleModel;

constexpr uint32_t kModelId = 9;
constexpr uint32_t kPixels = 1024;  // 4 KB through the graph
constexpr uint32_t kExecuteUs = 1000;
constexpr int kBatch = 128;
constexpr int kMaxHosts = 2;
constexpr int kMaxInFlight = 4;

// A request ID names the host thread and the buffer set it ran on.
uint64_t requestId(uint64_t seq, int host, int slot) {
  return seq << 16 | static_cast<uint64_t>(host) << 8 | static_cast<uint64_t>(slot);
}

// One host thread's side of the completions: the buffer sets whose request
// has finished, and when the latest finished.
class Completions {
 public:
  void post(int slot, int result) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mFree.push_back(slot);
      mFailures += result != 0;
      mLast = Clock::now();
    }
    mCond.notify_one();
  }
  int take() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return !mFree.empty(); });
    const int slot = mFree.back();
    mFree.pop_back();
    return slot;
  }
  int failures() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailures;
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLast;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<int> mFree;
  int mFailures = 0;
  Clock::time_point mLast{};
};
Completions gCompletions[kMaxHosts];

unsigned onRequest(void* id, int, int result) {
  const auto v = reinterpret_cast<uintptr_t>(id);
  gCompletions[(v >> 8) & 0xff].post(static_cast<int>(v & 0xff), result);
  return 0;
}

// The simulator's execution time for the lifetime of a benchmark.
struct SimulatedTime {
  explicit SimulatedTime(uint32_t us) : ok(dsp_sim::setExecuteTime(us) == 0) {}
  ~SimulatedTime() { dsp_sim::setExecuteTime(0); }
  const bool ok;
};

// The driver with the sample model open, and a buffer set for every request
// that may be in flight.
struct OpenDriver : tulo::bench::OpenSampleModel {
  SampleModel::BufferSet* sets[kMaxHosts][kMaxInFlight] = {};

  OpenDriver() : OpenSampleModel(kModelId, kPixels) {
    uint32_t seed = 1;
    for (auto& host : sets) {
      for (auto*& set : host) {
        set = &model.newBufferSet();
        model.fillInput(seed++, set);
      }
    }
  }
  // Every buffer set the requests ran on holds its input's expected result.
  bool resultsRight(int hosts, int inFlight, std::string* why) const {
    for (int h = 0; h < hosts; ++h) {
      for (int k = 0; k < inFlight; ++k) {
        if (!model.checkResult(why, sets[h][k])) return false;
      }
    }
    return true;
  }
};

// One batch of queued requests: `hosts` threads complete kBatch requests
// between them, each with `inFlight` in flight. The time from the first
// ExecuteTask to the last completion, or a zero duration when a request
// failed.
Clock::duration driverBatch(OpenDriver& drv, int hosts, int inFlight, uint64_t* seq) {
  const int perHost = kBatch / hosts;
  std::vector<Clock::time_point> first(static_cast<size_t>(hosts));
  std::vector<int> refused(static_cast<size_t>(hosts), 0);
  std::vector<std::thread> threads;
  const int failuresBefore[kMaxHosts] = {gCompletions[0].failures(), gCompletions[1].failures()};
  for (int h = 0; h < hosts; ++h) {
    const uint64_t base = *seq + static_cast<uint64_t>(h * perHost);
    threads.emplace_back([&, h, base] {
      int submitted = 0, accepted = 0;
      auto submit = [&](int slot) {
        const int r =
            drv.d->ExecuteTask(drv.model.subTask(), kModelId,
                               requestId(base + static_cast<uint64_t>(submitted), h, slot),
                               *drv.sets[h][slot], &onRequest, __TuloRequestOptions{0}, {});
        ++submitted;
        accepted += r == 0;
        refused[h] += r != 0;
      };
      first[h] = Clock::now();
      for (int k = 0; k < std::min(inFlight, perHost); ++k) submit(k);
      // A refused request has no completion: only the accepted are waited for.
      for (int done = 0; done < accepted; ++done) {
        const int slot = gCompletions[h].take();
        if (submitted < perHost && refused[h] == 0) submit(slot);
      }
    });
  }
  for (auto& t : threads) t.join();
  *seq += static_cast<uint64_t>(kBatch);
  Clock::time_point start = first[0], end = gCompletions[0].last();
  for (int h = 0; h < hosts; ++h) {
    if (refused[h] != 0 || gCompletions[h].failures() != failuresBefore[h]) return {};
    start = std::min(start, first[h]);
    end = std::max(end, gCompletions[h].last());
  }
  return end - start;
}

// kBatch executions of `record`, one after another; a zero duration when one
// failed.
Clock::duration baselineBatch(ivo_v3_execute_msg_info& record) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    if (dal::ExecuteMsg(record, 0, 0, nullptr) != 0) return {};
  }
  return Clock::now() - start;
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

void BM_DspBusy(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  const int inFlight = static_cast<int>(state.range(1));
  SimulatedTime time(kExecuteUs);
  if (!time.ok) return state.SkipWithError("the simulator refused the execution time");
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  state.SetLabel(std::to_string(hosts) + " host thread" + (hosts > 1 ? "s" : "") + ", " +
                 std::to_string(inFlight) + " in flight each, " + std::to_string(kExecuteUs) +
                 " us per execution");

  // A first batch, untimed: the pipeline and the buffers' records warm up,
  // and the driver's last request leaves the record the baseline runs.
  uint64_t seq = 1;
  if (driverBatch(drv, hosts, inFlight, &seq) == Clock::duration{}) {
    return state.SkipWithError("a request failed");
  }
  dsp_sim::ExecuteRecordCopy copy;
  if (!dsp_sim::lastExecuteRecord(&copy)) return state.SkipWithError("no execute record");
  std::unique_ptr<ivo_v3_execute_msg_info, FreeDeleter> record(
      static_cast<ivo_v3_execute_msg_info*>(
          calloc(1, sizeof(ivo_v3_execute_msg_info) + copy.params.size() * sizeof(ivo_v3_param))));
  record->MSG_ID = copy.graphId;
  record->n_update_param = static_cast<uint32_t>(copy.params.size());
  std::copy(copy.params.begin(), copy.params.end(), record->param);
  if (baselineBatch(*record) == Clock::duration{}) return state.SkipWithError("ExecuteMsg failed");

  Clock::duration driverTime{}, baselineTime{};
  bool driverFirst = true;
  for (auto _ : state) {
    Clock::duration d{}, b{};
    if (driverFirst) {
      d = driverBatch(drv, hosts, inFlight, &seq);
      b = baselineBatch(*record);
    } else {
      b = baselineBatch(*record);
      d = driverBatch(drv, hosts, inFlight, &seq);
    }
    if (d == Clock::duration{} || b == Clock::duration{}) {
      return state.SkipWithError("a request or an execution failed");
    }
    driverTime += d;
    baselineTime += b;
    driverFirst = !driverFirst;
  }
  std::string why;
  if (!drv.resultsRight(hosts, inFlight, &why))
    return state.SkipWithError(("wrong result: " + why).c_str());
  const double count = static_cast<double>(state.iterations()) * kBatch;
  const double driverUs = std::chrono::duration<double, std::micro>(driverTime).count();
  const double baselineUs = std::chrono::duration<double, std::micro>(baselineTime).count();
  state.counters["driver_us"] = driverUs / count;
  state.counters["baseline_us"] = baselineUs / count;
  state.counters["busy_ratio"] = driverUs > 0 ? baselineUs / driverUs : 0;
  state.counters["in_flight"] = hosts * inFlight;
}
BENCHMARK(BM_DspBusy)
    ->ArgNames({"hosts", "in_flight"})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 4})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({2, 4})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tulo::bench::runDriverBenchmarks(argc, argv); }
