// The DSP back end's driver object: a process-wide singleton that the host
// obtains with DspUserDriver::getInstanceDSP() and then uses through the
// UserDriver interface.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "common/tulo_mutex.h"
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
    // Pending until OpenModel has decided; Filed while the record holds the
    // id's map entries; Unfiled once it does not (a second open of an open
    // id, a record displaced or closed).
    enum class Filing { Pending, Filed, Unfiled } filing = Filing::Pending;
    bool openDone = false;  // the DSP open has ended (openResult is its result)
    int openResult = 0;
    bool hostTold = false;  // the host's open completion has returned
    bool closing = false;   // a close has taken the model: no new requests
    bool closeDeferred = false;  // the last request to finish closes the model
    bool closed = false;    // whatever the DSP held of the record is gone
    int inFlight = 0;       // accepted requests not yet reported to the host
  };
  using OpenedMap = std::map<const void*, OpenedModel>;

  // A record that leaves the driver, with the kernels it opened.
  struct Leaving {
    dsp::dsp_model_info_t* record;
    std::vector<int> kernelOps;
  };

  // The driver's maps, taken out by Shutdown.
  struct HeldMaps {
    std::map<uint32_t, tulo::nn::TuloModel*> models;
    std::map<uint32_t, tulo::nn::SubTask*> subTasks;
    std::map<uint32_t, dsp::dsp_model_info_t*> infos;
    std::map<uint64_t, dsp::dsp_req_info_t*> requests;
    std::map<uint64_t, UdCallback> callbacks;
  };

  // Counts the host calls inside the driver, so that Shutdown can close the
  // door and wait for them to leave.
  class Gate {
   public:
    // false when the door is closed (the call must return 6).
    bool enter();
    void leave();
    // Refuses new calls and waits until every call inside has left.
    void closeAndDrain();
    void reopen();

   private:
    std::atomic<int> mInside{0};
    std::atomic<bool> mClosed{false};
    Mutex mMutex;
    CondVar mDrained;
  };
  class GateEntry;

  // Exchanges the driver's maps with `held`, in the order modelInfoMap,
  // modelMap, subTaskMap, callbackMap, reqInfoMap.
  void swapMaps(HeldMaps* held) TULO_EXCLUDES(modelMutex, reqMapMutex);

  static unsigned openCompleted(void* idAddress, int result, int);
  OpenedModel* filedLocked(uint32_t modelId) TULO_REQUIRES(modelMutex);
  // True when a record's open loaded `modelId` and nothing has closed it.
  bool idLoadedLocked(uint32_t modelId) TULO_REQUIRES(modelMutex);
  // True while an open of `modelId` is still on its way to the DSP.
  bool openPendingLocked(uint32_t modelId) TULO_REQUIRES(modelMutex);
  // Brings the id's entries in line with what the DSP holds (a record whose
  // open loaded the id takes them over from one whose open failed) and moves
  // the id's records that may go into `leaving`.
  void settleLocked(uint32_t modelId, std::vector<Leaving>* leaving) TULO_REQUIRES(modelMutex);
  // Closes the id on the DSP (when `callDsp`) and takes its filed record out
  // of the maps, once the close has waited for the model's requests. 0; 14
  // when there was no record; the pipeline's code when the DSP close failed
  // (the entries then stay).
  int closeFiled(uint32_t modelId, bool hasRecord, bool callDsp) TULO_EXCLUDES(modelMutex);
  // A request of the model behind `modelKey` has been reported (or refused).
  void finishRequest(const void* modelKey) TULO_EXCLUDES(modelMutex);
  void closeKernels(uint32_t modelId, const std::vector<int>& kernelOps);
  void releaseModels(std::vector<Leaving>* leaving);
  void releaseModel(dsp::dsp_model_info_t* record, const std::vector<int>& kernelOps);
  void dropParkedRequests(uint64_t requestId);

  Mutex modelMutex;
  CondVar modelChanged;  // a record was filed, opened, closed or finished a request
  std::map<uint32_t, tulo::nn::TuloModel*> modelMap TULO_GUARDED_BY(modelMutex);
  std::map<uint32_t, tulo::nn::SubTask*> subTaskMap TULO_GUARDED_BY(modelMutex);
  std::map<uint32_t, dsp::dsp_model_info_t*> modelInfoMap TULO_GUARDED_BY(modelMutex);
  OpenedMap opens TULO_GUARDED_BY(modelMutex);
  std::set<uint32_t> closingIds TULO_GUARDED_BY(modelMutex);  // ids a CloseModel works on
  bool settling TULO_GUARDED_BY(modelMutex) = true;  // off while Shutdown takes everything

  Mutex reqMapMutex TULO_ACQUIRED_AFTER(modelMutex);
  std::map<uint64_t, dsp::dsp_req_info_t*> reqInfoMap TULO_GUARDED_BY(reqMapMutex);
  std::map<uint64_t, UdCallback> callbackMap TULO_GUARDED_BY(reqMapMutex);

  dsp::DspCustomOpCpuExecuter* customOpExecuter = nullptr;  // set by Init, under lifecycleMutex
  std::atomic<uint32_t> state{0};  // 0 created, 1 initialised, 2 shut down
  Mutex lifecycleMutex;            // Init and Shutdown one at a time
  Gate gate;
};

}  // namespace ud
}  // namespace tulo
