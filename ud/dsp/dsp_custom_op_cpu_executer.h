// The custom-operation executer: which custom operations the driver supports,
// the kernel instances opened for them, the requests waiting to run after the
// DSP graph, and the execution of a request on the CPU kernel library.
//
// Results: operations returning int give 0 on success and 1 on failure (the
// request-list operations always give 0); pointer results are null on
// failure. Every failure is logged.
//
// Thread safety: kernelMap, reqMap and opFuncMap are guarded by one mutex,
// taken for each map operation and never held while a kernel runs or a blob
// is parsed; every public function is called without it. An instance is
// shared between kernelMap and the requests running on it, so closeKernel()
// or deinit() during a running request only drops the map's share; the
// instance (with its record and parameter blocks) goes when the request is
// done. init() and deinit() are meant for the driver's Init and Shutdown, but
// they are safe against concurrent calls as well.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/dsp_kernels_cpu.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_custom_kernel_info.h"
#include "ud/dsp/dsp_custom_kernel_records.h"

namespace tulo {
namespace ud {
namespace dsp {

class DspCustomOpCpuExecuter {
 public:
  // The process-wide executer, created with empty maps on the first call
  // (thread-safe). Never null.
  static DspCustomOpCpuExecuter* getInstance();

  // Registers the four supported custom operations. 0; 1 when a name is
  // already registered (then no name stays registered). Does not empty the
  // map first: a second init() without deinit() fails.
  int init() TULO_EXCLUDES(mMutex);
  // Forgets the supported operations and closes every opened kernel (in
  // ascending key order). Waiting request lists are not touched. Always 0.
  int deinit() TULO_EXCLUDES(mMutex);
  // 0 when `name` is a supported custom operation (exact, case-sensitive),
  // otherwise 1.
  int checkDspCustomOpSupported(const std::string& name) TULO_EXCLUDES(mMutex);

  // Fills `info` for the operation through its parser. 0; 1 when the name is
  // not supported (record untouched) or the parser refused the operation (the
  // record may hold what the parser allocated; releaseCustomKernelInfo()
  // releases it).
  int generateCustomKernelInfo(uint32_t modelId, int32_t opId, TuloOperation* op,
                               _dsp_custom_kernel_info* info) TULO_EXCLUDES(mMutex);

  // Builds the information record of a custom operation and opens its
  // kernel. Returns the record, which belongs to the opened kernel: it stays
  // valid until closeKernel() or deinit() closes that kernel. The caller
  // fills `inIdx` and `outIdx` (arrays of `new int32_t[n]`; the kernel
  // releases them) and may store `numIn`/`numOut` again with the same
  // values. Null on failure (the record is released).
  _dsp_custom_kernel_info* openKernelWithOp(uint32_t modelId, int32_t opId, TuloOperation* op)
      TULO_EXCLUDES(mMutex);
  // Opens a kernel from a finished record. On 0 the kernel owns the record;
  // on 1 the record still belongs to the caller.
  int openKernel(_dsp_custom_kernel_info* info) TULO_EXCLUDES(mMutex);
  // The record of the open kernel (same lifetime as above), or null.
  _dsp_custom_kernel_info* getKernel(uint32_t modelId, int32_t opId) TULO_EXCLUDES(mMutex);
  // Closes the kernel and releases its record, arrays and parameter blocks
  // (once no request is running on it any more). 0; 1 when it is not open.
  int closeKernel(uint32_t modelId, uint32_t opId) TULO_EXCLUDES(mMutex);

  // Parks `req` under the request id (appended to the id's list). The
  // request stays owned by the caller. Always 0.
  int addRequest(uint64_t reqId, _dsp_custom_kernel_req* req) TULO_EXCLUDES(mMutex);
  // Replaces `list` with a copy of the id's list (left unchanged when the id
  // has none). The list stays in the executer, and the requests stay owned
  // by the caller, who runs them with executeReq() and releases each one with
  // releaseCustomKernelReq() when it is done with it, then drops the list
  // with removeRequestVector(). Always 0.
  int getRequestVector(uint64_t reqId, std::vector<_dsp_custom_kernel_req*>& list)
      TULO_EXCLUDES(mMutex);
  // Drops the id's list. The requests are not touched: the caller still owns
  // every one of them and releases them with releaseCustomKernelReq(). To
  // drop the requests parked for a failed request id: getRequestVector(),
  // removeRequestVector(), then releaseCustomKernelReq() on each. Always 0.
  int removeRequestVector(uint64_t reqId) TULO_EXCLUDES(mMutex);

  // Runs one request on its kernel (synchronously, on this thread). 0; 1 when
  // the kernel is not open, a check failed or the kernel returned non-zero.
  // The request stays owned by the caller.
  int executeReq(_dsp_custom_kernel_req* req) TULO_EXCLUDES(mMutex);

  void dumpKernelInfo(_dsp_custom_kernel_info* info);
  void dumpKernelReq(_dsp_custom_kernel_info* info, _dsp_custom_kernel_req* req);

  // Test hook: replaces the entry point of an open kernel. 0; 1 when it is
  // not open. Not for use while requests of that kernel run.
  int forTest_setKernelFunc(uint32_t modelId, int32_t opId, dsp_custom_kernel_func_t func)
      TULO_EXCLUDES(mMutex);

  ~DspCustomOpCpuExecuter();
  DspCustomOpCpuExecuter(const DspCustomOpCpuExecuter&) = delete;
  DspCustomOpCpuExecuter& operator=(const DspCustomOpCpuExecuter&) = delete;

 private:
  DspCustomOpCpuExecuter() = default;

  Mutex mMutex;
  // Opened kernels by kernel key.
  std::map<uint64_t, std::shared_ptr<DspCustomKernelInfo>> kernelMap TULO_GUARDED_BY(mMutex);
  // Requests waiting for the DSP graph, by request id.
  std::map<uint64_t, std::vector<_dsp_custom_kernel_req*>> reqMap TULO_GUARDED_BY(mMutex);
  // Supported custom operations; rows of the static table.
  std::map<std::string, const _dsp_custom_op_function_info*> opFuncMap TULO_GUARDED_BY(mMutex);
};

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
