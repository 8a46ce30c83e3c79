// One accepted (or being accepted) execution request: the record the pipeline
// and the adaptor read, the host's completion function, the after-DSP kernel
// requests parked for it and a reference to its model. Whatever path the
// request takes, it is released in one place: its destructor.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_custom_kernel_records.h"
#include "ud/dsp/dsp_records.h"
#include "ud/model_table.h"
#include "ud/user_driver.h"

namespace tulo {
namespace ud {

class Request {
 public:
  Request(ModelRef model, uint64_t requestId, uint32_t subTaskId, UdCallback hostCallback);
  // Drops the parked kernel requests (the executer's list and the requests),
  // then the record with its arrays.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const ModelRef& model() const { return mModel; }
  dsp::dsp_req_info_t& record() { return mRecord; }
  uint64_t id() const { return mRecord.reqId; }
  UdCallback hostCallback() const { return mHostCallback; }

  // Parks an after-DSP kernel request under the request id; the request owns
  // it from now on.
  void park(dsp::_dsp_custom_kernel_req* req);

 private:
  ModelRef mModel;
  dsp::dsp_req_info_t mRecord;
  const UdCallback mHostCallback;
  std::vector<dsp::_dsp_custom_kernel_req*> mParked;
};

using RequestPtr = std::unique_ptr<Request>;

// ExecuteTask's steps between the request's creation and its hand-off: the
// walk of the sub-task's operations (the DSP operation's inputs and outputs,
// custom operations run before the DSP graph or parked for after it) and the
// matching of the host's buffers with device memory. 0, or the code the
// request fails with (1, 16), its ERROR line written.
int buildRequest(Request& request, tulo::nn::SubTask* subTask,
                 std::map<int, __TuloBuffer*>& buffers, bool profiled);

}  // namespace ud
}  // namespace tulo
