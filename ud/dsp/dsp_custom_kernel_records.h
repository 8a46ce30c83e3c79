// The records of the custom CPU kernels: the kernel information record built
// when a model is opened, the execution request built for each task, the
// kernel key, and the rows of the kernel catalogue and of the custom-operation
// table.
//
// Allocation rules (every array below is released by its owner with the
// matching call, so they must come from the allocator named here):
// - _dsp_custom_kernel_info: `new _dsp_custom_kernel_info()`; its `inIdx`,
//   `outIdx`, `inSize`, `outSize` and `paramSize` arrays with
//   `new int32_t[n]`, its `params` array with `new void*[n]`, and each
//   parameter block with `calloc`. releaseCustomKernelInfo() releases all of
//   it.
// - _dsp_custom_kernel_req: createCustomKernelReq() (or `new` and
//   `new _tulo_memory[n]()` by hand); releaseCustomKernelReq() releases it
//   with both arrays.
#pragma once

#include <stdint.h>

#include "interfaces/dsp_kernels_cpu.h"
#include "interfaces/tulo_memory.h"
#include "interfaces/tulo_model.h"

namespace tulo {
namespace ud {
namespace dsp {

// One custom operation of an opened model ("dsp_custom_kernel_info_t" in the
// dump). Starts with every field zero or null.
struct _dsp_custom_kernel_info {
  uint32_t modelId;    // model the operation belongs to
  int32_t opId;        // the operation's id within the model
  const char* op;      // the operation's own name; borrowed, read only while opening
  int32_t numIn;       // number of inputs
  int32_t numOut;      // number of outputs
  int32_t* inIdx;      // numIn operand ids, filled by the driver after opening
  int32_t* outIdx;     // numOut operand ids, filled by the driver after opening
  int32_t* inSize;     // numIn required byte sizes
  int32_t* outSize;    // numOut required byte sizes
  void** params;       // numParams parameter blocks handed to the kernel
  int32_t* paramSize;  // numParams byte sizes of the blocks
  uint32_t numParams;  // number of parameter blocks (each parser sets 1)
};
typedef _dsp_custom_kernel_info dsp_custom_kernel_info_t;

// One execution of a custom kernel ("dsp_custom_kernel_req_t" in the dump).
// Begins with modelId and opId, like the information record, so both give the
// same kernel key.
struct _dsp_custom_kernel_req {
  uint32_t modelId;
  int32_t opId;
  const char* op;     // the operation's name, printed by the dump; borrowed
  _tulo_memory* in;   // numIn memory records of the kernel, in input order
  _tulo_memory* out;  // numOut memory records, in output order
};
typedef _dsp_custom_kernel_req dsp_custom_kernel_req_t;

// Model id in bits 0 to 31, the operation id's 32-bit pattern in bits 32 to 63.
inline uint64_t dspCustomKernelKey(uint32_t modelId, int32_t opId) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(opId)) << 32) | modelId;
}

// Releases a kernel information record with every array it holds and each
// non-null parameter block. Null is ignored.
void releaseCustomKernelInfo(_dsp_custom_kernel_info* info);

// A request for the kernel of `info`, with info->numIn input and
// info->numOut output memory records, all zero; `op` is borrowed. Null when
// `info` is null or memory runs out.
_dsp_custom_kernel_req* createCustomKernelReq(const _dsp_custom_kernel_info* info, const char* op);
// Releases a request with its `in` and `out` arrays. Null is ignored.
void releaseCustomKernelReq(_dsp_custom_kernel_req* req);

// Fills the kernel information record from the operation; 0 on success.
typedef int (*dsp_custom_op_parse_func_t)(TuloOperation* op, _dsp_custom_kernel_info* info);

// A row of the kernel catalogue.
struct _dsp_custom_kernel_function_info {
  int32_t kernelId;
  int32_t numArgs;  // entries of the argument array the kernel takes
  const char* name;
  dsp_custom_kernel_func_t kernelFunc;
  dsp_custom_kernel_func_t prepareFunc;    // null except for depth estimation
  dsp_custom_kernel_func_t unprepareFunc;  // null except for depth estimation
};

// A row of the custom-operation table.
struct _dsp_custom_op_function_info {
  const char* name;  // compared exactly with the operation's name
  dsp_custom_kernel_func_t kernelFunc;
  dsp_custom_op_parse_func_t parseFunc;
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
