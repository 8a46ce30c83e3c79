// Fuzzes the three custom-operation parsers with arbitrary parameter blobs
// and operand counts. The first input byte picks the parser (bits 0-1) and
// the operand counts (bits 2-4: inputs, bits 5-7: outputs); the rest is the
// FlexBuffers blob, handed over in an allocation of exactly its size. An
// operation the parser accepts is then opened as the driver opens it and run
// once on the CPU kernel, on buffers of exactly the sizes its record asks for.
#include <android/log.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "interfaces/tulo_memory.h"
#include "ud/dsp/dsp_custom_kernel_records.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_custom_op_params.h"

namespace {

void quietLogger(const struct __android_logger_data*, const char*) {}

using tulo::ud::dsp::_dsp_custom_kernel_info;
using tulo::ud::dsp::_dsp_custom_kernel_req;

struct Parser {
  const char* name;
  tulo::ud::dsp::dsp_custom_op_parse_func_t parse;
  uint32_t minIn;
  int32_t blockSize;
};
const Parser kParsers[] = {
    {"DSP_DETECTION", tulo::ud::dsp::parseDspDetection, 3, 56},
    {"DSP_PRE_BGR_TO_BGRX", tulo::ud::dsp::parsePreDspIv3, 1, 28},
    {"DSP_POST_DEQUANT_SOFTMAX", tulo::ud::dsp::parsePostDspIv3, 1, 12},
    {"DSP_PRE_BGR_TO_BGRX_DIV_1M", tulo::ud::dsp::parsePreDspIv3, 1, 28},
};

// A heap memory record over `size` bytes at `bytes`.
_tulo_memory heapMemory(void* bytes, uint64_t size) {
  _tulo_memory m{};
  m.type = TULO_MEM_TYPE_HEAP;
  m.size = size;
  m.heapVa = bytes;
  return m;
}

// Keeps the reads below from being optimised away.
volatile int64_t gSink;

// A finding of the fuzzer, not a crash of the code under test.
void require(bool condition) {
  if (!condition) abort();
}

// Operations whose buffers would take more than this are not run.
constexpr int64_t kMaxRunBytes = 1 << 20;

// Opens `op` (which its parser accepted) on the executer, runs it once on
// heap buffers of the record's sizes, the inputs starting with `fill`, and
// closes it again.
void openAndRun(TuloOperation* op, const std::vector<uint8_t>& fill) {
  using tulo::ud::dsp::DspCustomOpCpuExecuter;
  constexpr uint32_t kModelId = 7;
  constexpr int32_t kOpId = 3;
  DspCustomOpCpuExecuter* exec = DspCustomOpCpuExecuter::getInstance();
  _dsp_custom_kernel_info* info = exec->openKernelWithOp(kModelId, kOpId, op);
  if (info == nullptr) return;
  // The operand ids, as the driver fills them after the open.
  delete[] info->inIdx;
  delete[] info->outIdx;
  info->inIdx = new int32_t[op->numInputs]();
  info->outIdx = new int32_t[op->numOutputs]();

  int64_t total = 0;
  bool sizesOk = true;
  for (int32_t i = 0; i < info->numIn; ++i) {
    sizesOk = sizesOk && info->inSize[i] >= 0;
    total += info->inSize[i];
  }
  for (int32_t j = 0; j < info->numOut; ++j) {
    sizesOk = sizesOk && info->outSize[j] >= 0;
    total += info->outSize[j];
  }
  if (sizesOk && total <= kMaxRunBytes) {
    std::vector<std::vector<uint8_t>> ins(static_cast<size_t>(info->numIn));
    std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(info->numOut));
    _dsp_custom_kernel_req* req = tulo::ud::dsp::createCustomKernelReq(info, op->name);
    for (size_t i = 0; i < ins.size(); ++i) {
      ins[i].resize(static_cast<size_t>(info->inSize[i]));
      // The blob's bytes at the start, zeros after: the data-driven paths see
      // fuzzed values, and a detection at most as many candidates as the blob
      // has bytes.
      const size_t head = std::min(fill.size(), ins[i].size());
      if (head > 0) memcpy(ins[i].data(), fill.data(), head);
      req->in[i] = heapMemory(ins[i].data(), ins[i].size());
    }
    for (size_t j = 0; j < outs.size(); ++j) {
      outs[j].assign(static_cast<size_t>(info->outSize[j]), 0x5A);
      req->out[j] = heapMemory(outs[j].data(), outs[j].size());
    }
    const int ran = exec->executeReq(req);
    require(ran == 0 || ran == 1);
    tulo::ud::dsp::releaseCustomKernelReq(req);
  }
  require(exec->closeKernel(kModelId, kOpId) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are still formatted (every argument is read), just not printed.
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
  __android_log_set_logger(quietLogger);
  require(tulo::ud::dsp::DspCustomOpCpuExecuter::getInstance()->init() == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Parser& parser = kParsers[data[0] & 3];
  const uint32_t numIn = (data[0] >> 2) & 7;
  const uint32_t numOut = (data[0] >> 5) & 7;
  // An exact-size copy, so ASan sees any read past the blob's end.
  std::vector<uint8_t> blob(data + 1, data + size);

  TuloOperation op{};
  op.name = parser.name;
  op.numInputs = numIn;
  op.numOutputs = numOut;
  op.paramBlob = blob.empty() ? nullptr : blob.data();
  op.paramBlobLength = blob.size();

  auto* info = new _dsp_custom_kernel_info();
  const int result = parser.parse(&op, info);
  require(result == 0 || result == 1);
  if (result == 0) {
    require(numIn >= parser.minIn && numOut >= 1);
    require(info->numIn == static_cast<int32_t>(numIn));
    require(info->numOut == static_cast<int32_t>(numOut));
    require(info->numParams == 1 && info->paramSize[0] == parser.blockSize);
    require(info->params[0] != nullptr);
    // Every size the kernel will be checked against is readable.
    int64_t sum = 0;
    for (uint32_t i = 0; i < numIn; ++i) sum += info->inSize[i];
    for (uint32_t j = 0; j < numOut; ++j) sum += info->outSize[j];
    uint8_t block[56];
    memcpy(block, info->params[0], static_cast<size_t>(parser.blockSize));
    for (int32_t b = 0; b < parser.blockSize; ++b) sum += block[b];
    gSink = sum;
  } else if (numIn >= parser.minIn && numOut >= 1) {
    // A refused operation with enough operands must have had a present blob.
    require(!blob.empty());
  }
  tulo::ud::dsp::releaseCustomKernelInfo(info);
  if (result == 0) openAndRun(&op, blob);
  return 0;
}
