// One logging path for the whole system: a thin layer over __android_log_print.
//
// Driver, adaptor, kernel and capability lines look like
//   [Halvec][TULO][v1.6.23][<module>] <function>:<line>: <message>
// with tag "TULO"; profiler lines look like
//   <function>:<line>: <message>
// with tag "HALVEC_NN_PROFILER". The message format is pasted onto the prefix
// as a literal, so __android_log_print's printf attribute checks every call.
//
// A source file names its module once, before including this header:
//   #define TULO_LOG_MODULE "UD::DspAdaptor"
// Where a message has a fixed line number, the call gives it (TULO_LOG_AT);
// elsewhere the real source line is used (TULO_LOG).
#pragma once

#include <android/log.h>
#include <stdint.h>

#include "common/fast_tls.h"

#ifndef TULO_VERSION_TEXT
#error "TULO_VERSION_TEXT must come from the build (project version)"
#endif

#define TULO_LOG_TAG "TULO"
#define TULO_PROFILER_LOG_TAG "HALVEC_NN_PROFILER"
#define TULO_LOG_PREFIX(module) "[Halvec][TULO][v" TULO_VERSION_TEXT "][" module "] "

namespace tulo {
namespace log {

// Whether the calling thread writes DEBUG and VERBOSE lines: -1, ask liblog
// at every line (outside a DebugSnapshot); 0, they are off; 1, they are on.
// Reached without a call (see fast_tls.h).
inline thread_local int8_t tDebugLines TULO_FAST_TLS = -1;

// False when a line of `prio` is known to be dropped: then it is neither
// formatted nor handed to liblog.
inline bool mayWrite(int prio) { return prio > ANDROID_LOG_DEBUG || tDebugLines != 0; }

// Asks liblog once whether DEBUG lines of the tag are written, and lets
// every DEBUG and VERBOSE line of the calling thread follow that answer until
// the snapshot ends: the request paths write a score of DEBUG lines per
// request, each of which would otherwise cost a call into liblog to be
// dropped. A change of liblog's level takes effect at the next snapshot (the
// next request). Nests: the outer thread's answer comes back at the end.
// Unmeasured alone (path: adaptor_bench BM_ExecuteReqCopy/0/64); kept: one call, not a score.
class DebugSnapshot {
 public:
  DebugSnapshot() : previous(tDebugLines) { refresh(); }
  // Asks liblog again (after a wait, say).
  void refresh() {
    tDebugLines = static_cast<int8_t>(
        __android_log_is_loggable(ANDROID_LOG_DEBUG, TULO_LOG_TAG, ANDROID_LOG_VERBOSE) != 0);
  }
  ~DebugSnapshot() { tDebugLines = previous; }
  DebugSnapshot(const DebugSnapshot&) = delete;
  DebugSnapshot& operator=(const DebugSnapshot&) = delete;

 private:
  const int8_t previous;
};

}  // namespace log
}  // namespace tulo

// Fully explicit form: module, function name and line are all given.
#define TULO_LOG_RAW(prio, module, func, line, fmt, ...)                                        \
  (::tulo::log::mayWrite(prio)                                                                  \
       ? (void)__android_log_print((prio), TULO_LOG_TAG, TULO_LOG_PREFIX(module) "%s:%d: " fmt, \
                                   (func), (int)(line), ##__VA_ARGS__)                          \
       : (void)0)

// Module from TULO_LOG_MODULE, function name from the enclosing function.
#define TULO_LOG_AT(prio, line, fmt, ...) \
  TULO_LOG_RAW(prio, TULO_LOG_MODULE, __func__, line, fmt, ##__VA_ARGS__)
#define TULO_LOG(prio, fmt, ...) TULO_LOG_AT(prio, __LINE__, fmt, ##__VA_ARGS__)

// Function name given explicitly, for lines whose function name differs from
// the C++ function that writes them.
#define TULO_LOG_FN(prio, func, line, fmt, ...) \
  TULO_LOG_RAW(prio, TULO_LOG_MODULE, func, line, fmt, ##__VA_ARGS__)

#define TULO_LOGD_AT(line, fmt, ...) TULO_LOG_AT(ANDROID_LOG_DEBUG, line, fmt, ##__VA_ARGS__)
#define TULO_LOGI_AT(line, fmt, ...) TULO_LOG_AT(ANDROID_LOG_INFO, line, fmt, ##__VA_ARGS__)
#define TULO_LOGW_AT(line, fmt, ...) TULO_LOG_AT(ANDROID_LOG_WARN, line, fmt, ##__VA_ARGS__)
#define TULO_LOGE_AT(line, fmt, ...) TULO_LOG_AT(ANDROID_LOG_ERROR, line, fmt, ##__VA_ARGS__)

// Profiler form: tag "HALVEC_NN_PROFILER", "<function>:<line>: " prefix.
#define TULO_PROF_LOG_RAW(prio, func, line, fmt, ...)                                           \
  ((void)__android_log_print((prio), TULO_PROFILER_LOG_TAG, "%s:%d: " fmt, (func), (int)(line), \
                             ##__VA_ARGS__))
#define TULO_PROF_LOG_AT(prio, line, fmt, ...) \
  TULO_PROF_LOG_RAW(prio, __func__, line, fmt, ##__VA_ARGS__)
// Report rows and notices carry no prefix of their own.
#define TULO_PROF_LOG_PLAIN(prio, fmt, ...) \
  ((void)__android_log_print((prio), TULO_PROFILER_LOG_TAG, fmt, ##__VA_ARGS__))
