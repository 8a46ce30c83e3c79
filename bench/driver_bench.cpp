// The driver's own cost: a queued request's round trip against a bare
// two-hop thread handoff of the same shape, a blocking request against the
// adaptor's execution of the same request, both again with the driver's
// stages profiled, and a pipeline start and stop.
// The driver is linked from its objects, so the adaptor the benchmark calls
// directly is the one the driver uses.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cutils/properties.h>

#include "profiler/halvec_nn_profiler.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/sample_model.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_records.h"
#include "ud/dsp_user_driver.h"

namespace {

using tulo::test::SampleConfig;
using tulo::test::SampleModel;

constexpr uint32_t kModelId = 7;
constexpr uint32_t kPixels = 1024;  // 4 KB through the graph

// A completion the host thread waits for.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void post() {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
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
    mState.counters["allocs"] = benchmark::Counter(
        static_cast<double>(tulo::test::allocationCount() - mStart),
        benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& mState;
  const uint64_t mStart;
};
int gResult = 0;

unsigned onOpen(void*, int result, int) {
  gResult = result;
  gSignal.post();
  return 0;
}
unsigned onRequest(void*, int, int result) {
  gResult = result;
  gSignal.post();
  return 0;
}

// The driver with the sample model open, for the lifetime of a benchmark.
struct OpenDriver {
  SampleModel model;
  tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
  bool ok = false;
  OpenDriver() : model(config()) {
    if (d->Init() != 0) return;
    if (d->OpenModel(model.model(), &onOpen, TuloModelOptions{}, model.subTask()) != 0) return;
    gSignal.wait();
    ok = gResult == 0;
    model.fillInput(1);
  }
  ~OpenDriver() {
    d->CloseModel(kModelId);
    d->Shutdown();
  }
  static SampleConfig config() {
    SampleConfig s;
    s.modelId = kModelId;
    s.pixels = kPixels;
    return s;
  }
};

void BM_QueuedExecuteTaskRoundTrip(benchmark::State& state) {
  OpenDriver drv;
  if (!drv.ok) return state.SkipWithError("open failed");
  uint64_t id = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (drv.d->ExecuteTask(drv.model.subTask(), kModelId, id++, drv.model.buffers(), &onRequest,
                           __TuloRequestOptions{0}, {}) != 0) {
      return state.SkipWithError("ExecuteTask failed");
    }
    gSignal.wait();
    if (gResult != 0) return state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_QueuedExecuteTaskRoundTrip)->UseRealTime();

// The same shape without the driver: host -> worker -> worker -> host, with
// `work` done on the first worker.
template <typename Work>
void twoHopHandoff(benchmark::State& state, Work work) {
  struct Stage {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> q;
    void push(int v) {
      std::lock_guard<std::mutex> lock(m);
      q.push_back(v);
      cv.notify_one();
    }
    int pop() {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [this] { return !q.empty(); });
      int v = q.front();
      q.pop_front();
      return v;
    }
  } first, second;
  std::thread w1([&] {
    for (;;) {
      int v = first.pop();
      if (v >= 0) work(v);
      second.push(v);
      if (v < 0) return;
    }
  });
  std::thread w2([&] {
    for (;;) {
      int v = second.pop();
      if (v < 0) return;
      gSignal.post();
    }
  });
  int n = 1;
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    first.push(n++);
    gSignal.wait();
  }
  first.push(-1);
  w1.join();
  w2.join();
}

// The request ExecuteTask builds for the sample model, for the adaptor.
struct DirectRequest {
  tulo::ud::dsp::dsp_model_info_t info;
  tulo::ud::dsp::dsp_req_info_t req;
  explicit DirectRequest(SampleModel& model) {
    info.id = kModelId;
    info.input_count = 1;
    info.output_count = 1;
    req.modelInfo = &info;
    req.inputs = new _tulo_memory[1]();
    req.inputs_operands = new int32_t[1]{model.dspInput()};
    req.outputs = new _tulo_memory[1]();
    req.output_operands = new int32_t[1]{model.dspOutput()};
    auto* mm = model.model()->memoryManager;
    __TuloBuffer* in = model.buffers().at(model.dspInput());
    __TuloBuffer* out = model.buffers().at(model.dspOutput());
    mm->GetMatchedTMABuffers(kModelId, in->addr, int(in->size), &req.inputs[0]);
    mm->GetMatchedTMABuffers(kModelId, out->addr, int(out->size), &req.outputs[0]);
  }
  int run(uint64_t id) {
    req.reqId = id;
    return tulo::ud::dsp::DspAdaptor::getInstanceAdaptor()->dspExecuteReq(&req);
  }
};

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
    if (drv.d->ExecuteTask(drv.model.subTask(), kModelId, id++, drv.model.buffers(), &onRequest,
                           __TuloRequestOptions{1}, {}) != 0) {
      return state.SkipWithError("ExecuteTask failed");
    }
    gSignal.wait();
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

void BM_InitShutdown(benchmark::State& state) {
  tulo::ud::UserDriver* d = tulo::ud::DspUserDriver::getInstanceDSP();
  AllocsPerIteration allocs(state);
  for (auto _ : state) {
    if (d->Init() != 0 || d->Shutdown() != 0) return state.SkipWithError("Init/Shutdown failed");
  }
}
BENCHMARK(BM_InitShutdown)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  __android_log_set_minimum_priority(ANDROID_LOG_WARN);
  setenv("IVO_DSP_ARCH", "host-simulator", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
