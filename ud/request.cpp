#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/request.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "common/tulo_log.h"
#include "profiler/profile_c_api.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_execute_path.h"
#include "ud/dsp/dsp_stage_profile.h"
#include "ud/dsp_user_driver.h"
#include "ud/host_lookup.h"
#include "ud/model_table.h"

// Every line of a request's building is ExecuteTask's.
#define EXEC_LOG(prio, fmt, ...) TULO_LOG_FN(prio, "ExecuteTask", __LINE__, fmt, ##__VA_ARGS__)
#define EXEC_LOGD(fmt, ...) EXEC_LOG(ANDROID_LOG_DEBUG, fmt, ##__VA_ARGS__)
#define EXEC_LOGE(fmt, ...) EXEC_LOG(ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)

namespace tulo {
namespace ud {

using dsp::_dsp_custom_kernel_req;
using nn::SubTask;
using nn::TuloModel;

bool isSupportedCustomOp(const char* name) {
  std::string text = name == nullptr ? std::string() : std::string(name);
  return dsp::DspCustomOpCpuExecuter::getInstance()->checkDspCustomOpSupported(text) == 0;
}

namespace {

_dsp_custom_kernel_req* newKernelRequest(uint32_t modelId, const RequestPlan::Step& step) {
  auto* req = new _dsp_custom_kernel_req();
  req->modelId = modelId;
  req->opId = step.opId;
  req->op = step.name;
  req->in = new _tulo_memory[step.in.size()]();
  req->out = new _tulo_memory[step.out.size()]();
  return req;
}

// One side of a record (its memory records and operand ids): grown to `n`
// entries when it has fewer, and zeroed from `filled` on (records beyond the
// selected operands stay zero; usually there are none).
TULO_EXECUTE_PATH void prepareSide(_tulo_memory** mems, int32_t** ids, size_t* capacity, size_t n,
                                   size_t filled) {
  if (n > *capacity) {
    delete[] *mems;
    delete[] *ids;
    *mems = new _tulo_memory[n]();
    *ids = new int32_t[n]();
    *capacity = n;
  }
  if (filled < *capacity) {
    const size_t rest = *capacity - filled;
    memset(static_cast<void*>(*mems + filled), 0, sizeof(_tulo_memory) * rest);
    memset(*ids + filled, 0, sizeof(int32_t) * rest);
  }
}

}  // namespace

Request::Request(const RequestPlan& plan, const dsp::dsp_model_info_t* record) {
  prepareArrays(std::max<size_t>(plan.dspInputs.size(), record->input_count),
                std::max<size_t>(plan.dspOutputs.size(), record->output_count));
  for (const RequestPlan::Step& step : plan.steps) {
    mKernelRequests.push_back(step.dsp ? nullptr : newKernelRequest(record->id, step));
  }
  mParked.reserve(plan.postCount);
  dspInputs.reserve(plan.dspInputs.size());
  dspOutputs.reserve(plan.dspOutputs.size());
}

Request::~Request() {
  end();
  for (_dsp_custom_kernel_req* req : mKernelRequests) dsp::releaseCustomKernelReq(req);
}

TULO_EXECUTE_PATH void Request::begin(OpenedModel* model, uint64_t requestId, uint32_t subTaskId,
                                      UdCallback hostCallback) {
  mModel = model;
  mHostCallback = hostCallback;
  mRecord.modelInfo = mModel->record();
  mRecord.subTaskId = subTaskId;
  mRecord.ret = -1;
  mRecord.callback = &dsp::callback;
  mRecord.reqId = requestId;
  mRecord.stageStamp = 0;
  mFiled.store(false, std::memory_order_relaxed);  // published by the table's lock
  dspInputs.clear();
  dspOutputs.clear();
}

TULO_EXECUTE_PATH void Request::end() {
  mParked.clear();
  for (_dsp_custom_kernel_req* req : mOwned) dsp::releaseCustomKernelReq(req);
  mOwned.clear();
}

TULO_EXECUTE_PATH void Request::prepareArrays(size_t inputs, size_t outputs, size_t filledInputs,
                                              size_t filledOutputs) {
  prepareSide(&mRecord.inputs, &mRecord.inputs_operands, &mInCapacity, inputs, filledInputs);
  prepareSide(&mRecord.outputs, &mRecord.output_operands, &mOutCapacity, outputs, filledOutputs);
}

_dsp_custom_kernel_req* Request::kernelRequest(size_t step) {
  _dsp_custom_kernel_req* req = mKernelRequests[step];
  const RequestPlan::Step& s = mModel->plan().steps[step];
  memset(static_cast<void*>(req->in), 0, sizeof(_tulo_memory) * s.in.size());
  memset(static_cast<void*>(req->out), 0, sizeof(_tulo_memory) * s.out.size());
  return req;
}

void Request::park(_dsp_custom_kernel_req* req, bool owned) {
  mParked.push_back(req);
  if (owned) mOwned.push_back(req);
}

RequestPool::RequestPool(const RequestPlan& plan, const dsp::dsp_model_info_t* record)
    : mPlan(plan), mRecord(record) {
  MutexLock lock(gModelTableMutex);
  release(acquire());  // one request ready before the first
}

RequestPool::~RequestPool() = default;

TULO_EXECUTE_PATH Request* RequestPool::acquire() {
  Request* request = mFree;
  if (request == nullptr) {
    // More requests of the model in flight at once than ever before.
    mAll.push_back(std::make_unique<Request>(mPlan, mRecord));
    request = mAll.back().get();
  } else {
    mFree = request->mNextFree;
  }
  ++mInUse;
  return request;
}

TULO_EXECUTE_PATH void RequestPool::release(Request* request) {
  request->mNextFree = mFree;
  mFree = request;
  --mInUse;
}

RequestPlan planRequests(const TuloModel* model, const SubTask* subTask,
                         const std::vector<int>& kernelOps) {
  RequestPlan plan;
  const int dspId = dspOperationId(model, subTask);
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) return RequestPlan{};
    RequestPlan::Step step;
    step.opId = opId;
    step.name = op->name;
    if (isNamed(op->name, "DSP")) {
      step.dsp = true;
      for (uint32_t i = 0; i < op->numInputs; ++i) {
        const __TuloOperand* operand = lookup(model->operands, op->inputs[i]);
        if (operand == nullptr) return RequestPlan{};
        if (isDspInputName(operand->name)) plan.dspInputs.push_back(op->inputs[i]);
      }
      for (uint32_t i = 0; i < op->numOutputs; ++i) {
        const __TuloOperand* operand = lookup(model->operands, op->outputs[i]);
        if (operand == nullptr) return RequestPlan{};
        if (isDspOutputName(operand->name)) plan.dspOutputs.push_back(op->outputs[i]);
      }
    } else {
      // The kernel this model's open opened reads the operation's operands.
      // An operation the open did not open a kernel for (its walk stopped
      // before it) is looked at again by each request, as a walk would.
      step.op = op;
      step.hasKernel = std::find(kernelOps.begin(), kernelOps.end(), opId) != kernelOps.end();
      step.beforeDsp = opId < dspId;
      if (step.hasKernel) {
        step.in.assign(op->inputs, op->inputs + op->numInputs);
        step.out.assign(op->outputs, op->outputs + op->numOutputs);
      }
      if (!step.beforeDsp) ++plan.postCount;
    }
    plan.steps.push_back(std::move(step));
  }
  plan.valid = true;
  return plan;
}

namespace {

using Buffers = std::map<int, __TuloBuffer*>;
using Step = RequestPlan::Step;

// An input of the DSP operation without a buffer runs on the sub-task's next
// input operand; false (with its ERROR line) when none is left.
TULO_EXECUTE_PATH bool takeDspInput(Request& request, const SubTask* subTask,
                                    const Buffers& buffers, int operandId, size_t* cursor) {
  if (__TuloBuffer* buffer = lookup(buffers, operandId)) {
    request.dspInputs.emplace_back(operandId, buffer);
    return true;
  }
  EXEC_LOGD("BufferMap doesn't have buffer information of operand id : [%d]\n", operandId);
  if (*cursor >= subTask->inputOperandIds.size()) {
    EXEC_LOGE("(-) no input operand of subtask left for operand id : [%d]\n", operandId);
    return false;
  }
  const int substitute = subTask->inputOperandIds[(*cursor)++];
  request.dspInputs.emplace_back(substitute, lookup(buffers, substitute));
  EXEC_LOGD("Use input operand of subtask, operand id : [%d]\n", substitute);
  return true;
}

TULO_EXECUTE_PATH void takeDspOutput(Request& request, const Buffers& buffers, int operandId) {
  __TuloBuffer* buffer = lookup(buffers, operandId);
  if (buffer != nullptr) {
    EXEC_LOGD("BufferMap have buffer information of operand id : [%d]\n", operandId);
  } else {
    EXEC_LOGD("BufferMap doesn't have buffer information of operand id : [%d]\n", operandId);
  }
  request.dspOutputs.emplace_back(operandId, buffer);
}

// The DSP operation from the plan: its inputs and outputs were selected when
// the model opened.
TULO_EXECUTE_PATH int selectPlannedDspOperands(Request& request, const SubTask* subTask,
                                               const Buffers& buffers) {
  const RequestPlan& plan = request.model()->plan();
  size_t cursor = 0;
  for (int operandId : plan.dspInputs) {
    if (!takeDspInput(request, subTask, buffers, operandId, &cursor)) return 16;
  }
  for (int operandId : plan.dspOutputs) takeDspOutput(request, buffers, operandId);
  return 0;
}

// The DSP operation of a sub-task the plan was not made for.
int selectDspOperands(Request& request, const SubTask* subTask, const TuloOperation* op,
                      const Buffers& buffers) {
  const TuloModel* model = request.model()->hostModel();
  size_t cursor = 0;
  for (uint32_t i = 0; i < op->numInputs + op->numOutputs; ++i) {
    const bool input = i < op->numInputs;
    const int operandId = input ? op->inputs[i] : op->outputs[i - op->numInputs];
    const __TuloOperand* operand = lookup(model->operands, operandId);
    if (operand == nullptr) {
      EXEC_LOGE("(-) operand %d is not in the model\n", operandId);
      return 1;
    }
    if (input && isDspInputName(operand->name)) {
      if (!takeDspInput(request, subTask, buffers, operandId, &cursor)) return 16;
    } else if (!input && isDspOutputName(operand->name)) {
      takeDspOutput(request, buffers, operandId);
    }
  }
  return 0;
}

// Fills one memory record per operand of a custom operation; a kernel never
// runs on a memory record left unfilled.
bool fillKernelMemory(const TuloModel* model, uint32_t modelId, const Buffers& buffers,
                      const int32_t* ids, size_t count, _tulo_memory* records, const char* op) {
  for (size_t i = 0; i < count; ++i) {
    __TuloBuffer* buffer = lookup(buffers, ids[i]);
    if (buffer == nullptr ||
        model->memoryManager->GetMatchedTMABuffers(
            modelId, buffer->addr, static_cast<int>(buffer->size), &records[i]) != 0) {
      EXEC_LOGE("(-) no device memory for operand id : [%d] of customOP(%s)\n", ids[i], op);
      return false;
    }
  }
  return true;
}

// Fills a kernel request's input and output records from the step's operand
// ids; false (with its ERROR line) when one has no device memory.
bool fillKernelRequest(const Request& request, const Buffers& buffers, const Step& step,
                       _dsp_custom_kernel_req* req) {
  const TuloModel* model = request.model()->hostModel();
  const uint32_t modelId = request.model()->id();
  return fillKernelMemory(model, modelId, buffers, step.in.data(), step.in.size(), req->in,
                          step.name) &&
         fillKernelMemory(model, modelId, buffers, step.out.data(), step.out.size(), req->out,
                          step.name);
}

// A kernel request filled for this request: run at once when its operation
// comes before the DSP graph, parked for the completion otherwise. `owned`
// requests are the request's to release.
int runOrPark(Request& request, _dsp_custom_kernel_req* req, bool beforeDsp, bool owned,
              bool profiled) {
  if (!beforeDsp) {
    EXEC_LOGD("Execute (%s) OP after DSP\n", req->op);
    request.park(req, owned);
    return 0;
  }
  EXEC_LOGD("Execute (%s) OP before DSP\n", req->op);
  const uint64_t start = profiled ? profileStamp() : 0;
  const int r = dsp::DspCustomOpCpuExecuter::getInstance()->executeReq(req);
  if (profiled) {
    dsp::stages::operationSpan(dsp::stages::kPre, req->op, dsp::stages::idsOf(&request.record()),
                               start);
  }
  if (owned) dsp::releaseCustomKernelReq(req);
  if (r != 0) {
    EXEC_LOGE("Fail to execute DSP customCpuKernel\n");
    return 1;
  }
  return 0;
}

int walkedCustomOp(Request& request, int opId, const TuloOperation* op, bool beforeDsp,
                   const Buffers& buffers, bool profiled);

// A custom operation from the plan, on the request's own kernel request.
int plannedCustomOp(Request& request, size_t index, const Step& step, const Buffers& buffers,
                    bool profiled) {
  if (!step.hasKernel) {
    return walkedCustomOp(request, step.opId, step.op, step.beforeDsp, buffers, profiled);
  }
  _dsp_custom_kernel_req* req = request.kernelRequest(index);
  if (!fillKernelRequest(request, buffers, step, req)) return 16;
  return runOrPark(request, req, step.beforeDsp, false, profiled);
}

// A custom operation of a sub-task the plan was not made for. The kernel's
// own record may go at any time (another open of the id closes what it
// opened), so it is only asked whether the kernel is open; the kernel request
// is built from the operation, whose operands the record copies, and the
// kernel is found again when it runs.
int walkedCustomOp(Request& request, int opId, const TuloOperation* op, bool beforeDsp,
                   const Buffers& buffers, bool profiled) {
  if (!isSupportedCustomOp(op->name)) return 0;
  const uint32_t modelId = request.model()->id();
  if (dsp::DspCustomOpCpuExecuter::getInstance()->getKernel(modelId, opId) == nullptr) {
    EXEC_LOGE("(-) Fail to get kernel for customOP(%s) execution.\n", op->name);
    return 1;
  }
  Step step;
  step.opId = opId;
  step.name = op->name;
  step.in.assign(op->inputs, op->inputs + op->numInputs);
  step.out.assign(op->outputs, op->outputs + op->numOutputs);
  _dsp_custom_kernel_req* req = newKernelRequest(modelId, step);
  if (!fillKernelRequest(request, buffers, step, req)) {
    dsp::releaseCustomKernelReq(req);
    return 16;
  }
  return runOrPark(request, req, beforeDsp, true, profiled);
}

// One memory record per selected operand of the DSP operation; false (with
// its ERROR line) when a buffer is missing or no device memory holds it.
TULO_EXECUTE_PATH bool matchDspBuffers(const TuloModel* model, uint32_t modelId, bool input,
                                       const std::vector<Request::Operand>& operands,
                                       _tulo_memory* records, int32_t* operandIds) {
  for (size_t i = 0; i < operands.size(); ++i) {
    const int id = operands[i].id;
    __TuloBuffer* buffer = operands[i].buffer;
    _tulo_memory found{};  // the host fills a zeroed record
    int r = 1;
    if (buffer != nullptr) {
      r = model->memoryManager->GetMatchedTMABuffers(modelId, buffer->addr,
                                                     static_cast<int>(buffer->size), &found);
      EXEC_LOGD("Operand Id : [%d], Buffer addr : [%p], Buffer size : [%d]\n", id, buffer->addr,
                static_cast<int>(buffer->size));
    }
    if (r != 0) {
      records[i] = _tulo_memory{};
      operandIds[i] = 0;
      if (input) {
        EXEC_LOGE("(-) failed to find the matched tulo_memory_t!");
      } else {
        EXEC_LOGE("(-) failed to find the matched tulo_memory_t. operand id : [%d]", id);
      }
      return false;
    }
    // A request on the buffers of the one before it finds the same records:
    // they are then left as they are, so that their lines stay where the
    // execute thread read them last instead of crossing to this thread and
    // back for every request.
    if (memcmp(&records[i], &found, sizeof found) != 0) records[i] = found;
    if (operandIds[i] != id) operandIds[i] = id;
  }
  return true;
}

// The record's memory arrays; they cover at least the counts the adaptor
// reads, and records beyond the selected operands stay zero.
TULO_EXECUTE_PATH int fillDspMemory(Request& request) {
  dsp::dsp_req_info_t& record = request.record();
  const TuloModel* model = request.model()->hostModel();
  const uint32_t modelId = request.model()->id();
  request.prepareArrays(std::max<size_t>(request.dspInputs.size(), record.modelInfo->input_count),
                        std::max<size_t>(request.dspOutputs.size(), record.modelInfo->output_count),
                        request.dspInputs.size(), request.dspOutputs.size());
  EXEC_LOGD("Find tulo_memory_t matched for input buffers...\n");
  if (!matchDspBuffers(model, modelId, true, request.dspInputs, record.inputs,
                       record.inputs_operands)) {
    return 16;
  }
  EXEC_LOGD("Find tulo_memory_t matched for output buffers...\n");
  if (!matchDspBuffers(model, modelId, false, request.dspOutputs, record.outputs,
                       record.output_operands)) {
    return 16;
  }
  return 0;
}

// The walk of a sub-task the plan was not made for.
int walkSubTask(Request& request, SubTask* subTask, const Buffers& buffers, bool profiled) {
  const TuloModel* model = request.model()->hostModel();
  const int dspId = dspOperationId(model, subTask);
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) {
      EXEC_LOGE("(-) operation %d is not in the model\n", opId);
      return 1;
    }
    const int r = isNamed(op->name, "DSP")
                      ? selectDspOperands(request, subTask, op, buffers)
                      : walkedCustomOp(request, opId, op, opId < dspId, buffers, profiled);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

TULO_EXECUTE_PATH int buildRequest(Request& request, SubTask* subTask, Buffers& buffers,
                                   bool profiled) {
  const OpenedModel& model = *request.model();
  const RequestPlan& plan = model.plan();
  int r = 0;
  if (plan.valid && subTask == model.subTask()) {
    for (size_t i = 0; i < plan.steps.size() && r == 0; ++i) {
      const Step& step = plan.steps[i];
      r = step.dsp ? selectPlannedDspOperands(request, subTask, buffers)
                   : plannedCustomOp(request, i, step, buffers, profiled);
    }
  } else {
    r = walkSubTask(request, subTask, buffers, profiled);
  }
  return r != 0 ? r : fillDspMemory(request);
}

}  // namespace ud
}  // namespace tulo
