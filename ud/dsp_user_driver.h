/// @file
/// The DSP back end's driver object: a process-wide singleton that the host
/// obtains with DspUserDriver::getInstanceDSP() and then uses through the
/// UserDriver interface.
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

/// The completion function the driver gives the pipeline for every request:
/// `p` points at the request record's reqId; the request's completion path
/// (DspUserDriver::ExecuteCallback) runs from it.
/// @return 2 for a null pointer, else 0.
TULO_API unsigned callback(void* p, int, int);
}  // namespace dsp

/// The DSP back end's driver. Call order: getInstanceDSP(), Init(),
/// OpenModel() and wait for its open completion, ExecuteTask() (queued or
/// blocking) any number of times, CloseModel(), Shutdown(). Any call may come
/// from any thread, and in any order: what is out of order is refused with a
/// code, never undefined. Completions run on the pipeline's threads (a
/// blocking request's on the calling thread) and may call the driver again,
/// except Shutdown().
class TULO_API DspUserDriver : public UserDriver {
 public:
  /// The process-wide driver, created at the first call. @return never null.
  static DspUserDriver* getInstanceDSP();

  /// Starts the kernel executer and the device pipeline (its three worker
  /// threads). A driver already up is left as it is.
  /// @return 0 when the driver is up (already or now); otherwise the
  /// pipeline's code: 1 the DSP adaptor's init failed, 6 a worker thread did
  /// not start (a later Init may retry; custom operations are then refused
  /// until a Shutdown and another Init, since the kernel executer, started
  /// twice, empties its table of operations).
  int Init() override;
  /// Not supported. @return 1.
  int OpenModel(tulo::nn::TuloModel* model, UdCallback callback, __ModelPreference preference,
                tulo::nn::SubTask* subTask) override;
  /// Hands the sub-task's DSP graph (and its custom CPU kernels) to the open
  /// thread. The open's result arrives through `callback(&id, result, 0)`:
  /// 0 opened, else the DSP adaptor's code (1). Until that completion the
  /// model is not on the DSP: a request for it fails (1) and should wait for
  /// the completion. A close of the same id under way ends first.
  /// @return 0 the open is queued (its completion follows); 2 null model or
  /// sub-task; 1 a sub-task the driver cannot open (an operation missing from
  /// the model or not supported, no DSP operation with a model package, a
  /// custom kernel that does not open, shared memory the model's memory
  /// manager does not match); 6 the driver is shutting down or not
  /// initialised; 17 feature-map count or shape not acceptable.
  int OpenModel(tulo::nn::TuloModel* model, UdCallback callback, const TuloModelOptions& options,
                tulo::nn::SubTask* subTask) override;
  /// Not supported. @return 1.
  int ExecuteReq(__TuloRequest* request, UdCallback callback,
                 __RequestPreference preference) override;
  /// Runs one request of an opened model. Queued (`options.requestMode` 0):
  /// the request goes to the execute thread and this call returns; blocking
  /// (`requestMode` 1): the request runs on the calling thread, whose
  /// completion is called before this call returns. Every accepted request
  /// ends in exactly one `callback(requestId, subTaskId, result)`, the
  /// request id passed as the pointer value; a refused one in none.
  /// @return 0 accepted (queued, or executed and reported); 14 no opened
  /// model with that id (or its close is under way); 2 null sub-task; 1 the
  /// request id is already in flight, a custom kernel failed, or (blocking)
  /// the DSP execution failed; 16 a buffer that no device memory holds;
  /// 6 the driver is shutting down. Before Init and after Shutdown no model
  /// is open: 14.
  int ExecuteTask(tulo::nn::SubTask* subTask, unsigned modelId, unsigned long requestId,
                  std::map<int, __TuloBuffer*>& buffers, UdCallback callback,
                  const __TuloRequestOptions& options, const std::vector<int>& unused) override;
  /// Closes a model: waits for its queued opens and its requests in flight
  /// (from a completion function, the close is left to the model's last
  /// request instead), closes it on the DSP, then drops the driver's record.
  /// @return 0 closed (or, from a completion, left to its last request);
  /// 1 the DSP close failed, which is also the result for an id the driver
  /// does not know, since the DSP close comes first; 14 a close of the id is
  /// already under way, or the DSP closed an id the driver had no record of;
  /// 6 the driver is shutting down.
  int CloseModel(unsigned modelId) override;
  /// Does nothing. @return 0.
  int DeleteReq(__TuloRequest* request) override;
  /// Stops the pipeline (queued requests are discarded without completion;
  /// what a worker is running ends with its completion), closes on the DSP
  /// what is still open and releases every record. A driver never started
  /// is left alone.
  /// @return 0 stopped (or never started); 1 called from a completion
  /// function, or the DSP adaptor's deinit failed (then nothing changed).
  int Shutdown() override;
  /// Writes 1 into `state->state` while the pipeline is initialised, else 0.
  /// @return 0 written; 2 null record; 1 the pipeline's state could not be
  /// read.
  int GetState(__TuloState* state) override;

  /// Boosts the DSP's clocks for every model.
  /// @return 0 asked of the DSP (its answer is not looked at), also after
  /// Shutdown; 1 before the first Init of the process.
  int setBoostMode();
  /// Ends setBoostMode's boost.
  /// @return 0 asked of the DSP (its answer is not looked at), also after
  /// Shutdown; 1 before the first Init of the process.
  int resetBoostMode();
  /// Boosts the DSP's clocks while `modelId` runs.
  /// @return 0 asked of the DSP (its answer is not looked at), also after
  /// Shutdown; 1 before the first Init of the process.
  int ApplyDynamicBoostON(unsigned modelId);
  /// Ends ApplyDynamicBoostON's boost of `modelId`.
  /// @return 0 asked of the DSP (its answer is not looked at), also after
  /// Shutdown; 1 before the first Init of the process.
  int ApplyDynamicBoostOFF(unsigned modelId);

  /// The completion path of one request: the custom kernels after the DSP,
  /// the host's completion, the release of the request's record.
  /// @return 0; 1 when a kernel failed or the request is unknown.
  int ExecuteCallback(const unsigned long& requestId, int);
  /// Does nothing: custom kernels run within ExecuteTask and its completion.
  /// @return 0.
  int ExecuteCustomKernel();
  /// Writes the operations and operands of `operationIds` as DEBUG lines,
  /// when DEBUG lines are written.
  void dumpInOutOPs(const std::vector<int>& operationIds,
                    const std::map<int, __TuloOperand*>& operands,
                    const std::map<int, TuloOperation*>& operations);

 private:
  DspUserDriver();
  ~DspUserDriver() override;
  DspUserDriver(const DspUserDriver&) = delete;
  DspUserDriver& operator=(const DspUserDriver&) = delete;

  /// The pipeline's open completion: settles the model in the table, then
  /// tells the host.
  static unsigned openCompleted(void* idAddress, int result, int);
  /// The DSP close of a close plan and the table's part of it: 0; 14 when the
  /// id had no model; the pipeline's code when the DSP close failed.
  int runClose(uint32_t modelId, const ClosePlan& plan);
  /// Where every request ends, whatever its path: back to its model's pool,
  /// counted out of its model, and a close that waited for it run.
  void retire(Request* request);
  /// retire() without the close: the request back to its pool and counted out
  /// of its model; the close it let go on, if any.
  ClosePlan countOut(Request* request);
  /// Shutdown, once the pipeline has stopped: releases every request and
  /// model left and closes on the DSP what is still loaded there.
  void releaseEverything();

  /// Opened models by id, with their lifetime, and the requests in flight by
  /// request id (ud/model_table.h).
  std::unique_ptr<ModelTable> modelInfoMap;

  std::atomic<dsp::DspCustomOpCpuExecuter*> customOpExecuter{nullptr};  ///< set by Init
  std::atomic<uint32_t> state{0};  ///< 0 created, 1 initialised, 2 shut down
  Mutex lifecycleMutex;            ///< Init and Shutdown one at a time
  std::unique_ptr<LifecycleGate> gate;
};

}  // namespace ud
}  // namespace tulo
