#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/dsp_user_driver.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "common/tulo_log.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_pipeline.h"
#include "ud/dsp/dsp_stage_profile.h"

namespace tulo {
namespace ud {

using dsp::_dsp_custom_kernel_req;
using dsp::dsp_model_info_t;
using dsp::dsp_req_info_t;
using dsp::dsp_shape_t;
using nn::SubTask;
using nn::TuloModel;

namespace {

const char kRow57[] = "=========================================================\n";
const char kRow59[] = "===========================================================\n";
const char kRow40[] = "========================================\n";

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool isNamed(const char* text, const char* name) {
  return text != nullptr && strcmp(text, name) == 0;
}

template <typename Map>
typename Map::mapped_type lookup(const Map& map, typename Map::key_type key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Whether the executer knows a custom operation of this name.
bool isSupportedCustomOp(const char* name) {
  std::string text = name == nullptr ? std::string() : std::string(name);
  return dsp::DspCustomOpCpuExecuter::getInstance()->checkDspCustomOpSupported(text) == 0;
}

// Looks up operand `id` at `position` of an operation and logs it as
// OpenModel's walk does; null, with an ERROR line, when the model lacks it.
const __TuloOperand* walkOperand(const TuloModel* model, bool input, uint32_t position, int id) {
  const __TuloOperand* operand = lookup(model->operands, id);
  if (operand == nullptr) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, "OpenModel", __LINE__, "(-) operand %d is not in the model\n",
                id);
    return nullptr;
  }
  const char* side = input ? "input" : "output";
  TULO_LOG_FN(ANDROID_LOG_INFO, "OpenModel", __LINE__,
              "%s operand[%d]: %sOperandIdx=[%d], operandName [%s]\n", side,
              static_cast<int>(position), side, id, operand->name);
  return operand;
}

// Set while this thread runs a host completion function. The host may call
// back into the driver from there; the driver then must not wait for work
// that only this thread (or the pipeline thread it runs on) can finish.
thread_local int tlsCompletionDepth = 0;

class InCompletion {
 public:
  InCompletion() { ++tlsCompletionDepth; }
  ~InCompletion() { --tlsCompletionDepth; }
  InCompletion(const InCompletion&) = delete;
  InCompletion& operator=(const InCompletion&) = delete;
};

bool inCompletion() { return tlsCompletionDepth > 0; }

}  // namespace

UserDriver::~UserDriver() {}

int UserDriver::GetDeviceHealthState(TuloDeviceHealthState* state) {
  if (state == nullptr) return 1;
  state->health = 0;
  return 0;
}

namespace dsp {

unsigned callback(void* p, int, int) {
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

DspUserDriver::DspUserDriver() : UserDriver("DspUserDriver") {}

DspUserDriver::~DspUserDriver() {
  TULO_LOG_FN(ANDROID_LOG_DEBUG, "~DspUserDriver", __LINE__, "Started\n");
  TULO_LOG_FN(ANDROID_LOG_DEBUG, "~DspUserDriver", __LINE__, "Ended successfully\n");
}

// ---- the door Shutdown closes ----

bool DspUserDriver::Gate::enter() {
  mInside.fetch_add(1);
  if (!mClosed.load()) return true;
  leave();
  return false;
}

void DspUserDriver::Gate::leave() {
  // The closer stores mClosed before it reads mInside, and a leaving call
  // writes mInside before it reads mClosed (both sequentially consistent), so
  // the last call out always sees the door closed and wakes the closer.
  if (mInside.fetch_sub(1) == 1 && mClosed.load()) {
    MutexLock lock(mMutex);
    mDrained.notifyAll();
  }
}

void DspUserDriver::Gate::closeAndDrain() {
  mClosed.store(true);
  MutexLock lock(mMutex);
  while (mInside.load() > 0) mDrained.wait(mMutex);
}

void DspUserDriver::Gate::reopen() { mClosed.store(false); }

// One host call inside the driver, from its first step to its return.
class DspUserDriver::GateEntry {
 public:
  explicit GateEntry(Gate& gate) : mGate(gate), mInside(gate.enter()) {}
  ~GateEntry() {
    if (mInside) mGate.leave();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  explicit operator bool() const { return mInside; }

 private:
  Gate& mGate;
  const bool mInside;
};

DspUserDriver* DspUserDriver::getInstanceDSP() {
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
  MutexLock lifecycle(lifecycleMutex);
  if (state.load() == 1) {
    TULO_LOGI_AT(__LINE__, "(-) DSP is already INITIALIZED\n");
    return 0;
  }
  customOpExecuter = dsp::DspCustomOpCpuExecuter::getInstance();
  customOpExecuter->init();
  unsigned r = init_dsp();
  if (r != 0) {
    TULO_LOGE_AT(__LINE__, "(-) init_dsp error: %x\n", r);
    return static_cast<int>(r);
  }
  state.store(1);
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

int DspUserDriver::OpenModel(TuloModel*, UdCallback, __ModelPreference, SubTask*) { return 1; }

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

// ---- opening and closing ----

void DspUserDriver::closeKernels(uint32_t modelId, const std::vector<int>& kernelOps) {
  if (customOpExecuter == nullptr) return;
  for (int op : kernelOps) customOpExecuter->closeKernel(modelId, static_cast<uint32_t>(op));
}

void DspUserDriver::releaseModel(dsp_model_info_t* record, const std::vector<int>& kernelOps) {
  if (record == nullptr) return;
  closeKernels(record->id, kernelOps);
  delete record;
}

void DspUserDriver::releaseModels(std::vector<Leaving>* leaving) {
  for (Leaving& l : *leaving) releaseModel(l.record, l.kernelOps);
  leaving->clear();
}

int DspUserDriver::OpenModel(TuloModel* model, UdCallback callback, const TuloModelOptions& options,
                             SubTask* subTask) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  GateEntry entry(gate);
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
  {
    // An open waits for a close of the same id to end, so the DSP never sees
    // the two overlap and the closing model's kernels are gone. (A completion
    // function cannot wait: the close may be waiting for it.)
    MutexLock lock(modelMutex);
    while (closingIds.count(model->modelId) != 0 && !inCompletion()) {
      modelChanged.wait(modelMutex);
    }
  }
  subTask->Show();

  auto* record = new dsp_model_info_t();
  record->id = model->modelId;
  record->subTaskId = subTask->subTaskId;
  record->mode = options.modePreference;

  // Kernels opened by this call; a failure closes them again.
  std::vector<int> kernelOps;
  auto fail = [&](int code) {
    releaseModel(record, kernelOps);
    return code;
  };

  int dspId = 0;
  bool dspReached = false;
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op != nullptr && isNamed(op->name, "DSP")) {
      dspId = opId;
      break;
    }
  }

  for (int opId : subTask->operationIds) {
    TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) {
      TULO_LOGE_AT(__LINE__, "(-) operation %d is not in the model\n", opId);
      return fail(1);
    }
    if (isNamed(op->name, "DSP")) {
      dspReached = true;
      TULO_LOGI_AT(__LINE__, "%s", kRow57);
      TULO_LOGI_AT(__LINE__, " > Operation of subtask : [%s]\n", op->name);
      TULO_LOGI_AT(__LINE__, "%s", kRow57);
      TULO_LOGI_AT(__LINE__, "DSP operator's # of inputs %d, outputs %d\n",
                   static_cast<int>(op->numInputs), static_cast<int>(op->numOutputs));
      record->input_count = static_cast<uint8_t>(op->numInputs - 2);
      record->output_count = static_cast<uint8_t>(op->numOutputs);
      record->dsp_in_shape =
          static_cast<dsp_shape_t*>(malloc(sizeof(dsp_shape_t) * record->input_count));
      record->dsp_out_shape =
          static_cast<dsp_shape_t*>(malloc(sizeof(dsp_shape_t) * record->output_count));

      TULO_LOGI_AT(__LINE__, "Check Input Operand\n");
      uint32_t k = 0;
      for (uint32_t i = 0; i < op->numInputs; ++i) {
        const __TuloOperand* operand = walkOperand(model, true, i, op->inputs[i]);
        if (operand == nullptr) return fail(1);
        const __TuloBuffer* buffer = operand->buffer;
        if (isNamed(operand->name, "DSP_BINARY") || isNamed(operand->name, "DSP_NAME")) {
          if (buffer == nullptr) {
            TULO_LOGE_AT(__LINE__, "(-) %s has no buffer\n", operand->name);
            return fail(1);
          }
          TULO_LOGI_AT(__LINE__, "%s is found! addr=[%p], size=[%d]\n", operand->name, buffer->addr,
                       static_cast<int>(buffer->size));
          if (isNamed(operand->name, "DSP_BINARY")) {
            record->model_addr = buffer->addr;
            record->model_size = buffer->size;
          } else {
            record->model_name = static_cast<const char*>(buffer->addr);
            TULO_LOGI_AT(__LINE__, "udModelInfo->model_name=[%s]\n", record->model_name);
          }
          continue;
        }
        if (k >= record->input_count) {
          TULO_LOGE_AT(__LINE__, "(-) featuremap count not matched\n");
          return fail(17);
        }
        const TuloShape& s = operand->shape;
        if (s.h > 2000 && s.w > 2000) {
          TULO_LOGE_AT(__LINE__, "(-) wrong value! height(%d), width(%d)\n", s.h, s.w);
          return fail(17);
        }
        record->dsp_in_shape[k++] = dsp_shape_t{s.n, s.c, s.h, s.w};
        TULO_LOGI_AT(__LINE__, "DSP input n: %d, c: %d, h: %d, w: %d\n", s.n, s.c, s.h, s.w);
      }

      TULO_LOGI_AT(__LINE__, "Check Output Operand\n");
      k = 0;
      for (uint32_t i = 0; i < op->numOutputs; ++i) {
        const __TuloOperand* operand = walkOperand(model, false, i, op->outputs[i]);
        if (operand == nullptr) return fail(1);
        if (k >= record->output_count) {
          TULO_LOGE_AT(__LINE__, "(-) featuremap count not matched\n");
          return fail(17);
        }
        const TuloShape& s = operand->shape;
        record->dsp_out_shape[k++] = dsp_shape_t{s.n, s.c, s.h, s.w};
        TULO_LOGI_AT(__LINE__, "DSP output n: %d, c: %d, h: %d, w: %d\n", s.n, s.c, s.h, s.w);
      }
      TULO_LOGI_AT(__LINE__, "%s", kRow57);
      continue;
    }

    // A custom operation.
    if (!isSupportedCustomOp(op->name)) {
      TULO_LOGE_AT(__LINE__, "(-) Not supported operation\n");
      break;
    }
    if (opId < dspId) {
      TULO_LOGI_AT(__LINE__, "Execute this custom kernel operation before DSP (%s)\n", op->name);
    } else {
      TULO_LOGI_AT(__LINE__, "Execute this custom kernel operation after DSP (%s)\n", op->name);
    }
    dsp::_dsp_custom_kernel_info* info =
        customOpExecuter == nullptr ? nullptr
                                    : customOpExecuter->openKernelWithOp(model->modelId, opId, op);
    if (info == nullptr) {
      TULO_LOGE_AT(__LINE__, "(-) Fail to Open kernel for customOP(%s)\n", op->name);
      return fail(1);
    }
    kernelOps.push_back(opId);
    info->numIn = static_cast<int32_t>(op->numInputs);
    info->numOut = static_cast<int32_t>(op->numOutputs);
    delete[] info->inIdx;
    delete[] info->outIdx;
    info->inIdx = new int32_t[op->numInputs]();
    info->outIdx = new int32_t[op->numOutputs]();
    TULO_LOGI_AT(__LINE__, "%s", kRow57);
    TULO_LOGI_AT(__LINE__, " > Operation of subtask : [%s]\n", op->name);
    TULO_LOGI_AT(__LINE__, "%s", kRow57);
    TULO_LOGI_AT(__LINE__, "Check Input Operand\n");
    for (uint32_t i = 0; i < op->numInputs; ++i) {
      if (walkOperand(model, true, i, op->inputs[i]) == nullptr) return fail(1);
      info->inIdx[i] = op->inputs[i];
    }
    TULO_LOGI_AT(__LINE__, "Check Output Operand\n");
    for (uint32_t i = 0; i < op->numOutputs; ++i) {
      if (walkOperand(model, false, i, op->outputs[i]) == nullptr) return fail(1);
      info->outIdx[i] = op->outputs[i];
    }
    TULO_LOGI_AT(__LINE__, "%s", kRow57);
  }

  if (!dspReached || record->model_addr == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) the sub-task has no DSP operation with a model package\n");
    return fail(1);
  }

  if (model->sharedBufferIndex == -1) {
    TULO_LOGI_AT(__LINE__, "No shared mem for this model(%d). Skip.\n",
                 static_cast<int>(model->modelId));
  } else {
    _tulo_memory shared{};
    int r = model->memoryManager == nullptr
                ? 1
                : model->memoryManager->GetMatchedSharedBuffer(model->modelId,
                                                               model->sharedBufferIndex, &shared);
    if (r != 0) {
      TULO_LOGE_AT(__LINE__, "(-) shared memory get error: %x\n", r);
      return fail(1);
    }
    record->shared_mem_fd = shared.fd;
    record->shared_mem_size = shared.size2;
    TULO_LOGI_AT(__LINE__, "SharedMem for DSP : fd(%d) size(%zu)\n", record->shared_mem_fd,
                 static_cast<size_t>(record->shared_mem_size));
  }

  // The completion can arrive before open_model returns: the record is known
  // before it is queued, and its completion waits until it is filed or not.
  const void* key = &record->id;
  {
    MutexLock lock(modelMutex);
    // Checked again together with the record becoming known: a close of the
    // id either sees this open and waits for it, or ends before it is queued.
    while (closingIds.count(model->modelId) != 0 && !inCompletion()) {
      modelChanged.wait(modelMutex);
    }
    OpenedModel& opened = opens[key];
    opened.record = record;
    opened.model = model;
    opened.subTask = subTask;
    opened.hostCallback = callback;
    opened.kernelOps = kernelOps;
  }
  unsigned r = open_model(record, &DspUserDriver::openCompleted, &options);
  if (r != 0) {
    TULO_LOGE_AT(__LINE__, "(-) open_model error: %x\n", r);
    {
      MutexLock lock(modelMutex);
      opens.erase(key);
    }
    return fail(static_cast<int>(r));
  }

  std::vector<Leaving> leaving;
  {
    MutexLock lock(modelMutex);
    OpenedModel& opened = opens.at(key);  // a pending record stays until it is filed or not
    const uint32_t id = model->modelId;
    if (modelInfoMap.find(id) == modelInfoMap.end()) {
      modelMap.emplace(id, model);
      modelInfoMap.emplace(id, record);
      subTaskMap.emplace(id, subTask);
      opened.filing = OpenedModel::Filing::Filed;
    } else {
      // The id is open already: the first model keeps its entries unless
      // its own open failed and this one loads the id.
      opened.filing = OpenedModel::Filing::Unfiled;
    }
    settleLocked(id, &leaving);
    modelChanged.notifyAll();
  }
  releaseModels(&leaving);
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

DspUserDriver::OpenedModel* DspUserDriver::filedLocked(uint32_t modelId) {
  auto filed = modelInfoMap.find(modelId);
  if (filed == modelInfoMap.end()) return nullptr;
  auto it = opens.find(&filed->second->id);
  return it == opens.end() ? nullptr : &it->second;
}

bool DspUserDriver::openPendingLocked(uint32_t modelId) {
  for (const auto& entry : opens) {
    const OpenedModel& m = entry.second;
    if (m.record->id == modelId && (m.filing == OpenedModel::Filing::Pending || !m.openDone)) {
      return true;
    }
  }
  return false;
}

namespace {
// Whether the DSP holds what this record's open loaded.
template <typename Opened>
bool holdsDsp(const Opened& m) {
  return m.openDone && m.openResult == 0 && !m.closed;
}
}  // namespace

bool DspUserDriver::idLoadedLocked(uint32_t modelId) {
  for (const auto& entry : opens) {
    if (entry.second.record->id == modelId && holdsDsp(entry.second)) return true;
  }
  return false;
}

void DspUserDriver::settleLocked(uint32_t modelId, std::vector<Leaving>* leaving) {
  if (!settling) return;
  using Filing = OpenedModel::Filing;
  OpenedModel* filed = filedLocked(modelId);
  const bool filedFailed =
      filed != nullptr && filed->openDone && filed->openResult != 0 && !filed->closing;
  if (filed == nullptr || filedFailed) {
    for (auto& entry : opens) {
      OpenedModel& m = entry.second;
      if (m.record->id != modelId || m.filing != Filing::Unfiled || !holdsDsp(m)) continue;
      // This record's open loaded the id: it takes the id's entries, so that
      // closing the id reaches the DSP.
      if (filed != nullptr) {
        filed->filing = Filing::Unfiled;
        if (m.kernelOps.empty()) m.kernelOps.swap(filed->kernelOps);
      }
      modelInfoMap[modelId] = m.record;
      modelMap[modelId] = m.model;
      subTaskMap[modelId] = m.subTask;
      m.filing = Filing::Filed;
      break;
    }
  }
  // A record leaves once it holds no entries and nothing on the DSP, the
  // host's open completion has returned and none of its requests is left.
  for (auto it = opens.begin(); it != opens.end();) {
    OpenedModel& m = it->second;
    const bool done = m.filing == Filing::Unfiled && m.openDone && m.hostTold && m.inFlight == 0 &&
                      !holdsDsp(m);
    if (m.record->id == modelId && done) {
      leaving->push_back({m.record, std::move(m.kernelOps)});
      it = opens.erase(it);
    } else {
      ++it;
    }
  }
}

unsigned DspUserDriver::openCompleted(void* idAddress, int result, int) {
  DspUserDriver* self = getInstanceDSP();
  UdCallback host = nullptr;
  std::vector<Leaving> leaving;
  {
    MutexLock lock(self->modelMutex);
    auto it = self->opens.find(idAddress);
    // The driver's maps are settled before the host hears of the open.
    while (it != self->opens.end() && it->second.filing == OpenedModel::Filing::Pending) {
      self->modelChanged.wait(self->modelMutex);
      it = self->opens.find(idAddress);
    }
    if (it == self->opens.end()) {
      TULO_LOGE_AT(__LINE__, "(-) open completion for an unknown model record %p\n", idAddress);
      return 1;
    }
    it->second.openDone = true;
    it->second.openResult = result;
    host = it->second.hostCallback;
    // The record itself stays at least until the host's function returns.
    self->settleLocked(it->second.record->id, &leaving);
    self->modelChanged.notifyAll();
  }
  self->releaseModels(&leaving);

  if (host != nullptr) {
    InCompletion scope;
    host(idAddress, result, 0);
  }

  {
    MutexLock lock(self->modelMutex);
    auto it = self->opens.find(idAddress);
    if (it != self->opens.end()) {
      it->second.hostTold = true;
      self->settleLocked(it->second.record->id, &leaving);
      self->modelChanged.notifyAll();
    }
  }
  self->releaseModels(&leaving);
  return 0;
}

int DspUserDriver::CloseModel(unsigned modelId) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  GateEntry entry(gate);
  if (!entry) {
    TULO_LOGE_AT(__LINE__, "(-) the driver is shutting down\n");
    return 6;
  }
  dsp::stages::SpanScope stage(dsp::stages::profiled(modelId), dsp::stages::kClose, modelId);
  const bool nested = inCompletion();
  bool hasRecord = false;
  bool callDsp = true;
  {
    MutexLock lock(modelMutex);
    if (closingIds.count(modelId) != 0) {
      TULO_LOGE_AT(__LINE__, "(-) model %u is already being closed\n", modelId);
      return 14;
    }
    closingIds.insert(modelId);
    // From here on the model takes no new requests.
    if (OpenedModel* filed = filedLocked(modelId)) filed->closing = true;
    // Opens of the id still on their way end first, so the close sees what
    // the DSP holds. A completion function cannot wait for them: it may run
    // on the open thread itself.
    while (!nested && openPendingLocked(modelId)) modelChanged.wait(modelMutex);
    OpenedModel* filed = filedLocked(modelId);
    if (filed != nullptr) {
      hasRecord = true;
      filed->closing = true;
      if (nested && filed->inFlight > 0) {
        // The model's requests may be queued behind this very completion:
        // the last of them to finish closes the model.
        filed->closeDeferred = true;
        TULO_LOGI_AT(__LINE__, "(-) close of model %u follows its %d requests in flight\n",
                     modelId, filed->inFlight);
        return 0;
      }
      // Every request already accepted is reported first. Completions take
      // modelMutex, which the wait gives up.
      while (filed->inFlight > 0) modelChanged.wait(modelMutex);
      callDsp = idLoadedLocked(modelId) || !filed->openDone;
    }
  }
  int r = closeFiled(modelId, hasRecord, callDsp);
  if (r != 0 && r != 14) {
    TULO_LOGE_AT(__LINE__, "(-) failed Err[%d] closeModel() \n", r);
    return r;
  }
  if (r == 0) TULO_LOGI_AT(__LINE__, "(-)\n");
  return r;
}

int DspUserDriver::closeFiled(uint32_t modelId, bool hasRecord, bool callDsp) {
  // A model whose DSP open failed is closed without asking the DSP.
  const unsigned r = callDsp ? close_model(modelId) : 0;
  std::vector<Leaving> leaving;
  std::vector<int> kernels;
  int result = 0;
  {
    MutexLock lock(modelMutex);
    OpenedModel* filed = filedLocked(modelId);
    if (r != 0) {
      // The driver's entries stay as they were.
      if (filed != nullptr) {
        filed->closing = false;
        filed->closeDeferred = false;
      }
      result = static_cast<int>(r);
    } else if (!hasRecord || filed == nullptr) {
      result = 14;
    } else {
      for (auto& e : opens) {
        OpenedModel& m = e.second;
        if (m.record->id == modelId && (holdsDsp(m) || &m == filed)) m.closed = true;
      }
      modelInfoMap.erase(modelId);
      modelMap.erase(modelId);
      subTaskMap.erase(modelId);
      filed->filing = OpenedModel::Filing::Unfiled;
      filed->closing = false;
      // The kernels close now, so that the id opens again as soon as this
      // close returns; the record itself may have to wait for its open
      // completion to return.
      kernels.swap(filed->kernelOps);
      settleLocked(modelId, &leaving);
    }
  }
  // The id stays closing until its kernels are closed too: an open of the
  // id that waited for this close then finds them gone.
  closeKernels(modelId, kernels);
  {
    MutexLock lock(modelMutex);
    closingIds.erase(modelId);
    modelChanged.notifyAll();
  }
  releaseModels(&leaving);
  return result;
}

void DspUserDriver::finishRequest(const void* modelKey) {
  uint32_t modelId = 0;
  bool closeNow = false;
  bool callDsp = false;
  std::vector<Leaving> leaving;
  {
    MutexLock lock(modelMutex);
    auto it = opens.find(modelKey);
    if (it == opens.end()) return;
    OpenedModel& m = it->second;
    if (--m.inFlight > 0) return;
    modelId = m.record->id;
    if (m.closeDeferred) {
      m.closeDeferred = false;
      closeNow = true;
      callDsp = idLoadedLocked(modelId) || !m.openDone;
    } else if (m.filing == OpenedModel::Filing::Unfiled) {
      settleLocked(modelId, &leaving);
    }
    if (m.closing) modelChanged.notifyAll();
  }
  releaseModels(&leaving);
  if (closeNow) {
    int r = closeFiled(modelId, true, callDsp);
    if (r != 0) {
      TULO_LOG_FN(ANDROID_LOG_ERROR, "CloseModel", __LINE__, "(-) failed Err[%d] closeModel() \n", r);
    }
  }
}

void DspUserDriver::swapMaps(HeldMaps* held) {
  {
    MutexLock lock(modelMutex);
    held->infos.swap(modelInfoMap);
    held->models.swap(modelMap);
    held->subTasks.swap(subTaskMap);
  }
  MutexLock lock(reqMapMutex);
  held->callbacks.swap(callbackMap);
  held->requests.swap(reqInfoMap);
}

int DspUserDriver::Shutdown() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (inCompletion()) {
    // The pipeline cannot be stopped from one of its own threads, nor while
    // the call that runs this completion is still inside the driver.
    TULO_LOGE_AT(__LINE__, "(-) Shutdown is refused inside a completion function\n");
    return 1;
  }
  MutexLock lifecycle(lifecycleMutex);
  if (customOpExecuter == nullptr) {
    // Never initialised: nothing was started.
    TULO_LOGI_AT(__LINE__, "(-)\n");
    return 0;
  }
  // New calls are refused from here on, and the calls already inside end
  // first (a blocking execution reports its request).
  gate.closeAndDrain();
  {
    MutexLock lock(modelMutex);
    settling = false;
  }
  // The maps are emptied first; if the pipeline cannot stop, everything goes
  // back where it was.
  HeldMaps held;
  swapMaps(&held);
  unsigned r = dsp_shutdown();
  if (r != 0) {
    swapMaps(&held);
    {
      MutexLock lock(modelMutex);
      settling = true;
    }
    gate.reopen();
    return static_cast<int>(r);
  }

  // The workers have stopped: what is still queued gets no completion, and
  // every record the driver holds is released here.
  for (auto& entry : held.requests) {
    dropParkedRequests(entry.first);
    delete entry.second;
  }
  OpenedMap opened;
  {
    MutexLock lock(modelMutex);
    opened.swap(opens);
    closingIds.clear();
    settling = true;
  }
  dsp::DspAdaptor* adaptor = dsp::DspAdaptor::getInstanceAdaptor();
  std::set<uint32_t> closed;
  for (auto& entry : opened) {
    OpenedModel& m = entry.second;
    if (holdsDsp(m) && closed.insert(m.record->id).second) adaptor->dspCloseModel(m.record->id, 0);
  }
  for (auto& entry : opened) delete entry.second.record;  // the executer's deinit closes the kernels
  customOpExecuter->deinit();
  state.store(2);
  gate.reopen();
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

// ---- execution ----

void DspUserDriver::dropParkedRequests(uint64_t requestId) {
  std::vector<_dsp_custom_kernel_req*> parked;
  customOpExecuter->getRequestVector(requestId, parked);
  if (parked.empty()) return;
  // The list goes first, so no pointer to a released request stays behind.
  customOpExecuter->removeRequestVector(requestId);
  for (_dsp_custom_kernel_req* req : parked) dsp::releaseCustomKernelReq(req);
}

void DspUserDriver::dumpInOutOPs(const std::vector<int>& operationIds,
                                 const std::map<int, __TuloOperand*>& operands,
                                 const std::map<int, TuloOperation*>& operations) {
  if (!__android_log_is_loggable(ANDROID_LOG_DEBUG, TULO_LOG_TAG, ANDROID_LOG_INFO)) return;
  TULO_LOGD_AT(__LINE__, "(+)\n");
  for (int opId : operationIds) {
    const TuloOperation* op = lookup(operations, opId);
    if (op != nullptr) {
      TULO_LOGD_AT(__LINE__, "Operation : [%d]\n", opId);
      TULO_LOGD_AT(__LINE__, "Operation : [%s]\n", op->name);
      TULO_LOGD_AT(__LINE__, "%s", kRow40);
      for (uint32_t i = 0; i < op->numInputs; ++i) {
        const __TuloOperand* operand = lookup(operands, op->inputs[i]);
        if (operand != nullptr) {
          TULO_LOGD_AT(__LINE__, "\t Input Operand : [%d] (%s)\n", op->inputs[i], operand->name);
        }
      }
      TULO_LOGD_AT(__LINE__, "%s", kRow40);
      for (uint32_t i = 0; i < op->numOutputs; ++i) {
        const __TuloOperand* operand = lookup(operands, op->outputs[i]);
        if (operand != nullptr) {
          TULO_LOGD_AT(__LINE__, "\t Output Operand : [%d] (%s)\n", op->outputs[i], operand->name);
        }
      }
    }
    TULO_LOGD_AT(__LINE__, "%s", kRow40);
  }
  TULO_LOGD_AT(__LINE__, "(-)\n");
}

int DspUserDriver::ExecuteTask(SubTask* subTask, unsigned modelId, unsigned long requestId,
                               std::map<int, __TuloBuffer*>& buffers, UdCallback callback,
                               const __TuloRequestOptions& options, const std::vector<int>&) {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  GateEntry entry(gate);
  if (!entry) {
    TULO_LOGE_AT(__LINE__, "(-) the driver is shutting down\n");
    return 6;
  }
  dsp_model_info_t* modelInfo = nullptr;
  TuloModel* model = nullptr;
  {
    MutexLock lock(modelMutex);
    modelInfo = lookup(modelInfoMap, modelId);
    model = lookup(modelMap, modelId);
    // The request keeps its model alive until it has been reported; a model
    // that a close has taken accepts no more.
    OpenedModel* filed = modelInfo == nullptr ? nullptr : filedLocked(modelId);
    if (filed == nullptr || filed->closing) {
      modelInfo = nullptr;
    } else {
      ++filed->inFlight;
    }
  }
  if (modelInfo == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) failed to find the modelId for modelinfo. modelId: %u\n", modelId);
    return 14;
  }
  // ExecuteTask's own work up to the hand-off to the pipeline.
  const bool profiled = dsp::stages::profiled(modelId);
  dsp::stages::RequestScope stage(
      profiled, dsp::stages::kExecute,
      {modelId, requestId, subTask == nullptr ? 0 : subTask->subTaskId});
  const void* modelKey = &modelInfo->id;
  // Every return below that does not hand the request on gives its place back.
  auto refuse = [this, modelKey](int code) {
    finishRequest(modelKey);
    return code;
  };
  auto* record = new dsp_req_info_t();
  record->modelInfo = modelInfo;
  record->subTaskId = subTask == nullptr ? 0 : subTask->subTaskId;
  record->ret = -1;
  record->callback = &dsp::callback;
  record->reqId = requestId;
  if (model == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) failed to find the modelId for TuloModel. modelId: %u\n", modelId);
    delete record;
    return refuse(14);
  }
  if (subTask == nullptr) {
    TULO_LOGE_AT(__LINE__, "(-) sub-task is null\n");
    delete record;
    return refuse(2);
  }
  // The request id is taken from here on: a second request with the same id
  // would share the first one's map entries and parked kernels.
  {
    MutexLock lock(reqMapMutex);
    if (!reqInfoMap.emplace(requestId, nullptr).second) {
      TULO_LOGE_AT(__LINE__, "(-) request id %lu is already in flight\n", requestId);
      delete record;
      return refuse(1);
    }
  }
  bool parked = false;
  auto fail = [&](int code) {
    if (parked) dropParkedRequests(requestId);
    {
      MutexLock lock(reqMapMutex);
      reqInfoMap.erase(requestId);
    }
    delete record;
    return refuse(code);
  };
  auto bufferOf = [&buffers](int operandId) -> __TuloBuffer* { return lookup(buffers, operandId); };

  dumpInOutOPs(subTask->operationIds, model->operands, model->operations);

  int dspId = 0;
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op != nullptr && isNamed(op->name, "DSP")) {
      dspId = opId;
      break;
    }
  }

  std::vector<int> inIds;
  std::vector<int> outIds;
  for (int opId : subTask->operationIds) {
    TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) {
      TULO_LOGE_AT(__LINE__, "(-) operation %d is not in the model\n", opId);
      return fail(1);
    }
    if (isNamed(op->name, "DSP")) {
      size_t cursor = 0;
      for (uint32_t i = 0; i < op->numInputs; ++i) {
        const int operandId = op->inputs[i];
        const __TuloOperand* operand = lookup(model->operands, operandId);
        if (operand == nullptr) {
          TULO_LOGE_AT(__LINE__, "(-) operand %d is not in the model\n", operandId);
          return fail(1);
        }
        if (!startsWith(operand->name, "IFM") && !startsWith(operand->name, "Tensor")) continue;
        if (bufferOf(operandId) != nullptr) {
          inIds.push_back(operandId);
          continue;
        }
        TULO_LOGD_AT(__LINE__, "BufferMap doesn't have buffer information of operand id : [%d]\n",
                     operandId);
        if (cursor >= subTask->inputOperandIds.size()) {
          TULO_LOGE_AT(__LINE__, "(-) no input operand of subtask left for operand id : [%d]\n",
                       operandId);
          return fail(16);
        }
        const int substitute = subTask->inputOperandIds[cursor++];
        inIds.push_back(substitute);
        TULO_LOGD_AT(__LINE__, "Use input operand of subtask, operand id : [%d]\n", substitute);
      }
      for (uint32_t i = 0; i < op->numOutputs; ++i) {
        const int operandId = op->outputs[i];
        const __TuloOperand* operand = lookup(model->operands, operandId);
        if (operand == nullptr) {
          TULO_LOGE_AT(__LINE__, "(-) operand %d is not in the model\n", operandId);
          return fail(1);
        }
        if (!startsWith(operand->name, "Tensor")) continue;
        if (bufferOf(operandId) != nullptr) {
          TULO_LOGD_AT(__LINE__, "BufferMap have buffer information of operand id : [%d]\n",
                       operandId);
        } else {
          TULO_LOGD_AT(__LINE__, "BufferMap doesn't have buffer information of operand id : [%d]\n",
                       operandId);
        }
        outIds.push_back(operandId);
      }
      continue;
    }

    if (!isSupportedCustomOp(op->name)) continue;
    dsp::_dsp_custom_kernel_info* info = customOpExecuter->getKernel(modelId, opId);
    if (info == nullptr) {
      TULO_LOGE_AT(__LINE__, "(-) Fail to get kernel for customOP(%s) execution.\n", op->name);
      return fail(1);
    }
    _dsp_custom_kernel_req* req = dsp::createCustomKernelReq(info, op->name);
    if (req == nullptr) {
      TULO_LOGE_AT(__LINE__, "(-) no memory for a request of customOP(%s)\n", op->name);
      return fail(1);
    }
    const int32_t numIn = info->numIn > 0 ? info->numIn : 0;
    const int32_t numOut = info->numOut > 0 ? info->numOut : 0;
    // A kernel never runs on a memory record left unfilled.
    auto fill = [&](const int32_t* ids, int32_t count, _tulo_memory* records) {
      for (int32_t i = 0; i < count; ++i) {
        __TuloBuffer* buffer = bufferOf(ids[i]);
        if (buffer == nullptr ||
            model->memoryManager->GetMatchedTMABuffers(
                modelId, buffer->addr, static_cast<int>(buffer->size), &records[i]) != 0) {
          TULO_LOG_FN(ANDROID_LOG_ERROR, "ExecuteTask", __LINE__,
                      "(-) no device memory for operand id : [%d] of customOP(%s)\n", ids[i],
                      op->name);
          return false;
        }
      }
      return true;
    };
    if (!fill(info->inIdx, numIn, req->in) || !fill(info->outIdx, numOut, req->out)) {
      dsp::releaseCustomKernelReq(req);
      return fail(16);
    }
    if (opId < dspId) {
      TULO_LOGD_AT(__LINE__, "Execute (%s) OP before DSP\n", op->name);
      const uint64_t start = profiled ? profileStamp() : 0;
      int r = customOpExecuter->executeReq(req);
      if (profiled) dsp::stages::operationSpan(dsp::stages::kPre, op->name, stage.ids(), start);
      dsp::releaseCustomKernelReq(req);
      if (r != 0) {
        TULO_LOGE_AT(__LINE__, "Fail to execute DSP customCpuKernel\n");
        return fail(1);
      }
    } else {
      TULO_LOGD_AT(__LINE__, "Execute (%s) OP after DSP\n", op->name);
      customOpExecuter->addRequest(requestId, req);
      parked = true;
    }
  }

  // The arrays cover at least the counts the adaptor reads; records beyond
  // the selected operands stay zero.
  const size_t inLen = std::max<size_t>(inIds.size(), modelInfo->input_count);
  const size_t outLen = std::max<size_t>(outIds.size(), modelInfo->output_count);
  // Fills one memory record per selected operand; false (with its ERROR
  // line) when a buffer is missing or no device memory holds it.
  auto match = [&](bool input, const std::vector<int>& ids, _tulo_memory* records,
                   int32_t* operandIds) {
    for (size_t i = 0; i < ids.size(); ++i) {
      __TuloBuffer* buffer = bufferOf(ids[i]);
      int r = 1;
      if (buffer != nullptr) {
        r = model->memoryManager->GetMatchedTMABuffers(modelId, buffer->addr,
                                                       static_cast<int>(buffer->size), &records[i]);
        TULO_LOG_FN(ANDROID_LOG_DEBUG, "ExecuteTask", __LINE__,
                    "Operand Id : [%d], Buffer addr : [%p], Buffer size : [%d]\n", ids[i],
                    buffer->addr, static_cast<int>(buffer->size));
      }
      if (r != 0) {
        if (input) {
          TULO_LOG_FN(ANDROID_LOG_ERROR, "ExecuteTask", __LINE__,
                      "(-) failed to find the matched tulo_memory_t!");
        } else {
          TULO_LOG_FN(ANDROID_LOG_ERROR, "ExecuteTask", __LINE__,
                      "(-) failed to find the matched tulo_memory_t. operand id : [%d]", ids[i]);
        }
        return false;
      }
      operandIds[i] = ids[i];
    }
    return true;
  };
  TULO_LOGD_AT(__LINE__, "Find tulo_memory_t matched for input buffers...\n");
  record->inputs = new _tulo_memory[inLen]();
  record->inputs_operands = new int32_t[inLen]();
  if (!match(true, inIds, record->inputs, record->inputs_operands)) return fail(16);
  TULO_LOGD_AT(__LINE__, "Find tulo_memory_t matched for output buffers...\n");
  record->outputs = new _tulo_memory[outLen]();
  record->output_operands = new int32_t[outLen]();
  if (!match(false, outIds, record->outputs, record->output_operands)) return fail(16);
  TULO_LOGD_AT(__LINE__, "%s", kRow59);

  {
    MutexLock lock(reqMapMutex);
    reqInfoMap[requestId] = record;
    callbackMap.emplace(requestId, callback);
  }
  stage.handOff(record);
  unsigned r = execute_req(record, &dsp::callback, &options);
  if (r == 0) {
    // The record may be gone already: its completion releases it.
    TULO_LOGD_AT(__LINE__, "(-)\n");
    return 0;
  }
  TULO_LOGE_AT(__LINE__, "(-) failed Err[%d] execute_req() \n", static_cast<int>(r));
  {
    MutexLock lock(reqMapMutex);
    callbackMap.erase(requestId);
  }
  return fail(static_cast<int>(r));
}

int DspUserDriver::ExecuteCallback(const unsigned long& requestIdRef, int) {
  // The reference points into the record this call releases.
  const uint64_t requestId = requestIdRef;
  TULO_LOGD_AT(__LINE__, "(+)\n");
  const dsp::stages::Completion profiled = dsp::stages::tlsCompletion;
  bool kernelFailed = false;
  std::vector<_dsp_custom_kernel_req*> parked;
  if (customOpExecuter == nullptr || customOpExecuter->getRequestVector(requestId, parked) != 0) {
    TULO_LOGE_AT(__LINE__, "Fail to get requests vector.\n");
    kernelFailed = true;
    parked.clear();
  }
  if (parked.empty()) {
    TULO_LOGD_AT(__LINE__, "Skip... There is NO dsp custom kernel(operation)\n");
  } else {
    const int n = static_cast<int>(parked.size());
    for (int i = 0; i < n; ++i) {
      _dsp_custom_kernel_req* req = parked[i];
      if (!kernelFailed) {
        TULO_LOGD_AT(__LINE__, "Exeute Post DSP kernel. count:%d/%d\n", i + 1, n);
        TULO_LOGD_AT(__LINE__, "ReqVector[%d] %d %d\n", i, static_cast<int>(req->modelId),
                     static_cast<int>(req->opId));
        const uint64_t start = profiled.stamp != 0 ? profileStamp() : 0;
        const int r = customOpExecuter->executeReq(req);
        if (start != 0) {
          dsp::stages::operationSpan(dsp::stages::kPost, req->op, profiled.ids(), start);
        }
        if (r != 0) {
          TULO_LOGE_AT(__LINE__, "Fail to execute DSP customCpuKernel\n");
          kernelFailed = true;
        }
      }
      // Run or not, every parked request is released.
      dsp::releaseCustomKernelReq(req);
    }
    customOpExecuter->removeRequestVector(requestId);
  }

  dsp_req_info_t* record = nullptr;
  UdCallback host = nullptr;
  {
    MutexLock lock(reqMapMutex);
    auto rec = reqInfoMap.find(requestId);
    if (rec != reqInfoMap.end() && rec->second != nullptr) {
      record = rec->second;
      reqInfoMap.erase(rec);
      auto cb = callbackMap.find(requestId);
      if (cb != callbackMap.end()) {
        host = cb->second;
        callbackMap.erase(cb);
      }
    }
  }
  if (record == nullptr) {
    TULO_LOGE_AT(__LINE__, "No request exist.\n");
    return 1;
  }
  int result = record->ret;
  if (kernelFailed && result == 0) result = 1;
  const void* modelKey = &record->modelInfo->id;
  if (host != nullptr) {
    InCompletion scope;
    dsp::stages::RequestSpanScope stage(profiled.stamp != 0, dsp::stages::kHostCallback,
                                        profiled.ids(), PROFILE_FLOW_END);
    host(reinterpret_cast<void*>(static_cast<uintptr_t>(requestId)),
         static_cast<int>(record->subTaskId), result);
  }
  delete record;
  // The request has been reported: a close waiting for the model may go on.
  finishRequest(modelKey);
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return kernelFailed ? 1 : 0;
}

}  // namespace ud
}  // namespace tulo
