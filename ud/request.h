// Execution requests: what a request of a model needs, worked out once when
// the model opens (RequestPlan); the request objects, kept in a pool per model
// and reused, so a request in steady state allocates nothing (RequestPool);
// and ExecuteTask's building of one request.
// driver_alloc_test holds it (allocations, not time); the time saved is unmeasured.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_custom_kernel_records.h"
#include "ud/dsp/dsp_records.h"
#include "ud/user_driver.h"

namespace tulo {
namespace ud {

class OpenedModel;
using ModelRef = std::shared_ptr<OpenedModel>;

// The lock of the model table, of every OpenedModel's lifetime fields, of the
// request index and of the models' pools of requests.
extern Mutex gModelTableMutex;

// The walk of a model's sub-task that every request repeats, done once: the
// DSP operation's inputs and outputs that take part, and each supported custom
// operation with its kernel's operand ids.
struct RequestPlan {
  struct Step {
    int opId = 0;
    bool dsp = false;  // the DSP operation; otherwise a custom operation
    const char* name = nullptr;
    const TuloOperation* op = nullptr;
    bool hasKernel = false;  // the model's open opened the custom operation's kernel
    bool beforeDsp = false;
    std::vector<int32_t> in, out;  // the kernel's operand ids
  };
  bool valid = false;           // false: each request walks the sub-task itself
  std::vector<Step> steps;      // in the sub-task's order
  std::vector<int> dspInputs;   // inputs named "IFM…" or "Tensor…", in position order
  std::vector<int> dspOutputs;  // outputs named "Tensor…"
  size_t postCount = 0;         // custom operations after the DSP graph
};

// Works the plan out for `model`'s `subTask` once its open has opened the
// kernels of `kernelOps`. Invalid when the sub-task refers to operations or
// operands the model lacks (the request path then meets them itself, with its
// error lines).
RequestPlan planRequests(const tulo::nn::TuloModel* model, const tulo::nn::SubTask* subTask,
                         const std::vector<int>& kernelOps);

// One request: the record the pipeline and the adaptor read (its arrays sized
// once for the model), the host's completion function, the kernel requests of
// the custom operations and the list of those parked for the completion, and
// its model while it is in use. The request does not hold a reference of its
// own: it is counted in flight on the model, and the table keeps every model
// with requests in flight alive (ud/model_table.h).
//
// A request's lines travel: the host's call writes them, the execute thread
// reads the record and stores its result, the completion reads them and
// gives the request back. What all three touch comes first and fills the
// request's first two lines (the record, the model, the host's function, the
// pool's link, the parked list and the filed flag); the host's scratch lists
// and what only the model's open and close use come after them.
// Unmeasured alone (path: driver_bench BM_QueuedOverTwoHop/2); kept: the layout costs nothing.
class alignas(64) Request {
 private:
  dsp::dsp_req_info_t mRecord;
  OpenedModel* mModel = nullptr;
  UdCallback mHostCallback = nullptr;
  // The pool's next free request while this one is free.
  Request* mNextFree TULO_GUARDED_BY(gModelTableMutex) = nullptr;
  std::vector<dsp::_dsp_custom_kernel_req*> mParked;
  std::atomic<bool> mFiled{false};

 public:
  explicit Request(const RequestPlan& plan, const dsp::dsp_model_info_t* record);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Starts a use: the record as a new request of `model`.
  void begin(OpenedModel* model, uint64_t requestId, uint32_t subTaskId, UdCallback hostCallback);
  // Ends a use: the parked kernel requests go. The model stays set until the
  // request is counted out.
  void end();
  // Filed: built and about to be handed to the pipeline, so that a completion
  // of its id is its own. Until then its index entry only reserves the id.
  void markFiled() { mFiled.store(true, std::memory_order_release); }
  bool filed() const { return mFiled.load(std::memory_order_acquire); }

  OpenedModel* model() const { return mModel; }
  dsp::dsp_req_info_t& record() { return mRecord; }
  UdCallback hostCallback() const { return mHostCallback; }
  const std::vector<dsp::_dsp_custom_kernel_req*>& parked() const { return mParked; }

  // Memory arrays of at least `inputs` and `outputs` entries. The entries
  // from `filledInputs` and `filledOutputs` on are zeroed; those before them
  // are the caller's to fill, every one.
  void prepareArrays(size_t inputs, size_t outputs, size_t filledInputs = 0,
                     size_t filledOutputs = 0);
  // The reusable kernel request of plan step `step`, its records zeroed.
  dsp::_dsp_custom_kernel_req* kernelRequest(size_t step);
  // Parks an after-DSP kernel request; `owned` ones are released at end().
  void park(dsp::_dsp_custom_kernel_req* req, bool owned);

  // The DSP operation's operands the request hands over, with the host's
  // buffer of each (null: the host gave none): scratch lists of the request
  // path, reused.
  struct Operand {
    // Built in place in the list: a pair built aside and copied in stalls
    // the copy on the pair's own fresh stores.
    // Unmeasured alone (path: driver_bench BM_BlockingOverDirect); the adaptor's twin is measured.
    Operand(int operandId, __TuloBuffer* hostBuffer) : id(operandId), buffer(hostBuffer) {}
    int id;
    __TuloBuffer* buffer;
  };
  std::vector<Operand> dspInputs, dspOutputs;

 private:
  size_t mInCapacity = 0, mOutCapacity = 0;
  std::vector<dsp::_dsp_custom_kernel_req*> mKernelRequests;  // by plan step; null for the DSP
  std::vector<dsp::_dsp_custom_kernel_req*> mOwned;  // parked ones made outside the plan
  friend class RequestPool;
};

// The requests of one model: reused, and grown only when more of them are in
// flight at once than before. Taken and given back under the table's lock,
// which the request path holds at those moments anyway. The free requests
// are linked through the requests themselves: taking one and giving it back
// write the pool's head and the request, whose lines the request path moves
// between threads anyway. The pool also counts the requests taken and not
// yet given back, which are the model's requests in flight; the head and the
// count lead the pool's own line, so that the host's call and the completion
// each move one line of the pool between them.
// Unmeasured alone (path: driver_bench BM_QueuedOverTwoHop/2); kept: the layout costs nothing.
class alignas(64) RequestPool {
 public:
  RequestPool(const RequestPlan& plan, const dsp::dsp_model_info_t* record);
  ~RequestPool();
  Request* acquire() TULO_REQUIRES(gModelTableMutex);
  void release(Request* request) TULO_REQUIRES(gModelTableMutex);
  // Requests taken and not given back.
  int inUse() const TULO_REQUIRES(gModelTableMutex) { return mInUse; }

 private:
  Request* mFree TULO_GUARDED_BY(gModelTableMutex) = nullptr;  // linked through mNextFree
  int mInUse TULO_GUARDED_BY(gModelTableMutex) = 0;
  const RequestPlan& mPlan;
  const dsp::dsp_model_info_t* mRecord;
  std::vector<std::unique_ptr<Request>> mAll TULO_GUARDED_BY(gModelTableMutex);
};

// ExecuteTask's steps between the request's creation and its hand-off: the
// walk of the sub-task's operations (the DSP operation's inputs and outputs,
// custom operations run before the DSP graph or parked for after it) and the
// matching of the host's buffers with device memory. 0, or the code the
// request fails with (1, 16), its ERROR line written.
int buildRequest(Request& request, tulo::nn::SubTask* subTask,
                 std::map<int, __TuloBuffer*>& buffers, bool profiled);

}  // namespace ud
}  // namespace tulo
