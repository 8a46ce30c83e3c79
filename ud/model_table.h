// The driver's opened models and their lifetime, and the requests in flight.
//
// An OpenedModel is one OpenModel call that reached the pipeline: the model
// record the DSP open reads, the host's model and sub-task, the host's open
// completion and the custom kernels the open opened. It is reference counted
// (std::shared_ptr): the table holds it from the moment its open is queued
// until it is closed, displaced or the driver shuts down, and further while
// requests of it are in flight (a model that leaves the table with requests
// in flight waits in the table's leaving list for its last one); the open
// completion holds it while the host's function runs. The record goes with
// the last reference. A request is counted in flight on its model from the
// moment ExecuteTask accepts it until the host has been told, and holds no
// reference of its own.
//
// Its state is one enum, changed only by OpenedModel::moveTo:
//
//   Opening ──DSP open ok──▶ Open ──────┐
//      │                                ├──CloseModel / Shutdown──▶ Closed
//      ├──DSP open failed──▶ OpenFailed ┘                              ▲
//      └──closed from a completion before its open ended──▶ Abandoned ─┘
//                                                  (when its open ends)
//
// Per id the table keeps the holder (the model that answers for the id:
// requests run on it, closing the id closes it) and the displaced models (a
// second open of an id that is held, waiting for its open completion). The
// holder is always the model whose open loaded the id, when one did: a
// displaced model that loads after the holder's open failed takes over.
//
// The requests in flight are indexed by request id under the same lock, so
// that a request is started (its model found, counted, its record taken from
// the model's pool and its id reserved) and ended each under one lock.
//
// Every wait ends: an open waits for a close of its id, which waits for the
// opens of the id already queued (their completions come from the open
// thread, which never waits for the host) and for the holder's requests in
// flight (their completions come from the pipeline or the blocking caller).
// Calls made from a host completion function never wait.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_model.h"
#include "ud/dsp/dsp_records.h"
#include "ud/lifecycle_gate.h"
#include "ud/request.h"
#include "ud/request_index.h"
#include "ud/user_driver.h"

namespace tulo {
namespace ud {

class ModelTable;

class OpenedModel : public std::enable_shared_from_this<OpenedModel> {
 public:
  enum class State : uint8_t { Opening, Open, OpenFailed, Abandoned, Closed };

  OpenedModel(tulo::nn::TuloModel* model, tulo::nn::SubTask* subTask, UdCallback hostCallback,
              int32_t mode);
  ~OpenedModel();
  OpenedModel(const OpenedModel&) = delete;
  OpenedModel& operator=(const OpenedModel&) = delete;

  dsp::dsp_model_info_t* record() const { return mRecord; }
  uint32_t id() const { return mRecord->id; }
  tulo::nn::TuloModel* hostModel() const { return mModel; }
  tulo::nn::SubTask* subTask() const { return mSubTask; }
  UdCallback hostCallback() const { return mHostCallback; }
  // What the open completion receives.
  const void* openKey() const { return &mRecord->id; }

  State state() const TULO_REQUIRES(gModelTableMutex) { return mState; }
  // Whether the DSP may hold what this model's open loaded.
  bool mayHoldDsp() const TULO_REQUIRES(gModelTableMutex) {
    return mState == State::Open || mState == State::Opening;
  }
  // The one place where the state changes; a move the diagram does not have
  // is refused (false, with an ERROR line).
  bool moveTo(State next) TULO_REQUIRES(gModelTableMutex);

  // Operations whose kernels this model opened and has not closed. Filled by
  // OpenModel before the model is filed; the table's afterwards.
  std::vector<int> kernelOps;

  // Works out what a request needs and readies the pool of requests; once,
  // by OpenModel before the model is filed.
  void prepareRequests();
  const RequestPlan& plan() const { return mPlan; }
  RequestPool& requests() { return *mPool; }
  // Accepted requests not yet reported: those taken from the pool.
  int inFlight() const TULO_REQUIRES(gModelTableMutex) { return mPool ? mPool->inUse() : 0; }

 private:
  friend class ModelTable;
  dsp::dsp_model_info_t* const mRecord;
  tulo::nn::TuloModel* const mModel;
  tulo::nn::SubTask* const mSubTask;
  const UdCallback mHostCallback;
  RequestPlan mPlan;
  std::unique_ptr<RequestPool> mPool;
  State mState TULO_GUARDED_BY(gModelTableMutex) = State::Opening;
  bool mCloseDeferred TULO_GUARDED_BY(gModelTableMutex) = false;  // the last request closes it
  bool mLeaving TULO_GUARDED_BY(gModelTableMutex) = false;  // in the leaving list
  int mCountWaiters TULO_GUARDED_BY(gModelTableMutex) = 0;  // closes waiting for inFlight() 0
};

// What a close of an id does on the DSP and to the table.
struct ClosePlan {
  int code = 0;        // non-zero: the close ends here with this code
  ModelRef model;      // the model to close; null when the id has none
  bool callDsp = true; // whether to ask the DSP
  bool deferred = false;  // the model's last request closes it
};

class alignas(64) ModelTable {
 public:
  // OpenModel: waits until no close of `id` is under way (not from a
  // completion function).
  void waitWhileClosing(uint32_t id) TULO_EXCLUDES(gModelTableMutex);
  // Files `model` and queues its DSP open with `queue` under the table's lock,
  // so that the table sees the opens of an id in the open thread's order.
  // queue's result; on 0 the table holds the model.
  template <typename Queue>
  unsigned fileAndQueue(const ModelRef& model, Queue queue) TULO_EXCLUDES(gModelTableMutex);
  // The open thread: the DSP open of the record behind `openKey` ended. The
  // model (kept alive for the host's function), or null when unknown.
  ModelRef openEnded(const void* openKey, int result) TULO_EXCLUDES(gModelTableMutex);

  // ExecuteTask: a request of the holder of `modelId`, begun with the other
  // arguments, taken from the holder's pool and counted in flight on it; null
  // when the id has no holder or is being closed. With `reserveId`, the
  // request id is reserved for it in the index (a completion of the id does
  // not take it until it is filed), unless another request holds the id:
  // then `*idTaken` is set. A request not entered in the index is still
  // ended with finishRequest.
  Request* startRequest(uint32_t modelId, uint64_t requestId, uint32_t subTaskId,
                        UdCallback hostCallback, bool reserveId, bool* idTaken)
      TULO_EXCLUDES(gModelTableMutex);
  // The completion: takes the id's entry out when its request has been
  // filed, and returns it; null, with the entry left alone, when the request
  // is still being built or there is none.
  Request* takeFiled(uint64_t requestId) TULO_EXCLUDES(gModelTableMutex);
  // Frees the id of a request that was never filed.
  void dropReservation(uint64_t requestId) TULO_EXCLUDES(gModelTableMutex);
  // A request has been reported or refused (ended, out of the index): back
  // to its model's pool and counted out. A close that waited for it comes
  // due: the plan says so (model set).
  ClosePlan finishRequest(Request* request) TULO_EXCLUDES(gModelTableMutex);
  // Shutdown, once the pipeline has stopped: empties the index; the requests
  // it held (none of them will complete).
  std::vector<Request*> takeRequests() TULO_EXCLUDES(gModelTableMutex);

  // CloseModel, before the DSP close: takes the id (a second close returns
  // 14), waits for the id's queued opens and the holder's requests (never from
  // a completion function: with requests in flight the close is deferred).
  ClosePlan beginClose(uint32_t id, bool nested) TULO_EXCLUDES(gModelTableMutex);
  // After the DSP close with result `dspResult`: 0, the model left the table
  // (its kernels are closed here); 14 no model; else dspResult, and the
  // model stays. Either way the id is free for opens again.
  int finishClose(uint32_t id, const ModelRef& model, unsigned dspResult)
      TULO_EXCLUDES(gModelTableMutex);

  // Shutdown, once the pipeline has stopped: empties the table, every model
  // in it Closed (their kernels are the executer's deinit's). The ids whose
  // model the DSP still holds.
  std::vector<uint32_t> takeAll() TULO_EXCLUDES(gModelTableMutex);

 private:
  struct IdEntry {
    ModelRef holder;
    std::vector<ModelRef> displaced;
    int queuedOpens = 0;   // opens handed to the pipeline, not yet ended
    bool closing = false;  // a close works on the id
    bool empty() const { return !holder && displaced.empty() && queuedOpens == 0 && !closing; }
  };

  void fileLocked(const ModelRef& model) TULO_REQUIRES(gModelTableMutex);
  // After an open ended: the model that loaded the id holds it, and the
  // displaced models that are done leave (their kernels into `toClose`).
  void settleLocked(IdEntry& entry, std::vector<int>* toClose) TULO_REQUIRES(gModelTableMutex);
  void eraseIfEmptyLocked(uint32_t id) TULO_REQUIRES(gModelTableMutex);
  // `model` leaves the table; with requests in flight it waits in the
  // leaving list for its last one.
  void dropLocked(ModelRef model) TULO_REQUIRES(gModelTableMutex);

  // Every request writes the index, on the host's thread and again on the
  // completion's; the map of ids is only read then. The two keep to lines of
  // their own, so that finding the model does not wait for the line the
  // completion wrote last.
  // Unmeasured alone (path: driver_bench BM_QueuedOverTwoHop/2); kept: 64 bytes of padding.
  RequestIndex<Request> mRequests TULO_GUARDED_BY(gModelTableMutex);
  alignas(64) std::map<uint32_t, IdEntry> mEntries TULO_GUARDED_BY(gModelTableMutex);
  std::vector<ModelRef> mLeaving TULO_GUARDED_BY(gModelTableMutex);
  // An open was filed or ended, a close ended, or the last request in flight
  // of a model that a close waits for finished.
  CondVar mChanged;
};

// Closes kernels of model `id` (outside any driver lock).
void closeModelKernels(uint32_t id, const std::vector<int>& ops);

template <typename Queue>
unsigned ModelTable::fileAndQueue(const ModelRef& model, Queue queue) {
  MutexLock lock(gModelTableMutex);
  const bool nested = InCompletion::now();
  while (!nested && mEntries[model->id()].closing) mChanged.wait(gModelTableMutex);
  const unsigned r = queue();
  if (r != 0) {
    eraseIfEmptyLocked(model->id());
    return r;
  }
  fileLocked(model);
  return 0;
}

}  // namespace ud
}  // namespace tulo
