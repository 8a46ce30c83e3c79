// The driver's entry points. Each reads as its steps; the model table
// (ud/model_table.h) keeps the lifetime of opened models, ud/request.h builds
// and owns requests, ud/completion.cpp is the way back to the host.
#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/dsp_user_driver.h"

#include "common/tulo_log.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_execute_path.h"
#include "ud/dsp/dsp_pipeline.h"
#include "ud/dsp/dsp_stage_profile.h"
#include "ud/lifecycle_gate.h"
#include "ud/model_table.h"
#include "ud/model_walk.h"
#include "ud/request.h"

namespace tulo {
namespace ud {

using nn::SubTask;
using nn::TuloModel;

const char kRow59[] = "===========================================================\n";

UserDriver::~UserDriver() {}

int UserDriver::GetDeviceHealthState(TuloDeviceHealthState* state) {
  if (state == nullptr) return 1;
  state->health = 0;
  return 0;
}

DspUserDriver::DspUserDriver()
    : UserDriver("DspUserDriver"),
      modelInfoMap(std::make_unique<ModelTable>()),
      gate(std::make_unique<LifecycleGate>()) {}

DspUserDriver::~DspUserDriver() {
  TULO_LOG_FN(ANDROID_LOG_DEBUG, "~DspUserDriver", __LINE__, "Started\n");
  TULO_LOG_FN(ANDROID_LOG_DEBUG, "~DspUserDriver", __LINE__, "Ended successfully\n");
}

TULO_EXECUTE_PATH DspUserDriver* DspUserDriver::getInstanceDSP() {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  static DspUserDriver* instance = [] {
    static DspUserDriver driver;
    return &driver;
  }();
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return instance;
}

int DspUserDriver::Init() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  // A completion function runs only while the driver is up; waiting for a
  // Shutdown in progress there would wait for the very call that runs it.
  if (state.load() == 1 && InCompletion::now()) {
    TULO_LOGI_AT(__LINE__, "(-) DSP is already INITIALIZED\n");
    return 0;
  }
  MutexLock lifecycle(lifecycleMutex);
  if (state.load() == 1) {
    TULO_LOGI_AT(__LINE__, "(-) DSP is already INITIALIZED\n");
    return 0;
  }
  dsp::DspCustomOpCpuExecuter* executer = dsp::DspCustomOpCpuExecuter::getInstance();
  customOpExecuter.store(executer);
  executer->init();
  unsigned r = init_dsp();
  if (r != 0) {
    TULO_LOGE_AT(__LINE__, "(-) init_dsp error: %x\n", r);
    return static_cast<int>(r);
  }
  state.store(1);
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::Shutdown() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (InCompletion::now()) {
    // The pipeline cannot be stopped from one of its own threads, nor while
    // the call that runs this completion is still inside the driver.
    TULO_LOGE_AT(__LINE__, "(-) Shutdown is refused inside a completion function\n");
    return 1;
  }
  MutexLock lifecycle(lifecycleMutex);
  if (customOpExecuter.load() == nullptr) {
    TULO_LOGI_AT(__LINE__, "(-)\n");  // never initialised: nothing was started
    return 0;
  }
  // New calls are refused from here on, and the calls already inside end
  // first (a blocking execution reports its request).
  gate->closeAndDrain();
  // The workers finish what they are working on, with its completion; what
  // is still queued is discarded.
  unsigned r = dsp_shutdown();
  if (r != 0) {
    gate->reopen();  // nothing changed
    return static_cast<int>(r);
  }
  releaseEverything();
  customOpExecuter.load()->deinit();
  state.store(2);
  gate->reopen();
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::OpenModel(TuloModel*, UdCallback, __ModelPreference, SubTask*) { return 1; }

int DspUserDriver::OpenModel(TuloModel* model, UdCallback callback, const TuloModelOptions& options,
                             SubTask* subTask) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  GateEntry entry(*gate);
  if (!entry) {
    TULO_LOGE_AT(__LINE__, "(-) the driver is shutting down\n");
    return 6;
  }
  if (model == nullptr || subTask == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) model or sub-task is null\n");
    return 2;
  }
  dsp::stages::SpanScope stage(dsp::stages::profiled(model->modelId), dsp::stages::kOpen,
                               model->modelId);
  // A close of the id ends first, so the DSP never sees the two overlap and
  // the closing model's kernels are gone.
  modelInfoMap->waitWhileClosing(model->modelId);
  subTask->Show();
  auto opened = std::make_shared<OpenedModel>(model, subTask, callback, options.modePreference);
  int r = walkSubTaskForOpen(*opened);
  if (r == 0) {
    opened->prepareRequests();
    // The completion may come before open_model returns: the table knows the
    // model by then.
    r = static_cast<int>(modelInfoMap->fileAndQueue(opened, [&] {
      return open_model(opened->record(), &DspUserDriver::openCompleted, &options);
    }));
    if (r != 0) TULO_LOGE_AT(__LINE__, "(-) open_model error: %x\n", static_cast<unsigned>(r));
  }
  if (r != 0) {
    // The kernels this call opened close again; the record goes with `opened`.
    closeModelKernels(model->modelId, opened->kernelOps);
    return r;
  }
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::CloseModel(unsigned modelId) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  GateEntry entry(*gate);
  if (!entry) {
    TULO_LOGE_AT(__LINE__, "(-) the driver is shutting down\n");
    return 6;
  }
  dsp::stages::SpanScope stage(dsp::stages::profiled(modelId), dsp::stages::kClose, modelId);
  // Waits for the id's queued opens and the model's requests in flight.
  const ClosePlan plan = modelInfoMap->beginClose(modelId, InCompletion::now());
  if (plan.code != 0) return plan.code;
  if (plan.deferred) {
    TULO_LOGI_AT(__LINE__, "(-) close of model %u follows its requests in flight\n", modelId);
    return 0;
  }
  const int r = runClose(modelId, plan);
  if (r == 0) TULO_LOGI_AT(__LINE__, "(-)\n");
  return r;
}

TULO_EXECUTE_PATH int DspUserDriver::ExecuteTask(SubTask* subTask, unsigned modelId,
                                                 unsigned long requestId,
                                                 std::map<int, __TuloBuffer*>& buffers,
                                                 UdCallback callback,
                                                 const __TuloRequestOptions& options,
                                                 const std::vector<int>&) {
  const tulo::log::DebugSnapshot logs;  // a blocking request's completion included
  TULO_LOGD_AT(__LINE__, "(+)\n");
  GateEntry entry(*gate);
  if (!entry) {
    TULO_LOGE_AT(__LINE__, "(-) the driver is shutting down\n");
    return 6;
  }
  // 1-2. The model's request, counted in flight on it until it has been
  // reported; from here on every way out goes through retire().
  const uint32_t subTaskId = subTask == nullptr ? 0 : subTask->subTaskId;
  bool idTaken = false;
  Request* request = modelInfoMap->startRequest(modelId, requestId, subTaskId, callback,
                                                subTask != nullptr, &idTaken);
  if (request == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) failed to find the modelId for modelinfo. modelId: %u\n", modelId);
    return 14;
  }
  const bool profiled = dsp::stages::profiled(modelId);
  dsp::stages::RequestScope stage(profiled, dsp::stages::kExecute, {modelId, requestId, subTaskId});
  if (subTask == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) sub-task is null\n");
    retire(request);
    return 2;
  }
  if (idTaken) {
    TULO_LOGE_AT(__LINE__, "(-) request id %lu is already in flight\n", requestId);
    retire(request);
    return 1;
  }
  // 3-8. The operand walk, custom operations and the buffers' device memory.
  if (tulo::log::mayWrite(ANDROID_LOG_DEBUG)) {
    const TuloModel* host = request->model()->hostModel();
    dumpInOutOPs(subTask->operationIds, host->operands, host->operations);
  }
  int r = buildRequest(*request, subTask, buffers, profiled);
  if (r != 0) {
    modelInfoMap->dropReservation(requestId);
    retire(request);
    return r;
  }
  TULO_LOGD_AT(__LINE__, "%s", kRow59);
  // 9-11. Filed, then handed to the pipeline.
  dsp::dsp_req_info_t* record = &request->record();
  request->markFiled();
  stage.handOff(record);
  r = static_cast<int>(execute_req(record, &dsp::callback, &options));
  if (r == 0) {
    TULO_LOGD_AT(__LINE__, "(-)\n");  // the record may be gone already
    return 0;
  }
  TULO_LOGE_AT(__LINE__, "(-) failed Err[%d] execute_req() \n", r);
  retire(modelInfoMap->takeFiled(requestId));
  return r;
}

int DspUserDriver::ExecuteReq(__TuloRequest*, UdCallback, __RequestPreference) { return 1; }

int DspUserDriver::DeleteReq(__TuloRequest*) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::ExecuteCustomKernel() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::GetState(__TuloState* hostState) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (hostState == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) state record is null\n");
    return 2;
  }
  _dev_state devState{};
  unsigned r = get_state(&devState);
  if (r != 0) {
    TULO_LOGE_AT(__LINE__, "(-) failed Err[%d] get_state() \n", static_cast<int>(r));
    return 1;
  }
  hostState->state = static_cast<int32_t>(devState.state);
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::setBoostMode() {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  return static_cast<int>(set_boost_mode());
}

int DspUserDriver::resetBoostMode() {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return static_cast<int>(reset_boost_mode());
}

int DspUserDriver::ApplyDynamicBoostON(unsigned modelId) {
  return static_cast<int>(apply_dynamic_boost_on(modelId));
}

int DspUserDriver::ApplyDynamicBoostOFF(unsigned modelId) {
  return static_cast<int>(apply_dynamic_boost_off(modelId));
}

}  // namespace ud
}  // namespace tulo
