// One opened custom kernel: the information record it was opened from, its
// entry point and its parameter blocks.
#pragma once

#include <stdint.h>

#include "ud/dsp/dsp_custom_kernel_records.h"

namespace tulo {
namespace ud {
namespace dsp {

class DspCustomKernelInfo {
 public:
  // Takes ownership of `info` (with its arrays and parameter blocks): the
  // destructor releases them through releaseCustomKernelInfo().
  DspCustomKernelInfo(_dsp_custom_kernel_info* info, dsp_custom_kernel_func_t kernelFunc);
  ~DspCustomKernelInfo();
  DspCustomKernelInfo(const DspCustomKernelInfo&) = delete;
  DspCustomKernelInfo& operator=(const DspCustomKernelInfo&) = delete;

  // Checks every input and output of `req` against `info` (memory type 0 or
  // 1, exact byte size), builds the argument array (inputs, outputs, then
  // parameter blocks) and calls the kernel. Returns the kernel's result, or 1
  // without calling it when any check failed (every failure is logged).
  // `req` must hold info->numIn inputs and info->numOut outputs.
  int runKernelFunction(_dsp_custom_kernel_info* info, _dsp_custom_kernel_req* req);

  _dsp_custom_kernel_info* info;        // owned
  dsp_custom_kernel_func_t kernelFunc;  // from the custom-operation table
  int32_t numParams;                    // copy of info->numParams
  void** params;                        // info->params, shared, not copied
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
