#define TULO_LOG_MODULE "UD::DspUserDriver"

#include "ud/model_table.h"

#include <algorithm>

#include "common/tulo_log.h"
#include "ud/dsp/dsp_custom_op_cpu_executer.h"
#include "ud/dsp/dsp_execute_path.h"

namespace tulo {
namespace ud {

Mutex gModelTableMutex;

OpenedModel::OpenedModel(tulo::nn::TuloModel* model, tulo::nn::SubTask* subTask,
                         UdCallback hostCallback, int32_t mode)
    : mRecord(new dsp::dsp_model_info_t()),
      mModel(model),
      mSubTask(subTask),
      mHostCallback(hostCallback) {
  mRecord->id = model->modelId;
  mRecord->subTaskId = subTask->subTaskId;
  mRecord->mode = mode;
}

OpenedModel::~OpenedModel() {
  mPool.reset();  // the requests point at the record
  delete mRecord;
}

void OpenedModel::prepareRequests() {
  mPlan = planRequests(mModel, mSubTask, kernelOps);
  mPool = std::make_unique<RequestPool>(mPlan, mRecord);
}

bool OpenedModel::moveTo(State next) {
  bool allowed = false;
  switch (mState) {
    case State::Opening:
      allowed = next == State::Open || next == State::OpenFailed || next == State::Abandoned ||
                next == State::Closed;
      break;
    case State::Open:
    case State::OpenFailed:
    case State::Abandoned:
      allowed = next == State::Closed;
      break;
    case State::Closed:
      break;
  }
  if (!allowed) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, "OpenedModel", __LINE__,
                "(-) model %u cannot go from state %d to %d\n", id(), static_cast<int>(mState),
                static_cast<int>(next));
    return false;
  }
  mState = next;
  return true;
}

void closeModelKernels(uint32_t id, const std::vector<int>& ops) {
  if (ops.empty()) return;
  dsp::DspCustomOpCpuExecuter* executer = dsp::DspCustomOpCpuExecuter::getInstance();
  for (int op : ops) executer->closeKernel(id, static_cast<uint32_t>(op));
}

void ModelTable::waitWhileClosing(uint32_t id) {
  if (InCompletion::now()) return;
  MutexLock lock(gModelTableMutex);
  for (;;) {
    auto it = mEntries.find(id);
    if (it == mEntries.end() || !it->second.closing) return;
    mChanged.wait(gModelTableMutex);
  }
}

void ModelTable::fileLocked(const ModelRef& model) {
  IdEntry& entry = mEntries[model->id()];
  if (entry.holder) {
    entry.displaced.push_back(model);
  } else {
    entry.holder = model;
  }
  ++entry.queuedOpens;
  mChanged.notifyAll();
}

void ModelTable::eraseIfEmptyLocked(uint32_t id) {
  auto it = mEntries.find(id);
  if (it != mEntries.end() && it->second.empty()) mEntries.erase(it);
}

void ModelTable::settleLocked(IdEntry& entry, std::vector<int>* toClose) {
  using State = OpenedModel::State;
  const bool holderLoaded = entry.holder && entry.holder->mState == State::Open;
  if (!holderLoaded) {
    auto loaded = entry.displaced.begin();
    while (loaded != entry.displaced.end() && (*loaded)->mState != State::Open) ++loaded;
    if (loaded != entry.displaced.end()) {
      // The model that loaded the id takes it over, with the kernels of the
      // id when it opened none itself.
      ModelRef next = *loaded;
      entry.displaced.erase(loaded);
      if (entry.holder) {
        if (next->kernelOps.empty()) next->kernelOps.swap(entry.holder->kernelOps);
        entry.displaced.push_back(entry.holder);
      }
      entry.holder = next;
    }
  }
  // A displaced model whose open has ended holds nothing on the DSP: it goes
  // (the open completion keeps it alive while the host is told).
  for (auto it = entry.displaced.begin(); it != entry.displaced.end();) {
    const State st = (*it)->mState;
    if (st == State::Opening || st == State::Open || st == State::Abandoned) {
      ++it;
      continue;
    }
    toClose->insert(toClose->end(), (*it)->kernelOps.begin(), (*it)->kernelOps.end());
    (*it)->kernelOps.clear();
    dropLocked(std::move(*it));
    it = entry.displaced.erase(it);
  }
}

ModelRef ModelTable::openEnded(const void* openKey, int result) {
  ModelRef model;
  std::vector<int> toClose;
  uint32_t id = 0;
  {
    MutexLock lock(gModelTableMutex);
    // The table holds every model whose open is queued, so the record behind
    // the key is alive.
    id = *static_cast<const uint32_t*>(openKey);
    auto it = mEntries.find(id);
    if (it == mEntries.end()) return nullptr;
    IdEntry& entry = it->second;
    if (entry.holder && entry.holder->openKey() == openKey) model = entry.holder;
    for (const ModelRef& m : entry.displaced) {
      if (m->openKey() == openKey) model = m;
    }
    if (!model) return nullptr;
    using State = OpenedModel::State;
    if (model->mState == State::Abandoned) {
      model->moveTo(State::Closed);
    } else if (!model->moveTo(result == 0 ? State::Open : State::OpenFailed)) {
      return nullptr;
    }
    --entry.queuedOpens;
    settleLocked(entry, &toClose);
    eraseIfEmptyLocked(id);
    mChanged.notifyAll();
  }
  closeModelKernels(id, toClose);
  return model;
}

void ModelTable::dropLocked(ModelRef model) {
  if (model->inFlight() == 0 || model->mLeaving) return;
  model->mLeaving = true;
  mLeaving.push_back(std::move(model));
}

TULO_EXECUTE_PATH Request* ModelTable::startRequest(uint32_t modelId, uint64_t requestId,
                                                    uint32_t subTaskId, UdCallback hostCallback,
                                                    bool reserveId, bool* idTaken) {
  MutexLock lock(gModelTableMutex);
  auto it = mEntries.find(modelId);
  if (it == mEntries.end() || it->second.closing || !it->second.holder) return nullptr;
  OpenedModel* model = it->second.holder.get();
  Request* request = model->requests().acquire();  // counted in flight from here on
  request->begin(model, requestId, subTaskId, hostCallback);
  // The id is taken from here on: a second request with the same id would
  // share the first one's entries and parked kernels.
  *idTaken = reserveId && !mRequests.insert(requestId, request);
  return request;
}

TULO_EXECUTE_PATH Request* ModelTable::takeFiled(uint64_t requestId) {
  MutexLock lock(gModelTableMutex);
  return mRequests.takeIf(requestId, [](const Request& r) { return r.filed(); });
}

void ModelTable::dropReservation(uint64_t requestId) {
  MutexLock lock(gModelTableMutex);
  mRequests.take(requestId);
}

TULO_EXECUTE_PATH ClosePlan ModelTable::finishRequest(Request* request) {
  ClosePlan plan;
  ModelRef gone;  // a model that left the table, released after the lock
  MutexLock lock(gModelTableMutex);
  OpenedModel* model = request->model();
  model->requests().release(request);
  if (model->inFlight() > 0) return plan;
  if (model->mCountWaiters > 0) mChanged.notifyAll();
  if (model->mCloseDeferred) {
    model->mCloseDeferred = false;
    plan.model = model->shared_from_this();
    plan.callDsp = model->mayHoldDsp();
  }
  if (model->mLeaving) {
    model->mLeaving = false;
    auto leaving = std::find_if(mLeaving.begin(), mLeaving.end(),
                                [model](const ModelRef& m) { return m.get() == model; });
    gone = std::move(*leaving);
    mLeaving.erase(leaving);
  }
  return plan;
}

std::vector<Request*> ModelTable::takeRequests() {
  std::vector<Request*> requests;
  MutexLock lock(gModelTableMutex);
  mRequests.drain([&](uint64_t, Request* r) { requests.push_back(r); });
  return requests;
}

ClosePlan ModelTable::beginClose(uint32_t id, bool nested) {
  ClosePlan plan;
  MutexLock lock(gModelTableMutex);
  IdEntry& entry = mEntries[id];
  if (entry.closing) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, "CloseModel", __LINE__, "(-) model %u is already being closed\n",
                id);
    plan.code = 14;
    return plan;
  }
  // From here on the id takes no new requests, and opens of it wait.
  entry.closing = true;
  // The opens of the id already queued end first, so the close sees what the
  // DSP holds. (The map keeps the entry: it is closing.)
  while (!nested && entry.queuedOpens > 0) mChanged.wait(gModelTableMutex);
  plan.model = entry.holder;
  if (!plan.model) return plan;
  if (nested && plan.model->inFlight() > 0) {
    // The model's requests may be queued behind this very completion.
    plan.model->mCloseDeferred = true;
    plan.deferred = true;
    return plan;
  }
  // Every request already accepted is reported first; the wait gives the
  // lock up to the completion path.
  ++plan.model->mCountWaiters;
  while (plan.model->inFlight() > 0) mChanged.wait(gModelTableMutex);
  --plan.model->mCountWaiters;
  plan.callDsp = plan.model->mayHoldDsp();
  return plan;
}

int ModelTable::finishClose(uint32_t id, const ModelRef& model, unsigned dspResult) {
  int code = static_cast<int>(dspResult);
  std::vector<int> kernels;
  {
    MutexLock lock(gModelTableMutex);
    IdEntry& entry = mEntries[id];
    if (dspResult == 0 && !model) {
      code = 14;
    } else if (dspResult == 0) {
      // A model closed before its open ended stays known until its open
      // completion comes, which still reaches the host.
      const bool opening = model->mState == OpenedModel::State::Opening;
      model->moveTo(opening ? OpenedModel::State::Abandoned : OpenedModel::State::Closed);
      if (!opening) dropLocked(model);  // kept while requests of it are in flight
      if (entry.holder == model) {
        entry.holder.reset();
      } else {
        entry.displaced.erase(std::remove(entry.displaced.begin(), entry.displaced.end(), model),
                              entry.displaced.end());
      }
      if (opening) entry.displaced.push_back(model);
      kernels.swap(model->kernelOps);
    }
  }
  // The id stays closing until its kernels are closed too, so an open of the
  // id that waited for this close finds them gone.
  closeModelKernels(id, kernels);
  MutexLock lock(gModelTableMutex);
  mEntries[id].closing = false;
  eraseIfEmptyLocked(id);
  mChanged.notifyAll();
  return code;
}

std::vector<uint32_t> ModelTable::takeAll() {
  std::vector<uint32_t> loaded;
  std::map<uint32_t, IdEntry> taken;
  {
    MutexLock lock(gModelTableMutex);
    taken.swap(mEntries);
    for (auto& e : taken) {
      std::vector<ModelRef> models = e.second.displaced;
      if (e.second.holder) models.push_back(e.second.holder);
      for (const ModelRef& m : models) {
        if (m->mState == OpenedModel::State::Open) loaded.push_back(m->id());
        if (m->mState != OpenedModel::State::Closed) m->moveTo(OpenedModel::State::Closed);
        m->kernelOps.clear();
        dropLocked(m);
      }
    }
    mChanged.notifyAll();
  }
  // The models go here, outside the lock, unless a reference is still held.
  return loaded;
}

}  // namespace ud
}  // namespace tulo
