// OpenModel's walk of a sub-task (the DSP operation's package, name and
// feature-map shapes, a kernel for each custom operation, the model's shared
// memory) and the debugging dump of a sub-task's operations.
#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/model_walk.h"

#include <stdlib.h>

#include "common/tulo_log.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp_user_driver.h"
#include "ud/host_lookup.h"

// Every helper below logs under the name "OpenModel", whichever function writes the line, while
// __LINE__ still gives the place of the individual call.
#define OPEN_LOG(prio, fmt, ...) TULO_LOG_FN(prio, "OpenModel", __LINE__, fmt, ##__VA_ARGS__)
#define OPEN_LOGI(fmt, ...) OPEN_LOG(ANDROID_LOG_INFO, fmt, ##__VA_ARGS__)
#define OPEN_LOGE(fmt, ...) OPEN_LOG(ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)

namespace tulo {
namespace ud {

using dsp::dsp_model_info_t;
using dsp::dsp_shape_t;
using nn::SubTask;
using nn::TuloModel;

namespace {

const char kRow57[] = "=========================================================\n";
const char kRow40[] = "========================================\n";

// Looks up operand `id` at `position` of an operation and logs it; null, with
// an ERROR line, when the model lacks it.
const __TuloOperand* walkOperand(const TuloModel* model, bool input, uint32_t position, int id) {
  const __TuloOperand* operand = lookup(model->operands, id);
  if (operand == nullptr) {
    OPEN_LOGE("(-) operand %d is not in the model\n", id);
    return nullptr;
  }
  const char* side = input ? "input" : "output";
  OPEN_LOGI("%s operand[%d]: %sOperandIdx=[%d], operandName [%s]\n", side,
            static_cast<int>(position), side, id, operand->name);
  return operand;
}

// "DSP_BINARY" and "DSP_NAME": the package and the model's name.
int takePackageOperand(const __TuloOperand* operand, dsp_model_info_t* record) {
  // An operand can be in the model and still have no buffer, so this is checked before the address
  // and size are read. The failure becomes the open's code 1.
  const __TuloBuffer* buffer = operand->buffer;
  if (buffer == nullptr) {
    OPEN_LOGE("(-) %s has no buffer\n", operand->name);
    return 1;
  }
  OPEN_LOGI("%s is found! addr=[%p], size=[%d]\n", operand->name, buffer->addr,
            static_cast<int>(buffer->size));
  // The caller passes only operands with one of the two names, so the else branch is "DSP_NAME".
  // Either way the record keeps a pointer into the operand's buffer and not a copy, so that memory
  // has to stay valid for as long as the record is read.
  if (isNamed(operand->name, "DSP_BINARY")) {
    record->model_addr = buffer->addr;
    record->model_size = buffer->size;
  } else {
    record->model_name = static_cast<const char*>(buffer->addr);
    OPEN_LOGI("udModelInfo->model_name=[%s]\n", record->model_name);
  }
  return 0;
}

// Two counters run here: `i` over all inputs and `k` over feature maps only. With inputs
// DSP_BINARY, DSP_NAME, A, B the count is 2, and A (i=2) goes to shape 0, B (i=3) to shape 1. A
// missing operand or package buffer gives 1, a feature map that does not fit gives 17.
int readDspInputs(const TuloModel* model, const TuloOperation* op, dsp_model_info_t* record) {
  OPEN_LOGI("Check Input Operand\n");
  uint32_t k = 0;
  for (uint32_t i = 0; i < op->numInputs; ++i) {
    const __TuloOperand* operand = walkOperand(model, true, i, op->inputs[i]);
    if (operand == nullptr) return 1;
    // The package operands are told by name, not position, so they may stand anywhere among the
    // inputs. They must not advance `k`, or the shapes after them would land in the wrong entries.
    if (isNamed(operand->name, "DSP_BINARY") || isNamed(operand->name, "DSP_NAME")) {
      if (takePackageOperand(operand, record) != 0) return 1;
      continue;
    }
    // The shape array has exactly `input_count` entries, so this has to come before the store.
    // With 4 inputs of which one is a package operand, the count is 2 and the third feature map
    // stops here at k=2.
    if (k >= record->input_count) {
      OPEN_LOGE("(-) featuremap count not matched\n");
      return 17;
    }
    const TuloShape& s = operand->shape;
    // Refused only when both sides exceed 2000: 2001 by 2001 fails, 4000 by 2000 passes.
    if (s.h > 2000 && s.w > 2000) {
      OPEN_LOGE("(-) wrong value! height(%d), width(%d)\n", s.h, s.w);
      return 17;
    }
    record->dsp_in_shape[k++] = dsp_shape_t{s.n, s.c, s.h, s.w};
    OPEN_LOGI("DSP input n: %d, c: %d, h: %d, w: %d\n", s.n, s.c, s.h, s.w);
  }
  return 0;
}

// Outputs hold no package operands, so each one takes a shape entry and `i` and `k` advance
// together. The size limit of the inputs is not applied here.
int readDspOutputs(const TuloModel* model, const TuloOperation* op, dsp_model_info_t* record) {
  OPEN_LOGI("Check Output Operand\n");
  uint32_t k = 0;
  for (uint32_t i = 0; i < op->numOutputs; ++i) {
    const __TuloOperand* operand = walkOperand(model, false, i, op->outputs[i]);
    if (operand == nullptr) return 1;
    // The count was narrowed to 8 bits while `numOutputs` was not. With 300 outputs the count is
    // 44, and the walk ends with 17 at k=44 instead of writing past the array.
    if (k >= record->output_count) {
      OPEN_LOGE("(-) featuremap count not matched\n");
      return 17;
    }
    const TuloShape& s = operand->shape;
    record->dsp_out_shape[k++] = dsp_shape_t{s.n, s.c, s.h, s.w};
    OPEN_LOGI("DSP output n: %d, c: %d, h: %d, w: %d\n", s.n, s.c, s.h, s.w);
  }
  return 0;
}

int walkDspOperation(const TuloModel* model, const TuloOperation* op, dsp_model_info_t* record) {
  OPEN_LOGI("%s", kRow57);
  OPEN_LOGI(" > Operation of subtask : [%s]\n", op->name);
  OPEN_LOGI("%s", kRow57);
  OPEN_LOGI("DSP operator's # of inputs %d, outputs %d\n", static_cast<int>(op->numInputs),
            static_cast<int>(op->numOutputs));
  // Two of the inputs are the package and the name, so 5 inputs mean 3 feature maps. Both counts
  // must be set before the allocations they size and before the readers that check against them.
  record->input_count = static_cast<uint8_t>(op->numInputs - 2);
  record->output_count = static_cast<uint8_t>(op->numOutputs);
  // The record may already carry arrays, for instance from an earlier DSP operation of the same
  // sub-task. free() accepts null, so a first walk takes the same path. These arrays belong to
  // malloc and free, and must not be mixed with new and delete.
  free(record->dsp_in_shape);
  free(record->dsp_out_shape);
  // malloc leaves the entries unset: a shape has a meaning only once the readers below have stored
  // it.
  record->dsp_in_shape =
      static_cast<dsp_shape_t*>(malloc(sizeof(dsp_shape_t) * record->input_count));
  record->dsp_out_shape =
      static_cast<dsp_shape_t*>(malloc(sizeof(dsp_shape_t) * record->output_count));
  int r = readDspInputs(model, op, record);
  // Outputs are read only after the inputs succeeded, so the first failing code is the one
  // returned. The arrays stay attached to the record on failure.
  if (r == 0) r = readDspOutputs(model, op, record);
  if (r == 0) OPEN_LOGI("%s", kRow57);
  return r;
}

// Opens the kernel of a custom operation and records its operand ids; the
// operation joins `kernelOps` once its kernel is open.
int openCustomOperation(const TuloModel* model, int opId, TuloOperation* op, int dspId,
                        std::vector<int>* kernelOps) {
  // The ids decide, not the places in the sub-task's list: with the DSP at id 3, operation 1 runs
  // before it and operation 5 after it. Here the result is only logged; the request plan makes the
  // same comparison to choose between running and parking.
  if (opId < dspId) {
    OPEN_LOGI("Execute this custom kernel operation before DSP (%s)\n", op->name);
  } else {
    OPEN_LOGI("Execute this custom kernel operation after DSP (%s)\n", op->name);
  }
  dsp::_dsp_custom_kernel_info* info =
      dsp::DspCustomOpCpuExecuter::getInstance()->openKernelWithOp(model->modelId, opId, op);
  if (info == nullptr) {
    OPEN_LOGE("(-) Fail to Open kernel for customOP(%s)\n", op->name);
    return 1;
  }
  // Listed ahead of the operand checks: if one of them returns 1, the kernel is already open and
  // the caller must be able to find it to close it.
  kernelOps->push_back(opId);
  info->numIn = static_cast<int32_t>(op->numInputs);
  info->numOut = static_cast<int32_t>(op->numOutputs);
  // Arrays from an earlier use of this kernel record are dropped first; delete[] accepts null. The
  // new ones start zeroed, so ids after a failed lookup read 0 and not garbage.
  delete[] info->inIdx;
  delete[] info->outIdx;
  info->inIdx = new int32_t[op->numInputs]();
  info->outIdx = new int32_t[op->numOutputs]();
  OPEN_LOGI("%s", kRow57);
  OPEN_LOGI(" > Operation of subtask : [%s]\n", op->name);
  OPEN_LOGI("%s", kRow57);
  OPEN_LOGI("Check Input Operand\n");
  for (uint32_t i = 0; i < op->numInputs; ++i) {
    // The lookup only proves that the operand exists and logs it. What the kernel record keeps is
    // the id, since the buffers are matched anew for each request.
    if (walkOperand(model, true, i, op->inputs[i]) == nullptr) return 1;
    info->inIdx[i] = op->inputs[i];
  }
  OPEN_LOGI("Check Output Operand\n");
  for (uint32_t i = 0; i < op->numOutputs; ++i) {
    if (walkOperand(model, false, i, op->outputs[i]) == nullptr) return 1;
    info->outIdx[i] = op->outputs[i];
  }
  OPEN_LOGI("%s", kRow57);
  return 0;
}

// The record's shared memory, none (fd and size 0) when the model has none;
// either way the line that closes the step says what the DSP will get.
int attachSharedMemory(const TuloModel* model, dsp_model_info_t* record) {
  // An index of -1 means no shared memory. This branch writes nothing, so the record keeps the fd
  // and size it came with.
  if (model->sharedBufferIndex == -1) {
    OPEN_LOGI("No shared mem for this model(%d). Skip.\n", static_cast<int>(model->modelId));
  } else {
    _tulo_memory shared{};
    // A model without a memory manager counts as a failed lookup with code 1, which keeps the call
    // off a null pointer and shares the error path below.
    const int r = model->memoryManager == nullptr
                      ? 1
                      : model->memoryManager->GetMatchedSharedBuffer(
                            model->modelId, model->sharedBufferIndex, &shared);
    if (r != 0) {
      OPEN_LOGE("(-) shared memory get error: %x\n", r);
      return 1;
    }
    record->shared_mem_fd = shared.fd;
    record->shared_mem_size = shared.size2;
  }
  OPEN_LOGI("SharedMem for DSP : fd(%d) size(%zu)\n", record->shared_mem_fd,
            static_cast<size_t>(record->shared_mem_size));
  return 0;
}

}  // namespace

int walkSubTaskForOpen(OpenedModel& opened) {
  TuloModel* model = opened.hostModel();
  SubTask* subTask = opened.subTask();
  dsp_model_info_t* record = opened.record();
  // Found before the loop, because custom operations listed ahead of the DSP operation already
  // need its id.
  const int dspId = dspOperationId(model, subTask);
  bool dspReached = false;
  for (int opId : subTask->operationIds) {
    TuloOperation* op = lookup(model->operations, opId);
    if (op == nullptr) {
      OPEN_LOGE("(-) operation %d is not in the model\n", opId);
      return 1;
    }
    int r = 0;
    if (isNamed(op->name, "DSP")) {
      dspReached = true;
      r = walkDspOperation(model, op, record);
    } else if (!isSupportedCustomOp(op->name)) {
      OPEN_LOGE("(-) Not supported operation\n");
      // This ends the walk but is not itself a failure; the check after the loop decides. For DSP,
      // X, C with X unsupported, the open can still succeed, and C gets no kernel. For X, DSP the
      // DSP operation is never reached and the open returns 1.
      break;
    } else {
      r = openCustomOperation(model, opId, op, dspId, &opened.kernelOps);
    }
    if (r != 0) return r;
  }
  // Reaching a DSP operation is not enough: its inputs must also have supplied the package
  // address.
  if (!dspReached || record->model_addr == nullptr) {
    OPEN_LOGE("(-) the sub-task has no DSP operation with a model package\n");
    return 1;
  }
  // Shared memory comes last, so a sub-task refused above never asks the memory manager for it.
  return attachSharedMemory(model, record);
}

void DspUserDriver::dumpInOutOPs(
    const std::vector<int>& operationIds, const std::map<int, __TuloOperand*>& operands,
    const std::map<int, TuloOperation*>& operations) {
  // Checked once up front, so that a quiet log costs no map lookups. The last argument is the
  // level assumed when no log property is set for the tag: with INFO, debug lines stay off until a
  // property enables them.
  if (!tulo::log::mayWrite(ANDROID_LOG_DEBUG) ||
      !__android_log_is_loggable(ANDROID_LOG_DEBUG, TULO_LOG_TAG, ANDROID_LOG_INFO)) {
    return;
  }
  TULO_LOGD_AT(__LINE__, "(+)\n");
  for (int opId : operationIds) {
    const TuloOperation* op = lookup(operations, opId);
    if (op != nullptr) {
      TULO_LOGD_AT(__LINE__, "Operation : [%d]\n", opId);
      TULO_LOGD_AT(__LINE__, "Operation : [%s]\n", op->name);
      TULO_LOGD_AT(__LINE__, "%s", kRow40);
      for (uint32_t i = 0; i < op->numInputs; ++i) {
        const __TuloOperand* operand = lookup(operands, op->inputs[i]);
        // Unlike the walk for the open, the dump passes over operands and operations the model
        // lacks without an error; an unknown operation leaves just the closing row.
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

}  // namespace ud
}  // namespace tulo
