/*
 * Turns the start stamps kept by the inline scopes into profiler spans and counter samples that
 * carry the request's ids. The header's level check runs first and reaches profiledSlow only at
 * level 1 or 2. The span and counter functions test nothing themselves, so callers invoke them
 * only for stages being recorded.
 */
#include "ud/dsp/dsp_stage_profile.h"

#include <stdio.h>

namespace tulo {
namespace ud {
namespace dsp {
namespace stages {

thread_local Completion tlsCompletion TULO_FAST_TLS;

#ifndef TULO_NO_STAGE_PROFILE
uint8_t* const gProfileLevel = profileLevelIs();

namespace {
uint8_t* const gProfileOutput = profileOutputIs();
}  // namespace

bool profiledSlow(uint32_t modelId) {
  // A thread that already records the model's stages has its own channel to
  // the watcher, which answers profileWatching without the registry's lock.
  const uint8_t out = __atomic_load_n(gProfileOutput, __ATOMIC_RELAXED);
  // Flags of 15 lack bit 16, so the watcher lookup is skipped.
  return (out & kStageOutputBit) != 0 && profileWatching(modelId) != 0;
}
#endif

namespace {

ProfileRequest requestOf(const RequestIds& ids, int32_t flow) {
  return ProfileRequest{ids.requestId, ids.subTaskId, flow};
}

}  // namespace

void operationSpan(const char* prefix, const char* operation, const RequestIds& ids,
                   uint64_t start) {
  char label[128];
  // Longer names are cut to 127 characters; a null operation leaves the bare prefix.
  snprintf(label, sizeof(label), "%s%s", prefix, operation != nullptr ? operation : "");
  const ProfileRequest request = requestOf(ids, PROFILE_FLOW_NONE);
  profileRequestSpan(label, ids.modelId, start, 0, &request);
}

void queueWaitEnds(const char* label, const char* depth, const RequestIds& ids, uint64_t start,
                   uint64_t taken, size_t left) {
  const ProfileRequest request = requestOf(ids, PROFILE_FLOW_STEP | PROFILE_STAGE_WAIT);
  // Ends at `taken`, not now, so time spent after leaving the queue isn't counted as waiting.
  profileRequestSpan(label, ids.modelId, start, taken, &request);
  queueDepth(depth, ids.modelId, taken, left);
}

void queueDepth(const char* depth, uint32_t modelId, uint64_t stamp, size_t length) {
  profileCounter(depth, modelId, stamp, static_cast<int64_t>(length));
}

void RequestSpanScope::finish() {
  const ProfileRequest request = requestOf(mIds, mFlow);
  profileRequestSpan(mLabel, mIds.modelId, mStart, 0, &request);
}

uint64_t RequestScope::end(int32_t flow) {
  // Cleared so the destructor doesn't end the scope again after handOff.
  mOn = false;
  const ProfileRequest request = requestOf(mIds, flow);
  return profileRequestUntil(mLabel, mIds.modelId, mStart, &request);
}

}  // namespace stages
}  // namespace dsp
}  // namespace ud
}  // namespace tulo
