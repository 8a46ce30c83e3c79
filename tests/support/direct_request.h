// The record ExecuteTask builds for a sample model's request (its one DSP
// input and output, matched with their buffers' device memory), for calling
// the adaptor directly: the baseline the driver's request path is measured
// against. For programs that link the driver.
#pragma once

#include <stdint.h>

#include "tests/support/sample_model.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_records.h"

namespace tulo {
namespace test {

class DirectRequest {
 public:
  explicit DirectRequest(SampleModel& model) {
    const uint32_t modelId = model.model()->modelId;
    info.id = modelId;
    info.input_count = 1;
    info.output_count = 1;
    req.modelInfo = &info;
    req.inputs = new _tulo_memory[1]();
    req.inputs_operands = new int32_t[1]{model.dspInput()};
    req.outputs = new _tulo_memory[1]();
    req.output_operands = new int32_t[1]{model.dspOutput()};
    auto* mm = model.model()->memoryManager;
    __TuloBuffer* in = model.buffers().at(model.dspInput());
    __TuloBuffer* out = model.buffers().at(model.dspOutput());
    matched = mm->GetMatchedTMABuffers(modelId, in->addr, static_cast<int>(in->size),
                                       &req.inputs[0]) == 0 &&
              mm->GetMatchedTMABuffers(modelId, out->addr, static_cast<int>(out->size),
                                       &req.outputs[0]) == 0;
  }
  DirectRequest(const DirectRequest&) = delete;
  DirectRequest& operator=(const DirectRequest&) = delete;

  // Whether both buffers were found in the model's device memory.
  bool ok() const { return matched; }
  // dspExecuteReq's result for request `id`.
  int run(uint64_t id) {
    req.reqId = id;
    return ud::dsp::DspAdaptor::getInstanceAdaptor()->dspExecuteReq(&req);
  }

 private:
  ud::dsp::dsp_model_info_t info;
  ud::dsp::dsp_req_info_t req;
  bool matched = false;
};

}  // namespace test
}  // namespace tulo
