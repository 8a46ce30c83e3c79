// Costs of the scope profiler as a profiled thread and the host see them:
//  - the floor of a profiled scope: the two profileStamp() reads that an
//    entry and an exit cannot avoid, on vCPU 0 like the pinned scopes below;
//  - one scope (profileFrom + profileUntil) in the calling thread, with the
//    profiler active and inactive;
//  - the same active scope with the calling thread on vCPU 0 and the
//    watcher's worker pinned to the same vCPU or to the other one (real time
//    then includes the worker's share of that vCPU); the counter
//    process_cpu_ns is the CPU time of all threads (the worker's processing
//    and the finish included) per scope, which other load on the machine
//    disturbs least;
//  - the profiler calls that the driver's stages make for one blocking
//    request (its ExecuteTask scope, the DSP execution's and the host
//    completion's spans), the same way pinned: the profiler's share of a
//    request with bit 4 set;
//  - scopes written into a channel that grows all the time, the worker
//    held: what a thread pays when it writes faster than the worker reads;
//  - finishing a model whose watcher has 100,000 records queued;
//  - the worker's conversion of stamps to wall-clock time, the stamps from
//    one, 16 and 48 readings back.
//
// The figure to read is the ratio of a pinned scope to BM_TwoStamps of the
// same run: both pay for the clock and the call into the library, so what is
// left is the profiler's own share.
#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <time.h>

#include <mutex>

#include "bench/affinity.h"
#include "platform/capabilities.h"
#include "profiler/halvec_nn_profiler.h"
#include "profiler/profile_tick_map.h"

namespace {

void prepareCapabilities() {
  static std::once_flag once;
  std::call_once(once, [] {
    forTest_property_set("ro.hardware", "vt2080");
    tulo::platform::Capabilities::GetInstance()->InitDevicesTraits();
    forTest_property_set("vendor.qvr.profile.out", "0");  // the report is walked, not printed
  });
}

void setLevel(const char* level) {
  forTest_property_set("vendor.qvr.profile", level);
  StartProfiler readLevel(0xFFFFFFFFu);
  if (*profileLevelIs() == 1 || *profileLevelIs() == 2) {
    HalvecNnProfiler::releaseInstance(0xFFFFFFFFu);
  }
}

constexpr unsigned int kModel = 1;

int64_t processCpuNanos() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using tulo::bench::AffinityRestorer;
using tulo::bench::pinCallingThread;

// The two clock reads of a scope and nothing else, on vCPU 0, with the
// profiler active (profileStamp reads the clock whatever the level).
void BM_TwoStamps(benchmark::State& state) {
  AffinityRestorer restore;
  prepareCapabilities();
  setLevel("1");
  if (!pinCallingThread(0)) {
    state.SkipWithError("cannot pin the calling thread");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(profileStamp());
    benchmark::DoNotOptimize(profileStamp());
  }
  setLevel("0");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoStamps)->UseRealTime();

void BM_ScopeActive(benchmark::State& state) {
  prepareCapabilities();
  setLevel("1");
  StartProfiler start(kModel);
  profileFrom("bench", kModel);  // the label's first scope sets its place
  profileUntil("bench", kModel);
  for (auto _ : state) {
    profileFrom("bench", kModel);
    profileUntil("bench", kModel);
  }
  { FinishProfiler finish(kModel); }
  setLevel("0");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopeActive);

// Runs `once` (one scope, or one request's stages) as the benchmark's
// iteration with the calling thread on vCPU 0 and the model's watcher's
// worker on the vCPU of argument 0 (0: shared with the profiled thread; 1:
// the other one). A new thread starts with its creator's affinity, so the
// start object is made while the calling thread sits on the worker's vCPU.
// The counter process_cpu_ns is the CPU time of all threads per iteration,
// the finish included: it works off what the worker has not yet taken.
template <typename Once>
void withPinnedWatcher(benchmark::State& state, Once once) {
  const int workerCpu = static_cast<int>(state.range(0));
  AffinityRestorer restore;
  prepareCapabilities();
  setLevel("1");
  if (!pinCallingThread(workerCpu)) {
    state.SkipWithError("cannot pin the worker's vCPU");
    return;
  }
  StartProfiler start(kModel);
  if (!pinCallingThread(0)) {
    state.SkipWithError("cannot pin the profiled thread");
    return;
  }
  once();  // a label's first scope sets its place
  const int64_t cpuBefore = processCpuNanos();
  for (auto _ : state) once();
  { FinishProfiler finish(kModel); }
  const int64_t cpuAfter = processCpuNanos();
  setLevel("0");
  state.counters["process_cpu_ns"] = benchmark::Counter(static_cast<double>(cpuAfter - cpuBefore) /
                                                        static_cast<double>(state.iterations()));
  state.SetLabel(workerCpu == 0 ? "worker on the same vCPU" : "worker on the other vCPU");
  state.SetItemsProcessed(state.iterations());
}

void BM_ScopeActivePinned(benchmark::State& state) {
  withPinnedWatcher(state, [] {
    profileFrom("bench", kModel);
    profileUntil("bench", kModel);
  });
}
BENCHMARK(BM_ScopeActivePinned)->Arg(0)->Arg(1)->UseRealTime();

// What the stages of one blocking request ask of the profiler (see
// ud/dsp/dsp_stage_profile.h): whether the model is watched, the ExecuteTask
// scope (whose end is where the DSP span starts), and two request spans.
void blockingRequestStages(uint64_t requestId) {
  const ProfileRequest begin{requestId, 1, PROFILE_FLOW_BEGIN};
  const ProfileRequest step{requestId, 1, PROFILE_FLOW_STEP};
  const ProfileRequest end{requestId, 1, PROFILE_FLOW_END};
  benchmark::DoNotOptimize(profileWatching(kModel));
  const uint64_t start = profileRequestFrom("ud.execute", kModel);
  const uint64_t handOff = profileRequestUntil("ud.execute", kModel, start, &begin);
  profileRequestSpan("ud.dsp", kModel, handOff, 0, &step);
  const uint64_t callback = profileStamp();
  profileRequestSpan("ud.host_callback", kModel, callback, 0, &end);
}

// Argument: the worker's vCPU, as for BM_ScopeActivePinned.
void BM_BlockingRequestStagesPinned(benchmark::State& state) {
  uint64_t requestId = 1;
  withPinnedWatcher(state, [&requestId] { blockingRequestStages(requestId++); });
}
BENCHMARK(BM_BlockingRequestStagesPinned)->Arg(0)->Arg(1)->UseRealTime();

void BM_ScopeInactive(benchmark::State& state) {
  prepareCapabilities();
  setLevel("0");
  for (auto _ : state) {
    profileFrom("bench", kModel);
    profileUntil("bench", kModel);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopeInactive);

// Scopes that a thread writes while the worker reads nothing (it is held),
// into a channel new at the start of each batch of 100,000: what a thread
// pays when it writes faster than the worker reads, its channel then taking
// new blocks all the time.
void BM_ScopeIntoGrowingChannel(benchmark::State& state) {
  constexpr int kBatch = 100000;
  prepareCapabilities();
  setLevel("1");
  for (auto _ : state) {
    state.PauseTiming();
    StartProfiler start(kModel);
    ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
    if (watcher == nullptr) {
      state.SkipWithError("no watcher for the model");
      state.ResumeTiming();
      break;
    }
    {
      tulo::MutexLock hold(watcher->getMutex());
      state.ResumeTiming();
      for (int i = 0; i < kBatch; ++i) {
        profileFrom("bench", kModel);
        profileUntil("bench", kModel);
      }
      state.PauseTiming();
    }
    { FinishProfiler finish(kModel); }
    state.ResumeTiming();
  }
  setLevel("0");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScopeIntoGrowingChannel)->UseRealTime();

// 25,000 nested pairs of scopes = 100,000 records, queued while the worker is
// held, then the finish: the worker works them all off and the report walks
// the tree.
void BM_FinishWith100kQueued(benchmark::State& state) {
  prepareCapabilities();
  setLevel("1");
  for (auto _ : state) {
    state.PauseTiming();
    StartProfiler start(kModel);
    ProfileWatcher* watcher = HalvecNnProfiler::getProfileWatcher(kModel);
    {
      tulo::MutexLock hold(watcher->getMutex());
      for (int i = 0; i < 25000; ++i) {
        profileFrom("outer", kModel);
        profileFrom("inner", kModel);
        profileUntil("inner", kModel);
        profileUntil("outer", kModel);
      }
      state.ResumeTiming();
    }
    { FinishProfiler finish(kModel); }
  }
  setLevel("0");
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FinishWith100kQueued)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The worker's conversion of stamps to wall-clock time, 64 readings kept 1 ms
// apart (a 3 GHz counter): a run of 256 stamps in order, all from between
// the readings argument-0 and argument-0 + 1 back from the newest, as a
// worker converts them when it has fallen that many passes behind.
void BM_ConvertStampsReadingsBack(benchmark::State& state) {
  using tulo_profiler_internal::TickMap;
  constexpr int64_t kTicksPerMs = 3000000;
  TickMap map;
  map.start(0, 1000000000, 0, 1.0 / 3.0);
  for (int64_t i = 1; i < TickMap::kSegments; ++i) {
    map.follow(i * kTicksPerMs, 1000000000 + i * 1000000, i * 1000000, 1.0 / 3.0);
  }
  const int64_t back = state.range(0);
  const int64_t first = (TickMap::kSegments - 1 - back) * kTicksPerMs;
  int64_t sum = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < 256; ++i) sum += map.toNanoseconds(first + i * (kTicksPerMs / 256));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ConvertStampsReadingsBack)->Arg(1)->Arg(16)->Arg(48);

}  // namespace

BENCHMARK_MAIN();
