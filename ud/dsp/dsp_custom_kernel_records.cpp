/*
 * Creates execution requests and frees both requests and kernel information records. Each array
 * goes back through delete[], matching the new[] it came from, and a half-built request is undone
 * by the ordinary release function.
 */
#include "ud/dsp/dsp_custom_kernel_records.h"

#include <stdlib.h>

#include <new>

namespace tulo {
namespace ud {
namespace dsp {

void releaseCustomKernelInfo(_dsp_custom_kernel_info* info) {
  if (info == nullptr) return;
  if (info->params != nullptr) {
    // The blocks need free() because they come from calloc, and they must go before the array that
    // holds their addresses.
    for (uint32_t k = 0; k < info->numParams; ++k) free(info->params[k]);
    delete[] info->params;
  }
  delete[] info->paramSize;
  delete[] info->inSize;
  delete[] info->outSize;
  delete[] info->inIdx;
  delete[] info->outIdx;
  delete info;
}

_dsp_custom_kernel_req* createCustomKernelReq(const _dsp_custom_kernel_info* info, const char* op) {
  if (info == nullptr || info->numIn < 0 || info->numOut < 0) return nullptr;
  auto* req = new (std::nothrow) _dsp_custom_kernel_req();
  if (req == nullptr) return nullptr;
  req->modelId = info->modelId;
  req->opId = info->opId;
  req->op = op;
  // A count of 0 still yields a non-null, zero-length array, so the null test below catches only
  // exhausted memory.
  req->in = new (std::nothrow) _tulo_memory[static_cast<size_t>(info->numIn)]();
  req->out = new (std::nothrow) _tulo_memory[static_cast<size_t>(info->numOut)]();
  if (req->in == nullptr || req->out == nullptr) {
    releaseCustomKernelReq(req);
    return nullptr;
  }
  return req;
}

void releaseCustomKernelReq(_dsp_custom_kernel_req* req) {
  if (req == nullptr) return;
  delete[] req->in;
  delete[] req->out;
  delete req;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
