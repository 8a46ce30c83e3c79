// Costs of the custom-operation executer:
//  - running a "DSP_PRE_BGR_TO_BGRX" request of 270,000 bytes through
//    executeReq, against calling the kernel entry point directly (baseline);
//  - a small request (3 bytes) the same way, where the executer's own work
//    (map lookup under the mutex, checks, dump lines) dominates;
//  - parsing the operation's parameter blob (private copy, verification,
//    seven key reads, record allocation), against reading the seven keys from
//    the blob without verification (baseline).
// Log lines are formatted as in production and dropped by a quiet logger.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <flatbuffers/flexbuffers.h>

#include <vector>

#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_custom_op_params.h"

namespace {

using tulo::ud::dsp::_dsp_custom_kernel_info;
using tulo::ud::dsp::_dsp_custom_kernel_req;
using tulo::ud::dsp::DspCustomOpCpuExecuter;

void quietLogger(const struct __android_logger_data*, const char*) {}

std::vector<uint8_t> preBlob(uint32_t bufSize) {
  flexbuffers::Builder b;
  b.Map([&] {
    b.UInt("reserved", 0);
    b.UInt("buf_size", bufSize);
    b.UInt("fraction", 1);
    b.UInt("scale", 1);
    b.UInt("meanB", 104);
    b.UInt("meanG", 117);
    b.UInt("meanR", 123);
  });
  b.Finish();
  return b.GetBuffer();
}

TuloOperation preOp(const std::vector<uint8_t>& blob) {
  TuloOperation op{};
  op.name = "DSP_PRE_BGR_TO_BGRX";
  op.numInputs = 1;
  op.numOutputs = 1;
  op.paramBlob = blob.data();
  op.paramBlobLength = blob.size();
  return op;
}

// One open kernel of `bufSize` bytes with its buffers, as model 1, op `opId`.
struct PreKernel {
  explicit PreKernel(uint32_t bufSize, int32_t opId)
      : blob(preBlob(bufSize)), in(bufSize, 7), out(bufSize / 3 * 4) {
    __android_log_set_logger(quietLogger);
    exec = DspCustomOpCpuExecuter::getInstance();
    exec->deinit();
    exec->init();
    TuloOperation op = preOp(blob);
    info = exec->openKernelWithOp(1, opId, &op);
    mi.type = TULO_MEM_TYPE_HEAP;
    mi.size = in.size();
    mi.heapVa = in.data();
    mo.type = TULO_MEM_TYPE_HEAP;
    mo.size = out.size();
    mo.heapVa = out.data();
    req = _dsp_custom_kernel_req{1, opId, "DSP_PRE_BGR_TO_BGRX", &mi, &mo};
  }
  ~PreKernel() { exec->deinit(); }

  std::vector<uint8_t> blob;
  std::vector<uint8_t> in, out;
  DspCustomOpCpuExecuter* exec;
  _dsp_custom_kernel_info* info;
  _tulo_memory mi{}, mo{};
  _dsp_custom_kernel_req req{};
};

void BM_ExecuteReq(benchmark::State& state) {
  PreKernel k(static_cast<uint32_t>(state.range(0)), 1);
  for (auto _ : state) {
    if (k.exec->executeReq(&k.req) != 0) state.SkipWithError("executeReq failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecuteReq)->Arg(3)->Arg(270000);

void BM_KernelDirect(benchmark::State& state) {
  PreKernel k(static_cast<uint32_t>(state.range(0)), 1);
  void* args[3] = {k.in.data(), k.out.data(), k.info->params[0]};
  for (auto _ : state) {
    if (ivo_custom_cpu_preprocess_bgr_to_bgrx(1, 1, 1, args) != 0) {
      state.SkipWithError("kernel failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KernelDirect)->Arg(3)->Arg(270000);

void BM_ParsePreVerified(benchmark::State& state) {
  __android_log_set_logger(quietLogger);
  const auto blob = preBlob(270000);
  TuloOperation op = preOp(blob);
  for (auto _ : state) {
    auto* info = new _dsp_custom_kernel_info();
    if (tulo::ud::dsp::parsePreDspIv3(&op, info) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(info->inSize[0]);
    tulo::ud::dsp::releaseCustomKernelInfo(info);
  }
}
BENCHMARK(BM_ParsePreVerified);

void BM_ReadKeysUnverified(benchmark::State& state) {
  const auto blob = preBlob(270000);
  static const char* const kKeys[] = {"reserved", "buf_size", "fraction", "scale",
                                      "meanB",    "meanG",    "meanR"};
  for (auto _ : state) {
    const auto map = flexbuffers::GetRoot(blob.data(), blob.size()).AsMap();
    uint32_t words[7];
    for (int i = 0; i < 7; ++i) words[i] = static_cast<uint32_t>(map[kKeys[i]].AsUInt64());
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_ReadKeysUnverified);

}  // namespace

BENCHMARK_MAIN();
