// The driver's own stages of a request, opens and closes as profile scopes of
// the model's watcher. They are recorded when bit 4 (value 16) of the profile
// output flags ("vendor.qvr.profile.out") is set, the profiler is active and
// the model has a watcher; otherwise each stage costs one relaxed load and a
// branch (the request record's stageStamp, or the profile level).
// Bench: driver_bench vs driver_bench_nostages, BM_BlockingOverDirect; no measurable cost.
//
// Labels, in the order a request passes them (a request reads as one row of
// blocks per thread in the timeline):
//
//   ud.execute            host thread   ExecuteTask's own work, from its entry
//                                       to the hand-off to the pipeline
//   ud.pre:<operation>    host thread   a custom operation before the DSP graph
//                                       (inside ud.execute)
//   ud.queue.execute      "tulo_DETR"   the wait in the execute queue (queued)
//   ud.dsp                "tulo_DETR"   the DSP execution (the host thread when
//                                       blocking)
//   ud.queue.done         "tulo_DDTR"   the wait in the done queue (queued)
//   ud.post:<operation>   "tulo_DDTR"   a custom operation after the DSP graph
//   ud.host_callback      "tulo_DDTR"   the host's completion function
//
//   ud.open               host thread   OpenModel
//   ud.dsp.open           "tulo_DOTR"   the DSP open, up to the open completion
//   ud.close              host thread   CloseModel
//
// ud.execute is an ordinary scope, so it nests inside the host's own scope
// around its call; every other stage is a span (profileSpan), which the watcher
// takes as one unit when it ends, so a stage that starts on one thread and
// ends on another never leaves a scope open.
//
// Recorded, a stage costs its clock reads and a few stores into the thread's
// own event channel: no lock, no allocation, and no wake-up of the watcher's
// worker, which drains the channels on a relaxed schedule of its own.
// Bench: driver_bench BM_*StagesProfiledOverClear; what recording the stages costs a request.
//
// In the timeline every stage of a request carries the request's ids (request,
// sub-task and model id), and the request's flow ties its stages on the host
// thread, "tulo_DETR" and "tulo_DDTR" together: it begins at ud.execute,
// passes through ud.queue.execute, ud.dsp and ud.queue.done, and ends at
// ud.host_callback. The two waits are marked as waits (PROFILE_STAGE_WAIT):
// the waits of several requests in one queue overlap without nesting, so the
// timeline draws them on rows of the queue's own rather than on the thread
// that took the request off. The execute and done queues' lengths are
// counters of the timeline (kExecuteQueueDepth, kDoneQueueDepth), sampled
// under the queue's mutex at every change a profiled request makes: the
// request's hand-off to a queue and its taking off.
//
// Building with TULO_NO_STAGE_PROFILE compiles every stage out (the benchmark
// of its cost compares against such a build).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/fast_tls.h"
#include "profiler/profile_c_api.h"

namespace tulo {
namespace ud {
namespace dsp {
namespace stages {

constexpr uint8_t kStageOutputBit = 16;

constexpr char kExecute[] = "ud.execute";
constexpr char kPre[] = "ud.pre:";
constexpr char kQueueExecute[] = "ud.queue.execute";
constexpr char kDsp[] = "ud.dsp";
constexpr char kQueueDone[] = "ud.queue.done";
constexpr char kPost[] = "ud.post:";
constexpr char kHostCallback[] = "ud.host_callback";
constexpr char kOpen[] = "ud.open";
constexpr char kDspOpen[] = "ud.dsp.open";
constexpr char kClose[] = "ud.close";

// Counters of the timeline.
constexpr char kExecuteQueueDepth[] = "ud.queue.execute.depth";
constexpr char kDoneQueueDepth[] = "ud.queue.done.depth";

#ifdef TULO_NO_STAGE_PROFILE
inline bool profiled(uint32_t) { return false; }
#else
// The profile level's address, taken once at load.
extern uint8_t* const gProfileLevel;

bool profiledSlow(uint32_t modelId);

// Whether the stages of `modelId` are recorded now.
inline bool profiled(uint32_t modelId) {
  const uint8_t level = __atomic_load_n(gProfileLevel, __ATOMIC_RELAXED);
  if (__builtin_expect(level != 1 && level != 2, 1)) return false;
  return profiledSlow(modelId);
}
#endif

// The request a stage works for, as the timeline shows it.
struct RequestIds {
  uint32_t modelId = 0;
  uint64_t requestId = 0;
  uint32_t subTaskId = 0;
};

template <typename Record>
RequestIds idsOf(const Record* record) {
  return RequestIds{record->modelInfo->id, record->reqId, record->subTaskId};
}

// A span of a custom operation of request `ids`: `prefix` and the operation's
// name.
void operationSpan(const char* prefix, const char* operation, const RequestIds& ids,
                   uint64_t start);

// The end of a request's wait in a queue: the span `label` from `start` (the
// request's stageStamp, set as it joined the queue) to `taken` (stamped under
// the queue's mutex as it was taken off), a step of the request's flow, and
// the queue's length `left` after it as a sample of the counter `depth`.
void queueWaitEnds(const char* label, const char* depth, const RequestIds& ids, uint64_t start,
                   uint64_t taken, size_t left);

// A sample of the counter `depth`: a queue's length `length` from `stamp` on,
// in the timeline of `modelId`.
void queueDepth(const char* depth, uint32_t modelId, uint64_t stamp, size_t length);

// A span from construction to destruction, when `on`.
class SpanScope {
 public:
  SpanScope(bool on, const char* label, uint32_t modelId)
      : mLabel(label), mModelId(modelId), mStart(on ? profileStamp() : 0) {}
  ~SpanScope() {
    if (mStart != 0) profileSpan(mLabel, mModelId, mStart);
  }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const char* mLabel;
  uint32_t mModelId;
  uint64_t mStart;
};

// A span of request `ids` from construction to destruction, when `on`, with
// its place on the request's flow (PROFILE_FLOW_*).
class RequestSpanScope {
 public:
  RequestSpanScope(bool on, const char* label, const RequestIds& ids, int32_t flow)
      : mLabel(label), mIds(ids), mFlow(flow), mStart(on ? profileStamp() : 0) {}
  // The same from `start`, a profileStamp taken a moment before (0: off).
  RequestSpanScope(uint64_t start, const char* label, const RequestIds& ids, int32_t flow)
      : mLabel(label), mIds(ids), mFlow(flow), mStart(start) {}
  // Inline, so that a request whose stages are not recorded does not call
  // out of its own code for it.
  ~RequestSpanScope() {
    if (mStart != 0) finish();
  }
  RequestSpanScope(const RequestSpanScope&) = delete;
  RequestSpanScope& operator=(const RequestSpanScope&) = delete;

 private:
  void finish();

  const char* mLabel;
  RequestIds mIds;
  int32_t mFlow;
  uint64_t mStart;
};

// An ordinary scope of request `ids` from construction to handOff() (or
// destruction), when `on`. handOff ends it where the request's flow begins
// and the request goes on to the pipeline; a scope that ends otherwise (the
// request was refused) carries the ids, off the flow.
class RequestScope {
 public:
  RequestScope(bool on, const char* label, const RequestIds& ids)
      : mLabel(label), mIds(ids), mOn(on) {
    if (!mOn) return;
    mStart = profileRequestFrom(mLabel, mIds.modelId);
  }
  ~RequestScope() {
    if (mOn) end(PROFILE_FLOW_NONE);
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  const RequestIds& ids() const { return mIds; }

  // Ends the scope as the start of the request's flow and stamps `record`
  // with the scope's end: its wait for the pipeline starts there.
  template <typename Record>
  void handOff(Record* record) {
    if (!mOn) return;
    const uint64_t stamp = end(PROFILE_FLOW_BEGIN);
    // 0 when the profiler went inactive meanwhile; the record's stamp still
    // marks its stages as recorded, and is never 0.
    record->stageStamp = stamp != 0 ? stamp : profileStamp();
  }

 private:
  // Ends a scope that is on; the stamp of its end, 0 if the profiler went
  // inactive meanwhile.
  uint64_t end(int32_t flow);

  const char* mLabel;
  RequestIds mIds;
  bool mOn;
  uint64_t mStart = 0;  // the entry's stamp: times the scope in the timeline to the nanosecond
};

// The request whose completion this thread is running, when its stages are
// profiled (stamp non-zero): the completion path reads it to time the
// after-DSP operations and the host's function.
struct Completion {
  uint64_t stamp = 0;
  uint32_t modelId = 0;
  uint64_t requestId = 0;
  uint32_t subTaskId = 0;
  RequestIds ids() const { return RequestIds{modelId, requestId, subTaskId}; }
};
extern thread_local Completion tlsCompletion TULO_FAST_TLS;

// Marks this thread as running the completion of `record` for its scope.
template <typename Record>
class CompletionMark {
 public:
  explicit CompletionMark(const Record* record) : mSet(record->stageStamp != 0) {
    if (mSet) {
      tlsCompletion =
          Completion{record->stageStamp, record->modelInfo->id, record->reqId, record->subTaskId};
    }
  }
  ~CompletionMark() {
    if (mSet) tlsCompletion = Completion{};
  }
  CompletionMark(const CompletionMark&) = delete;
  CompletionMark& operator=(const CompletionMark&) = delete;

 private:
  const bool mSet;
};

}  // namespace stages
}  // namespace dsp
}  // namespace ud
}  // namespace tulo
