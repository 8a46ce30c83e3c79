#define TULO_LOG_MODULE "UD::DSP"

#include "ud/dsp/dsp_pipeline.h"

#include <atomic>
#include <deque>

#include "common/thread_annotations.h"
#include "common/tulo_log.h"
#include "interfaces/tulo_osal.h"
#include "ud/dsp/dsp_adaptor.h"
#include "ud/dsp/dsp_execute_path.h"
#include "ud/dsp/dsp_stage_profile.h"

using tulo::ud::dsp::dsp_callback_t;
using tulo::ud::dsp::dsp_model_info_t;
using tulo::ud::dsp::dsp_req_info_t;
using tulo::ud::dsp::DspAdaptor;
namespace stages = tulo::ud::dsp::stages;

namespace {

// An OS mutex of the pipeline, with the attributes that let the compiler
// check that each queue is touched only under its own stage's mutex.
class TULO_CAPABILITY("mutex") StageMutex {
 public:
  void init() { os_mutex_init(&mMutex, 0); }
  void lock() TULO_ACQUIRE() { os_mutex_lock(&mMutex); }
  void unlock() TULO_RELEASE() { os_mutex_unlock(&mMutex); }
  // Waits on `cond`, giving the mutex up meanwhile; os_cond_wait's result.
  int wait(os_cond_t* cond) TULO_REQUIRES(this) { return os_cond_wait(cond, &mMutex); }

 private:
  os_mutex_t mMutex;
};

// Process-wide pipeline state. The flags are read by the workers without a
// lock, so they are atomics; each queue is touched only under its stage's
// mutex.
std::atomic<DspAdaptor*> adaptor{nullptr};
std::atomic<bool> devInitialized{false};
std::atomic<bool> threadsRunning{false};

StageMutex open_model_mutex, execute_req_mutex, done_req_mutex;
std::deque<dsp_model_info_t*> open_model_queue TULO_GUARDED_BY(open_model_mutex);
std::deque<dsp_req_info_t*> execute_req_queue TULO_GUARDED_BY(execute_req_mutex);
std::deque<dsp_req_info_t*> done_req_queue TULO_GUARDED_BY(done_req_mutex);

os_cond_t open_model_cond, execute_req_cond, done_req_cond;
os_thread_t open_model_thread_id, execute_req_thread_id, done_req_thread_id;

// One worker stage: its lock, wake-up, thread and routine.
struct Stage {
  StageMutex* mutex;
  os_cond_t* cond;
  os_thread_t* threadId;
  os_thread_routine_t routine;
  const char* threadName;
};

const Stage kStages[] = {
    {&open_model_mutex, &open_model_cond, &open_model_thread_id, open_thread_routine, "tulo_DOTR"},
    {&execute_req_mutex, &execute_req_cond, &execute_req_thread_id, execute_thread_routine,
     "tulo_DETR"},
    {&done_req_mutex, &done_req_cond, &done_req_thread_id, done_thread_routine, "tulo_DDTR"},
};

// Wakes a stage's worker and waits for it to end. The signal is given under
// the stage's mutex: a worker is then either before its empty-queue check
// (and sees the cleared flag) or inside its wait (and gets the signal), so
// the wake-up cannot be lost.
void stopStage(const Stage& s, const char* caller, const char* waitingMsg) {
  s.mutex->lock();
  os_cond_signal(s.cond);
  s.mutex->unlock();
  if (waitingMsg != nullptr) {
    TULO_LOG_FN(ANDROID_LOG_INFO, caller, __LINE__, "%s", waitingMsg);
  }
  os_thread_wait(*s.threadId);
  os_cond_destroy(s.cond);
  *s.threadId = 0;
}

template <typename Record>
void clearQueue(StageMutex& mutex, std::deque<Record*>* queue) TULO_EXCLUDES(mutex) {
  mutex.lock();
  queue->clear();
  mutex.unlock();
}

// A queue as an entry was taken off it: the length it was left with, and,
// for a request whose stages are profiled, when (stamped under the queue's
// mutex, so that the lengths of the queue's counter come in the order the
// queue changed); 0 otherwise.
struct Taken {
  size_t left;
  uint64_t stamp;
};

uint64_t stampIfProfiled(const dsp_req_info_t* record) {
  return record != nullptr && record->stageStamp != 0 ? profileStamp() : 0;
}
uint64_t stampIfProfiled(const dsp_model_info_t*) { return 0; }

// The worker loop the three stages share: one entry per pass, taken under
// the stage's mutex and handled without any pipeline lock held.
template <typename Record, typename Task>
unsigned workerLoop(const char* fn, int prio, const Stage& s, std::deque<Record*>* queue,
                    const char* sleepMsg, const char* runMsg, Task task) {
  TULO_LOG_FN(ANDROID_LOG_INFO, fn, __LINE__, "Started\n");
  // liblog is asked once per pass (a sleep and its wake-up, or an entry and its completion),
  // and once only when an entry follows a wake-up. Unmeasured alone (tulo::log::DebugSnapshot).
  tulo::log::DebugSnapshot logs;
  bool asked = true;
  while (threadsRunning.load(std::memory_order_acquire)) {
    if (!asked) logs.refresh();
    asked = false;
    s.mutex->lock();
    if (queue->empty()) {
      // The flag is looked at again under the mutex: a shutdown that cleared
      // it signals under this mutex, so waiting now could only miss it.
      if (!threadsRunning.load(std::memory_order_acquire)) {
        s.mutex->unlock();
        break;
      }
      TULO_LOG_FN(prio, fn, __LINE__, "%s", sleepMsg);
      int w = s.mutex->wait(s.cond);
      s.mutex->unlock();
      logs.refresh();  // the level may have changed while the worker slept
      asked = true;
      if (w == 0) {
        TULO_LOG_FN(prio, fn, __LINE__, "SIGNAL Wakeup -> thread\n");
      } else if (w == OS_COND_TIMEOUT) {
        TULO_LOG_FN(prio, fn, __LINE__, "TIMEOUT Wakeup -> thread\n");
      } else {
        TULO_LOG_FN(ANDROID_LOG_ERROR, fn, __LINE__, "FAIL Wakeup -> thread\n");
      }
      continue;
    }
    TULO_LOG_FN(prio, fn, __LINE__, "%s", runMsg);
    Record* record = queue->front();
    queue->pop_front();
    const Taken taken{queue->size(), stampIfProfiled(record)};
    s.mutex->unlock();
    task(record, taken);
  }
  TULO_LOG_FN(ANDROID_LOG_INFO, fn, __LINE__, "Ended successfully\n");
  return 0;
}

}  // namespace

unsigned init_dsp() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (devInitialized.load()) {
    TULO_LOGI_AT(__LINE__, "DSP device already initialized\n");
    return 0;
  }
  DspAdaptor* a = DspAdaptor::getInstanceAdaptor();
  if (a == nullptr) {
    TULO_LOGE_AT(__LINE__, "Fail to get adaptor.\n");
    return 6;
  }
  adaptor.store(a);
  if (a->dspInit() != 0) {
    TULO_LOGE_AT(__LINE__, "Fail to init DSP adaptor.\n");
    return 1;
  }
  threadsRunning.store(true, std::memory_order_release);
  size_t started = 0;
  for (const Stage& s : kStages) {
    *s.threadId = 0;
    s.mutex->init();
    os_cond_init(s.cond, 0);
    if (os_thread_create(s.routine, nullptr, 0, 0, s.threadName, s.threadId) != 0) {
      // Stop the workers already started, so that the pipeline is wholly
      // down and a later init_dsp starts it afresh.
      os_cond_destroy(s.cond);
      threadsRunning.store(false, std::memory_order_release);
      for (size_t i = 0; i < started; ++i) stopStage(kStages[i], __func__, nullptr);
      return 6;
    }
    ++started;
  }
  devInitialized.store(true);
  TULO_LOGI_AT(__LINE__, "DSP device initialization completed\n");
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned open_model(dsp_model_info_t* record, dsp_callback_t callback,
                    const TuloModelOptions* /*options*/) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (!devInitialized.load()) {
    TULO_LOGE_AT(__LINE__, "UD Status : %d\n", 0);
    return 6;
  }
  TULO_LOGI_AT(__LINE__, "UD Status : DEVICE_INITIALIZED\n");
  open_model_mutex.lock();
  record->callback = callback;
  open_model_queue.push_back(record);
  os_cond_signal(&open_model_cond);
  open_model_mutex.unlock();
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

TULO_EXECUTE_PATH unsigned execute_req(dsp_req_info_t* record, dsp_callback_t callback,
                                       const __TuloRequestOptions* options) {
  TULO_LOGD_AT(__LINE__, "(+)\n");
  if (!devInitialized.load()) {
    TULO_LOGE_AT(__LINE__, "UD Status : %d\n", 0);
    return 6;
  }
  TULO_LOGD_AT(__LINE__, "UD Status : DEVICE_INITIALIZED\n");
  if (options != nullptr && options->requestMode == 1) {
    unsigned result;
    if (!threadsRunning.load()) {
      result = 6;
    } else if (record == nullptr) {
      result = 2;
    } else {
      int r;
      {
        // The request was stamped as ExecuteTask handed it over, a few
        // checks ago: the DSP stage starts there.
        const bool profiled = record->stageStamp != 0;
        stages::RequestSpanScope dsp(record->stageStamp, stages::kDsp,
                                     profiled ? stages::idsOf(record) : stages::RequestIds{},
                                     PROFILE_FLOW_STEP);
        r = adaptor.load()->dspExecuteReq(record);
      }
      if (r != 0) {
        TULO_LOGE_AT(__LINE__, "Fail to execute req on DSP adaptor.\n");
        result = static_cast<unsigned>(r);
      } else {
        record->ret = 0;
        stages::CompletionMark<dsp_req_info_t> mark(record);
        callback(&record->reqId, static_cast<int>(record->subTaskId), 0);
        result = 0;
      }
    }
    TULO_LOGD_AT(__LINE__, "(-)\n");
    return result;
  }
  execute_req_mutex.lock();
  record->callback = callback;
  execute_req_queue.push_back(record);
  // Sampled before the unlock: from then on the request may complete, and
  // its model's profile finish, before this thread goes on.
  if (record->stageStamp != 0) {
    stages::queueDepth(stages::kExecuteQueueDepth, record->modelInfo->id, profileStamp(),
                       execute_req_queue.size());
  }
  execute_req_mutex.unlock();
  // Signalled with the mutex free, so that the worker, woken, does not go straight back to
  // sleep on it. No wake-up is lost: the worker looks at the queue under the mutex before it
  // waits. Unmeasured alone (path: driver_bench BM_QueuedOverOsalTwoHop); kept: costs nothing.
  os_cond_signal(&execute_req_cond);
  TULO_LOGD_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned delete_req(dsp_req_info_t* /*record*/) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned close_model(uint32_t modelId) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (!devInitialized.load()) {
    TULO_LOGE_AT(__LINE__, "DSP not initialized\n");
    return 1;
  }
  if (adaptor.load()->dspCloseModel(modelId, 0) != 0) {
    TULO_LOGE_AT(__LINE__, "Fail to close model on DSP adaptor.\n");
    return 1;
  }
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned dsp_shutdown() {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (!devInitialized.load()) {
    // Never started, or already stopped: no adaptor to stop, no worker to
    // join.
    return 0;
  }
  if (adaptor.load()->dspDeinit() != 0) {
    TULO_LOGE_AT(__LINE__, "Fail to Deinit DSP adaptor.\n");
    return 1;
  }
  threadsRunning.store(false, std::memory_order_release);
  stopStage(kStages[0], __func__, "waiting.... open_model_thread exit\n");
  stopStage(kStages[1], __func__, "waiting.... execute_req_thread exit\n");
  stopStage(kStages[2], __func__, nullptr);
  // The workers have ended. What is still queued stays with its owner and
  // gets no completion.
  clearQueue(open_model_mutex, &open_model_queue);
  clearQueue(execute_req_mutex, &execute_req_queue);
  clearQueue(done_req_mutex, &done_req_queue);
  devInitialized.store(false);
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned get_state(_dev_state* state) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  if (state != nullptr) state->state = devInitialized.load() ? 1 : 0;
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

unsigned request_done(uint32_t /*value*/) {
  TULO_LOGI_AT(__LINE__, "(+)\n");
  TULO_LOGI_AT(__LINE__, "(-)\n");
  return 0;
}

namespace {
// The boost switches forward to the adaptor once a pipeline start has
// obtained it.
template <typename Call>
unsigned withAdaptor(const char* fn, Call call) {
  DspAdaptor* a = adaptor.load();
  if (a == nullptr) {
    TULO_LOG_FN(ANDROID_LOG_ERROR, fn, __LINE__, "DspAdaptor not initialized.\n");
    return 1;
  }
  return static_cast<unsigned>(call(a));
}
}  // namespace

unsigned set_boost_mode() {
  return withAdaptor(__func__, [](DspAdaptor* a) { return a->dspSetBoostMode(); });
}
unsigned reset_boost_mode() {
  return withAdaptor(__func__, [](DspAdaptor* a) { return a->dspResetBoostMode(); });
}
unsigned apply_dynamic_boost_on(uint32_t modelId) {
  return withAdaptor(__func__,
                     [modelId](DspAdaptor* a) { return a->dspSetDynamicBoostMode(modelId); });
}
unsigned apply_dynamic_boost_off(uint32_t modelId) {
  return withAdaptor(__func__,
                     [modelId](DspAdaptor* a) { return a->dspResetDynamicBoostMode(modelId); });
}

unsigned open_thread_routine(void* /*arg*/) {
  return workerLoop(
      __func__, ANDROID_LOG_INFO, kStages[0], &open_model_queue, "Open Thread -> sleep\n",
      "RUN OPEN TASK =>\n", [](dsp_model_info_t* record, const Taken&) {
        int r;
        {
          stages::SpanScope open(record != nullptr && stages::profiled(record->id),
                                 stages::kDspOpen, record != nullptr ? record->id : 0);
          r = adaptor.load()->dspOpenModel(record);
        }
        if (r != 0) {
          TULO_LOG_FN(ANDROID_LOG_ERROR, "open_thread_routine", __LINE__,
                      "Fail to open model on DSP adaptor.\n");
        }
        // The completion may release the record: it is not
        // touched afterwards.
        if (record != nullptr) record->callback(&record->id, r, 0);
        TULO_LOG_FN(ANDROID_LOG_INFO, "open_thread_routine", __LINE__, "COMPLETE OPEN TASK.\n");
      });
}

unsigned execute_thread_routine(void* /*arg*/) {
  return workerLoop(
      __func__, ANDROID_LOG_DEBUG, kStages[1], &execute_req_queue, "Execute Thread -> sleep\n",
      "RUN EXECUTE TASK =>\n", [](dsp_req_info_t* record, const Taken& taken) {
        if (record == nullptr) {
          TULO_LOG_FN(ANDROID_LOG_INFO, "execute_thread_routine", __LINE__,
                      "dsp_req_info_t info is broken.\n");
          return;
        }
        const bool profiled = record->stageStamp != 0;
        const stages::RequestIds ids = profiled ? stages::idsOf(record) : stages::RequestIds{};
        if (profiled) {
          stages::queueWaitEnds(stages::kQueueExecute, stages::kExecuteQueueDepth, ids,
                                record->stageStamp, taken.stamp, taken.left);
        }
        int r;
        {
          stages::RequestSpanScope dsp(profiled, stages::kDsp, ids, PROFILE_FLOW_STEP);
          r = adaptor.load()->dspExecuteReq(record);
        }
        if (r != 0) {
          TULO_LOG_FN(ANDROID_LOG_ERROR, "execute_thread_routine", __LINE__,
                      "Fail to execute req on DSP adaptor.\n");
        }
        done_req_mutex.lock();
        record->ret = r;
        done_req_queue.push_back(record);
        // The wait in the done queue starts here. Sampled before
        // the unlock, as in execute_req.
        if (profiled) {
          record->stageStamp = profileStamp();
          stages::queueDepth(stages::kDoneQueueDepth, ids.modelId, record->stageStamp,
                             done_req_queue.size());
        }
        done_req_mutex.unlock();
        os_cond_signal(&done_req_cond);  // with the mutex free, as in execute_req
      });
}

unsigned done_thread_routine(void* /*arg*/) {
  return workerLoop(
      __func__, ANDROID_LOG_DEBUG, kStages[2], &done_req_queue, "Done Thread -> sleep\n",
      "RUN DONE TASK =>\n", [](dsp_req_info_t* record, const Taken& taken) {
        if (record != nullptr) {
          if (record->stageStamp != 0) {
            stages::queueWaitEnds(stages::kQueueDone, stages::kDoneQueueDepth,
                                  stages::idsOf(record), record->stageStamp, taken.stamp,
                                  taken.left);
          }
          // The completion may release the record.
          stages::CompletionMark<dsp_req_info_t> mark(record);
          record->callback(&record->reqId, static_cast<int>(record->subTaskId), record->ret);
        }
      });
}
