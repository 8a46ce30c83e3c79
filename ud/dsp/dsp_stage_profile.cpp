#include "ud/dsp/dsp_stage_profile.h"

#include <stdio.h>

namespace tulo {
namespace ud {
namespace dsp {
namespace stages {

thread_local Completion tlsCompletion;

#ifndef TULO_NO_STAGE_PROFILE
uint8_t* const gProfileLevel = profileLevelIs();

bool profiledSlow(uint32_t modelId) {
  const uint8_t out = __atomic_load_n(profileOutputIs(), __ATOMIC_RELAXED);
  return (out & kStageOutputBit) != 0 && profileWatching(modelId) != 0;
}
#endif

void operationSpan(const char* prefix, const char* operation, uint32_t modelId, uint64_t start) {
  char label[128];
  snprintf(label, sizeof(label), "%s%s", prefix, operation != nullptr ? operation : "");
  profileSpan(label, modelId, start);
}

}  // namespace stages
}  // namespace dsp
}  // namespace ud
}  // namespace tulo
