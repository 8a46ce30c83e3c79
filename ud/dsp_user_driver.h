// The DSP back end's driver object: a process-wide singleton that the host
// obtains with DspUserDriver::getInstanceDSP() and then uses through the
// UserDriver interface.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_export.h"
#include "ud/dsp/dsp_records.h"
#include "ud/user_driver.h"

namespace tulo {
namespace ud {

class LifecycleGate;
class ModelTable;
class Request;
struct ClosePlan;

namespace dsp {
class DspCustomOpCpuExecuter;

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

  // The pipeline's open completion: settles the model in the table, then
  // tells the host.
  static unsigned openCompleted(void* idAddress, int result, int);
  // The DSP close of a close plan and the table's part of it: 0; 14 when the
  // id had no model; the pipeline's code when the DSP close failed.
  int runClose(uint32_t modelId, const ClosePlan& plan);
  // Where every request ends, whatever its path: back to its model's pool,
  // counted out of its model, and a close that waited for it run.
  void retire(Request* request);
  // retire() without the close: the request back to its pool and counted out
  // of its model; the close it let go on, if any.
  ClosePlan countOut(Request* request);
  // Shutdown, once the pipeline has stopped: releases every request and
  // model left and closes on the DSP what is still loaded there.
  void releaseEverything();

  // Opened models by id, with their lifetime, and the requests in flight by
  // request id (ud/model_table.h).
  std::unique_ptr<ModelTable> modelInfoMap;

  std::atomic<dsp::DspCustomOpCpuExecuter*> customOpExecuter{nullptr};  // set by Init
  std::atomic<uint32_t> state{0};  // 0 created, 1 initialised, 2 shut down
  Mutex lifecycleMutex;            // Init and Shutdown one at a time
  std::unique_ptr<LifecycleGate> gate;
};

}  // namespace ud
}  // namespace tulo
