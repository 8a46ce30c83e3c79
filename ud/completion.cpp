// The way back to the host: the open completion, a request's completion with
// its after-DSP kernels, and the end of every request and close.
#define TULO_LOG_MODULE "UD::DspUserDriver"

#include <set>

#include "common/tulo_log.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_execute_path.h"
#include "ud/dsp/dsp_pipeline.h"
#include "ud/dsp/dsp_stage_profile.h"
#include "ud/dsp_user_driver.h"
#include "ud/lifecycle_gate.h"
#include "ud/model_table.h"
#include "ud/request.h"

namespace tulo {
namespace ud {

using dsp::_dsp_custom_kernel_req;

namespace dsp {

TULO_EXECUTE_PATH unsigned callback(void* p, int, int) {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  if (p == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) Given pvoid is invalid! addr=[%p]\n", p);
    return 2;
  }
  DspUserDriver::getInstanceDSP()->ExecuteCallback(*static_cast<const unsigned long*>(p), 0);
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return 0;
}

}  // namespace dsp

namespace {

// Runs the after-DSP kernels parked for the request, in order. False when
// one failed (the rest are not run).
TULO_EXECUTE_PATH bool runParkedKernels(const Request& request,
                                        const dsp::stages::Completion& profiled) {
  const std::vector<_dsp_custom_kernel_req*>& parked = request.parked();
  if (parked.empty()) {
    TULO_LOG_FN(ANDROID_LOG_DEBUG, "ExecuteCallback", __LINE__,
                "Skip... There is NO dsp custom kernel(operation)\n");
    return true;
  }
  dsp::DspCustomOpCpuExecuter* executer = dsp::DspCustomOpCpuExecuter::getInstance();
  const int n = static_cast<int>(parked.size());
  for (int i = 0; i < n; ++i) {
    _dsp_custom_kernel_req* req = parked[static_cast<size_t>(i)];
    TULO_LOG_FN(ANDROID_LOG_DEBUG, "ExecuteCallback", __LINE__,
                "Exeute Post DSP kernel. count:%d/%d\n", i + 1, n);
    TULO_LOG_FN(ANDROID_LOG_DEBUG, "ExecuteCallback", __LINE__, "ReqVector[%d] %d %d\n", i,
                static_cast<int>(req->modelId), static_cast<int>(req->opId));
    const uint64_t start = profiled.stamp != 0 ? profileStamp() : 0;
    const int r = executer->executeReq(req);
    if (start != 0) dsp::stages::operationSpan(dsp::stages::kPost, req->op, profiled.ids(), start);
    if (r != 0) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "ExecuteCallback", __LINE__,
                  "Fail to execute DSP customCpuKernel\n");
      return false;
    }
  }
  return true;
}

}  // namespace

TULO_EXECUTE_PATH int DspUserDriver::ExecuteCallback(const unsigned long& requestIdRef, int) {
  // The reference points into the record this call releases.
  const uint64_t requestId = requestIdRef;
  TULO_LOGD_AT(__LINE__, "(+)\n");
  const dsp::stages::Completion profiled = dsp::stages::tlsCompletion;
  Request* request = modelInfoMap->takeFiled(requestId);
  if (request == nullptr) {
    TULO_LOGE_AT(__LINE__, "No request exist.\n");
    return 1;
  }
  // A failed after-DSP kernel still reaches the host, with a failure.
  const bool kernelsRan = runParkedKernels(*request, profiled);
  int result = request->record().ret;
  if (!kernelsRan && result == 0) result = 1;
  if (UdCallback host = request->hostCallback()) {
    InCompletion scope;
    dsp::stages::RequestSpanScope stage(profiled.stamp != 0, dsp::stages::kHostCallback,
                                        profiled.ids(), PROFILE_FLOW_END);
    host(reinterpret_cast<void*>(static_cast<uintptr_t>(requestId)),
         static_cast<int>(request->record().subTaskId), result);
  }
  retire(request);
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return kernelsRan ? 0 : 1;
}

unsigned DspUserDriver::openCompleted(void* idAddress, int result, int) {
  DspUserDriver* self = getInstanceDSP();
  // Held until the host's function has returned: it may read the id.
  const ModelRef model = self->modelInfoMap->openEnded(idAddress, result);
  if (!model) {
    TULO_LOGE_AT(__LINE__, "(-) open completion for an unknown model record %p\n", idAddress);
    return 1;
  }
  if (UdCallback host = model->hostCallback()) {
    InCompletion scope;
    host(idAddress, result, 0);
  }
  return 0;
}

TULO_EXECUTE_PATH ClosePlan DspUserDriver::countOut(Request* request) {
  request->end();
  // The request has been reported (or refused): a close may go on.
  return modelInfoMap->finishRequest(request);
}

TULO_EXECUTE_PATH void DspUserDriver::retire(Request* request) {
  if (request == nullptr) return;
  const ClosePlan plan = countOut(request);
  if (plan.model) runClose(plan.model->id(), plan);
}

int DspUserDriver::runClose(uint32_t modelId, const ClosePlan& plan) {
  // A model whose DSP open failed closes without asking the DSP.
  const unsigned r = plan.callDsp ? close_model(modelId) : 0;
  const int code = modelInfoMap->finishClose(modelId, plan.model, r);
  if (code != 0 && code != 14) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, "CloseModel", __LINE__, "(-) failed Err[%d] closeModel() \n",
                code);
  }
  return code;
}

void DspUserDriver::releaseEverything() {
  // The workers have stopped: the requests still here were discarded from the
  // queues and get no completion.
  // A close deferred to one of them is Shutdown's now.
  for (Request* request : modelInfoMap->takeRequests()) countOut(request);
  // What the DSP still holds is closed once per id; the executer's deinit
  // closes the kernels.
  std::vector<uint32_t> loaded = modelInfoMap->takeAll();
  dsp::DspAdaptor* adaptor = dsp::DspAdaptor::getInstanceAdaptor();
  for (uint32_t id : std::set<uint32_t>(loaded.begin(), loaded.end())) {
    adaptor->dspCloseModel(id, 0);
  }
}

}  // namespace ud
}  // namespace tulo
