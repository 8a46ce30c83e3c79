/// @file
/// What the host runtime calls to profile a model: the registry of per-model
/// watchers, the start and finish objects, the scoped profiling object and the
/// C functions of profile_c_api.h.
///
/// Calling order for one model: a StartProfiler for the model id, then scopes
/// from any threads, then the destruction of a FinishProfiler for the same id,
/// which prints the model's report. Every front end does nothing unless the
/// profile level (property "vendor.qvr.profile", read by the start objects) is
/// 1 or 2. The capabilities' device traits must have been initialised before
/// the first start object.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/tulo_mutex.h"
#include "interfaces/tulo_export.h"
#include "profiler/profile_c_api.h"
#include "profiler/profile_data.h"
#include "profiler/profile_watcher.h"

namespace tulo_profiler_internal {
enum class EventKind : uint8_t;
}  // namespace tulo_profiler_internal

/// The process-wide registry: one watcher per model id.
class TULO_API HalvecNnProfiler {
 public:
  ~HalvecNnProfiler();
  HalvecNnProfiler(const HalvecNnProfiler&) = delete;
  HalvecNnProfiler& operator=(const HalvecNnProfiler&) = delete;

  /// Creates the registry object on the first call of the process and, when
  /// `modelId` has no watcher, creates one (its worker starts). Returns the
  /// registry object, or null once the last watcher has been released.
  static HalvecNnProfiler* getInstance(unsigned int modelId) TULO_EXCLUDES(_mutex);
  /// Destroys the watcher of `modelId` (its worker drains the queue and the
  /// report is printed) while holding the registry lock; logs when there is
  /// none.
  static void releaseInstance(unsigned int modelId) TULO_EXCLUDES(_mutex);
  /// The watcher of `modelId`, or null (logged). The pointer stays valid only
  /// while the model is not finished; the front ends use pushProfileData.
  static ProfileWatcher* getProfileWatcher(unsigned int modelId) TULO_EXCLUDES(_mutex);

  // The calls below are the front ends' own: the library does not export them.
  /// Hands `record` to the watcher of `modelId`, through the calling thread's
  /// channel of that watcher. Without a watcher the lookup is logged and the
  /// record (with any calculated subtree) is released.
  static void pushProfileData(unsigned int modelId, ProfileData* record) TULO_EXCLUDES(_mutex);
  /// Hands a scope entry or exit under `label` (`length` bytes, not
  /// necessarily NUL-terminated) to the watcher of `modelId` as a compact
  /// event, timed now, working for `request` (null: none; a label too long to
  /// travel inline goes as a record, without it), an exit of which may carry
  /// its scope's `start` (a profileStamp; 0: none); logged and dropped without
  /// a watcher. An inline event is timed at `stamp` (a profileStamp taken by
  /// the caller; 0: now).
  static void pushScope(tulo_profiler_internal::EventKind kind, const char* label, size_t length,
                        unsigned int modelId, int opNum, bool exclude,
                        const ProfileRequest* request = nullptr, uint64_t start = 0,
                        uint64_t stamp = 0) TULO_EXCLUDES(_mutex);
  /// Hands a whole scope under `label` from `start` to `end` (profileStamps;
  /// `end` 0: now), of `request` (null: none), to the watcher of `modelId`;
  /// logged and dropped without a watcher.
  static void pushSpan(const char* label, size_t length, unsigned int modelId, uint64_t start,
                       uint64_t end = 0, const ProfileRequest* request = nullptr)
      TULO_EXCLUDES(_mutex);
  /// Hands a sample of counter `name`, `value` from `stamp` (a profileStamp)
  /// on, to the watcher of `modelId`; logged and dropped without a watcher.
  static void pushCounter(const char* name, size_t length, unsigned int modelId, uint64_t stamp,
                          int64_t value) TULO_EXCLUDES(_mutex);
  /// Whether `modelId` has a watcher; logs nothing.
  static bool isWatching(unsigned int modelId) TULO_EXCLUDES(_mutex);

 private:
  HalvecNnProfiler() = default;

  /// The calling thread's channel of the watcher of `modelId`: from the
  /// thread's cache, else looked up under the registry lock (logged when there
  /// is no watcher). A channel a finishing watcher has closed is never
  /// returned, so events made after a finish find no watcher. `cached` is false
  /// when the ending thread could not cache it: the caller then lets go of it.
  static tulo_profiler_internal::EventChannel* channelOf(unsigned int modelId, bool* cached)
      TULO_EXCLUDES(_mutex);

  using WatcherMap = std::map<uint32_t, std::unique_ptr<ProfileWatcher>>;
  /// The map lives for the whole process: watchers still registered at exit are
  /// not destroyed and print no report, so no worker is joined while the rest
  /// of the library is torn down.
  static WatcherMap& profileWatchers() TULO_REQUIRES(_mutex);
  /// The watcher of `modelId`, or null (logged).
  static ProfileWatcher* findWatcherLocked(unsigned int modelId) TULO_REQUIRES(_mutex);

  static tulo::Mutex _mutex;
  static std::unique_ptr<HalvecNnProfiler> _instance TULO_GUARDED_BY(_mutex);
  static std::once_flag _onceFlag;
};

/// Reads the profile level and, when the profiler is active, makes sure the
/// model has a watcher. The default constructor uses model id 0.
class TULO_API StartProfiler {
 public:
  StartProfiler();
  /// Reads the profile level and output flags; when active, gives `modelId`
  /// a watcher.
  explicit StartProfiler(unsigned int modelId);
  StartProfiler(const StartProfiler&) = delete;
  StartProfiler& operator=(const StartProfiler&) = delete;
};

/// Its destruction ends the profiling of the model and prints its report.
class TULO_API FinishProfiler {
 public:
  /// Names the model whose profiling the destruction ends.
  explicit FinishProfiler(unsigned int modelId);
  ~FinishProfiler();
  FinishProfiler(const FinishProfiler&) = delete;
  FinishProfiler& operator=(const FinishProfiler&) = delete;

 private:
  uint32_t modelId;
};

/// Profiles the scope it lives in: entry at construction, exit at destruction,
/// both under the same label ("label", or "label_<opNum>" for an operation
/// number of 1 or more). A scope without a label is measured under its
/// location, which entry and exit share.
class TULO_API ScopedProfiling {
 public:
  /// Enters the scope `label` of `modelId`.
  ScopedProfiling(std::string label, unsigned int modelId);
  /// Enters the scope "label_<opNum>" (just `label` for an `opNum` below 1).
  ScopedProfiling(std::string label, unsigned int modelId, int opNum);
  ~ScopedProfiling();
  ScopedProfiling(const ScopedProfiling&) = delete;
  ScopedProfiling& operator=(const ScopedProfiling&) = delete;

 private:
  template <typename Record>
  Record* makeRecord() const;
  template <typename Record>
  void push(tulo_profiler_internal::EventKind kind) const;

  std::string file;
  std::string label;
  int32_t line = 0;
  std::string func;
  uint32_t modelId;
  int32_t opNum;
};
