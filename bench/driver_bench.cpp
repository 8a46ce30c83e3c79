// The driver's own cost: a queued request's round trip against a bare
// two-hop thread handoff of the same shape, a blocking request against the
// adaptor's execution of the same request, both again with the driver's
// stages profiled, and a pipeline start and stop; then the same comparisons
// side by side in one benchmark each, whose ratios are the figures to read.
// The driver is linked from its objects, so the adaptor the benchmark calls
// directly is the one the driver uses.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bench/affinity.h"
#include "bench/driver_main.h"
#include "bench/open_driver.h"
#include "interfaces/tulo_osal.h"
#include "profiler/halvec_nn_profiler.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/direct_request.h"
#include "tests/support/sample_model.h"
#include "ud/dsp_user_driver.h"

namespace {

using tulo::test::DirectRequest;

constexpr uint32_t kModelId = 7;
constexpr uint32_t kPixels = 1024;  // 4 KB through the graph

// A completion the host thread waits for.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void post() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();  // with the mutex free: the woken thread does not wait for it
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return done; });
    done = false;
  }
};
Signal gSignal;

// Heap allocations of the whole program (every thread) per iteration, beside
// each figure; counted from the loop's start, so what was set up before (the
// open, a first request's pool entry) is not in it. Not shown in a sanitized
// build, where the count is not taken.
class AllocsPerIteration {
 public:
  explicit AllocsPerIteration(benchmark::State& state)
      : mState(state), mStart(tulo::test::allocationCount()) {}
  ~AllocsPerIteration() {
    if (!tulo::test::allocationCounting()) return;
    mState.counters["allocs"] =
        benchmark::Counter(static_cast<double>(tulo::test::allocationCount() - mStart),
                           benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& mState;
  const uint64_t mStart;
};
int gResult = 0;

unsigned onRequest(void*, int, int result) {
  gResult = result;
  gSignal.post();
  return 0;
}

// The driver with the sample model open, for the lifetime of a benchmark.
struct OpenDriver : tulo::bench::OpenSampleModel {
  OpenDriver() : OpenSampleModel(kModelId, kPixels) { model.fillInput(1); }
};

// One request through ExecuteTask, queued (mode 0) or blocking (mode 1),
// waited for; true when it was accepted and succeeded.
bool runRequest(OpenDriver& drv, uint64_t id, int32_t mode) {
  if (drv.d->ExecuteTask(drv.model.subTask(), kModelId, id, drv.model.buffers(), &onRequest,
                         __TuloRequestOptions{mode}, {}) != 0) {
    return false;
  }
  gSignal.wait();
  return gResult == 0;
}
bool queuedRequest(OpenDriver& drv, uint64_t id) { return runRequest(drv, id, 0); }
bool blockingRequest(OpenDriver& drv, uint64_t id) { return runRequest(drv, id, 1); }

void BM_QueuedExecuteTaskRoundTrip(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  uint64_t id = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (!queuedRequest(drv, id++)) return state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_QueuedExecuteTaskRoundTrip)->UseRealTime();

// A queue between two threads on the standard library's mutex and condition.
class StdQueue {
 public:
  void push(int v) {
    {
      std::lock_guard<std::mutex> lock(m);
      q.push_back(v);
    }
    cv.notify_one();  // with the mutex free, as the driver's pipeline does
  }
  int pop() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return !q.empty(); });
    int v = q.front();
    q.pop_front();
    return v;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> q;
};

// The same queue on the OS layer's mutex and condition, which the driver's
// pipeline must use (its waits end after a timeout and are taken again).
class OsalQueue {
 public:
  OsalQueue() {
    os_mutex_init(&m, 0);
    os_cond_init(&cv, 0);
  }
  ~OsalQueue() {
    os_cond_destroy(&cv);
    os_mutex_destroy(&m);
  }
  OsalQueue(const OsalQueue&) = delete;
  OsalQueue& operator=(const OsalQueue&) = delete;
  void push(int v) {
    os_mutex_lock(&m);
    q.push_back(v);
    os_mutex_unlock(&m);
    os_cond_signal(&cv);
  }
  int pop() {
    os_mutex_lock(&m);
    while (q.empty()) os_cond_wait(&cv, &m);
    int v = q.front();
    q.pop_front();
    os_mutex_unlock(&m);
    return v;
  }

 private:
  os_mutex_t m{};
  os_cond_t cv{};
  std::deque<int> q;
};

// The same shape without the driver: host -> worker -> worker -> host, with
// `work` done on the first worker.
template <typename Work, typename Queue = StdQueue>
class TwoHop {
 public:
  explicit TwoHop(Work work)
      : work(std::move(work)), w1([this] { firstWorker(); }), w2([this] { secondWorker(); }) {}
  ~TwoHop() {
    first.push(-1);
    w1.join();
    w2.join();
  }
  TwoHop(const TwoHop&) = delete;
  TwoHop& operator=(const TwoHop&) = delete;

  // One round trip carrying `v` (>= 0).
  void roundTrip(int v) {
    first.push(v);
    gSignal.wait();
  }

 private:
  void firstWorker() {
    for (;;) {
      int v = first.pop();
      if (v >= 0) work(v);
      second.push(v);
      if (v < 0) return;
    }
  }
  void secondWorker() {
    for (;;) {
      int v = second.pop();
      if (v < 0) return;
      gSignal.post();
    }
  }

  Work work;
  Queue first, second;
  std::thread w1, w2;
};

template <typename Work>
void twoHopHandoff(benchmark::State& state, Work work) {
  TwoHop<Work> hop(std::move(work));
  int n = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) hop.roundTrip(n++);
}

void BM_RawTwoHopHandoff(benchmark::State& state) {
  twoHopHandoff(state, [](int) {});
}
BENCHMARK(BM_RawTwoHopHandoff)->UseRealTime();

// The same handoff carrying the DSP execution of the request on its first
// worker, as the execute thread does: what remains is the driver's share.
void BM_RawTwoHopHandoffWithExecution(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  DirectRequest direct(drv.model);
  int failures = 0;
  twoHopHandoff(state, [&](int v) { failures += direct.run(static_cast<uint64_t>(v)) != 0; });
  if (failures != 0) state.SkipWithError("dspExecuteReq failed");
}
BENCHMARK(BM_RawTwoHopHandoffWithExecution)->UseRealTime();

void BM_BlockingExecuteTask(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  uint64_t id = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (!blockingRequest(drv, id++)) return state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BlockingExecuteTask)->UseRealTime();

// The request ExecuteTask builds for the sample model, run on the adaptor.
void BM_DirectDspExecuteReq(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  DirectRequest direct(drv.model);
  uint64_t id = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (direct.run(id++) != 0) return state.SkipWithError("dspExecuteReq failed");
  }
}
BENCHMARK(BM_DirectDspExecuteReq)->UseRealTime();

// The profiler on for the model with output bit 4 only: the driver records its
// stages for every request (no report or timeline is written at the end).
struct StagesProfiled {
  StagesProfiled() {
    forTest_property_set("vendor.qvr.profile", "1");
    forTest_property_set("vendor.qvr.profile.out", "16");
    StartProfiler start(kModelId);
  }
  ~StagesProfiled() {
    FinishProfiler finish(kModelId);
    forTest_property_unset("vendor.qvr.profile");
    forTest_property_unset("vendor.qvr.profile.out");
    StartProfiler off(0);  // reads the level back to 0
  }
};

void BM_QueuedExecuteTaskRoundTripStagesProfiled(benchmark::State& state) {
  StagesProfiled profiled;
  BM_QueuedExecuteTaskRoundTrip(state);
}
BENCHMARK(BM_QueuedExecuteTaskRoundTripStagesProfiled)->UseRealTime();

void BM_BlockingExecuteTaskStagesProfiled(benchmark::State& state) {
  StagesProfiled profiled;
  BM_BlockingExecuteTask(state);
}
BENCHMARK(BM_BlockingExecuteTaskStagesProfiled)->UseRealTime();

// ---- Two ways of running a request, side by side ----
//
// Separate benchmarks of the driver and of its baseline each open the model
// anew, with buffers at other addresses, and the machine's load drifts between
// them: their ratio moves by more than the driver's share. The benchmarks below
// run both ways in the same benchmark on the same open model, in alternating
// batches (the order flips every iteration), and report per request
// `driver_ns`, `baseline_ns` and their `ratio`.

constexpr int kBatch = 32;

// Context switches of the whole process (every thread) so far, and of them
// the involuntary ones (a thread that could still run was switched out).
struct Switches {
  int64_t all = 0;
  int64_t involuntary = 0;
};
Switches contextSwitches() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Switches{static_cast<int64_t>(usage.ru_nvcsw) + static_cast<int64_t>(usage.ru_nivcsw),
                  static_cast<int64_t>(usage.ru_nivcsw)};
}

// CPU time of the whole process (every thread) so far, in ns.
int64_t processCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

template <typename Driver, typename Baseline>
void sideBySide(benchmark::State& state, Driver driver, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  struct Side {
    Clock::duration time{};
    int64_t switches = 0;
    int64_t involuntary = 0;
    int64_t cpuNs = 0;
  } driverSide, baselineSide;
  uint64_t id = 1;
  bool driverFirst = true;
  auto batch = [&id](auto& run, Side& side) {
    const Switches switchesBefore = contextSwitches();
    const int64_t cpuBefore = processCpuNs();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!run(id++)) return false;
    }
    side.time += Clock::now() - start;
    side.cpuNs += processCpuNs() - cpuBefore;
    const Switches switchesAfter = contextSwitches();
    side.switches += switchesAfter.all - switchesBefore.all;
    side.involuntary += switchesAfter.involuntary - switchesBefore.involuntary;
    return true;
  };
  // A first batch of each, untimed: pools, caches and the threads warm up.
  Side warmUp;
  if (!batch(driver, warmUp) || !batch(baseline, warmUp)) {
    return state.SkipWithError("a request failed");
  }
  for (auto _ : state) {
    const bool ok = driverFirst ? batch(driver, driverSide) && batch(baseline, baselineSide)
                                : batch(baseline, baselineSide) && batch(driver, driverSide);
    if (!ok) return state.SkipWithError("a request failed");
    driverFirst = !driverFirst;
  }
  const double requests = static_cast<double>(state.iterations()) * kBatch;
  const double driverNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(driverSide.time).count());
  const double baselineNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(baselineSide.time).count());
  state.counters["driver_ns"] = driverNs / requests;
  state.counters["baseline_ns"] = baselineNs / requests;
  state.counters["ratio"] = baselineNs > 0 ? driverNs / baselineNs : 0;
  // Context switches per request of each side, all threads of the process.
  state.counters["driver_cs"] = static_cast<double>(driverSide.switches) / requests;
  state.counters["baseline_cs"] = static_cast<double>(baselineSide.switches) / requests;
  // Of them involuntary: a thread switched out while it could still run (a
  // woken thread taking the vCPU from its waker, say).
  state.counters["driver_ics"] = static_cast<double>(driverSide.involuntary) / requests;
  state.counters["baseline_ics"] = static_cast<double>(baselineSide.involuntary) / requests;
  // CPU time per request of each side, all threads of the process: against
  // the real time above, it tells work from waiting.
  state.counters["driver_cpu_ns"] = static_cast<double>(driverSide.cpuNs) / requests;
  state.counters["baseline_cpu_ns"] = static_cast<double>(baselineSide.cpuNs) / requests;
}

// A blocking ExecuteTask against dspExecuteReq of the same request followed
// by the same host completion (its signal and the wait for it), so that what
// is left is the driver's share.
void BM_BlockingOverDirect(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  DirectRequest direct(drv.model);
  sideBySide(
      state, [&](uint64_t id) { return blockingRequest(drv, id); },
      [&](uint64_t id) {
        onRequest(nullptr, 0, direct.run(id));
        gSignal.wait();
        return gResult == 0;
      });
}
BENCHMARK(BM_BlockingOverDirect)->UseRealTime();

// What the handoff benchmarks below share. Argument 0 places the threads:
// - 0: wherever the system puts them;
// - 1: the host thread, the driver's workers and the handoff's threads all on
//   vCPU 0, so that every hop is a switch on one vCPU and the figure is free
//   of the cross-vCPU wake-ups whose latency varies from run to run;
// - 2: the host thread on vCPU 0 and every worker (the driver's and the
//   handoff's) on vCPU 1. Both sides then make the same hops: the host wakes
//   the first worker across, the first worker the second on its own vCPU, the
//   second the host across. Unpinned, the scheduler picks one of several such
//   layouts for each side, and which one it picks moves the ratio by more
//   than the driver's share.
// The driver is opened after the pinning (a new thread starts with its
// creator's affinity); with 2, the handoff's threads must also be started
// before `placeHost` moves the host over. `execute` is the DSP execution every
// handoff carries.
class Handoffs {
 public:
  enum Placement { kUnpinned = 0, kOneVcpu = 1, kHostApart = 2 };

  Handoffs(benchmark::State& state, const char* label)
      : placement(static_cast<Placement>(state.range(0))),
        pinned(placement == kUnpinned ||
               tulo::bench::pinCallingThread(placement == kOneVcpu ? 0 : 1)) {
    static const char* const kLabels[] = {"threads unpinned", "all threads on vCPU 0",
                                          "host on vCPU 0, workers on vCPU 1"};
    state.SetLabel(std::string(kLabels[placement]) + label);
  }
  // False, with the benchmark skipped, when the threads cannot be placed or
  // the model does not open.
  bool ready(benchmark::State& state) {
    if (!pinned) state.SkipWithError("cannot pin the calling thread");
    if (pinned && !drv.ok) state.SkipWithError("open failed");
    return pinned && drv.ok;
  }
  // Moves the host thread to vCPU 0 once every worker has started; false,
  // with the benchmark skipped, when it cannot.
  bool placeHost(benchmark::State& state) {
    if (placement != kHostApart || tulo::bench::pinCallingThread(0)) return true;
    state.SkipWithError("cannot pin the calling thread");
    return false;
  }
  void execute(int v) { failures += direct.run(static_cast<uint64_t>(v)) != 0; }
  // One round trip of `hop` carrying request `id`; false once an execution
  // failed.
  template <typename Hop>
  bool roundTrip(Hop& hop, uint64_t id) {
    hop.roundTrip(static_cast<int>(id & 0x7fffffff));
    return failures == 0;
  }

  tulo::bench::AffinityRestorer restore;
  const Placement placement;
  const bool pinned;
  OpenDriver drv;
  DirectRequest direct{drv.model};
  int failures = 0;
};

// A queued round trip against the two-hop handoff carrying the same execution.
template <typename Queue>
void queuedOverTwoHop(benchmark::State& state, const char* label) {
  Handoffs setup(state, label);
  if (!setup.ready(state)) return;
  auto execute = [&setup](int v) { setup.execute(v); };
  TwoHop<decltype(execute), Queue> hop(execute);
  if (!setup.placeHost(state)) return;
  sideBySide(
      state, [&](uint64_t id) { return queuedRequest(setup.drv, id); },
      [&](uint64_t id) { return setup.roundTrip(hop, id); });
}

void BM_QueuedOverTwoHop(benchmark::State& state) { queuedOverTwoHop<StdQueue>(state, ""); }
BENCHMARK(BM_QueuedOverTwoHop)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The same with the handoff on the OS layer's primitives: what is left is the
// driver's own share, without what the OS layer's waits cost.
void BM_QueuedOverOsalTwoHop(benchmark::State& state) {
  queuedOverTwoHop<OsalQueue>(state, ", handoff on the OS layer");
}
BENCHMARK(BM_QueuedOverOsalTwoHop)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// What the OS layer's mutex and condition cost a handoff: the two-hop handoff
// on them (`driver_ns`) against the same on the standard library's
// (`baseline_ns`), both carrying the same execution; argument as above.
// BM_QueuedOverTwoHop's ratio is this one times BM_QueuedOverOsalTwoHop's.
void BM_OsalTwoHopOverTwoHop(benchmark::State& state) {
  Handoffs setup(state, "");
  if (!setup.ready(state)) return;
  auto execute = [&setup](int v) { setup.execute(v); };
  TwoHop<decltype(execute), OsalQueue> osalHop(execute);
  TwoHop<decltype(execute), StdQueue> stdHop(execute);
  if (!setup.placeHost(state)) return;
  sideBySide(
      state, [&](uint64_t id) { return setup.roundTrip(osalHop, id); },
      [&](uint64_t id) { return setup.roundTrip(stdHop, id); });
}
BENCHMARK(BM_OsalTwoHopOverTwoHop)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// How much a queued round trip's time follows the host's own work rather
// than the handoff: the two-hop handoff with the same execution, with the
// host busy for argument 1 (ns) before each round trip (`driver_ns`) against
// the same handoff without it (`baseline_ns`). Argument 0 as above. With the
// threads on one vCPU the switches per round trip, and the time, move by far
// more than the work added: read the queued figures above with it.
void BM_TwoHopWithHostWorkOverTwoHop(benchmark::State& state) {
  const auto work = std::chrono::nanoseconds(state.range(1));
  Handoffs setup(state, "");
  if (!setup.ready(state)) return;
  auto execute = [&setup](int v) { setup.execute(v); };
  TwoHop<decltype(execute)> hop(execute);
  if (!setup.placeHost(state)) return;
  sideBySide(
      state,
      [&](uint64_t id) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < work) {
        }
        return setup.roundTrip(hop, id);
      },
      [&](uint64_t id) { return setup.roundTrip(hop, id); });
}
BENCHMARK(BM_TwoHopWithHostWorkOverTwoHop)
    ->Args({0, 500})
    ->Args({1, 250})
    ->Args({1, 500})
    ->Args({1, 1000})
    ->UseRealTime();

// The same requests with the driver's stages recorded (output bit 4 set)
// against the bit clear, the model's watcher running throughout: `driver_ns`
// is the profiled figure, `baseline_ns` the plain one.
class StageBit {
 public:
  StageBit() {
    forTest_property_set("vendor.qvr.profile", "1");
    forTest_property_set("vendor.qvr.profile.out", "16");
    start = std::make_unique<StartProfiler>(kModelId);
  }
  ~StageBit() {
    set(true);
    { FinishProfiler finish(kModelId); }
    start.reset();
    forTest_property_unset("vendor.qvr.profile");
    forTest_property_unset("vendor.qvr.profile.out");
    StartProfiler off(0);  // reads the level back to 0
  }
  static void set(bool on) {
    __atomic_store_n(profileOutputIs(), static_cast<uint8_t>(on ? 16 : 0), __ATOMIC_RELAXED);
  }

 private:
  std::unique_ptr<StartProfiler> start;
};

template <typename Run>
void stagesSideBySide(benchmark::State& state, Run run) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  StageBit bit;
  sideBySide(
      state,
      [&](uint64_t id) {
        StageBit::set(true);
        return run(drv, id);
      },
      [&](uint64_t id) {
        StageBit::set(false);
        return run(drv, id);
      });
}

void BM_QueuedStagesProfiledOverClear(benchmark::State& state) {
  stagesSideBySide(state, queuedRequest);
}
BENCHMARK(BM_QueuedStagesProfiledOverClear)->UseRealTime();

void BM_BlockingStagesProfiledOverClear(benchmark::State& state) {
  stagesSideBySide(state, blockingRequest);
}
BENCHMARK(BM_BlockingStagesProfiledOverClear)->UseRealTime();

void BM_InitShutdown(benchmark::State& state) {
  tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (d->Init() != 0 || d->Shutdown() != 0) return state.SkipWithError("Init/Shutdown failed");
  }
}
BENCHMARK(BM_InitShutdown)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tulo::bench::runDriverBenchmarks(argc, argv); }
