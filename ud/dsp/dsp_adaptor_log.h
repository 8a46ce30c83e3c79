// Logging helpers shared by the adaptor's sources.
#pragma once

#include <android/log.h>

#include "common/tulo_log.h"

namespace tulo {
namespace ud {
namespace dsp {

// The per-request dumps write about a dozen DEBUG lines per slot; they are
// formatted only when a DEBUG line would be written at all. Within a
// request of the driver the answer its request took from liblog holds.
inline bool dspDebugLoggable() {
  const int8_t known = tulo::log::tDebugLines;
  if (known >= 0) return known != 0;
  return __android_log_is_loggable(ANDROID_LOG_DEBUG, TULO_LOG_TAG, ANDROID_LOG_VERBOSE) != 0;
}

}  // namespace dsp
}  // namespace ud
}  // namespace tulo
