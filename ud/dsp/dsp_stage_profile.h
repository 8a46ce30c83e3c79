// The driver's own stages of a request, opens and closes as profile scopes of
// the model's watcher. They are recorded when bit 4 (value 16) of the profile
// output flags ("vendor.qvr.profile.out") is set, the profiler is active and
// the model has a watcher; otherwise each stage costs one relaxed load and a
// branch (the request record's stageStamp, or the profile level).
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
// Building with TULO_NO_STAGE_PROFILE compiles every stage out (the benchmark
// of its cost compares against such a build).
#pragma once

#include <stdint.h>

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

// A span of a custom operation: `prefix` and the operation's name.
void operationSpan(const char* prefix, const char* operation, uint32_t modelId, uint64_t start);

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

// An ordinary scope from construction to end() (or destruction), when `on`.
class Scope {
 public:
  Scope(bool on, const char* label, uint32_t modelId) : mLabel(label), mModelId(modelId), mOn(on) {
    if (mOn) profileFrom(mLabel, mModelId);
  }
  ~Scope() { end(); }
  void end() {
    if (mOn) profileUntil(mLabel, mModelId);
    mOn = false;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const char* mLabel;
  uint32_t mModelId;
  bool mOn;
};

// The request whose completion this thread is running, when its stages are
// profiled (stamp non-zero): the completion path reads it to time the
// after-DSP operations and the host's function.
struct Completion {
  uint64_t stamp = 0;
  uint32_t modelId = 0;
};
extern thread_local Completion tlsCompletion;

// Marks this thread as running the completion of `record` for its scope.
template <typename Record>
class CompletionMark {
 public:
  explicit CompletionMark(const Record* record) : mSet(record->stageStamp != 0) {
    if (mSet) tlsCompletion = Completion{record->stageStamp, record->modelInfo->id};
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
