// DSP adaptor costs against their floors, measured in one run:
//  - dspExecuteReq of a graph that copies 64 KB (and 64 bytes, where the
//    fixed cost per request shows), against dal::ExecuteMsg alone on an
//    equivalent prebuilt execute record, with DEBUG lines loggable (first
//    arg 1) and not (0);
//  - dspOpenModel + dspCloseModel of a package with 64 MB of constants,
//    against a 64 MB memcpy into memory touched before (warm), into fresh
//    anonymous memory (cold) and into fresh device memory as
//    tulo_mem_allocate gives it on this host (memfd shared memory, cold
//    too: the open copies the constants into such memory, whose first touch
//    costs more than anonymous memory's); BM_OpenCloseOverColdCopy takes
//    turns of the open+close and both cold copies in one run and reports
//    the open+close against each;
//  - dspOpenModel + dspCloseModel of the sample model's package (graph, one
//    kernel path, one input, one output; examples/sample), the fixed cost of
//    an open: reading the package, the graph parse and the load record;
//    with the firmware graph parser library (first arg 0) and with the
//    firmware parsing the graph itself (1).
// Log lines go to a logger that drops them: the numbers hold the cost of
// formatting, not of writing. The execution benchmarks also report the heap
// allocations per iteration of the whole program (counter "allocs"): what
// dspExecuteReq allocates beyond dal::ExecuteMsg is the difference of the two.
//
// On a busy machine the two 64-byte runs drift apart with the load; the ratio
// of dspExecuteReq to dal::ExecuteMsg holds steadier in BM_ExecuteReqOverMsg,
// which alternates the two in one run, or with the runs interleaved:
//   adaptor_bench --benchmark_filter='ExecuteReqCopy/0/64$|ExecuteMsgOnlyCopy/64$'
//       --benchmark_repetitions=20 --benchmark_min_time=0.2
//       --benchmark_enable_random_interleaving=true
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tulo_mutex.h"
#include "host/dal/include/dsp_sim.h"
#include "interfaces/tulo_osal.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/package_builder.h"
#include "tests/support/sample_model.h"
#include "ud/dsp/dsp_adaptor.h"

namespace {

using tulo::test::allocationCount;
using tulo::test::PackageBuilder;
using tulo::ud::dsp::dsp_model_info_t;
using tulo::ud::dsp::dsp_req_info_t;
using tulo::ud::dsp::DspAdaptor;

constexpr uint32_t kIoBytes = 64 * 1024;
constexpr size_t kConstBytes = 64u << 20;

void dropLine(const struct __android_logger_data*, const char*) {}

void setDebugLoggable(bool on) {
  __android_log_set_logger(dropLine);
  __android_log_set_minimum_priority(on ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO);
}

// Allocations per iteration since `before`, as counter "allocs".
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

struct Buffer {
  explicit Buffer(uint64_t size) {
    mem.type = TULO_MEM_TYPE_ION;
    mem.size = size;
    if (tulo_mem_allocate(&mem) != 0) std::abort();
    std::memset(mem.buf, 0x5A, size);
  }
  ~Buffer() { tulo_mem_free(&mem); }
  tulo_memory_t mem{};
};

std::vector<uint8_t> copyPackage(uint32_t bytes) {
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
      .input(0, 0, bytes)
      .output(1, 1, bytes)
      .build();
}

std::unique_ptr<dsp_model_info_t> modelFor(std::vector<uint8_t>& package, uint32_t id) {
  auto m = std::make_unique<dsp_model_info_t>();
  m->model_addr = package.data();
  m->model_size = static_cast<uint32_t>(package.size());
  m->model_name = "bench";
  m->id = id;
  m->input_count = 1;
  m->output_count = 1;
  return m;
}

// One model that copies `bytes`, opened on a fresh adaptor (graph ID 0x1A).
struct CopyModel {
  explicit CopyModel(uint32_t bytes)
      : package(copyPackage(bytes)), model(modelFor(package, 1)), in(bytes), out(bytes) {
    if (adaptor.dspOpenModel(model.get()) != 0) std::abort();
    req.modelInfo = model.get();
    req.inputs = new _tulo_memory[1]{in.mem};
    req.inputs[0].size = bytes;
    req.inputs_operands = new int32_t[1]{0};
    req.outputs = new _tulo_memory[1]{out.mem};
    req.outputs[0].size = bytes;
    req.output_operands = new int32_t[1]{1};
  }
  ~CopyModel() { adaptor.dspCloseModel(1, 0); }

  DspAdaptor adaptor;
  std::vector<uint8_t> package;
  std::unique_ptr<dsp_model_info_t> model;
  Buffer in, out;
  dsp_req_info_t req;
};

void BM_ExecuteReqCopy(benchmark::State& state) {
  setDebugLoggable(state.range(0) != 0);
  dsp_sim::reset();
  const uint32_t bytes = static_cast<uint32_t>(state.range(1));
  CopyModel m(bytes);
  uint64_t id = 0;
  const uint64_t allocations = allocationCount();
  for (auto _ : state) {
    m.req.reqId = ++id;
    if (m.adaptor.dspExecuteReq(&m.req) != 0) state.SkipWithError("execution failed");
  }
  reportAllocations(state, allocations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  setDebugLoggable(false);
}
BENCHMARK(BM_ExecuteReqCopy)->ArgsProduct({{0, 1}, {64, kIoBytes}});

using ExecuteRecord = std::unique_ptr<ivo_v3_execute_msg_info, decltype(&std::free)>;

// The execute record dspExecuteReq builds for a request of `m`, built once.
ExecuteRecord bareRecord(const CopyModel& m, uint32_t bytes) {
  const size_t recordBytes = sizeof(ivo_v3_execute_msg_info) + 2 * sizeof(ivo_v3_param);
  ExecuteRecord msg(static_cast<ivo_v3_execute_msg_info*>(std::calloc(1, recordBytes)), &std::free);
  if (msg == nullptr) std::abort();
  msg->MSG_ID = 0x1A;
  msg->n_update_param = 2;
  msg->param[0] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 0, bytes, m.in.mem.fd);
  msg->param[1] = dsp_sim::memorySlot(IVO_PARAM_TYPE_BUFFER, 1, bytes, m.out.mem.fd);
  return msg;
}

// The floor: the same graph and buffers, the execute record built once.
void BM_ExecuteMsgOnlyCopy(benchmark::State& state) {
  setDebugLoggable(false);
  dsp_sim::reset();
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  CopyModel m(bytes);
  ExecuteRecord msg = bareRecord(m, bytes);
  const uint64_t allocations = allocationCount();
  for (auto _ : state) {
    if (dal::ExecuteMsg(*msg, 0, 0, nullptr) != 0) state.SkipWithError("execution failed");
  }
  reportAllocations(state, allocations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ExecuteMsgOnlyCopy)->Arg(64)->Arg(kIoBytes);

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two above in one run: blocks of dspExecuteReq and of the bare
// dal::ExecuteMsg on the same model and buffers take turns (each going first
// every other iteration), so a busy machine weighs on both alike. Counters
// "cpu_ratio" and "real_ratio": the adaptor's total over the bare call's;
// "share_ns": the adaptor's own time per execution (compare BM_LockPair).
void BM_ExecuteReqOverMsg(benchmark::State& state) {
  setDebugLoggable(false);
  dsp_sim::reset();
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  CopyModel m(bytes);
  ExecuteRecord msg = bareRecord(m, bytes);
  constexpr int kBlock = 32;
  double cpu[2] = {}, real[2] = {};  // [0] through the adaptor, [1] bare
  uint64_t id = 0;
  bool adaptorFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn == 0) == adaptorFirst ? 0 : 1;
      const double cpu0 = threadCpuSeconds();
      const auto real0 = std::chrono::steady_clock::now();
      int failed = 0;
      for (int i = 0; i < kBlock; ++i) {
        if (which == 0) {
          m.req.reqId = ++id;
          failed |= m.adaptor.dspExecuteReq(&m.req);
        } else {
          failed |= dal::ExecuteMsg(*msg, 0, 0, nullptr);
        }
      }
      real[which] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
      cpu[which] += threadCpuSeconds() - cpu0;
      if (failed != 0) state.SkipWithError("execution failed");
    }
    adaptorFirst = !adaptorFirst;
  }
  state.counters["cpu_ratio"] = cpu[1] > 0 ? cpu[0] / cpu[1] : 0;
  state.counters["real_ratio"] = real[1] > 0 ? real[0] / real[1] : 0;
  const double executions = static_cast<double>(state.iterations()) * kBlock;
  state.counters["share_ns"] = executions > 0 ? (real[0] - real[1]) * 1e9 / executions : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_ExecuteReqOverMsg)->Arg(64);

// The floor of one of the adaptor's critical sections: an uncontended lock
// and unlock of the mutex it uses, two atomic read-modify-writes. An
// execution takes five (the registry lookup, and the execute record's take,
// registration, lookup and release) and two more pairs of read-modify-writes
// (the record's reference and its count of executions), so on a machine
// where the bare execution is short, most of BM_ExecuteReqOverMsg's share_ns
// is this figure seven times.
void BM_LockPair(benchmark::State& state) {
  tulo::Mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_LockPair);

// BM_LockPair's baseline, read beside it in the same run: the same pair on
// the C library's mutex (std::mutex), which tulo::Mutex replaces on the
// request path. A second thread stays alive meanwhile, as the driver's
// workers do: in a process of one thread the C library skips the atomic
// instructions (tulo::Mutex has no such path, so BM_LockPair needs none).
void BM_StdMutexLockPair(benchmark::State& state) {
  std::mutex parkMutex;
  std::condition_variable parkCv;
  bool done = false;
  std::thread parked([&] {
    std::unique_lock<std::mutex> lock(parkMutex);
    parkCv.wait(lock, [&] { return done; });
  });
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  {
    std::lock_guard<std::mutex> lock(parkMutex);
    done = true;
  }
  parkCv.notify_all();
  parked.join();
}
BENCHMARK(BM_StdMutexLockPair);

// A package of a copy graph with 64 MB of constants, all bytes `fill`.
std::vector<uint8_t> constantsPackage(uint8_t fill) {
  return PackageBuilder()
      .graph(dsp_sim::GraphBuilder().copy(0, 1).build())
      .input(0, 0, 64)
      .output(1, 1, 64)
      .constant("WEIGHT", 2, std::vector<uint8_t>(kConstBytes, fill))
      .build();
}

void BM_OpenClose64MConstants(benchmark::State& state) {
  setDebugLoggable(false);
  dsp_sim::reset();
  std::vector<uint8_t> package = constantsPackage(0x3C);
  auto model = modelFor(package, 2);
  DspAdaptor adaptor;
  for (auto _ : state) {
    if (adaptor.dspOpenModel(model.get()) != 0 || adaptor.dspCloseModel(2, 0) != 0) {
      state.SkipWithError("open or close failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kConstBytes);
}
BENCHMARK(BM_OpenClose64MConstants)->Unit(benchmark::kMillisecond);

void BM_OpenCloseSample(benchmark::State& state) {
  setDebugLoggable(false);
  dsp_sim::reset();
  tulo::test::SampleConfig config;
  config.pixels = 1024;  // as examples/sample
  std::vector<uint8_t> package = tulo::test::samplePackage(config, 1, 2);
  auto model = modelFor(package, 3);
  forTest_property_set("vendor.qvr.dsp_fwparser", state.range(0) != 0 ? "1" : "0");
  DspAdaptor adaptor;
  adaptor.dspInit();
  for (auto _ : state) {
    if (adaptor.dspOpenModel(model.get()) != 0 || adaptor.dspCloseModel(3, 0) != 0) {
      state.SkipWithError("open or close failed");
    }
  }
}
BENCHMARK(BM_OpenCloseSample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Memcpy64MWarm(benchmark::State& state) {
  std::vector<uint8_t> src(kConstBytes, 0x3C), dst(kConstBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kConstBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kConstBytes);
}
BENCHMARK(BM_Memcpy64MWarm)->Unit(benchmark::kMillisecond);

// One 64 MB copy into device memory allocated for it and freed after, as the
// open does with a model's constants: on this host tulo_mem_allocate maps a
// fresh memfd, shared, so every page is faulted in by the copy.
bool copyIntoFreshDeviceMemory(const std::vector<uint8_t>& src) {
  tulo_memory_t mem{};
  mem.type = TULO_MEM_TYPE_ION;
  mem.size = src.size();
  if (tulo_mem_allocate(&mem) != 0) return false;
  std::memcpy(mem.buf, src.data(), src.size());
  benchmark::ClobberMemory();
  return tulo_mem_free(&mem) == 0;
}

bool copyIntoFreshAnonymousMemory(const std::vector<uint8_t>& src) {
  void* dst = mmap(nullptr, src.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (dst == MAP_FAILED) return false;
  std::memcpy(dst, src.data(), src.size());
  benchmark::ClobberMemory();
  return munmap(dst, src.size()) == 0;
}

// Into memory mapped afresh each time, as device memory is at open.
void BM_Memcpy64MCold(benchmark::State& state) {
  std::vector<uint8_t> src(kConstBytes, 0x3C);
  for (auto _ : state) {
    if (!copyIntoFreshAnonymousMemory(src)) state.SkipWithError("mmap failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kConstBytes);
}
BENCHMARK(BM_Memcpy64MCold)->Unit(benchmark::kMillisecond);

// Into device memory allocated afresh each time (memfd on this host).
void BM_Memcpy64MColdDeviceMemory(benchmark::State& state) {
  std::vector<uint8_t> src(kConstBytes, 0x3C);
  for (auto _ : state) {
    if (!copyIntoFreshDeviceMemory(src)) state.SkipWithError("device memory failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kConstBytes);
}
BENCHMARK(BM_Memcpy64MColdDeviceMemory)->Unit(benchmark::kMillisecond);

// The open+close of 64 MB of constants and its two baselines in one run: each
// iteration runs the three in turn (the first of them changing every
// iteration), so that a busy machine weighs on all alike. Counters
// "over_device_copy" and "over_anon_copy": the open+close's time over the
// cold copy into device memory, and over the one into anonymous memory;
// "open_ms", "device_copy_ms", "anon_copy_ms": their times per run. The Time
// column is one iteration: all three.
void BM_OpenCloseOverColdCopy(benchmark::State& state) {
  setDebugLoggable(false);
  dsp_sim::reset();
  const std::vector<uint8_t> weights(kConstBytes, 0x3C);
  std::vector<uint8_t> package = constantsPackage(0x3C);
  auto model = modelFor(package, 2);
  DspAdaptor adaptor;
  double seconds[3] = {};  // open+close, device copy, anonymous copy
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (first + turn) % 3;
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (which == 0) {
        ok = adaptor.dspOpenModel(model.get()) == 0 && adaptor.dspCloseModel(2, 0) == 0;
      } else if (which == 1) {
        ok = copyIntoFreshDeviceMemory(weights);
      } else {
        ok = copyIntoFreshAnonymousMemory(weights);
      }
      seconds[which] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) state.SkipWithError("open, close or copy failed");
    }
    first = (first + 1) % 3;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["over_device_copy"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0;
  state.counters["over_anon_copy"] = seconds[2] > 0 ? seconds[0] / seconds[2] : 0;
  state.counters["open_ms"] = runs > 0 ? seconds[0] * 1e3 / runs : 0;
  state.counters["device_copy_ms"] = runs > 0 ? seconds[1] * 1e3 / runs : 0;
  state.counters["anon_copy_ms"] = runs > 0 ? seconds[2] * 1e3 / runs : 0;
}
BENCHMARK(BM_OpenCloseOverColdCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
