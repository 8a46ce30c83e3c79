/// @file
/// C entry points of the scope profiler, usable from C and C++.
///
/// Every call does nothing unless the profile level (see profileLevelIs) is 1
/// or 2. When it is, each call stamps a record with the current time and the
/// calling thread and hands it to the watcher of `modelId`; the watcher builds
/// the call tree on its own thread. A model without a watcher logs
/// "There is no modelId matched!" and the event is dropped.
#pragma once

#include <stdint.h>

#include "interfaces/tulo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A measurement that the caller made itself, handed over whole with
/// profileAppend. The node, its name and its children array are allocated with
/// malloc; `children` is ended by a null pointer, or is null when there are
/// none.
typedef struct CalculatedProfileNode {
  char* name;                               ///< the measurement's label (malloc)
  uint32_t duration;                        ///< microseconds
  struct CalculatedProfileNode** children;  ///< null-ended array (malloc), or null
} CalculatedProfileNode;

/// Scope entry under `label`. A null label counts as the empty one.
TULO_API void profileFrom(const char* label, unsigned int modelId);
/// Scope exit under `label`.
TULO_API void profileUntil(const char* label, unsigned int modelId);

/// As profileFrom; an `opNum` of 1 or more is appended to the label
/// ("conv_3").
TULO_API void profileFrom2(const char* label, unsigned int modelId, int opNum);
/// As profileUntil; an `opNum` of 1 or more is appended to the label.
TULO_API void profileUntil2(const char* label, unsigned int modelId, int opNum);

/// Entry of a scope whose time is left out of the time of the scopes around
/// it.
TULO_API void profileExcludeFrom(const char* label, unsigned int modelId);
/// Exit of a scope begun with profileExcludeFrom.
TULO_API void profileExcludeUntil(const char* label, unsigned int modelId);

/// Hands a calculated subtree to the model's watcher. While the profiler is
/// active the call always takes the node and its subtree: the watcher releases
/// them after use, and they are released at once when the model has no
/// watcher. While the profiler is inactive the node stays the caller's.
/// A null node is ignored.
TULO_API void profileAppend(CalculatedProfileNode* node, unsigned int modelId);

/// Address of the process-wide profile level (0 at load; set by the start
/// objects from property "vendor.qvr.profile"). 1 and 2 mean active.
TULO_API uint8_t* profileLevelIs(void);

/// Address of the profile output flags (property "vendor.qvr.profile.out"),
/// read by the start objects together with the level; 0 at load.
TULO_API uint8_t* profileOutputIs(void);

/// 1 when `modelId` has a watcher, else 0. Logs nothing.
TULO_API int profileWatching(unsigned int modelId);

/// The profiler's clock now, for profileSpan; never 0.
TULO_API uint64_t profileStamp(void);

/// A scope under `label` that began at `start` (a profileStamp, which may have
/// been taken on another thread) and ends now, on the calling thread: a wait
/// in a queue, say, that one thread starts and another ends. The watcher takes
/// the span as one unit, so it never stays open around other scopes: a span
/// seen for the first time becomes a child of the scope open at its end.
/// Nothing while inactive.
TULO_API void profileSpan(const char* label, unsigned int modelId, uint64_t start);

// ---- Requests and counters, for the timeline ----
//
// A request that passes through several threads (a queued pipeline, say)
// shows in the timeline as its stages on those threads: each stage carries
// the request's ids as its arguments, and the stages on the request's flow
// are tied together, so that a viewer draws arrows from one to the next.

/// Where a stage stands on its request's flow.
enum {
  PROFILE_FLOW_NONE = 0,   ///< not on the flow (the ids are still shown)
  PROFILE_FLOW_BEGIN = 1,  ///< the flow starts here
  PROFILE_FLOW_STEP = 2,   ///< the flow passes through here
  PROFILE_FLOW_END = 3,    ///< the flow ends here
};

/// Or'd into a request's `flow`: the stage is the request's wait in a queue
/// that the label names, not work of the thread that records it. The waits of
/// several requests in one queue overlap without nesting (each request joins
/// before the one ahead of it is taken off), so the timeline draws them on
/// rows of the queue's own rather than on that thread's.
enum { PROFILE_STAGE_WAIT = 0x100 };

/// The request a stage works for, and where the stage stands on its flow.
typedef struct ProfileRequest {
  uint64_t requestId;  ///< the host's request id
  uint32_t subTaskId;  ///< the request's sub-task id
  int32_t flow;        ///< PROFILE_FLOW_*, with PROFILE_STAGE_WAIT for a wait in a queue
} ProfileRequest;

/// As profileFrom, for a scope that will end with profileRequestUntil: returns
/// the stamp of the entry (a profileStamp; 0 while inactive), to be handed to
/// profileRequestUntil as the scope's start, so that the scope is timed to the
/// stamp without a second read of the clock.
TULO_API uint64_t profileRequestFrom(const char* label, unsigned int modelId);

/// As profileUntil, ending a scope that worked for `request` (null: exactly
/// profileUntil). `start` is a profileStamp taken as the scope began, which
/// times it in the timeline as finely as a span (0: the time of its entry).
/// Returns the stamp of the exit (0 while inactive): where the next stage of
/// the request may start without a read of the clock of its own.
TULO_API uint64_t profileRequestUntil(const char* label, unsigned int modelId, uint64_t start,
                                      const ProfileRequest* request);

/// As profileSpan, for a stage of `request` (null: no request) that ends at
/// `end`, a profileStamp taken on this thread or another (0: now).
TULO_API void profileRequestSpan(const char* label, unsigned int modelId, uint64_t start,
                                 uint64_t end, const ProfileRequest* request);

/// A sample of the counter `name` of the model's timeline (a queue's length,
/// say): `value` from `stamp` (a profileStamp; 0: now) on. Counters appear only in
/// the timeline, not in the report. Nothing while inactive.
TULO_API void profileCounter(const char* name, unsigned int modelId, uint64_t stamp,
                             int64_t value);

#ifdef __cplusplus
}
#endif
