#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/request.h"

#include <string>

#include "common/tulo_log.h"
#include "profiler/profile_c_api.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_stage_profile.h"
#include "ud/dsp_user_driver.h"
#include "ud/host_lookup.h"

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

Request::Request(ModelRef model, uint64_t requestId, uint32_t subTaskId, UdCallback hostCallback)
    : mModel(std::move(model)), mHostCallback(hostCallback) {
  mRecord.modelInfo = mModel->record();
  mRecord.subTaskId = subTaskId;
  mRecord.ret = -1;
  mRecord.callback = &dsp::callback;
  mRecord.reqId = requestId;
}

Request::~Request() {
  if (mParked.empty()) return;
  // The executer's list goes first, so no pointer to a released request stays
  // behind.
  dsp::DspCustomOpCpuExecuter::getInstance()->removeRequestVector(mRecord.reqId);
  for (_dsp_custom_kernel_req* req : mParked) dsp::releaseCustomKernelReq(req);
}

void Request::park(_dsp_custom_kernel_req* req) {
  mParked.push_back(req);
  dsp::DspCustomOpCpuExecuter::getInstance()->addRequest(mRecord.reqId, req);
}

namespace {

using Buffers = std::map<int, __TuloBuffer*>;

// The operand ids the DSP operation reads and writes for this request.
struct DspOperands {
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Inputs named "IFM…" or "Tensor…", outputs named "Tensor…"; an input
// without a buffer runs on the sub-task's next input operand instead.
int selectDspOperands(const TuloModel* model, const SubTask* subTask, const TuloOperation* op,
                      const Buffers& buffers, DspOperands* out) {
  size_t cursor = 0;
  for (uint32_t i = 0; i < op->numInputs; ++i) {
    const int operandId = op->inputs[i];
    const __TuloOperand* operand = lookup(model->operands, operandId);
    if (operand == nullptr) {
      EXEC_LOGE("(-) operand %d is not in the model\n", operandId);
      return 1;
    }
    if (!startsWith(operand->name, "IFM") && !startsWith(operand->name, "Tensor")) continue;
    if (lookup(buffers, operandId) != nullptr) {
      out->inputs.push_back(operandId);
      continue;
    }
    EXEC_LOGD("BufferMap doesn't have buffer information of operand id : [%d]\n", operandId);
    if (cursor >= subTask->inputOperandIds.size()) {
      EXEC_LOGE("(-) no input operand of subtask left for operand id : [%d]\n", operandId);
      return 16;
    }
    const int substitute = subTask->inputOperandIds[cursor++];
    out->inputs.push_back(substitute);
    EXEC_LOGD("Use input operand of subtask, operand id : [%d]\n", substitute);
  }
  for (uint32_t i = 0; i < op->numOutputs; ++i) {
    const int operandId = op->outputs[i];
    const __TuloOperand* operand = lookup(model->operands, operandId);
    if (operand == nullptr) {
      EXEC_LOGE("(-) operand %d is not in the model\n", operandId);
      return 1;
    }
    if (!startsWith(operand->name, "Tensor")) continue;
    if (lookup(buffers, operandId) != nullptr) {
      EXEC_LOGD("BufferMap have buffer information of operand id : [%d]\n", operandId);
    } else {
      EXEC_LOGD("BufferMap doesn't have buffer information of operand id : [%d]\n", operandId);
    }
    out->outputs.push_back(operandId);
  }
  return 0;
}

// Fills one memory record per operand of a custom operation; a kernel never
// runs on a memory record left unfilled.
bool fillKernelMemory(const TuloModel* model, uint32_t modelId, const Buffers& buffers,
                      const int32_t* ids, int32_t count, _tulo_memory* records, const char* op) {
  for (int32_t i = 0; i < count; ++i) {
    __TuloBuffer* buffer = lookup(buffers, ids[i]);
    if (buffer == nullptr ||
        model->memoryManager->GetMatchedTMABuffers(modelId, buffer->addr,
                                                   static_cast<int>(buffer->size), &records[i]) != 0) {
      EXEC_LOGE("(-) no device memory for operand id : [%d] of customOP(%s)\n", ids[i], op);
      return false;
    }
  }
  return true;
}

// A custom operation: run at once when it comes before the DSP graph, parked
// for the completion otherwise.
int runOrParkCustomOp(Request& request, int opId, const TuloOperation* op, int dspId,
                      const Buffers& buffers, bool profiled) {
  if (!isSupportedCustomOp(op->name)) return 0;
  const uint32_t modelId = request.model()->id();
  dsp::DspCustomOpCpuExecuter* executer = dsp::DspCustomOpCpuExecuter::getInstance();
  dsp::_dsp_custom_kernel_info* info = executer->getKernel(modelId, opId);
  if (info == nullptr) {
    EXEC_LOGE("(-) Fail to get kernel for customOP(%s) execution.\n", op->name);
    return 1;
  }
  _dsp_custom_kernel_req* req = dsp::createCustomKernelReq(info, op->name);
  if (req == nullptr) {
    EXEC_LOGE("(-) no memory for a request of customOP(%s)\n", op->name);
    return 1;
  }
  const TuloModel* model = request.model()->hostModel();
  if (!fillKernelMemory(model, modelId, buffers, info->inIdx, info->numIn > 0 ? info->numIn : 0,
                        req->in, op->name) ||
      !fillKernelMemory(model, modelId, buffers, info->outIdx,
                        info->numOut > 0 ? info->numOut : 0, req->out, op->name)) {
    dsp::releaseCustomKernelReq(req);
    return 16;
  }
  if (opId >= dspId) {
    EXEC_LOGD("Execute (%s) OP after DSP\n", op->name);
    request.park(req);
    return 0;
  }
  EXEC_LOGD("Execute (%s) OP before DSP\n", op->name);
  const uint64_t start = profiled ? profileStamp() : 0;
  const int r = executer->executeReq(req);
  if (profiled) {
    dsp::stages::operationSpan(dsp::stages::kPre, op->name, dsp::stages::idsOf(&request.record()),
                               start);
  }
  dsp::releaseCustomKernelReq(req);
  if (r != 0) {
    EXEC_LOGE("Fail to execute DSP customCpuKernel\n");
    return 1;
  }
  return 0;
}

// One memory record per selected operand of the DSP operation; false (with
// its ERROR line) when a buffer is missing or no device memory holds it.
bool matchDspBuffers(const TuloModel* model, uint32_t modelId, const Buffers& buffers, bool input,
                     const std::vector<int>& ids, _tulo_memory* records, int32_t* operandIds) {
  for (size_t i = 0; i < ids.size(); ++i) {
    __TuloBuffer* buffer = lookup(buffers, ids[i]);
    int r = 1;
    if (buffer != nullptr) {
      r = model->memoryManager->GetMatchedTMABuffers(modelId, buffer->addr,
                                                     static_cast<int>(buffer->size), &records[i]);
      EXEC_LOGD("Operand Id : [%d], Buffer addr : [%p], Buffer size : [%d]\n", ids[i],
                buffer->addr, static_cast<int>(buffer->size));
    }
    if (r != 0) {
      if (input) {
        EXEC_LOGE("(-) failed to find the matched tulo_memory_t!");
      } else {
        EXEC_LOGE("(-) failed to find the matched tulo_memory_t. operand id : [%d]", ids[i]);
      }
      return false;
    }
    operandIds[i] = ids[i];
  }
  return true;
}

// The record's memory arrays; they cover at least the counts the adaptor
// reads, and records beyond the selected operands stay zero.
int fillDspMemory(Request& request, const Buffers& buffers, const DspOperands& operands) {
  dsp::dsp_req_info_t& record = request.record();
  const TuloModel* model = request.model()->hostModel();
  const uint32_t modelId = request.model()->id();
  const size_t inLen = std::max<size_t>(operands.inputs.size(), record.modelInfo->input_count);
  const size_t outLen = std::max<size_t>(operands.outputs.size(), record.modelInfo->output_count);
  EXEC_LOGD("Find tulo_memory_t matched for input buffers...\n");
  record.inputs = new _tulo_memory[inLen]();
  record.inputs_operands = new int32_t[inLen]();
  if (!matchDspBuffers(model, modelId, buffers, true, operands.inputs, record.inputs,
                       record.inputs_operands)) {
    return 16;
  }
  EXEC_LOGD("Find tulo_memory_t matched for output buffers...\n");
  record.outputs = new _tulo_memory[outLen]();
  record.output_operands = new int32_t[outLen]();
  if (!matchDspBuffers(model, modelId, buffers, false, operands.outputs, record.outputs,
                       record.output_operands)) {
    return 16;
  }
  return 0;
}

}  // namespace

int buildRequest(Request& request, SubTask* subTask, Buffers& buffers, bool profiled) {
  const TuloModel* model = request.model()->hostModel();
  const int dspId = dspOperationId(model, subTask);
  DspOperands operands;
  for (int opId : subTask->operationIds) {
    const TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) {
      EXEC_LOGE("(-) operation %d is not in the model\n", opId);
      return 1;
    }
    const int r = isNamed(op->name, "DSP")
                      ? selectDspOperands(model, subTask, op, buffers, &operands)
                      : runOrParkCustomOp(request, opId, op, dspId, buffers, profiled);
    if (r != 0) return r;
  }
  return fillDspMemory(request, buffers, operands);
}

}  // namespace ud
}  // namespace tulo
