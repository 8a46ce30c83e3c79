// The DSP back end's driver object: a process-wide singleton that the host
// obtains with DspUserDriver::getInstanceDSP() and then uses through the
// UserDriver interface.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "interfaces/tulo_export.h"
#include "ud/dsp/dsp_records.h"
#include "ud/user_driver.h"

namespace tulo {
namespace ud {

namespace dsp {
class DspCustomOpCpuExecuter;
struct _dsp_custom_kernel_req;

// The completion function the driver gives the pipeline for every request:
// `p` points at the request record's reqId. 2 for a null pointer, else 0.
TULO_API unsigned callback(void* p, int, int);
}  // namespace dsp

class TULO_API DspUserDriver : public UserDriver {
 public:
  static DspUserDriver* getInstanceDSP();

  // Starts the kernel executer and the device pipeline: 0; the pipeline's
  // code (1 or 6) otherwise.
  int Init() override;
  // Not supported: 1.
  int OpenModel(tulo::nn::TuloModel* model, UdCallback callback, __ModelPreference preference,
                tulo::nn::SubTask* subTask) override;
  // Hands the sub-task's DSP graph to the open thread: 0; 1 bad sub-task,
  // kernel or shared memory; 6 pipeline not initialised; 17 feature maps not
  // acceptable. The open's result arrives through `callback(&id, result, 0)`.
  int OpenModel(tulo::nn::TuloModel* model, UdCallback callback, const TuloModelOptions& options,
                tulo::nn::SubTask* subTask) override;
  // Not supported: 1.
  int ExecuteReq(__TuloRequest* request, UdCallback callback,
                 __RequestPreference preference) override;
  // Runs one request: 0 when it was queued (or, blocking, executed and
  // reported); 14 unknown model; 1 kernel failure or request id in flight;
  // 16 a buffer without device memory; the pipeline's code otherwise. Every
  // accepted request ends in exactly one `callback(requestId, subTaskId,
  // result)`.
  int ExecuteTask(tulo::nn::SubTask* subTask, unsigned modelId, unsigned long requestId,
                  std::map<int, __TuloBuffer*>& buffers, UdCallback callback,
                  const __TuloRequestOptions& options, const std::vector<int>& unused) override;
  // 0 closed; 14 no record for the id; 1 the DSP close failed.
  int CloseModel(unsigned modelId) override;
  int DeleteReq(__TuloRequest* request) override;
  // Stops the pipeline, closes what is still open and releases every record.
  int Shutdown() override;
  // state: 1 while the pipeline is initialised, else 0.
  int GetState(__TuloState* state) override;

  int setBoostMode();
  int resetBoostMode();
  int ApplyDynamicBoostON(unsigned modelId);
  int ApplyDynamicBoostOFF(unsigned modelId);

  // The completion path of one request: after-DSP kernels, the host's
  // completion, release of the record. 0; 1 when a kernel failed or the
  // request is unknown.
  int ExecuteCallback(const unsigned long& requestId, int);
  int ExecuteCustomKernel();
  void dumpInOutOPs(const std::vector<int>& operationIds,
                    const std::map<int, __TuloOperand*>& operands,
                    const std::map<int, TuloOperation*>& operations);

 private:
  DspUserDriver();
  ~DspUserDriver() override;
  DspUserDriver(const DspUserDriver&) = delete;
  DspUserDriver& operator=(const DspUserDriver&) = delete;

  // One model record handed to the pipeline, from OpenModel until it is
  // released. Keyed by the address of the record's id, which is what the open
  // completion receives.
  struct OpenedModel {
    dsp::dsp_model_info_t* record = nullptr;
    tulo::nn::TuloModel* model = nullptr;
    tulo::nn::SubTask* subTask = nullptr;
    UdCallback hostCallback = nullptr;
    std::vector<int> kernelOps;  // operations whose kernels this open opened
    enum class Filing { Pending, Filed, Unfiled } filing = Filing::Pending;
    bool openDone = false;
    int openResult = 0;
    bool hostTold = false;  // the host's open completion has returned
  };

  // The driver's maps, taken out by Shutdown.
  struct HeldMaps {
    std::map<uint32_t, tulo::nn::TuloModel*> models;
    std::map<uint32_t, tulo::nn::SubTask*> subTasks;
    std::map<uint32_t, dsp::dsp_model_info_t*> infos;
    std::map<uint64_t, dsp::dsp_req_info_t*> requests;
    std::map<uint64_t, UdCallback> callbacks;
  };
  // Exchanges the driver's maps with `held`, in the order modelInfoMap,
  // modelMap, subTaskMap, callbackMap, reqInfoMap.
  void swapMaps(HeldMaps* held);

  static unsigned openCompleted(void* idAddress, int result, int);
  // A record not filed because its id was open already: when its open loaded
  // the id while the filed record's open had failed, it takes over the id's
  // entries. Returns the displaced record (to release), else null.
  dsp::dsp_model_info_t* promoteLocked(std::map<const void*, OpenedModel>::iterator it);
  // An unfiled record whose open completion has reached the host leaves the
  // driver: returns it (to release) with its kernels, else null.
  dsp::dsp_model_info_t* takeToldUnfiledLocked(std::map<const void*, OpenedModel>::iterator it,
                                               std::vector<int>* kernelOps);
  void releaseModel(dsp::dsp_model_info_t* record, const std::vector<int>& kernelOps);
  void dropParkedRequests(uint64_t requestId);

  std::map<uint32_t, tulo::nn::TuloModel*> modelMap;        // guarded by modelMutex
  std::map<uint32_t, tulo::nn::SubTask*> subTaskMap;        // guarded by modelMutex
  std::map<uint32_t, dsp::dsp_model_info_t*> modelInfoMap;  // guarded by modelMutex
  std::map<uint64_t, dsp::dsp_req_info_t*> reqInfoMap;      // guarded by reqMapMutex
  std::mutex reqMapMutex;
  std::map<uint64_t, UdCallback> callbackMap;  // guarded by reqMapMutex
  dsp::DspCustomOpCpuExecuter* customOpExecuter = nullptr;
  std::atomic<uint32_t> state{0};  // 0 created, 1 initialised, 2 shut down

  std::mutex modelMutex;
  std::map<const void*, OpenedModel> opens;  // guarded by modelMutex
};

}  // namespace ud
}  // namespace tulo
