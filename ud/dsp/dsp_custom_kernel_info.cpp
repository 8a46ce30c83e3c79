#define TULO_LOG_MODULE "UD::DspCustomOpCpuExecuter"

#include "ud/dsp/dsp_custom_kernel_info.h"

#include <vector>

#include "common/tulo_log.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace {

enum class Side { kInput, kOutput };

// Puts the kernel's address of one memory record into `slot` and checks its
// size. False (after logging) when the type is unknown or the size differs
// from the expected one, widened with its sign and compared exactly.
bool bindBuffer(Side side, int index, const _tulo_memory& mem, int32_t expected, void** slot) {
  bool ok = true;
  if (mem.type == TULO_MEM_TYPE_HEAP) {
    *slot = mem.heapVa;
  } else if (mem.type == TULO_MEM_TYPE_ION) {
    *slot = mem.buf;
  } else {
    if (side == Side::kInput) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "runKernelFunction", 78,
                  "Unsupported inputs[%d] memory type(%d)\n", index, static_cast<int>(mem.type));
    } else {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "runKernelFunction", 97,
                  "Unsupported outputs[%d] memory type(%d)\n", index, static_cast<int>(mem.type));
    }
    ok = false;
  }
  if (mem.size != static_cast<uint64_t>(static_cast<int64_t>(expected))) {
    if (side == Side::kInput) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "runKernelFunction", 84,
                  "Wrong input[%d] size(req=%d vs info=%d)\n", index, static_cast<int>(mem.size),
                  expected);
    } else {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "runKernelFunction", 103,
                  "Wrong output[%d] size(req=%d vs info=%d)\n", index, static_cast<int>(mem.size),
                  expected);
    }
    ok = false;
  }
  return ok;
}

}  // namespace

DspCustomKernelInfo::DspCustomKernelInfo(_dsp_custom_kernel_info* info,
                                         dsp_custom_kernel_func_t kernelFunc)
    : info(info),
      kernelFunc(kernelFunc),
      numParams(info != nullptr ? static_cast<int32_t>(info->numParams) : 0),
      params(info != nullptr ? info->params : nullptr) {}

DspCustomKernelInfo::~DspCustomKernelInfo() { releaseCustomKernelInfo(info); }

int DspCustomKernelInfo::runKernelFunction(_dsp_custom_kernel_info* info,
                                           _dsp_custom_kernel_req* req) {
  TULO_LOGD_AT(64, "+\n");
  const int numIn = info->numIn;
  const int numOut = info->numOut;
  if (numIn < 0 || numOut < 0 || numParams < 0 || (numIn > 0 && req->in == nullptr) ||
      (numOut > 0 && req->out == nullptr) || (numParams > 0 && params == nullptr) ||
      (numIn > 0 && info->inSize == nullptr) || (numOut > 0 && info->outSize == nullptr)) {
    TULO_LOG(ANDROID_LOG_ERROR, "Incomplete kernel record or request (in %d, out %d)\n", numIn,
             numOut);
    return 1;
  }
  // The argument array lives on the stack for the kernels of this system (a
  // few operands and one parameter block); only a larger one takes the heap.
  // Unmeasured alone (path: kernels_bench BM_ExecuteReq/3 vs BM_KernelDirect/3); kept: no heap.
  const size_t count =
      static_cast<size_t>(numIn) + static_cast<size_t>(numOut) + static_cast<size_t>(numParams);
  void* inlineArgs[16] = {};
  std::vector<void*> heapArgs;
  void** args = inlineArgs;
  if (count > sizeof(inlineArgs) / sizeof(inlineArgs[0])) {
    heapArgs.resize(count);
    args = heapArgs.data();
  }
  // Every input and output is checked, so one run reports all its faults.
  bool ok = true;
  for (int i = 0; i < numIn; ++i)
    ok = bindBuffer(Side::kInput, i, req->in[i], info->inSize[i], &args[i]) && ok;
  for (int j = 0; j < numOut; ++j)
    ok = bindBuffer(Side::kOutput, j, req->out[j], info->outSize[j], &args[numIn + j]) && ok;
  for (int k = 0; k < numParams; ++k) args[numIn + numOut + k] = params[k];

  const int result = ok ? kernelFunc(numIn, numOut, numParams, args) : 1;
  TULO_LOGD_AT(119, "-\n");
  return result;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
